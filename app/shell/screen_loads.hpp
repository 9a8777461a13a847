#pragma once
// The loads that two screens keep for their life: the preset page's preset
// (a new load only when the page is rebuilt with another name) and the LAN
// proxy settings' firewall rule status (started the first time the view
// finds its AppStateModel, reused by every later rebuild).

#include <QWidget>

#include <optional>
#include <string>

#include "app/bridge/core_api.hpp"
#include "app/shell/app_state_model.hpp"

namespace vexo::app::shell {

class PresetScreenLoad {
 public:
  explicit PresetScreenLoad(const bridge::CoreApi& api) : api_(api) {}

  // The page's preset name on a build; another name starts its load.
  const bridge::Future<bridge::Preset>& show(const std::string& name);
  const std::optional<std::string>& name() const { return name_; }
  const std::optional<bridge::Future<bridge::Preset>>& load() const { return load_; }

 private:
  const bridge::CoreApi& api_;
  std::optional<std::string> name_;
  std::optional<bridge::Future<bridge::Preset>> load_;
};

// The firewall rule status of the LAN proxy settings.
class FirewallStatusView : public QWidget {
 public:
  explicit FirewallStatusView(QWidget* parent = nullptr) : QWidget(parent) {}

  // The status, started on the first call that finds the AppStateModel in
  // the provider tree; none until then.
  const std::optional<bridge::Future<LanFirewallStatus>>& status();

 private:
  std::optional<bridge::Future<LanFirewallStatus>> status_;
};

}  // namespace vexo::app::shell
