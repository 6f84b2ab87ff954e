#include <windows.h>

#include <string>

#include "platform/threads.h"

namespace varnock::platform {

void set_thread_name(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on; look it up so older systems still run.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set == nullptr) return;
  const std::wstring wide(name.begin(), name.end());  // thread names are ASCII
  set(GetCurrentThread(), wide.c_str());
}

}  // namespace varnock::platform
