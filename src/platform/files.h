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
#include <vector>

namespace varnock::platform {

// Reads the file at `path` (UTF-8) in pieces of at most `chunk` bytes, handing each to `sink`.
// Returns the error of opening or reading (reading a folder fails too).
std::error_code read_file_chunks(const std::string& path, size_t chunk,
                                 const std::function<void(const char*, size_t)>& sink);

// Creates or truncates `path`, writes `bytes`, and forces them to the storage device before
// closing.
std::error_code write_file_durably(const std::string& path, std::string_view bytes);

<<<<<<< HEAD
// Creates `path` as a new, empty file that only the user may read and write; fails when anything
// already exists there (a link included).
std::error_code create_new_file(const std::string& path);
=======
// As write_file_durably, with the bytes handed over piece by piece: `produce` calls its argument
// once per piece, in order, so that a large document never has to be held in memory whole.
// Pieces after a failed write are dropped; the first error is returned.
using ByteSink = std::function<void(std::string_view)>;
std::error_code write_file_durably_from(const std::string& path,
                                        const std::function<void(const ByteSink&)>& produce);
>>>>>>> issue-14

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

struct FolderEntry {
  std::string name;
  bool folder = false;   // links followed
  bool regular = false;  // links followed
  // Only for the entries `want_attributes` picked, and only when they could be read.
  std::optional<FileFingerprint> attributes;
};

// The entries of `folder` in the file system's order; nullopt when it cannot be listed or the
// listing fails part-way. Entries whose name `want_attributes` accepts also get their attributes,
// read relative to the open folder, which spares the walk of the whole path per file.
std::optional<std::vector<FolderEntry>> list_folder(
    const std::string& folder, const std::function<bool(std::string_view)>& want_attributes = {});

}  // namespace varnock::platform
