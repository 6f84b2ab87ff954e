#pragma once
// Upload of one event pair to a QMR event-import server: the binary and its optional TXT report
// as one multipart/form-data POST to "/db/import/idf_file", and the reply reduced to one upload
// result (the server's entry for the binary, or an error record). Network failures and unusable
// replies are entries; a binary or report that cannot be read, or a reply cut short, is a result
// without an entry, which ends the pass. Never throws but for lack of memory.
// One call blocks its thread for the exchange; a client object is used by one thread at a time.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "forwarder/pending_events.h"
#include "platform/http.h"
#include "settings/settings_table.h"

namespace varnock {

inline constexpr double kDefaultHttpTimeout =
    static_cast<double>(default_number("qmr_http_timeout"));

struct MultipartPart {
  std::string field_name;
  std::string file_name;
  std::string content_type;
  std::string data;
};

struct MultipartBody {
  std::string body;
  std::string content_type;  // value for the Content-Type header
};

// The server's own entry for the binary (all its fields, in its order), or
// {"status": "error", "filename": ..., "detail": ...}.
using ImportEntry = nlohmann::ordered_json;

// What went out of the binary: the SHA-256 and size of the bytes read for the upload, which is
// what the forward state records, even when the file changes on disk meanwhile.
struct SentBinary {
  std::string sha256;
  uint64_t size = 0;
};

// What one upload came to.
struct UploadResult {
  // The server's entry or an error record; null when there is none (see `failure`).
  ImportEntry entry;
  // Set when the upload has no entry: the binary or report could not be read (nothing was sent;
  // `failure_code` holds the system's error) or the reply was cut short. The text names the file
  // or the failure.
  std::optional<std::string> failure;
  std::error_code failure_code;
  // What went out of the binary, once it was read.
  SentBinary sent;

  // The entry's "status" is "ok".
  bool ok() const;
};

// A fresh random boundary per body; the data are not searched for it.
MultipartBody encode_multipart(const std::vector<MultipartPart>& parts);

// A success reply's body reduced to the result for `filename`: its entry (an "ok" one first), or
// an error record for a body that is not JSON or holds no entry for it.
namespace detail {
ImportEntry reduce_import_reply(const std::string& body, const std::string& filename);
}  // namespace detail

// `base_url` without trailing "/" followed by "/db/import/idf_file".
std::string import_endpoint(std::string_view base_url);

// The binary is read once, for the upload and its digest together.
UploadResult forward_event_pair(HttpClient& client, const std::string& base_url,
                                const std::string& binary_path,
                                const std::optional<std::string>& report_path,
                                const std::optional<std::string>& serial_hint = std::nullopt,
                                double timeout = kDefaultHttpTimeout);
// An event the selection chose. The digest it took stands for the bytes sent when the binary has
// not changed since (they are not digested again).
UploadResult forward_event_pair(HttpClient& client, const std::string& base_url,
                                const PendingEvent& event, double timeout = kDefaultHttpTimeout);
// Same as the first, with a client of its own.
UploadResult forward_event_pair(const std::string& base_url, const std::string& binary_path,
                                const std::optional<std::string>& report_path,
                                const std::optional<std::string>& serial_hint = std::nullopt,
                                double timeout = kDefaultHttpTimeout);

}  // namespace varnock
