// The readers of what an update server sends: the Gitea release list and the version file, and the
// version comparison they lead to. The first byte chooses the reader.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "update/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    if (data[0] & 1) {
      const std::string tag = varnock::read_version_file(body);
      varnock::version_tuple(tag);
    } else {
      const varnock::UpdateCheckResult result = varnock::read_release_list(body, "0.4.1");
      // A result names a release only with a tag newer than the running version.
      if (!result.tag.empty() &&
          !(varnock::version_tuple(result.tag) > varnock::version_tuple("0.4.1"))) {
        std::abort();
      }
    }
  } catch (const std::runtime_error&) {
    // A malformed reply is a value of the check, logged by its caller.
  }
  return 0;
}
