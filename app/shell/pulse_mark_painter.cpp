/*
 * Draws a glowing dot inside three orbits in a single colour. layout() turns the canvas size into
 * geometry and gradients without painting, and paint() draws that result from back to front: halo,
 * orbits, core glow, blurred core, sharp core.
 */
#include "app/shell/pulse_mark_painter.hpp"

#include <QPainter>
#include <QPen>

#include <algorithm>

#include "app/shell/paint_blur.hpp"

namespace vexo::app::shell {

namespace pulse_mark_detail {

// Replaces the alpha instead of multiplying it, so a translucent input colour does not make the
// result fainter.
QColor atOpacity(QColor color, double opacity) {
  color.setAlphaF(static_cast<float>(opacity));
  return color;
}

QRectF ellipseAround(QPointF c, double w, double h) { return QRectF(c.x() - w / 2, c.y() - h / 2, w, h); }

}  // namespace pulse_mark_detail

PulseMarkPainter::Layout PulseMarkPainter::layout(QSizeF size) const {
  namespace d = pulse_mark_detail;
  Layout l;
  // A 64 by 48 canvas gives a unit of 1.5, the centre (32, 24) and a halo radius of 22.5.
  l.unit = std::min(size.width(), size.height()) / 32.0;
  const double u = l.unit;
  l.centre = QPointF(size.width() / 2.0, size.height() / 2.0);
  l.haloRadius = 15 * u;
  l.halo = QRadialGradient(l.centre, l.haloRadius);
  l.halo.setColorAt(0.0, d::atOpacity(color_, 0.18));
  l.halo.setColorAt(0.55, d::atOpacity(color_, 0.04));
  l.halo.setColorAt(1.0, d::atOpacity(color_, 0.0));
  l.orbits = {Orbit{d::ellipseAround(l.centre, 22 * u, 26 * u), 1.2 * u, 0.35},
              Orbit{d::ellipseAround(l.centre, 15 * u, 19 * u), 1.1 * u, 0.55},
              Orbit{d::ellipseAround(l.centre, 9 * u, 12 * u), 1.0 * u, 0.85}};
  l.coreGlowRadius = 2.4 * u;
  l.coreGlow = QRadialGradient(l.centre, l.coreGlowRadius);
  l.coreGlow.setColorAt(0.0, d::atOpacity(color_, 1.0));
  l.coreGlow.setColorAt(0.4, d::atOpacity(color_, 0.6));
  l.coreGlow.setColorAt(1.0, d::atOpacity(color_, 0.0));
  l.coreRadius = 1.3 * u;
  l.coreBlurSigma = 0.9 * u;
  return l;
}

void PulseMarkPainter::paint(QPainter& p, QSizeF size) const {
  const Layout l = layout(size);
  // An empty canvas draws nothing; written as a negation, the test also stops on NaN.
  if (!(l.unit > 0)) return;
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(l.halo);
  p.drawEllipse(l.centre, l.haloRadius, l.haloRadius);
  p.setBrush(Qt::NoBrush);
  for (const Orbit& o : l.orbits) {
    p.setPen(QPen(pulse_mark_detail::atOpacity(color_, o.opacity), o.lineWidth));
    p.drawEllipse(o.rect);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(l.coreGlow);
  p.drawEllipse(l.centre, l.coreGlowRadius, l.coreGlowRadius);
  const QRectF core = pulse_mark_detail::ellipseAround(l.centre, 2 * l.coreRadius, 2 * l.coreRadius);
  // The callback sets its own pen and brush, as it draws with the painter it is handed. The sharp
  // dot drawn afterwards covers the middle, leaving the blur as a soft edge.
  paintBlurred(p, core, l.coreBlurSigma, [&](QPainter& q) {
    q.setPen(Qt::NoPen);
    q.setBrush(color_);
    q.drawEllipse(core);
  });
  p.setBrush(color_);
  p.drawEllipse(core);
  p.restore();
}

}  // namespace vexo::app::shell
