/*
 * Exercises the reference server in this process and as the built program. RunningServer gives
 * each test a DevServer on a fresh temporary data folder, run on its own thread, and stops it when
 * it goes out of scope. The helpers build multipart uploads and send POST and GET requests through
 * HttpClient. The tests then check the status and body of each answer, what the store and the
 * /api/state JSON hold, and on-disk files. The program tests start the binary, stop it with a
 * signal, and read back what it saved with --summary.
 */
#include "devserver/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "loopback_server.h"
#include "platform/http.h"
#include "temp_dir.h"

namespace varnock::devserver {
namespace {

using nlohmann::ordered_json;

// The server in this process, on a thread.
class RunningServer {
 public:
  // Any data_dir the caller set is replaced, so every server stores into its own temporary folder.
  // bind() must come before run(), and a port of -1 means binding failed.
  explicit RunningServer(DevServerOptions options = {}) {
    options.data_dir = dir_.str();
    server_ = std::make_unique<DevServer>(options);
    port_ = server_->bind();
    if (port_ <= 0) throw std::runtime_error("bind failed");
    // stop() is only promised safe once run() has started serving, so the constructor waits for
    // is_running() before it hands the server to a test.
    thread_ = std::thread([this] { server_->run(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() first, since run() only returns after it; joining before that would wait forever.
  ~RunningServer() {
    server_->stop();
    thread_.join();
  }
  // Always loopback, whatever host the options named, since the default host is 127.0.0.1.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  DevServer& server() { return *server_; }
  const test::TempDir& dir() const { return dir_; }

 private:
  // Declared first, so it is destroyed last, after the server that writes into it.
  test::TempDir dir_;
  std::unique_ptr<DevServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// The same boundary goes into the bodies and into the Content-Type header, and the two must match
// for the server to split the parts.
const std::string kBoundary = "----VarnockBoundary00112233aabbccdd";

// Each file becomes one part of the field "files", with its data inserted raw. The body ends with
// the closing delimiter "--" + boundary + "--". One file "a" holding "x" gives the opening
// boundary line, the two part headers, a blank line, "x\r\n", and the closing line.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string body;
  for (const auto& [name, data] : files) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" +
            name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// A new client per request; the timeout is overall, so fault tests can pass a short one.
HttpResult post(const std::string& url, const std::string& body, const std::string& type,
                double timeout = 5.0) {
  HttpClient http;
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  r.headers = {{"Content-Type", type}};
  r.timeout_seconds = timeout;
  return http.send(r);
}

HttpResult post_heartbeat(RunningServer& s, const std::string& body, double timeout = 5.0) {
  return post(s.url("/api/series4/heartbeat"), body, "application/json", timeout);
}

HttpResult post_import(RunningServer& s, const std::string& body, double timeout = 5.0) {
  return post(s.url("/db/import/idf_file?serial=UM11719"), body,
              "multipart/form-data; boundary=" + kBoundary, timeout);
}

HttpResult get(const std::string& url) {
  HttpClient http;
  HttpRequest r;
  r.url = url;
  return http.send(r);
}

// Runs once with update_available off and once with it on; only the heartbeat answer changes. The
// second post from "pc-1" replaces the first, so the state lists one heartbeat holding the later
// document. The invalid JSON body gets 400 and is not stored. ordered_json keeps key order, so
// dump() can be compared as text.
TEST(DevServer, HeartbeatsAreKeptPerSourceAndAnswered) {
  for (const bool update : {false, true}) {
    DevServerOptions o;
    o.update_available = update;
    RunningServer s(o);
    HttpResult r = post_heartbeat(s, R"({"source_id": "pc-1", "units": []})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.response()->status, 200);
    EXPECT_EQ(r.response()->body,
              update ? R"({"update_available":true})" : R"({"update_available":false})");
    ASSERT_TRUE(post_heartbeat(s, R"({"source_id": "pc-1", "n": 2})").ok());
    r = post_heartbeat(s, "not json");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.response()->status, 400);

    r = get(s.url("/api/state"));
    ASSERT_TRUE(r.ok());
    const ordered_json state = ordered_json::parse(r.response()->body);
    ASSERT_EQ(state["heartbeats"].size(), 1u);
    EXPECT_EQ(state["heartbeats"][0]["document"].dump(), R"({"source_id":"pc-1","n":2})");
    EXPECT_EQ(state["heartbeats"][0]["content_type"].get<std::string>(), "application/json");
  }
}

// Storing, copying and rendering a document recurse once per level of nesting, so a body nested
// hundreds of thousands of levels deep would overflow the stack and take the server down.
TEST(DevServer, HeartbeatNestedTooDeeplyIsRefusedAndTheServerStaysUp) {
  RunningServer s;
  // 300000 opening and 300000 closing brackets, a body of about 600000 bytes; the 30-second
  // timeout leaves time to send and parse it.
  const size_t depth = 300000;
  const std::string deep = R"({"source_id": "deep", "units": )" + std::string(depth, '[') +
                           std::string(depth, ']') + "}";
  HttpResult r = post_heartbeat(s, deep, 30.0);
  ASSERT_TRUE(r.ok()) << r.failure()->description;
  EXPECT_EQ(r.response()->status, 400);
  EXPECT_EQ(r.response()->body, R"({"detail":"body is nested too deeply"})");
  // The page still loading shows the server survived. The empty store shows the refused body left
  // nothing behind.
  r = get(s.url("/"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response()->status, 200);
  EXPECT_TRUE(s.server().store().heartbeats().empty());

  // A heartbeat as the agent sends it is still taken.
  r = post_heartbeat(
      s, R"({"source_id": "pc", "units": [{"unit_id": "UM1", "age_minutes": 3}], "log_tail": []})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response()->status, 200);
  EXPECT_EQ(s.server().store().heartbeats().size(), 1u);
}

TEST(DevServer, HealthAnswers200) {
  RunningServer s;
  const HttpResult r = get(s.url("/health"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response()->status, 200);
}

TEST(DevServer, ImportStoresFilesAndAnswersOneEntryPerFile) {
  RunningServer s;
  const std::string bin = "UM11719_20231219163444.IDFW";
  // Six bytes holding a NUL, a CRLF and boundary-like dashes, to check the upload survives byte
  // for byte. The length argument is needed because the NUL would otherwise end the string.
  HttpResult r = post_import(s, multipart({{bin, std::string("\0\r\n--x", 6)}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response()->status, 200);
  EXPECT_EQ(r.response()->body, R"({"results":[{"filename":")" + bin +
                                    R"(","status":"ok","filesize":6,"inserted":1,"skipped":0}]})");
  // Sending the same event file again counts as skipped. The ".txt" file of the same name is
  // inserted as that event's report, so the store still holds one event, now with has_report set.
  r = post_import(s, multipart({{bin, std::string("\0\r\n--x", 6)}, {bin + ".txt", "report"}}));
  ASSERT_TRUE(r.ok());
  const ordered_json results = ordered_json::parse(r.response()->body)["results"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["skipped"].get<int>(), 1);
  EXPECT_EQ(results[1]["inserted"].get<int>(), 1);
  const auto events = s.server().store().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].has_report);
  EXPECT_EQ(test::read_file(s.dir().path() / "events" / "UM11719" / bin),
            std::string("\0\r\n--x", 6));
}

TEST(DevServer, ImportRejectsWhatIsNotAMultipartUpload) {
  RunningServer s;
  struct Case {
    std::string type, body;
  };
  // Each case must be refused: a non-multipart type, a multipart type with no boundary parameter,
  // a part that never ends, and a body holding only the closing delimiter, with no file.
  const Case cases[] = {
      {"application/json", "{}"},
      {"multipart/form-data", multipart({{"UM1_20240101000000.IDFH", "x"}})},
      {"multipart/form-data; boundary=" + kBoundary, "--" + kBoundary + "\r\nbroken"},
      {"multipart/form-data; boundary=" + kBoundary, "--" + kBoundary + "--\r\n"},
  };
  for (const Case& c : cases) {
    const HttpResult r = post(s.url("/db/import/idf_file"), c.body, c.type);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.response()->status, 400) << c.type << " " << c.body;
    EXPECT_TRUE(ordered_json::parse(r.response()->body).contains("detail"));
  }
  EXPECT_TRUE(s.server().store().events().empty());
}

// The source id, hint and file name must come out with <, >, & and " escaped. Unit, last call and
// file name each appear in their own cells.
TEST(DevServer, PageListsUnitsAndEventsWithTextEscaped) {
  RunningServer s;
  ASSERT_TRUE(post_heartbeat(s, R"({"source_id": "<b>pc</b>", "units": [{"unit_id": "UM1",
      "last_call": "2024-01-01T00:00:00Z", "age_minutes": 5, "project_hint": "A&B \"x\""}]})")
                  .ok());
  ASSERT_TRUE(post_import(s, multipart({{"UM1_20240101000000.IDFH", "x"}})).ok());
  const HttpResult r = get(s.url("/"));
  ASSERT_TRUE(r.ok());
  const std::string& page = r.response()->body;
  EXPECT_NE(page.find("&lt;b&gt;pc&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<b>pc"), std::string::npos);
  EXPECT_NE(page.find("A&amp;B &quot;x&quot;"), std::string::npos);
  EXPECT_NE(page.find("<td>UM1</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>2024-01-01T00:00:00Z</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>UM1_20240101000000.IDFH</td>"), std::string::npos);
}

TEST(DevServer, FaultsHitTheChosenEndpointsOnly) {
  const std::string upload = multipart({{"UM1_20240101000000.IDFH", "x"}});
  {
    // The default scope is Imports: the import gets 503 with its standard reason phrase, the
    // heartbeat still gets 200, and nothing is stored.
    DevServerOptions o;
    o.fail_status = 503;
    RunningServer s(o);
    HttpResult r = post_import(s, upload);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.response()->status, 503);
    EXPECT_EQ(r.response()->reason, "Service Unavailable");
    r = post_heartbeat(s, R"({"source_id": "a"})");
    EXPECT_EQ(r.response()->status, 200);
    EXPECT_TRUE(s.server().store().events().empty());
  }
  {
    // Both covers imports and heartbeats but not /health; only All reaches /health.
    DevServerOptions o;
    o.close_without_reply = true;
    o.fault_scope = FaultScope::Both;
    RunningServer s(o);
    for (const HttpResult& r : {post_import(s, upload), post_heartbeat(s, "{}")}) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.failure()->kind, HttpFailureKind::Receive) << r.failure()->description;
    }
    EXPECT_EQ(get(s.url("/health")).response()->status, 200);
  }
  {
    DevServerOptions o;
    // The server waits 3 seconds but the client allows 0.3, so the client must give up with a
    // receive failure. Imports lie outside the Heartbeats scope and are answered at once.
    o.delay_seconds = 3.0;
    o.fault_scope = FaultScope::Heartbeats;
    RunningServer s(o);
    const auto start = std::chrono::steady_clock::now();
    // The client notices an idle transfer on libcurl's progress ticks (about once a second), so
    // the bound is loose; what matters is that it gives up well before the server answers.
    const HttpResult r = post_heartbeat(s, "{}", 0.3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure()->kind, HttpFailureKind::Receive);
    EXPECT_EQ(post_import(s, upload).response()->status, 200);
  }
}

// The update routes publish any plain file of the folder, and the faults reach them when asked:
// "updates" every update route, "downloads" the program files alone.
TEST(DevServer, UpdateRoutesServeTheFolderAndTakeFaults) {
  // Holds a version file, one program file and a dotfile. There is no releases.json, so the
  // release list is built from version.txt.
  test::TempDir updates;
  test::write_file(updates.sub("version.txt"), "0.5.0\n");
  test::write_file(updates.sub("varnock-linux-x86_64"), "ELF");
  test::write_file(updates.sub(".hidden"), "secret");
  {
    DevServerOptions o;
    o.updates_dir = updates.str();
    // The default Imports scope reaches no update route, so these answers must be normal despite
    // fail_status.
    o.fail_status = 500;  // for the default scope, imports: no update route
    RunningServer s(o);
    EXPECT_EQ(get(s.url("/api/updates/varnock/varnock-linux-x86_64")).response()->body, "ELF");
    // Dotfiles, ".." and files absent from the folder all give 404.
    for (const char* hidden : {"/api/updates/varnock/.hidden", "/api/updates/varnock/..",
                               "/api/updates/varnock/varnock.exe"}) {
      EXPECT_EQ(get(s.url(hidden)).response()->status, 404) << hidden;
    }
    // The tag comes from version.txt without its newline. Only the program file present in the
    // folder is listed as an asset, so varnock.exe is left out.
    const auto list =
        ordered_json::parse(get(s.url("/api/v1/repos/acme/varnock/releases")).response()->body);
    EXPECT_EQ(list.at(0).at("tag_name"), "0.5.0");
    ASSERT_EQ(list.at(0).at("assets").size(), 1u);
    EXPECT_EQ(list.at(0).at("assets").at(0).at("name"), "varnock-linux-x86_64");
  }
  // With Updates every update route fails. With Downloads only the program file fails, while
  // version.txt and the release list still answer. /health is unaffected by either.
  for (const FaultScope scope : {FaultScope::Updates, FaultScope::Downloads}) {
    DevServerOptions o;
    o.updates_dir = updates.str();
    o.fail_status = 500;
    o.fault_scope = scope;
    RunningServer s(o);
    const bool all = scope == FaultScope::Updates;
    EXPECT_EQ(get(s.url("/api/updates/varnock/varnock-linux-x86_64")).response()->status, 500);
    EXPECT_EQ(get(s.url("/api/updates/varnock/version.txt")).response()->status, all ? 500 : 200);
    EXPECT_EQ(get(s.url("/api/v1/repos/acme/varnock/releases")).response()->status,
              all ? 500 : 200);
    EXPECT_EQ(get(s.url("/health")).response()->status, 200);
  }
}

TEST(DevServerProgram, ReportsItsPortServesAndStopsOnSignal) {
  // Started with --update-available, so the heartbeat answer must say true.
  test::DevServerProcess server({"--update-available"});
  const HttpResult r = post(server.base_url() + "/api/series4/heartbeat", R"({"source_id": "x"})",
                            "application/json");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response()->body, R"({"update_available":true})");
  // SIGTERM must end the program with success and leave state.json in its data folder.
  ASSERT_TRUE(server.process().send_signal(SIGTERM));
  const auto status = server.process().wait(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(server.data_dir()) / "state.json"));

  // What it received outlives it: --summary reads it back from the data folder.
  test::ProcessOptions options;
  options.args = {"--data", server.data_dir(), "--summary"};
  test::Process summary(test::built_program("varnock-devserver"), options);
  ASSERT_TRUE(summary.wait(std::chrono::seconds(10)));
  const std::string out = summary.stdout_text();
  // rfind with position 0 only matches at the start, so this checks the summary begins with the
  // heartbeat line.
  EXPECT_EQ(out.rfind("Heartbeats (latest per source): 1\n  x  received ", 0), 0u) << out;
  EXPECT_NE(out.find("\nEvents: 0 (import requests: 0)\n"), std::string::npos) << out;
}

TEST(DevServerProgram, HelpAndUsageErrors) {
  test::ProcessOptions options;
  options.args = {"--help"};
  test::Process help(test::built_program("varnock-devserver"), options);
  auto status = help.wait(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_NE(help.stdout_text().find("--fail-status"), std::string::npos);

  // A port that is not a number must exit with code 2 and print usage on stderr.
  options.args = {"--port", "x"};
  test::Process bad(test::built_program("varnock-devserver"), options);
  status = bad.wait(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 2);
  EXPECT_NE(bad.stderr_text().find("usage:"), std::string::npos);
}

}  // namespace
}  // namespace varnock::devserver
