/*
 * Tests event-name parsing and DevStore against a temporary data folder. The tests cover how
 * uploads become events, how reports attach to them, which parts get error entries, how heartbeats
 * and events survive a restart, and that throttled writes still reach state.json. Each fixture
 * test starts with an empty folder and a fresh store, and `upload` stamps every request with the
 * same fixed time.
 */
#include "devserver/store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "process.h"
#include "temp_dir.h"

namespace varnock::devserver {
namespace {

using nlohmann::ordered_json;
using TimePoint = std::chrono::system_clock::time_point;

// Builds one multipart part; the field defaults to "files", the only field import_files accepts.
ReceivedPart file(const std::string& name, const std::string& data,
                  const std::string& field = "files") {
  ReceivedPart p;
  p.name = field;
  p.filename = name;
  p.data = data;
  return p;
}

TEST(ParseEventName, AcceptsEventBinariesOnly) {
  // Lower case is accepted and comes back upper-cased in the id.
  auto ev = parse_event_name("um11719_20231219163444.idfw");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->id(), "UM11719_20231219163444.IDFW");
  // Each fails the name pattern: a report name, one letter, a third letter, no serial digits, 13
  // and 15 timestamp digits, an unknown kind, an extra suffix, a path prefix and the empty name.
  for (const char* bad :
       {"UM11719_20231219163444.IDFW.txt", "U11719_20231219163444.IDFH",
        "UMX11719_20231219163444.IDFH", "UM_20231219163444.IDFH", "UM11719_2023121916344.IDFH",
        "UM11719_202312191634445.IDFH", "UM11719_20231219163444.IDFX",
        "UM11719_20231219163444.IDFH.cdb", "../UM11719_20231219163444.IDFH", ""}) {
    std::string why;
    EXPECT_FALSE(parse_event_name(bad, &why)) << bad;
    EXPECT_NE(why.find("not an event binary"), std::string::npos) << bad;
  }
  std::string why;
  // The pattern fits, but February 30 does not exist, so the date message replaces the name rule.
  EXPECT_FALSE(parse_event_name("UM1_20230230120000.IDFH", &why));
  EXPECT_EQ(why, "timestamp is not a real date and time");
}

class DevStoreTest : public ::testing::Test {
 protected:
  ordered_json upload(std::vector<ReceivedPart> parts, const std::string& serial = "UM11719") {
    // 1700000000 s after the epoch is 2023-11-14T22:13:20Z, the received_at checked in a later
    // test.
    return store_->import_files(parts, serial, TimePoint(std::chrono::seconds(1700000000)));
  }
  test::TempDir dir_;
  std::unique_ptr<DevStore> store_ = std::make_unique<DevStore>(dir_.str());
};

TEST_F(DevStoreTest, SecondUploadWithTheReportUpdatesTheSameEvent) {
  const std::string bin = "UM11719_20231219163444.IDFW";
  ordered_json r = upload({file(bin, "wave")});
  EXPECT_EQ(r.dump(), R"([{"filename":")" + bin +
                          R"(","status":"ok","filesize":4,"inserted":1,"skipped":0}])");
  // Second request: the binary's event already exists, so it is skipped, while its report is new.
  r = upload({file(bin, "wave"), file(bin + ".txt", "report")});
  EXPECT_EQ(r[0]["inserted"].get<int>(), 0);
  EXPECT_EQ(r[0]["skipped"].get<int>(), 1);
  EXPECT_EQ(r[1].dump(), R"({"filename":")" + bin +
                             R"(.txt","status":"ok","filesize":6,"inserted":1,"skipped":0})");
  // The same name in lower case is the same event.
  r = upload({file("um11719_20231219163444.idfw", "wave")});
  EXPECT_EQ(r[0]["skipped"].get<int>(), 1);

  const auto events = store_->events();
  ASSERT_EQ(events.size(), 1u);
  // Three binary uploads of one event: the first, the repeat and the lower-case one.
  EXPECT_EQ(events[0].uploads, 3);
  EXPECT_TRUE(events[0].has_report);
  EXPECT_EQ(events[0].report_name, bin + ".txt");
  EXPECT_EQ(events[0].serial_param, "UM11719");
  EXPECT_EQ(test::read_file(dir_.path() / "events" / "UM11719" / bin), "wave");
  EXPECT_EQ(test::read_file(dir_.path() / "events" / "UM11719" / (bin + ".txt")), "report");
  EXPECT_EQ(store_->import_requests(), 3);
}

TEST_F(DevStoreTest, HistogramAndWaveformOfOneTimestampAreTwoEvents) {
  // The kind is part of the id, so the same serial and timestamp give two events.
  upload({file("UM1_20240101000000.IDFH", "h"), file("UM1_20240101000000.IDFW", "w")}, "UM1");
  EXPECT_EQ(store_->events().size(), 2u);
}

TEST_F(DevStoreTest, PartsThatAreNotEventFilesGetAnErrorEntryEach) {
  // Parts in the order of `details`: a report whose binary was never uploaded, a plain text name,
  // a path, a wrong field, month 13, and finally one valid binary.
  const ordered_json r = upload({
      file("UM2_20240101000000.IDFH.txt", "report before any binary"),
      file("notes.txt", "x"),
      file("../../etc/UM1_20240101000000.IDFH", "x"),
      file("UM1_20240101000000.IDFH", "x", "other"),
      file("UM1_20241301000000.IDFH", "x"),
      file("UM1_20240101000000.IDFH", "ok"),
  });
  ASSERT_EQ(r.size(), 6u);
  const char* details[] = {"no event binary for this report", "not an event binary",
                           "not an event binary", "unexpected field",
                           "timestamp is not a real date"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(r[i]["status"].get<std::string>(), "error") << i;
    EXPECT_NE(r[i]["detail"].get<std::string>().find(details[i]), std::string::npos) << r[i];
  }
  EXPECT_EQ(r[5]["status"].get<std::string>(), "ok");
  ASSERT_EQ(store_->events().size(), 1u);
  // The path-like name must not create a folder beside the data folder.
  EXPECT_FALSE(std::filesystem::exists(dir_.path().parent_path() / "etc"));
}

TEST_F(DevStoreTest, KeepsTheLatestHeartbeatPerSourceAndReadsEverythingBackAtStart) {
  const TimePoint t(std::chrono::seconds(1700000000));
  store_->put_heartbeat({{"source_id", "a"}, {"n", 1}}, "application/json", t);
  store_->put_heartbeat({{"source_id", "b"}, {"n", 1}}, "application/json", t);
  // Replaces "a" in place, so "a" stays ahead of "b".
  store_->put_heartbeat({{"source_id", "a"}, {"n", 2}}, "application/json", t);
  upload({file("UM1_20240101000000.IDFH", "x"), file("UM1_20240101000000.IDFH.txt", "r")});

  // The end of a store writes what a burst of changes left unwritten.
  store_.reset();
  // Reopening reads state.json. The skipped import below shows that the events were restored as
  // stored events, not only listed.
  store_ = std::make_unique<DevStore>(dir_.str());
  const auto hb = store_->heartbeats();
  ASSERT_EQ(hb.size(), 2u);
  EXPECT_EQ(hb[0].source_id, "a");
  EXPECT_EQ(hb[0].document["n"].get<int>(), 2);
  EXPECT_EQ(hb[0].received_at, "2023-11-14T22:13:20Z");
  EXPECT_EQ(hb[1].source_id, "b");
  ASSERT_EQ(store_->events().size(), 1u);
  EXPECT_TRUE(store_->events()[0].has_report);
  const ordered_json again = upload({file("UM1_20240101000000.IDFH", "x")});
  EXPECT_EQ(again[0]["skipped"].get<int>(), 1);
}

// A run of changes is written at most once a second, yet the last of them reaches the file soon
// after without any further change.
TEST_F(DevStoreTest, ARunOfChangesReachesTheFileWithinAboutASecond) {
  const TimePoint t(std::chrono::seconds(1700000000));
  const std::string path = dir_.sub("state.json");
  auto last_n = [&path]() -> int {
    // Parsed without exceptions: a missing or half-written file reads as -1 instead of failing the
    // test.
    const ordered_json j = ordered_json::parse(test::read_file(path), nullptr, false);
    if (!j.is_object() || !j.contains("heartbeats") || j["heartbeats"].empty()) return -1;
    return j["heartbeats"][0]["document"].value("n", -1);
  };
  // The first change after a quiet second is written at once; the rest wait for the writer.
  store_->put_heartbeat({{"source_id", "a"}, {"n", 1}}, "", t);
  // The fresh store has not written yet, so this first change is on disk before put_heartbeat
  // returns.
  EXPECT_EQ(last_n(), 1);
  for (int n = 2; n <= 50; ++n) store_->put_heartbeat({{"source_id", "a"}, {"n", n}}, "", t);
  // The other 49 changes fall within a second of that write, so only the writer thread can save
  // the 50th. Five seconds leaves room for its 200 ms checks.
  EXPECT_TRUE(test::wait_until([&] { return last_n() == 50; }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace varnock::devserver
