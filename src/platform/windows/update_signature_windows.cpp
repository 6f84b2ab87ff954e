#include "platform/update_signature.h"

namespace varnock::platform {

// Until the Authenticode check exists every download is refused.
SignatureCheck verify_update_signature(const std::string& path, const std::string& publisher) {
  (void)path;
  (void)publisher;
  return {false, "signature check not available in this build"};
}

}  // namespace varnock::platform
