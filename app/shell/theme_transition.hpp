#pragma once
// A theme change shown as a blend: for 200 ms the root view gets the themes
// between the one shown and the new one (colours blended, metrics switched
// at the midpoint). A change during a blend starts from what is shown.

#include <QObject>
#include <QVariantAnimation>

#include <functional>
#include <optional>

#include "app/shell/theme.hpp"

namespace vexo::app::shell {

class ThemeTransition final : public QObject {
 public:
  static constexpr int kDurationMs = 200;
  using Apply = std::function<void(const AppTheme&)>;

  // `apply` defaults to installTheme on `root`; `onTarget` hears each new
  // target once, when its blend starts.
  explicit ThemeTransition(QWidget* root, Apply apply = {}, Apply onTarget = {});

  // The first theme is applied at once; later ones blend in.
  void setTheme(const AppTheme& target);
  const AppTheme& shown() const { return *shown_; }
  const AppTheme& target() const { return target_; }
  bool running() const { return animation_.state() == QAbstractAnimation::Running; }
  // The animation, so that tests can step it to a given time.
  QVariantAnimation& animation() { return animation_; }

 private:
  void step(double t);

  Apply apply_;
  Apply onTarget_;
  QVariantAnimation animation_;
  AppTheme from_;
  AppTheme target_;
  std::optional<AppTheme> shown_;
};

}  // namespace vexo::app::shell
