#pragma once
// Services of the operating system that the rest of the program reaches only through here:
// host name, executable path, temporary folder, starting detached processes and opening a folder
// in the file manager. One implementation per platform (posix/, windows/); all calls are
// thread-safe and report failure as values.
#include <optional>
#include <string>
#include <vector>

namespace varnock::platform {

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

// Opens `folder` in the desktop's file manager. Returns false when that could not be started.
bool open_folder(const std::string& folder);

// Calls `handler` once, on a thread of its own, when the console is interrupted (Ctrl-C) or the
// process is asked to terminate (SIGTERM). Call it before starting any other thread, so that
// every thread leaves those signals to this one. The handler may do anything a thread may.
void on_interrupt(void (*handler)());

}  // namespace varnock::platform
