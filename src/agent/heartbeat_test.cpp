#include "agent/heartbeat.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "core/json_text.h"
#include "env_guard.h"
#include "fake_clock.h"
#include "loopback_server.h"
#include "platform/platform.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;
using test::LoopbackServer;
using test::RawBehaviour;
using test::RawLoopbackServer;

TimePoint utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  return TimePoint(date::sys_days(date::year(y) / mo / d).time_since_epoch() +
                   std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s) +
                   std::chrono::milliseconds(ms));
}

LocalDateTime local(int y, int mo, int d, int h, int mi, int s, bool fold = false) {
  LocalDateTime t;
  t.time = date::local_time<Micros>(date::local_days(date::year(y) / mo / d)) +
           std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
  t.fold = fold;
  return t;
}

Settings settings(ordered_json zone = "America/New_York", ordered_json source_id = "station-7") {
  Settings s = ordered_json::object();
  s["source_id"] = std::move(source_id);
  s["source_type"] = "varnock_agent";
  s["local_timezone"] = std::move(zone);
  return s;
}

// JSON as text, so that failures print readably.
std::string text(const std::optional<ordered_json>& v) { return v ? v->dump() : "none"; }

UnitEntry unit(std::string id, LocalDateTime last_call, std::string path = "C:\\x.MLG",
               std::string project = "P") {
  return UnitEntry{std::move(id), std::move(project), last_call, std::move(path)};
}

// Captures what a heartbeat endpoint receives and answers with a configurable reply.
struct Backend {
  explicit Backend(int status = 200, std::string reply = R"({"update_available": false})")
      : status(status), reply(std::move(reply)), server([this](httplib::Server& s) {
          s.Post("/api/series4/heartbeat",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(mutex);
                   bodies.push_back(req.body);
                   content_type = req.get_header_value("Content-Type");
                   res.status = this->status;
                   res.set_content(this->reply, "application/json");
                 });
        }) {}
  std::string url() const { return server.base_url() + "/api/series4/heartbeat"; }
  size_t count() {
    std::lock_guard lock(mutex);
    return bodies.size();
  }

  int status;
  std::string reply;
  std::mutex mutex;
  std::vector<std::string> bodies;
  std::string content_type;
  LoopbackServer server;
};

TEST(BuildApiPayload, ExactOneLineBytesWithEscapesAndZoneConversion) {
  test::EnvGuard env;
  env.set("TZ", "America/New_York");
  // 14:30:45.9 local summer time.
  test::FakeClock clock(utc(2024, 7, 1, 18, 30, 45, 900));
  const UnitMap units = {
      unit("UM11719", local(2024, 7, 1, 13, 0, 0),
           "C:\\THORDATA\\Sáo Paulo\\UM11719\\UM11719_20240701130000.MLG", "Sáo Paulo"),
      unit("UM2", local(2024, 7, 1, 15, 0, 0), "C:\\T/\"q\"\t\U0001D11E.MLG", "\U0001D11E"),
  };
  const ordered_json doc =
      build_api_payload(units, settings("America/New_York", "  st-7 \t"), clock);
  EXPECT_EQ(json_one_line(doc),
            R"({"source_id": "st-7", "source_type": "varnock_agent", "version": "0.4.1", )"
            R"("generated_at": "2024-07-01T18:30:45Z", "units": [)"
            R"({"unit_id": "UM11719", "last_call": "2024-07-01T17:00:00Z", "age_minutes": 90, )"
            R"("mlg_path": "C:\\THORDATA\\S\u00e1o Paulo\\UM11719\\UM11719_20240701130000.MLG", )"
            R"("project_hint": "S\u00e1o Paulo"}, )"
            R"({"unit_id": "UM2", "last_call": "2024-07-01T19:00:00Z", "age_minutes": 0, )"
            R"("mlg_path": "C:\\T/\"q\"\t\ud834\udd1e.MLG", "project_hint": "\ud834\udd1e"}]})");
}

TEST(BuildApiPayload, ConvertsLastCallsThroughTheConfiguredZone) {
  test::FakeClock clock(utc(2024, 12, 1, 0, 0, 0));
  struct Case {
    const char* name;
    ordered_json zone;
    LocalDateTime last_call;
    const char* expected;
  };
  const Case cases[] = {
      {"summer", "America/New_York", local(2024, 7, 15, 13, 0, 0), "2024-07-15T17:00:00Z"},
      {"winter", "America/New_York", local(2024, 1, 15, 13, 0, 0), "2024-01-15T18:00:00Z"},
      {"gap takes the offset before", "America/New_York", local(2024, 3, 10, 2, 30, 0),
       "2024-03-10T07:30:00Z"},
      {"repeated hour, first pass", "America/New_York", local(2024, 11, 3, 1, 30, 0, false),
       "2024-11-03T05:30:00Z"},
      {"repeated hour, second pass", "America/New_York", local(2024, 11, 3, 1, 30, 0, true),
       "2024-11-03T06:30:00Z"},
      {"other zone", "Europe/Berlin", local(2024, 7, 15, 13, 0, 0), "2024-07-15T11:00:00Z"},
      {"empty means New York", "", local(2024, 1, 15, 13, 0, 0), "2024-01-15T18:00:00Z"},
      {"null means New York", nullptr, local(2024, 1, 15, 13, 0, 0), "2024-01-15T18:00:00Z"},
      {"unknown zone", "Mars/Olympus_Mons", local(2024, 7, 15, 8, 15, 30), "2024-07-15T08:15:30Z"},
      {"not text", 5, local(2024, 7, 15, 8, 15, 30), "2024-07-15T08:15:30Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ordered_json doc = build_api_payload({unit("UM1", c.last_call)}, settings(c.zone), clock);
    EXPECT_EQ(doc["units"][0]["last_call"].get<std::string>(), c.expected);
  }
  Settings missing = settings();
  missing.erase("local_timezone");
  EXPECT_EQ(text(build_api_payload({unit("UM1", local(2024, 1, 15, 13, 0, 0))}, missing,
                                   clock)["units"][0]["last_call"]),
            R"("2024-01-15T18:00:00Z")");
}

TEST(BuildApiPayload, AgeIsTheLocalWallClockDifference) {
  test::EnvGuard env;
  env.set("TZ", "America/New_York");
  struct Case {
    const char* name;
    TimePoint now;
    LocalDateTime last_call;
    int64_t age;
  };
  const Case cases[] = {
      {"plain", utc(2024, 7, 1, 18, 30, 59), local(2024, 7, 1, 14, 0, 0), 30},
      // 01:50 EST, then the clocks jump to 03:00: the readings are 80 minutes apart, as the
      // console's age lines show them, though 20 minutes passed.
      {"spring forward", utc(2024, 3, 10, 7, 10, 0), local(2024, 3, 10, 1, 50, 0), 80},
      // 01:50 EDT, then the clocks fall back: 01:10 EST reads earlier, so the age is 0.
      {"fall back", utc(2024, 11, 3, 6, 10, 0), local(2024, 11, 3, 1, 50, 0, false), 0},
      {"second pass of the repeated hour", utc(2024, 11, 3, 6, 55, 0),
       local(2024, 11, 3, 1, 50, 0, true), 5},
      {"in the future", utc(2024, 7, 1, 18, 0, 0), local(2024, 7, 1, 15, 0, 0), 0},
  };
  for (const Case& c : cases) {
    test::FakeClock clock(c.now);
    const ordered_json doc = build_api_payload({unit("UM1", c.last_call)}, settings(), clock);
    EXPECT_EQ(doc["units"][0]["age_minutes"].get<int64_t>(), c.age) << c.name;
  }
}

TEST(BuildApiPayload, BlankOrMissingSourceIdSendsTheHostName) {
  test::FakeClock clock;
  ASSERT_FALSE(platform::host_name().empty());
  EXPECT_EQ(build_api_payload({}, settings("UTC", "   "), clock)["source_id"].get<std::string>(),
            platform::host_name());
  EXPECT_EQ(build_api_payload({}, settings("UTC", nullptr), clock)["source_id"].get<std::string>(),
            platform::host_name());
  Settings s = settings();
  s.erase("source_id");
  s["source_type"] = 7;  // sent as stored
  const ordered_json doc = build_api_payload({}, s, clock);
  EXPECT_EQ(doc["source_id"].get<std::string>(), platform::host_name());
  EXPECT_EQ(text(doc["source_type"]), "7");
  EXPECT_EQ(json_one_line(doc["units"]), "[]");
}

struct SendResult {
  std::optional<ordered_json> value;
  std::string console;
};

SendResult send(const std::string& url, double timeout = 5.0) {
  HttpClient http;
  ::testing::internal::CaptureStdout();
  SendResult r;
  r.value = send_api_payload(http, ordered_json{{"source_id", "x"}}, url, timeout);
  r.console = ::testing::internal::GetCapturedStdout();
  return r;
}

TEST(SendApiPayload, ReadsTheReplyOfASuccessStatus) {
  struct Case {
    std::string reply;
    ordered_json expected;
  };
  const Case cases[] = {
      {"", ordered_json::object()},
      {R"({"update_available": true})", {{"update_available", true}}},
      {R"({"update_available": false, "x": 1})", {{"update_available", false}, {"x", 1}}},
      {"<html>not json</html>", ordered_json::object()},
      {"\xff\xfe{}", ordered_json::object()},
      {"null", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Backend backend(200, c.reply);
    const SendResult r = send(backend.url());
    EXPECT_EQ(text(r.value), c.expected.dump());
    EXPECT_EQ(r.console, "[API] POST success: 200\n");
    EXPECT_EQ(backend.bodies.at(0), R"({"source_id": "x"})");
    EXPECT_EQ(backend.content_type, "application/json");
  }
}

TEST(SendApiPayload, FailuresPrintTheirLineAndGiveNoResult) {
  Backend broken(500, "oops");
  SendResult r = send(broken.url());
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.console.rfind("[API] POST failed: HTTP 500 Internal Server Error", 0), 0u)
      << r.console;

  const std::string refused = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port());
  r = send(refused + "/api/series4/heartbeat");
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.console.rfind("[API] POST failed: ", 0), 0u) << r.console;

  r = send("ftp://127.0.0.1/heartbeat");
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.console.rfind("[API] POST failed: ", 0), 0u) << r.console;

  // A third slash leaves the host empty; the server named in the path hears nothing.
  Backend listening;
  const std::string address = listening.url().substr(std::string("http://").size());
  r = send("http:///" + address);
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.console.rfind("[API] POST failed: URL has no host", 0), 0u) << r.console;
  EXPECT_EQ(listening.count(), 0u);

  RawLoopbackServer silent(RawBehaviour::NeverAnswer);
  const auto start = std::chrono::steady_clock::now();
  r = send(silent.base_url() + "/api/series4/heartbeat", 1.0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.console.rfind("[API] Unexpected error: ", 0), 0u) << r.console;

  RawLoopbackServer hangs_up(RawBehaviour::CloseWithoutReply);
  r = send(hangs_up.base_url() + "/api/series4/heartbeat");
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.console.rfind("[API] Unexpected error: ", 0), 0u) << r.console;
}

// A hand-edited api_timeout of zero or less would leave a send without any bound, so a backend
// that never answers could stop the agent loop for good. Such a send fails before it starts.
TEST(SendApiPayload, TimeoutOfZeroOrLessSendsNothing) {
  Backend backend;
  for (double timeout : {0.0, -5.0}) {
    SCOPED_TRACE(timeout);
    const SendResult r = send(backend.url(), timeout);
    EXPECT_FALSE(r.value);
    EXPECT_EQ(r.console.rfind("[API] Unexpected error: ", 0), 0u) << r.console;
  }
  EXPECT_EQ(backend.count(), 0u);
}

TEST(SendApiPayload, SuccessStatusWithABodyCutShortCountsAsEmptyObject) {
  RawLoopbackServer server(RawBehaviour::SendReplyThenClose,
                           "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"update_av");
  const SendResult r = send(server.base_url() + "/");
  EXPECT_EQ(text(r.value), "{}");
  EXPECT_EQ(r.console, "[API] POST success: 200\n");
}

TEST(SendApiPayload, UrlWithoutSchemeRaisesAndEmptyUrlSendsNothing) {
  HttpClient http;
  const ordered_json doc = ordered_json::object();
  for (const char* url : {"   ", "127.0.0.1/api/series4/heartbeat", "backend"}) {
    EXPECT_THROW(send_api_payload(http, doc, url, 1.0), std::invalid_argument) << url;
  }
  EXPECT_EQ(text(send_api_payload(http, doc, "", 1.0)), "none");
}

TEST(SendApiPayload, NeverPrintsThePasswordOfTheUrl) {
  Backend broken(503, "");
  const std::string port = std::to_string(broken.server.port());
  SendResult r = send("http://ops:hunter2@127.0.0.1:" + port + "/api/series4/heartbeat");
  EXPECT_EQ(r.console.find("hunter2"), std::string::npos) << r.console;
  EXPECT_NE(r.console.find("ops:***@"), std::string::npos) << r.console;

  const std::string refused = std::to_string(test::unused_loopback_port());
  r = send("http://ops:hunter2@127.0.0.1:" + refused + "/");
  EXPECT_EQ(r.console.find("hunter2"), std::string::npos) << r.console;

  // "ops" reads as a scheme here: a failed post rather than a raise, still without the password.
  r = send("ops:hunter2@backend/api");
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.console.rfind("[API] POST failed: ", 0), 0u) << r.console;
  EXPECT_EQ(r.console.find("hunter2"), std::string::npos) << r.console;
}

class HeartbeatPhase : public ::testing::Test {
 protected:
  HeartbeatPhase() : clock_(utc(2024, 7, 1, 12, 0, 0)) {
    run_.log_file = dir_.sub("varnock.log");
    run_.api_interval = 300;
    run_.api_timeout = 2;
    test::write_file(run_.log_file,
                     "2024-07-01T11:59:00+00:00 UM1 caf\xc3\xa9 \xf0\x9f\x98\x80\r\n");
  }
  // Runs one phase, swallowing its console lines. A fresh client each time, so that no kept-alive
  // connection outlives the test's servers.
  void phase(const UnitMap& units = {}) {
    HttpClient http;
    ::testing::internal::CaptureStdout();
    try {
      heartbeat_phase(run_, units, settings(), state_, heartbeats_, http, clock_);
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    ::testing::internal::GetCapturedStdout();
  }
  std::string api_status() const { return text(state_.get("api_status")); }

  test::TempDir dir_;
  test::FakeClock clock_;
  RunValues run_;
  StatusRecord state_;
  HeartbeatSchedule heartbeats_;
};

TEST_F(HeartbeatPhase, SendsTheDocumentWithTheLogTailToBothServers) {
  Backend primary, mirror;
  run_.api_url = "  " + primary.url() + " ";
  run_.mirror_api_url = mirror.url();
  phase({unit("UM1", local(2024, 7, 1, 7, 58, 0))});
  EXPECT_EQ(api_status(), R"("ok")");
  EXPECT_EQ(heartbeats_.last, clock_.steady_now());
  ASSERT_EQ(primary.count(), 1u);
  ASSERT_EQ(mirror.count(), 1u);
  EXPECT_EQ(primary.bodies[0], mirror.bodies[0]);
  const std::string& body = primary.bodies[0];
  EXPECT_NE(body.find(R"("units": [{"unit_id": "UM1", "last_call": "2024-07-01T11:58:00Z")"),
            std::string::npos)
      << body;
  // The agent's own state follows the tail.
  const std::string tail =
      R"(, "log_tail": ["2024-07-01T11:59:00+00:00 UM1 caf\u00e9 \ud83d\ude00"], "agent": {"version": )";
  EXPECT_NE(body.find(tail), std::string::npos) << body;
}

TEST_F(HeartbeatPhase, LogTailIsNullWhenTheLogCannotBeRead) {
  Backend primary;
  run_.api_url = primary.url();
  run_.log_file = dir_.sub("no-such.log");
  phase();
  ASSERT_EQ(primary.count(), 1u);
  const std::string& body = primary.bodies[0];
  const std::string tail = R"(, "log_tail": null, "agent": {)";
  EXPECT_NE(body.find(tail), std::string::npos) << body;
}

TEST_F(HeartbeatPhase, DisabledWithoutUrlEvenWhenAMirrorIsSet) {
  Backend mirror;
  run_.mirror_api_url = mirror.url();
  for (int i = 0; i < 2; ++i) {
    phase();
    EXPECT_EQ(api_status(), R"("disabled")");
    clock_.advance(std::chrono::seconds(600));
  }
  EXPECT_EQ(mirror.count(), 0u);
  EXPECT_EQ(heartbeats_.last, std::nullopt);
}

// Heartbeats keep their interval when the wall clock is put back or forward (a flat BIOS
// battery, a time zone set by hand, then the time service): the interval is elapsed time.
TEST_F(HeartbeatPhase, KeepsItsIntervalWhenTheWallClockSteps) {
  Backend primary;
  run_.api_url = primary.url();
  phase();
  EXPECT_EQ(primary.count(), 1u);
  clock_.advance(std::chrono::seconds(299));
  phase();
  EXPECT_EQ(primary.count(), 1u);
  clock_.advance(std::chrono::seconds(1));
  phase();
  EXPECT_EQ(primary.count(), 2u);
  for (const auto step :
       {std::chrono::hours(-1), std::chrono::hours(-48), std::chrono::hours(48)}) {
    SCOPED_TRACE(step.count());
    const size_t before = primary.count();
    clock_.step(step);
    clock_.advance(std::chrono::seconds(299));
    phase();
    EXPECT_EQ(primary.count(), before);
    clock_.advance(std::chrono::seconds(1));
    phase();
    EXPECT_EQ(primary.count(), before + 1);
  }
}

// A change of the agent's state found after a heartbeat goes out at the next cycle, once per
// interval; reasons that only change their numbers, and the heartbeat's own result, do not count.
TEST_F(HeartbeatPhase, AChangedAgentStateGoesEarlyOncePerInterval) {
  Backend primary;
  run_.api_url = primary.url();
  phase();
  ASSERT_EQ(primary.count(), 1u);
  clock_.advance(std::chrono::seconds(60));
  state_.set(kDiskSpaceKey, {{"free_bytes", uint64_t{10} << 20}, {"path", "/logs"}});
  phase();
  ASSERT_EQ(primary.count(), 2u);
  EXPECT_NE(primary.bodies[1].find(R"("disk": {"state": "warning")"), std::string::npos)
      << primary.bodies[1];
  // Fewer MiB is the same state; a second change waits for the interval.
  clock_.advance(std::chrono::seconds(60));
  state_.set(kDiskSpaceKey, {{"free_bytes", uint64_t{9} << 20}, {"path", "/logs"}});
  phase();
  state_.set(kThordataMissingKey, "/THORDATA");
  clock_.advance(std::chrono::seconds(60));
  phase();
  EXPECT_EQ(primary.count(), 2u);
  clock_.advance(std::chrono::seconds(180));
  phase();
  ASSERT_EQ(primary.count(), 3u);
  EXPECT_NE(primary.bodies[2].find(R"("thordata": {"state": "warning")"), std::string::npos)
      << primary.bodies[2];
  // Left out of the document, the agent's state sends nothing early.
  run_.send_agent_state = false;
  clock_.advance(std::chrono::seconds(60));
  state_.set(kThordataMissingKey, nullptr);
  phase();
  EXPECT_EQ(primary.count(), 3u);
}

TEST_F(HeartbeatPhase, StatusFollowsThePrimaryReply) {
  struct Case {
    int status;
    std::string reply;
    std::string api_status;
    bool update;
  };
  const Case cases[] = {
      {200, "", "ok", false},
      {200, R"({"update_available": false})", "ok", false},
      {200, R"({"update_available": 0})", "ok", false},
      {200, R"({"update_available": ""})", "ok", false},
      {200, R"({"update_available": []})", "ok", false},
      {200, R"({"other": true})", "ok", false},
      {200, R"([true])", "ok", false},
      {200, "null", "fail", false},
      {500, R"({"update_available": true})", "fail", false},
      {204, "", "ok", false},
      {200, R"({"update_available": true})", "ok", true},
      {200, R"({"update_available": "yes"})", "ok", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.reply);
    Backend primary(c.status, c.reply);
    run_.api_url = primary.url();
    StatusRecord fresh;
    heartbeats_ = {};
    HttpClient http;
    ::testing::internal::CaptureStdout();
    heartbeat_phase(run_, {}, settings(), fresh, heartbeats_, http, clock_);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(text(fresh.get("api_status")), ordered_json(c.api_status).dump());
    EXPECT_EQ(text(fresh.get("update_available")), c.update ? "true" : "none");
  }
}

TEST_F(HeartbeatPhase, UpdateRequestIsNotTakenBackByALaterReply) {
  Backend primary(200, R"({"update_available": true})");
  run_.api_url = primary.url();
  phase();
  {
    std::lock_guard lock(primary.mutex);
    primary.reply = R"({"update_available": false})";
  }
  clock_.advance(std::chrono::seconds(300));
  phase();
  EXPECT_EQ(primary.count(), 2u);
  EXPECT_EQ(text(state_.get("update_available")), "true");
}

TEST_F(HeartbeatPhase, MirrorDownOrMalformedNeitherDelaysNorFailsThePrimary) {
  Backend primary;
  run_.api_url = primary.url();
  run_.mirror_api_url = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/";
  phase();
  EXPECT_EQ(api_status(), R"("ok")");

  // A failed post prints its line but writes no log line.
  run_.mirror_api_url =
      "http://ops:hunter2@127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/";
  clock_.advance(std::chrono::seconds(300));
  phase();
  EXPECT_EQ(api_status(), R"("ok")");

  run_.mirror_api_url = "mirror.example/api/series4/heartbeat";
  clock_.advance(std::chrono::seconds(300));
  phase();
  EXPECT_EQ(api_status(), R"("ok")");
  EXPECT_EQ(primary.count(), 3u);
  const std::string log = test::read_file(run_.log_file);
  const auto pos = log.find("[mirror] heartbeat post failed: ");
  ASSERT_NE(pos, std::string::npos) << log;
  EXPECT_EQ(log.find("[mirror] heartbeat post failed: ", pos + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

TEST_F(HeartbeatPhase, PrimaryUrlWithoutSchemeRaisesEveryTimeAndSendsNoMirror) {
  Backend mirror;
  run_.api_url = "   ";
  run_.mirror_api_url = mirror.url();
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(phase(), std::invalid_argument);
    clock_.advance(std::chrono::seconds(60));
  }
  EXPECT_EQ(heartbeats_.last, std::nullopt);
  EXPECT_EQ(mirror.count(), 0u);
  EXPECT_FALSE(state_.has("api_status"));
}

}  // namespace
}  // namespace varnock
