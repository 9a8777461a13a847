/*
 * Sets up the link-scheme model during start-up and, once the root application exists, connects
 * link routing and the tray bridge to the models. Both functions work on the one StartupContext:
 * the first stores its model there and provides it by type, the second reads what earlier steps
 * left. The callbacks keep a plain pointer to the context, so it has to outlive the model and the
 * bridge.
 */
#include "app/root/startup_steps_channels.hpp"

#include "app/shell/app_state_model.hpp"
#include "app/shell/appearance_model.hpp"
#include "app/shell/ui_prefs.hpp"
#include "app/shell/link_inbox.hpp"
#include "app/shell/link_scheme_model.hpp"
#include "app/root/app_root.hpp"
#include "app/root/startup_callbacks.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/root/status_item_bridge.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

namespace vexo::app::shell {

namespace startup_channels {

bridge::Future<void> linkSchemeStep(StartupContext& c) {
  // Without a state folder or a core the step still succeeds, but link_scheme stays null and
  // nothing is provided.
  if (!c.app_support || !c.api) co_return;
  StartupContext* context = &c;
  c.link_scheme = std::make_shared<LinkSchemeModel>(
      linkSchemeFile(*c.app_support), [context](bool flag) { return claimLinksChanged(*context, flag); },
      [](const std::string& line) { uiLog(QString::fromStdString(line)); });
  c.providers.provide(c.link_scheme);
  // Not awaited: the claim is the core's business and may take a while.
  (void)c.link_scheme->load();
}

}  // namespace startup_channels

void startDesktopChannels(StartupContext& c) {
  if (!c.app_root) return;
  startLinkRouting(c.app_root->router(), c.messenger, PendingLinks::instance());
  if (!c.messenger) return;
  StatusItemModels models;
  // The context's own object wins; the lookup by type only fills the gap when the context holds
  // none.
  models.controller = c.controller ? c.controller.get() : c.providers.find<tunnels::ActiveZaviraController>();
  models.tunnels = c.tunnel_list ? c.tunnel_list.get() : c.providers.find<tunnels::ZaviraListModel>();
  models.appState = c.app_state.get();
  models.autoGroup = c.providers.find<tunnels::AutoGroupModel>();
  models.corporate = c.providers.share<CorporateTraySource>();
  models.api = c.api;
  StartupContext* context = &c;
  auto* bridge = new StatusItemBridge(
      *c.messenger, std::move(models), [context] { return context->texts; },
      [context]() -> std::optional<std::uint32_t> {
        // Asked anew on each call, so a changed theme yields its current accent.
        if (!context->app_root) return std::nullopt;
        return themeOf(context->app_root).colors.accentPalette.accent.rgba();
      },
      c.app_root);
  c.status_item = bridge;
  // A new theme or language changes the accent and the texts.
  if (c.appearance)
    QObject::connect(c.appearance.get(), &AppearanceModel::changed, bridge, [bridge] { bridge->publish(); });
  // With the bridge as receiver, Qt drops the connection when the bridge is destroyed, so the
  // captured pointer is not used afterwards.
  if (c.ui_prefs) QObject::connect(c.ui_prefs.get(), &UiPrefs::changed, bridge, [bridge] { bridge->publish(); });
}

}  // namespace vexo::app::shell
