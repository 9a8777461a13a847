#pragma once
// Callbacks that several models receive at start-up and that only read or
// drive the controller, the app state and the corporate connections. Each
// looks its models up when called, so a model built later is seen and a
// missing one makes the callback do nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"

namespace vexo::app::tunnels {
class ActiveZaviraController;
}

namespace vexo::app::shell {

class AppStateModel;
struct StartupContext;

// The local port that downloads go through while a tunnel is up: the app's
// mixed port when the controller is connected and the running tunnel's
// engine is not the plain Clash one (whose ports come from its own
// configuration); a kind that cannot be read counts as not Clash. None
// otherwise, and the caller goes direct. The update manifest client, the
// geo-fetch scheduler and the subscription routing's downloads all use it.
std::optional<std::uint16_t> localProxyPort(const tunnels::ActiveZaviraController* controller,
                                            const AppStateModel* appState);
std::optional<std::uint16_t> localProxyPort(const StartupContext& c);

// The tunnel to bring back after a relaunch or an update: the id of the
// phase's entry while connecting or connected, else none.
std::optional<std::string> zaviraToResume(const StartupContext& c);

// The corporate connections to bring back: while corporate connections are
// available, the ids the user keeps on, in profile order; else none.
std::vector<std::string> corporateIdsToResume(const StartupContext& c);

// Disconnects keeping the stored last tunnel id, so the next start or the
// restore after the relaunch or the update connects it again.
bridge::Future<void> disconnectKeepingLast(const StartupContext& c);

// The link-scheme switch's claim of the clash:// links through the core.
bridge::Future<void> claimLinksChanged(const StartupContext& c, bool flag);

}  // namespace vexo::app::shell
