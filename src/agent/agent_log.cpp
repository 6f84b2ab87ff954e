#include "agent/agent_log.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/times.h"
#include "platform/files.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;

constexpr size_t kTailBlockSize = 64 * 1024;

// Creates the folder of `path` when needed and appends `line` with a single write, so lines of
// concurrent writers stay whole. Every failure is swallowed.
void append_line(const std::string& path, const std::string& line) {
  try {
    const fs::path p = utf8_path(path);
    if (p.has_parent_path()) {
      std::error_code ec;
      if (!fs::is_directory(p.parent_path(), ec)) fs::create_directories(p.parent_path(), ec);
    }
    platform::append_to_file(path, line);
  } catch (...) {
    // A log line must never stop its caller.
  }
}

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

}  // namespace

void log_message(const std::string& path, bool enabled, const std::string& msg,
                 const Clock& clock) {
  if (!enabled || path.empty()) return;
  std::string line;
  try {
    line = format_utc_log(clock.now());
    line += ' ';
    line += utf8_replace_invalid(msg);
    line += "\r\n";
  } catch (...) {
    return;
  }
  append_line(path, line);
}

void _update_log(const std::string& msg, const Clock& clock) {
  std::string line;
  try {
    line = '[';
    line += format_local(to_local(clock.now()));
    line += "] [updater] ";
    line += utf8_replace_invalid(msg);
    line += "\r\n";
  } catch (...) {
    return;
  }
  append_line(updater_log_file(), line);
}

std::optional<std::vector<std::string>> _read_log_tail(const std::string& log_file, size_t n) {
  return read_log_tail_blocks(log_file, n, kTailBlockSize);
}

std::optional<std::vector<std::string>> read_log_tail_blocks(const std::string& log_file, size_t n,
                                                             size_t block_size) {
  if (log_file.empty()) return std::nullopt;
  block_size = std::max<size_t>(block_size, 1);
  try {
    const fs::path p = utf8_path(log_file);
    std::error_code ec;
    if (fs::is_directory(p, ec)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return std::nullopt;
    std::vector<std::string> lines;
    if (n == 0) return lines;

    // Read blocks backwards until the bytes held contain n whole lines or the file's start.
    // Line ends are counted as they come in; a CR LF pair split across two blocks counts once.
    std::deque<std::string> blocks;
    std::streamoff pos = size;
    size_t line_ends = 0;
    bool ends_with_line_end = false;
    while (pos > 0) {
      const auto len = static_cast<size_t>(std::min<std::streamoff>(pos, block_size));
      pos -= static_cast<std::streamoff>(len);
      std::string block(len, '\0');
      in.seekg(pos);
      in.read(block.data(), static_cast<std::streamsize>(len));
      if (in.gcount() != static_cast<std::streamsize>(len)) return std::nullopt;
      if (blocks.empty()) ends_with_line_end = is_line_end(block.back());
      const char after = blocks.empty() ? '\0' : blocks.front().front();
      for (size_t i = 0; i < len; ++i) {
        if (block[i] == '\n') {
          ++line_ends;
        } else if (block[i] == '\r') {
          const char next = i + 1 < len ? block[i + 1] : after;
          if (next != '\n') ++line_ends;
        }
      }
      blocks.push_front(std::move(block));
      // Each line end starts a whole line, except the one that ends the file.
      if (line_ends - (ends_with_line_end ? 1 : 0) >= n) break;
    }

    std::string data;
    data.reserve(static_cast<size_t>(size - pos));
    for (const auto& b : blocks) data += b;
    size_t i = 0;
    if (pos > 0) {
      // The bytes before the first line end belong to a line that starts further back.
      while (i < data.size() && !is_line_end(data[i])) ++i;
      if (i < data.size() && data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
      ++i;
    }
    // Line ends are ASCII, which never takes part in an invalid UTF-8 sequence, so decoding
    // line by line gives what decoding the whole file would.
    std::deque<std::string> tail;
    size_t start = i;
    auto push = [&](size_t end) {
      tail.push_back(utf8_replace_invalid(std::string_view(data).substr(start, end - start)));
      if (tail.size() > n) tail.pop_front();
    };
    for (; i < data.size(); ++i) {
      if (data[i] == '\n') {
        push(i);
        start = i + 1;
      } else if (data[i] == '\r') {
        push(i);
        if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
        start = i + 1;
      }
    }
    if (start < data.size()) push(data.size());
    lines.assign(std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    return lines;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace varnock
