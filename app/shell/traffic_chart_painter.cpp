/*
 * Turns traffic samples into two smoothed curves with fills and a grid, and paints them. All
 * geometry comes from layout, which calls series once per direction; paint only strokes and fills
 * the result. Both are const and recompute everything from the stored samples, so the same chart
 * can be laid out at different sizes.
 */
#include "app/shell/traffic_chart_painter.hpp"

#include <QPainter>
#include <QPen>

#include <algorithm>
#include <utility>

#include "app/shell/paint_blur.hpp"

namespace vexo::app::shell {

namespace traffic_chart_detail {

// Near an end fewer weights apply, and dividing by those used keeps a flat series flat: index 0 of
// five values divides by 3 + 2 + 1 = 6, the middle one by 9.
std::vector<double> smoothOnce(std::span<const double> values) {
  static constexpr double kWeights[] = {1, 2, 3, 2, 1};
  const auto n = static_cast<std::ptrdiff_t>(values.size());
  std::vector<double> out(values.size());
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    double sum = 0;
    double weights = 0;
    for (std::ptrdiff_t k = -2; k <= 2; ++k) {
      const std::ptrdiff_t j = i + k;
      if (j < 0 || j >= n) continue;
      sum += kWeights[k + 2] * values[static_cast<std::size_t>(j)];
      weights += kWeights[k + 2];
    }
    out[static_cast<std::size_t>(i)] = sum / weights;
  }
  return out;
}

// Replaces the colour's own alpha, it does not multiply it.
QColor withOpacity(QColor color, double opacity) {
  color.setAlphaF(static_cast<float>(opacity));
  return color;
}

}  // namespace traffic_chart_detail

std::vector<double> smoothTrafficRates(std::span<const double> values) {
  const std::vector<double> once = traffic_chart_detail::smoothOnce(values);
  return traffic_chart_detail::smoothOnce(once);
}

// The floor of 1 keeps series from dividing by zero when the maximum is 0.
TrafficChartPainter::TrafficChartPainter(std::vector<common::TrafficSample> samples, std::uint64_t maximum,
                                         TrafficChartColors colors)
    : samples_(std::move(samples)), maximum_(std::max<std::uint64_t>(maximum, 1)), colors_(std::move(colors)) {}

TrafficChartPainter::Series TrafficChartPainter::series(QSizeF size, bool upload) const {
  Series s;
  s.line = upload ? colors_.uploadLine : colors_.downloadLine;
  s.glow = upload ? colors_.uploadGlow : colors_.downloadGlow;
  const double w = size.width();
  const double h = size.height();
  const auto n = static_cast<int>(std::min<std::size_t>(samples_.size(), kSlots));
  // Only the newest 60 fit the slots.
  const auto first = samples_.end() - n;
  std::vector<double> rates;
  rates.reserve(static_cast<std::size_t>(n));
  for (auto it = first; it != samples_.end(); ++it)
    rates.push_back(static_cast<double>(upload ? it->sent : it->received));
  const std::vector<double> smooth = smoothTrafficRates(rates);

  // 60 slots have 59 gaps: a width of 590 gives steps of 10, and with n = 2 the points sit in
  // slots 58 and 59, at x = 580 and 590.
  const double slotWidth = w / (kSlots - 1);
  const int firstSlot = kSlots - n;
  const double max = static_cast<double>(maximum_);
  s.points.reserve(smooth.size());
  for (int i = 0; i < n; ++i)
    s.points.emplace_back((firstSlot + i) * slotWidth, h - (smooth[static_cast<std::size_t>(i)] / max) * h);

  s.fill = QLinearGradient(QPointF(0, 0), QPointF(0, h));
  s.fill.setColorAt(0.0, traffic_chart_detail::withOpacity(s.line, 0.42));
  s.fill.setColorAt(0.55, traffic_chart_detail::withOpacity(s.line, 0.18));
  s.fill.setColorAt(1.0, traffic_chart_detail::withOpacity(s.line, 0.0));
  s.fill.setSpread(QGradient::PadSpread);

  // A curve needs two points. A single sample keeps its point and fill but leaves both paths
  // empty, which paint checks for.
  if (n < 2) return s;
  const auto& p = s.points;
  s.linePath.moveTo(p[0]);
  s.fillPath.moveTo(p[0].x(), h);
  s.fillPath.lineTo(p[0]);
  for (int i = 0; i + 1 < n; ++i) {
    // Uniform Catmull-Rom through the neighbours, ends repeated.
    const QPointF& p0 = p[static_cast<std::size_t>(std::max(i - 1, 0))];
    const QPointF& p1 = p[static_cast<std::size_t>(i)];
    const QPointF& p2 = p[static_cast<std::size_t>(i + 1)];
    const QPointF& p3 = p[static_cast<std::size_t>(std::min(i + 2, n - 1))];
    // The division by 6 turns Catmull-Rom tangents into Bezier control points. In the first
    // segment p0 equals p1, so c1 lies a sixth of the way to p2.
    const QPointF c1 = p1 + (p2 - p0) / 6.0;
    const QPointF c2 = p2 - (p3 - p1) / 6.0;
    s.linePath.cubicTo(c1, c2, p2);
    s.fillPath.cubicTo(c1, c2, p2);
  }
  s.fillPath.lineTo(p.back().x(), h);
  s.fillPath.closeSubpath();
  return s;
}

TrafficChartPainter::Layout TrafficChartPainter::layout(QSizeF size) const {
  Layout l;
  // The early return leaves the grid empty too, with the default `empty = true`.
  if (samples_.empty()) return l;
  l.empty = false;
  const double w = size.width();
  const double h = size.height();
  for (int k = 1; k <= 3; ++k) l.grid.emplace_back(0, h * k / 4.0, w, h * k / 4.0);
  l.download = series(size, false);
  l.upload = series(size, true);
  return l;
}

void TrafficChartPainter::paint(QPainter& p, QSizeF size) const {
  const Layout l = layout(size);
  if (l.empty) return;
  // The pen and render hint changed below are put back by restore, so the caller's painter state
  // survives.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(colors_.grid, kGridWidth));
  for (const QLineF& line : l.grid) p.drawLine(line);
  for (const Series* s : {&l.download, &l.upload}) {
    if (s->linePath.isEmpty()) continue;
    // The blurred layers cover the curve and its stroke, not the whole canvas.
    const QRectF around = s->linePath.boundingRect().adjusted(-kGlowWidth, -kGlowWidth, kGlowWidth, kGlowWidth);
    // The fill goes down first so that the glow and the line stay visible on top of it.
    p.fillPath(s->fillPath, s->fill);
    const QPen glow(s->glow, kGlowWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    paintBlurred(p, around, kGlowSigma, [&](QPainter& q) { q.strokePath(s->linePath, glow); });
    // A soft edge around an opaque core: the blurred stroke under the sharp one.
    const QPen line(s->line, kLineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    paintBlurred(p, around, kLineSigma, [&](QPainter& q) { q.strokePath(s->linePath, line); });
    p.strokePath(s->linePath, line);
  }
  p.restore();
}

}  // namespace vexo::app::shell
