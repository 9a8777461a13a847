#pragma once
// The frame of the shell page that lays a detail page over the list page:
// the detail slides in from the right over the theme's background while
// the list moves a little to the left, and back out when it closes.
//
// The animation's value runs from 0 (closed) to 1 (open) over 300 ms
// (400 ms on macOS), at once with reduced motion, on the injected clock.
// A closing detail stays shown until the value is back at 0; the list is
// hidden while the detail is fully open (nothing to paint under it) and
// takes no input while a detail is shown; the detail takes none while the
// animation runs.

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

#include "app/common/clock.hpp"

namespace vexo::app::shell {

// The animation's length: none with reduced motion, else 400 ms on Apple's
// platforms and 300 ms elsewhere.
std::chrono::milliseconds detailPaneAnimationLength(bool reducedMotion, bool applePlatform);

struct DetailPaneFrameOptions {
  std::shared_ptr<common::Clock> clock = common::systemClock();
  bool reducedMotion = false;
#ifdef Q_OS_MACOS
  bool applePlatform = true;
#else
  bool applePlatform = false;
#endif
};

class DetailPaneFrame final : public QWidget {
  Q_OBJECT
 public:
  // Takes `list` and `detail`; a detail given here is fully open at once.
  explicit DetailPaneFrame(QWidget* list, DetailPaneFrameOptions options = {}, QWidget* parent = nullptr,
                           QWidget* detail = nullptr);
  ~DetailPaneFrame() override;

  // The detail to lay over the list (taken), or nullptr to close it. A new
  // detail where there was none opens from 0; a detail replacing another
  // shows at once in its place.
  void setDetail(QWidget* detail);
  // A page that takes over from one that showed no detail: the detail it
  // opened with slides in from 0 after all. Nothing without a detail.
  void slideInFromClosed();
  // A page that takes over from one that showed `previous` (taken): shows
  // it closing from fully open. Nothing while a detail is shown.
  void slideOutFrom(QWidget* previous);
  // The reduced-motion setting, read again on every change.
  void setReducedMotion(bool reduced) { options_.reducedMotion = reduced; }

  QWidget* list() const { return list_; }
  QWidget* detail() const { return detail_; }
  // The detail on screen: the current one, or the last one while it closes.
  QWidget* shownDetail() const;
  double value() const { return value_; }
  bool running() const { return tick_.has_value(); }
  bool fullyOpen() const { return detail_ != nullptr && value_ >= 1.0 && !running(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void adopt(QWidget* detail);
  void paintLayerBackground(QWidget* layer);
  void run(bool forward);
  void step();
  void relayout();

  DetailPaneFrameOptions options_;
  QPointer<QWidget> list_;
  QPointer<QWidget> detail_;
  QPointer<QWidget> last_;
  double value_ = 0.0;
  double from_ = 0.0;
  bool forward_ = true;
  common::Clock::TimePoint start_{};
  std::chrono::milliseconds length_{0};
  std::optional<common::Clock::TimerId> tick_;
  bool changingLook_ = false;
};

}  // namespace vexo::app::shell
