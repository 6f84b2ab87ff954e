/*
 * Exercises ForwardState against real files in a temporary folder. Each test writes a state file
 * (or none), opens a store on it, marks entries, and then checks the bytes on disk and the
 * warnings that DiagCapture collects; a FakeClock is passed wherever timestamps or kept-aside
 * names matter. Loads of damaged, foreign or hand-edited files are checked for the recovered
 * count, the held-history file and the .bad copy made at the first save. Saves are checked for the
 * CRLF pretty layout with sorted keys, for writes through links, for kept permissions and for
 * failures. A second store opened on the same path stands for the next run, so its count shows
 * what actually reached the disk.
 */
#include "forwarder/forward_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "core/json_text.h"
#include "core/message_quotes.h"
#include "core/times.h"
#include "fake_clock.h"
#include "forwarder/diagnostics.h"
#include "forwarder/state_journal.h"
#include "temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using test::FakeClock;
using test::read_file;
using test::TempDir;
using test::write_file;

// Concatenates n copies of piece; an n of zero or less gives an empty string. For example,
// repeat("0a", 32) gives a 64-character digest.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Records an entry and ends the pass, which writes the state file whole.
void mark_now(ForwardState& state, const std::string& digest, const std::string& name,
              uint64_t size) {
  state.mark_forwarded(digest, name, size);
  // compact folds the journal into the file whenever the journal holds anything, so afterwards the
  // file alone carries the entry that the read_file checks look for.
  state.compact();
}

// 64 characters, the length of a SHA-256 digest in hex; the stores do not check this form, and the
// loaded files below use keys such as "k1" or "0" as well.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// A fixed instant with whole seconds, so forwarded_at has no fraction and the stamp in a .bad name
// is known in advance; later cases add microseconds to see fractions written.
TimePoint t0() {
  return date::sys_days(date::year(2024) / 1 / 2) + std::chrono::hours(3) +
         std::chrono::minutes(4) + std::chrono::seconds(5);
}

// Names in dir, sorted so that a test can compare what a save left beside the state file whatever
// order the directory lists them in.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ForwardStateFile, MatchesTheGoldenFileByteForByte) {
  TempDir dir;
  FakeClock clock(t0());
  const std::string path = dir.sub("state.json");
  {
    // The scope ends this store, and its destructor folds the journal into the file, which is why
    // only state.json remains afterwards.
    ForwardState state(path, clock);
    // Marked out of order: the file sorts digests.
    clock.set(t0() + std::chrono::milliseconds(250));
    // The name mixes quotes, a backslash, control bytes and multi-byte characters to pin down
    // escaping; the size is the largest value a uint64_t holds, and had_report is false.
    state.mark_forwarded(std::string(64, 'f'),
                         "\xC3\x84rger \"q\" \\ /\t\x7f\x01 \xE2\x82\xAC\xF0\x9F\x98\x80.IDFW",
                         18446744073709551615ull, false);
    clock.set(t0());
    state.mark_forwarded(repeat("0a", 32), "UM11719_20231219163444.IDFH", 8800);
    clock.set(t0() + std::chrono::microseconds(1));
    // Marked one microsecond after t0, to pin down how a fraction of a second is written, with a
    // size of zero.
    state.mark_forwarded(std::string(64, '5'), "um11719_20231219163444.idfh", 0, true);
  }
  const std::string golden =
      read_file(fs::path(VARNOCK_SOURCE_DIR) / "src/forwarder/testdata/forward_state_golden.json");
  // An empty golden text would let an empty state file pass the comparison below.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(read_file(path), golden);
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"state.json"});

  // Read back, nothing lost: the name round-trips and a save of the loaded store gives the same
  // bytes.
  DiagCapture diag;
  // A load followed by a save must reproduce the golden bytes, so reading and writing agree on
  // every escape and every number.
  ForwardState again(path, clock);
  EXPECT_EQ(again.count(), 3u);
  EXPECT_EQ(again.status(std::string(64, 'f')), false);
  EXPECT_EQ(again.status(std::string(64, '5')), true);
  EXPECT_TRUE(again.save());
  EXPECT_EQ(read_file(path), golden);
  // messages() rather than warnings(): the load and the save report nothing at all.
  EXPECT_TRUE(diag.messages().empty());
}

TEST(ForwardStateFile, NoFileUntilTheFirstMarkWhichCreatesMissingFolders) {
  TempDir dir;
  DiagCapture diag;
  const std::string path = dir.sub("a/b/state.json");
  // Opened without a clock, so wall_clock() is used; no timestamp is compared in this case.
  ForwardState state(path);
  EXPECT_EQ(state.count(), 0u);
  EXPECT_EQ(state.path(), path);
  // Opening creates nothing: neither the file nor its missing parent folders.
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  EXPECT_EQ(state.status(kA), std::nullopt);
  EXPECT_FALSE(state.is_forwarded(kA));

  // A save of an empty store still writes a document, with an empty forwarded object and the
  // version.
  EXPECT_TRUE(state.save());
  EXPECT_EQ(read_file(path), "{\r\n  \"forwarded\": {},\r\n  \"version\": 1\r\n}");
  // With the folders gone, the checks below show that an unsaved mark does not recreate them and
  // that save does.
  fs::remove_all(dir.path() / "a");

  state.mark_forwarded_unsaved(kA, "x.IDFH", 1);
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  EXPECT_TRUE(state.save());
  EXPECT_EQ(folder_names(dir.path() / "a/b"), std::vector<std::string>{"state.json"});
  EXPECT_TRUE(diag.messages().empty());
  EXPECT_EQ(ForwardState(path).count(), 1u);
}

// One state-file content fed to a fresh store, together with what the load must report.
struct LoadCase {
  const char* name;
  std::string content;
  // Entries the store must hold after loading; these are recovered even from a file that is kept
  // aside.
  size_t count;
  std::string warning;  // empty: none; the path is put in front where "@" stands
  bool kept_aside;      // the first save moves the file aside
};

class ForwardStateLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ForwardStateLoad, CountWarningAndKeepAside) {
  const LoadCase& c = GetParam();
  TempDir dir;
  FakeClock clock(t0());
  const std::string path = dir.sub("state.json");
  write_file(path, c.content);
  DiagCapture diag;
  ForwardState state(path, clock);
  EXPECT_EQ(state.count(), c.count);
  std::string expected = c.warning;
  // The expected warning names the file by its full path, which is known only once the TempDir
  // exists.
  if (auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, path);
  // A file that is no state holds the history it may have recorded, on disk at once; nothing
  // else is written by loading.
  const std::string held =
      "forward state " + path + " is damaged: " + std::to_string(c.count) + " entries recovered";
  // A usable file gives no warning. An unusable one gives the held-history warning last, after a
  // load failure when there is one; EntriesNotObject has none, so it gives only the held warning.
  if (expected.empty() && !c.kept_aside) {
    EXPECT_TRUE(diag.warnings().empty());
  } else {
    ASSERT_EQ(diag.warnings().size(), expected.empty() ? 1u : 2u);
    if (!expected.empty()) {
      EXPECT_TRUE(diag.warnings()[0].starts_with(expected)) << diag.warnings()[0];
    }
    EXPECT_TRUE(diag.warnings().back().starts_with(held)) << diag.warnings().back();
  }
  EXPECT_EQ(state.held_history().has_value(), c.kept_aside);
  const std::vector<std::string> with_hold = {"state.json", "state.json.held"};
  EXPECT_EQ(folder_names(dir.path()),
            c.kept_aside ? with_hold : std::vector<std::string>{"state.json"});
  // Loading never rewrites the file, not even one it cannot use.
  EXPECT_EQ(read_file(path), c.content);

  diag.clear();
  // The first write moves an unusable file aside, under a name stamped with the clock's time, and
  // then writes the new state.
  mark_now(state, kB, "n.IDFW", 2);
  const std::string bad = path + ".20240102T030405Z.bad";
  if (c.kept_aside) {
    EXPECT_EQ(read_file(bad), c.content);
    EXPECT_EQ(diag.warnings(),
              std::vector<std::string>{"kept unusable forward state " + path + " as " + bad});
  } else {
    EXPECT_FALSE(fs::exists(bad));
    EXPECT_TRUE(diag.warnings().empty());
  }
  // Opened without the fake clock; it reads the recovered entries plus kB, and it still sees the
  // hold kept in state.json.held.
  ForwardState again(path);
  EXPECT_EQ(again.count(), c.count + 1);
  EXPECT_EQ(again.held_history().has_value(), c.kept_aside);
}

// Two entries, one object holding only a filename and one empty object; both count, and neither
// names had_report.
const std::string kEntries = "\"forwarded\": {\"" + std::string(64, 'a') +
                             "\": {\"filename\": \"x\"}, \"" + std::string(64, 'c') + "\": {}}";

// Each case's name becomes the test name through the last argument. version must equal 1 as a
// number: 1.0 passes, while "1", true or a missing version do not, though those files still yield
// their entries. A null or missing forwarded gives no entries; one of another type makes the file
// unusable. For depth, 511 brackets inside the root object make 512 levels and load, while 512
// brackets make 513 levels and fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardStateLoad,
    ::testing::Values(
        LoadCase{"Valid", "{" + kEntries + ", \"version\": 1}", 2, "", false},
        LoadCase{"ValidLf", "{\n  " + kEntries + ",\n  \"version\": 1\n}\n", 2, "", false},
        LoadCase{"VersionAsFloat", "{" + kEntries + ", \"version\": 1.0}", 2, "", false},
        LoadCase{"NoEntries", "{\"version\": 1}", 0, "", false},
        LoadCase{"EntriesNull", "{\"version\": 1, \"forwarded\": null}", 0, "", false},
        LoadCase{"EntriesNotObject", "{\"version\": 1, \"forwarded\": [\"x\"]}", 0, "", true},
        LoadCase{"RootArray", "[1, 2]", 0,
                 "failed to load forward state from @: state file root is not an object", true},
        // The entries of a file that is no state are recovered as far as they can be read.
        LoadCase{"VersionTwo", "{" + kEntries + ", \"version\": 2}", 2,
                 "forward state version mismatch (got 2, want 1) \u2014 starting fresh", true},
        LoadCase{"VersionText", "{\"version\": \"1\"}", 0,
                 "forward state version mismatch (got '1', want 1) \u2014 starting fresh", true},
        LoadCase{"VersionTrue", "{\"version\": true}", 0,
                 "forward state version mismatch (got True, want 1) \u2014 starting fresh", true},
        LoadCase{"VersionMissing", "{" + kEntries + "}", 2,
                 "forward state version mismatch (got None, want 1) \u2014 starting fresh", true},
        LoadCase{"NotJson", "{\"version\": 1,", 0, "failed to load forward state from @: ", true},
        LoadCase{"Empty", "", 0, "failed to load forward state from @: ", true},
        LoadCase{"NotUtf8", "{\"version\": 1, \"x\": \"\xff\"}", 0,
                 "failed to load forward state from @: text is not valid UTF-8", true},
        LoadCase{"ByteOrderMark", "\xEF\xBB\xBF{\"version\": 1}", 0,
                 "failed to load forward state from @: unexpected UTF-8 byte order mark", true},
        LoadCase{"TextAfterRoot", "{\"version\": 1} x", 0,
                 "failed to load forward state from @: extra data", true},
        LoadCase{"NulAfterRoot", std::string("{\"version\": 1}\0{}", 17), 0,
                 "failed to load forward state from @: extra data", true},
        LoadCase{"NulAfterLastBrace", std::string("{\"version\": 1}\0", 15), 0,
                 "failed to load forward state from @: extra data", true},
        // As deep as config.json may nest (the root counts as one level), and one more.
        LoadCase{"DeepestAllowed",
                 "{\"version\": 1, \"x\": " + std::string(511, '[') + std::string(511, ']') + "}",
                 0, "", false},
        LoadCase{"OneLevelTooDeep",
                 "{\"version\": 1, \"x\": " + std::string(512, '[') + std::string(512, ']') + "}",
                 0, "failed to load forward state from @: JSON nested too deeply", true},
        LoadCase{
            "TooDeep",
            "{\"version\": 1, \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
            0, "failed to load forward state from @: JSON nested too deeply", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Files in the written layout, loaded and saved: every byte stays, whatever the numbers' size or
// spelling and wherever a lone surrogate escape stands.
TEST(ForwardStateFile, EveryValueIsWrittenBackByteForByte) {
  const std::string a(64, 'a'), b(64, 'b');
  // Builds one entry in the written layout: a four-space indent for the key, six for the members,
  // and CRLF line ends.
  auto entry = [](const std::string& key, const std::string& members) {
    return "    \"" + key + "\": {\r\n" + members + "\r\n    }";
  };
  // An entry with the four usual members in sorted order and the size spliced in as given, so each
  // case varies only the spelling of the size.
  auto usual = [&](const std::string& key, const std::string& name, const std::string& size) {
    return entry(key, "      \"filename\": \"" + name +
                          "\",\r\n      \"forwarded_at\": \"2024-01-02T03:04:05Z\",\r\n"
                          "      \"had_report\": true,\r\n      \"size\": " +
                          size);
  };
  // Wraps the entries in the document, joining them with ",\r\n" and leaving no comma after the
  // last one.
  auto file = [](const std::vector<std::string>& entries) {
    std::string out = "{\r\n  \"forwarded\": {\r\n";
    for (size_t i = 0; i < entries.size(); ++i)
      out += entries[i] + (i + 1 < entries.size() ? ",\r\n" : "");
    return out + "\r\n  },\r\n  \"version\": 1\r\n}";
  };
  struct Case {
    const char* name;
    std::string content;
    // What status(a) must give after the load; it is false only where had_report is 0.0.
    std::optional<bool> status_of_a;
  };
  const Case cases[] = {
      {"IntegerBeyond64Bits", file({usual(a, "x", "123456789012345678901234567890")}), true},
      {"LargestSize", file({usual(a, "x", "18446744073709551615")}), true},
      {"OneBeyondLargestSize", file({usual(a, "x", "18446744073709551616")}), true},
      {"Exponent", file({usual(a, "x", "1e3")}), true},
      {"TrailingZero", file({usual(a, "x", "1.50")}), true},
      {"NegativeZero", file({usual(a, "x", "-0")}), true},
      {"Underflow", file({usual(a, "x", "1e-400")}), true},
      {"BeyondDoubleRange", file({usual(a, "x", "1e400"), usual(b, "y", "-1E+400")}), true},
      {"NumbersInOtherMembers",
       file({entry(a,
                   "      \"had_report\": 0.0,\r\n      \"n\": [\r\n        -0.0,\r\n"
                   "        1E5,\r\n        123456789012345678901234567890.5e-3\r\n      ]")}),
       false},
      {"LoneHighSurrogateInName", file({usual(a, "\\ud800.IDFW", "1")}), true},
      {"LoneLowSurrogateInName", file({usual(a, "x\\udfff", "1")}), true},
      {"SurrogatesOutOfOrder", file({usual(a, "\\udc00\\ud800\\ud83d\\ude00\\ud800", "1")}), true},
      {"LoneSurrogateInKeyAndValue",
       file({usual(a, "x", "1"),
             entry("\\ud800", "      \"had_report\": false,\r\n      \"\\udbff\": \"\\udc00\"")}),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.sub("s.json");
    write_file(path, c.content);
    DiagCapture diag;
    {
      ForwardState state(path);
      // The streamed text is evaluated only when the expectation fails, and then warnings()[0]
      // exists.
      EXPECT_TRUE(diag.warnings().empty()) << diag.warnings()[0];
      EXPECT_EQ(state.status(a), c.status_of_a);
      // Saved while the store lives, then let go; the file must still equal the input exactly.
      ASSERT_TRUE(state.save());
    }
    EXPECT_EQ(read_file(path), c.content);
    // And once more after a new entry: the old ones stay as they were.
    ForwardState again(path);
    again.mark_forwarded(std::string(64, '0'), "n", 1);
    const std::string saved = read_file(path);
    // The slice starts two bytes after the first "\r\n    \"", at the first entry's indent, and
    // ends before "\r\n  },", so it spans every old entry, which must appear unchanged on disk
    // after the new mark.
    EXPECT_NE(saved.find(
                  c.content.substr(c.content.find("\r\n    \"") + 2,
                                   c.content.rfind("\r\n  },") - c.content.find("\r\n    \"") - 2)),
              std::string::npos)
        << saved;
    EXPECT_TRUE(diag.warnings().empty());
  }
}

TEST(ForwardStateFile, FolderAtTheStatePathWarnsAndIsNeverMoved) {
  // A state file setting that names a folder (the log folder, say) must not carry that folder
  // and what it holds away.
  TempDir dir;
  FakeClock clock(t0());
  const std::string path = dir.sub("state.json");
  // A folder with content at the state path, so the file cannot be read.
  fs::create_directory(path);
  write_file(fs::path(path) / "inside", "x");
  DiagCapture diag;
  ForwardState state(path, clock);
  ASSERT_EQ(diag.warnings().size(), 1u);
  // The reason quotes the path through quoted_as_typed, after the system's words.
  EXPECT_EQ(diag.warnings()[0], "failed to load forward state from " + path +
                                    ": Is a directory: " + quoted_as_typed(path));
  // It could not be read, so nothing may replace it: the store writes nothing at all.
  EXPECT_EQ(state.unreadable_reason(), "Is a directory: " + quoted_as_typed(path));
  // The journal line and the compaction are both refused, so the entry lives only in memory.
  mark_now(state, kA, "a.IDFH", 1);
  EXPECT_TRUE(state.has_unsaved_changes());
  // save_error repeats the unreadable reason, so a caller learns why nothing was written.
  EXPECT_EQ(state.save_error(), state.unreadable_reason());
  EXPECT_EQ(read_file(path + "/inside"), "x");
  // Neither a .bad copy nor a journal appears, so the folder and its contents are never moved
  // aside.
  EXPECT_FALSE(fs::exists(path + ".20240102T030405Z.bad"));
  EXPECT_FALSE(fs::exists(path + kStateJournalSuffix));
}

TEST(ForwardStateFile, KeepsTheUnusableFileOnceAndLaterSavesAreClean) {
  TempDir dir;
  FakeClock clock(t0());
  const std::string path = dir.sub("state.json");
  const std::string bad = path + ".20240102T030405Z.bad";
  // This file already holds the name that the t0 stamp would give.
  write_file(bad, "an older kept file");
  // Version 2 makes the file unusable, so the first save keeps it aside.
  write_file(path, "{\"version\": 2}");
  DiagCapture diag;
  ForwardState state(path, clock);
  mark_now(state, kA, "a.IDFH", 1);
  // An hour later, the second save must not keep anything again: a file is kept aside only once
  // per unusable load.
  clock.advance(std::chrono::hours(1));
  mark_now(state, kB, "b.IDFH", 2);
  // The earlier kept file is not overwritten.
  EXPECT_EQ(read_file(bad), "an older kept file");
  // The taken name gets "-2" before ".bad" instead of being overwritten.
  EXPECT_EQ(read_file(path + ".20240102T030405Z-2.bad"), "{\"version\": 2}");
  EXPECT_EQ(folder_names(dir.path()),
            (std::vector<std::string>{"state.json", "state.json.20240102T030405Z-2.bad",
                                      "state.json.20240102T030405Z.bad", "state.json.held"}));
  // The three warnings are the version mismatch, the hold and the keep-aside; the second mark_now
  // added none.
  ASSERT_EQ(diag.warnings().size(), 3u);
  EXPECT_TRUE(diag.warnings()[2].starts_with("kept unusable forward state "));
  diag.clear();
  // The reload is clean: the file is valid now, and an existing hold raises no warning.
  ForwardState again(path, clock);
  EXPECT_EQ(again.count(), 2u);
  EXPECT_TRUE(diag.warnings().empty());
}

TEST(ForwardStateSave, WritesThroughALinkAndKeepsTheFilesPermissions) {
  TempDir dir;
  FakeClock clock(t0());
  const std::string target = dir.sub("real/state.json");
  const std::string link = dir.sub("state.json");
  write_file(target, "{\"version\": 2}");
  // Owner-only read and write, so the checks below show that a save keeps the file's mode.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  // A relative link target, resolved against the link's own folder.
  fs::create_symlink("real/state.json", link);
  DiagCapture diag;
  ForwardState state(link, clock);
  mark_now(state, kA, "a.IDFH", 1);
  // The unusable file is kept beside the file it was, the link still leads to the state.
  const std::string bad = target + ".20240102T030405Z.bad";
  EXPECT_EQ(read_file(bad), "{\"version\": 2}");
  ASSERT_TRUE(fs::is_symlink(link));
  // Opening the target directly finds one entry, so the save wrote through the link into
  // real/state.json.
  EXPECT_EQ(ForwardState(target).count(), 1u);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // A second save must again leave the link a link and keep the mode unchanged.
  mark_now(state, kB, "b.IDFH", 2);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ForwardState(link).count(), 2u);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(folder_names(dir.path() / "real"),
            (std::vector<std::string>{"state.json", "state.json.20240102T030405Z.bad"}));
}

TEST(ForwardStateStatus, HadReportAsATruthValue) {
  struct Case {
    const char* had_report;  // nullptr: field missing
    bool expected;
  };
  // false, null, numeric zero, empty text, an empty array and an empty object count as false;
  // every other value, including "no" and 0.5, counts as true.
  const Case cases[] = {{nullptr, true}, {"true", true},      {"false", false}, {"null", false},
                        {"0", false},    {"0.0", false},      {"\"\"", false},  {"[]", false},
                        {"{}", false},   {"1", true},         {"-1", true},     {"\"no\"", true},
                        {"[0]", true},   {"{\"a\":0}", true}, {"0.5", true}};
  TempDir dir;
  std::string entries;
  // Keys are "0", "1" and so on by index, so each result maps back to its case.
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (i) entries += ", ";
    entries += '"';
    entries += std::to_string(i);
    entries += "\": {\"filename\": \"f\"";
    if (cases[i].had_report) entries += std::string(", \"had_report\": ") + cases[i].had_report;
    entries += "}";
  }
  // Hand-edited entries that are not objects count as complete.
  entries += ", \"n\": 5, \"s\": \"text\", \"z\": null";
  write_file(dir.sub("s.json"), "{\"version\": 1, \"forwarded\": {" + entries + "}}");
  ForwardState state(dir.sub("s.json"));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(state.status(std::to_string(i)), cases[i].expected)
        << (cases[i].had_report ? cases[i].had_report : "missing");
  }
  for (const char* key : {"n", "s", "z"}) {
    EXPECT_EQ(state.status(key), true) << key;
    EXPECT_TRUE(state.is_forwarded(key)) << key;
  }
  // An unknown key gives nullopt, unlike an entry stored as null, which gives true.
  EXPECT_EQ(state.status("absent"), std::nullopt);
}

TEST(ForwardStateFile, HandEditedEntriesAreWrittenBackUnchanged) {
  TempDir dir;
  FakeClock clock(t0());
  const std::string path = dir.sub("s.json");
  // An unknown root member, entries that are not objects, and members out of order.
  write_file(path,
             "{\"extra\": 1, \"version\": 1, \"forwarded\": {\"k2\": [1, {\"z\": [], \"a\": {}}], "
             "\"k1\": {\"zz\": null, \"filename\": \"\\u00e9\", \"had_report\": 0, \"n\": -2.5}, "
             "\"k0\": 7}}");
  ForwardState state(path, clock);
  mark_now(state, kA, "a", 3);
  // The root member extra is dropped, and only forwarded and version are written. Keys are sorted
  // at every depth, and k1's values stay as written: the escape stays escaped and 0 stays 0.
  EXPECT_EQ(read_file(path),
            "{\r\n"
            "  \"forwarded\": {\r\n"
            "    \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\": {\r\n"
            "      \"filename\": \"a\",\r\n"
            "      \"forwarded_at\": \"2024-01-02T03:04:05Z\",\r\n"
            "      \"had_report\": true,\r\n"
            "      \"size\": 3\r\n"
            "    },\r\n"
            "    \"k0\": 7,\r\n"
            "    \"k1\": {\r\n"
            "      \"filename\": \"\\u00e9\",\r\n"
            "      \"had_report\": 0,\r\n"
            "      \"n\": -2.5,\r\n"
            "      \"zz\": null\r\n"
            "    },\r\n"
            "    \"k2\": [\r\n"
            "      1,\r\n"
            "      {\r\n"
            "        \"a\": {},\r\n"
            "        \"z\": []\r\n"
            "      }\r\n"
            "    ]\r\n"
            "  },\r\n"
            "  \"version\": 1\r\n"
            "}");
}

// Whatever shape the entries have, a load and a save give what a JSON library's document of the
// same file gives, written in the state file's layout.
TEST(ForwardStateFile, LoadAndSaveKeepEveryEntryAsAParsedDocumentWould) {
  const std::string d1 = std::string(63, '1') + "0", d2(64, '2'), d3(64, '3'), d4(64, '4');
  const std::string usual =
      R"({"size": 5, "had_report": false, "forwarded_at": "t", "filename": "n"})";
  // Escaped characters, including a surrogate pair, used as a name.
  const std::string euro = repeat("\\u20ac", 3) + "\\ud83d\\ude00";
  const std::string cases[] = {
      // The usual shape in any member order, among entries of other shapes and keys.
      "{\"forwarded\": {\"" + d2 + "\": " + usual + ", \"" + d1 + "\": {\"filename\": \"" + euro +
          "\", \"forwarded_at\": \"2024-01-02T03:04:05Z\", \"had_report\": true, \"size\": 0}, \"" +
          d3 + "\": {\"filename\": \"a\", \"size\": 1}, \"" + std::string(64, 'A') +
          "\": " + usual + ", \"\": 1, \"zz\": [], \"" + d4 +
          "\": {\"filename\": \"b\", \"forwarded_at\": \"t\", "
          "\"had_report\": true, \"size\": 2, \"note\": {\"x\": [1, 2.5, null]}}}, \"version\": 1}",
      // Members of the usual names with other types.
      "{\"version\": 1, \"forwarded\": {\"" + d1 +
          "\": {\"filename\": 5, \"forwarded_at\": \"t\", "
          "\"had_report\": 1, \"size\": -3}, \"" +
          d2 +
          "\": {\"filename\": \"n\", \"forwarded_at\": "
          "null, \"had_report\": false, \"size\": 1.5}, \"" +
          d3 +
          "\": {\"filename\": [\"n\"], "
          "\"forwarded_at\": \"t\", \"had_report\": true, \"size\": 7}}}",
      // Repeated keys take their last value, whichever shape either has.
      "{\"forwarded\": {\"" + d1 + "\": 1}, \"version\": 1, \"forwarded\": {\"" + d2 +
          "\": " + usual + ", \"" + d2 + "\": [1], \"" + d3 + "\": [1], \"" + d3 + "\": " + usual +
          ", \"" + d4 +
          "\": {\"size\": 1, \"size\": 9, \"filename\": \"x\", \"forwarded_at\": \"t\", "
          "\"had_report\": true, \"filename\": \"y\"}}}",
  };
  for (const std::string& content : cases) {
    TempDir dir;
    const std::string path = dir.sub("s.json");
    write_file(path, content);
    DiagCapture diag;
    ForwardState state(path);
    EXPECT_TRUE(diag.warnings().empty()) << content;
    // The library parses the same text as a reference; the store's count and saved bytes must
    // match its view of forwarded.
    const nlohmann::json doc = nlohmann::json::parse(content);
    EXPECT_EQ(state.count(), doc["forwarded"].size()) << content;
    ASSERT_TRUE(state.save());
    // json_pretty_crlf writes the library's document in the state layout, with version set to 1.
    EXPECT_EQ(read_file(path),
              json_pretty_crlf(nlohmann::json{{"forwarded", doc["forwarded"]}, {"version", 1}}))
        << content;
    for (const auto& [key, entry] : doc["forwarded"].items()) {
      // Mirrors status: an entry counts as complete when it is not an object, lacks had_report, or
      // has a truthy one.
      const bool complete =
          !entry.is_object() || !entry.contains("had_report") || json_truthy(entry["had_report"]);
      EXPECT_EQ(state.status(key), complete) << key;
    }
  }
}

TEST(ForwardStateFile, CharactersSplitAcrossReadsAreChecked) {
  // Names long enough that the file is read in several pieces, with three-byte characters at
  // every offset from a piece's end.
  for (const char* tail : {"", "\xE2\x82"}) {
    // Zero to two leading x's shift each character by one byte, so across the three runs a
    // character boundary falls at every offset from the end of a read piece.
    for (int pad = 0; pad < 3; ++pad) {
      TempDir dir;
      const std::string path = dir.sub("s.json");
      const std::string name =
          std::string(static_cast<size_t>(pad), 'x') + repeat("\xE2\x82\xAC", 40000) + tail;
      write_file(path, "{\"version\": 1, \"forwarded\": {\"" + kA + "\": {\"filename\": \"" + name +
                           "\", \"forwarded_at\": \"t\", \"had_report\": true, \"size\": 1}}}");
      DiagCapture diag;
      ForwardState state(path);
      // One incomplete character makes the whole file unusable, and nothing is loaded.
      if (*tail) {
        // The second warning tells of the history held.
        ASSERT_EQ(diag.warnings().size(), 2u);
        EXPECT_TRUE(diag.warnings()[0].ends_with("text is not valid UTF-8")) << diag.warnings()[0];
        EXPECT_EQ(state.count(), 0u);
      } else {
        EXPECT_TRUE(diag.warnings().empty());
        ASSERT_TRUE(state.save());
        EXPECT_EQ(nlohmann::json::parse(read_file(path))["forwarded"][kA]["filename"], name);
      }
    }
  }
}

TEST(ForwardStateFile, MarkReplacesTheWholeEntry) {
  TempDir dir;
  FakeClock clock(t0());
  const std::string path = dir.sub("s.json");
  write_file(path, "{\"version\": 1, \"forwarded\": {\"" + kA +
                       "\": {\"filename\": \"old\", \"had_report\": false, \"note\": \"x\", "
                       "\"size\": 1, \"forwarded_at\": \"then\"}}}");
  ForwardState state(path, clock);
  // had_report false loads as a status of false.
  EXPECT_EQ(state.status(kA), false);
  // 123456 microseconds appear as six fractional digits in forwarded_at.
  clock.advance(std::chrono::microseconds(123456));
  mark_now(state, kA, "new.IDFW", 42);
  EXPECT_EQ(state.status(kA), true);
  EXPECT_EQ(state.count(), 1u);
  const auto doc = nlohmann::json::parse(read_file(path));
  // The old note and values are gone: exactly four members remain.
  EXPECT_EQ(doc["forwarded"][kA], (nlohmann::json{{"filename", "new.IDFW"},
                                                  {"forwarded_at", "2024-01-02T03:04:05.123456Z"},
                                                  {"had_report", true},
                                                  {"size", 42}}));
}

TEST(ForwardStateSave, FolderThatCannotBeCreatedWarnsAndKeepsTheEntry) {
  TempDir dir;
  // A regular file where the parent folder should be makes folder creation fail.
  write_file(dir.sub("blocker"), "a regular file where a folder should be");
  const std::string path = dir.sub("blocker/state.json");
  DiagCapture diag;
  ForwardState state(path);
  // A missing state file loads without a warning, even when its folder cannot exist.
  EXPECT_TRUE(diag.warnings().empty());
  // mark_forwarded tries to write at once, warns once, and keeps the entry in memory.
  state.mark_forwarded(kA, "a.IDFH", 1);
  ASSERT_EQ(diag.warnings().size(), 1u);
  EXPECT_TRUE(diag.warnings()[0].starts_with("failed to save forward state to " + path + ": "))
      << diag.warnings()[0];
  EXPECT_TRUE(state.is_forwarded(kA));
  EXPECT_EQ(state.status(kA), true);
  EXPECT_EQ(state.count(), 1u);
  // A later explicit save fails again and returns false.
  EXPECT_FALSE(state.save());
}

TEST(ForwardStateSave, FailedWriteLeavesThePreviousFile) {
  TempDir dir;
  const std::string path = dir.sub("s.json");
  ForwardState state(path);
  mark_now(state, kA, "a.IDFH", 1);
  const std::string before = read_file(path);
  // A folder where the temporary file should go makes the write fail.
  fs::create_directory(path + ".tmp");
  DiagCapture diag;
  // The entry reaches the journal, but the compaction's rewrite through the temporary file fails.
  mark_now(state, kB, "b.IDFH", 2);
  ASSERT_EQ(diag.warnings().size(), 1u);
  // One warning names the state path, then the temporary path that the system refused.
  EXPECT_EQ(diag.warnings()[0], "failed to save forward state to " + path +
                                    ": Is a directory: " + quoted_as_typed(path + ".tmp"));
  // The rewrite goes through path + ".tmp", so a failure leaves the previous file as it was.
  EXPECT_EQ(read_file(path), before);
  // Both entries stay in memory despite the failed rewrite; a fresh store also finds 2 by
  // replaying the journal over the file's one entry.
  EXPECT_EQ(state.count(), 2u);
  // The journal still has the entry the file could not take.
  EXPECT_EQ(ForwardState(path).count(), 2u);
}

}  // namespace
}  // namespace varnock
