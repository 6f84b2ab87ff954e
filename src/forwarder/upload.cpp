/*
 * Uploads one binary and its optional report as a single multipart POST and turns the outcome into
 * an UploadResult. The files are read whole into MultipartPart data, the binary's digest and size
 * are recorded, the parts are encoded with a fresh boundary, and a serial query parameter is added
 * from a hint or the file name. The reply is then classified: transport failures and non-2xx
 * statuses become error records, a body cut short becomes a failure with no entry, and a 2xx body
 * is reduced to the server's entry for the binary. The public overloads all go through `upload`.
 * Only the PendingEvent overload passes a selected event, which lets an earlier digest be reused.
 */
#include "forwarder/upload.h"

#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/message_quotes.h"
#include "core/paths.h"
#include "forwarder/event_names.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/url.h"

namespace varnock {
namespace {

// Excerpt lengths passed to utf8_prefix, which the tests show counts code points, not bytes.
constexpr size_t kNonJsonExcerpt = 200;
constexpr size_t kErrorBodyExcerpt = 300;
// Copying and rendering a reply recurse once per level: deeper replies are not read as JSON.
constexpr size_t kMaxReplyDepth = 512;

// A stream would take a read error for the end of the file and send what it got so far. False,
// with the failure in `out`, when the file cannot be read.
bool read_file_bytes(const std::string& path, std::string& data, UploadResult& out) {
  // Chunks are appended as they arrive. On failure `data` may hold a partial prefix, but the
  // caller returns before anything is sent.
  const std::error_code ec = platform::read_file_chunks(
      path, 65536, [&](const char* bytes, size_t n) { data.append(bytes, n); });
  if (!ec) return true;
  // std::system_error's what() joins this text with the system's description of `ec`, so the
  // message names both the file and the cause.
  out.failure = std::system_error(ec, "cannot read " + quoted_as_typed(path)).what();
  out.failure_code = ec;
  return false;
}

// ordered_json keeps insertion order, so an error record always serializes as status, filename,
// detail.
ImportEntry error_record(const std::string& filename, const std::string& detail) {
  ImportEntry r = ImportEntry::object();
  r["status"] = "error";
  r["filename"] = filename;
  r["detail"] = detail;
  return r;
}

// The digest of the binary's bytes as read for the upload.
std::string digest_of_sent(const std::string& path, const std::string& data,
                           const PendingEvent* selected) {
  // Reuse needs all three: an event from the selection, marked settled, and a read of exactly the
  // fingerprinted size. For example, 11 bytes read against a fingerprint size of 11 goes on to the
  // attribute check; 12 bytes goes straight to hashing.
  if (selected != nullptr && selected->settled && data.size() == selected->fingerprint.size) {
    // A settled file that changed since its digest was taken shows it in its attributes.
    const auto now = platform::file_fingerprint(path);
    // A missing fingerprint (the file cannot be examined now) or a different one falls through to
    // hashing the bytes actually read.
    if (now && *now == selected->fingerprint) return selected->sha256;
  }
  return sha256_hex(data);
}

// Requires a string value: a number, null or missing key under `key` yields false.
bool is_text(const ImportEntry& v, const std::string& key, const std::string& want) {
  const auto it = v.find(key);
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

}  // namespace

// nlohmann's find on a non-object returns end(), so a null entry (the failure case) is never ok.
bool UploadResult::ok() const { return is_text(entry, "status", "ok"); }

ImportEntry detail::reduce_import_reply(const std::string& body, const std::string& filename) {
  // Replacing invalid UTF-8 first keeps the excerpt and its JSON quoting valid. For example, the
  // bytes FF FE come out as two U+FFFD characters.
  const std::string text = utf8_replace_invalid(body);
  ImportEntry reply;
  // A byte-order mark is not JSON text, whatever the parser would let through.
  const bool bom = text.rfind("\xEF\xBB\xBF", 0) == 0;
  // Parse errors, the BOM and excessive depth all share one catch, so each yields the same
  // "non-JSON" record with a 200-code-point excerpt.
  try {
    if (bom) throw std::invalid_argument("byte-order mark");
    reply = ImportEntry::parse(text);
    // Checked right after parsing, because returning an entry copies it and the error path renders
    // it, and both recurse per level.
    if (json_nests_deeper_than(reply, kMaxReplyDepth)) {
      throw std::invalid_argument("nested too deeply");
    }
  } catch (const std::exception&) {
    return error_record(
        filename, "server returned non-JSON: " + json_quoted(utf8_prefix(text, kNonJsonExcerpt)));
  }
  // Only object elements of an array-valued "results" are candidates. Stray values such as 7 are
  // skipped, and any other reply shape leaves the list empty.
  std::vector<const ImportEntry*> entries;
  if (reply.is_object()) {
    const auto results = reply.find("results");
    if (results != reply.end() && results->is_array()) {
      for (const auto& e : *results) {
        if (e.is_object()) entries.push_back(&e);
      }
    }
  }
  // First pass prefers an "ok" entry for this exact, case-sensitive filename. Given a "duplicate"
  // entry followed by an "ok" one, the second is returned.
  for (const auto* e : entries) {
    if (is_text(*e, "filename", filename) && is_text(*e, "status", "ok")) return *e;
  }
  // Second pass takes the first entry for the filename whatever its status, so a server-side error
  // record is passed on as-is.
  for (const auto* e : entries) {
    if (is_text(*e, "filename", filename)) return *e;
  }
  // The whole reply is rendered on one line, with no excerpt limit, so the detail shows what the
  // server actually sent.
  return error_record(filename, "unexpected server response: " + json_one_line(reply));
}

MultipartBody encode_multipart(const std::vector<MultipartPart>& parts) {
  // random_hex(8) yields 16 hex digits (see the tests). The parts' data are not scanned for the
  // boundary.
  const std::string boundary = "----VarnockBoundary" + random_hex(8);
  // Only a capacity hint: 8 covers the closing delimiter's extra characters, and 160 per part
  // approximates the header lines. A low guess just means the string grows.
  size_t size = boundary.size() + 8;
  for (const auto& p : parts) size += p.data.size() + boundary.size() + 160;
  std::string body;
  body.reserve(size);
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + p.field_name + "\"; filename=\"" +
            p.file_name + "\"\r\n";
    body += "Content-Type: " + p.content_type + "\r\n\r\n";
    body += p.data;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  // The boundary travels in the Content-Type value, which the server needs to split the body.
  return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

std::string import_endpoint(std::string_view base_url) {
  return url_with_path(base_url, "/db/import/idf_file");
}

namespace {

UploadResult upload(HttpClient& client, const std::string& base_url, const std::string& binary_path,
                    const std::optional<std::string>& report_path,
                    const std::optional<std::string>& serial_hint, double timeout,
                    const PendingEvent* selected) {
  UploadResult out;
  // The final path component is the part's file name, the key matched in the reply, and the
  // fallback source of the serial.
  const std::string filename = final_component(binary_path);
  std::vector<MultipartPart> parts;
  parts.push_back({"files", filename, "application/octet-stream", {}});
  // The file is read straight into the part's data, so the bytes are held once until encoding.
  if (!read_file_bytes(binary_path, parts.back().data, out)) return out;
  // Recorded before the report is read, so a report read failure still returns with `sent` filled.
  out.sent = {digest_of_sent(binary_path, parts.back().data, selected), parts.back().data.size()};
  if (report_path) {
    parts.push_back({"files", final_component(*report_path), "text/plain", {}});
    if (!read_file_bytes(*report_path, parts.back().data, out)) return out;
  }
  MultipartBody encoded = encode_multipart(parts);
  // The encoded body holds its own copy of every file, so the parts are released before the
  // request is built.
  parts.clear();

  std::optional<std::string> serial;
  // An empty hint counts as none. serial_from_filename may return nothing (e.g. an impossible
  // date), and then no parameter is added.
  if (serial_hint && !serial_hint->empty()) {
    serial = *serial_hint;
  } else {
    serial = serial_from_filename(filename);
  }
  std::string url = import_endpoint(base_url);
  if (serial) {
    // Uses "&" when the URL built from `base_url` already holds a query.
    url += url.find('?') == std::string::npos ? "?" : "&";
    url += "serial=" + *serial;
  }

  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", encoded.content_type},
                     {"Content-Length", std::to_string(encoded.body.size())},
                     {"User-Agent", "varnock/qmr-forwarder"},
                     {"Accept", "application/json"}};
  request.body = std::move(encoded.body);
  request.timeout_seconds = timeout;

  const HttpResult result = client.send(request);
  // A non-2xx status without a readable body becomes an HTTP error record. A body cut short, with
  // status 0 or in the 2xx range, becomes a failure with no entry. Everything else is a connection
  // or transport error record.
  if (const HttpFailure* failed = result.failure()) {
    const HttpFailure& failure = *failed;
    if (failure.status != 0 && (failure.status < 200 || failure.status > 299)) {
      // An error status whose body could not be read: the excerpt stays empty.
      out.entry = error_record(filename, "HTTP " + std::to_string(failure.status) + ": " +
                                             failure.reason + "  body=" + json_quoted(""));
    } else if (failure.body_cut_short) {
      // A reply cut short is no answer to reduce; it ends the pass like a read error.
      out.failure = "reply body cut short: " + failure.description;
    } else {
      const char* prefix = failure.kind == HttpFailureKind::ConnectOrSend ? "connection error: "
                                                                          : "transport error: ";
      out.entry = error_record(filename, prefix + failure.description);
    }
    return out;
  }
  const HttpResponse& response = *result.response();
  // A non-2xx reply that arrived whole keeps its reason and a 300-code-point body excerpt.
  if (response.status < 200 || response.status > 299) {
    const std::string excerpt = utf8_prefix(utf8_replace_invalid(response.body), kErrorBodyExcerpt);
    out.entry = error_record(filename, "HTTP " + std::to_string(response.status) + ": " +
                                           response.reason + "  body=" + json_quoted(excerpt));
  } else {
    out.entry = detail::reduce_import_reply(response.body, filename);
  }
  return out;
}

}  // namespace

UploadResult forward_event_pair(HttpClient& client, const std::string& base_url,
                                const std::string& binary_path,
                                const std::optional<std::string>& report_path,
                                const std::optional<std::string>& serial_hint, double timeout) {
  return upload(client, base_url, binary_path, report_path, serial_hint, timeout, nullptr);
}

UploadResult forward_event_pair(HttpClient& client, const std::string& base_url,
                                const PendingEvent& event, double timeout) {
  // No serial hint is passed, so the serial always comes from the binary's file name.
  return upload(client, base_url, event.binary_path, event.report_path, std::nullopt, timeout,
                &event);
}

UploadResult forward_event_pair(const std::string& base_url, const std::string& binary_path,
                                const std::optional<std::string>& report_path,
                                const std::optional<std::string>& serial_hint, double timeout) {
  // Each call opens its own client, which lives only for this exchange.
  HttpClient client;
  return forward_event_pair(client, base_url, binary_path, report_path, serial_hint, timeout);
}

}  // namespace varnock
