// The reduction of an import server's reply to the result for one binary.
#include <cstdint>
#include <string>

#include "forwarder/upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const varnock::ImportEntry result =
      varnock::detail::reduce_import_reply(body, "UM1_20240101000000.IDFW");
  // Always an object (the server's own entry, or an error record with a detail).
  if (!result.is_object()) __builtin_trap();
  if (!result.contains("filename") && !result.contains("detail")) __builtin_trap();
  result.dump();
  return 0;
}
