#pragma once
// File services that std::filesystem lacks: reading a file with the operating system's error
// codes, writing a file durably (forced to the storage device), syncing a folder so that a rename
// in it survives a power cut, and the facts that tell whether a file changed (size, times,
// identity) in one call. One implementation per platform; thread-safe; failures are values.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace varnock::platform {

// Reads the file at `path` (UTF-8) in pieces of at most `chunk` bytes, handing each to `sink`.
// Returns the error of opening or reading (reading a folder fails too).
std::error_code read_file_chunks(const std::string& path, size_t chunk,
                                 const std::function<void(const char*, size_t)>& sink);

// Creates or truncates `path`, writes `bytes`, and forces them to the storage device before
// closing.
std::error_code write_file_durably(const std::string& path, std::string_view bytes);

// Creates `path` as a new, empty file that only the user may read and write; fails when anything
// already exists there (a link included).
std::error_code create_new_file(const std::string& path);

// Forces a folder's entries (a file renamed into it) to the storage device.
std::error_code sync_folder(const std::string& folder);

// What identifies a file's content without reading it: size, modification and status-change
// times in nanoseconds since the epoch, and the file's identity (device and inode here; volume
// serial and file index on Windows). Links are followed.
struct FileFingerprint {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool regular = false;
  friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};

// nullopt when the file's attributes cannot be read (for example because it is gone).
std::optional<FileFingerprint> file_fingerprint(const std::string& path);

}  // namespace varnock::platform
