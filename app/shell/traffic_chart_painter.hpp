#pragma once
// The live throughput chart of the active tunnel: download below, upload on
// top, each a smoothed curve with a soft glow and a fading fill, over a
// faint grid of three lines.
//
//   TrafficChartPainter chart(samples, std::max<std::uint64_t>(peak, 1), colours);
//   chart.paint(painter, QSizeF(width(), height()));
//
// The chart has 60 slots across its width; n samples take the last n, so
// the newest is always at the right edge. `layout` gives the geometry the
// painter draws (tests read it instead of pixels). No samples: nothing at
// all, not even the grid.

#include <QColor>
#include <QLineF>
#include <QLinearGradient>
#include <QPainterPath>
#include <QPointF>
#include <QSizeF>

#include <cstdint>
#include <span>
#include <vector>

#include "app/common/traffic_sample.hpp"

class QPainter;

namespace vexo::app::shell {

struct TrafficChartColors {
  QColor uploadLine, uploadGlow, downloadLine, downloadGlow, grid;
};

// The weighted moving average (weights 1 2 3 2 1 over i-2 … i+2, outside
// positions skipped and the weights used summed), applied twice.
std::vector<double> smoothTrafficRates(std::span<const double> values);

class TrafficChartPainter {
 public:
  static constexpr int kSlots = 60;
  static constexpr double kGridWidth = 0.5;
  static constexpr double kGlowWidth = 5.0;
  static constexpr double kGlowSigma = 5.0;
  static constexpr double kLineWidth = 1.8;
  static constexpr double kLineSigma = 0.6;

  struct Series {
    QColor line, glow;
    std::vector<QPointF> points;  // after smoothing, oldest first
    QPainterPath linePath;        // empty below two points
    QPainterPath fillPath;
    QLinearGradient fill;  // top to bottom of the canvas
  };

  struct Layout {
    bool empty = true;         // nothing to draw
    std::vector<QLineF> grid;  // three lines at 1/4, 2/4, 3/4 of the height
    Series download;           // drawn first
    Series upload;             // drawn over it
  };

  // `maximum` maps to the full height; the caller keeps it at least 1.
  TrafficChartPainter(std::vector<common::TrafficSample> samples, std::uint64_t maximum, TrafficChartColors colors);

  Layout layout(QSizeF size) const;
  void paint(QPainter& p, QSizeF size) const;

 private:
  Series series(QSizeF size, bool upload) const;

  std::vector<common::TrafficSample> samples_;
  std::uint64_t maximum_;
  TrafficChartColors colors_;
};

}  // namespace vexo::app::shell
