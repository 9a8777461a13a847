#pragma once
// The round connect button of the home screen and the corporate section.
//
//   auto* button = new ConnectButton({.phase = phaseOf(controller),
//                                     .onPressed = [=] { controller->toggle(); }});
//   ...
//   button->setPhase(phaseOf(controller));   // on every change
//
// Once it shows `busy`, it keeps showing `busy` for at least one second, so
// a fast connect does not flicker busy-on; an `error` shows at once. The
// hold runs on the injected clock. Without `onPressed` the button is drawn
// at half opacity and takes no presses.

#include <QAbstractButton>
#include <QColor>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/common/clock.hpp"
#include "app/common/enums.hpp"
#include "app/shell/busy_hold.hpp"

class QVariantAnimation;

namespace vexo::app::shell {

struct AppColors;

using common::ConnectButtonPhase;

// The colours and effects of one shown phase.
struct ConnectButtonLook {
  QColor fill;
  QColor outline;  // none (invalid) when the phase draws no outline
  QColor symbol;
  QColor ring;  // the progress ring; none outside `busy`
  QColor glow;  // none without a glow
  int glowBlur = 0;
  int halo = 0;  // the width of the halo ring around the circle
  bool innerShadow = false;
  bool operator==(const ConnectButtonLook&) const = default;
};
ConnectButtonLook connectButtonLook(ConnectButtonPhase phase, const AppColors& colors);
// The look `t` (0..1) of the way from `from` to `to`: colours and sizes move
// linearly (a colour one side lacks comes from or goes to transparent);
// the inner shadow is the target's.
ConnectButtonLook blendConnectButtonLook(const ConnectButtonLook& from, const ConnectButtonLook& to, double t);

class ConnectButton : public QAbstractButton {
 public:
  static constexpr std::chrono::milliseconds kBusyHold = BusyHold::kHold;
  static constexpr int kDefaultSize = 108;
  static constexpr double kSymbolScale = 0.36;
  static constexpr int kRingStroke = 3;
  // Room around the circle for the widest glow.
  static constexpr int kGlowMargin = 30;
  // A change of look moves the colours and the glow over this time, in
  // steps on the clock; with reduced motion it is at once.
  static constexpr std::chrono::milliseconds kLookChange{200};
  static constexpr std::chrono::milliseconds kLookStep{16};

  struct Inputs {
    ConnectButtonPhase phase = ConnectButtonPhase::idle;
    std::function<void()> onPressed = {};
    int size = kDefaultSize;
    QString key = {};  // the object name, e.g. "corp-primary-<id>"
    bool reducedMotion = false;
  };

  explicit ConnectButton(Inputs inputs, std::shared_ptr<common::Clock> clock = common::systemClock(),
                         QWidget* parent = nullptr);
  ~ConnectButton() override;

  // A new input phase.
  void setPhase(ConnectButtonPhase phase);
  ConnectButtonPhase phase() const { return hold_.input(); }
  // What the button shows now: the held phase while a busy period is held.
  ConnectButtonPhase shownPhase() const { return hold_.shown(); }
  std::optional<ConnectButtonPhase> heldPhase() const { return hold_.held(); }
  bool busyTimerRunning() const { return hold_.timerRunning(); }

  void setOnPressed(std::function<void()> onPressed);
  int diameter() const { return inputs_.size; }
  // The look painted now: on the way to the shown phase's while a change
  // of look runs.
  ConnectButtonLook paintedLook() const;
  bool lookChanging() const { return step_.has_value(); }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  void shownPhaseMayHaveChanged();
  void stepLook();
  void stopLookChange();

  Inputs inputs_;
  std::shared_ptr<common::Clock> clock_;
  ConnectButtonPhase painted_ = ConnectButtonPhase::idle;
  bool paintedOnce_ = false;
  std::optional<ConnectButtonLook> from_;
  common::Clock::TimePoint changeStart_{};
  std::optional<common::Clock::TimerId> step_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  QVariantAnimation* spin_ = nullptr;
  BusyHold hold_;
};

// The home screen's power button and its four looks go by these names too.
using PowerButton = ConnectButton;
using PowerButtonState = ConnectButtonPhase;

}  // namespace vexo::app::shell
