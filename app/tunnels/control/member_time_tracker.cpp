/*
 * Turns notices from the controller into spans of time per member. Each notice ends in refresh,
 * which compares the member now in use with the one being timed and, on a change, closes the old
 * span and opens a new one with its own timer. The timer flushes long spans in between, so a span
 * is handed to the recorder in pieces.
 */
#include "app/tunnels/control/member_time_tracker.hpp"

#include <string_view>

#include "app/tunnels/auto/auto_group_model.hpp"

namespace vexo::app::tunnels {

std::optional<RunningAutoGroup> runningAutoGroupOf(const std::optional<ProxiesView>& snapshot) {
  if (!snapshot) return std::nullopt;
  for (const auto& group : snapshot->groups) {
    // The first group of this name decides; without an automatic part the search ends there.
    if (group.name != "PROXY") continue;
    if (!group.autoGroup) return std::nullopt;
    return RunningAutoGroup{group.autoGroup->current, group.autoGroup->key};
  }
  return std::nullopt;
}

MemberTimeTracker::Sources MemberTimeTracker::sourcesOf(const ActiveZaviraController& controller) {
  const ActiveZaviraController* c = &controller;
  return {[c] { return std::holds_alternative<PhaseConnected>(c->phase()); },
          [c] { return runningAutoGroupOf(c->proxies()->snapshot()); }};
}

void MemberTimeTracker::followController(const ActiveZaviraController& controller) {
  follow(&controller, &ActiveZaviraController::changed);
  follow(controller.proxies().get(), &ZaviraProxiesModel::changed);
}

MemberTimeTracker::MemberTimeTracker(std::shared_ptr<const diagnostics::StatisticsRecorder> recorder, Sources sources,
                                     std::shared_ptr<common::Clock> clock)
    : recorder_(std::move(recorder)), sources_(std::move(sources)), clock_(std::move(clock)) {
  refresh();
}

MemberTimeTracker::~MemberTimeTracker() {
  // The scheduled callback holds a pointer to this tracker and must not run after it is gone.
  if (timer_) clock_->cancel(*timer_);
}

std::optional<std::string> MemberTimeTracker::currentMember() const {
  if (!sources_.isConnected || !sources_.isConnected()) return std::nullopt;
  if (!sources_.runningGroup) return std::nullopt;
  const std::optional<RunningAutoGroup> group = sources_.runningGroup();
  if (!group) return std::nullopt;
  // A one-server group has nothing to choose between.
  if (std::string_view(group->key).starts_with("server-")) return std::nullopt;
  if (!group->currentMember) return std::nullopt;
  return proxyGroupSuffix(*group->currentMember);
}

void MemberTimeTracker::refresh() {
  std::optional<std::string> next = currentMember();
  // An unchanged member keeps its start time and timer, so frequent notices neither split nor
  // restart a span.
  if (next == member_) return;
  // Must come before member_ is replaced, because the flush inside credits the time to the old
  // member.
  stop();
  if (!next) return;
  member_ = std::move(next);
  since_ = clock_->now();
  armTimer();
}

void MemberTimeTracker::armTimer() {
  timer_ = clock_->schedule(std::chrono::duration_cast<std::chrono::milliseconds>(kFlushPeriod), [this] {
    // This timer has fired, so its id is forgotten before a new one is armed.
    timer_.reset();
    if (!member_) return;
    flush();
    armTimer();
  });
}

void MemberTimeTracker::flush() {
  if (!member_ || !since_) return;
  const auto now = clock_->now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *since_);
  // Moves on even when nothing is recorded: after 90.7 s, 90 are added and 0.7 dropped.
  since_ = now;
  if (elapsed.count() >= 1 && recorder_) {
    auto adding = recorder_->recordAutoHeld(elapsed.count(), *member_);
    (void)adding;  // the recorder logs a failed step
  }
}

void MemberTimeTracker::stop() {
  if (!member_) return;
  flush();
  if (timer_) clock_->cancel(*timer_);
  timer_.reset();
  member_.reset();
  since_.reset();
}

}  // namespace vexo::app::tunnels
