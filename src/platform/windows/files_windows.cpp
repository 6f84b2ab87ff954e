#include <windows.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/durable_append.h"
#include "platform/files.h"
#include "platform/windows/wide.h"

namespace varnock::platform {
namespace {

// 100 ns ticks since 1601 to nanoseconds since 1970.
int64_t filetime_to_ns(int64_t ticks) {
  constexpr int64_t kEpochTicks = 116444736000000000LL;
  return (ticks - kEpochTicks) * 100;
}

int64_t filetime_to_ns(const FILETIME& t) {
  return filetime_to_ns(
      static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime));
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Windows refuses to open a folder as a file with "access denied"; say what it is.
std::error_code open_error(const std::wstring& path) {
  const std::error_code ec = last_error();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::make_error_code(std::errc::is_a_directory);
  }
  return ec;
}

}  // namespace

std::error_code read_file_chunks(const std::string& path, size_t chunk,
                                 const std::function<void(const char*, size_t)>& sink) {
  const std::wstring wide = widen(path);
  OwnedHandle file(CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.valid()) return open_error(wide);
  // A pipe or a device would make the read wait for a writer.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    return std::make_error_code(std::errc::not_supported);
  }
  std::vector<char> buf(chunk == 0 ? 1 : std::min<size_t>(chunk, 1u << 30));
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      return last_error();
    }
    if (n == 0) return {};
    sink(buf.data(), n);
  }
}

namespace {

std::error_code write_all(HANDLE file, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(file, bytes.data() + done, piece, &n, nullptr)) return last_error();
    done += n;
  }
  return {};
}

std::filesystem::path utf8_to_path(const std::string& s) { return std::filesystem::path(widen(s)); }

std::string path_to_utf8(const std::filesystem::path& p) { return narrow(p.wstring()); }

// A symbolic link at `path` is followed to the file it finally names.
std::optional<FileFailure> final_target(const std::string& path, std::string& target) {
  namespace fs = std::filesystem;
  fs::path p = utf8_to_path(path);
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) {
      target = path_to_utf8(p);
      return std::nullopt;
    }
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return FileFailure{ec, path_to_utf8(p)};
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return FileFailure{std::make_error_code(std::errc::too_many_symbolic_link_levels), path};
}

bool held_by_another_process(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_LOCK_VIOLATION;
}

}  // namespace

std::optional<FileFailure> replace_file_atomically_from(
    const std::string& path, const std::function<void(const ByteSink&)>& produce,
    const std::function<std::error_code(const std::string& target)>& before_rename) {
  std::string target;
  if (auto failure = final_target(path, target)) return failure;
  const std::filesystem::path target_path = utf8_to_path(target);
  if (target_path.has_parent_path()) {
    const std::string folder = path_to_utf8(target_path.parent_path());
    if (auto ec = create_folders(folder)) return FileFailure{ec, folder};
  }
  const std::wstring wide_target = widen(target);
  const std::string temp = target + ".tmp";
  const std::wstring wide_temp = widen(temp);
  const DWORD old_attributes = GetFileAttributesW(wide_target.c_str());
  const bool replacing =
      old_attributes != INVALID_FILE_ATTRIBUTES && !(old_attributes & FILE_ATTRIBUTE_DIRECTORY);
  DeleteFileW(wide_temp.c_str());
  OwnedHandle file(CreateFileW(wide_temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return FileFailure{open_error(wide_temp), temp};
  auto fail = [&](std::error_code ec, const std::string& where) {
    if (file.valid()) file.close();
    DeleteFileW(wide_temp.c_str());
    return FileFailure{ec, where};
  };
  std::error_code write_error;
  produce([&](std::string_view piece) {
    if (!write_error) write_error = write_all(file.get(), piece);
  });
  if (write_error) return fail(write_error, temp);
  if (!FlushFileBuffers(file.get())) return fail(last_error(), temp);
  if (auto ec = file.close()) return fail(ec, temp);
  if (replacing) {
    SetFileAttributesW(wide_temp.c_str(), old_attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  if (before_rename) {
    if (auto ec = before_rename(target)) return fail(ec, target);
  }
  // Virus scanners and indexers open new files for a moment; the rename waits them out briefly.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(wide_temp.c_str(), wide_target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return std::nullopt;
    }
    const DWORD error = GetLastError();
    if (!held_by_another_process(error) || attempt >= 20) {
      const DWORD attributes = GetFileAttributesW(wide_target.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return fail(std::make_error_code(std::errc::is_a_directory), target);
      }
      return fail({static_cast<int>(error), std::system_category()}, target);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::error_code create_new_file(const std::string& path) {
  const std::wstring wide = widen(path);
  OwnedHandle file(CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return open_error(wide);
  return file.close();
}

std::error_code append_to_file(const std::string& path, std::string_view bytes) {
  // FILE_APPEND_DATA alone: every write lands at the end, whole, whoever else appends.
  const std::wstring wide = widen(path);
  OwnedHandle file(CreateFileW(wide.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return open_error(wide);
  // Writers also take a lock on one byte far beyond any content (readers never meet it): Wine
  // emulates appending as seek-then-write, where two writers could land on the same offset.
  OVERLAPPED sentinel{};
  sentinel.Offset = 0;
  sentinel.OffsetHigh = 0x7FFFFFFF;
  const bool locked = LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &sentinel);
  const std::error_code ec = write_all(file.get(), bytes);
  if (locked) UnlockFileEx(file.get(), 0, 1, 0, &sentinel);
  if (ec) return ec;
  return file.close();
}

namespace {

std::optional<FileFingerprint> fingerprint_of(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(file, &info) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    return std::nullopt;
  }
  FileFingerprint fp;
  fp.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  fp.mtime_ns = filetime_to_ns(info.ftLastWriteTime);
  fp.ctime_ns = filetime_to_ns(basic.ChangeTime.QuadPart);
  fp.device = info.dwVolumeSerialNumber;
  fp.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  fp.regular = !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
  return fp;
}

}  // namespace

std::optional<FileFingerprint> file_fingerprint(const std::string& path) {
  // Backup semantics let a folder be opened too; attributes only, shared with every writer.
  OwnedHandle file(CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  return fingerprint_of(file.get());
}

MoveOutcome move_file_when(
    const std::string& path, size_t tail_bytes,
    const std::function<std::optional<std::string>(const FileEnd&)>& choose) {
  MoveOutcome out;
  const std::wstring wide = widen(path);
  OwnedHandle file(CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      out.error = open_error(wide);
    }
    return out;
  }
  // Every mover locks a byte of the file it opened (not the one appenders lock), then checks that
  // the path still names that file: a mover that waited while another moved it leaves the new one.
  OVERLAPPED mover{};
  mover.Offset = 1;
  mover.OffsetHigh = 0x7FFFFFFF;
  if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &mover)) {
    out.error = last_error();
    return out;
  }
  FileEnd end;
  const auto held = fingerprint_of(file.get());
  const auto named = file_fingerprint(path);
  if (!held) {
    out.error = last_error();
  } else if (held->regular && named && named->device == held->device &&
             named->inode == held->inode) {
    end.file = *held;
    end.last_bytes.resize(static_cast<size_t>(std::min<uint64_t>(held->size, tail_bytes)));
    const uint64_t from = held->size - end.last_bytes.size();
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(from);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    DWORD n = 0;
    if (!end.last_bytes.empty() && !ReadFile(file.get(), end.last_bytes.data(),
                                             static_cast<DWORD>(end.last_bytes.size()), &n, &at)) {
      n = 0;
    }
    end.last_bytes.resize(n);
    if (const auto target = choose(end)) {
      out.target = *target;
      // No MOVEFILE_REPLACE_EXISTING: an existing target makes the move fail.
      if (MoveFileExW(wide.c_str(), widen(*target).c_str(), 0)) {
        out.moved = true;
      } else {
        out.error = last_error();
      }
    }
  }
  UnlockFileEx(file.get(), 0, 1, 0, &mover);
  return out;
}

std::optional<std::vector<FolderEntry>> list_folder(
    const std::string& folder, const std::function<bool(std::string_view)>& want_attributes,
    bool only_wanted) {
  WIN32_FIND_DATAW data{};
  const std::wstring pattern = widen(folder + "\\*");
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<FolderEntry> entries;
  do {
    const std::wstring wide_name = data.cFileName;
    if (wide_name == L"." || wide_name == L"..") continue;
    FolderEntry e;
    e.name = narrow(wide_name);
    const bool link = data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    const bool want = want_attributes && want_attributes(e.name);
    if (only_wanted && !want) continue;
    if (want || link) {
      // Links are followed, as on the other platforms.
      const auto fp = file_fingerprint(folder + "\\" + e.name);
      if (fp) {
        e.regular = fp->regular;
        const DWORD attributes = GetFileAttributesW(widen(folder + "\\" + e.name).c_str());
        e.folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
        if (want) e.attributes = fp;
      }
    } else {
      e.folder = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
      e.regular = !(data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
    }
    entries.push_back(std::move(e));
  } while (FindNextFileW(find, &data));
  const DWORD error = GetLastError();
  FindClose(find);
  if (error != ERROR_NO_MORE_FILES) return std::nullopt;
  return entries;
}

std::error_code rename_durably(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return last_error();
  }
  return {};
}

std::error_code remove_durably(const std::string& path) {
  // NTFS journals the removal itself; there is no folder to flush.
  if (!DeleteFileW(widen(path).c_str())) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return {static_cast<int>(error), std::system_category()};
  }
  return {};
}

// The system's own reason for a folder that cannot be made (a missing drive, say): each missing
// level is created in turn, and the first failure is reported as the system gave it.
std::error_code create_folders(const std::string& folder) {
  if (folder.empty()) return {};
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = utf8_to_path(folder).lexically_normal(); !p.empty();
       p = p.parent_path()) {
    if (GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!CreateDirectoryW(it->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return last_error();
    }
  }
  const DWORD attributes = GetFileAttributesW(utf8_to_path(folder).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return {ERROR_DIRECTORY, std::system_category()};
  return {};
}

std::error_code append_to_file_durably(const std::string& path, std::string_view bytes) {
  // One writer at a time (the holder of the state's lock): a seek to the end serves.
  const std::wstring wide = widen(path);
  OwnedHandle file(CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return open_error(wide);
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(file.get(), zero, nullptr, FILE_END)) return last_error();
  if (auto ec = write_all(file.get(), bytes)) return ec;
  if (!FlushFileBuffers(file.get())) return last_error();
  return file.close();
}

bool program_file_in_use(const std::string& path) {
  // A running program's image is mapped: the system refuses to open it for writing whatever
  // sharing is asked for.
  const HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace varnock::platform
