// The help texts' arrows ("→") need a face that has them: the message font of Wine (its own
// Tahoma) draws a box instead.
#include "settings_dialog/win32/settings_window_win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace varnock {
namespace {

// The pixels of one character drawn black on white in `face`.
std::vector<COLORREF> drawn(const std::wstring& face, wchar_t c) {
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 40, 40);
  ReleaseDC(nullptr, screen);
  const HGDIOBJ old_bitmap = SelectObject(dc, bitmap);
  LOGFONTW lf{};
  lf.lfHeight = -28;
  lf.lfCharSet = DEFAULT_CHARSET;
  face.copy(lf.lfFaceName, LF_FACESIZE - 1);
  HFONT font = CreateFontIndirectW(&lf);
  const HGDIOBJ old_font = SelectObject(dc, font);
  RECT all{0, 0, 40, 40};
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  SetTextColor(dc, RGB(0, 0, 0));
  SetBkMode(dc, TRANSPARENT);
  TextOutW(dc, 2, 2, &c, 1);
  std::vector<COLORREF> pixels;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) pixels.push_back(GetPixel(dc, x, y));
  }
  SelectObject(dc, old_font);
  SelectObject(dc, old_bitmap);
  DeleteObject(font);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return pixels;
}

TEST(HelpTextFace, DrawsTheArrowsInAFaceThatHasThem) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0));
  const std::wstring message_face = metrics.lfMessageFont.lfFaceName;
  // A face that is not installed is never taken at its word.
  for (const std::wstring& asked : {message_face, std::wstring(L"No Such Face 41")}) {
    const std::wstring face = help_text_face(asked);
    SCOPED_TRACE(std::string(face.begin(), face.end()));
    ASSERT_FALSE(face.empty()) << "no installed face has the arrow";
    EXPECT_NE(face, L"No Such Face 41");
    // Drawn, the arrow is a glyph of its own, not the box every missing character gets.
    EXPECT_NE(drawn(face, L'\u2192'), drawn(face, L'\uFFFF'));
    EXPECT_NE(drawn(face, L'\u2192'), drawn(face, L'-'));
    // A face that has the arrows is kept: the system's own font wherever it can serve.
    EXPECT_EQ(help_text_face(face), face);
  }
}

}  // namespace
}  // namespace varnock
