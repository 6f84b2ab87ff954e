/*
 * Exercises multipart encoding, endpoint building and whole uploads against local servers.
 * ImportServer records the last request under a mutex and answers with a fixed status and body.
 * RawLoopbackServer produces misbehaving connections: closing, silence, or a declared
 * Content-Length longer than what is sent. UploadTest writes binaries under a unit folder and
 * reports under its TXT subfolder in a temporary directory. The assertions check headers, part
 * order, serial rules, reply reduction, excerpt limits, digest reuse for selected events, and that
 * unreadable files stop the upload before any request.
 */
#include "forwarder/upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <system_error>

#include "core/json_text.h"
#include "core/message_quotes.h"
#include "loopback_server.h"
#include "platform/digest.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using test::LoopbackServer;
using test::RawBehaviour;
using test::RawLoopbackServer;
using test::TempDir;
using test::write_file;

// EXPECT rather than ASSERT, so a wrong prefix is reported and the remaining substring still gets
// compared.
std::string boundary_of(const std::string& content_type) {
  const std::string prefix = "multipart/form-data; boundary=";
  EXPECT_EQ(content_type.rfind(prefix, 0), 0u) << content_type;
  return content_type.substr(prefix.size());
}

TEST(EncodeMultipart, OnePartByteForByte) {
  // Explicit length 8 because of the leading NUL. The NUL, CRLF, "--x" and 0xFF check that data
  // are copied byte for byte, unescaped.
  const std::string data("\x00\x01\r\n--x\xff", 8);
  const MultipartBody m =
      encode_multipart({{"files", "UM1_20230101000000.IDFW", "application/octet-stream", data}});
  const std::string b = boundary_of(m.content_type);
  // The boundary is the fixed prefix plus exactly 16 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(b, std::regex("----VarnockBoundary[0-9a-f]{16}"))) << b;
  EXPECT_EQ(m.body, "--" + b +
                        "\r\n"
                        "Content-Disposition: form-data; name=\"files\"; "
                        "filename=\"UM1_20230101000000.IDFW\"\r\n"
                        "Content-Type: application/octet-stream\r\n"
                        "\r\n" +
                        data + "\r\n--" + b + "--\r\n");
}

TEST(EncodeMultipart, TwoPartsInOrderAndFreshBoundaryEachTime) {
  const std::vector<MultipartPart> parts = {{"files", "a.IDFH", "application/octet-stream", "BIN"},
                                            {"files", "a.IDFH.txt", "text/plain", "report\n"}};
  const MultipartBody m = encode_multipart(parts);
  const std::string b = boundary_of(m.content_type);
  EXPECT_EQ(m.body,
            "--" + b +
                "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.IDFH\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\nBIN\r\n"
                "--" +
                b +
                "\r\nContent-Disposition: form-data; name=\"files\"; "
                "filename=\"a.IDFH.txt\"\r\n"
                "Content-Type: text/plain\r\n\r\nreport\n\r\n"
                "--" +
                b + "--\r\n");
  // A second encoding of the same parts must draw a different boundary.
  EXPECT_NE(boundary_of(encode_multipart(parts).content_type), b);
}

TEST(ImportEndpoint, TrailingSlashesAreDropped) {
  EXPECT_EQ(import_endpoint("http://h:8000"), "http://h:8000/db/import/idf_file");
  EXPECT_EQ(import_endpoint("http://h:8000/"), "http://h:8000/db/import/idf_file");
  // Runs of trailing slashes are trimmed, and an empty base yields just the path.
  EXPECT_EQ(import_endpoint("http://h:8000/qmr///"), "http://h:8000/qmr/db/import/idf_file");
  EXPECT_EQ(import_endpoint(""), "/db/import/idf_file");
}

// A snapshot of the last request; `hits` counts every POST received.
struct Captured {
  std::string method, path, content_type, user_agent, accept, content_length;
  std::multimap<std::string, std::string> params;
  std::vector<httplib::MultipartFormData> files;
  int hits = 0;
};

// An import server that records each request and answers with a fixed status and body.
class ImportServer {
 public:
  explicit ImportServer(int status = 200, std::string body = "{}",
                        std::string type = "application/json")
      : status_(status), body_(std::move(body)), type_(std::move(type)) {
    server_ = std::make_unique<LoopbackServer>([this](httplib::Server& s) {
      // The route matches any path, so a request to an unexpected path is still recorded and shows
      // up in `path`.
      s.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        // The handler runs on the server's thread while the test reads through last(), so both
        // lock the same mutex.
        std::lock_guard lock(mutex_);
        last_.method = req.method;
        last_.path = req.path;
        last_.params = {req.params.begin(), req.params.end()};
        last_.content_type = req.get_header_value("Content-Type");
        last_.user_agent = req.get_header_value("User-Agent");
        last_.accept = req.get_header_value("Accept");
        last_.content_length = req.get_header_value("Content-Length");
        last_.files.clear();
        // req.files is a multimap; both parts share the key "files", and equal keys keep insertion
        // order, so files[0] is the binary.
        for (const auto& [name, file] : req.files) last_.files.push_back(file);
        ++last_.hits;
        res.status = status_;
        res.set_content(body_, type_.c_str());
      });
    });
  }
  std::string url() const { return server_->base_url(); }
  // Returns a copy taken under the lock, so the test never reads fields the handler is writing.
  Captured last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  int status_;
  std::string body_, type_;
  std::mutex mutex_;
  Captured last_;
  // Declared last so it is destroyed first, stopping the handler before mutex_ and last_ are gone.
  std::unique_ptr<LoopbackServer> server_;
};

class UploadTest : public ::testing::Test {
 protected:
  // Binaries go in the unit folder and reports in its TXT subfolder, matching how event pairs are
  // laid out.
  std::string unit() const { return tmp_.sub("P/UM11719"); }
  std::string binary(const std::string& name, const std::string& data = "BINARY") {
    const std::string p = unit() + "/" + name;
    write_file(p, data);
    return p;
  }
  std::string report_file(const std::string& name, const std::string& data = "REPORT") {
    const std::string p = unit() + "/TXT/" + name;
    write_file(p, data);
    return p;
  }
  TempDir tmp_;
};

// The lower-case name "um11719_…" still yields the serial "UM11719", and the "//" on the base URL
// is trimmed away.
TEST_F(UploadTest, PostsBothPartsWithTheExactHeadersAndUpperCaseSerial) {
  const std::string data("\x00\xffIDF\r\n", 7);
  const std::string bin = binary("um11719_20231219163444.idfw", data);
  const std::string txt = report_file("UM11719_20231219163444.IDFW.TXT", "Peak 1.2\r\n");
  ImportServer server(
      200, R"({"results": [{"filename": "um11719_20231219163444.idfw", "status": "ok"}]})");
  const UploadResult r = forward_event_pair(server.url() + "//", bin, txt);
  EXPECT_EQ(r.entry,
            ImportEntry::parse(R"({"filename": "um11719_20231219163444.idfw", "status": "ok"})"));

  const Captured c = server.last();
  EXPECT_EQ(c.method, "POST");
  EXPECT_EQ(c.path, "/db/import/idf_file");
  ASSERT_EQ(c.params.size(), 1u);
  EXPECT_EQ(c.params.begin()->first, "serial");
  EXPECT_EQ(c.params.begin()->second, "UM11719");
  EXPECT_TRUE(std::regex_match(
      c.content_type, std::regex("multipart/form-data; boundary=----VarnockBoundary[0-9a-f]{16}")));
  EXPECT_EQ(c.user_agent, "varnock/qmr-forwarder");
  EXPECT_EQ(c.accept, "application/json");
  ASSERT_EQ(c.files.size(), 2u);
  EXPECT_EQ(c.files[0].name, "files");
  EXPECT_EQ(c.files[0].filename, "um11719_20231219163444.idfw");
  EXPECT_EQ(c.files[0].content_type, "application/octet-stream");
  EXPECT_EQ(c.files[0].content, data);
  EXPECT_EQ(c.files[1].name, "files");
  EXPECT_EQ(c.files[1].filename, "UM11719_20231219163444.IDFW.TXT");
  EXPECT_EQ(c.files[1].content_type, "text/plain");
  EXPECT_EQ(c.files[1].content, "Peak 1.2\r\n");
  // Every boundary has the same length, so a local encoding gives the body's length.
  const size_t expected =
      encode_multipart({{"files", "um11719_20231219163444.idfw", "application/octet-stream", data},
                        {"files", "UM11719_20231219163444.IDFW.TXT", "text/plain", "Peak 1.2\r\n"}})
          .body.size();
  // The declared Content-Length must equal the encoded body's size.
  EXPECT_EQ(c.content_length, std::to_string(expected));
}

TEST_F(UploadTest, ASelectedBinaryKeepsItsDigestOnlyWhileItIsUnchanged) {
  const std::string name = "UM11719_20231219163444.IDFW";
  const std::string bin = binary(name, "as selected");
  const auto an_hour_ago = std::chrono::system_clock::now() - std::chrono::hours(1);
  // Backdating the binary by an hour lets the selection mark it settled, as the ASSERT below
  // requires.
  test::set_mtime(bin, an_hour_ago);
  ForwardState state(tmp_.sub("state.json"));
  std::vector<PendingEvent> events = find_pending_events(tmp_.str(), state, 365);
  ASSERT_EQ(events.size(), 1u);
  PendingEvent& event = events[0];
  EXPECT_EQ(event.binary_name, name);
  EXPECT_EQ(event.sha256, sha256_hex("as selected"));
  EXPECT_EQ(event.fingerprint.size, 11u);
  EXPECT_EQ(event.status, std::nullopt);
  ASSERT_TRUE(event.settled);
  ImportServer server(200, R"({"results": [{"filename": ")" + name + R"(", "status": "ok"}]})");
  HttpClient client;

  // Unchanged: the selection's digest is not taken again.
  event.sha256 = "taken by the selection";
  EXPECT_EQ(forward_event_pair(client, server.url(), event).sent.sha256, "taken by the selection");
  // Unsettled, the same unchanged bytes are hashed again.
  event.settled = false;
  EXPECT_EQ(forward_event_pair(client, server.url(), event).sent.sha256, sha256_hex("as selected"));

  // Rewritten since with as many bytes and its old time stamp: the bytes sent are digested.
  event.settled = true;
  // "rewritten!!" has 11 bytes, like "as selected", and the old time is restored. The fingerprint
  // still tells the file changed, so the bytes sent are hashed.
  write_file(bin, "rewritten!!");
  test::set_mtime(bin, an_hour_ago);
  const UploadResult r = forward_event_pair(client, server.url(), event);
  EXPECT_EQ(r.sent.sha256, sha256_hex("rewritten!!"));
  EXPECT_EQ(r.sent.size, 11u);
  EXPECT_EQ(server.last().files.at(0).content, "rewritten!!");
}

TEST_F(UploadTest, SerialParameterRules) {
  ImportServer server(200, R"({"results": []})");
  // An impossible timestamp (30 February) gives no serial parameter at all.
  forward_event_pair(server.url(), binary("UM11719_20230230120000.IDFH"), std::nullopt);
  EXPECT_TRUE(server.last().params.empty());
  EXPECT_EQ(server.last().files.size(), 1u);
  // A hint wins over the name; a URL with a query gets "&".
  forward_event_pair(server.url() + "/?x=1", binary("UM11719_20231219163444.IDFH"), std::nullopt,
                     "ZZ9");
  const Captured c = server.last();
  EXPECT_EQ(c.path, "/");
  EXPECT_EQ(c.params.size(), 2u);
  EXPECT_EQ(c.params.find("x")->second, "1/db/import/idf_file");
  EXPECT_EQ(c.params.find("serial")->second, "ZZ9");
}

struct ReplyCase {
  const char* label;
  std::string body;
  // A "detail:" prefix means only the detail is given; the loop builds the full error record
  // around it.
  std::string expected;  // whole result as JSON, or "detail:" + the error record's detail
};

// Each case gets its own server; SCOPED_TRACE labels any failure with its case.
TEST_F(UploadTest, ReplyReduction) {
  const std::string name = "UM11719_20231219163444.IDFW";
  const std::vector<ReplyCase> cases = {
      {"own entry kept whole, in its order",
       R"({"results": [{"status": "ok", "filename": "UM11719_20231219163444.IDFW", )"
       R"("filesize": 8800, "inserted": 1, "skipped": 0, "extra": [1]}]})",
       R"({"status": "ok", "filename": "UM11719_20231219163444.IDFW", "filesize": 8800, )"
       R"("inserted": 1, "skipped": 0, "extra": [1]})"},
      {"report ok, binary error",
       R"({"results": [{"filename": "UM11719_20231219163444.IDFW.txt", "status": "ok"}, )"
       R"({"filename": "UM11719_20231219163444.IDFW", "status": "error", )"
       R"("detail": "bad header"}]})",
       R"({"filename": "UM11719_20231219163444.IDFW", "status": "error", "detail": "bad header"})"},
      {"second entry for the binary is the ok one",
       R"({"results": [{"filename": "UM11719_20231219163444.IDFW", "status": "duplicate"}, 7, )"
       R"({"filename": "UM11719_20231219163444.IDFW", "status": "ok", "n": 2}]})",
       R"({"filename": "UM11719_20231219163444.IDFW", "status": "ok", "n": 2})"},
      {"array reply", R"([{"filename": "UM11719_20231219163444.IDFW", "status": "ok"}])",
       R"(detail:unexpected server response: [{"filename": "UM11719_20231219163444.IDFW", )"
       R"("status": "ok"}])"},
      {"results is an object", R"({"results": {"status": "ok"}})",
       R"(detail:unexpected server response: {"results": {"status": "ok"}})"},
      {"results is a string", R"({"results": "ok"})",
       R"(detail:unexpected server response: {"results": "ok"})"},
      {"name differs in case",
       R"({"results": [{"filename": "um11719_20231219163444.idfw", "status": "ok"}]})",
       R"(detail:unexpected server response: {"results": [{"filename": )"
       R"("um11719_20231219163444.idfw", "status": "ok"}]})"},
      // Quoted as the server wrote it, not in another language's notation.
      {"an answer meant for another client", R"({"update_available": false, "note": null})",
       R"(detail:unexpected server response: {"update_available": false, "note": null})"},
      {"empty body", "", R"(detail:server returned non-JSON: "")"},
      {"html", "<html>it's \"down\"\n</html>",
       R"(detail:server returned non-JSON: "<html>it's \"down\"\n</html>")"},
      {"byte-order mark", "\xEF\xBB\xBF{}", R"(detail:server returned non-JSON: "\ufeff{}")"},
      {"invalid UTF-8 replaced", "oops \xff\xfe",
       R"(detail:server returned non-JSON: "oops \ufffd\ufffd")"},
  };
  const std::string bin = binary(name);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ImportServer server(200, c.body);
    const UploadResult r = forward_event_pair(server.url(), bin, std::nullopt);
    // substr(7) drops "detail:". Comparing dump() text also checks key order, which the reduction
    // must preserve.
    if (c.expected.rfind("detail:", 0) == 0) {
      EXPECT_EQ(
          r.entry.dump(),
          ImportEntry({{"status", "error"}, {"filename", name}, {"detail", c.expected.substr(7)}})
              .dump());
    } else {
      EXPECT_EQ(r.entry.dump(), ImportEntry::parse(c.expected).dump());
    }
  }
}

TEST_F(UploadTest, NonJsonExcerptIsCutAtTwoHundredCodePoints) {
  std::string body;
  // "é" is two bytes, so 150 repetitions of "éz" give 300 code points in 450 bytes. A
  // 200-code-point cut does not fall on a 200-byte boundary.
  for (int i = 0; i < 150; ++i) body += "\xC3\xA9z";  // 300 code points, 450 bytes
  ImportServer server(200, body, "text/plain");
  const UploadResult r =
      forward_event_pair(server.url(), binary("UM1_20230101000000.IDFW"), std::nullopt);
  EXPECT_EQ(r.entry["detail"], "server returned non-JSON: " + json_quoted(utf8_prefix(body, 200)));
  EXPECT_EQ(utf8_to_code_points(utf8_prefix(body, 200)).size(), 200u);
}

TEST_F(UploadTest, HttpErrorStatusKeepsReasonAndThreeHundredCharacters) {
  std::string html = "<html><body>";
  while (html.size() < 1000) html += "Internal failure \xE2\x80\x94 ";
  ImportServer server(500, html, "text/html");
  const UploadResult r =
      forward_event_pair(server.url(), binary("UM1_20230101000000.IDFW"), std::nullopt);
  EXPECT_EQ(r.entry["status"], "error");
  EXPECT_EQ(r.entry["filename"], "UM1_20230101000000.IDFW");
  EXPECT_EQ(r.entry["detail"],
            "HTTP 500: Internal Server Error  body=" + json_quoted(utf8_prefix(html, 300)));
  // Exactly three keys: the error record carries nothing from the reply beyond the detail.
  EXPECT_EQ(r.entry.size(), 3u);

  // An empty error body still shows as body="" in the detail.
  ImportServer missing(404, "");
  EXPECT_EQ(forward_event_pair(missing.url(), binary("UM1_20230101000000.IDFW"), std::nullopt)
                .entry["detail"],
            "HTTP 404: Not Found  body=\"\"");
}

TEST_F(UploadTest, NetworkFailuresBecomeErrorRecords) {
  const std::string bin = binary("UM1_20230101000000.IDFW");
  auto detail = [&](const std::string& url) {
    // A 0.3-second timeout keeps the silent-server case short.
    const UploadResult r = forward_event_pair(url, bin, std::nullopt, std::nullopt, 0.3);
    EXPECT_EQ(r.entry["status"], "error");
    EXPECT_EQ(r.entry["filename"], "UM1_20230101000000.IDFW");
    return r.entry["detail"].get<std::string>();
  };
  const std::string refused =
      detail("http://127.0.0.1:" + std::to_string(test::unused_loopback_port()));
  // A refused connection is reported as a connection error with a non-empty description.
  EXPECT_EQ(refused.rfind("connection error: ", 0), 0u) << refused;
  EXPECT_GT(refused.size(), std::string("connection error: ").size());

  RawLoopbackServer closing(RawBehaviour::CloseWithoutReply);
  const std::string closed = detail(closing.base_url());
  EXPECT_EQ(closed.rfind("transport error: ", 0), 0u) << closed;

  RawLoopbackServer silent(RawBehaviour::NeverAnswer);
  const std::string stalled = detail(silent.base_url());
  EXPECT_EQ(stalled.rfind("transport error: ", 0), 0u) << stalled;
  // One connection only: a stalled exchange is not retried.
  EXPECT_EQ(silent.connections(), 1);

  // An ftp URL fails at connect or send and is reported as a connection error.
  EXPECT_EQ(detail("ftp://127.0.0.1/").rfind("connection error: ", 0), 0u);

  // An error status whose body never arrives whole: the excerpt is empty.
  RawLoopbackServer error_cut(
      RawBehaviour::SendReplyThenClose,
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nbusy");
  EXPECT_EQ(detail(error_cut.base_url()), "HTTP 503: Service Unavailable  body=\"\"");
}

TEST_F(UploadTest, DeeplyNestedReplyIsAnErrorRecordNotACrash) {
  const std::string name = "UM1_20230101000000.IDFW";
  const std::string bin = binary(name);
  // 200,000 levels of nested arrays, far past the 512-level limit.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  ImportServer array(200, deep);
  const UploadResult r = forward_event_pair(array.url(), bin, std::nullopt);
  EXPECT_EQ(r.entry["status"], "error");
  EXPECT_EQ(r.entry["detail"].get<std::string>().rfind("server returned non-JSON: ", 0), 0u);

  // The same depth inside the matching entry's "filesize" still yields an error record rather than
  // that entry.
  ImportServer entry(200, R"({"results": [{"filename": ")" + name +
                              R"(", "status": "ok", "filesize": )" + deep + "}]}");
  EXPECT_EQ(forward_event_pair(entry.url(), bin, std::nullopt).entry["status"], "error");
}

TEST_F(UploadTest, ReplyCutShortEndsTheCall) {
  // Content-Length 500 with a partial JSON prefix: the reply is cut short, so the result has a
  // failure and a null entry.
  RawLoopbackServer cut(RawBehaviour::SendReplyThenClose,
                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        "Content-Length: 500\r\n\r\n{\"results\": [");
  const UploadResult r = forward_event_pair(cut.base_url(), binary("UM1_20230101000000.IDFW"),
                                            std::nullopt, std::nullopt, 2.0);
  ASSERT_TRUE(r.failure.has_value());
  EXPECT_EQ(r.failure->rfind("reply body cut short: ", 0), 0u) << *r.failure;
  EXPECT_TRUE(r.entry.is_null());
}

TEST_F(UploadTest, UnreadableFilesEndTheUploadBeforeAnythingIsSent) {
  ImportServer server(200, R"({"results": []})");
  const auto unreadable = [](const UploadResult& r, const std::string& name) {
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_EQ(r.failure_code, std::errc::no_such_file_or_directory);
    EXPECT_NE(r.failure->find(name), std::string::npos) << *r.failure;
    EXPECT_TRUE(r.entry.is_null());
  };
  // Three cases: a missing binary, an existing binary with a missing report, and a missing binary
  // with another name. Each failure must name the file it could not read.
  unreadable(forward_event_pair(server.url(), unit() + "/UM1_20230101000000.IDFW", std::nullopt),
             "UM1_20230101000000.IDFW");
  unreadable(forward_event_pair(server.url(), binary("UM1_20230101000000.IDFW"),
                                unit() + "/TXT/UM1_20230101000000.IDFW.txt"),
             "UM1_20230101000000.IDFW.txt");
  unreadable(forward_event_pair(server.url(), unit() + "/gone.IDFW", std::nullopt), "gone.IDFW");
  // `hits` stays 0, showing that no request was sent in any of the three cases.
  EXPECT_EQ(server.last().hits, 0);
}

TEST_F(UploadTest, ReportThatCannotBeReadIsNotSentEmpty) {
  // The TXT listing offers folders too; reading one fails and must not pass for an empty report.
  ImportServer server(200, R"({"results": []})");
  const std::string folder = unit() + "/TXT/UM1_20230101000000.IDFW.txt";
  // A folder where the report should be: reading it fails, so the failure code is set and nothing
  // is posted.
  std::filesystem::create_directories(folder);
  const UploadResult r =
      forward_event_pair(server.url(), binary("UM1_20230101000000.IDFW"), folder);
  ASSERT_TRUE(r.failure.has_value());
  EXPECT_TRUE(r.failure_code);
  EXPECT_EQ(server.last().hits, 0);
}

}  // namespace
}  // namespace varnock
