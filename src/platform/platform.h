#pragma once
// Services of the operating system that the rest of the program reaches only through here:
// environment variables and program arguments as UTF-8, the platform's folders and path
// separators, host name, executable path, temporary folder, starting detached processes, opening
// a folder in the file manager and console interrupts. One implementation per platform (posix/,
// windows/); all calls are thread-safe and report failure as values.
#include <optional>
#include <string>
#include <vector>

namespace varnock::platform {

// The environment variable's value as UTF-8; nullopt when it is unset.
std::optional<std::string> env_value(const std::string& name);

// The program's arguments as UTF-8, the program's name first. On Windows they are read from the
// wide command line, since `argv` holds them in the ANSI code page; elsewhere `argv` is UTF-8
// already. `argv()` serves parsers that want C-style arguments; it stays valid as long as this
// object does.
class ProgramArguments {
 public:
  ProgramArguments(int argc, char** argv);
  ProgramArguments(const ProgramArguments&) = delete;
  ProgramArguments& operator=(const ProgramArguments&) = delete;
  const std::vector<std::string>& list() const { return args_; }
  int argc() const { return static_cast<int>(args_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char*> pointers_;
};

// The platform's own per-user data folder, used when neither LOCALAPPDATA nor APPDATA is set:
// XDG_DATA_HOME, else ~/.local/share, else XDG_CONFIG_HOME off Windows; empty on Windows (and
// when none of these exist).
std::string own_data_folder();

// The root of the file system where the last-resort default paths live ("C:\" on Windows).
std::string root_folder();

// Whether `c` separates path components ("\" and "/" on Windows, "/" elsewhere).
bool is_path_separator(char c);

// The machine's host name; empty when it cannot be read.
std::string host_name();

// Full path of the running executable; empty when it cannot be found.
std::string executable_path();

// The user's temporary folder.
std::string temp_folder();

// The machine's time zone: its IANA name where the system keeps one, and where it does not
// (Windows) a POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3" made from the system's current
// rules. Both empty when unknown.
struct SystemTimeZone {
  std::string name;
  std::string posix_rule;
};
SystemTimeZone system_time_zone();

// Starts `program` with `args` without waiting for it and without a console window.
// Returns false when the process could not be started.
bool start_detached(const std::string& program, const std::vector<std::string>& args);

// Starts the update's swap script with the platform's command interpreter ("cmd /C" with no
// console window on Windows, /bin/sh here), detached and not waited for. False when it could not
// be started.
bool start_script_detached(const std::string& script_path);

// True on Windows: update downloads are PE files ("MZ") and the swap script is a batch file.
bool windows_host();

// `utf8` in the encoding the command interpreter reads scripts in: the system's ANSI code page on
// Windows (nullopt when a character has no place in it), unchanged elsewhere.
std::optional<std::string> script_encoding(const std::string& utf8);

// Opens `folder` in the desktop's file manager. Returns false when that could not be started.
bool open_folder(const std::string& folder);

// Opens the file at `path` with the program the desktop gives its kind (a browser for a page).
// `path` is handed over as one argument, never through a command interpreter. Returns false when
// that could not be started.
bool open_document(const std::string& path);

// The user's documents folder: the Documents known folder on Windows; elsewhere
// XDG_DOCUMENTS_DIR, else ~/Documents when it exists, else the home folder. Empty when none is
// known.
std::string documents_folder();

// The operating system in one line, e.g. "Linux 6.1.0-18-amd64 x86_64" or "Windows 10.0 build
// 19045"; empty when it cannot be read.
std::string system_description();

// Calls `handler` once, on a thread of its own, when the console is interrupted (Ctrl-C) or the
// process is asked to terminate (SIGTERM). Call it before starting any other thread, so that
// every thread leaves those signals to this one. The handler may do anything a thread may.
void on_interrupt(void (*handler)());

// Ends the process at once with `status`: no destructors, no waiting for other threads, no output
// flushed (std::_Exit). A build with AddressSanitizer first runs its leak check, which the quick
// end would otherwise skip; a leak then ends the process with the sanitizer's report and status.
[[noreturn]] void end_process(int status);

}  // namespace varnock::platform
