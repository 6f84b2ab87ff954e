#pragma once
// Appending that survives a power cut: the bytes are forced to the storage device before the call
// returns (and a file it created is made to stay, its folder synced too). For journals that only
// one writer appends to at a time. One implementation per platform; thread-safe.
#include <string>
#include <string_view>
#include <system_error>

namespace varnock::platform {

// Appends `bytes` to the file at `path` (created when missing; its folder must exist) and syncs.
std::error_code append_to_file_durably(const std::string& path, std::string_view bytes);

}  // namespace varnock::platform
