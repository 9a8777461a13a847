/*
 * Turns the state of the tunnel, the tunnel list, the app settings, the automatic groups and the
 * corporate connections into one map for the status item, and carries out the clicks that come
 * back. A model's change signal runs `publish`, which collects `inputs`, builds the map with
 * `buildTrayMap` and sends it if it differs from the last one. Clicks arrive in `handleCall` and
 * go to `toggle` or `corpToggle`, which show the main window when they cannot act. Corporate
 * connections are reached through the functions of a `CorporateTraySource`, so the bridge does not
 * call their controller itself.
 */
#include "app/root/status_item_bridge.hpp"

#include "app/common/display_texts.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/corporate/dialog_sign_in_presenter.hpp"
#include "app/shell/router.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/corporate_status_texts.hpp"
#include "app/texts/shell_texts.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/shell/other_vpn_hold.hpp"
#include "app/tunnels/auto/auto_resolution.hpp"
#include "app/tunnels/auto/auto_selection.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

namespace vexo::app::shell {

namespace status_item_detail {

std::string utf8(const QString& text) { return text.toStdString(); }

// Whatever is not connected, connecting or disconnecting becomes idle, so a newly added phase
// would show as idle until it gets a line here.
TrayPhase trayPhaseOf(const tunnels::ZaviraPhase& phase) {
  if (std::holds_alternative<tunnels::PhaseConnected>(phase)) return TrayPhase::connected;
  if (std::holds_alternative<tunnels::PhaseConnecting>(phase)) return TrayPhase::connecting;
  if (std::holds_alternative<tunnels::PhaseDisconnecting>(phase)) return TrayPhase::disconnecting;
  return TrayPhase::idle;
}

QString entryTitle(const texts::AppLocalizations& texts, const tunnels::ZaviraEntry& entry) {
  return common::sanitizeSingleLine(tunnels::zaviraEntryTitle(texts, entry));
}

// Both must hold: the setting alone has no effect on a platform without automatic selection.
bool autoSelectOf(const AppStateModel& app) { return tunnels::isSupportedPlatform() && app.experimentAutoSelect; }

// Without a group model the lookup is an empty function. Otherwise it holds a guarded pointer,
// since a resolution that is still running can outlive the model; the answer is then "no running
// member".
tunnels::CurrentMemberLookup currentMemberOf(const tunnels::AutoGroupModel* group) {
  if (!group) return {};
  QPointer<const tunnels::AutoGroupModel> guarded(group);
  return [guarded](const std::string& id) -> std::optional<std::string> {
    return guarded ? guarded->runningMemberOf(id) : std::nullopt;
  };
}

// The candidate of either lookup made final: a stored id that names no
// concrete server still names its entry, an empty choice is the first
// entry, and a plain entry gives way to its live automatic entry.
std::optional<tunnels::ZaviraEntry> finishTarget(const tunnels::ZaviraEntries& entries,
                                                 const std::optional<std::string>& lastId,
                                                 std::optional<tunnels::ZaviraEntry> candidate) {
  // Has to come first, as `front()` below is undefined on an empty list. With entries, there is a
  // candidate in every case: the given one, else the one found by the last id, else the first
  // entry.
  if (entries.empty()) return std::nullopt;
  if (!candidate) candidate = tunnels::resolveEntry(entries, lastId);
  if (!candidate) candidate = entries.front();
  return tunnels::preferAutoEntry(entries, *candidate);
}

// The entry "toggle" would connect, at once (the label cannot wait).
std::optional<tunnels::ZaviraEntry> trayConnectTarget(const tunnels::ZaviraListModel& list, const AppStateModel& app,
                                                      const tunnels::AutoGroupModel* group) {
  const auto& entries = list.entries();
  if (entries.empty()) return std::nullopt;
  const std::optional<std::string>& lastId = app.lastActiveZaviraId;
  // The member that last worked is taken from the group's cache and not probed for; it can be
  // asked for only when there is both a group model and a last id.
  const std::optional<std::string> lastGood = group && lastId ? group->cachedLastGood(*lastId) : std::nullopt;
  return finishTarget(
      entries, lastId,
      tunnels::resolveConnectTargetNow(entries, lastId, autoSelectOf(app), currentMemberOf(group), lastGood));
}

}  // namespace status_item_detail

// Describes one corporate connection as a menu line. The text follows the connection's state,
// while the action follows whether it is meant to be on; the two can differ.
CorporateTrayLine corporateTrayLine(const texts::AppLocalizations& t, const CorporateTraySource::Profile& p) {
  const QString name = common::sanitizeSingleLine(p.name);
  CorporateTrayLine line;
  line.id = p.id;
  switch (p.state) {
    case CorpTrayState::off:
      line.line = texts::offAlt(t, name);
      break;
    case CorpTrayState::connecting:
      line.line = texts::connectingAlt3(t, name);
      break;
    case CorpTrayState::connected:
      line.line = texts::connectedAlt3(t, name);
      break;
    case CorpTrayState::reconnecting:
      line.line = texts::reconnectingAlt(t, name);
      break;
    case CorpTrayState::signInRequired:
      line.line = texts::signRequired(t, name);
      break;
    case CorpTrayState::failed:
      line.line = texts::errorAlt3(t, name);
      break;
  }
  // A connection kept on whose state is failed shows the error text but still offers to
  // disconnect, which is also what `corpToggle` then does.
  line.on = p.keptOn || p.switchingOn;
  line.action = line.on ? texts::disconnect(t, name) : texts::connect(t, name);
  line.connected = p.state == CorpTrayState::connected;
  line.busy = p.state == CorpTrayState::connecting || p.state == CorpTrayState::reconnecting;
  return line;
}

// GCC 12 at -O3 reads the first growth of the map (a vector of value pairs)
// as a write past the end of an empty array; the map is filled in order.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
uikit::Value buildTrayMap(const texts::AppLocalizations& t, const TrayInputs& in) {
  using status_item_detail::utf8;
  // The disconnecting phase belongs to neither: its state text reads as not connected, and the
  // toggle already offers the next connection.
  const bool connectedOrConnecting = in.phase == TrayPhase::connected || in.phase == TrayPhase::connecting;
  bool corpConnected = false;
  bool corpBusy = false;
  for (const auto& line : in.lines) {
    corpConnected = corpConnected || line.connected;
    corpBusy = corpBusy || line.busy;
  }
  // Connected wins over busy. With the tunnel still connecting and one corporate line connected,
  // "connected" is true and "busy" is false, although the state text below says that the tunnel is
  // connecting.
  const bool connected = in.phase == TrayPhase::connected || corpConnected;
  const bool busy = !connected && (in.phase == TrayPhase::connecting || corpBusy);
  QString state;
  if (in.phase == TrayPhase::connected) state = texts::connectedAlt4(t, in.phaseTitle.value_or(QString()));
  else if (in.phase == TrayPhase::connecting) state = texts::connectingAlt4(t);
  else state = texts::notConnected(t);
  QString toggle;
  // The tunnel is named in the action only when corporate lines are shown too, where a bare
  // "disconnect" would be ambiguous. With no title and no target the text stays empty.
  if (connectedOrConnecting)
    toggle = (in.lines.empty() || !in.phaseTitle) ? texts::disconnectAlt2(t) : texts::disconnect(t, *in.phaseTitle);
  else if (in.targetTitle) toggle = texts::connect(t, *in.targetTitle);
  uikit::ValueMap map;
  map.emplace_back("connected", connected);
  map.emplace_back("busy", busy);
  map.emplace_back("state", utf8(state));
  map.emplace_back("toggle", utf8(toggle));
  map.emplace_back("open", utf8(texts::openZavira(t)));
  map.emplace_back("quit", utf8(texts::quitZavira(t)));
  // The codec's int32 holds an opaque colour only up to 0x7fffffff.
  if (!in.accent) map.emplace_back("accent", uikit::Value());
  else if (*in.accent <= 0x7fffffffu) map.emplace_back("accent", static_cast<std::int32_t>(*in.accent));
  else map.emplace_back("accent", static_cast<std::int64_t>(*in.accent));
  if (in.detail) map.emplace_back("detail", utf8(common::sanitizeSingleLine(*in.detail)));
  map.emplace_back("hintTitle", utf8(texts::zaviraIsStillRunning(t)));
  // The hint about the closed window speaks of the VPN when the tunnel is up or coming up, or when
  // a corporate connection is up; a corporate connection that is only connecting does not count.
  map.emplace_back("hintBody", utf8(connectedOrConnecting || corpConnected ? texts::windowClosedVPN(t)
                                                                           : texts::windowClosedZavira(t)));
  // The key is left out when there are no lines, so the receiver must accept a map without it.
  if (!in.lines.empty()) {
    uikit::ValueList lines;
    for (const auto& line : in.lines) {
      uikit::ValueMap m;
      m.emplace_back("id", line.id);
      m.emplace_back("line", utf8(line.line));
      m.emplace_back("action", utf8(line.action));
      m.emplace_back("on", line.on);
      lines.emplace_back(std::move(m));
    }
    map.emplace_back("corporate", std::move(lines));
  }
  return uikit::Value(std::move(map));
}
#pragma GCC diagnostic pop

// Installs the call handler, subscribes to whichever models are present and publishes once at the
// end. Models may be missing; each is tested before it is connected.
StatusItemBridge::StatusItemBridge(uikit::BinaryMessenger& messenger, StatusItemModels models, TextsGetter texts,
                                   AccentGetter accent, QObject* parent)
    : QObject(parent),
      channel_(messenger, kStatusItemChannel),
      models_(std::move(models)),
      texts_(std::move(texts)),
      accent_(std::move(accent)) {
  // The handler can be called when the bridge is already gone. The weak pointer then no longer
  // locks, and the call is answered without touching `this`.
  std::weak_ptr<bool> alive = alive_;
  channel_.set_method_call_handler([this, alive](const uikit::MethodCall& call, uikit::MethodResult result) {
    if (!alive.lock()) return result.success();
    handleCall(call, result);
  });
  if (models_.controller)
    connect(models_.controller.data(), &tunnels::ActiveZaviraController::changed, this, [this] { publish(); });
  if (models_.tunnels) connect(models_.tunnels.data(), &tunnels::ZaviraListModel::changed, this, [this] { publish(); });
  if (models_.appState) connect(models_.appState.data(), &AppStateModel::changed, this, [this] { publish(); });
  if (models_.autoGroup)
    connect(models_.autoGroup.data(), &tunnels::AutoGroupModel::changed, this, [this] { publish(); });
  // This form of `connect` finds the signal and the slot by name at run time, so renaming
  // `changed` or `publishSlot` would still compile and break the updates silently.
  if (models_.corporate && models_.corporate->notifier)
    connect(models_.corporate->notifier, SIGNAL(changed()), this, SLOT(publishSlot()));
  // The status item gets its first state here, without waiting for a model to change.
  publish();
}

StatusItemBridge::~StatusItemBridge() {
  *alive_ = false;
  // Takes away the handler, which holds `this`.
  channel_.set_method_call_handler({});
}

// Gathers what the map is built from. No value means that the texts or one of the three required
// models is missing; the automatic groups, the corporate source and the accent are optional.
std::optional<TrayInputs> StatusItemBridge::inputs() const {
  const auto texts = texts_ ? texts_() : nullptr;
  if (!texts || !models_.controller || !models_.tunnels || !models_.appState) return std::nullopt;
  TrayInputs in;
  const auto& phase = models_.controller->phase();
  in.phase = status_item_detail::trayPhaseOf(phase);
  // The title stays empty when idle; a disconnecting tunnel still has one.
  if (in.phase != TrayPhase::idle)
    if (auto entry = tunnels::phaseEntry(phase)) in.phaseTitle = status_item_detail::entryTitle(*texts, *entry);
  // The switch notice is shown only for a connected automatic entry, and only while its group has
  // a notice for it.
  if (in.phase == TrayPhase::connected && models_.autoGroup && models_.switchNotice) {
    const auto entry = tunnels::phaseEntry(phase);
    if (entry && tunnels::isAutoEntry(*entry))
      if (auto notice = models_.autoGroup->switchNoticeFor(tunnels::entryId(*entry)))
        in.detail = models_.switchNotice(*texts, *notice);
  }
  // Found in every phase, also while connected, but `buildTrayMap` uses it just when the toggle
  // would connect.
  if (auto target = status_item_detail::trayConnectTarget(*models_.tunnels, *models_.appState,
                                                          models_.autoGroup.data()))
    in.targetTitle = status_item_detail::entryTitle(*texts, *target);
  // Without corporate connections in the region the list stays empty, which also changes the
  // wording of the toggle.
  if (models_.corporate && models_.corporate->profiles && models_.appState->corporateConnectionsAvailable())
    for (const auto& profile : models_.corporate->profiles()) in.lines.push_back(corporateTrayLine(*texts, profile));
  if (accent_) in.accent = accent_();
  return in;
}

void StatusItemBridge::publish() {
  const auto in = inputs();
  if (!in) return;
  uikit::Value map = buildTrayMap(*texts_(), *in);
  // Models signal changes that do not alter the menu; comparing whole maps keeps those off the
  // channel.
  if (lastSent_ && *lastSent_ == map) return;
  // The copy is kept before the map is moved into the call below. When `inputs` had no value,
  // nothing is stored, so the next complete map is sent.
  lastSent_ = map;
  // The result is ignored; a desktop program without the channel is fine.
  channel_.invoke_method("update", std::move(map));
}

void StatusItemBridge::showMainWindow() { channel_.invoke_method("show"); }

// Every call gets exactly one answer, given when its work ends. An unknown method, or "corpToggle"
// without a string, has no work to do and is answered with success.
void StatusItemBridge::handleCall(const uikit::MethodCall& call, uikit::MethodResult result) {
  bridge::Future<void> work = settledFuture();
  if (call.method == "toggle") {
    work = toggle();
  } else if (call.method == "corpToggle") {
    if (const auto* id = call.arguments.get_if<std::string>()) work = corpToggle(*id);
  }
  // `result` is captured by value, because the work can end long after this function has returned.
  work.then([result](const bridge::Future<void>& done) {
    if (done.failed()) {
      result.error("failed", errorText(done.error()));
      return;
    }
    result.success();
  });
}

// Stops a tunnel that is connected or connecting; in any other phase it picks a target, checks
// what TUN needs and connects. It should reach the entry that the menu label named, which is why
// both ways end in `finishTarget`.
bridge::Future<void> StatusItemBridge::toggle() {
  std::weak_ptr<bool> alive = alive_;
  if (!models_.controller || !models_.tunnels || !models_.appState) co_return;
  const TrayPhase phase = status_item_detail::trayPhaseOf(models_.controller->phase());
  if (phase == TrayPhase::connected || phase == TrayPhase::connecting) {
    auto stopped = models_.controller->disconnect();
    co_await stopped;
    co_return;
  }
  std::optional<tunnels::ZaviraEntry> target;
  if (models_.api) {
    // The entries and the last id are copied, since the list and the settings can change during
    // the wait; the answer is then finished against the same data it was resolved from.
    const tunnels::ZaviraEntries entries = models_.tunnels->entries();
    const std::optional<std::string> lastId = models_.appState->lastActiveZaviraId;
    auto resolving = tunnels::resolveConnectTarget(*models_.api, entries, lastId,
                                                   status_item_detail::autoSelectOf(*models_.appState),
                                                   status_item_detail::currentMemberOf(models_.autoGroup.data()));
    auto resolved = co_await resolving;
    // The bridge or its models can be destroyed during a wait, so they are checked before the next
    // use. The tunnel list needs no check, as its entries were copied.
    if (!alive.lock() || !models_.controller || !models_.appState) co_return;
    target = status_item_detail::finishTarget(entries, lastId, std::move(resolved));
  } else {
    // Without the core there is no probing; the target is the one the label shows.
    target = status_item_detail::trayConnectTarget(*models_.tunnels, *models_.appState, models_.autoGroup.data());
  }
  // This happens with an empty tunnel list; the window is where a tunnel can be added.
  if (!target) {
    showMainWindow();
    co_return;
  }
  if (models_.appState->tunEnabled) {
    // TUN needs the rights and the adapter to itself: the window explains.
    if (!models_.appState->isAdministrator) {
      showMainWindow();
      co_return;
    }
    std::vector<std::string> others;
    // A probe set on the bridge takes the place of the system's list of interfaces. One foreign
    // VPN is enough to show the window instead of connecting.
    auto probed = otherVpn_ ? otherVpn_() : otherVpnInterfaces();
    others = co_await probed;
    if (!alive.lock() || !models_.controller || !models_.appState) co_return;
    if (!others.empty()) {
      showMainWindow();
      co_return;
    }
  }
  auto started = models_.controller->connect(*target, models_.appState.data(), false);
  co_await started;
}

// Adapts the corporate controller to the functions the bridge uses. For a null controller the
// source is returned with its functions unset, which the bridge tests for before calling them.
std::shared_ptr<CorporateTraySource> corporateTraySource(std::shared_ptr<corporate::CorporateController> controller,
                                                         std::function<Router*()> rootRouter,
                                                         std::function<void()> showWindow) {
  auto source = std::make_shared<CorporateTraySource>();
  if (!controller) return source;
  // The functions hold the controller weakly, so the tray does not keep it alive. Once it is gone,
  // the list is empty and switching on or off does nothing and succeeds.
  std::weak_ptr<corporate::CorporateController> weak = controller;
  source->notifier = controller.get();
  source->profiles = [weak] {
    std::vector<CorporateTraySource::Profile> out;
    const auto c = weak.lock();
    if (!c) return out;
    for (const auto& record : c->connections()) {
      const auto& state = c->stateOf(record.id).value;
      // A state that none of the checks below matches stays off.
      CorpTrayState tray = CorpTrayState::off;
      if (std::holds_alternative<bridge::CorpState::Connecting>(state)) tray = CorpTrayState::connecting;
      if (std::holds_alternative<bridge::CorpState::Connected>(state)) tray = CorpTrayState::connected;
      if (std::holds_alternative<bridge::CorpState::Reconnecting>(state)) tray = CorpTrayState::reconnecting;
      if (std::holds_alternative<bridge::CorpState::SignInRequired>(state)) tray = CorpTrayState::signInRequired;
      if (std::holds_alternative<bridge::CorpState::Failed>(state)) tray = CorpTrayState::failed;
      out.push_back({record.id, QString::fromStdString(record.name), tray, c->isSwitchedOn(record.id),
                     c->isSwitchingOn(record.id)});
    }
    return out;
  };
  source->switchOff = [weak](const std::string& id) -> bridge::Future<void> {
    const auto c = weak.lock();
    return c ? c->switchOff(id) : settledFuture();
  };
  source->switchOn = [weak, rootRouter = std::move(rootRouter),
                      showWindow = std::move(showWindow)](const std::string& id) -> bridge::Future<void> {
    const auto c = weak.lock();
    if (!c) return settledFuture();
    // The router is asked for at each click and may be null; the window is then raised without
    // going to the connection's page.
    Router* router = rootRouter ? rootRouter() : nullptr;
    auto presenter = std::make_shared<corporate::PageRaisingPrompter>(
        std::make_shared<corporate::DialogSignInPresenter>(router), [showWindow, router, id] {
          if (showWindow) showWindow();
          if (router != nullptr) router->go(QStringLiteral("/corporate/") + QString::fromStdString(id));
        });
    return c->switchOn(id, std::move(presenter));
  };
  return source;
}

// Takes the id by value, so that the coroutine owns it across its waits; the call's arguments need
// not live that long.
bridge::Future<void> StatusItemBridge::corpToggle(std::string id) {
  // This copy keeps the source and its functions alive until the switching has finished.
  const std::shared_ptr<CorporateTraySource> corporate = models_.corporate;
  if (!corporate || !corporate->profiles || !models_.appState || !models_.appState->corporateConnectionsAvailable())
    co_return;
  // The profile is read afresh by its id. An id no longer in the list, from a menu that is out of
  // date, is ignored.
  std::optional<CorporateTraySource::Profile> profile;
  for (const auto& p : corporate->profiles())
    if (p.id == id) profile = p;
  if (!profile) co_return;
  // The same condition as the line's `on`, so the click does what the action text said; a
  // connection that is still switching on is switched off.
  if (profile->keptOn || profile->switchingOn) {
    if (corporate->switchOff) {
      auto off = corporate->switchOff(id);
      co_await off;
    }
    co_return;
  }
  // Switching on needs TUN and administrator rights, otherwise the window is shown. Switching off
  // above has no such conditions.
  if (!models_.appState->tunEnabled || !models_.appState->isAdministrator || !corporate->switchOn) {
    showMainWindow();
    co_return;
  }
  auto on = corporate->switchOn(id);
  co_await on;
}

// Exists for the by-name connection in the constructor, which needs a declared slot.
void StatusItemBridge::publishSlot() { publish(); }

}  // namespace vexo::app::shell
