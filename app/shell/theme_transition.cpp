/*
 * Blends the root view from one theme to the next by running an animation from 0 to 1 and applying
 * an interpolated theme on each tick.
 */
#include "app/shell/theme_transition.hpp"

#include <QWidget>

namespace vexo::app::shell {

ThemeTransition::ThemeTransition(QWidget* root, Apply apply, Apply onTarget)
    : QObject(root), onTarget_(std::move(onTarget)) {
  apply_ = apply ? std::move(apply) : Apply([root](const AppTheme& t) { installTheme(root, t); });
  animation_.setDuration(kDurationMs);
  animation_.setStartValue(0.0);
  animation_.setEndValue(1.0);
  animation_.setEasingCurve(QEasingCurve::Linear);
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { step(v.toDouble()); });
}

void ThemeTransition::setTheme(const AppTheme& target) {
  target_ = target;
  if (onTarget_) onTarget_(target_);
  if (!shown_) {
    shown_ = target;
    apply_(*shown_);
    return;
  }
  animation_.stop();
  // step reads from_ on each tick, so it is fixed before the animation moves.
  from_ = *shown_;
  animation_.setCurrentTime(0);
  animation_.start();
}

void ThemeTransition::step(double t) {
  if (!shown_) return;
  // At the end the target itself is stored, not an interpolation.
  shown_ = t >= 1.0 ? target_ : lerpTheme(from_, target_, t);
  apply_(*shown_);
}

}  // namespace vexo::app::shell
