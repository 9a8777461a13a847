/*
 * Draws a pill switch whose track colour, knob colour and knob place follow the state that `hold_`
 * gives out. The constructor hands `hold_` a callback that repaints the widget, then starts it
 * with the first state. Painting reads `shown()` and not `state()`, so a busy phase still being
 * held is drawn although the input has moved on.
 */
#include "app/shell/connection_switch.hpp"

#include <QPainter>
#include <QPainterPath>

#include <utility>

#include "app/shell/theme.hpp"

namespace vexo::app::shell {

ConnectionSwitch::ConnectionSwitch(ConnectionSwitchState state, std::shared_ptr<common::Clock> clock, QWidget* parent)
    : QAbstractButton(parent), hold_(std::move(clock), [this] { update(); }) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  hold_.start(state);
}

void ConnectionSwitch::paintEvent(QPaintEvent*) {
  const AppColors& colors = themeOf(this).colors;
  const ConnectionSwitchState s = shown();
  QColor track = colors.lineStrong;
  QColor knob = colors.textSecondary;
  double knobAt = 0.0;  // 0 left, 1 right
  switch (s) {
    case ConnectionSwitchState::idle:
      break;
    case ConnectionSwitchState::busy:
      track = colors.accentPalette.accentSoft;
      knob = colors.accentPalette.accent;
      knobAt = 0.5;
      break;
    case ConnectionSwitchState::on:
      track = colors.accentPalette.accent;
      knob = colors.accentPalette.onAccent;
      knobAt = 1.0;
      break;
    // The knob stays at the left as in idle; only the colours tell the two apart.
    case ConnectionSwitchState::error:
      track = colors.signalColors.dangerSoft;
      knob = colors.signalColors.danger;
      break;
  }
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
  const double radius = r.height() / 2.0;
  p.setPen(Qt::NoPen);
  p.setBrush(track);
  p.drawRoundedRect(r, radius, radius);
  const double d = r.height() - 6;
  // At the size hint of 44 x 24, `r` is 42 x 22 and `d` is 16, so x is 4 when idle, 14 when busy
  // and 24 when on.
  const double x = r.left() + 3 + (r.width() - 6 - d) * knobAt;
  p.setBrush(knob);
  p.drawEllipse(QRectF(x, r.top() + 3, d, d));
}

}  // namespace vexo::app::shell
