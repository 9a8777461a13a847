#pragma once
// The small answers about the running tunnel's automatic group that the
// start-up, the tray and leaving automatic choice share: the saved entry to
// connect for a tunnel id that may be an automatic entry, and whether this
// platform runs automatic selection at all. They change nothing.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/shell/model_support.hpp"
#include "app/tunnels/auto/auto_resolution.hpp"

namespace vexo::app::shell {
class AppStateModel;
}

namespace vexo::app::tunnels {

// Whether the platform of that name runs automatic group selection:
// "windows", "linux", "macos" or "android".
bool isSupportedPlatform(std::string_view platformName);
// The running platform's answer (this build's platform name).
bool isSupportedPlatform();

// The automatic group's current member (a plain entry id) of a tunnel id;
// the AutoGroupModel's runningMemberOf.
using CurrentMemberLookup = std::function<std::optional<std::string>(const std::string& zaviraId)>;

// The entry to connect for `zaviraId`. With automatic choice off, an id of
// a subscription's automatic entry stands for a concrete server: the
// group's current member, else the core's remembered last good server,
// else the fallbacks of pickConcreteServer. Otherwise the entry that
// resolveEntry finds. Only the core's last-good call can fail: that is
// logged ("«Авто» fallback: ...") and the choice goes on without it.
bridge::Future<std::optional<ZaviraEntry>> resolveConnectTarget(const bridge::CoreApi& core, ZaviraEntries entries,
                                                                std::optional<std::string> zaviraId, bool autoSelectOn,
                                                                CurrentMemberLookup currentMemberLookup = {},
                                                                shell::LogSink log = shell::defaultLogSink());

// The same rule at once, with the last good member taken from what the
// caller has cached (the tray cannot wait for the core).
std::optional<ZaviraEntry> resolveConnectTargetNow(const ZaviraEntries& entries,
                                                   const std::optional<std::string>& zaviraId, bool autoSelectOn,
                                                   const CurrentMemberLookup& currentMemberLookup,
                                                   const std::optional<std::string>& cachedLastGood);

class AutoEntries;

// The whole-list synchronisation of the automatic entries at start (and,
// throttled, after a return to the foreground), with automatic choice on
// when this platform supports it and the app state's experiment is on,
// keeping the active tunnel's entry. A failure is logged "«Авто» entries:
// sync failed: " with URLs replaced; never fails.
bridge::Future<void> syncAutoEntriesAtStart(AutoEntries& autoEntries, const shell::AppStateModel& appState,
                                            std::optional<std::string> activeZaviraId, bool throttled = false,
                                            shell::LogSink log = shell::defaultLogSink());

}  // namespace vexo::app::tunnels
