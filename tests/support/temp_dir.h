#pragma once
// A fresh temporary folder, removed with everything in it when the object goes.
#include <chrono>
#include <filesystem>
#include <string>

namespace varnock::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // `path() / rel` as text.
  std::string sub(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `p` (creating parent folders), replacing any file there.
void write_file(const std::filesystem::path& p, const std::string& content);
// Writes `content` beside `p` and renames it over `p`: a reader never sees the file half
// written (an empty file between the truncation and the write of write_file).
void replace_file(const std::filesystem::path& p, const std::string& content);
// The file's bytes; empty when there is no file (a log not written yet).
std::string read_file(const std::filesystem::path& p);
// Sets the file's modification time to `t`.
void set_mtime(const std::filesystem::path& p, std::chrono::system_clock::time_point t);

}  // namespace varnock::test
