/*
 * Windows versions of two test helpers. set_mtime writes a file's last-write time through the
 * Win32 file API, keeping 100 ns ticks. make_fifo returns false because named pipes cannot be made
 * here.
 */
#include <windows.h>

#include <stdexcept>

#include "platform/windows/wide.h"
#include "platform_support.h"
#include "temp_dir.h"

namespace varnock::test {

// The C++ library of the Windows build sets whole seconds only; SetFileTime keeps 100 ns.
void set_mtime(const std::filesystem::path& p, std::chrono::system_clock::time_point t) {
  // FILE_FLAG_BACKUP_SEMANTICS lets the same call open a directory as well as a file; only
  // attribute-write access is asked for.
  const HANDLE file = CreateFileW(p.wstring().c_str(), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + p.string());
  // Nanoseconds since the system_clock epoch, divided by 100, give ticks, to which a fixed offset
  // is added; integer division drops any remainder below 100 ns.
  const auto ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100 +
      116444736000000000LL;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  const BOOL ok = SetFileTime(file, nullptr, nullptr, &ft);
  // The handle is closed before the result is checked, so a failed SetFileTime does not leak it.
  CloseHandle(file);
  if (!ok) throw std::runtime_error("cannot set the modification time of " + p.string());
}

bool make_fifo(const std::string&) { return false; }

}  // namespace varnock::test
