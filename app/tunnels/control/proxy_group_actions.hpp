#pragma once
// The proxy groups page's three actions on the running tunnel: test every
// group, test one group, choose a member of a selector group. Each takes
// the controller's running session at the moment it is started; with no
// tunnel running it does nothing and the core is not called.
//
// A refused choice is shown by the page: a red snack bar "Failed to switch:
// …" for 4 s, only while the row that started it is still shown.
#include <QColor>
#include <QWidget>

#include <chrono>
#include <string>

#include "app/bridge/future.hpp"

namespace vexo::app::tunnels {

class ActiveZaviraController;

// The snack bar of a refused choice.
inline constexpr QRgb kFailedSwitchBackground = 0xFFEF5350;
inline constexpr std::chrono::milliseconds kFailedSwitchDuration{4000};

// Never fail.
bridge::Future<void> testAllProxyGroups(const ActiveZaviraController& controller);
bridge::Future<void> testProxyGroup(const ActiveZaviraController& controller, std::string group);
// `row`: the member row that was tapped; the snack bar needs it shown and
// under the app's catalogue. Completes true once the engine took the
// choice, false when no tunnel runs or the choice was refused. Never fails.
bridge::Future<bool> chooseProxyGroupMember(QWidget* row, const ActiveZaviraController& controller, std::string group,
                                            std::string member);

}  // namespace vexo::app::tunnels
