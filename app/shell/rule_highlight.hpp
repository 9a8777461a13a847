#pragma once
// Scrolling a row into view, and the highlighted rule of a rule list.
//
// RuleHighlight is the list's side: the highlighted item and the timer that
// clears it 4 s after it was shown. HighlightedRuleRow is the row's side:
// when it becomes highlighted (or stands for another item while
// highlighted) it scrolls itself into view, centred, after the frame, and
// then lets the list start its clearing timer.

#include <QObject>
#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

#include "app/common/clock.hpp"
#include "app/shell/rule_fields.hpp"

class QScrollArea;

namespace vexo::app::shell {

inline constexpr std::chrono::milliseconds kScrollIntoViewTime{300};

// The vertical offset at which `item` (inside `area`'s content) stands at
// `alignment` of the viewport (0 top, 0.5 centred, 1 bottom), clamped to the
// scroll range.
int scrollOffsetFor(const QScrollArea& area, const QWidget& item, double alignment);
// How a scroll moves: in `duration` (300 ms unless set) with an ease-out
// curve stepped on the clock, or at once when the user asked for reduced
// motion.
struct ScrollMotion {
  std::shared_ptr<common::Clock> clock = common::systemClock();
  bool reducedMotion = false;
  std::chrono::milliseconds duration = kScrollIntoViewTime;
};
inline constexpr std::chrono::milliseconds kScrollStep{16};
// Scrolls there; a newer scroll of the same area takes over from a running
// one.
void scrollIntoView(QScrollArea& area, const QWidget& item, double alignment, const ScrollMotion& motion);
// The nearest scroll area `widget` lies in; nullptr when none.
QScrollArea* enclosingScrollArea(const QWidget* widget);

class RuleHighlight : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kClearAfter{4000};

  explicit RuleHighlight(std::shared_ptr<common::Clock> clock = common::systemClock(), QObject* parent = nullptr);
  ~RuleHighlight() override;

  void highlight(QString itemKey);
  void clear();
  const std::optional<QString>& highlighted() const { return highlighted_; }
  bool clearingTimerRunning() const { return timer_.has_value(); }
  // The row was shown highlighted: the 4-second clearing timer starts unless
  // one runs or nothing is highlighted.
  void rowShown();

 signals:
  void changed();

 private:
  void cancelTimer();

  std::shared_ptr<common::Clock> clock_;
  std::optional<QString> highlighted_;
  std::optional<common::Clock::TimerId> timer_;
};

class HighlightedRuleRow : public QWidget {
 public:
  struct Options {
    FrameScheduler afterFrame = defaultFrameScheduler();
    ScrollMotion motion = {};
    // Whether the row's page is the router's current one (none: it says
    // nothing, so the row may scroll).
    std::function<bool()> routeIsCurrent = {};
  };

  HighlightedRuleRow(RuleHighlight& list, QString itemKey, Options options, QWidget* parent = nullptr);

  // A rebuild of the row: its item and whether the list highlights it.
  void rebuild(QString itemKey, bool highlighted);
  bool isHighlighted() const { return highlighted_; }
  const QString& itemKey() const { return itemKey_; }

 private:
  void afterFrameStep();

  RuleHighlight& list_;
  QString itemKey_;
  Options options_;
  bool highlighted_ = false;
};

}  // namespace vexo::app::shell
