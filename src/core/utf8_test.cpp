#include "core/utf8.h"

#include <gtest/gtest.h>

#include "core/json_text.h"

namespace varnock {
namespace {

constexpr char32_t kBad = 0xFFFD;

std::u32string decode_all(std::string_view bytes, Utf8Form form) {
  std::u32string out;
  size_t i = 0;
  while (i < bytes.size()) out += decode_utf8(bytes, i, form);
  return out;
}

// The same text fed to the piecewise check one byte at a time.
bool valid_byte_by_byte(std::string_view bytes) {
  Utf8Check check;
  for (const char c : bytes) check.feed(std::string_view(&c, 1));
  return check.valid();
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::u32string strict;
  std::u32string generalized;  // empty: as strict
};

// One U+FFFD per maximal invalid subpart, as Python's bytes.decode("utf-8", "replace").
const DecodeCase kDecodeCases[] = {
    {"Ascii", "a~", U"a~", U""},
    {"TwoBytes", "\xc3\xbc", U"\u00fc", U""},
    {"ThreeBytes", "\xe2\x82\xac", U"\u20ac", U""},
    {"FourBytes", "\xf0\x9f\x98\x80", U"\U0001F600", U""},
    {"LargestCodePoint", "\xf4\x8f\xbf\xbf", U"\U0010FFFF", U""},
    {"LastBeforeSurrogates", "\xed\x9f\xbf", U"\uD7FF", U""},
    {"LiteralReplacement", "\xef\xbf\xbd", U"\uFFFD", U""},
    {"OverlongTwo", "\xc0\xaf", {kBad, kBad}, U""},
    {"OverlongTwoC1", "\xc1\xbf", {kBad, kBad}, U""},
    {"OverlongThree", "\xe0\x80\xaf", {kBad, kBad, kBad}, U""},
    {"OverlongFour", "\xf0\x80\x80\xaf", {kBad, kBad, kBad, kBad}, U""},
    {"HighSurrogate", "\xed\xa0\x80", {kBad, kBad, kBad}, {0xD800}},
    {"LowSurrogate", "x\xed\xbf\xbf", {U'x', kBad, kBad, kBad}, {U'x', 0xDFFF}},
    {"SurrogatePairAsTwo", "\xed\xa0\xbd\xed\xb8\x80", std::u32string(6, kBad), {0xD83D, 0xDE00}},
    {"TruncatedTwo", "\xc3", {kBad}, U""},
    {"TruncatedThree", "\xe2\x82z", {kBad, U'z'}, U""},
    {"TruncatedFour", "\xf0\x9f\x98", {kBad}, U""},
    {"TruncatedSurrogate", "\xed\xa0", {kBad, kBad}, {kBad}},
    {"BeyondLargestF4", "\xf4\x90\x80\x80", {kBad, kBad, kBad, kBad}, U""},
    {"BeyondLargestF5", "\xf5\x80\x80\x80", {kBad, kBad, kBad, kBad}, U""},
    {"NeverLeads", "\xfe\xff", {kBad, kBad}, U""},
    {"LoneContinuation", "a\x80z", {U'a', kBad, U'z'}, U""},
};

TEST(Utf8, DecodesEachCaseInBothForms) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    const std::u32string& generalized = c.generalized.empty() ? c.strict : c.generalized;
    EXPECT_EQ(decode_all(c.bytes, Utf8Form::kStrict), c.strict);
    EXPECT_EQ(decode_all(c.bytes, Utf8Form::kGeneralized), generalized);
    EXPECT_EQ(utf8_to_code_points(c.bytes), c.strict);
    // Valid exactly when decoding replaced nothing; whole or fed in single bytes.
    const bool valid = c.strict.find(kBad) == std::u32string::npos || c.bytes == "\xef\xbf\xbd";
    EXPECT_EQ(is_valid_utf8(c.bytes), valid);
    EXPECT_EQ(valid_byte_by_byte(c.bytes), valid);
    // What the generalized form decoded, it encodes back to the same bytes.
    if (generalized.find(kBad) == std::u32string::npos) {
      EXPECT_EQ(code_points_to_utf8(generalized), c.bytes);
    }
  }
}

TEST(Utf8, CheckKeepsSequencesSplitAcrossPieces) {
  Utf8Check check;
  check.feed("a\xf0\x9f");
  EXPECT_FALSE(check.valid());  // open sequence
  check.feed("\x98");
  check.feed("\x80");
  EXPECT_TRUE(check.valid());
  check.feed("\xe2\x82");
  check.feed("z");
  EXPECT_FALSE(check.valid());
  check.feed("\xac");  // an error stays
  EXPECT_FALSE(check.valid());
}

// A surrogate in the text is its own \u escape in the generalized form (what the forward state
// writes back) and invalid input in the strict one (what the agent sends); the rest is shared.
TEST(Utf8, JsonStringInBothForms) {
  struct Case {
    std::string in, strict, generalized;
  };
  const Case cases[] = {
      {"\xed\xa0\x80.IDFW", R"("\ufffd\ufffd\ufffd.IDFW")", R"("\ud800.IDFW")"},
      {"x\xed\xbf\xbf", R"("x\ufffd\ufffd\ufffd")", R"("x\udfff")"},
      {"\xed\xa0\xbd\xed\xb8\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")",
       R"("\ud83d\ude00")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")", R"("\udbff\udfff")"},
      {"M\xc3\xbcller \"q\"\\\t", R"("M\u00fcller \"q\"\\\t")", R"("M\u00fcller \"q\"\\\t")"},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")", R"("bad\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string strict, generalized;
    append_json_string(strict, c.in);
    append_json_string(generalized, c.in, Utf8Form::kGeneralized);
    EXPECT_EQ(strict, c.strict);
    EXPECT_EQ(generalized, c.generalized);
  }
}

TEST(Utf8, Helpers) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xbc \xef\xbf\xbd"));
  EXPECT_TRUE(is_valid_utf8(""));
  // One replacement per maximal invalid subpart, as Python's errors="replace".
  EXPECT_EQ(utf8_replace_invalid("a\xe2\x82z\xff"), "a\xef\xbf\xbdz\xef\xbf\xbd");
  EXPECT_EQ(utf8_replace_invalid("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(utf8_prefix("\xc3\xbc\xc3\xbc\xc3\xbc", 2), "\xc3\xbc\xc3\xbc");
  EXPECT_EQ(utf8_prefix("a\xe2\x82z", 2), "a\xef\xbf\xbd");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  std::string surrogate;
  append_utf8(surrogate, 0xDC00);
  EXPECT_EQ(surrogate, "\xed\xb0\x80");
}

}  // namespace
}  // namespace varnock
