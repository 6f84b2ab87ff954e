/*
 * Checks the text helpers one by one: trimming that counts white space beyond ASCII, lowering of
 * ASCII capitals only, parsing of whole numbers with optional underscores, whole-file reads that
 * refuse a byte order mark, JSON error text without the library's prefix, and cutting outside text
 * to one bounded line. The file reads write real files under a temporary folder.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "temp_dir.h"

namespace varnock {
namespace {

TEST(Text, TrimCountsUnicodeWhiteSpace) {
  // Only the ends are cut, so the inner space in "a b" survives, an all-space string becomes empty
  // and a single character is unchanged.
  EXPECT_EQ(trim_text(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim_text("   "), "");
  EXPECT_EQ(trim_text("x"), "x");
  // White space beyond ASCII, as an address pasted from a web page or a mail may carry it.
  const std::string nbsp = "\xc2\xa0", ideographic = "\xe3\x80\x80", next_line = "\xc2\x85",
                    narrow_nbsp = "\xe2\x80\xaf", en_quad = "\xe2\x80\x80";
  EXPECT_EQ(trim_text(nbsp + "http://q" + ideographic), "http://q");
  // \x1c at the front is also cut, while the inner no-break space between a and b stays because
  // only the ends are trimmed.
  EXPECT_EQ(trim_text("\x1c" + next_line + " a" + nbsp + "b " + narrow_nbsp), "a" + nbsp + "b");
  EXPECT_EQ(trim_text(nbsp + en_quad), "");
  // Not white space: a zero-width space; invalid bytes stay as they are.
  EXPECT_EQ(trim_text("\xe2\x80\x8bx"), "\xe2\x80\x8bx");
  // An invalid byte is not white space, so trimming stops at it, but the ASCII spaces around it
  // still go.
  EXPECT_EQ(trim_text(" \xff "), "\xff");
}

TEST(Text, AsciiLowerLeavesEverythingButCapitalsAlone) {
  // Only A to Z change; the hyphen and the multibyte tail pass through byte for byte.
  EXPECT_EQ(ascii_lower("GiTeA URL-\xc3\x84"), "gitea url-\xc3\x84");
}

TEST(Text, WholeNumbers) {
  // Each case gives the input, whether underscores may separate digits, whether it parses, the
  // int64 value when it fits, and the text plain() gives, with no plus sign and no leading zeros.
  struct Case {
    const char* text;
    bool underscores;
    bool valid;
    std::optional<int64_t> value;
    const char* plain;
  };
  // A number beyond int64 still parses with value nullopt, and plain() keeps its digits:
  // -000099999999999999999999 gives -99999999999999999999. An underscore must sit between two
  // digits, so a leading, trailing or doubled one, or one after the sign, fails.
  const Case cases[] = {
      {"60", false, true, 60, "60"},
      {"+7", false, true, 7, "7"},
      {"-007", false, true, -7, "-7"},
      {"-0", false, true, 0, "0"},
      {"9223372036854775807", false, true, INT64_MAX, "9223372036854775807"},
      {"-9223372036854775808", false, true, INT64_MIN, "-9223372036854775808"},
      {"9223372036854775808", false, true, std::nullopt, "9223372036854775808"},
      {"-000099999999999999999999", false, true, std::nullopt, "-99999999999999999999"},
      {"", false, false, std::nullopt, ""},
      {"-", false, false, std::nullopt, ""},
      {" 6", false, false, std::nullopt, ""},
      {"6.0", false, false, std::nullopt, ""},
      {"0x10", false, false, std::nullopt, ""},
      {"1_000", false, false, std::nullopt, ""},
      {"1_000", true, true, 1000, "1000"},
      {"1__000", true, false, std::nullopt, ""},
      {"_1", true, false, std::nullopt, ""},
      {"1_", true, false, std::nullopt, ""},
      {"-_1", true, false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto n = parse_whole_number(c.text, {.underscores_between_digits = c.underscores});
    ASSERT_EQ(n.has_value(), c.valid);
    if (!n) continue;
    EXPECT_EQ(n->value, c.value);
    EXPECT_EQ(n->plain(), c.plain);
  }
}

// A leading byte order mark fails the read with byte_order_mark set and no bytes kept; a missing
// file reports no_such_file_or_directory, and a folder path is not ok.
TEST(Text, WholeFileRefusesAByteOrderMark) {
  test::TempDir dir;
  test::write_file(dir.sub("plain.json"), "{}");
  test::write_file(dir.sub("bom.json"), "\xEF\xBB\xBF{}");
  const WholeFile plain = read_whole_file(dir.sub("plain.json"));
  EXPECT_TRUE(plain.ok());
  EXPECT_EQ(plain.bytes, "{}");
  const WholeFile bom = read_whole_file(dir.sub("bom.json"));
  EXPECT_FALSE(bom.ok());
  EXPECT_TRUE(bom.byte_order_mark);
  EXPECT_EQ(bom.bytes, "");
  const WholeFile missing = read_whole_file(dir.sub("missing.json"));
  EXPECT_EQ(missing.error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(read_whole_file(dir.str()).ok());
}

TEST(Text, JsonErrorWithoutTheLibrarysPrefix) {
  try {
    // An unclosed object, so the library throws a parse error.
    [[maybe_unused]] const auto doc = nlohmann::json::parse("{");
    FAIL() << "parsed";
  } catch (const nlohmann::json::exception& e) {
    // The library's own prefix is dropped from what(), so the text starts at the parse error
    // itself; text without that prefix comes back unchanged.
    const std::string text = json_error_text(e.what());
    EXPECT_TRUE(text.starts_with("parse error at line 1")) << text;
  }
  EXPECT_EQ(json_error_text("plain words"), "plain words");
}

// Outside text keeps to one line and a bounded length, and says how long it was.
TEST(Text, CutOutsideText) {
  // max counts characters, not bytes: six bytes making three characters, cut at 2, keep two whole
  // characters. Cut text gets an ellipsis and the full length in characters, CR and LF each become
  // a space, and an invalid byte is replaced by a three-byte sequence.
  const struct {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"1.2.3", 5, "1.2.3"},
      {"1.2.34", 5, "1.2.3\u2026 (6 characters)"},
      {"line one\r\nline two\n", 300, "line one  line two "},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2,
       "\xc3\xa9\xc3\xa9\u2026 (3 characters)"},  // never mid-character
      {"ab\xff", 300, "ab\xef\xbf\xbd"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cut_outside_text(c.in, c.max), c.out);
  }
  // With the default limit kOutsideTextChars, a million characters are cut to that many, and the
  // note gives the full count.
  const std::string huge(1'000'000, 'x');
  const std::string cut = cut_outside_text(huge);
  EXPECT_EQ(cut, std::string(kOutsideTextChars, 'x') + "\u2026 (1000000 characters)");
}

}  // namespace
}  // namespace varnock
