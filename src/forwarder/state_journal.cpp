/*
 * Builds and replays the journal's check-prefixed lines. append_journal_header and
 * append_journal_line build JSON payloads, and append_checked prefixes each with the first 16 hex
 * digits of the payload's SHA-256 and a space and ends it with a newline. replay_journal reads the
 * whole file into memory and takes the first line as a header only when it parses as one. It
 * passes each later line through checked_payload and parse_payload and applies the good ones in
 * order, counting damaged lines and a torn final line separately.
 */
#include "forwarder/state_journal.h"

#include <charconv>
#include <utility>

#include "forwarder/state_json.h"
#include "platform/digest.h"
#include "platform/files.h"

namespace varnock {
namespace {

// The check covers 16 hex digits, that is 64 bits of the payload's digest.
constexpr size_t kCheckDigits = 16;

using Token = JsonPullReader::Token;

// The payload of a line back into an entry; false when it is not of the journal's form.
bool parse_payload(std::string_view payload, JournalEntry& entry) {
  size_t at = 0;
  JsonPullReader json(
      [&](char* to, size_t n) {
        const size_t k = std::min(n, payload.size() - at);
        payload.copy(to, k, at);
        at += k;
        return k;
      },
      2);
  if (json.next() != Token::BeginArray) return false;
  // The three strings must come in this order: key, filename, forwarded_at.
  for (std::string* text : {&entry.key, &entry.filename, &entry.forwarded_at}) {
    if (json.next() != Token::String) return false;
    *text = std::move(json.text());
  }
  const Token flag = json.next();
  if (flag != Token::TrueValue && flag != Token::FalseValue) return false;
  entry.had_report = flag == Token::TrueValue;
  if (json.next() != Token::Number) return false;
  const std::string& digits = json.text();
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), entry.size);
  // The size must be plain unsigned digits consumed whole, so "-1" or "1.5" fails the line.
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  // Exactly five elements, with nothing after the array.
  return json.next() == Token::EndArray && json.next() == Token::End;
}

// The payload of a sound line, or nullopt.
std::optional<std::string_view> checked_payload(std::string_view line) {
  // At least 18 bytes: 16 digits, the space, and one payload byte.
  if (line.size() < kCheckDigits + 2 || line[kCheckDigits] != ' ') return std::nullopt;
  const std::string_view payload = line.substr(kCheckDigits + 1);
  if (sha256_hex(payload).compare(0, kCheckDigits, line.substr(0, kCheckDigits)) != 0) {
    return std::nullopt;
  }
  return payload;
}

bool parse_line(std::string_view line, JournalEntry& entry) {
  const auto payload = checked_payload(line);
  return payload && parse_payload(*payload, entry);
}

// The digest a sound first line names, or nullopt when the line is no header.
std::optional<std::string> parse_header(std::string_view line) {
  const auto payload = checked_payload(line);
  if (!payload) return std::nullopt;
  size_t at = 0;
  JsonPullReader json(
      [&](char* to, size_t n) {
        const size_t k = std::min(n, payload->size() - at);
        payload->copy(to, k, at);
        at += k;
        return k;
      },
      2);
  // Only the exact shape {"extends": <string>} counts as a header; anything else leaves `from` at
  // 0, so the first line is replayed as an entry, as in older journals.
  if (json.next() != Token::BeginObject || json.next() != Token::Key || json.text() != "extends" ||
      json.next() != Token::String) {
    return std::nullopt;
  }
  std::string extends = std::move(json.text());
  if (json.next() != Token::EndObject || json.next() != Token::End) return std::nullopt;
  return extends;
}

void append_checked(std::string& out, const std::string& payload) {
  out += sha256_hex(payload).substr(0, kCheckDigits);
  out += ' ';
  out += payload;
  out += '\n';
}

}  // namespace

// An empty digest gives the payload {"extends":""}.
void append_journal_header(std::string& out, const std::string& state_sha256) {
  std::string payload = "{\"extends\":";
  append_state_string(payload, state_sha256);
  payload += '}';
  append_checked(out, payload);
}

void append_journal_line(std::string& out, const JournalEntry& entry) {
  std::string payload = "[";
  append_state_string(payload, entry.key);
  payload += ',';
  append_state_string(payload, entry.filename);
  payload += ',';
  append_state_string(payload, entry.forwarded_at);
  payload += entry.had_report ? ",true," : ",false,";
  payload += std::to_string(entry.size);
  payload += ']';
  append_checked(out, payload);
}

JournalReplay replay_journal(const std::string& path,
                             const std::function<void(JournalEntry&&)>& apply) {
  JournalReplay result;
  std::string text;
  const std::error_code ec = platform::read_file_chunks(
      path, 1 << 16, [&text](const char* data, size_t n) { text.append(data, n); });
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    result.missing = true;
    return result;
  }
  if (ec) {
    result.error = ec;
    return result;
  }
  result.bytes = text.size();
  size_t from = 0;
  if (const size_t end = text.find('\n'); end != std::string::npos) {
    if (auto extends = parse_header(std::string_view(text).substr(0, end))) {
      result.extends = std::move(extends);
      from = end + 1;
    }
  }
  while (from < text.size()) {
    const size_t end = text.find('\n', from);
    // The line is last when no newline follows it or its newline is the file's final byte. In
    // "A\nB" the line B is last and has no newline; in "A\nB\n" B is last as well.
    const bool last = end == std::string::npos || end + 1 == text.size();
    const std::string_view line = std::string_view(text).substr(
        from, end == std::string::npos ? text.size() - from : end - from);
    JournalEntry entry;
    // A line without its newline is never applied, even if its check passes.
    if (end != std::string::npos && parse_line(line, entry)) {
      apply(std::move(entry));
      ++result.applied;
    } else if (last) {
      // Cut short by a crash during the append: that event may go once more.
      result.torn_tail = true;
    } else {
      // A bad line before the last is counted and skipped, and replay continues after it.
      ++result.damaged;
    }
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return result;
}

}  // namespace varnock
