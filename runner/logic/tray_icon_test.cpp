/*
 * Checks the bolt's geometry first and then the pixels rendered from it. The placement test
 * compares vertices, containment and distance with hand-computable values, and the pixel table
 * pins exact colours and alphas for the connected, busy and idle looks at two sizes. The last test
 * covers the ignored accent alpha, transparent corners and rejected sizes.
 */
#include "runner/logic/tray_icon.hpp"

#include <gtest/gtest.h>

namespace vexo::runner::logic {
namespace {

std::uint32_t At(const std::vector<std::uint32_t>& px, int n, int x, int y) {
  // Rows are stored one after another without padding. The index is not checked, so callers
  // confirm the size of the vector first.
  return px[static_cast<std::size_t>(y * n + x)];
}

TEST(TrayIcon, Placement) {
  const auto g16 = PlaceGlyph(16);
  EXPECT_NEAR(g16.v[2].x, 4.75f, 1e-4f);   // leftmost
  EXPECT_NEAR(g16.v[6].x, 11.25f, 1e-4f);  // rightmost
  EXPECT_NEAR(g16.v[3].y, 1.5f, 1e-4f);    // top
  EXPECT_NEAR(g16.v[0].y, 14.5f, 1e-4f);   // bottom
  const auto g32 = PlaceGlyph(32);
  EXPECT_NEAR(g32.v[2].x, 8.75f, 1e-4f);
  EXPECT_NEAR(g32.v[6].x, 23.25f, 1e-4f);
  EXPECT_NEAR(g32.v[3].y, 1.5f, 1e-4f);
  EXPECT_NEAR(g32.v[7].y, 30.5f, 1e-4f);
  // The margin of 1.5 pixels at top and bottom must not grow with the icon.
  for (int n : {16, 20, 24, 32, 48}) {
    const auto g = PlaceGlyph(n);
    EXPECT_NEAR(g.v[3].y, 1.5f, 1e-4f) << n;
    EXPECT_NEAR(g.v[0].y, n - 1.5f, 1e-4f) << n;
  }
  EXPECT_TRUE(GlyphContains(g16, 8.5f, 7.5f));
  EXPECT_FALSE(GlyphContains(g16, 1.f, 1.f));
  // This point is the leftmost vertex itself: y = 14 * 13/18 - 2/3 = 9.444.
  EXPECT_NEAR(DistanceToGlyphOutline(g16, 4.75f, 9.444f), 0.f, 1e-3f);
}

struct PixelCase {
  int n;
  bool connected, busy, light;
  int x, y;
  std::uint32_t want;
};

TEST(TrayIcon, PixelTable) {
  constexpr std::uint32_t A = 0x2bf3a3;  // the default accent's colour bytes
  // Alphas follow from the 16 samples per pixel. Busy at (8,2) has 12 of them inside: 0.75 * 0.55
  // * 255 rounds to 105. Connected at (9,1) has 4 inside and lies 0.056 from the outline, so 0.25
  // + 0.75 * 0.418 gives 144. A fully transparent pixel still carries its colour bytes, which is
  // why some rows expect A alone.
  const PixelCase cases[] = {
      // 16 px, connected: solid inside, glow outside fading to nothing.
      {16, true, false, false, 8, 3, 0xFF000000 | A},
      {16, true, false, false, 9, 1, (144u << 24) | A},
      {16, true, false, false, 7, 0, (23u << 24) | A},
      {16, true, false, false, 0, 0, A},
      {16, true, false, false, 15, 15, A},
      // Connected and busy together look like connected.
      {16, true, true, false, 9, 1, (144u << 24) | A},
      // Busy only: 55 % of the coverage.
      {16, false, true, false, 8, 3, (140u << 24) | A},
      {16, false, true, false, 8, 2, (105u << 24) | A},
      {16, false, true, false, 9, 1, (35u << 24) | A},
      {16, false, true, false, 7, 0, A},
      // Outline: white on a dark taskbar, black on a light one.
      {16, false, false, false, 9, 1, 0xFFFFFFFF},
      {16, false, false, false, 8, 3, (107u << 24) | 0xFFFFFF},
      {16, false, false, false, 5, 7, (223u << 24) | 0xFFFFFF},
      {16, false, false, false, 7, 7, 0x00FFFFFF},  // inside, away from the edges
      {16, false, false, true, 9, 1, 0xFF000000},
      {16, false, false, true, 0, 0, 0x00000000},
      // 32 px.
      {32, true, false, false, 18, 1, (182u << 24) | A},
      {32, true, false, false, 15, 15, 0xFF000000 | A},
      {32, false, true, false, 17, 2, (123u << 24) | A},
      {32, false, true, false, 15, 15, (140u << 24) | A},
      {32, false, false, false, 17, 1, 0xFFFFFFFF},
      {32, false, false, false, 17, 4, (102u << 24) | 0xFFFFFF},
      {32, false, false, false, 15, 15, 0x00FFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " px (" << c.x << "," << c.y << ") connected=" << c.connected
                                    << " busy=" << c.busy << " light=" << c.light);
    const auto px = RenderIconPixels(c.n, {c.connected, c.busy, 0xff2bf3a3, c.light});
    // Stops the test on a wrong size, since the lookup below would otherwise read out of bounds.
    ASSERT_EQ(px.size(), static_cast<std::size_t>(c.n * c.n));
    EXPECT_EQ(At(px, c.n, c.x, c.y), c.want);
  }
}

TEST(TrayIcon, AccentAlphaIgnoredAndFarPixelsTransparent) {
  const auto a = RenderIconPixels(24, {true, false, 0x00123456, false});
  const auto b = RenderIconPixels(24, {true, false, 0x7f123456, false});
  EXPECT_EQ(a, b);
  // Covers the three looks in turn: glow, dimmed fill and outline. At 24 pixels the glow reaches 3
  // pixels from the outline, too little to touch the first or last pixel.
  for (const auto& style : {TrayIconStyle{true, false}, TrayIconStyle{false, true}, TrayIconStyle{}}) {
    const auto px = RenderIconPixels(24, style);
    EXPECT_EQ(px[0] >> 24, 0u);
    EXPECT_EQ(px[24 * 24 - 1] >> 24, 0u);
  }
  EXPECT_TRUE(RenderIconPixels(0, {}).empty());
  EXPECT_TRUE(RenderIconPixels(-3, {}).empty());
  // The limit itself is still accepted; one more gives an empty result, as zero and negative sizes
  // do.
  EXPECT_TRUE(RenderIconPixels(kMaxIconSize + 1, {}).empty());
}

}  // namespace
}  // namespace vexo::runner::logic
