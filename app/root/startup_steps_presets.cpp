#include "app/root/startup_steps_presets.hpp"

#include <memory>

#include "app/shell/preset_migrations.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/shell/ui_log.hpp"

namespace vexo::app::shell {

bridge::Future<void> presetMigrationsStep(StartupContext& c) {
  // Without the core, the app state or a state folder there is nothing to
  // migrate and nowhere to remember it.
  if (!c.api || !c.app_state || !c.app_support) co_return;
  // The screens' list gets its hooks from the provider tree; this one runs
  // the migrations without any.
  c.migration_presets = std::make_shared<PresetsListModel>(*c.api);
  PresetMigrationsDeps deps;
  deps.api = c.api;
  deps.appState = c.app_state.get();
  deps.presets = c.migration_presets.get();
  deps.lineupFile = presetLineupFile(*c.app_support);
  deps.log = [](const std::string& line) { uiLog(QString::fromStdString(line)); };
  auto retiring = retireRussiaDefault(deps);
  co_await retiring;
  auto clearing = clearShippedPresetDns(deps);
  co_await clearing;
}

}  // namespace vexo::app::shell
