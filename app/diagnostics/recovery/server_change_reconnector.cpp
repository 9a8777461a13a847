#include "app/diagnostics/recovery/server_change_reconnector.hpp"

#include <chrono>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/tunnels/auto/auto_entries.hpp"
#include "app/tunnels/store/zavira_store.hpp"

namespace vexo::app::diagnostics {

namespace {

// The stored configuration text; one that cannot be read counts as none.
bridge::Future<std::optional<std::string>> storedText(tunnels::ZaviraStore& store, std::string id) {
  std::optional<std::string> text;
  try {
    auto reading = store.readContent(std::move(id));
    text = co_await reading;
  } catch (...) {
  }
  co_return text;
}

}  // namespace

ServerChangeReconnector::ServerChangeReconnector(RecoveryHost host, tunnels::ZaviraStore& store,
                                                 RecoveryStatusMap& states, shell::AppStateModel& appState,
                                                 const bridge::CoreApi& core, std::shared_ptr<common::Clock> clock,
                                                 shell::LogSink log, QObject* parent)
    : QObject(parent),
      host_(std::move(host)),
      store_(store),
      states_(states),
      appState_(appState),
      core_(core),
      clock_(std::move(clock)),
      log_(std::move(log)) {
  if (host_.listenController) stopListening_ = host_.listenController([this] { onControllerChanged(); });
}

ServerChangeReconnector::~ServerChangeReconnector() {
  *alive_ = false;
  cancelAdmit();
  cancelRepeat();
  if (stopListening_) std::exchange(stopListening_, nullptr)();
}

void ServerChangeReconnector::log(const std::string& line) const {
  if (log_) log_("[ServerRecovery] " + line);
}

bool ServerChangeReconnector::connectedTo(const std::string& id) const {
  if (!host_.connectedEntry) return false;
  const auto entry = host_.connectedEntry();
  return entry && tunnels::entryId(*entry) == id;
}

void ServerChangeReconnector::cancelAdmit() {
  if (admitTimer_) clock_->cancel(*std::exchange(admitTimer_, std::nullopt));
}

void ServerChangeReconnector::cancelRepeat() {
  if (repeatTimer_) clock_->cancel(*std::exchange(repeatTimer_, std::nullopt));
}

bridge::Future<bool> ServerChangeReconnector::isEligible(ZaviraEntry entry) {
  const auto* clash = std::get_if<tunnels::ClashZaviraEntry>(&entry);
  if (clash == nullptr || !clash->subscriptionId || tunnels::isAutoEntry(entry)) co_return false;
  auto reading = storedText(store_, clash->id);
  const std::optional<std::string> text = co_await reading;
  co_return text && !tunnels::hasAutoGroup(*text);
}

bridge::Future<void> ServerChangeReconnector::recover(ZaviraEntry entry, bool byUser) {
  const auto alive = alive_;
  if (busy_) co_return;
  const std::string id = tunnels::entryId(entry);
  std::exception_ptr failure;
  try {
    auto checking = isEligible(entry);
    const bool eligible = co_await checking;
    if (!*alive || !eligible || busy_) co_return;
    lastSeen_ = id;
    const std::uint32_t wait = core_.recoveryAdmitMs(id, byUser);
    cancelAdmit();
    if (wait == 0) {
      auto running = runRecovery(std::move(entry), byUser);
      co_await running;
    } else {
      admitTimer_ = clock_->schedule(std::chrono::milliseconds(wait), [this, alive, entry] {
        if (!*alive) return;
        admitTimer_.reset();
        runRecovery(entry, false).then([this, alive, id = tunnels::entryId(entry)](const bridge::Future<void>& done) {
          if (*alive && done.failed())
            log(id + ": the recovery failed: " + diagnostics::errorLogText(done.error()).toStdString());
        });
      });
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && *alive) log(id + ": the recovery failed: " + diagnostics::errorLogText(failure).toStdString());
}

bridge::Future<void> ServerChangeReconnector::runRecovery(ZaviraEntry entry, bool byUser) {
  if (busy_) co_return;
  busy_ = true;
  const auto alive = alive_;
  std::exception_ptr failure;
  try {
    auto running = runSteps(std::move(entry), byUser);
    co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  if (*alive) busy_ = false;
  if (failure) std::rethrow_exception(failure);
}

bridge::Future<void> ServerChangeReconnector::runSteps(ZaviraEntry entry, bool byUser) {
  const auto alive = alive_;
  const std::string id = tunnels::entryId(entry);
  if (!connectedTo(id)) co_return;
  auto asking = host_.reachVerdict ? host_.reachVerdict() : readyFuture(std::optional<bridge::ReachVerdictKind>());
  const std::optional<bridge::ReachVerdictKind> verdict = co_await asking;
  if (!*alive || !connectedTo(id)) co_return;
  if (verdict == bridge::ReachVerdictKind::noInternet) {
    core_.recoveryRan(id, RecoveryOutcomeKind::noInternet, byUser);
    states_.setStatus(id, ServerRecoveryState::noInternet);
    co_return;
  }
  const bool whitelisted = verdict == bridge::ReachVerdictKind::whitelist;
  const std::optional<std::string> runningConfig = host_.runningConfig ? host_.runningConfig() : std::nullopt;

  states_.setStatus(id, ServerRecoveryState::refreshing);
  const std::string subscriptionId = tunnels::entrySubscriptionId(entry).value_or("");
  auto refreshing = host_.refreshSubscription ? host_.refreshSubscription(subscriptionId, id, appState_.tunEnabled)
                                              : readyFuture(false);
  const bool refreshed = co_await refreshing;
  if (!*alive) co_return;
  if (!connectedTo(id)) {
    states_.setStatus(id, ServerRecoveryState::idle);
    co_return;
  }

  auto classifying = classifyAfterRefresh(entry, refreshed, runningConfig, whitelisted);
  Classified classified = co_await classifying;
  if (!*alive) co_return;
  if (!connectedTo(id)) {
    states_.setStatus(id, ServerRecoveryState::idle);
    co_return;
  }

  if (classified.outcome == RecoveryOutcomeKind::reconnect && classified.target &&
      core_.recoveryMayReconnect(id, byUser)) {
    core_.recoveryRan(id, RecoveryOutcomeKind::reconnect, byUser);
    states_.setStatus(id, ServerRecoveryState::idle);
    log(id + ": the server changed, reconnecting to it");
    if (host_.reconnect) {
      // The stored entry itself, not the subscription's automatic entry.
      auto connecting = host_.reconnect(*classified.target, /*preferAutomaticEntry=*/false);
      co_await connecting;
    }
    co_return;
  }
  // A changed server beyond the reconnect limit is a server that does not
  // answer.
  if (classified.outcome == RecoveryOutcomeKind::reconnect) {
    classified.outcome = RecoveryOutcomeKind::notAnswering;
    classified.state = ServerRecoveryState::notAnswering;
  }
  core_.recoveryRan(id, classified.outcome, byUser);
  states_.setStatus(id, classified.state);
  scheduleRepeat(entry);
}

bridge::Future<ServerChangeReconnector::Classified> ServerChangeReconnector::classifyAfterRefresh(
    ZaviraEntry entry, bool refreshed, std::optional<std::string> runningConfig, bool whitelisted) {
  const Classified fallback =
      whitelisted ? Classified{RecoveryOutcomeKind::whitelist, ServerRecoveryState::whitelist, {}}
                  : Classified{RecoveryOutcomeKind::notAnswering, ServerRecoveryState::notAnswering, {}};
  if (!refreshed) co_return fallback;
  const std::string id = tunnels::entryId(entry);
  // The recovery may go while the store answers: its members are read only
  // while it stands.
  const auto alive = alive_;
  auto listing = store_.readSortedEntries();
  const std::vector<ZaviraEntry> entries = co_await listing;
  if (!*alive) co_return fallback;
  const ZaviraEntry* stored = nullptr;
  for (const auto& e : entries)
    if (tunnels::entryId(e) == id) stored = &e;
  if (stored == nullptr || tunnels::entryRemovedFromSubAt(*stored))
    co_return Classified{RecoveryOutcomeKind::gone, ServerRecoveryState::gone, {}};
  const ZaviraEntry target = *stored;
  auto reading = storedText(store_, id);
  const std::optional<std::string> text = co_await reading;
  if (!*alive) co_return fallback;
  if (text && runningConfig && !core_.recoverySameProxy(*runningConfig, *text))
    co_return Classified{RecoveryOutcomeKind::reconnect, ServerRecoveryState::idle, target};
  co_return fallback;
}

void ServerChangeReconnector::scheduleRepeat(const ZaviraEntry& entry) {
  const std::optional<std::uint32_t> wait = core_.recoveryNextRepeatMs(tunnels::entryId(entry));
  cancelRepeat();
  if (!wait) return;
  const auto alive = alive_;
  repeatTimer_ = clock_->schedule(std::chrono::milliseconds(*wait), [this, alive, entry] {
    if (!*alive) return;
    repeatTimer_.reset();
    recover(entry, false);
  });
}

void ServerChangeReconnector::retryServerRecovery(const std::string& serverId) {
  if (!host_.connectedEntry) return;
  const auto entry = host_.connectedEntry();
  if (entry && tunnels::entryId(*entry) == serverId) recover(*entry, true);
}

void ServerChangeReconnector::onControllerChanged() {
  const auto entry = host_.connectedEntry ? host_.connectedEntry() : std::nullopt;
  const std::optional<std::string> connected = entry ? std::optional<std::string>(tunnels::entryId(*entry))
                                                     : std::nullopt;
  const bool answers = host_.tunnelAnswers && host_.tunnelAnswers() == true;
  if (connected == lastSeen_ && !answers) return;
  cancelAdmit();
  cancelRepeat();
  const std::optional<std::string> previous = std::exchange(lastSeen_, connected);
  if (previous) states_.setStatus(*previous, ServerRecoveryState::idle);
}

}  // namespace vexo::app::diagnostics
