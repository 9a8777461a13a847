#pragma once
// The splash page ("/splash"): stays until the saved tunnel list has loaded,
// so the home page never flashes an empty list, but leaves for "/" between
// 500 and 800 ms after it started waiting. Only the first splash of a run
// fades in and waits; a later one leaves right after its first frame.
//
// The clock is the one in the provider tree above the page (tests put a
// manual clock there), else the wall clock.

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

#include "app/common/clock.hpp"

class QGraphicsOpacityEffect;
class QLabel;

namespace vexo::app::shell {
class BrandTitle;
}
class QPropertyAnimation;

namespace vexo::app::tunnels {
class ZaviraListModel;
}

namespace vexo::app::shell {

inline constexpr std::chrono::milliseconds kSplashFallback{800};
inline constexpr std::chrono::milliseconds kSplashShortest{500};
inline constexpr std::chrono::milliseconds kSplashFade{360};
inline constexpr std::chrono::milliseconds kSplashFadeDelay{120};

// What is left of the wait once the list has loaded, `elapsed` after the
// start: 0 past 500 ms, the whole 800 ms when the clock went back more than
// 300 ms, else 500 ms minus what passed.
std::chrono::milliseconds splashRemainingDelay(std::chrono::milliseconds elapsed);

class SplashPage final : public QWidget {
  Q_OBJECT
 public:
  explicit SplashPage(QWidget* parent = nullptr);
  ~SplashPage() override;

  // Whether this page is the first splash of the run (fades and waits).
  bool firstShow() const { return first_; }
  // The opacity of the fading block (0 until the intro runs).
  double fadeOpacity() const;
  bool waiting() const { return fallback_.has_value(); }

  // Forgets that a splash was shown in this process (tests only).
  static void resetShownOnce();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void startWaiting();
  void onListChanged();
  void goHome();

  bool first_ = false;
  bool started_ = false;
  std::shared_ptr<common::Clock> clock_;
  common::Clock::TimePoint start_{};
  std::optional<common::Clock::TimerId> fallback_;
  std::optional<common::Clock::TimerId> handover_;
  std::optional<common::Clock::TimerId> fadeDelay_;
  QPointer<tunnels::ZaviraListModel> list_;
  QMetaObject::Connection listConnection_;
  QGraphicsOpacityEffect* fadeEffect_ = nullptr;
  QPointer<BrandTitle> title_;
  QPointer<QPropertyAnimation> fade_;
};

}  // namespace vexo::app::shell
