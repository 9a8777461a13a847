#include "app/root/startup_steps_holds.hpp"

#include "app/corporate/corporate_controller.hpp"
#include "app/shell/active_preset_check.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/other_vpn_hold.hpp"
#include "app/shell/region_flag.hpp"
#include "app/root/app_root.hpp"
#include "app/root/status_item_bridge.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/auto/auto_entries.hpp"
#include "app/tunnels/auto/auto_selection.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"

namespace vexo::app::shell::startup_holds {

namespace {

LogSink holdsStepLog(const StartupContext& c) { return c.holds_log ? c.holds_log : defaultLogSink(); }

}  // namespace

bridge::Future<void> ensureActivePresetStep(StartupContext& c) {
  if (!c.app_state) co_return;
  ListPresets list = c.list_presets;
  if (!list && c.api) list = listPresetsForCheck(*c.api);
  if (!list) co_return;
  auto checking = ensureActivePreset(*c.app_state, list, c.clear_active_preset, holdsStepLog(c));
  co_await checking;
}

bridge::Future<void> syncAutoEntriesStep(StartupContext& c) {
  // The automatic entries come with their step (19); without them there is
  // nothing to sync.
  if (!c.auto_entries || !c.app_state) co_return;
  const auto active = c.controller ? c.controller->activeZaviraId() : std::nullopt;
  auto syncing = tunnels::syncAutoEntriesAtStart(*c.auto_entries, *c.app_state, active, false, holdsStepLog(c));
  co_await syncing;
}

bridge::Future<void> regionStep(StartupContext& c) {
  const NationGeoIdReader reader = c.nation_geo_id ? c.nation_geo_id : NationGeoIdReader(systemNationGeoId);
  c.region_blocks_corporate = readRegionFlagAtStart(reader, holdsStepLog(c));
  setRegionBlocksCorporate(c.region_blocks_corporate);
  co_return;
}

bridge::Future<void> otherVpnStep(StartupContext& c) {
  // Not awaited here: the automatic connection waits for the answer.
  c.other_vpn_at_start = otherVpnAtStart(c.app_state ? c.app_state->tunEnabled : true);
  c.other_vpn_hold = std::make_shared<OtherVpnStartHold>();
  c.providers.provide(c.other_vpn_hold);
  co_return;
}

bridge::Future<void> corporateControllerStep(StartupContext& c) {
  if (!c.controller || !c.app_state || !c.secrets || !c.app_support) co_return;
  const std::filesystem::path file = *c.app_support / "corporate.json";
  // Its constructor hooks it before the main tunnel's connects and onto the
  // tunnel's phase and the app state. No statistics recorder yet.
  c.corporate = std::make_shared<corporate::CorporateController>(
      *c.controller, *c.app_state,
      std::make_unique<corporate::CorporateConnectionsFile>([file] { return file; }, c.secrets));
  c.providers.provide(c.corporate);
  StartupContext* context = &c;
  c.providers.provide(corporateTraySource(
      c.corporate, [context]() -> Router* { return context->app_root ? &context->app_root->router() : nullptr; },
      [context] {
        if (context->status_item) context->status_item->showMainWindow();
      }));
}

bridge::Future<void> loadCorporateStep(StartupContext& c) {
  // The controller comes with its step (36).
  if (!c.corporate) co_return;
  std::exception_ptr failure;
  try {
    auto loading = c.corporate->load();
    co_await loading;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) holdsStepLog(c)("corporate connections: load failed: " + errorText(failure));
}

}  // namespace vexo::app::shell::startup_holds
