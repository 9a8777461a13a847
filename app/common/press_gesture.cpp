/*
 * Tells a tap from a long press with a timer that starts on the press. press() records the
 * position and schedules the timer, move() calls both off after a drag, and release() ends the
 * gesture and reports a tap if the timer has not fired.
 */
#include "app/common/press_gesture.hpp"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QStyleHints>

#include <utility>

namespace vexo::app::common {

PressGesture::PressGesture(std::function<void()> onLongPress)
    : onLongPress_(std::move(onLongPress)),
      clock_(systemClock()),
      delay_(QGuiApplication::styleHints()->mousePressAndHoldInterval()) {}

// The scheduled callback captures this, so it must not outlive the object.
PressGesture::~PressGesture() { cancel(); }

void PressGesture::setClock(std::shared_ptr<Clock> clock) {
  // The timer id belongs to the old clock, so it is cancelled there before the clock is replaced.
  cancel();
  clock_ = clock ? std::move(clock) : systemClock();
}

void PressGesture::cancel() {
  if (timer_ && clock_) clock_->cancel(*timer_);
  timer_.reset();
}

bool PressGesture::press(const QMouseEvent& event) {
  if (event.button() != Qt::LeftButton) return false;
  pressed_ = true;
  longPressed_ = false;
  pressAt_ = event.position().toPoint();
  cancel();
  timer_ = clock_->schedule(delay_, [this] {
    timer_.reset();
    longPressed_ = true;
    if (onLongPress_) onLongPress_();
  });
  return true;
}

void PressGesture::move(const QMouseEvent& event) {
  if (pressed_ &&
      (event.position().toPoint() - pressAt_).manhattanLength() > QGuiApplication::styleHints()->startDragDistance()) {
    cancel();
    pressed_ = false;
  }
}

bool PressGesture::release(const QMouseEvent& event, const QRect& area) {
  const bool tap = pressed_ && !longPressed_ && event.button() == Qt::LeftButton &&
                   area.contains(event.position().toPoint());
  pressed_ = false;
  cancel();
  return tap;
}

}  // namespace vexo::app::common
