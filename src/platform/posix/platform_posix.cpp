/*
 * Answers platform questions on POSIX systems from environment variables, the filesystem and
 * system calls, and starts other programs detached from this one. Most lookups return an empty
 * string when the variable or call they rely on fails, leaving the fallback to the caller;
 * temp_folder uses "/tmp" instead. Running a script and opening a folder or document all go
 * through start_detached, with /bin/sh or xdg-open as the program.
 */
#include <fcntl.h>
#include <limits.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/platform.h"

namespace varnock::platform {

std::optional<std::string> env_value(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// All strings are stored before any data() pointer is taken, so growing args_ cannot move text
// under pointers_; a null argv entry becomes an empty string, and the array ends with nullptr as
// exec expects.
ProgramArguments::ProgramArguments(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i] ? argv[i] : "");
  for (auto& a : args_) pointers_.push_back(a.data());
  pointers_.push_back(nullptr);
}

// Order of preference: XDG_DATA_HOME, then $HOME/.local/share, then XDG_CONFIG_HOME, with an empty
// variable counted as unset; HOME="/home/u" alone gives "/home/u/.local/share".
std::string own_data_folder() {
  if (auto v = env_value("XDG_DATA_HOME"); v && !v->empty()) return *v;
  if (auto home = env_value("HOME"); home && !home->empty()) {
    return (std::filesystem::path(*home) / ".local" / "share").string();
  }
  if (auto v = env_value("XDG_CONFIG_HOME"); v && !v->empty()) return *v;
  return {};
}

std::string root_folder() { return "/"; }

bool is_path_separator(char c) { return c == '/'; }

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so the copy below stays
  // terminated even if a long name is cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string temp_folder() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

bool start_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Double fork so the child is re-parented and never left as a zombie; a pipe with
  // close-on-exec tells the caller whether exec succeeded.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  // The child leaves the session with setsid and forks again; the middle process exits at once,
  // with code 1 if that fork failed, so the grandchild is re-parented.
  if (pid == 0) {
    close(fds[0]);
    setsid();
    pid_t grandchild = fork();
    if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    // The launched program's standard streams go to /dev/null rather than this program's terminal.
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // A successful exec closes the pipe's write end through O_CLOEXEC; only a failed exec writes
    // the byte.
    execvp(program.c_str(), argv.data());
    char failed = 1;
    [[maybe_unused]] auto n = write(fds[1], &failed, 1);
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  // This waits only for the middle process, which exits right away, not for the launched program.
  waitpid(pid, &status, 0);
  char failed = 0;
  ssize_t n = read(fds[0], &failed, 1);
  close(fds[0]);
  // The read returns 0 once every write end is closed; a failed execvp makes n 1, so the call
  // reports false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

bool start_script_detached(const std::string& script_path) {
  return start_detached("/bin/sh", {script_path});
}

bool windows_host() { return false; }

// POSIX shells take the UTF-8 text unchanged.
std::optional<std::string> script_encoding(const std::string& utf8) { return utf8; }

bool open_folder(const std::string& folder) { return start_detached("xdg-open", {folder}); }

bool open_document(const std::string& path) { return start_detached("xdg-open", {path}); }

// Order: XDG_DOCUMENTS_DIR, then $HOME/Documents if it is a directory, else $HOME itself.
std::string documents_folder() {
  if (auto v = env_value("XDG_DOCUMENTS_DIR"); v && !v->empty()) return *v;
  const auto home = env_value("HOME");
  if (!home || home->empty()) return {};
  std::error_code ec;
  const std::filesystem::path documents = std::filesystem::path(*home) / "Documents";
  if (std::filesystem::is_directory(documents, ec)) return documents.string();
  return *home;
}

std::string system_description() {
  struct utsname names {};
  if (uname(&names) != 0) return {};
  return std::string(names.sysname) + " " + names.release + " " + names.machine;
}

}  // namespace varnock::platform
