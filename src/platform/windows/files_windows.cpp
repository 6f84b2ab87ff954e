#include <windows.h>

#include <vector>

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

std::error_code write_file_durably(const std::string& path, std::string_view bytes) {
  const std::wstring wide = widen(path);
  OwnedHandle file(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return open_error(wide);
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(file.get(), bytes.data() + done, piece, &n, nullptr)) return last_error();
    done += n;
  }
  if (!FlushFileBuffers(file.get())) return last_error();
  return file.close();
}

// Windows cannot flush a folder; the rename itself is made with write-through instead.
std::error_code sync_folder(const std::string& folder) {
  const DWORD attributes = GetFileAttributesW(widen(folder).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

std::optional<FileFingerprint> file_fingerprint(const std::string& path) {
  // Backup semantics let a folder be opened too; attributes only, shared with every writer.
  OwnedHandle file(CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(file.get(), &info) ||
      !GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)) {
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

}  // namespace varnock::platform
