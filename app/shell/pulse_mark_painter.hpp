#pragma once
// The "pulse" mark of automatic server choice: a glowing dot inside three
// orbits, scaled by the smaller side of its canvas (unit u = min(w, h) / 32)
// and centred in it.
//
//   PulseMarkPainter(colour).paint(painter, size());

#include <QColor>
#include <QPointF>
#include <QRadialGradient>
#include <QRectF>
#include <QSizeF>

#include <array>

class QPainter;

namespace vexo::app::shell {

class PulseMarkPainter {
 public:
  struct Orbit {
    QRectF rect;  // the ellipse's bounds, centred on the canvas
    double lineWidth;
    double opacity;
  };
  struct Layout {
    double unit;
    QPointF centre;
    double haloRadius;            // 15u
    QRadialGradient halo;         // 0.18, 0.04 at 0.55, 0 at 1.0
    std::array<Orbit, 3> orbits;  // outer, middle, inner
    double coreGlowRadius;        // 2.4u
    QRadialGradient coreGlow;     // 1.0, 0.6 at 0.4, 0 at 1.0
    double coreRadius;            // 1.3u
    double coreBlurSigma;         // 0.9u
  };

  explicit PulseMarkPainter(QColor color) : color_(color) {}

  Layout layout(QSizeF size) const;
  void paint(QPainter& p, QSizeF size) const;

 private:
  QColor color_;
};

}  // namespace vexo::app::shell
