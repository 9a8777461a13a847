#pragma once
// The notification-area icon, drawn for the exact pixel size the shell uses:
// a lightning bolt, filled in the accent colour (with a glow when connected,
// dimmed when connecting) or a thin outline in the taskbar's theme colour.

#include <array>
#include <cstdint>
#include <vector>

namespace vexo::runner::logic {

struct GlyphPoint {
  float x;
  float y;
};

// The bolt's 8 vertices placed for an n-pixel icon.
struct PlacedGlyph {
  std::array<GlyphPoint, 8> v;
};
PlacedGlyph PlaceGlyph(int n);

// Even-odd point-in-polygon test against the placed glyph.
bool GlyphContains(const PlacedGlyph& g, float x, float y);
// Shortest distance from the point to the glyph's outline.
float DistanceToGlyphOutline(const PlacedGlyph& g, float x, float y);

struct TrayIconStyle {
  bool connected = false;
  bool busy = false;
  std::uint32_t accent = 0xff2bf3a3;  // ARGB; the alpha byte is not used
  bool lightTaskbar = false;          // the theme value was read and is not 0
};

// n x n pixels, rows top to bottom, each 0xAARRGGBB with straight alpha.
// An n below 1 (or absurdly large) gives no pixels.
std::vector<std::uint32_t> RenderIconPixels(int n, const TrayIconStyle& style);

inline constexpr int kMaxIconSize = 1024;

}  // namespace vexo::runner::logic
