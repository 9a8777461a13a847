#pragma once
// Decoration the style sheet's borders cannot draw: a dashed rounded frame
// around a drop or paste area, and a dashed rounded chip around a short
// value. Each paints into whatever size its parent gives it.
//
//   DashedBorderPainter(colour, DashedBorderStyle::frame).paint(painter, size());
//
// The rectangle is inset by half the line width, so the stroke stays inside
// the canvas; the dashes walk the outline from its start and the last one is
// cut where the outline ends.

#include <QColor>
#include <QPolygonF>
#include <QRectF>
#include <QSizeF>

#include <vector>

class QPainter;

namespace vexo::app::shell {

enum class DashedBorderStyle { frame, chip };

struct DashedBorderMetrics {
  double radius, lineWidth, inset, dash, gap;
};
// frame: 14, 1.4, 0.7, 6, 5 (the import area); chip: 6, 1.0, 0.5, 4, 3
// (the corporate screens' value chips).
DashedBorderMetrics dashedBorderMetrics(DashedBorderStyle style);

// The dashes along a closed polygon: each a polyline of at most `dash`
// length, `gap` apart, the last cut at the polygon's end.
std::vector<QPolygonF> dashOutline(const QPolygonF& outline, double dash, double gap);

class DashedBorderPainter {
 public:
  DashedBorderPainter(QColor color, DashedBorderStyle style) : color_(color), style_(style) {}

  // The inset rectangle and its rounded outline, flattened.
  QRectF rect(QSizeF size) const;
  QPolygonF outline(QSizeF size) const;
  std::vector<QPolygonF> dashes(QSizeF size) const;
  void paint(QPainter& p, QSizeF size) const;

 private:
  QColor color_;
  DashedBorderStyle style_;
};

}  // namespace vexo::app::shell
