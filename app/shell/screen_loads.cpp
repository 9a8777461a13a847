/*
 * Keeps a started load so that repeated calls return the same future.
 */
#include "app/shell/screen_loads.hpp"

#include "app/shell/provider_scope.hpp"

namespace vexo::app::shell {

const bridge::Future<bridge::Preset>& PresetScreenLoad::show(const std::string& name) {
  if (!load_ || name_ != name) {
    name_ = name;
    load_ = api_.readPreset(name);
  }
  // The reference points into `load_`, so a later call with another name replaces the future
  // behind it.
  return *load_;
}

const std::optional<bridge::Future<LanFirewallStatus>>& FirewallStatusView::status() {
  if (status_) return status_;
  // Read once, without following the model's changes.
  if (const AppStateModel* model = findModel<AppStateModel>(this)) status_ = model->lanFirewallStatus();
  return status_;
}

}  // namespace vexo::app::shell
