/*
 * Tests the JSON text helpers by building a value, passing it through one helper and comparing the
 * exact text or thrown message. The helpers cover one-line and CRLF-indented layout, ASCII-only
 * string escaping, number forms, a Python-style repr, truthiness, nesting depth, and parsing that
 * refuses a key repeated in one object. Any change in spacing, escape case or key order fails a
 * test.
 */
#include "core/json_text.h"

#include <gtest/gtest.h>

namespace varnock {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ordered_json keeps insertion order, so members appear as they were set, with ", " and ": " as
// separators and empty containers written as [] and {}.
TEST(JsonText, OneLineKeepsMemberOrderAndSeparators) {
  ordered_json doc;
  doc["source_id"] = "PC-1";
  doc["units"] = ordered_json::array({ordered_json{{"b", 1}, {"a", true}}, nullptr});
  doc["log_tail"] = ordered_json::array();
  doc["empty"] = ordered_json::object();
  EXPECT_EQ(json_one_line(doc),
            R"({"source_id": "PC-1", "units": [{"b": 1, "a": true}, null], "log_tail": [], )"
            R"("empty": {}})");
}

TEST(JsonText, EscapesEverythingOutsidePrintableAscii) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a/b", R"("a/b")"},                // solidus stays
      {"q\"b\\", R"("q\"b\\")"},          // quote and backslash
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},  // short escapes
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {"C:\\Daten\\M\xc3\xbcller", R"("C:\\Daten\\M\u00fcller")"},
      {"\xe2\x82\xac", R"("\u20ac")"},            // euro sign, lower-case hex
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},  // beyond U+FFFF: surrogate pair
      {"bad\xff", R"("bad\ufffd")"},              // invalid UTF-8
  };
  for (const auto& c : cases) {
    // Streaming c.in into the failure message shows which case broke.
    EXPECT_EQ(json_one_line(json(c.in)), c.out) << c.in;
  }
}

TEST(JsonText, PrettyCrlfLayout) {
  json doc = {{"version", 1},
              {"forwarded", {{"bb", {{"size", 5}, {"had_report", false}}}, {"aa", json::object()}}},
              {"list", {1, json::array()}}};
  // Plain json keeps object keys sorted, so "forwarded" comes before "list" and "version" whatever
  // order they were given in. The layout indents by two spaces and ends each line with CRLF, with
  // none after the closing brace.
  EXPECT_EQ(json_pretty_crlf(doc),
            "{\r\n"
            "  \"forwarded\": {\r\n"
            "    \"aa\": {},\r\n"
            "    \"bb\": {\r\n"
            "      \"had_report\": false,\r\n"
            "      \"size\": 5\r\n"
            "    }\r\n"
            "  },\r\n"
            "  \"list\": [\r\n"
            "    1,\r\n"
            "    []\r\n"
            "  ],\r\n"
            "  \"version\": 1\r\n"
            "}");
}

TEST(JsonText, NumbersAsJsonWrites) {
  // The largest unsigned value keeps all its digits, and a double without a fraction keeps ".0",
  // so integers and floating values stay distinguishable.
  EXPECT_EQ(json_one_line(ordered_json::array({-3, 18446744073709551615ULL, 2.5, 1.0})),
            "[-3, 18446744073709551615, 2.5, 1.0]");
}

// Quote choice: single quotes by default and double quotes when the text holds only single quotes.
// When it holds both, single quotes are used and the inner one is escaped. Printable non-ASCII
// stays raw, while U+2028 and control bytes are escaped.
TEST(JsonText, PythonRepr) {
  EXPECT_EQ(py_repr_text("abc"), "'abc'");
  EXPECT_EQ(py_repr_text("it's"), "\"it's\"");
  EXPECT_EQ(py_repr_text("both ' and \""), "'both \\' and \"'");
  EXPECT_EQ(py_repr_text("a\nb\tc\\"), "'a\\nb\\tc\\\\'");
  EXPECT_EQ(py_repr_text(std::string("\x00\x7f", 2)), "'\\x00\\x7f'");
  EXPECT_EQ(py_repr_text("M\xc3\xbcller"), "'M\xc3\xbcller'");  // printable stays
  EXPECT_EQ(py_repr_text("\xe2\x80\xa8"), "'\\u2028'");
  EXPECT_EQ(py_repr(json(2)), "2");
  EXPECT_EQ(py_repr(json("2")), "'2'");
  EXPECT_EQ(py_repr(json(nullptr)), "None");
  // Member order follows ordered_json; null is written as None and true as True.
  EXPECT_EQ(py_repr(ordered_json{{"b", true}, {"a", {1, nullptr}}}), "{'b': True, 'a': [1, None]}");
}

}  // namespace
}  // namespace varnock

namespace varnock {
namespace {

TEST(JsonText, TruthAndDepth) {
  using nlohmann::json;
  // Empty containers, the empty string, zero and null are falsy. A non-empty container is truthy
  // even when it holds only a falsy element, and the string "0" is truthy.
  for (const json& v :
       {json(nullptr), json(false), json(0), json(0.0), json(""), json::array(), json::object()}) {
    EXPECT_FALSE(json_truthy(v)) << v.dump();
  }
  for (const json& v : {json(true), json(2), json(-1), json(0.5), json("0"), json::array({0}),
                        json::object({{"a", nullptr}})}) {
    EXPECT_TRUE(json_truthy(v)) << v.dump();
  }
  // Depth counts containers: outer array 1, object 2, inner array 3, so it is not deeper than 3.
  // Wrapping 2 in one more array in the next case reaches 4.
  EXPECT_FALSE(json_nests_deeper_than(json::parse("[[1], {\"a\": [2]}]"), 3));
  EXPECT_TRUE(json_nests_deeper_than(json::parse("[[1], {\"a\": [[2]]}]"), 3));
  // A scalar has depth 0, so it is not deeper than 0.
  EXPECT_FALSE(json_nests_deeper_than(json(5), 0));
}

// A key named twice in one object is refused at any depth; the same key in sibling or nested
// objects is not a repeat.
TEST(JsonText, RepeatedKeysAreRefused) {
  const struct {
    const char* text;
    const char* repeated;  // nullptr: accepted
  } cases[] = {
      {R"({"version":"0.4.9","version":"0.5.0"})", "version"},
      {R"({"assets":[{"sha256":"a"},{"name":"x","name":"y"}]})", "name"},
      {R"({"a":{"b":1},"c":{"b":2},"b":{"a":{"a":3}}})", nullptr},
      {R"([{"k":1},{"k":2}])", nullptr},
      {R"({"a\u0000b":1,"a\u0000b":2})", "a\\u0000b"},
  };
  // Accepted texts must parse to the same value as the library's own parser, in both plain and
  // ordered form.
  for (const auto& c : cases) {
    if (c.repeated == nullptr) {
      EXPECT_EQ(parse_json_unique_keys(c.text), nlohmann::json::parse(c.text)) << c.text;
      EXPECT_EQ(parse_ordered_json_unique_keys(c.text), nlohmann::ordered_json::parse(c.text));
      continue;
    }
    for (const bool ordered : {false, true}) {
      try {
        if (ordered) {
          parse_ordered_json_unique_keys(c.text);
        } else {
          parse_json_unique_keys(c.text);
        }
        // Reached only when no exception was thrown.
        ADD_FAILURE() << "accepted " << c.text;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("the key \"") + c.repeated + "\" appears twice in one object");
      }
    }
  }
  // A syntax error still surfaces as the library's own exception type, not as runtime_error.
  EXPECT_THROW(parse_json_unique_keys("{\"a\":"), nlohmann::json::exception);
}

}  // namespace
}  // namespace varnock
