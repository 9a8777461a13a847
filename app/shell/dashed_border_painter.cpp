#include "app/shell/dashed_border_painter.hpp"

#include <QLineF>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <algorithm>

namespace vexo::app::shell {

DashedBorderMetrics dashedBorderMetrics(DashedBorderStyle style) {
  switch (style) {
    case DashedBorderStyle::chip:
      return {.radius = 6, .lineWidth = 1.0, .inset = 0.5, .dash = 4, .gap = 3};
    case DashedBorderStyle::frame:
      break;
  }
  return {.radius = 14, .lineWidth = 1.4, .inset = 0.7, .dash = 6, .gap = 5};
}

std::vector<QPolygonF> dashOutline(const QPolygonF& outline, double dash, double gap) {
  std::vector<QPolygonF> dashes;
  if (outline.size() < 2 || !(dash > 0) || gap < 0) return dashes;
  QPolygonF closed = outline;
  if (closed.front() != closed.back()) closed << closed.front();
  bool drawing = true;
  double left = dash;  // length left in the current dash or gap
  QPolygonF current{closed.front()};
  for (qsizetype i = 0; i + 1 < closed.size(); ++i) {
    QPointF from = closed[i];
    const QPointF to = closed[i + 1];
    double segment = QLineF(from, to).length();
    while (segment > 0) {
      const double step = std::min(segment, left);
      const QPointF at = from + (to - from) * (step / segment);
      if (drawing) current << at;
      from = at;
      segment -= step;
      left -= step;
      if (left <= 1e-9) {
        if (drawing) {
          dashes.push_back(current);
          current.clear();
        } else {
          current = QPolygonF{from};
        }
        drawing = !drawing;
        left = drawing ? dash : gap;
        if (!drawing && gap <= 0) {
          drawing = true;
          left = dash;
          current = QPolygonF{from};
        }
      }
    }
  }
  if (drawing && current.size() > 1) dashes.push_back(current);
  return dashes;
}

QRectF DashedBorderPainter::rect(QSizeF size) const {
  const DashedBorderMetrics m = dashedBorderMetrics(style_);
  return QRectF(QPointF(0, 0), size).adjusted(m.inset, m.inset, -m.inset, -m.inset);
}

QPolygonF DashedBorderPainter::outline(QSizeF size) const {
  const QRectF r = rect(size);
  if (!r.isValid()) return {};
  const DashedBorderMetrics m = dashedBorderMetrics(style_);
  QPainterPath path;
  path.addRoundedRect(r, m.radius, m.radius);
  const QList<QPolygonF> polygons = path.toSubpathPolygons();
  return polygons.isEmpty() ? QPolygonF{} : polygons.front();
}

std::vector<QPolygonF> DashedBorderPainter::dashes(QSizeF size) const {
  const DashedBorderMetrics m = dashedBorderMetrics(style_);
  return dashOutline(outline(size), m.dash, m.gap);
}

void DashedBorderPainter::paint(QPainter& p, QSizeF size) const {
  const DashedBorderMetrics m = dashedBorderMetrics(style_);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color_, m.lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  for (const QPolygonF& d : dashes(size)) p.drawPolyline(d);
  p.restore();
}

}  // namespace vexo::app::shell
