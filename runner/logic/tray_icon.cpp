/*
 * Draws the tray bolt in memory, without a graphics library. PlaceGlyph scales a fixed outline to
 * the icon size, and RenderIconPixels then derives each pixel's alpha from two queries on it:
 * GlyphContains for coverage and DistanceToGlyphOutline for the glow and the thin line. No state
 * is kept between calls.
 */
#include "runner/logic/tray_icon.hpp"

#include <algorithm>
#include <cmath>

namespace vexo::runner::logic {
namespace {

constexpr GlyphPoint kDesign[8] = {{10.f, 21.f}, {11.f, 14.f}, {7.5f, 14.f},  {13.f, 3.f},
                                   {14.f, 3.f},  {13.f, 10.f}, {16.5f, 10.f}, {11.f, 21.f}};

}  // namespace

PlacedGlyph PlaceGlyph(int n) {
  const float nf = static_cast<float>(n);
  // The design spans y 3 to 21 around 12, so this scale and offset leave a 1.5 pixel margin above
  // and below. For n = 16, s is 13/18 and y = 3 lands on 1.5.
  const float s = (nf - 3.f) / 18.f;
  const float o = nf / 2.f - 12.f * s;
  PlacedGlyph g{};
  for (std::size_t i = 0; i < 8; ++i) g.v[i] = {s * kDesign[i].x + o, s * kDesign[i].y + o};
  return g;
}

bool GlyphContains(const PlacedGlyph& g, float px, float py) {
  bool inside = false;
  for (std::size_t i = 0, j = 7; i < 8; j = i++) {
    const auto& a = g.v[i];
    const auto& b = g.v[j];
    // Counts the edges crossed to the right of the point. The first half is false for a horizontal
    // edge, so the division never sees zero, and it counts a vertex shared by two edges
    // consistently.
    if ((py < a.y) != (py < b.y) && px < (b.x - a.x) * (py - a.y) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside;
}

float DistanceToGlyphOutline(const PlacedGlyph& g, float px, float py) {
  float best = 1e9f;
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& a = g.v[i];
    const auto& b = g.v[(i + 1) % 8];
    const float dx = b.x - a.x;
    const float dy = b.y - a.y;
    const float len2 = dx * dx + dy * dy;
    // At n = 3 the scale is 0 and all vertices coincide; the length check avoids 0/0 there.
    float t = len2 > 0.f ? ((px - a.x) * dx + (py - a.y) * dy) / len2 : 0.f;
    t = std::clamp(t, 0.f, 1.f);
    const float cx = a.x + t * dx - px;
    const float cy = a.y + t * dy - py;
    best = std::min(best, std::sqrt(cx * cx + cy * cy));
  }
  return best;
}

std::vector<std::uint32_t> RenderIconPixels(int n, const TrayIconStyle& style) {
  if (n < 1 || n > kMaxIconSize) return {};
  const PlacedGlyph g = PlaceGlyph(n);
  const bool fill = style.connected || style.busy;
  const std::uint32_t colour = fill ? (style.accent & 0x00FFFFFFu) : (style.lightTaskbar ? 0x000000u : 0xFFFFFFu);
  const float nf = static_cast<float>(n);
  // Half the line width, which is at least one pixel: about 0.57 for n = 16.
  const float h = std::max(nf / 14.f, 1.f) * 0.5f;
  const float r = nf * 0.125f;
  std::vector<std::uint32_t> px(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      const float cx = static_cast<float>(x) + 0.5f;
      const float cy = static_cast<float>(y) + 0.5f;
      float alpha = 0.f;
      if (fill) {
        int k = 0;
        for (int i = 0; i < 4; ++i) {
          for (int j = 0; j < 4; ++j) {
            const float sx = static_cast<float>(x) + (static_cast<float>(i) + 0.5f) * 0.25f;
            const float sy = static_cast<float>(y) + (static_cast<float>(j) + 0.5f) * 0.25f;
            if (GlyphContains(g, sx, sy)) ++k;
          }
        }
        const float c = static_cast<float>(k) / 16.f;
        if (style.connected) {
          const float d = DistanceToGlyphOutline(g, cx, cy);
          const float glow = 0.43f * std::max(0.f, 1.f - d / r);
          // The glow fills only what coverage leaves open, so the sum cannot pass 1.
          alpha = c + (1.f - c) * glow;
        } else {
          alpha = c * 0.55f;
        }
      } else {
        // Fades over one pixel, from full alpha at h - 0.5 from the outline to none at h + 0.5.
        alpha = h + 0.5f - DistanceToGlyphOutline(g, cx, cy);
      }
      // Must precede the conversion: a negative or too large alpha would spoil the byte shifted in
      // below.
      alpha = std::clamp(alpha, 0.f, 1.f);
      const auto a = static_cast<std::uint32_t>(std::lroundf(alpha * 255.f));
      px[static_cast<std::size_t>(y) * static_cast<std::size_t>(n) + static_cast<std::size_t>(x)] = colour | (a << 24);
    }
  }
  return px;
}

}  // namespace vexo::runner::logic
