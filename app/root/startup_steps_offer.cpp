#include "app/root/startup_steps_offer.hpp"

#include <QGuiApplication>
#include <QPointer>

#include <memory>
#include <utility>

#include "app/routing/region_detector.hpp"
#include "app/routing/russian_preset_offer.hpp"
#include "app/routing/subscription_routing_hooks.hpp"
#include "app/shell/after_frame.hpp"
#include "app/shell/app_lifecycle.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/country_database_model.hpp"
#include "app/shell/draft_language_offer.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/preset_migrations.hpp"
#include "app/shell/preset_offer_file.hpp"
#include "app/shell/preset_replaced_notice.hpp"
#include "app/root/app_root.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/root/startup_steps_holds.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/ui_language.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"

namespace vexo::app::shell::startup_offer {

namespace startup_offer_detail {

bool offerTunnelActive(const tunnels::ActiveZaviraController& controller) {
  const auto& phase = controller.phase();
  return std::holds_alternative<tunnels::PhaseConnecting>(phase) ||
         std::holds_alternative<tunnels::PhaseConnected>(phase);
}

}  // namespace startup_offer_detail

namespace sod = startup_offer_detail;

bridge::Future<void> regionAndOfferStep(StartupContext& c) {
  auto flag = startup_holds::regionStep(c);
  co_await flag;
  if (!c.api || !c.controller || !c.app_state || !c.presets || !c.app_support) co_return;
  std::weak_ptr<CountryDatabaseDownloader> database = c.country_database;
  c.region_detector = std::make_shared<routing::RegionDetector>(routing::makeRegionDetector(
      *c.api, *c.controller,
      [database]() -> bridge::Future<void> {
        if (auto held = database.lock()) return held->ready();
        bridge::Promise<void> none;
        none.set_value();
        return none.future();
      },
      nullptr, uiLogSink()));

  routing::RussianPresetOfferModel::Deps deps;
  deps.offerFile = presetOfferFile(*c.app_support);
  deps.appState = c.app_state.get();
  deps.presets = c.presets.get();
  std::weak_ptr<routing::RegionDetector> detector = c.region_detector;
  deps.region = [detector](bool allowAddressCheck) -> bridge::Future<routing::RegionAnswer> {
    if (auto held = detector.lock()) return held->detect(allowAddressCheck);
    bridge::Promise<routing::RegionAnswer> none;
    none.set_value(routing::RegionAnswer::unknown);
    return none.future();
  };
  std::weak_ptr<tunnels::ActiveZaviraController> controller = c.controller;
  deps.tunnelActive = [controller] {
    const auto held = controller.lock();
    return held && sod::offerTunnelActive(*held);
  };
  std::weak_ptr<routing::SubscriptionRoutingHooks> hooks = c.subscription_routing_hooks;
  deps.otherPromptWaiting = [hooks] {
    const auto held = hooks.lock();
    return held && !held->pendingOffers().empty();
  };
  deps.log = uiLogSink();
  c.preset_offer = std::make_shared<routing::RussianPresetOfferModel>(std::move(deps));
  // The first-run pick, which the checks wait for, runs once per program run.
  c.preset_offer->start();
}

void attachOfferHost(StartupContext& c) {
  if (!c.app_root || !c.app_support) return;
  Router& router = c.app_root->router();
  QPointer<AppRoot> root = c.app_root;

  c.replaced_notice = std::make_shared<PresetReplacedNotice>(
      presetLineupFile(*c.app_support),
      routerPresetReplacedHost(
          router, [root] { return !root.isNull(); },
          [root] { return root ? texts::russiaDefaultPreset(localizedTexts(root)) : QString(); }),
      uiLogSink());

  if (c.preset_offer) {
    QPointer<AppLifecycle> lifecycle = c.lifecycle.get();
    const bool knowsLifecycle = c.lifecycle != nullptr;
    auto canShow = [r = &router, lifecycle, knowsLifecycle] {
      const bool foreground = knowsLifecycle ? appInForeground(lifecycle.data())
                                             : QGuiApplication::applicationState() == Qt::ApplicationActive;
      return foreground && !nowhereOrSplash(*r) && freeNavigator(*r) != nullptr;
    };
    auto texts = [root]() -> const texts::AppLocalizations& { return localizedTexts(root.data()); };
    const std::uint64_t token = c.preset_offer->attachHost(
        routing::routerRussianOfferHost(router, &appScaffoldMessengerKey(), std::move(canShow), std::move(texts)));
    // The root app goes: the offer forgets it, unless another host came since.
    std::weak_ptr<routing::RussianPresetOfferModel> model = c.preset_offer;
    QObject::connect(root.data(), &QObject::destroyed, [model, token] {
      if (const auto held = model.lock()) held->detachHost(token);
    });
  }

  // Both run after the first frame without "/splash"; after that, the
  // notice until it is handled and the offer when a run was deferred.
  std::weak_ptr<PresetReplacedNotice> notice = c.replaced_notice;
  std::weak_ptr<routing::RussianPresetOfferModel> offer = c.preset_offer;
  auto firstDone = std::make_shared<bool>(false);
  auto check = [r = &router, root, notice, offer, firstDone] {
    if (!root || !routerOnAPage(*r)) return;
    afterNextFrame([root, notice, offer, firstDone] {
      if (!root) return;
      if (auto held = notice.lock(); held && !held->handled()) (void)held->showOnce();
      const auto heldOffer = offer.lock();
      if (!heldOffer) return;
      if (!*firstDone) {
        *firstDone = true;
        (void)heldOffer->requestCheck();
      } else {
        heldOffer->retryPending();
      }
    });
  };
  router.addListener(check);
  if (c.app_state) {
    // The offer also runs once the core's state has been read, when that
    // comes after the first frame.
    auto sawStateRead = std::make_shared<bool>(c.app_state->stateRead);
    AppStateModel* appState = c.app_state.get();
    QObject::connect(appState, &AppStateModel::changed, root.data(), [offer, check, sawStateRead, appState, firstDone] {
      const bool justRead = appState->stateRead && !*sawStateRead;
      *sawStateRead = appState->stateRead;
      if (justRead) *firstDone = false;
      if (auto held = offer.lock(); held && (justRead || held->pendingRequest())) check();
    });
  }
  check();
}

void attachDraftLanguageHost(StartupContext& c) {
  if (!c.app_root || !c.ui_prefs) return;
  DraftLanguageOfferHost::Inputs in;
  in.router = &c.app_root->router();
  in.host = c.app_root;
  in.prefs = c.ui_prefs.get();
  in.preferred = [] { return systemPreferredLocales(); };
  StartupContext* context = &c;
  in.current = [context] { return context->locale.value_or(UiLocale{QStringLiteral("en"), {}}); };
  // The router's listener keeps it for the root app's life.
  (void)DraftLanguageOfferHost::attach(std::move(in));
}

}  // namespace vexo::app::shell::startup_offer
