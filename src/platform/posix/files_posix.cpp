#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <vector>

#include "platform/durable_append.h"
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

// Opens without waiting on a pipe or a device (whose open or read can block for ever) and refuses
// them: only regular files and folders are opened.
int open_no_wait(const std::string& path, int flags, mode_t mode = 0) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return fd;
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    error = ENOTSUP;
  }
  if (error == 0) return fd;
  ::close(fd);
  errno = error;
  return -1;
}

}  // namespace

std::error_code read_file_chunks(const std::string& path, size_t chunk,
                                 const std::function<void(const char*, size_t)>& sink) {
  Fd fd(open_no_wait(path, O_RDONLY));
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

namespace {

std::error_code write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The file a chain of symbolic links at `path` ends in (`path` itself when it is no link or does
// not exist).
std::optional<FileFailure> final_target(const std::string& path, std::string& target) {
  target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0) return FileFailure{last_error(), target};
    link.resize(static_cast<size_t>(n));
    if (link.empty() || link[0] == '/') {
      target = link;
    } else {
      const std::string folder = folder_of(target);
      target = folder.empty() ? link : folder + "/" + link;
    }
  }
  return FileFailure{std::error_code(ELOOP, std::generic_category()), path};
}

std::error_code sync_folder(const std::string& folder) {
  Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return fd.close();
}

}  // namespace

std::error_code create_new_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return last_error();
  return {};
}

std::optional<FileFailure> replace_file_atomically_from(
    const std::string& path, const std::function<void(const ByteSink&)>& produce,
    const std::function<std::error_code(const std::string& target)>& before_rename) {
  std::string target;
  if (auto failure = final_target(path, target)) return failure;
  const std::string folder = folder_of(target);
  if (auto ec = create_folders(folder)) return FileFailure{ec, folder};

  struct stat old;
  const bool replacing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const std::string temp = target + ".tmp";
  // A leftover temporary file goes first, so that the new one is created afresh (with the
  // process's default permissions) and a link planted at its name is not followed.
  ::unlink(temp.c_str());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return FileFailure{last_error(), temp};
  auto fail = [&](std::error_code ec, const std::string& where) {
    if (fd.get() >= 0) fd.close();
    ::unlink(temp.c_str());
    return FileFailure{ec, where};
  };
  if (replacing) {
    // Only a privileged process may give a file away; the group alone may still be allowed.
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      [[maybe_unused]] int ignored = ::fchown(fd.get(), static_cast<uid_t>(-1), old.st_gid);
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(last_error(), temp);
  }
  std::error_code write_error;
  produce([&](std::string_view piece) {
    if (!write_error) write_error = write_all(fd.get(), piece);
  });
  if (write_error) return fail(write_error, temp);
  if (::fsync(fd.get()) != 0) return fail(last_error(), temp);
  if (auto ec = fd.close()) return fail(ec, temp);
  if (before_rename) {
    if (auto ec = before_rename(target)) return fail(ec, target);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error(), target);
  // Makes the rename itself durable; file systems that cannot sync a folder lose nothing here.
  sync_folder(folder);
  return std::nullopt;
}

std::error_code append_to_file(const std::string& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (fd.get() < 0) return last_error();
  if (auto ec = write_all(fd.get(), bytes)) return ec;
  return fd.close();
}

namespace {

FileFingerprint fingerprint_of(const struct stat& st) {
  FileFingerprint fp;
  fp.size = static_cast<uint64_t>(st.st_size);
  fp.mtime_ns = to_ns(st.st_mtim);
  fp.ctime_ns = to_ns(st.st_ctim);
  fp.device = static_cast<uint64_t>(st.st_dev);
  fp.inode = static_cast<uint64_t>(st.st_ino);
  fp.regular = S_ISREG(st.st_mode);
  return fp;
}

}  // namespace

std::optional<FileFingerprint> file_fingerprint(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return fingerprint_of(st);
}

namespace {

// A rename that fails when the target exists; file systems without the no-replace flag get a
// hard link and an unlink, which refuse to replace as well.
std::error_code rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return last_error();
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  if (::unlink(from.c_str()) != 0) {
    const std::error_code ec = last_error();
    ::unlink(to.c_str());
    return ec;
  }
  return {};
}

}  // namespace

MoveOutcome move_file_when(
    const std::string& path, size_t tail_bytes,
    const std::function<std::optional<std::string>(const FileEnd&)>& choose) {
  MoveOutcome out;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno != ENOENT) out.error = last_error();
    return out;
  }
  // Every mover locks the file it opened, then checks that the path still names it: a mover that
  // waited while another moved the file finds a different file (or none) there and leaves it.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      out.error = last_error();
      return out;
    }
  }
  struct stat held, named;
  if (::fstat(fd.get(), &held) != 0) {
    out.error = last_error();
    return out;
  }
  if (!S_ISREG(held.st_mode)) return out;
  if (::stat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino) {
    return out;
  }
  FileEnd end;
  end.file = fingerprint_of(held);
  const auto size = static_cast<uint64_t>(held.st_size);
  end.last_bytes.resize(static_cast<size_t>(std::min<uint64_t>(size, tail_bytes)));
  size_t done = 0;
  while (done < end.last_bytes.size()) {
    const ssize_t n = ::pread(fd.get(), end.last_bytes.data() + done, end.last_bytes.size() - done,
                              static_cast<off_t>(size - end.last_bytes.size() + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  end.last_bytes.resize(done);
  const auto target = choose(end);
  if (!target) return out;
  out.target = *target;
  out.error = rename_no_replace(path, *target);
  out.moved = !out.error;
  return out;
}

std::optional<std::vector<FolderEntry>> list_folder(
    const std::string& folder, const std::function<bool(std::string_view)>& want_attributes,
    bool only_wanted) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<FolderEntry> entries;
  const int fd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    const struct dirent* d = ::readdir(dir);
    if (!d) break;
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    const bool want = want_attributes && want_attributes(name);
    if (only_wanted && !want) continue;
    FolderEntry e;
    e.name = name;
    if (want || d->d_type == DT_LNK || d->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, d->d_name, &st, 0) == 0) {
        e.folder = S_ISDIR(st.st_mode);
        e.regular = S_ISREG(st.st_mode);
        if (want) e.attributes = fingerprint_of(st);
      }
    } else {
      e.folder = d->d_type == DT_DIR;
      e.regular = d->d_type == DT_REG;
    }
    entries.push_back(std::move(e));
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return std::nullopt;
  return entries;
}

std::error_code rename_durably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  // The name must be gone from the old folder and there in the new one before anything that
  // relies on the move is written.
  const std::string to_folder = folder_of(to);
  const std::string from_folder = folder_of(from);
  if (auto ec = sync_folder(to_folder)) return ec;
  // The new folder may have been made just before, by something that did not sync its name.
  if (!to_folder.empty() && to_folder != "/") sync_folder(folder_of(to_folder));
  return from_folder == to_folder ? std::error_code() : sync_folder(from_folder);
}

std::error_code remove_durably(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return last_error();
  }
  return sync_folder(folder_of(path));
}

std::error_code create_folders(const std::string& folder) {
  if (folder.empty()) return {};
  std::vector<std::string> missing;
  for (std::string level = folder; !level.empty() && level != "/" && level != ".";
       level = folder_of(level)) {
    struct stat st;
    if (::stat(level.c_str(), &st) == 0) break;
    missing.push_back(level);
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return ec;
  // A folder's name lasts through a power cut only once the folder above it is synced: what is
  // put in it next (a moved state, a journal) must not vanish with it.
  for (const std::string& level : missing) sync_folder(folder_of(level));
  return {};
}

std::error_code append_to_file_durably(const std::string& path, std::string_view bytes) {
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  Fd fd(open_no_wait(path, O_WRONLY | O_CREAT | O_APPEND, 0600));
  if (fd.get() < 0) return last_error();
  if (auto ec = write_all(fd.get(), bytes)) return ec;
  if (::fdatasync(fd.get()) != 0) return last_error();
  if (auto ec = fd.close()) return ec;
  // A new file's name must survive a power cut as well as its content.
  return existed ? std::error_code() : sync_folder(folder_of(path));
}

bool program_file_in_use(const std::string& path) {
  // O_NONBLOCK: a pipe without reader fails at once instead of waiting.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == ETXTBSY;
}

}  // namespace varnock::platform
