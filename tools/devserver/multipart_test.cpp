/*
 * Tests multipart_boundary on accepted and refused Content-Type values. Tests parse_multipart on a
 * two-file upload with awkward binary data, and on tolerated variations: a preamble, an epilogue,
 * padding after a boundary and empty data. Each broken framing case must yield an error. The
 * helpers build parts as a client sends them, each ending in the CR LF that the next delimiter
 * line takes.
 */
#include "devserver/multipart.h"

#include <gtest/gtest.h>

namespace varnock::devserver {
namespace {

const std::string kBoundary = "----VarnockBoundary0123456789abcdef";

std::string part(const std::string& name, const std::string& filename, const std::string& type,
                 const std::string& data) {
  // The final CR LF is not data: it belongs to the delimiter that follows, whether that is the
  // next part or closing().
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
         "\"; filename=\"" + filename + "\"\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n";
}

std::string closing() { return "--" + kBoundary + "--\r\n"; }

TEST(MultipartBoundary, ReadsTheParameterOfFormDataOnly) {
  // Each row pairs a value with the boundary expected, or nullopt. Rows cover a case-insensitive
  // type, no space after ';', a quoted boundary holding a space and ';', and a key in upper case.
  // Refused rows include an empty boundary and another multipart subtype.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"multipart/form-data; boundary=" + kBoundary, kBoundary},
      {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=xyz", "xyz"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/mixed; boundary=xyz", std::nullopt},
      {"application/json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(multipart_boundary(value), expected) << value;
}

TEST(ParseMultipart, ReadsTheUploadOfAnEventWithItsReport) {
  // Binary data with everything that could confuse a parser: CR LF, dashes, NUL, a near-boundary.
  const std::string binary = std::string("\x00\x01\r\n--\r\n--", 10) + "--" + kBoundary.substr(1);
  const std::string body =
      part("files", "UM11719_20231219163444.IDFW", "application/octet-stream", binary) +
      part("files", "UM11719_20231219163444.IDFW.txt", "text/plain", "Peak: 1.2\r\n\r\n") +
      closing();
  const MultipartResult r = parse_multipart(body, kBoundary);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.parts.size(), 2u);
  EXPECT_EQ(r.parts[0].name, "files");
  EXPECT_EQ(r.parts[0].filename, "UM11719_20231219163444.IDFW");
  EXPECT_EQ(r.parts[0].content_type, "application/octet-stream");
  // Compared byte for byte: the NUL and line breaks inside the data must survive.
  EXPECT_EQ(r.parts[0].data, binary);
  EXPECT_EQ(r.parts[1].filename, "UM11719_20231219163444.IDFW.txt");
  EXPECT_EQ(r.parts[1].content_type, "text/plain");
  // A blank line inside the data does not end the part; only the delimiter does.
  EXPECT_EQ(r.parts[1].data, "Peak: 1.2\r\n\r\n");
}

TEST(ParseMultipart, ToleratesPreambleEpilogueAndEmptyParts) {
  // The body has a preamble, an unquoted name, a header name in lower case, and spaces after a
  // boundary line. It also has a part without filename or Content-Type, and an epilogue after the
  // closing delimiter.
  const std::string body =
      "preamble\r\n" + part("files", "a.IDFH", "text/plain", "") + "--" + kBoundary +
      "  \r\ncontent-disposition: form-data; name=note\r\n\r\nhi\r\n" + closing() + "epilogue";
  const MultipartResult r = parse_multipart(body, kBoundary);
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.parts.size(), 2u);
  EXPECT_EQ(r.parts[0].data, "");
  EXPECT_EQ(r.parts[1].name, "note");
  // No filename parameter leaves filename unset, and no Content-Type keeps the text/plain default.
  EXPECT_EQ(r.parts[1].filename, std::nullopt);
  EXPECT_EQ(r.parts[1].content_type, "text/plain");
  EXPECT_EQ(r.parts[1].data, "hi");
}

TEST(ParseMultipart, RejectsBrokenFraming) {
  const std::string one = part("files", "a.IDFH", "application/octet-stream", "data");
  // Cutting one's trailing CR LF leaves the data followed directly by "--" and the boundary, so no
  // delimiter is ever found. The "X" case has text after the boundary before its line break.
  const std::pair<const char*, std::string> cases[] = {
      {"no closing boundary", one},
      {"closing boundary without its line break before it",
       one.substr(0, one.size() - 2) + closing()},
      {"boundary line not ended",
       "--" + kBoundary + "X\r\n" + one.substr(kBoundary.size() + 4) + closing()},
      {"no boundary at all", "just some bytes"},
      {"part without disposition",
       "--" + kBoundary + "\r\nContent-Type: text/plain\r\n\r\nx\r\n" + closing()},
      {"header without colon",
       "--" + kBoundary + "\r\nContent-Disposition form-data\r\n\r\nx\r\n" + closing()},
      {"not form-data", "--" + kBoundary +
                            "\r\nContent-Disposition: attachment; name=\"f\"\r\n\r\nx\r\n" +
                            closing()},
      {"part without headers", "--" + kBoundary + "\r\nx\r\n" + closing()},
  };
  // Only failure is checked, not which message the error holds.
  for (const auto& [name, body] : cases) {
    const MultipartResult r = parse_multipart(body, kBoundary);
    EXPECT_FALSE(r.ok()) << name;
  }
}

}  // namespace
}  // namespace varnock::devserver
