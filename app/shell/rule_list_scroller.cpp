/*
 * Brings a list near the selected rule by repeated estimated jumps. A pick raises the model's
 * generation and emits changed; the scroller then queues a step behind the next frame, and that
 * step jumps and queues the next one. The generation travels with the steps, so a later pick or a
 * follower that marked it handled ends the chain.
 */
#include "app/shell/rule_list_scroller.hpp"

#include <QScrollBar>

#include <algorithm>
#include <cmath>
#include <utility>

namespace vexo::app::shell {

void RuleSelectionModel::select(std::optional<QString> ruleId) {
  selected_ = std::move(ruleId);
  ++generation_;
  emit changed();
}

void RuleSelectionModel::markHandled(std::uint64_t generation) { handled_ = std::max(handled_, generation); }

RuleListScroller::RuleListScroller(RuleSelectionModel& model, RuleListSurface& list, FrameScheduler afterFrame,
                                   QObject* parent)
    : QObject(parent), model_(&model), list_(list), afterFrame_(std::move(afterFrame)), seen_(model.generation()) {
  connect(&model, &RuleSelectionModel::changed, this, [this] { selectionChanged(); });
}

int RuleListScroller::estimateOffset(int index, int count, int headerEnd, int viewport, int minimum, int maximum) {
  const double total = static_cast<double>(maximum) + viewport;
  const double share = count > 0 ? (total - headerEnd) * index / count : 0.0;
  // With index 50 of 100, a header of 50, a viewport of 400 and a maximum of 3650, the share is
  // 4000 * 50 / 100 = 2000 and the target 50 + 2000 - 120 = 1930.
  const double target = headerEnd + share - 0.3 * viewport;
  return std::clamp(static_cast<int>(std::lround(target)), minimum, maximum);
}

void RuleListScroller::selectionChanged() {
  if (!model_ || model_->generation() == seen_) return;
  seen_ = model_->generation();
  const std::optional<QString> rule = model_->selectedRule();
  if (!rule || rule->isEmpty()) return;
  if (!list_.filteredIndexOf(*rule)) list_.clearFilter();
  QPointer<RuleListScroller> self(this);
  const std::uint64_t generation = seen_;
  afterFrame_([self, generation, id = *rule] {
    if (self) self->step(0, generation, id);
  });
}

void RuleListScroller::step(int round, std::uint64_t generation, QString ruleId) {
  if (!model_) return;
  // Checked again in each round, since the selection, the filter and the list's visibility can
  // change between frames.
  const bool overtaken = model_->generation() != generation || model_->handledGeneration() >= generation;
  const std::optional<int> index = overtaken || !list_.shown() ? std::nullopt : list_.filteredIndexOf(ruleId);
  QScrollBar* bar = index ? list_.scrollBar() : nullptr;
  if (bar == nullptr || list_.count() == 0) {
    // A generation that cannot be scrolled to counts as handled too.
    model_->markHandled(generation);
    return;
  }
  bar->setValue(
      estimateOffset(*index, list_.count(), list_.headerEnd(), list_.viewportHeight(), bar->minimum(), bar->maximum()));
  ++jumps_;
  if (round + 1 >= kMaxJumps) {
    model_->markHandled(generation);
    return;
  }
  QPointer<RuleListScroller> self(this);
  afterFrame_([self, round, generation, id = std::move(ruleId)] {
    if (self) self->step(round + 1, generation, id);
  });
}

}  // namespace vexo::app::shell
