/*
 * Tests the Win32 tray's pure helpers without making a window: cutting a tooltip to the
 * notification buffer, turning an IconImage into Windows colour and mask bytes, building an HICON,
 * and escaping menu text. Each test calls one function and checks its output directly.
 */
#include "tray/win32/watcher_tray_win32.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <iterator>

namespace varnock {
namespace {

TEST(ShellTooltip, FitsTheSystemBufferWithoutSplittingACharacter) {
  struct Case {
    std::string text;
    size_t capacity;
    std::wstring expected;
  };
  const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E, two UTF-16 units
  // With capacity 7 at most 6 units fit: "abcdefg" keeps five letters plus "…". After "abcd" the
  // fifth unit would be the clef's first surrogate, so the whole pair is dropped and "abcd…" is
  // five units. After "abc" the pair fills units four and five, and "…" is the sixth.
  const Case cases[] = {
      {"Varnock \xE2\x80\x94 Starting...", 128, L"Varnock \u2014 Starting..."},
      {"line one\nline two", 128, L"line one\nline two"},  // two lines stay two lines
      {"abcdef", 7, L"abcdef"},                            // exactly full
      {"abcdefg", 7, L"abcde\u2026"},
      {"abcd" + clef + "xyz", 7, L"abcd\u2026"},  // the cut would fall inside the pair
      {"abc" + clef + "xyz", 7, L"abc\xD834\xDD1E\u2026"},
  };
  for (const Case& c : cases) {
    const std::wstring tip = shell_tooltip(c.text, c.capacity);
    EXPECT_EQ(tip, c.expected) << c.text;
    // Every result must leave room for the terminator, so its size is strictly below the capacity.
    EXPECT_LT(tip.size(), c.capacity) << c.text;
  }
}

TEST(ShellTooltip, LongErrorTextFitsNotifyIconData) {
  const std::string text = "Varnock \xE2\x80\x94 Error \xE2\x80\x94 " + std::string(300, 'x');
  // The capacity comes from the real szTip array, so the test follows the SDK's buffer size
  // instead of a fixed number.
  const size_t capacity = std::size(NOTIFYICONDATAW{}.szTip);
  const std::wstring tip = shell_tooltip(text, capacity);
  // The 300 letters overflow, so the tip fills every unit except the terminator's.
  EXPECT_EQ(tip.size(), capacity - 1);
  EXPECT_EQ(tip.substr(0, 10), L"Varnock \u2014 ");
  EXPECT_EQ(tip.back(), L'\u2026');
}

TEST(IconBits, SwapsToBlueGreenRedAndMasksTransparentPixels) {
  const IconImage image = make_icon("ok");
  const IconBits bits = icon_bits(image);
  ASSERT_EQ(bits.bgra.size(), image.rgba.size());
  // A 64-pixel row at one bit a pixel is 8 bytes, already a multiple of 16 bits, so 64 rows take
  // 512 bytes with no padding.
  ASSERT_EQ(bits.mask.size(), 64u / 8 * 64);
  // Reads pixel (x, y)'s mask bit: rows are 8 bytes apart, and the leftmost pixel of each byte is
  // its most significant bit.
  auto masked = [&](int x, int y) { return (bits.mask[y * 8 + x / 8] >> (7 - x % 8)) & 1; };
  // The centre is opaque green (60, 200, 80); the corner is transparent and masked.
  const uint8_t* centre = &bits.bgra[(32 * 64 + 32) * 4];
  EXPECT_EQ(centre[0], 80);
  EXPECT_EQ(centre[1], 200);
  EXPECT_EQ(centre[2], 60);
  EXPECT_EQ(centre[3], 255);
  EXPECT_EQ(masked(32, 32), 0);
  // bgra[3] is the alpha of pixel (0, 0), the top-left corner.
  EXPECT_EQ(bits.bgra[3], 0);
  EXPECT_EQ(masked(0, 0), 1);
  EXPECT_EQ(masked(63, 63), 1);
  // Every pixel's mask bit agrees with its alpha.
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      ASSERT_EQ(masked(x, y), image.pixel(x, y)[3] == 0 ? 1 : 0) << x << "," << y;
    }
  }
}

TEST(IconBits, OddSizesPadMaskRowsToSixteenBits) {
  // 20 pixels need 20 bits a row, padded to 32 bits (4 bytes), so 20 rows give an 80-byte mask.
  IconImage image{20, std::vector<uint8_t>(20 * 20 * 4, 0)};
  const IconBits bits = icon_bits(image);
  EXPECT_EQ(bits.mask.size(), 4u * 20);
}

TEST(MakeHicon, GivesAnIconOfTheImageSizeWithAlpha) {
  HICON icon = make_hicon(make_icon("error"));
  ASSERT_NE(icon, nullptr);
  ICONINFO info{};
  // GetIconInfo hands back bitmaps that the caller must delete, which the end of the test does.
  ASSERT_TRUE(GetIconInfo(icon, &info));
  BITMAP colour{};
  ASSERT_TRUE(GetObjectW(info.hbmColor, sizeof colour, &colour));
  EXPECT_EQ(colour.bmWidth, 64);
  EXPECT_EQ(colour.bmHeight, 64);
  // 32 bits a pixel is the colour format that carries alpha.
  EXPECT_EQ(colour.bmBitsPixel, 32);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  DestroyIcon(icon);
}

TEST(MenuItemText, DoublesAmpersandsSoNoneBecomesAMnemonic) {
  // Each "&" is doubled, so "R&D" is shown as written instead of underlining the "D".
  EXPECT_EQ(menu_item_text("Error \xE2\x80\x94 R&D share"), L"Error \u2014 R&&D share");
  EXPECT_EQ(menu_item_text("Exit"), L"Exit");
}

}  // namespace
}  // namespace varnock
