/*
 * Scrolls a row to a chosen height of its viewport, and holds one highlighted key that clears
 * itself after a delay. A row's rebuild queues a step behind the next frame; that step scrolls the
 * row through scrollIntoView and then calls rowShown, which starts the clearing timer. Scrolls of
 * the same bar share a generation number stored on the bar as a dynamic property, and a step whose
 * number is out of date stops.
 */
#include "app/shell/rule_highlight.hpp"

#include <QEasingCurve>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <cmath>
#include <utility>

namespace vexo::app::shell {

int scrollOffsetFor(const QScrollArea& area, const QWidget& item, double alignment) {
  const QScrollBar* bar = area.verticalScrollBar();
  const QWidget* content = area.widget();
  if (content == nullptr) return bar->value();
  const int top = item.mapTo(content, QPoint(0, 0)).y();
  const int room = area.viewport()->height() - item.height();
  // The alignment shares out the room the item leaves free: in a 400 px viewport a 40 px row
  // leaves 360, so at 0.5 a row at 2400 gives 2400 - 180 = 2220.
  const int target = top - static_cast<int>(std::lround(room * alignment));
  return std::clamp(target, bar->minimum(), bar->maximum());
}

namespace rule_highlight_detail {

// One running scroll per scroll bar: a newer one bumps the bar's generation.
constexpr const char* kScrollGeneration = "vexo_scroll_generation";

void scrollStep(QPointer<QScrollBar> bar, std::shared_ptr<common::Clock> clock, std::chrono::milliseconds duration,
                qulonglong generation, common::Clock::TimePoint started, int from, int to) {
  // An overtaken scroll is not cancelled on the clock; its queued step still fires, finds a newer
  // generation or a deleted bar, and ends the chain here.
  if (!bar || bar->property(kScrollGeneration).toULongLong() != generation) return;
  const double elapsed = std::chrono::duration<double, std::milli>(clock->now() - started).count();
  // A duration of zero or less counts as finished, so nothing is divided by zero.
  const double progress = duration.count() <= 0 ? 1.0
                                                : std::clamp(elapsed / static_cast<double>(duration.count()), 0.0, 1.0);
  const double eased = QEasingCurve(QEasingCurve::OutCubic).valueForProgress(progress);
  bar->setValue(from + static_cast<int>(std::lround((to - from) * eased)));
  if (progress >= 1.0) return;
  // The capture below moves the pointer out of `clock`, so the call goes through a reference taken
  // beforehand.
  common::Clock& c = *clock;
  c.schedule(kScrollStep, [bar, clock = std::move(clock), duration, generation, started, from, to]() mutable {
    scrollStep(bar, std::move(clock), duration, generation, started, from, to);
  });
}

}  // namespace rule_highlight_detail

void scrollIntoView(QScrollArea& area, const QWidget& item, double alignment, const ScrollMotion& motion) {
  QScrollBar* bar = area.verticalScrollBar();
  const int target = scrollOffsetFor(area, item, alignment);
  // The generation grows even when the scroll below is a plain jump, so that a jump also stops an
  // animation still running.
  const qulonglong generation = bar->property(rule_highlight_detail::kScrollGeneration).toULongLong() + 1;
  bar->setProperty(rule_highlight_detail::kScrollGeneration, generation);
  if (motion.reducedMotion || !motion.clock || target == bar->value()) {
    bar->setValue(target);
    return;
  }
  rule_highlight_detail::scrollStep(QPointer<QScrollBar>(bar), motion.clock, motion.duration, generation,
                                    motion.clock->now(), bar->value(), target);
}

QScrollArea* enclosingScrollArea(const QWidget* widget) {
  for (QWidget* w = widget == nullptr ? nullptr : widget->parentWidget(); w != nullptr; w = w->parentWidget()) {
    if (auto* area = qobject_cast<QScrollArea*>(w)) return area;
  }
  return nullptr;
}

RuleHighlight::RuleHighlight(std::shared_ptr<common::Clock> clock, QObject* parent)
    : QObject(parent), clock_(std::move(clock)) {}

RuleHighlight::~RuleHighlight() { cancelTimer(); }

void RuleHighlight::highlight(QString itemKey) {
  if (highlighted_ == itemKey) return;
  highlighted_ = std::move(itemKey);
  emit changed();
}

void RuleHighlight::clear() {
  cancelTimer();
  if (!highlighted_) return;
  highlighted_.reset();
  emit changed();
}

void RuleHighlight::rowShown() {
  if (!highlighted_ || timer_) return;
  QPointer<RuleHighlight> self(this);
  timer_ = clock_->schedule(kClearAfter, [self] {
    if (!self) return;
    // The id of the timer now firing is dropped first, so clear() does not cancel it again.
    self->timer_.reset();
    self->clear();
  });
}

void RuleHighlight::cancelTimer() {
  if (!timer_) return;
  clock_->cancel(*timer_);
  timer_.reset();
}

HighlightedRuleRow::HighlightedRuleRow(RuleHighlight& list, QString itemKey, Options options, QWidget* parent)
    : QWidget(parent), list_(list), itemKey_(std::move(itemKey)), options_(std::move(options)) {}

void HighlightedRuleRow::rebuild(QString itemKey, bool highlighted) {
  // Compared before the members are overwritten, as they still describe the previous rebuild.
  const bool schedule = highlighted && (!highlighted_ || itemKey != itemKey_);
  itemKey_ = std::move(itemKey);
  highlighted_ = highlighted;
  if (!schedule) return;
  QPointer<HighlightedRuleRow> self(this);
  options_.afterFrame([self] {
    if (self) self->afterFrameStep();
  });
}

void HighlightedRuleRow::afterFrameStep() {
  // The row may have lost its highlight or been hidden since the frame was queued; then it neither
  // scrolls nor starts the clearing timer.
  if (!highlighted_ || !isVisible()) return;
  QScrollArea* area = enclosingScrollArea(this);
  const bool routeOk = !options_.routeIsCurrent || options_.routeIsCurrent();
  if (area != nullptr && routeOk) scrollIntoView(*area, *this, 0.5, options_.motion);
  // The highlight clears even when the row could not be scrolled to.
  list_.rowShown();
}

}  // namespace vexo::app::shell
