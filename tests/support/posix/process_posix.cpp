/*
 * Starts and signals a child process on POSIX. The constructor prepares argv, the environment and
 * the output files, forks, points the child's standard streams at those files, and learns of a
 * failed chdir or exec through a close-on-exec pipe. running() reaps with WNOHANG and caches the
 * decoded status. kill(), send_signal() and the destructor consult that status, so a pid that has
 * been reaped is never signalled.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "process.h"

extern char** environ;

namespace varnock::test {
namespace {

// Copies the inherited environment minus every name listed in `changes`, then appends each change
// that has a value, so a nullopt change only removes. An entry without '=' counts its whole text
// as the name.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) out.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// Null-terminated pointer array for execve; the pointers stay valid only while `strings` is
// neither resized nor destroyed.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A stopped or otherwise unrecognised status leaves exited false and signal 0.
ExitStatus decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.exited = true;
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

}  // namespace

Process::Process(const std::string& program, const ProcessOptions& options)
    : out_dir_(std::make_unique<TempDir>()) {
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = child_environment(options.env);
  // Everything the child needs is prepared before fork: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);
  const std::string out_path = out_dir_->sub("stdout");
  const std::string err_path = out_dir_->sub("stderr");
  // O_CLOEXEC keeps these descriptors out of the exec'd program; the dup2 copies onto 1 and 2 do
  // not carry the flag.
  const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The write end closes on a successful exec, so the parent's read gets end of file (0); only a
  // failed chdir or execve writes errno into it.
  int status_pipe[2] = {-1, -1};
  if (out_fd < 0 || err_fd < 0 || pipe2(status_pipe, O_CLOEXEC) != 0) {
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    throw std::runtime_error("cannot prepare the output files of " + program);
  }
  const char* dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // The child gets default signal handling whatever the test runner has set up.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dir == nullptr || chdir(dir) == 0) execve(argv[0], argv.data(), envp.data());
    const int err = errno;
    [[maybe_unused]] auto n = write(status_pipe[1], &err, sizeof err);
    // _exit skips the atexit handlers and stdio buffers inherited from the test process.
    _exit(127);
  }
  close(out_fd);
  close(err_fd);
  close(status_pipe[1]);
  if (pid < 0) {
    close(status_pipe[0]);
    throw std::runtime_error("cannot fork for " + program);
  }
  int child_errno = 0;
  const ssize_t n = read(status_pipe[0], &child_errno, sizeof child_errno);
  close(status_pipe[0]);
  pid_ = pid;
  // A failed start is reaped here, so the destructor sees status_ set and kills nothing.
  if (n > 0) {
    int raw = 0;
    waitpid(pid_, &raw, 0);
    status_ = decode(raw);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(child_errno));
  }
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    waitpid(pid_, &raw, 0);
  }
}

bool Process::running() {
  if (status_) return false;
  int raw = 0;
  // r is 0 while the child lives; -1 from waitpid also reports not running but leaves status_
  // empty.
  const pid_t r = waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    status_ = decode(raw);
    return false;
  }
  return r == 0;
}

void Process::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  wait(std::chrono::seconds(10));
}

bool Process::send_signal(int sig) {
  if (!running()) return false;
  return ::kill(pid_, sig) == 0;
}

}  // namespace varnock::test
