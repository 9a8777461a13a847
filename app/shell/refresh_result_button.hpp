#pragma once
// The small refresh button of a list row (a subscription, a group): a
// spinner while the row's refresh runs, then a tick or a cross drawn in for
// a moment and faded out, then the plain refresh icon again. The row owns
// the refresh; the button shows its state and forwards the press.
//
//   auto* button = new RefreshResultButton({.busy = row.busy, .lastResult = row.result,
//                                           .onRefresh = [=] { row.refresh(); }}, clock);
//   button->setInputs({...});   // each time the row is rebuilt
//
// When the mark plays is `common::RefreshResultMark`'s rule: an outcome
// plays once (by its identity) and only when it finished less than 3 s ago;
// a rebuild while busy stops it. The draw-in and fade run on the injected
// clock; with `animationsDisabled` the full mark shows for the 3 s.

#include <QAbstractButton>
#include <QPolygonF>
#include <QSizeF>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/common/clock.hpp"
#include "app/common/refresh_result_mark.hpp"

class QPainter;

namespace vexo::app::shell {

// The tick or the cross in an 18 × 18 square centred in the canvas, drawn in
// up to `progress` (0 to 1): the tick as one stroke along its length, the
// cross as its first stroke over the first half and its second over the
// second. A fraction of 0 draws nothing.
class ResultMarkPainter {
 public:
  static constexpr double kSide = 18.0;
  static constexpr double kStroke = 2.0;

  ResultMarkPainter(bool ok, double progress, QColor color) : ok_(ok), progress_(progress), color_(color) {}

  // The visible strokes, in the canvas's coordinates.
  std::vector<QPolygonF> strokes(QSizeF canvas) const;
  void paint(QPainter& p, QSizeF canvas) const;

 private:
  bool ok_;
  double progress_;
  QColor color_;
};

// The first `fraction` (clamped to 0…1) of a polyline by length; empty for 0.
QPolygonF polylinePrefix(const QPolygonF& line, double fraction);

class RefreshResultButton : public QAbstractButton {
 public:
  static constexpr int kMinSize = 32;
  static constexpr int kIconSize = 18;
  static constexpr int kSpinnerBox = 16;
  static constexpr double kSpinnerStroke = 2.0;

  struct Inputs {
    bool busy = false;
    std::optional<common::RefreshResult> lastResult = {};
    std::function<void()> onRefresh = {};
    bool animationsDisabled = false;  // the reduced-motion setting
  };

  explicit RefreshResultButton(Inputs inputs, std::shared_ptr<common::Clock> clock = common::systemClock(),
                               QWidget* parent = nullptr);
  ~RefreshResultButton() override;

  // The row's new inputs (a rebuild).
  void setInputs(Inputs inputs);

  common::RefreshButtonFace face() const { return mark_.face(); }
  const common::RefreshResultMark& mark() const { return mark_; }
  // How far the mark is drawn in and its opacity now.
  double markProgress() const;
  double markOpacity() const;
  // "Refreshing…", "Refresh", "Refreshed", "Couldn't refresh" from the
  // catalogue above the button.
  QString tooltipText() const;

  QSize sizeHint() const override { return {kMinSize, kMinSize}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  void apply();
  void scheduleFrame();

  std::shared_ptr<common::Clock> clock_;
  Inputs inputs_;
  common::RefreshResultMark mark_;
  std::optional<common::Clock::TimerId> frame_;
};

}  // namespace vexo::app::shell
