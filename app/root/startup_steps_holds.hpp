#pragma once
// The start-up steps of the holds read at start: the active preset check
// (27), the automatic entries' sync (28), the region flag (35), the
// corporate controller (36), the other-VPN probe and hold record (37) and
// the corporate profiles (38).

#include "app/bridge/future.hpp"

namespace vexo::app::shell {

struct StartupContext;

namespace startup_holds {

bridge::Future<void> ensureActivePresetStep(StartupContext& c);
bridge::Future<void> syncAutoEntriesStep(StartupContext& c);
bridge::Future<void> regionStep(StartupContext& c);
bridge::Future<void> otherVpnStep(StartupContext& c);
bridge::Future<void> corporateControllerStep(StartupContext& c);
bridge::Future<void> loadCorporateStep(StartupContext& c);

}  // namespace startup_holds
}  // namespace vexo::app::shell
