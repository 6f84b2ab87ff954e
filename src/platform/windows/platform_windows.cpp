#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>

#include "platform/platform.h"
#include "platform/windows/wide.h"

namespace varnock::platform {
namespace {

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// "5", "-5:30" or "3:00:15": hours west of Greenwich in a POSIX rule.
std::string posix_offset(long minutes_west) {
  char buf[32];
  const long a = minutes_west < 0 ? -minutes_west : minutes_west;
  std::snprintf(buf, sizeof buf, "%s%ld:%02ld", minutes_west < 0 ? "-" : "", a / 60, a % 60);
  return buf;
}

std::string posix_date(const SYSTEMTIME& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "M%u.%u.%u/%u:%02u:%02u", t.wMonth, t.wDay, t.wDayOfWeek, t.wHour,
                t.wMinute, t.wSecond);
  return buf;
}

}  // namespace

std::optional<std::string> env_value(const std::string& name) {
  const std::wstring wide = widen(name);
  const DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), n);
  value.resize(got < n ? got : 0);
  return narrow(value);
}

// `argv` holds the arguments in the ANSI code page; the wide command line has them whole.
ProgramArguments::ProgramArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide != nullptr) {
    for (int i = 0; i < count; ++i) args_.push_back(narrow(wide[i]));
    LocalFree(wide);
  } else {
    for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i] ? argv[i] : "");
  }
  for (auto& a : args_) pointers_.push_back(a.data());
  pointers_.push_back(nullptr);
}

std::string own_data_folder() { return {}; }

std::string root_folder() { return "C:\\"; }

bool is_path_separator(char c) { return c == '\\' || c == '/'; }

std::string host_name() {
  wchar_t buf[256];
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) return {};
  return narrow(std::wstring(buf, size));
}

std::string executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return narrow(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
}

std::string temp_folder() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::wstring path(buf, n);
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return narrow(path);
}

bool start_detached(const std::string& program, const std::vector<std::string>& args) {
  std::wstring command_line = quote_argument(widen(program));
  for (const auto& a : args) command_line += L" " + quote_argument(widen(a));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                      nullptr, nullptr, &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

// The swap script runs under the command interpreter with no console window of its own.
bool start_script_detached(const std::string& script_path) {
  return start_detached("cmd", {"/C", script_path});
}

bool windows_host() { return true; }

// The command interpreter reads a script in the ANSI code page; a character without a place there
// would turn into another one (best fit) and name another file, so it refuses instead.
std::optional<std::string> script_encoding(const std::string& utf8) {
  const std::wstring wide = widen(utf8);
  if (wide.empty()) return std::string();
  BOOL used_default = FALSE;
  const int n =
      WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                          nullptr, 0, nullptr, &used_default);
  if (n <= 0 || used_default) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                      out.data(), n, nullptr, &used_default);
  return out;
}

// The shell opens the folder in Explorer; no command line is built from the path.
bool open_folder(const std::string& folder) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", widen(folder).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;
}

bool open_document(const std::string& path) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", widen(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;
}

std::string documents_folder() {
  PWSTR path = nullptr;
  std::string folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &path)) && path != nullptr) {
    folder = narrow(path);
  }
  CoTaskMemFree(path);
  return folder;
}

// GetVersionEx answers what the program's manifest claims to support; RtlGetVersion the truth.
std::string system_description() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return {};
  const auto get_version = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get_version == nullptr || get_version(&info) != 0) return {};
  std::string text = "Windows " + std::to_string(info.dwMajorVersion) + "." +
                     std::to_string(info.dwMinorVersion) + " build " +
                     std::to_string(info.dwBuildNumber);
  // Wine says so; a support engineer reading the file should know.
  if (GetProcAddress(ntdll, "wine_get_version") != nullptr) text += " (Wine)";
  return text;
}

// Windows keeps no IANA name a program can rely on; its current rules become a POSIX rule.
SystemTimeZone system_time_zone() {
  SystemTimeZone zone;
  DYNAMIC_TIME_ZONE_INFORMATION info{};
  if (GetDynamicTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID) return zone;
  const long standard = info.Bias + info.StandardBias;
  zone.posix_rule = "<STD>" + posix_offset(standard);
  if (info.DaylightDate.wMonth != 0 && info.StandardDate.wMonth != 0 &&
      info.DaylightDate.wYear == 0 && info.StandardDate.wYear == 0 &&
      !info.DynamicDaylightTimeDisabled) {
    zone.posix_rule += "<DST>" + posix_offset(info.Bias + info.DaylightBias) + "," +
                       posix_date(info.DaylightDate) + "," + posix_date(info.StandardDate);
  }
  return zone;
}

}  // namespace varnock::platform
