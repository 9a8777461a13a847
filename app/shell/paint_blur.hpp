#pragma once
// Soft edges that QPainter has no filter for: what a drawing function paints,
// blurred with a Gaussian, drawn onto the target painter.
//
//   paintBlurred(p, chartRect, 5.0, [&](QPainter& q) { q.strokePath(line, pen); });
//
// `area` is the region (logical pixels, in the target's coordinates) the
// drawing may touch; the blur spreads up to three sigma beyond it.

#include <QImage>
#include <QRectF>

#include <functional>

class QPainter;

namespace vexo::app::shell {

// Blurs an ARGB32 premultiplied image in place, `sigma` in device pixels.
// A sigma of zero or less leaves it as it is.
void gaussianBlur(QImage& image, double sigma);

void paintBlurred(QPainter& p, const QRectF& area, double sigma, const std::function<void(QPainter&)>& draw);

}  // namespace vexo::app::shell
