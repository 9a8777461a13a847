/*
 * Keeps the short-lived result mark of a refresh button as a few flags and one timer, and turns
 * elapsed time into drawing values. Input arrives through update(): an idle one may start a mark,
 * a busy one ends it. The timer takes the mark down, while elapsed() reads the clock afresh on
 * each call, so nothing has to tick in between. The free functions below keep no state and work
 * from the time or face passed in.
 */
#include "app/common/refresh_result_mark.hpp"

#include <algorithm>
#include <utility>

#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"

namespace vexo::app::common {

RefreshResultMark::RefreshResultMark(std::shared_ptr<Clock> clock, std::function<void()> changed)
    : clock_(std::move(clock)), changed_(std::move(changed)) {}

RefreshResultMark::~RefreshResultMark() {
  // The scheduled callback captures this, so it must not stay pending after the object is gone.
  if (timer_) clock_->cancel(*timer_);
}

void RefreshResultMark::update(bool busy, const std::optional<RefreshResult>& lastResult) {
  busy_ = busy;
  if (!busy) {
    start(lastResult);
  } else if (showing_) {
    // A new refresh replaces the mark by the spinner at once.
    stop();
  }
}

void RefreshResultMark::start(const std::optional<RefreshResult>& lastResult) {
  // While busy nothing is recorded, so the same outcome can still play once the refresh has ended.
  if (!lastResult || busy_) return;
  if (lastSequence_ == lastResult->sequence) return;
  lastSequence_ = lastResult->sequence;
  const Clock::TimePoint now = clock_->now();
  // An outcome seen only later (the row scrolled back in) is taken silently.
  if (now - lastResult->finishedAt >= kDuration) return;
  // A newer outcome can arrive while a mark still shows; the old timer would cut the new mark
  // short.
  if (timer_) clock_->cancel(*timer_);
  showing_ = true;
  shownOk_ = lastResult->ok;
  startedAt_ = now;
  timer_ = clock_->schedule(kDuration, [this] {
    // All state is settled before changed_ runs, so a listener that asks for face() already gets
    // the plain icon.
    timer_.reset();
    showing_ = false;
    if (changed_) changed_();
  });
}

void RefreshResultMark::stop() {
  if (timer_) clock_->cancel(*timer_);
  timer_.reset();
  showing_ = false;
}

std::chrono::milliseconds RefreshResultMark::elapsed() const {
  if (!showing_) return std::chrono::milliseconds{0};
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - startedAt_);
  // A timer that fires late leaves the mark showing past its time; the clamp keeps value() at 1.0
  // at most.
  return std::clamp(since, std::chrono::milliseconds{0}, kDuration);
}

double RefreshResultMark::value() const {
  return static_cast<double>(elapsed().count()) / static_cast<double>(kDuration.count());
}

RefreshButtonFace RefreshResultMark::face() const {
  if (busy_) return RefreshButtonFace::spinner;
  if (!showing_) return RefreshButtonFace::refresh;
  return shownOk_ ? RefreshButtonFace::tick : RefreshButtonFace::cross;
}

QString refreshButtonText(const texts::AppLocalizations& l, RefreshButtonFace face) {
  switch (face) {
    case RefreshButtonFace::spinner:
      return texts::refreshing(l);
    case RefreshButtonFace::tick:
      return texts::refreshed(l);
    case RefreshButtonFace::cross:
      return texts::couldntRefresh(l);
    case RefreshButtonFace::refresh:
      break;
  }
  return texts::refresh(l);
}

namespace refresh_mark_detail {

// The ease-out curve: the cubic Bézier through (0,0), (0,0), (0.58,1), (1,1)
// read as y over x, x found by bisection.
double easeOut(double x) {
  const auto bezier = [](double a, double b, double s) {
    const double r = 1.0 - s;
    return 3.0 * r * r * s * a + 3.0 * r * s * s * b + s * s * s;
  };
  double lo = 0.0;
  double hi = 1.0;
  // x rises with the parameter, so halving works; forty rounds narrow it to 2^-40.
  for (int i = 0; i < 40; ++i) {
    const double mid = (lo + hi) / 2.0;
    (bezier(0.0, 0.58, mid) < x ? lo : hi) = mid;
  }
  return bezier(0.0, 1.0, (lo + hi) / 2.0);
}

double seconds(std::chrono::milliseconds t) { return static_cast<double>(t.count()) / 1000.0; }

}  // namespace refresh_mark_detail

double resultMarkProgress(std::chrono::milliseconds elapsed, bool animationsDisabled) {
  if (animationsDisabled) return 1.0;
  const double x = std::clamp(refresh_mark_detail::seconds(elapsed) / 0.3, 0.0, 1.0);
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  return refresh_mark_detail::easeOut(x);
}

double resultMarkOpacity(std::chrono::milliseconds elapsed, bool animationsDisabled) {
  if (animationsDisabled) return 1.0;
  // At 2900 ms this is 1 - 0.1 / 0.2 = 0.5; before 2800 ms the quotient is negative and clamps to
  // 0.
  return 1.0 - std::clamp((refresh_mark_detail::seconds(elapsed) - 2.8) / 0.2, 0.0, 1.0);
}

}  // namespace vexo::app::common
