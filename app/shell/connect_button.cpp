/*
 * Draws a round power button whose look follows the held phase instead of the raw input. A new
 * phase goes into the busy hold, whose callback compares the shown phase with the last one, starts
 * a timed blend from the look on screen and turns the busy spinner on or off. Painting asks for
 * the look at the current clock time and draws it in layers from the glow up. The hold and the
 * blend run on the injected clock, the spinner on Qt's own animation timer.
 */
#include "app/shell/connect_button.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRadialGradient>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/shell/theme.hpp"

namespace vexo::app::shell {

namespace connect_button_detail {

// Scales the alpha the colour already has: 0.5 on a half-transparent colour gives a quarter.
QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(static_cast<float>(color.alphaF() * alpha));
  return color;
}

// A soft glow: the colour at the circle's edge fading out over half the
// blur radius.
void paintGlow(QPainter& p, const QPointF& centre, double radius, const QColor& color, int blur) {
  if (!color.isValid() || blur <= 0) return;
  // With radius 54 and blur 60 the glow ends at 84, and the full colour reaches 54/84, about 0.64
  // of the gradient. It fills the whole disc, so the face has to be painted after it.
  const double outer = radius + blur / 2.0;
  QRadialGradient gradient(centre, outer);
  gradient.setColorAt(0, color);
  gradient.setColorAt(radius / outer, color);
  gradient.setColorAt(1, withAlpha(color, 0));
  p.setPen(Qt::NoPen);
  p.setBrush(gradient);
  p.drawEllipse(centre, outer, outer);
}

// The power symbol: an open ring with a bar through its gap.
void paintPowerSymbol(QPainter& p, const QPointF& centre, double size, const QColor& color) {
  const double r = size / 2.0;
  // At the default size the symbol is 108 * 0.36 = 38.9 px wide and its stroke about 4.3; the
  // floor of 1.5 takes over for symbols below about 13.6 px.
  QPen pen(color, std::max(1.5, size * 0.11), Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const QRectF ring(centre.x() - r, centre.y() - r, 2 * r, 2 * r);
  // Qt counts angles from three o'clock, counter-clockwise, in 1/16 degree;
  // the gap of 70 degrees sits at twelve o'clock.
  p.drawArc(ring, (90 + 35) * 16, (360 - 70) * 16);
  p.drawLine(QPointF(centre.x(), centre.y() - r * 1.1), QPointF(centre.x(), centre.y() - r * 0.15));
}

}  // namespace connect_button_detail

namespace cbd = connect_button_detail;

ConnectButtonLook connectButtonLook(ConnectButtonPhase phase, const AppColors& colors) {
  // Fields a phase leaves alone stay invalid, 0 or false, which the painting and the blend read as
  // having no such part.
  ConnectButtonLook look;
  switch (phase) {
    case ConnectButtonPhase::idle:
      look.fill = colors.surfaceRaised;
      look.outline = colors.line;
      look.symbol = colors.textSecondary;
      look.innerShadow = true;
      break;
    case ConnectButtonPhase::busy:
      look.fill = colors.surfaceRaised;
      look.outline = colors.line;
      look.symbol = colors.signalColors.warning;
      look.ring = colors.signalColors.warning;
      look.glow = cbd::withAlpha(colors.signalColors.warning, 0.35);
      look.glowBlur = 12;
      break;
    case ConnectButtonPhase::on:
      look.fill = colors.accentPalette.accent;
      look.symbol = colors.accentPalette.onAccent;
      look.glow = cbd::withAlpha(colors.accentPalette.accent, 0.30);
      look.glowBlur = 60;
      look.halo = 6;
      break;
    case ConnectButtonPhase::error:
      look.fill = colors.signalColors.dangerSoft;
      look.symbol = colors.signalColors.danger;
      look.glow = cbd::withAlpha(colors.signalColors.danger, 0.30);
      look.glowBlur = 16;
      break;
  }
  return look;
}

namespace connect_button_detail {
QColor blendColour(const QColor& from, const QColor& to, double t) {
  if (!from.isValid() && !to.isValid()) return {};
  // The missing side borrows the other's hue at zero alpha, so a glow fades in as itself and not
  // through black.
  const QColor a = from.isValid() ? from : withAlpha(to, 0);
  const QColor b = to.isValid() ? to : withAlpha(from, 0);
  const auto mix = [t](float x, float y) { return x + static_cast<float>(t) * (y - x); };
  return QColor::fromRgbF(mix(a.redF(), b.redF()), mix(a.greenF(), b.greenF()), mix(a.blueF(), b.blueF()),
                          mix(a.alphaF(), b.alphaF()));
}
}  // namespace connect_button_detail

ConnectButtonLook blendConnectButtonLook(const ConnectButtonLook& from, const ConnectButtonLook& to, double t) {
  t = std::clamp(t, 0.0, 1.0);
  // The ends are returned as they are: a mixed end could carry a fully transparent colour where
  // the target has none, and would not compare equal to it.
  if (t >= 1.0) return to;
  if (t <= 0.0) return from;
  const auto mixInt = [t](int x, int y) { return static_cast<int>(std::lround(x + t * (y - x))); };
  ConnectButtonLook look;
  look.fill = connect_button_detail::blendColour(from.fill, to.fill, t);
  look.outline = connect_button_detail::blendColour(from.outline, to.outline, t);
  look.symbol = connect_button_detail::blendColour(from.symbol, to.symbol, t);
  look.ring = connect_button_detail::blendColour(from.ring, to.ring, t);
  look.glow = connect_button_detail::blendColour(from.glow, to.glow, t);
  look.glowBlur = mixInt(from.glowBlur, to.glowBlur);
  look.halo = mixInt(from.halo, to.halo);
  look.innerShadow = to.innerShadow;
  return look;
}

// `clock` is copied for the blend and then moved into the hold. This relies on `hold_` being
// declared after `clock_`; the other order would leave `clock_` empty.
ConnectButton::ConnectButton(Inputs inputs, std::shared_ptr<common::Clock> clock, QWidget* parent)
    : QAbstractButton(parent),
      inputs_(std::move(inputs)),
      clock_(clock),
      hold_(std::move(clock), [this] { shownPhaseMayHaveChanged(); }) {
  if (!inputs_.key.isEmpty()) setObjectName(inputs_.key);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setEnabled(static_cast<bool>(inputs_.onPressed));
  // The callback is read at the click, so `setOnPressed` needs no new connection.
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (inputs_.onPressed) inputs_.onPressed();
  });
  spin_ = new QVariantAnimation(this);
  spin_->setStartValue(0.0);
  spin_->setEndValue(360.0);
  spin_->setDuration(1200);
  spin_->setLoopCount(-1);
  connect(spin_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  // A button is born in its look: no change runs at its start.
  painted_ = inputs_.phase;
  // Comes after `spin_` is made: the hold calls back at once, and for a button born busy that call
  // starts the spinner.
  hold_.start(inputs_.phase);
  painted_ = hold_.shown();
}

ConnectButton::~ConnectButton() { stopLookChange(); }

ConnectButtonLook ConnectButton::paintedLook() const {
  const ConnectButtonLook target = connectButtonLook(shownPhase(), themeOf(this).colors);
  if (!from_ || !clock_) return target;
  // Progress comes from the clock and not from counted steps, so a late step does not stretch the
  // change: 100 ms in, `t` is 0.5.
  const double elapsed = std::chrono::duration<double, std::milli>(clock_->now() - changeStart_).count();
  return blendConnectButtonLook(*from_, target, elapsed / static_cast<double>(kLookChange.count()));
}

void ConnectButton::stopLookChange() {
  if (step_ && clock_) clock_->cancel(*step_);
  step_.reset();
  from_.reset();
}

void ConnectButton::stepLook() {
  step_.reset();
  // Steps of 16 ms come to 192 ms, where the 8 ms left are the shorter delay; at 200 ms `from_` is
  // dropped and the target is painted as it is.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - changeStart_);
  if (!from_ || elapsed >= kLookChange) {
    from_.reset();
  } else {
    // The last step lands on the end of the change.
    const auto delay = std::min(kLookStep, kLookChange - elapsed);
    std::weak_ptr<bool> alive = alive_;
    step_ = clock_->schedule(delay, [this, alive] {
      if (!alive.expired()) stepLook();
    });
  }
  update();
}

void ConnectButton::setPhase(ConnectButtonPhase phase) {
  inputs_.phase = phase;
  hold_.set(phase);
}

void ConnectButton::setOnPressed(std::function<void()> onPressed) {
  inputs_.onPressed = std::move(onPressed);
  setEnabled(static_cast<bool>(inputs_.onPressed));
  update();
}

void ConnectButton::shownPhaseMayHaveChanged() {
  if (spin_ == nullptr) return;
  const ConnectButtonPhase shown = shownPhase();
  // The old look is worked out against `painted_`, since `shownPhase()` already gives the new
  // phase and `paintedLook()` would blend towards that. It also has to come before
  // `stopLookChange()` clears `from_`.
  if (shown != painted_) {
    // From what is on screen now, even in the middle of a change.
    const ConnectButtonLook from =
        from_ ? blendConnectButtonLook(*from_, connectButtonLook(painted_, themeOf(this).colors),
                                       std::chrono::duration<double, std::milli>(clock_->now() - changeStart_).count() /
                                           static_cast<double>(kLookChange.count()))
              : connectButtonLook(painted_, themeOf(this).colors);
    stopLookChange();
    painted_ = shown;
    // Before its first paint nobody saw the old look: nothing to blend.
    if (!inputs_.reducedMotion && clock_ && paintedOnce_) {
      from_ = from;
      changeStart_ = clock_->now();
      stepLook();
    }
  }
  const bool busy = shownPhase() == ConnectButtonPhase::busy;
  if (busy && spin_->state() != QAbstractAnimation::Running) spin_->start();
  if (!busy && spin_->state() == QAbstractAnimation::Running) spin_->stop();
  update();
}

QSize ConnectButton::sizeHint() const {
  // 108 + 2 * 30 gives a side of 168 px; half of it, 84, is just where the widest glow ends.
  const int side = inputs_.size + 2 * kGlowMargin;
  return {side, side};
}

bool ConnectButton::hitButton(const QPoint& pos) const {
  const QPointF centre = QRectF(rect()).center();
  const double dx = pos.x() - centre.x();
  const double dy = pos.y() - centre.y();
  const double r = inputs_.size / 2.0;
  return dx * dx + dy * dy <= r * r;
}

void ConnectButton::paintEvent(QPaintEvent*) {
  const AppColors& colors = themeOf(this).colors;
  const ConnectButtonPhase shown = shownPhase();
  const ConnectButtonLook look = paintedLook();
  paintedOnce_ = true;

  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (!isEnabled()) p.setOpacity(0.5);
  const QPointF centre = QRectF(rect()).center();
  const double r = inputs_.size / 2.0;

  cbd::paintGlow(p, centre, r, look.glow, look.glowBlur);
  if (look.halo > 0) {
    p.setPen(QPen(cbd::withAlpha(look.fill, 0.25), look.halo));
    p.setBrush(Qt::NoBrush);
    // The pen straddles its path, so half the width is added: a halo of 6 covers 54 to 60.
    const double haloRadius = r + look.halo / 2.0;
    p.drawEllipse(centre, haloRadius, haloRadius);
  }

  p.setPen(look.outline.isValid() ? QPen(look.outline, 1) : Qt::NoPen);
  p.setBrush(look.fill);
  // Half a pixel in, so the 1 px outline ends on the radius itself.
  p.drawEllipse(centre, r - 0.5, r - 0.5);

  if (look.innerShadow) {
    // Darker towards the rim, as if the face were pressed in a little.
    QRadialGradient shade(centre, r);
    shade.setColorAt(0.0, QColor(0, 0, 0, 0));
    shade.setColorAt(0.82, QColor(0, 0, 0, 0));
    shade.setColorAt(1.0, QColor(0, 0, 0, 46));
    p.setPen(Qt::NoPen);
    p.setBrush(shade);
    p.drawEllipse(centre, r - 1, r - 1);
  }

  if (hasFocus() && isEnabled()) {
    p.setPen(QPen(cbd::withAlpha(colors.textPrimary, 0.6), 1.5, Qt::DotLine));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(centre, r + 2, r + 2);
  }

  cbd::paintPowerSymbol(p, centre, inputs_.size * kSymbolScale, look.symbol);

  // Tied to the shown phase as well as the colour: when busy ends the arc goes at once, although
  // the blend still carries a fading ring colour.
  if (shown == ConnectButtonPhase::busy && look.ring.isValid()) {
    const double ringRadius = r + kRingStroke;
    const QRectF ring(centre.x() - ringRadius, centre.y() - ringRadius, 2 * ringRadius, 2 * ringRadius);
    // Qt's angles grow counter-clockwise, so subtracting the spin turns the arc clockwise: it
    // starts at twelve o'clock for 0 and at three for 90.
    const int start = static_cast<int>(std::lround(90.0 - spin_->currentValue().toDouble())) * 16;
    p.setPen(QPen(look.ring, kRingStroke, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(ring, start, -100 * 16);
  }
}

}  // namespace vexo::app::shell
