#pragma once
// The corporate pane of the tunnels page changes between a network's detail
// and its settings with a horizontal slide: forward into the settings, back
// out of them. Panes of different networks replace each other at once, and
// with animations off every change is at once. The slide runs on the
// injected clock.

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/common/clock.hpp"

namespace vexo::app::tunnels::screens {

// The corporate pane a route asks for: the editor (of a new profile when
// there is no id) or the detail of a profile.
struct CorporatePaneRef {
  enum class Kind { editor, detail };
  Kind kind = Kind::detail;
  std::optional<std::string> profileId;
  bool operator==(const CorporatePaneRef&) const = default;
};

// How the pane moves from one pane to the next: panes of different profiles
// replace each other at once; within one profile the switch slides,
// backwards exactly when the editor gives way to the detail.
enum class PaneSlide { none, forward, reverse };
PaneSlide corporatePaneSlide(const std::optional<CorporatePaneRef>& from, const CorporatePaneRef& to);

class CorporatePaneTransition final : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kDuration{300};
  static constexpr std::chrono::milliseconds kFrame{16};
  static constexpr int kSlideDistance = 30;  // pixels the pages travel

  struct Options {
    std::shared_ptr<common::Clock> clock;  // none: the tree's, else the system clock
    bool animationsDisabled = false;
  };
  explicit CorporatePaneTransition(Options options, QWidget* parent = nullptr);
  ~CorporatePaneTransition() override;

  // Shows `page` (taken over) for `ref`. `previous` stands for the pane shown
  // before when this one is new (the page of the last route).
  void setPage(const CorporatePaneRef& ref, QWidget* page, std::optional<CorporatePaneRef> previous = std::nullopt);

  // Runs the slide of the shown page as if `previous` had been shown before
  // it: a new tunnels page for the next corporate route continues from the
  // last one's pane.
  void slideFrom(const CorporatePaneRef& previous);

  std::optional<CorporatePaneRef> shownRef() const { return shown_; }
  QWidget* currentPage() const { return current_; }
  bool reverse() const { return reverse_; }
  PaneSlide lastSlide() const { return slide_; }
  bool sliding() const { return timer_ != 0; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  common::Clock& clock();
  void start();
  void step();
  void place(double progress);
  void finish();

  Options options_;
  std::optional<CorporatePaneRef> shown_;
  QPointer<QWidget> current_;
  QPointer<QWidget> leaving_;
  bool reverse_ = false;
  PaneSlide slide_ = PaneSlide::none;
  common::Clock::TimePoint started_;
  common::Clock::TimerId timer_ = 0;
};

}  // namespace vexo::app::tunnels::screens
