/*
 * Tests the forwarding pass, the mirror pass and the mirror health probe against a recording
 * import server on loopback, using event files in a temporary tree timed by a fake clock. The
 * PassTest fixture writes event binaries, with optional reports under TXT, backdated from the fake
 * now. It also builds settings whose logger collects each output line in lines_. Each test runs
 * forward_pending or mirror_forward_pass on a ForwardState backed by a JSON file. It then checks
 * the counts, the upload order, the logged lines and what the state holds in memory and on disk.
 */
#include "forwarder/passes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "fake_clock.h"
#include "forwarder/diagnostics.h"
#include "forwarder/state_journal.h"
#include "platform/digest.h"
#include "qmr_server.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using namespace std::chrono_literals;
using test::ImportReply;
using test::ImportUpload;
using test::RecordingQmrServer;

// event() and settings() both read clock_, so every file age and every pass sees the same fake
// now; lines_ gathers log lines across passes until a test clears it.
class PassTest : public ::testing::Test {
 protected:
  // A single unit folder two levels under root(), which is the tree each pass scans.
  std::string unit() const { return tmp_.sub("THORDATA/Bridge/UM11719"); }
  // An event binary `age` before the fake now, optionally with its report.
  std::string event(const std::string& name, const std::string& data,
                    std::chrono::seconds age = 600s, bool with_report = false) {
    const std::string p = unit() + "/" + name;
    test::write_file(p, data);
    test::set_mtime(p, clock_.now() - age);
    // The report gets the same backdated time as its binary, so both look equally old to the pass.
    if (with_report) {
      const std::string r = unit() + "/TXT/" + name + ".txt";
      test::write_file(r, "report of " + name);
      test::set_mtime(r, clock_.now() - age);
    }
    return p;
  }
  ForwardSettings settings() {
    ForwardSettings s;
    // A limit of a year keeps every event the tests write, the oldest being 600 s old, inside the
    // age limit.
    s.max_age_days = 365;
    s.timeout = 5.0;
    s.clock = &clock_;
    // Routing lines into lines_ lets tests compare the exact text; the diagnostic-channel test
    // sets this to null instead.
    s.logger = [this](const std::string& line) { lines_.push_back(line); };
    return s;
  }
  std::string root() const { return tmp_.sub("THORDATA"); }

  test::TempDir tmp_;
  test::FakeClock clock_;
  std::vector<std::string> lines_;
};

TEST_F(PassTest, NothingPendingGivesZeroCountsAndNoLines) {
  std::filesystem::create_directories(unit());
  RecordingQmrServer server;
  ForwardState state(tmp_.sub("state.json"), clock_);
  // PassCounts{} is all zeros, so an empty unit must yield no scans, uploads or lines.
  EXPECT_EQ(forward_pending(root(), server.base_url(), state, settings()).counts, PassCounts{});
  EXPECT_TRUE(lines_.empty());
  EXPECT_TRUE(server.uploads().empty());
  // The JSON field order, scanned, forwarded, errors and with_report, matches the order of the
  // positional initialisers used below, such as {5, 3, 2, 1}.
  EXPECT_EQ(PassCounts{}.to_json().dump(),
            R"({"scanned":0,"forwarded":0,"errors":0,"with_report":0})");
}

TEST_F(PassTest, UploadsOldestFirstRecordsSuccessesAndWritesOneLinePerEvent) {
  // Ages fall from 500 s to 100 s, so oldest-first order equals name order and binaries() can be
  // compared as listed.
  event("UM11719_20231219163444.IDFW", "waveform with report", 500s, true);
  event("UM11719_20231219163445.IDFH", "histogram alone", 400s);
  event("UM11719_20231219163446.IDFW", "waveform alone", 300s);
  event("UM11719_20231219163447.IDFW", "refused, no detail", 200s);
  event("UM11719_20231219163448.IDFH", "refused with detail", 100s);
  // The handler picks its reply by the name's suffix: 44 gets full figures, 47 gets status error
  // without detail, 48 gets duplicate with detail, and the rest get a bare ok.
  RecordingQmrServer server([](const ImportUpload& u) -> ImportReply {
    const std::string& name = u.filenames[0];
    nlohmann::json entry = {{"filename", name}, {"status", "ok"}};
    if (name.ends_with("44.IDFW")) {
      entry.update({{"filesize", 8800}, {"inserted", 1}, {"skipped", 0}});
    } else if (name.ends_with("47.IDFW")) {
      entry["status"] = "error";
    } else if (name.ends_with("48.IDFH")) {
      entry = {{"filename", name}, {"status", "duplicate"}, {"detail", "already stored"}};
    }
    return {200, nlohmann::json{{"results", {entry}}}.dump()};
  });
  ForwardState state(tmp_.sub("state.json"), clock_);

  // The trailing slash on the base URL still reaches the import endpoint, since every event
  // arrives.
  const auto counts = forward_pending(root(), server.base_url() + "/", state, settings()).counts;

  // 5 scanned, 3 forwarded (44, 45, 46), 2 errors (47's error and 48's duplicate, which counts as
  // a failure), and 1 with a report, 44 being the only event with one.
  EXPECT_EQ(counts, (PassCounts{5, 3, 2, 1}));
  EXPECT_EQ(server.binaries(),
            (std::vector<std::string>{"UM11719_20231219163444.IDFW", "UM11719_20231219163445.IDFH",
                                      "UM11719_20231219163446.IDFW", "UM11719_20231219163447.IDFW",
                                      "UM11719_20231219163448.IDFH"}));
  // The first upload carries two files, the binary and its attached report.
  EXPECT_EQ(server.uploads()[0].filenames.size(), 2u);
  // Missing filesize, inserted and skipped show as 0; histograms (IDFH) note that no report is
  // expected; an error without detail reads unknown error, and otherwise the server's detail is
  // shown.
  EXPECT_EQ(lines_,
            (std::vector<std::string>{
                "[forward] OK  UM11719_20231219163444.IDFW  (8800B, + "
                "UM11719_20231219163444.IDFW.txt attached, inserted=1, skipped=0)",
                "[forward] OK  UM11719_20231219163445.IDFH  (0B, (histogram, no report expected), "
                "inserted=0, skipped=0)",
                "[forward] OK  UM11719_20231219163446.IDFW  (0B, no report, inserted=0, skipped=0)",
                "[forward] ERR UM11719_20231219163447.IDFW: unknown error",
                "[forward] ERR UM11719_20231219163448.IDFH: already stored",
            }));
  // Forwarded with a report records true, forwarded without one records false, and failed events
  // record nothing (nullopt), so they stay pending.
  EXPECT_EQ(state.status(sha256_hex("waveform with report")), true);
  EXPECT_EQ(state.status(sha256_hex("histogram alone")), false);
  EXPECT_EQ(state.status(sha256_hex("waveform alone")), false);
  EXPECT_EQ(state.status(sha256_hex("refused, no detail")), std::nullopt);
  EXPECT_EQ(state.status(sha256_hex("refused with detail")), std::nullopt);
  // Saved at once: a fresh store on the file sees the three entries.
  EXPECT_EQ(ForwardState(tmp_.sub("state.json")).count(), 3u);

  // The failures are offered again; the successes are not.
  lines_.clear();
  // Only the two failures are scanned again, and both fail again because the handler answers by
  // name; events recorded false and still without a report are not scanned.
  EXPECT_EQ(forward_pending(root(), server.base_url(), state, settings()).counts,
            (PassCounts{2, 0, 2, 0}));
}

// The server returns a string size, a null and a boolean where numbers are expected.
TEST_F(PassTest, ServerValuesThatAreNotNumbersAreShownAsTheyCame) {
  event("UM11719_20231219163444.IDFW", "x", 600s, true);
  RecordingQmrServer server([](const ImportUpload& u) -> ImportReply {
    return {200, nlohmann::json{{"results",
                                 {{{"filename", u.filenames[0]},
                                   {"status", "ok"},
                                   {"filesize", "8.8k"},
                                   {"inserted", nullptr},
                                   {"skipped", true}}}}}
                     .dump()};
  });
  ForwardState state(tmp_.sub("state.json"), clock_);
  forward_pending(root(), server.base_url(), state, settings());
  ASSERT_EQ(lines_.size(), 1u);
  // Each value is printed as its JSON text: "8.8k" gains the B suffix, null stays null, true stays
  // true.
  EXPECT_EQ(lines_[0],
            "[forward] OK  UM11719_20231219163444.IDFW  (8.8kB, + "
            "UM11719_20231219163444.IDFW.txt attached, inserted=null, skipped=true)");
}

TEST_F(PassTest, ErrorLinesNeverShowTheUrlsPassword) {
  event("UM11719_20231219163444.IDFW", "x");
  RecordingQmrServer server([](const ImportUpload&) -> ImportReply {
    return {200, R"({"results": [{"filename": "UM11719_20231219163444.IDFW", "status": "error",
                                  "detail": "login ops:s3cr3t refused"}]})"};
  });
  const std::string url = "http://ops:s3cr3t@" + server.base_url().substr(7);
  ForwardState state(tmp_.sub("state.json"), clock_);
  EXPECT_EQ(forward_pending(root(), url, state, settings()).counts, (PassCounts{1, 0, 1, 0}));
  // In the logged detail the password from the URL is replaced by ***, while the user name is
  // kept.
  EXPECT_EQ(lines_, std::vector<std::string>{
                        "[forward] ERR UM11719_20231219163444.IDFW: login ops:*** refused"});
}

// The state records the bytes that went out, whatever happens to the file while the server
// answers: gone, it stays recorded; rewritten, its new content goes out at the next pass.
TEST_F(PassTest, TheStateRecordsWhatWasSentEvenWhenTheFileChangesDuringItsUpload) {
  const std::string sent_first = "the content Thor wrote first";
  const std::string final_content = "the content Thor wrote last, a little longer";
  struct Case {
    const char* name;
    bool rewrite;  // otherwise the file is removed
  };
  // Each case starts from an empty tree and no state file, so the two cases cannot see each
  // other's records.
  for (const Case c : {Case{"Removed", false}, Case{"Rewritten", true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp_.sub("THORDATA"));
    std::filesystem::remove(tmp_.sub("state.json"));
    lines_.clear();
    const std::string bin = event("UM11719_20231219163444.IDFW", sent_first, 600s, true);
    bool first = true;
    RecordingQmrServer server([&](const ImportUpload& u) {
      // std::exchange makes only the first upload change the file; later uploads leave it alone.
      if (std::exchange(first, false)) {
        if (c.rewrite) {
          test::write_file(bin, final_content);
          // Backdated so that, at the next pass, the rewritten file is old enough to be sent
          // rather than treated as still being written.
          test::set_mtime(bin, clock_.now() - 300s);
        } else {
          std::filesystem::remove(bin);
        }
      }
      return RecordingQmrServer::all_ok(u);
    });
    ForwardState state(tmp_.sub("state.json"), clock_);
    // One scanned, forwarded and with a report, whichever case it is: the upload itself succeeded.
    EXPECT_EQ(forward_pending(root(), server.base_url(), state, settings()).counts,
              (PassCounts{1, 1, 0, 1}));
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].rfind("[forward] OK  UM11719_20231219163444.IDFW  (", 0), 0u);
    // The recorded digest is that of the content first sent, not of what is on disk after the
    // upload.
    EXPECT_EQ(state.status(sha256_hex(sent_first)), true);
    // The clock moves on before the second pass so that it runs at a later fake now.
    clock_.advance(60s);
    forward_pending(root(), server.base_url(), state, settings());
    if (c.rewrite) {
      ASSERT_EQ(server.uploads().size(), 2u);
      // The rewritten content has a new digest, so it is a new event: it is uploaded and recorded
      // next to the first, giving two entries.
      EXPECT_EQ(server.uploads()[1].contents[0], final_content);
      EXPECT_EQ(state.status(sha256_hex(final_content)), true);
      EXPECT_EQ(state.count(), 2u);
    } else {
      // A removed file leaves nothing to scan, so there is no second upload and the single record
      // stays.
      EXPECT_EQ(server.uploads().size(), 1u);
      EXPECT_EQ(state.count(), 1u);
    }
  }
}

TEST_F(PassTest, UnreadableReportEndsThePassAndKeepsEarlierRecords) {
  event("UM11719_20231219163444.IDFW", "first", 600s, true);
  event("UM11719_20231219163445.IDFW", "second", 500s, true);
  // The first upload takes the second event's report away after selection chose it.
  RecordingQmrServer server([&](const ImportUpload& u) {
    // This runs during the first upload, after the pass has already chosen the second event along
    // with its report.
    std::filesystem::remove(unit() + "/TXT/UM11719_20231219163445.IDFW.txt");
    return RecordingQmrServer::all_ok(u);
  });
  ForwardState state(tmp_.sub("state.json"), clock_);
  const PassOutcome outcome = forward_pending(root(), server.base_url(), state, settings());
  // A read failure ends the whole pass as Failed with no counts, and the failure names the missing
  // report.
  EXPECT_EQ(outcome.end, PassOutcome::End::Failed);
  EXPECT_EQ(outcome.counts, std::nullopt);
  EXPECT_EQ(outcome.failure.rfind("cannot read \"", 0), 0u) << outcome.failure;
  EXPECT_NE(outcome.failure.find("UM11719_20231219163445.IDFW.txt"), std::string::npos);
  EXPECT_EQ(server.uploads().size(), 1u);
  // A fresh store reading the file shows the first event was saved before the pass stopped.
  EXPECT_EQ(ForwardState(tmp_.sub("state.json")).status(sha256_hex("first")), true);
}

TEST_F(PassTest, AStateSaveThatFailsEndsThePassAndLaterPassesSaveBeforeSendingMore) {
  event("UM11719_20231219163444.IDFW", "first", 600s, true);
  event("UM11719_20231219163445.IDFW", "second", 500s, true);
  RecordingQmrServer server;
  const std::string path = tmp_.sub("state.json");
  ForwardState state(path, clock_);
  // Folders where the temporary file and the journal should go make every save fail.
  std::filesystem::create_directory(path + ".tmp");
  // With directories where the temporary file and the journal go, each save fails with "Is a
  // directory".
  std::filesystem::create_directory(path + kStateJournalSuffix);
  DiagCapture diag;
  const PassOutcome unsaved = forward_pending(root(), server.base_url(), state, settings());
  EXPECT_EQ(unsaved.end, PassOutcome::End::Failed);
  EXPECT_EQ(unsaved.failure.rfind("forward state not saved after sending "
                                  "UM11719_20231219163444.IDFW: Is a directory: ",
                                  0),
            0u)
      << unsaved.failure;
  // The first event was sent before its save failed, and the second was not sent.
  EXPECT_EQ(server.uploads().size(), 1u);
  EXPECT_TRUE(state.has_unsaved_changes());
  // Still failing: the next pass sends nothing.
  const PassOutcome still_unsaved = forward_pending(root(), server.base_url(), state, settings());
  EXPECT_EQ(still_unsaved.end, PassOutcome::End::Failed);
  EXPECT_EQ(still_unsaved.failure.rfind("forward state still not saved: ", 0), 0u)
      << still_unsaved.failure;
  EXPECT_EQ(server.uploads().size(), 1u);
  // No save ever succeeded, so the state file does not exist yet.
  EXPECT_FALSE(std::filesystem::exists(path));

  std::filesystem::remove(path + ".tmp");
  std::filesystem::remove(path + kStateJournalSuffix);
  // Once the blocking folders are gone, the pass saves the pending record first and then sends
  // only the second event, so it scans one event.
  EXPECT_EQ(forward_pending(root(), server.base_url(), state, settings()).counts,
            (PassCounts{1, 1, 0, 1}));
  EXPECT_FALSE(state.has_unsaved_changes());
  EXPECT_EQ(server.binaries(), (std::vector<std::string>{"UM11719_20231219163444.IDFW",
                                                         "UM11719_20231219163445.IDFW"}));
  // Both events are now on disk, the one from the failed pass included.
  EXPECT_EQ(ForwardState(path).count(), 2u);
}

TEST_F(PassTest, APassWhoseCallerNoLongerOwnsTheStateEndsAfterRecordingWhatItSent) {
  event("UM11719_20231219163444.IDFW", "first", 600s);
  event("UM11719_20231219163445.IDFW", "second", 500s);
  RecordingQmrServer server;
  ForwardState state(tmp_.sub("state.json"), clock_);
  ForwardSettings s = settings();
  int asked = 0;
  // The first ask gives 1 < 2, true; the second gives 2 < 2, false, so ownership is lost after the
  // first upload.
  s.still_owner = [&] { return ++asked < 2; };
  const PassOutcome outcome = forward_pending(root(), server.base_url(), state, s);
  EXPECT_EQ(outcome.end, PassOutcome::End::Superseded);
  EXPECT_EQ(outcome.counts, std::nullopt);
  EXPECT_EQ(server.binaries(), std::vector<std::string>{"UM11719_20231219163444.IDFW"});
  // That upload is still saved, as false because the event has no report.
  EXPECT_EQ(ForwardState(tmp_.sub("state.json")).status(sha256_hex("first")), false);
}

TEST_F(PassTest, WithoutLoggerLinesGoToTheDiagnosticChannelAtInfoLevel) {
  event("UM11719_20231219163446.IDFW", "alone", 600s);
  RecordingQmrServer server;
  ForwardState state(tmp_.sub("state.json"), clock_);
  ForwardSettings s = settings();
  s.logger = nullptr;
  DiagCapture diag;
  forward_pending(root(), server.base_url(), state, s);
  // The default server reply gives 5B (the byte count of "alone") and inserted=1; the line lands
  // at Info level and raises no warning.
  EXPECT_EQ(
      diag.texts(DiagLevel::Info),
      std::vector<std::string>{
          "[forward] OK  UM11719_20231219163446.IDFW  (5B, no report, inserted=1, skipped=0)"});
  EXPECT_TRUE(diag.warnings().empty());
}

TEST(MirrorReachable, AnyHttpAnswerCountsAndNothingElse) {
  RecordingQmrServer server;
  server.set_health_status(500);
  // A 500 from health still counts as reachable, and repeated trailing slashes in the URL are
  // tolerated.
  EXPECT_TRUE(mirror_reachable(server.base_url() + "//"));
  server.set_health_status(404);
  EXPECT_TRUE(mirror_reachable(server.base_url(), 1.0));
  // Each call probes health exactly once.
  EXPECT_EQ(server.health_probes(), 2);

  // An empty URL, a refused port, an unparsable URL and a server that stays silent past the 0.2 s
  // time-out all count as unreachable.
  EXPECT_FALSE(mirror_reachable(""));
  EXPECT_FALSE(
      mirror_reachable("http://127.0.0.1:" + std::to_string(test::unused_loopback_port())));
  EXPECT_FALSE(mirror_reachable("not a url"));
  test::RawLoopbackServer silent(test::RawBehaviour::NeverAnswer);
  EXPECT_FALSE(mirror_reachable(silent.base_url(), 0.2));
}

TEST(MirrorReachable, AStatusLineIsAnAnswerWhateverHappensToTheBody) {
  test::RawLoopbackServer cut(
      test::RawBehaviour::SendReplyThenClose,
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nbusy");
  EXPECT_TRUE(mirror_reachable(cut.base_url(), 1.0));
  EXPECT_EQ(cut.connections(), 1);
}

TEST_F(PassTest, MirrorPassRunsWhenHealthAnswersEvenWithAnError) {
  event("UM11719_20231219163444.IDFW", "to the mirror", 600s, true);
  RecordingQmrServer mirror;
  // A health error still lets the mirror pass upload, because only reachability is tested.
  mirror.set_health_status(500);
  ForwardState state(tmp_.sub("mirror.json"), clock_);
  const auto counts = mirror_forward_pass(root(), mirror.base_url(), state, settings()).counts;
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, (PassCounts{1, 1, 0, 1}));
  EXPECT_EQ(mirror.health_probes(), 1);
  EXPECT_EQ(mirror.binaries(), std::vector<std::string>{"UM11719_20231219163444.IDFW"});
  EXPECT_TRUE(state.is_forwarded(sha256_hex("to the mirror")));
}

TEST_F(PassTest, MirrorPassGivesNoneWithoutTouchingItsState) {
  event("UM11719_20231219163444.IDFW", "pending", 600s, true);
  const std::string path = tmp_.sub("mirror.json");
  ForwardState state(path, clock_);

  // Refusing connections: none at once, nothing uploaded, no state file.
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port());
  // An unreachable mirror gives Skipped, uploads nothing and never creates the state file.
  EXPECT_EQ(mirror_forward_pass(root(), refused, state, settings()).end, PassOutcome::End::Skipped);
  EXPECT_FALSE(std::filesystem::exists(path));

  // Empty URL: none without asking the probe.
  int probes = 0;
  // The comma operator counts the call and then returns true; the count shows an empty URL is
  // skipped before any probe.
  const ReachableFn counting = [&](const std::string&, double) { return ++probes, true; };
  EXPECT_EQ(mirror_forward_pass(root(), "", state, settings(), counting).end,
            PassOutcome::End::Skipped);
  EXPECT_EQ(probes, 0);

  // The probe gets the URL and its own time-out.
  RecordingQmrServer mirror;
  std::pair<std::string, double> asked;
  const ReachableFn down = [&](const std::string& url, double t) {
    asked = {url, t};
    return false;
  };
  EXPECT_EQ(mirror_forward_pass(root(), mirror.base_url(), state, settings(), down, 0.5).end,
            PassOutcome::End::Skipped);
  // The probe receives the URL unchanged and the time-out given to mirror_forward_pass.
  EXPECT_EQ(asked, std::make_pair(mirror.base_url(), 0.5));
  EXPECT_TRUE(mirror.uploads().empty());

  // A pass that fails inside says so like a primary pass, never by an exception; a probe that
  // throws finds the mirror unreachable.
  test::RawLoopbackServer cut(test::RawBehaviour::SendReplyThenClose,
                              "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n{");
  const ReachableFn up = [](const std::string&, double) { return true; };
  // The injected probe says up, so the pass reaches the cut reply and fails inside.
  const PassOutcome failed = mirror_forward_pass(root(), cut.base_url(), state, settings(), up);
  EXPECT_EQ(failed.end, PassOutcome::End::Failed);
  EXPECT_EQ(failed.counts, std::nullopt);
  EXPECT_EQ(failed.failure.rfind("reply body cut short: ", 0), 0u) << failed.failure;
  // A probe that throws is treated as unreachable: Skipped, not an escaping exception.
  const ReachableFn throwing = [](const std::string&, double) -> bool {
    throw std::runtime_error("probe broke");
  };
  EXPECT_EQ(mirror_forward_pass(root(), cut.base_url(), state, settings(), throwing).end,
            PassOutcome::End::Skipped);
  // None of the skipped or failed mirror passes recorded anything or wrote the state file.
  EXPECT_EQ(state.count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace varnock
