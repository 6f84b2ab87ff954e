/*
 * Checks SHA-256 against the known digest of "abc", and checks that random_hex gives lower-case
 * hex of the asked length.
 */
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <array>

namespace varnock {
namespace {

TEST(Digest, Sha256AndRandom) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a", 1);
  // Feeding the input in two updates must give the same digest as hashing it in one call.
  h.update("bc", 2);
  EXPECT_EQ(h.hex_digest(), sha256_hex("abc"));
  const auto r1 = random_hex(8), r2 = random_hex(8);
  EXPECT_EQ(r1.size(), 16u);
  EXPECT_EQ(r1.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two 8-byte draws match only with a chance of 2^-64.
  EXPECT_NE(r1, r2);
}

TEST(Digest, HexIsTwoLowerCaseDigitsPerByteInOrder) {
  const std::array<unsigned char, 4> bytes{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(lower_hex(bytes), "000fa0ff");
  std::string out = "x";
  append_lower_hex(out, bytes);
  EXPECT_EQ(out, "x000fa0ff");
  EXPECT_EQ(lower_hex({}), "");
}

}  // namespace
}  // namespace varnock
