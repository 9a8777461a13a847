#pragma once
// A tap and a long press on one widget: a left press held for the delay
// (on the clock) without moving is a long press, and its release is no
// tap; moving further than the drag distance cancels both. The widget
// hands its mouse events in:
//
//   PressGesture gesture_{[this] { openMenu(); }};
//   void mousePressEvent(QMouseEvent* e) override { if (!gesture_.press(*e)) QFrame::mousePressEvent(e); }
//   void mouseReleaseEvent(QMouseEvent* e) override { if (gesture_.release(*e, rect())) tap(); }

#include <QPoint>
#include <QRect>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/common/clock.hpp"

class QMouseEvent;

namespace vexo::app::common {

class PressGesture {
 public:
  // `onLongPress` runs last, so it may delete the widget that holds this.
  explicit PressGesture(std::function<void()> onLongPress);
  ~PressGesture();
  PressGesture(const PressGesture&) = delete;
  PressGesture& operator=(const PressGesture&) = delete;

  // The platform's press-and-hold time on the system clock until set.
  void setClock(std::shared_ptr<Clock> clock);
  void setDelay(std::chrono::milliseconds delay) { delay_ = delay; }

  // False for any other button than the left one (the widget's own then).
  bool press(const QMouseEvent& event);
  void move(const QMouseEvent& event);
  // Whether the release ends a tap inside `area`.
  bool release(const QMouseEvent& event, const QRect& area);
  void cancel();

 private:
  std::function<void()> onLongPress_;
  std::shared_ptr<Clock> clock_;
  std::chrono::milliseconds delay_;
  std::optional<Clock::TimerId> timer_;
  QPoint pressAt_;
  bool pressed_ = false;
  bool longPressed_ = false;
};

}  // namespace vexo::app::common
