#pragma once
// The state of a refresh button with a result mark: a spinner while the
// refresh runs, then for three seconds a tick (success) or a cross
// (failure), then the plain refresh icon again.
//
//   RefreshResultMark mark(clock, [this] { update(); });
//   mark.update(busy, lastResult);       // on creation and every new input
//   ... mark.face(), mark.value() ...    // what to draw now
//
// A result plays at most once (by its sequence number) and only when it
// finished less than three seconds ago: a button shown again later, or
// rebuilt with the same result, does not replay it. The mark runs its full
// three seconds even when the platform asks for reduced motion.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include "app/common/clock.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::common {

// The outcome of the last refresh of an item.
struct RefreshResult {
  bool ok = false;
  Clock::TimePoint finishedAt;
  std::uint64_t sequence = 0;  // changes with every new outcome
  bool operator==(const RefreshResult&) const = default;
};

// What the button shows.
enum class RefreshButtonFace { spinner, refresh, tick, cross };

class RefreshResultMark {
 public:
  static constexpr std::chrono::milliseconds kDuration{3000};

  // `changed` runs when the mark goes away by itself (its time is over).
  explicit RefreshResultMark(std::shared_ptr<Clock> clock, std::function<void()> changed = {});
  ~RefreshResultMark();
  RefreshResultMark(const RefreshResultMark&) = delete;
  RefreshResultMark& operator=(const RefreshResultMark&) = delete;

  // The button's inputs, on creation and each time they change.
  void update(bool busy, const std::optional<RefreshResult>& lastResult);

  bool showing() const { return showing_; }
  std::optional<std::uint64_t> lastSequence() const { return lastSequence_; }
  // The animation's position, 0.0 to 1.0 over the three seconds; 0.0 when
  // no mark shows.
  double value() const;
  // The time since the mark started (zero when none shows).
  std::chrono::milliseconds elapsed() const;
  RefreshButtonFace face() const;
  bool pressEnabled() const { return !busy_; }

 private:
  void start(const std::optional<RefreshResult>& lastResult);
  void stop();

  std::shared_ptr<Clock> clock_;
  std::function<void()> changed_;
  bool busy_ = false;
  bool showing_ = false;
  bool shownOk_ = false;
  std::optional<std::uint64_t> lastSequence_;
  Clock::TimePoint startedAt_{};
  std::optional<Clock::TimerId> timer_;
};

// The tooltip of a face: "Refreshing…", "Refresh", "Refreshed",
// "Couldn't refresh".
QString refreshButtonText(const texts::AppLocalizations& l, RefreshButtonFace face);

// How far the mark is drawn in (0 to 1) and its opacity at `elapsed` into
// its three seconds: drawn in within 0.3 s on an ease-out curve, faded out
// over the last 0.2 s; both 1 throughout when animations are disabled.
double resultMarkProgress(std::chrono::milliseconds elapsed, bool animationsDisabled = false);
double resultMarkOpacity(std::chrono::milliseconds elapsed, bool animationsDisabled = false);

}  // namespace vexo::app::common
