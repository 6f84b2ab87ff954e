#pragma once
// File services that std::filesystem lacks: reading a file with the operating system's error
// codes, replacing a file atomically and durably, appending with one write, and the facts that tell
// whether a file changed (size, times, identity) in one call. One implementation per platform;
// thread-safe; failures are values.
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
// Returns the error of opening or reading (reading a folder fails too). A pipe or a device at
// `path` fails at once with std::errc::not_supported instead of waiting for a writer; so does
// append_to_file_durably, or with the system's own error where it refuses the open itself (a
// pipe that nobody reads).
std::error_code read_file_chunks(const std::string& path, size_t chunk,
                                 const std::function<void(const char*, size_t)>& sink);

// Where a file operation failed: the operating system's error and the path it concerns.
struct FileFailure {
  std::error_code error;
  std::string path;
};

// Replaces the content of the file at `path` with `bytes` so that readers find either the old or
// the new content, never a mix, even after a power cut: the bytes go to a temporary file beside
// the target ("<target>.tmp"), are forced to the storage device, and the temporary file is
// renamed over the target in one step; the folder is synced afterwards. The target's folder is
// created with its parents when missing.
//
// What the user set on the file stays: a symbolic link at `path` is followed and its final target
// replaced (the link stays a link), and the new file gets the old one's permissions and, where
// the process may, its owner (on Windows: its attributes). A hard link is not kept: the other
// names keep the old content.
//
// `before_rename`, when given, runs once the temporary file is complete, with the target's path;
// an error it returns stops the replace. On failure the old file is left as it was and the
// temporary file is removed when this call created it.
std::optional<FileFailure> replace_file_atomically(
    const std::string& path, std::string_view bytes,
    const std::function<std::error_code(const std::string& target)>& before_rename = {});

// As replace_file_atomically, with the bytes handed over piece by piece: `produce` calls its
// argument once per piece, in order, so that a large document never has to be held in memory
// whole. Pieces after a failed write are dropped and the replace fails.
using ByteSink = std::function<void(std::string_view)>;
std::optional<FileFailure> replace_file_atomically_from(
    const std::string& path, const std::function<void(const ByteSink&)>& produce,
    const std::function<std::error_code(const std::string& target)>& before_rename = {});

// Renames the file `from` to `to` (replacing a file there) so that the move survives a power cut
// before this returns: both folders are synced, and the name of the new one in its parent (on
// Windows the move is written through). Fails
// with the system's error, for example when the two lie on different drives.
std::error_code rename_durably(const std::string& from, const std::string& to);

// Removes the file at `path` so that it stays removed after a power cut (its folder is synced). A
// missing file is no error.
std::error_code remove_durably(const std::string& path);

// Creates the folder `folder` with any missing parents; an existing folder is no error. The error
// is the operating system's own for the level that could not be made.
std::error_code create_folders(const std::string& folder);

// Creates `path` as a new, empty file that only the user may read and write; fails when anything
// already exists there (a link included).
std::error_code create_new_file(const std::string& path);

// Appends `bytes` to the file at `path` (created when missing) with one write, so that lines of
// concurrent writers stay whole. The file's folder must exist.
std::error_code append_to_file(const std::string& path, std::string_view bytes);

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

// What a decision to move a file sees of it: its attributes and its last bytes.
struct FileEnd {
  FileFingerprint file;
  std::string last_bytes;
};

struct MoveOutcome {
  bool moved = false;
  std::string target;     // the name `choose` gave, empty when it gave none
  std::error_code error;  // why the file could not be looked at, or the named move failed
};

// Renames the regular file at `path` to the path `choose` names after seeing the file's end (at
// most `tail_bytes`), or leaves it when `choose` names none. An existing file at the target is
// never replaced: the move fails instead. Callers in every process are taken one at a time per
// file, and each sees the file that is at `path` at that moment, so a file that many writers find
// due is moved once. Writers that opened it before the move finish their writes in it under its
// new name (on Windows that takes their sharing it for deletion, as append_to_file does). A
// missing file is no failure: nothing moves.
MoveOutcome move_file_when(const std::string& path, size_t tail_bytes,
                           const std::function<std::optional<std::string>(const FileEnd&)>& choose);

struct FolderEntry {
  std::string name;
  bool folder = false;   // links followed
  bool regular = false;  // links followed
  // Only for the entries `want_attributes` picked, and only when they could be read.
  std::optional<FileFingerprint> attributes;
};

// The entries of `folder` in the file system's order; nullopt when it cannot be listed or the
// listing fails part-way. Entries whose name `want_attributes` accepts also get their attributes,
// read relative to the open folder, which spares the walk of the whole path per file. With
// `only_wanted` the other entries are left out of the result.
std::optional<std::vector<FolderEntry>> list_folder(
    const std::string& folder, const std::function<bool(std::string_view)>& want_attributes = {},
    bool only_wanted = false);

// True when the file at `path` is a program that runs now, so that it cannot be replaced: opening
// it for writing fails as busy ("text file busy" here, a sharing violation on Windows). False
// otherwise, a missing or unreadable file included. Writes nothing and keeps nothing open.
bool program_file_in_use(const std::string& path);

}  // namespace varnock::platform
