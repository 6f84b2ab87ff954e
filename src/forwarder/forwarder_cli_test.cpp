/*
 * Drives run_forwarder_cli in-process through a helper that prepends the program name, builds a
 * C-string argv and captures both streams. Each test works in its own temporary folder and checks
 * exit codes, exact output lines and the files left behind. The tests cover help, usage errors,
 * decimal age parsing, seeding twice over one archive, a missing root, and seeding over a damaged
 * state that has a held history.
 */
#include "forwarder/forwarder_cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "forwarder/forward_state.h"
#include "temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;

struct CliRun {
  int code;
  std::string out, err;
};

CliRun run(std::vector<std::string> args) {
  args.insert(args.begin(), "varnock-forwarder");
  std::vector<const char*> argv;
  // argv points into the strings of `args`, which stay alive until run_forwarder_cli returns; no
  // after_seed is passed, so no line from it ends the output.
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  const int code = run_forwarder_cli(static_cast<int>(argv.size()), argv.data(), out, err);
  return {code, out.str(), err.str()};
}

// The usage line as the program prints it, plus the newline usage_error writes after it;
// error_start builds on this.
const char* const kUsage =
    "usage: varnock-forwarder [-h] [--seed-state] --thordata THORDATA --state STATE "
    "[--max-age-days MAX_AGE_DAYS]\n";

// Seeding a damaged state records the archive, which decides the history held since: the hold
// is lifted and nothing of it will be sent.
TEST(ForwarderCli, SeedingADamagedStateLiftsItsHold) {
  test::TempDir tmp;
  const std::string root = tmp.sub("THORDATA"), state = tmp.sub("state.json");
  test::write_file(tmp.sub("THORDATA/P/UM1/UM1_20240101000000.IDFW"), "event");
  // A state that is not JSON still seeds with exit 0 rather than being refused as unreadable.
  test::write_file(state, "damaged");
  const CliRun r = run({"--seed-state", "--thordata", root, "--state", state});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("[seed] the history held since the state was found damaged is recorded; "
                       "it is not sent\n"),
            std::string::npos)
      << r.out;
  // Once the hold is released, no held-history file may remain beside the state, and the reloaded
  // state must report no held history.
  EXPECT_FALSE(fs::exists(state + kHeldHistorySuffix));
  ForwardState seeded(state);
  EXPECT_EQ(seeded.count(), 1u);
  EXPECT_FALSE(seeded.held_history().has_value());
}

TEST(ForwarderCli, HelpShowsDescriptionAndEveryOption) {
  for (const char* flag : {"-h", "--help"}) {
    const CliRun r = run({flag});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.err.empty());
    // The help text must carry the default age, here expected to be 365.
    for (const char* text :
         {"Varnock \xE2\x80\x94 QMR event forwarder utilities", "--seed-state", "--thordata",
          "--state", "--max-age-days", "Path to the THORDATA root folder.",
          "Path to the JSON state file.  Will be created if missing.",
          "Only seed files newer than this many days (default 365).",
          "Use this BEFORE enabling qmr_forward on a machine with a large historical archive."}) {
      EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
  }
}

TEST(ForwarderCli, UsageErrorsExitTwoWithUsageAndErrorOnStandardError) {
  test::TempDir tmp;
  const std::string root = tmp.sub("THORDATA"), state = tmp.sub("state.json");
  // Each case pairs arguments with text the error must contain; an empty age is named by its
  // option, since there is no value text to quote. The missing --seed-state check comes after age
  // parsing, so that case needs the required options.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--seed-state", "--state", state}, "--thordata"},
      {{"--seed-state", "--thordata", root}, "--state"},
      {{"--seed-state", "--thordata", root, "--state", state, "--bogus"}, "--bogus"},
      {{"--seed-state", "--thordata", root, "--state", state, "--max-age-days", "ten"}, "ten"},
      {{"--seed-state", "--thordata", root, "--state", state, "--max-age-days", "1.5"}, "1.5"},
      {{"--seed-state", "--thordata", root, "--state", state, "--max-age-days", "0x10"}, "0x10"},
      {{"--seed-state", "--thordata", root, "--state", state, "--max-age-days", ""},
       "--max-age-days"},
      {{"--thordata", root, "--state", state},
       "specify --seed-state (no other modes supported yet)"},
  };
  const std::string error_start = std::string(kUsage).append("varnock-forwarder: error: ");
  for (const auto& [args, mention] : cases) {
    SCOPED_TRACE(mention);
    const CliRun r = run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.out.empty()) << r.out;
    // rfind at position 0 only matches a prefix: the error output must begin with the usage line,
    // then the error prefix.
    EXPECT_EQ(r.err.rfind(error_start, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(mention), std::string::npos) << r.err;
  }
  // No usage error gets as far as the lock or ForwardState, so the state file is never created.
  EXPECT_FALSE(fs::exists(state));
  EXPECT_EQ(run({"--thordata", root, "--state", state}).err,
            std::string(kUsage) +
                "varnock-forwarder: error: specify --seed-state (no other modes supported yet)\n");
}

TEST(ForwarderCli, AgeIsReadAsADecimalInteger) {
  test::TempDir tmp;
  const std::string root = tmp.sub("THORDATA"), state = tmp.sub("state.json");
  // A leading zero is not octal: "030" is thirty days.
  for (const auto& [text, shown] : std::vector<std::pair<std::string, std::string>>{
           {"030", "30"}, {" 12 ", "12"}, {"+5", "5"}, {"-3", "-3"}, {"1_000", "1000"}}) {
    SCOPED_TRACE(text);
    const CliRun r =
        run({"--seed-state", "--thordata", root, "--state", state, "--max-age-days", text});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("[seed] max_age  = " + shown + " days\n"), std::string::npos) << r.out;
  }
}

TEST(ForwarderCli, SeedsAndPrintsHeaderProgressAndClosingLines) {
  test::TempDir tmp;
  const std::string root = tmp.sub("THORDATA"), state = tmp.sub("state/forwarded.json");
  test::write_file(tmp.sub("THORDATA/P/UM1/UM1_20240101000000.IDFW"), "one");
  test::write_file(tmp.sub("THORDATA/P/UM1/UM1_20240101000001.IDFH"), "two");

  // The state lies in a folder not yet made, yet the run succeeds and the file reads back with two
  // entries; age 0 skips neither file, though both names date from 2024.
  const CliRun first =
      run({"--seed-state", "--thordata", root, "--state", state, "--max-age-days", "0"});
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.out, "[seed] thordata = " + root + "\n[seed] state    = " + state +
                           "\n[seed] max_age  = 0 days\n"
                           "[seed] state currently has 0 entries\n"
                           "[seed] done.  scanned=2  seeded=2  already_known=0  skipped_too_old=0\n"
                           "[seed] state now has 2 entries\n");
  EXPECT_TRUE(first.err.empty()) << first.err;
  EXPECT_EQ(ForwardState(state).count(), 2u);

  // Options in another order and no age: the default 365 applies, and both files count as
  // already_known, so nothing is added.
  const CliRun second = run({"--state", state, "--thordata", root, "--seed-state"});
  EXPECT_EQ(second.code, 0);
  EXPECT_NE(
      second.out.find("[seed] max_age  = 365 days\n[seed] state currently has 2 entries\n"
                      "[seed] done.  scanned=2  seeded=0  already_known=2  skipped_too_old=0\n"
                      "[seed] state now has 2 entries\n"),
      std::string::npos)
      << second.out;
}

TEST(ForwarderCli, MissingRootStillEndsWithTheClosingLine) {
  test::TempDir tmp;
  const CliRun r =
      run({"--seed-state", "--thordata", tmp.sub("nowhere"), "--state", tmp.sub("s.json")});
  // A missing root is not a failure: the closing line still prints, and the empty state is never
  // written to disk.
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("[seed] thordata root not found: " + tmp.sub("nowhere") +
                       "\n[seed] state now has 0 entries\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(tmp.sub("s.json")));
}

}  // namespace
}  // namespace varnock
