/*
 * Conversions between the program's UTF-8 strings and wide strings, a std::error_code built from
 * the thread's last Windows error, and a handle owner that closes on destruction. Each conversion
 * calls the Windows API twice: first without a buffer to learn the output length, then into a
 * string of exactly that length.
 */
#pragma once
// UTF-8 inside the program, UTF-16 at every Windows call: conversions for the Windows sources.
#include <windows.h>

#include <string>
#include <system_error>

namespace varnock::platform {

inline std::wstring widen(const std::string& s) {
  // Returns before calling the API, because a zero-length source makes the conversion fail and
  // return 0 rather than produce an empty result.
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

inline std::error_code last_error() {
  return {static_cast<int>(GetLastError()), std::system_category()};
}

class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  ~OwnedHandle() {
    if (valid()) CloseHandle(h_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  // Closes now and reports the error of closing.
  std::error_code close() {
    const HANDLE h = h_;
    // Marked invalid before CloseHandle so the destructor never closes the same handle again, even
    // when this close fails.
    h_ = INVALID_HANDLE_VALUE;
    return CloseHandle(h) ? std::error_code() : last_error();
  }

 private:
  HANDLE h_;
};

}  // namespace varnock::platform
