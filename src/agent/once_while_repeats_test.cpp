/*
 * Checks the round rule, where a key missed for a whole round is dropped silently, and the custom
 * reason comparer together with explicit ending.
 */
#include "agent/once_while_repeats.h"

#include <gtest/gtest.h>

namespace varnock {
namespace {

using Change = OnceWhileRepeats::Change;

TEST(OnceWhileRepeats, ConditionsSeenInRoundsAreToldWhenTheyComeBackAfterARoundWithout) {
  OnceWhileRepeats warnings;
  EXPECT_EQ(warnings.holds("a"), Change::Started);
  EXPECT_EQ(warnings.holds("a"), Change::None);
  EXPECT_EQ(warnings.holds("b"), Change::Started);
  warnings.end_round();
  EXPECT_EQ(warnings.holds("a"), Change::None);  // still there: not told again
  warnings.end_round();                          // "b" was not seen in that round: it ended
  EXPECT_EQ(warnings.holds("b"), Change::Started);
  EXPECT_EQ(warnings.holds("a"), Change::None);
  warnings.end_round();
  // Two rounds without "a": the first clears its seen flag and the second erases it, so ended
  // finds nothing and holds starts it again.
  warnings.end_round();
  EXPECT_FALSE(warnings.ended("a"));
  EXPECT_EQ(warnings.holds("a"), Change::Started);
}

TEST(OnceWhileRepeats, AReasonIsReplacedOnlyWhenItTellsSomethingElse) {
  OnceWhileRepeats paused(
      [](const std::string& a, const std::string& b) { return a.substr(0, 4) == b.substr(0, 4); });
  EXPECT_EQ(paused.holds("primary", "busy 1"), Change::Started);
  EXPECT_EQ(paused.holds("primary", "busy 2"), Change::None);
  EXPECT_EQ(paused.holds("mirror", "busy 2"), Change::Started);
  EXPECT_EQ(paused.holds("primary", "gone"), Change::ReasonChanged);
  EXPECT_EQ(paused.holds("primary", "gone"), Change::None);
  EXPECT_TRUE(paused.ended("primary"));
  // Ending twice: the first erase removed the entry, so the second reports false.
  EXPECT_FALSE(paused.ended("primary"));
  EXPECT_EQ(paused.holds("primary", "gone"), Change::Started);
}

}  // namespace
}  // namespace varnock
