/*
 * Turns presses and switches on the home screen and the tunnel cards into calls on the
 * ActiveZaviraController and the models beside it. homeActionContextOf gathers what the actions
 * need from a card's provider scope; connectPressInputOf and connectPressOf reduce phase and app
 * state to one decision, which pressConnectButton carries out, leaving a connect and its questions
 * to connectFromCard. Most actions are coroutines whose widget may vanish during a wait, so they
 * hold it in a QPointer and test that before showing anything. The connection check runs apart
 * from this: HomeConnectionCheck wraps checkConnection and keeps its result for listeners.
 */
#include "app/tunnels/control/home_actions.hpp"


#include <QStringList>

#include <exception>
#include <stdexcept>
#include <utility>
#include <variant>

#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/other_vpn_hold.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/settings_texts.hpp"
#include "app/texts/shell_texts.hpp"
#include "app/texts/tunnel_detail_texts.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/control/action_dialogs.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "uikit/plugins/url_launcher.hpp"

namespace vexo::app::tunnels {

namespace home_actions_detail {

void homeSnack(const HomeActionContext& context, const QString& text) { showActionSnack(context.messenger, text); }

// The entry of a connecting or connected phase; none otherwise.
std::optional<ZaviraEntry> liveEntryOf(const ZaviraPhase& phase) {
  // A tunnel that is disconnecting or has failed gives none, so a press in those phases neither
  // disconnects nor asks about switching.
  if (const auto* p = std::get_if<PhaseConnecting>(&phase)) return p->entry;
  if (const auto* p = std::get_if<PhaseConnected>(&phase)) return p->entry;
  return std::nullopt;
}

// Not a coroutine: both names are looked up while the question is built, so `subscriptionName`
// need not outlive this call.
bridge::Future<bool> switchDialog(QWidget* card, ZaviraEntry running, ZaviraEntry pressed,
                                  const SubscriptionNameLookup& subscriptionName) {
  const texts::AppLocalizations& l = shell::localizedTexts(card);
  return askQuestion(
      card, QuestionDialog{.name = QStringLiteral("switch"),
                           .title = texts::switchZaviras(l),
                           .text = texts::currentlyActiveDisconnect(l, switchDialogName(l, running, subscriptionName),
                                                                    switchDialogName(l, pressed, subscriptionName)),
                           .cancelLabel = texts::cancelAlt(l),
                           .confirmLabel = texts::disconnectConnect(l)});
}

}  // namespace home_actions_detail

ConnectPressInput connectPressInputOf(const ZaviraEntry& entry, const HomeActionContext& context) {
  ConnectPressInput input;
  input.tunEnabled = context.appState == nullptr || context.appState->tunEnabled;
  input.administrator = context.appState == nullptr || context.appState->isAdministrator;
  // Without a controller the three entry flags stay false, and with the defaults for a missing app
  // state the press comes out as a plain connect.
  if (context.controller == nullptr) return input;
  const std::optional<std::string> active = context.controller->activeZaviraId();
  // The active id alone does not make the entry live. With active id "a" and a failed phase, a
  // press on "a" has isActive true and activeLive false, so it connects again instead of
  // disconnecting.
  input.isActive = active && *active == entryId(entry);
  const std::optional<ZaviraEntry> live = home_actions_detail::liveEntryOf(context.controller->phase());
  // At most one of activeLive and otherLive gets set, since a phase carries a single entry.
  if (live) {
    if (entryId(*live) == entryId(entry)) {
      input.isActive = true;
      input.activeLive = true;
    } else {
      input.otherLive = true;
    }
  }
  return input;
}

namespace home_actions_detail {

ConnectionCheckResult failedCheck(std::string error) {
  ConnectionCheckResult result;
  result.error = std::move(error);
  return result;
}

}  // namespace home_actions_detail

using namespace home_actions_detail;

// The order matters. Disconnect comes first so that a live tunnel can be stopped without
// administrator rights. The refusal comes before the switch question, so with TUN on, no rights
// and another tunnel live, the user is refused at once rather than asked about a connect that
// cannot follow.
ConnectPress connectPressOf(const ConnectPressInput& input) {
  if (input.isActive && input.activeLive) return ConnectPress::disconnect;
  if (connectButtonBlocked(input)) return ConnectPress::refuseTunWithoutAdmin;
  if (input.otherLive) return ConnectPress::askSwitch;
  return ConnectPress::connect;
}

// The last term repeats what connectPressOf has already settled; it counts when this is called on
// its own, where it keeps the stop press of a live entry available.
bool connectButtonBlocked(const ConnectPressInput& input) {
  return input.tunEnabled && !input.administrator && !(input.isActive && input.activeLive);
}

// Disconnecting looks busy just like connecting, although liveEntryOf does not count it as live.
// Phases not named here fall through to idle.
common::ConnectButtonPhase powerButtonStateOf(const ZaviraPhase& phase) {
  if (std::holds_alternative<PhaseFailed>(phase)) return common::ConnectButtonPhase::error;
  if (std::holds_alternative<PhaseConnecting>(phase) || std::holds_alternative<PhaseDisconnecting>(phase)) {
    return common::ConnectButtonPhase::busy;
  }
  if (std::holds_alternative<PhaseConnected>(phase)) return common::ConnectButtonPhase::on;
  return common::ConnectButtonPhase::idle;
}

// For an automatic entry without a label whose subscription is called "Work", the result is "Auto
// · Work" in English. A missing subscription id, an empty lookup and a lookup that finds nothing
// all end in the bare "Auto".
QString switchDialogName(const texts::AppLocalizations& l, const ZaviraEntry& entry,
                         const SubscriptionNameLookup& subscriptionName) {
  if (!isAutoEntry(entry) || autoGroupLabel(entry)) return zaviraEntryTitle(l, entry);
  const std::optional<std::string>& subscription = entrySubscriptionId(entry);
  std::optional<QString> name;
  if (subscription && subscriptionName) name = subscriptionName(*subscription);
  if (!name) return texts::auto_(l);
  return texts::auto_(l) + QStringLiteral(" · ") + *name;
}

bridge::Future<ConnectionCheckResult> checkConnection(ActiveZaviraController& controller) {
  // The shared pointer keeps the session alive during the test, even if the controller lets go of
  // it meanwhile.
  const std::shared_ptr<ZaviraSession> session = controller.session();
  if (!session) co_return failedCheck(kNoActiveTunnel);
  // `controller` is a plain reference and may dangle after the wait, so it is used again only if
  // this pointer is still set. The result is returned either way.
  QPointer<ActiveZaviraController> alive = &controller;
  auto testing = session->testConnection();
  const bridge::ConnectionTestResult answer = co_await testing;
  if (!alive.isNull()) {
    // The session that was tested is handed over, not the controller's current one, which may have
    // changed during the wait.
    if (answer.ok) {
      controller.noteProbeAnswered(session);
    } else {
      controller.noteFailedCheck(session);
    }
  }
  ConnectionCheckResult result;
  result.ok = answer.ok;
  if (answer.delay_ms) result.delayMs = *answer.delay_ms;
  result.speed = answer.mbps;
  // The core's own error text goes into `detail`. `error` stays empty here; it is for a check that
  // had no tunnel or whose call failed.
  result.detail = answer.error;
  co_return result;
}

bridge::Future<void> HomeConnectionCheck::run(ActiveZaviraController& controller) {
  if (busy_) return shell::settledFuture();
  return runNow(controller);
}

// Each change of state is complete before changed() is emitted, so a listener sees either busy
// with no result or idle with the new one.
bridge::Future<void> HomeConnectionCheck::runNow(ActiveZaviraController& controller) {
  // The model may be destroyed while the check runs; after the wait no member is touched until
  // this has been tested.
  QPointer<HomeConnectionCheck> self = this;
  busy_ = true;
  lastResult_.reset();
  emit changed();
  ConnectionCheckResult result;
  // Kept aside so that success and failure both pass the same test of `self` before the members
  // are written.
  std::exception_ptr failure;
  try {
    auto checking = checkConnection(controller);
    result = co_await checking;
  } catch (...) {
    failure = std::current_exception();
  }
  if (self.isNull()) co_return;
  if (failure) {
    result = failedCheck(diagnostics::errorLogText(failure).toStdString());
  }
  lastResult_ = std::move(result);
  busy_ = false;
  emit changed();
}

// The returned function owns the lookup, so the caller's copy may go away before the question is
// asked.
SwitchConfirmation routerSwitchConfirmation(SubscriptionNameLookup subscriptionName) {
  return [subscriptionName = std::move(subscriptionName)](QWidget* card, const ZaviraEntry& running,
                                                          const ZaviraEntry& pressed) {
    return switchDialog(card, running, pressed, subscriptionName);
  };
}

bridge::Future<bool> preConnectOtherVpnCheck(QWidget* item, bool corporate, OtherVpnProbe probe) {
  QPointer<QWidget> host = item;
  // An empty `probe` falls back to the shell's own look at the interfaces.
  auto probing = probe ? probe() : shell::otherVpnInterfaces();
  const std::vector<std::string> others = co_await probing;
  if (others.empty()) co_return true;
  // Another VPN is on but there is nowhere left to ask, so the answer is no: a connect never goes
  // ahead here without the user's consent.
  if (host.isNull() || actionRouterOf(host) == nullptr) co_return false;
  QStringList names;
  for (const auto& name : others) names << QString::fromStdString(name);
  const QString joined = names.join(QStringLiteral(", "));
  const texts::AppLocalizations& l = shell::localizedTexts(host);
  QuestionDialog question{.name = QStringLiteral("other-vpn"),
                          .title = texts::anotherVPNIsOn(l),
                          .text = corporate ? texts::anotherVPNApp(l, joined) : texts::anotherVPNAppAlready(l, joined),
                          .cancelLabel = texts::cancelAlt(l),
                          .confirmLabel = texts::connectAnyway(l)};
  auto asking = askQuestion(host, std::move(question));
  const bool go = co_await asking;
  co_return go;
}

// The models are held as plain pointers and are not owned; the hooks and lookups are copied out of
// the scope.
HomeActionContext homeActionContextOf(QWidget* card) {
  HomeActionContext context;
  context.controller = shell::findModel<ActiveZaviraController>(card);
  context.appState = shell::findModel<shell::AppStateModel>(card);
  context.autoGroups = shell::findModel<AutoGroupModel>(card);
  context.links = shell::findModel<uikit::UrlLauncher>(card);
  if (const auto* recovery = shell::findModel<ServerRecoveryHooks>(card)) context.recovery = *recovery;
  if (const auto* names = shell::findModel<SubscriptionNameLookup>(card)) context.subscriptionName = *names;
  const SwitchConfirmation* provided = shell::findModel<SwitchConfirmation>(card);
  context.confirmSwitch = provided != nullptr ? *provided : routerSwitchConfirmation(context.subscriptionName);
  // Only a TUN-mode tunnel cannot work beside another VPN; the proxy can.
  if (context.appState == nullptr || context.appState->tunEnabled) {
    // The probe is copied into the function, so it does not depend on the scope later. Whether the
    // question exists at all is decided as the context is built: with TUN mode off the function
    // stays empty and connectFromCard skips it, and a later change of the mode does not alter a
    // context already made.
    const OtherVpnProbe* probe = shell::findModel<OtherVpnProbe>(card);
    context.confirmDespiteOtherVpn = [probe = probe != nullptr ? *probe : OtherVpnProbe{}](QWidget* item) {
      return preConnectOtherVpnCheck(item, false, probe);
    };
  }
  context.messenger = &shell::appScaffoldMessengerKey();
  return context;
}

// The switch question is not asked here: askSwitch and connect both go on to connectFromCard,
// which reads the phase itself and so also covers callers that skip this function.
bridge::Future<void> pressConnectButton(QWidget* card, ZaviraEntry entry, HomeActionContext context) {
  QPointer<QWidget> host = card;
  if (context.controller == nullptr) co_return;
  const ConnectPress press = connectPressOf(connectPressInputOf(entry, context));
  if (press == ConnectPress::disconnect) {
    auto stopping = context.controller->disconnect();
    co_await stopping;
    co_return;
  }
  if (press == ConnectPress::refuseTunWithoutAdmin) {
    if (!host.isNull()) homeSnack(context, texts::tunModeRequiresAdministrator(shell::localizedTexts(host)));
    co_return;
  }
  auto connecting = connectFromCard(card, std::move(entry), std::move(context));
  co_await connecting;
}

bridge::Future<void> connectFromCard(QWidget* card, ZaviraEntry entry, HomeActionContext context) {
  QPointer<QWidget> host = card;
  if (context.controller == nullptr) co_return;
  // This is a copy, so the running entry named in the question stays valid during the wait even if
  // the phase changes.
  const std::optional<ZaviraEntry> live = liveEntryOf(context.controller->phase());
  if (live && entryId(*live) != entryId(entry)) {
    // With no way to ask, the running tunnel is left as it is rather than replaced unasked.
    if (!context.confirmSwitch) co_return;
    auto asking = context.confirmSwitch(card, *live, entry);
    const bool yes = co_await asking;
    if (!yes) co_return;
  }
  // The first question may have outlived the card. From here on `host` is used instead of `card`,
  // which could dangle.
  if (host.isNull()) co_return;
  if (context.confirmDespiteOtherVpn) {
    auto asking = context.confirmDespiteOtherVpn(host);
    const bool go = co_await asking;
    if (!go || host.isNull()) co_return;
  }
  auto connecting = context.controller->connect(std::move(entry), context.appState, /*automatic=*/false);
  co_await connecting;
}

// `text` is taken by value, so it stays in the coroutine's frame for as long as the count runs.
bridge::Future<std::optional<std::int64_t>> cardProxyCount(CountProxiesCall countProxies, std::string text) {
  if (text.empty() || !countProxies) co_return std::nullopt;
  auto counting = countProxies(text);
  const std::int64_t count = co_await counting;
  co_return count;
}

bridge::Future<void> switchTunMode(QWidget* card, bool value, HomeActionContext context) {
  QPointer<QWidget> host = card;
  if (context.appState == nullptr) co_return;
  // Read before the value is stored, since this is the entry to reconnect and the phase may move
  // on during the wait.
  const std::optional<ZaviraEntry> before = context.controller != nullptr ? phaseEntry(context.controller->phase())
                                                                          : std::nullopt;
  QPointer<ActiveZaviraController> controller = context.controller;
  auto storing = context.appState->setTunEnabled(value);
  co_await storing;
  // The phase is read again after the wait: a tunnel that was stopped or failed in the meantime is
  // not started again by the switch.
  if (!before || controller.isNull() || !liveEntryOf(controller->phase())) co_return;
  // A vanished card costs just the message; the reconnect still follows, because the stored mode
  // has to reach the running tunnel.
  if (!host.isNull()) {
    const texts::AppLocalizations& l = shell::localizedTexts(host);
    homeSnack(context, value ? texts::tunEnabledReconnecting(l) : texts::proxyOnlyReconnecting(l));
  }
  auto reconnecting = controller->connect(*before, context.appState, /*automatic=*/true);
  co_await reconnecting;
}

bridge::Future<void> openOperatorPage(QWidget* card, QString link, HomeActionContext context) {
  QPointer<QWidget> host = card;
  bool opened = false;
  // A missing launcher, an empty answer and an exception all count as not opened and lead to the
  // same message.
  if (context.links != nullptr) {
    try {
      opened = context.links->open(link.toStdString()).has_value();
    } catch (...) {
      opened = false;
    }
  }
  if (!opened && !host.isNull()) homeSnack(context, texts::couldntOpenAccount(shell::localizedTexts(host)));
  co_return;
}

bridge::Future<void> updateSubscriptionNow(QWidget* card, ZaviraEntry entry, HomeActionContext context) {
  (void)card;
  if (!context.recovery.run) co_return;
  auto running = context.recovery.run(entry, /*byUser=*/true);
  co_await running;
}

bridge::Future<void> allowAllServers(QWidget* card, ZaviraEntry entry, HomeActionContext context) {
  (void)card;
  if (context.autoGroups == nullptr) co_return;
  // The servers are allowed before the recovery is reset. If this step fails, the exception leaves
  // the coroutine and the exhausted state stays.
  auto allowing = context.autoGroups->setOnlyMarked(entry, false);
  co_await allowing;
  const std::string& id = entryId(entry);
  // Both hooks are optional and needed together. A recovery that is not exhausted is left alone,
  // so its record is not dropped midway.
  if (context.recovery.exhausted && context.recovery.setIdle && context.recovery.exhausted(id)) {
    context.recovery.setIdle(id);
  }
}

bridge::Future<void> connectAndOpenZavira(QWidget* screen, ZaviraEntry entry) {
  auto* controller = shell::findModel<ActiveZaviraController>(screen);
  if (controller == nullptr) throw std::logic_error("no tunnel controller in scope");
  auto* appState = shell::findModel<shell::AppStateModel>(screen);
  // Built before the connect, because the next statement moves `entry` away and its id could no
  // longer be read.
  const QString location = QStringLiteral("/zavira/") + QString::fromStdString(entryId(entry));
  auto connecting = controller->connect(std::move(entry), appState, /*automatic=*/false);
  // The page may replace `screen`: nothing of it is used after this.
  if (shell::Router* router = shell::pageRouter(screen)) router->go(location);
  co_await connecting;
}

}  // namespace vexo::app::tunnels
