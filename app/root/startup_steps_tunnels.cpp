/*
 * Builds the saved tunnels and their controller inside the start-up context and offers them to the
 * screens. `storeStep` comes first, `controllerStep` builds on its store and list, and
 * `reloadList` works on that list. A step whose inputs are missing returns without an error, so
 * start-up continues without tunnels and later code has to test these context fields for null.
 */
#include "app/root/startup_steps_tunnels.hpp"

#include "app/root/startup_sequence.hpp"
#include "app/routing/share_qr.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/auto/auto_member_rows.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_start.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "app/tunnels/screens/card_summary_cache.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"

namespace vexo::app::shell::startup_tunnels {

bridge::Future<void> storeStep(StartupContext& c) {
  if (!c.secrets || !c.app_support) {
    uiLog(QStringLiteral("startup: no secure store or state folder; no saved tunnels"));
    co_return;
  }
  const std::filesystem::path file = *c.app_support / "tunnels.json";
  // The path is captured by value, because the callback lives on in the store after this coroutine
  // has ended.
  c.store = std::make_shared<tunnels::ZaviraStore>([file] { return file; }, c.secrets);
  c.tunnel_list = std::make_shared<tunnels::ZaviraListModel>(*c.store);
  c.providers.provide(c.store);
  c.providers.provide(c.tunnel_list);
  // The tunnel actions' dialogs, with the share dialog that draws the QR code.
  c.providers.provide(std::make_shared<tunnels::ZaviraItemDialogs>(routing::zaviraDialogsWithShareQr()));
}

bridge::Future<void> controllerStep(StartupContext& c) {
  // Without this check the lines below would dereference null when `storeStep` had nothing to
  // build on.
  if (!c.api || !c.store || !c.tunnel_list) co_return;
  c.starter = std::make_shared<tunnels::ZaviraStarter>(*c.api, tunnels::makeDnsContextHooks(*c.api));
  c.controller = std::make_shared<tunnels::ActiveZaviraController>(*c.starter, *c.tunnel_list, *c.store);
  c.providers.provide(c.starter);
  c.providers.provide(c.controller);
  // The tunnel cards' stored texts, summaries and proxy counts, read once
  // per entry and text (the detail page's multi-proxy warning reads them).
  c.providers.provide(std::shared_ptr<tunnels::screens::CardSummaryCache>(tunnels::screens::makeCardSummaryCache(
      *c.tunnel_list, *c.store, tunnels::HostCountryLookup::shared(*c.api), tunnels::coreCountProxies(*c.api))));
}

bridge::Future<void> reloadList(StartupContext& c) {
  if (!c.tunnel_list) co_return;
  // Awaiting the reload passes its failure on to whoever awaits this step.
  auto pending = c.tunnel_list->reload();
  co_await pending;
}

}  // namespace vexo::app::shell::startup_tunnels
