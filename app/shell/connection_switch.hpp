#pragma once
// The connection switch of the home and corporate screens: a pill switch
// showing one of idle, on, busy and error. A busy phase stays visible for
// at least one second unless it ends in an error (the shared `BusyHold`).
//
//   auto* sw = new ConnectionSwitch(phaseOf(controller), clock);
//   connect(sw, &QAbstractButton::clicked, ...);
//   sw->setState(phaseOf(controller));   // on every change

#include <QAbstractButton>

#include <memory>
#include <optional>

#include "app/common/clock.hpp"
#include "app/shell/busy_hold.hpp"

namespace vexo::app::shell {

using ConnectionSwitchState = common::ConnectButtonPhase;

class ConnectionSwitch : public QAbstractButton {
 public:
  explicit ConnectionSwitch(ConnectionSwitchState state, std::shared_ptr<common::Clock> clock = common::systemClock(),
                            QWidget* parent = nullptr);

  void setState(ConnectionSwitchState state) { hold_.set(state); }
  ConnectionSwitchState state() const { return hold_.input(); }
  // The held state while a busy phase is held, else none.
  std::optional<ConnectionSwitchState> shownState() const { return hold_.held(); }
  ConnectionSwitchState shown() const { return hold_.shown(); }
  bool timerRunning() const { return hold_.timerRunning(); }

  QSize sizeHint() const override { return {44, 24}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  BusyHold hold_;
};

}  // namespace vexo::app::shell
