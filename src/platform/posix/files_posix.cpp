#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "platform/files.h"

namespace varnock::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Seconds and nanoseconds to nanoseconds, saturating far outside the representable years.
int64_t to_ns(const struct timespec& ts) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  const int64_t sec = static_cast<int64_t>(ts.tv_sec);
  if (sec > kLimit) return std::numeric_limits<int64_t>::max();
  if (sec < -kLimit) return std::numeric_limits<int64_t>::min();
  return sec * 1'000'000'000 + static_cast<int64_t>(ts.tv_nsec);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error of close, which can carry a delayed write error.
  std::error_code close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code() : last_error();
  }

 private:
  int fd_;
};

}  // namespace

std::error_code read_file_chunks(const std::string& path, size_t chunk,
                                 const std::function<void(const char*, size_t)>& sink) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  std::vector<char> buf(chunk == 0 ? 1 : chunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    sink(buf.data(), static_cast<size_t>(n));
  }
}

std::error_code create_new_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return last_error();
  return {};
}

std::error_code write_file_durably(const std::string& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return last_error();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return last_error();
  return fd.close();
}

std::error_code sync_folder(const std::string& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return fd.close();
}

std::optional<FileFingerprint> file_fingerprint(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileFingerprint fp;
  fp.size = static_cast<uint64_t>(st.st_size);
  fp.mtime_ns = to_ns(st.st_mtim);
  fp.ctime_ns = to_ns(st.st_ctim);
  fp.device = static_cast<uint64_t>(st.st_dev);
  fp.inode = static_cast<uint64_t>(st.st_ino);
  fp.regular = S_ISREG(st.st_mode);
  return fp;
}

}  // namespace varnock::platform
