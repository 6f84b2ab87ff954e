/*
 * Parses multipart/form-data for the reference server. header_params splits a header value into
 * parameters while honouring quotes and backslash escapes. multipart_boundary uses it to pick the
 * boundary out of a Content-Type. parse_multipart walks the body one delimiter at a time and hands
 * each part's header block to read_part_headers, which requires a form-data Content-Disposition
 * with a name. A part's bytes run from the blank line after its headers to the CR LF that starts
 * the next delimiter. The first framing error stops parsing and goes into the result's error,
 * alongside the parts gathered so far.
 */
#include "devserver/multipart.h"

#include <algorithm>
#include <cctype>

namespace varnock::devserver {

namespace {

// Lowers ASCII letters only; the cast through unsigned char keeps bytes above 127 from reaching
// tolower as negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Only spaces and tabs are stripped, not CR or LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits `value` at ';' outside quotes and reads each "key=value" (value quoted or a token).
// The first piece (the main value) is returned under the key "".
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string> pieces;
  std::string current;
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Inside quotes, a backslash and the character after it are copied together, so an escaped
    // quote does not close the quoted text; the escape itself is removed later.
    if (quoted && c == '\\' && i + 1 < value.size()) {
      current += c;
      current += value[++i];
      continue;
    }
    // The quote stays in the piece, and a ';' inside quotes does not split; quotes are stripped
    // only when a value is read below.
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      pieces.push_back(current);
      current.clear();
      continue;
    }
    current += c;
  }
  // The last piece has no ';' after it. An empty value still yields one piece, so the result
  // always has at least the main-value entry.
  pieces.push_back(current);
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = trim(pieces[i]);
    if (i == 0) {
      // The main value is lowered, so "Multipart/Form-Data" compares equal to
      // "multipart/form-data".
      out.emplace_back("", lower(piece));
      continue;
    }
    const auto eq = piece.find('=');
    // Pieces without '=' are skipped, for example the empty piece between two ';'.
    if (eq == std::string_view::npos) continue;
    const std::string key = lower(trim(piece.substr(0, eq)));
    std::string_view raw = trim(piece.substr(eq + 1));
    std::string val;
    // Only a value both opened and closed by a quote is unquoted; for example "a b;c" in quotes
    // gives a b;c.
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      raw = raw.substr(1, raw.size() - 2);
      for (size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] == '\\' && k + 1 < raw.size()) ++k;
        val += raw[k];
      }
    } else {
      val = std::string(raw);
    }
    out.emplace_back(key, val);
  }
  return out;
}

// The first match wins when a key repeats; keys were lowered, so callers pass lower-case names.
const std::string* param(const std::vector<std::pair<std::string, std::string>>& params,
                         const std::string& key) {
  for (const auto& [k, v] : params) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Reads the headers of one part from `head` (without the blank line).
bool read_part_headers(std::string_view head, ReceivedPart* part, std::string* error) {
  bool has_disposition = false;
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    // A line without CR LF is the last one: head becomes empty and the loop ends after it.
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      *error = "part header without a colon: " + std::string(line);
      return false;
    }
    const std::string name = lower(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-disposition") {
      const auto params = header_params(value);
      // Any other disposition, such as attachment, is refused, as is a form-data part without a
      // name below.
      if (params.empty() || params[0].second != "form-data") {
        *error = "part is not form-data: " + std::string(value);
        return false;
      }
      const std::string* field = param(params, "name");
      if (field == nullptr) {
        *error = "part without a field name";
        return false;
      }
      part->name = *field;
      // filename stays nullopt when the parameter is absent, which differs from an empty
      // filename="".
      if (const std::string* filename = param(params, "filename")) part->filename = *filename;
      has_disposition = true;
    } else if (name == "content-type") {
      // Other headers are ignored; a part without Content-Type keeps the text/plain default.
      part->content_type = std::string(value);
    }
  }
  if (!has_disposition) *error = "part without Content-Disposition";
  return has_disposition;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const auto params = header_params(content_type);
  if (params.empty() || params[0].second != "multipart/form-data") return std::nullopt;
  const std::string* boundary = param(params, "boundary");
  // An empty boundary, or one longer than 70 characters, gives nullopt.
  if (boundary == nullptr || boundary->empty() || boundary->size() > 70) return std::nullopt;
  return *boundary;
}

MultipartResult parse_multipart(std::string_view body, std::string_view boundary) {
  MultipartResult result;
  const std::string dash = "--" + std::string(boundary);
  // Every delimiter after the first includes the CR LF before it, so that line break belongs to
  // the delimiter and not to the previous part's data.
  const std::string delimiter = "\r\n" + dash;
  // The first delimiter may open the body or follow a preamble.
  size_t pos;
  // The first delimiter may open the body with no CR LF before it; otherwise everything before the
  // first CR LF delimiter is an ignored preamble.
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    const auto first = body.find(delimiter);
    if (first == std::string_view::npos) {
      result.error = "no boundary line in the body";
      return result;
    }
    pos = first + delimiter.size();
  }
  while (true) {
    // After a delimiter: "--" closes the body, otherwise optional padding and CR LF.
    if (body.substr(pos, 2) == "--") return result;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    // After optional spaces or tabs the boundary line must end, so "--boundaryX" followed by a
    // line break fails here.
    if (body.substr(pos, 2) != "\r\n") {
      result.error = "boundary line not followed by a line break";
      return result;
    }
    pos += 2;
    // Both searches start at the part's first header line; the headers end at the first blank
    // line.
    const auto head_end = body.find("\r\n\r\n", pos);
    const auto next = body.find(delimiter, pos);
    if (next == std::string_view::npos) {
      result.error = "body ends before the closing boundary";
      return result;
    }
    ReceivedPart part;
    // A blank line found only at or beyond the next delimiter belongs to a later part, so this
    // part has no header block.
    if (head_end == std::string_view::npos || head_end + 2 > next) {
      // No blank line before the next delimiter: a part without headers is not form-data.
      result.error = "part without headers";
      return result;
    }
    if (!read_part_headers(body.substr(pos, head_end - pos), &part, &result.error)) return result;
    const size_t data_start = head_end + 4;
    // When the blank line's second CR LF is also the delimiter's own, data_start lies two bytes
    // past next and the data is empty. With headers, CR LF, CR LF and then the data's CR LF before
    // the delimiter, data_start equals next, which also gives empty data.
    part.data = data_start <= next ? std::string(body.substr(data_start, next - data_start)) : "";
    result.parts.push_back(std::move(part));
    // The next turn starts right after the boundary text and looks for "--" or the end of the
    // line.
    pos = next + delimiter.size();
  }
}

}  // namespace varnock::devserver
