/*
 * Tests check how format_diag renders each argument type in its placeholders, that a DiagCapture
 * collects messages at every level and hands the previous capture back when it goes out of scope,
 * and that with no capture only warnings reach standard error, one line each.
 */
#include "forwarder/diagnostics.h"

#include <gtest/gtest.h>

namespace varnock {
namespace {

TEST(Diagnostics, FormatsPrintfStylePlaceholders) {
  EXPECT_EQ(format_diag("failed to load forward state from %s: %s", {"/x/state.json", "boom"}),
            "failed to load forward state from /x/state.json: boom");
  // A null argument under %r prints as None, while a number prints plainly.
  EXPECT_EQ(format_diag("got %r, want %d", {nullptr, 1}), "got None, want 1");
  EXPECT_EQ(format_diag("got %r, want %d", {2, 1}), "got 2, want 1");
  // A text holding a single quote is wrapped in double quotes under %r.
  EXPECT_EQ(format_diag("got %r", {"it's"}), "got \"it's\"");
  // A newline is shown escaped, inside single quotes.
  EXPECT_EQ(format_diag("got %r", {"a\nb"}), "got 'a\\nb'");
  EXPECT_EQ(format_diag("%s %s %s", {true, nullptr, 1.5}), "True None 1.5");
  // %d cuts 99.9 down to 99 and turns false into 0; %% gives one percent sign.
  EXPECT_EQ(format_diag("%d%% of %d", {99.9, false}), "99% of 0");
  // Unknown conversions and missing arguments stay as written.
  EXPECT_EQ(format_diag("%x %s %s", {"a"}), "%x a %s");
  EXPECT_EQ(format_diag("trailing %", {}), "trailing %");
}

TEST(Diagnostics, CaptureSeesEveryLevelAndRestoresThePreviousSink) {
  DiagCapture outer;
  {
    DiagCapture inner;
    forwarder_warning("w %d", 1);
    forwarder_info("i %s", "x");
    forwarder_debug("d");
    EXPECT_EQ(inner.warnings(), std::vector<std::string>{"w 1"});
    EXPECT_EQ(inner.texts(DiagLevel::Info), std::vector<std::string>{"i x"});
    EXPECT_EQ(inner.texts(DiagLevel::Debug), std::vector<std::string>{"d"});
  }
  // The inner capture is gone by now, so the warning must land in the outer one.
  forwarder_warning("after");
  EXPECT_EQ(outer.warnings(), std::vector<std::string>{"after"});
}

TEST(Diagnostics, WithoutSinkOnlyWarningsReachStandardError) {
  ::testing::internal::CaptureStderr();
  // Info and debug messages are dropped when nothing captures them.
  forwarder_info("not shown");
  forwarder_debug("not shown either");
  forwarder_warning("forward scan: thordata root not found: %s", "/nowhere");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "forward scan: thordata root not found: /nowhere\n");
}

}  // namespace
}  // namespace varnock
