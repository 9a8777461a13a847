#include "app/diagnostics/recovery/server_recovery.hpp"

#include <exception>
#include <utility>
#include <variant>

#include <QString>

#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"

namespace vexo::app::diagnostics {

using tunnels::entryId;

namespace no_live_flow_detail {

bool isSettled(AutoFlowState state) {
  return state == AutoFlowState::exhausted || state == AutoFlowState::noInternet || state == AutoFlowState::whitelist;
}

const std::optional<std::string>& subscriptionOf(const ZaviraEntry& entry) {
  return std::visit([](const auto& e) -> const std::optional<std::string>& { return e.subscriptionId; }, entry);
}

std::string flowErrorText(const std::exception_ptr& error) {
  return diagnostics::redactUrls(QString::fromStdString(shell::errorText(error))).toStdString();
}

}  // namespace no_live_flow_detail

ServerRecovery::ServerRecovery(RecoveryHost host, shell::AppStateModel& appState, AutoGroupModel& groups,
                               ZaviraListModel& list, ZaviraStore& store, const bridge::CoreApi& core,
                               std::shared_ptr<common::Clock> clock, shell::LogSink log, QObject* parent)
    : QObject(parent),
      host_(std::move(host)),
      appState_(appState),
      groups_(groups),
      list_(list),
      store_(store),
      core_(core),
      clock_(std::move(clock)),
      log_(std::move(log)) {
  groupsConnection_ = connect(&groups_, &AutoGroupModel::changed, this, &ServerRecovery::onGroupsChanged);
  if (host_.listenController) stopListening_ = host_.listenController([this] { onControllerChanged(); });
}

ServerRecovery::~ServerRecovery() {
  dispose();
  *alive_ = false;
}

void ServerRecovery::dispose() {
  if (disposed_) return;
  disposed_ = true;
  for (auto& [key, d] : deferrals_)
    if (d.timer) clock_->cancel(*d.timer);
  deferrals_.clear();
  for (auto& [key, timer] : repeats_) clock_->cancel(timer);
  repeats_.clear();
  disconnect(groupsConnection_);
  if (stopListening_) std::exchange(stopListening_, nullptr)();
}

void ServerRecovery::log(const std::string& line) const {
  if (log_) log_("[ServerRecovery] " + line);
}

AutoFlowState ServerRecovery::stateOf(const std::string& key) const {
  const auto it = states_.find(key);
  return it == states_.end() ? AutoFlowState::idle : it->second;
}

void ServerRecovery::setState(const std::string& key, AutoFlowState state) {
  if (disposed_ || stateOf(key) == state) return;
  if (state == AutoFlowState::idle) states_.erase(key);
  else states_[key] = state;
  emit changed();
}

bool ServerRecovery::isConnectedTo(const std::string& key) const {
  if (!host_.connectedEntry) return false;
  const auto entry = host_.connectedEntry();
  return entry && entryId(*entry) == key;
}

std::vector<std::string> ServerRecovery::settledKeys() const {
  std::vector<std::string> keys;
  for (const auto& [key, state] : states_)
    if (no_live_flow_detail::isSettled(state)) keys.push_back(key);
  return keys;
}

void ServerRecovery::onNoLive(const std::string& key) {
  if (disposed_ || !isConnectedTo(key)) return;
  if (runTokens_.contains(key)) defer(key, std::nullopt);
  else admit(key);
}

void ServerRecovery::admit(const std::string& key) {
  std::uint32_t wait = 0;
  try {
    wait = core_.recoveryAdmitMs(key, false);
  } catch (...) {
    log(key + ": the recovery could not be admitted: " + no_live_flow_detail::flowErrorText(std::current_exception()));
    return;
  }
  if (wait < 1) runIfConnected(key);
  else defer(key, std::chrono::milliseconds(wait));
}

void ServerRecovery::runIfConnected(const std::string& key) {
  if (!host_.connectedEntry) return;
  const auto entry = host_.connectedEntry();
  if (entry && entryId(*entry) == key) run(*entry, false);
}

void ServerRecovery::defer(const std::string& key, std::optional<std::chrono::milliseconds> delay) {
  if (disposed_ || deferrals_.contains(key)) return;
  log(key + ": no server answers again; deferred" +
      (delay ? " by " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*delay).count()) + " s"
             : std::string(" to the end of the run")));
  auto token = connectionTokens_.find(key);
  if (token == connectionTokens_.end()) token = connectionTokens_.emplace(key, ++lastToken_).first;
  RecoveryDeferral& deferral = deferrals_[key];
  deferral.connection = token->second;
  if (!delay) {
    deferral.due = true;
    return;
  }
  deferral.timer = clock_->schedule(*delay, [this, key] {
    const auto it = deferrals_.find(key);
    if (it == deferrals_.end()) return;
    it->second.timer.reset();
    it->second.due = true;
    afterRun(key);
  });
}

void ServerRecovery::afterRun(const std::string& key) {
  const auto it = deferrals_.find(key);
  if (disposed_ || it == deferrals_.end() || !it->second.due || runTokens_.contains(key)) return;
  const std::uint64_t connection = it->second.connection;
  deferrals_.erase(it);
  const auto token = connectionTokens_.find(key);
  if (isConnectedTo(key) && token != connectionTokens_.end() && token->second == connection && mayRun(key)) admit(key);
}

void ServerRecovery::endRun(const std::string& key, AutoFlowState state) {
  runTokens_.erase(key);
  setState(key, state);
}

bool ServerRecovery::mayRun(const std::string& key) const {
  if (!groups_.hasCurrentMember(key)) return true;
  // A group that still has a current member needs a tunnel that does not
  // answer before a recovery is worth it.
  return isConnectedTo(key) && host_.tunnelAnswers && host_.tunnelAnswers() == false;
}

void ServerRecovery::cancelRepeat(const std::string& key) {
  const auto it = repeats_.find(key);
  if (it == repeats_.end()) return;
  clock_->cancel(it->second);
  repeats_.erase(it);
}

void ServerRecovery::scheduleRepeat(const std::string& key) {
  if (disposed_) return;
  std::optional<std::uint32_t> wait;
  try {
    wait = core_.recoveryNextRepeatMs(key);
  } catch (...) {
    log(key + ": the next repeat could not be asked: " + no_live_flow_detail::flowErrorText(std::current_exception()));
  }
  cancelRepeat(key);
  if (!wait) return;
  repeats_[key] = clock_->schedule(std::chrono::milliseconds(*wait), [this, key] {
    repeats_.erase(key);
    if (isConnectedTo(key) && mayRun(key)) admit(key);
  });
}

bridge::Future<bool> ServerRecovery::refreshSubscription(std::string subscriptionId, bool pastZavira) {
  const auto alive = alive_;
  if (!host_.refreshSubscription) co_return false;
  const auto entry = host_.connectedEntry ? host_.connectedEntry() : std::nullopt;
  const std::optional<std::string> activeId = entry ? std::optional<std::string>(entryId(*entry)) : std::nullopt;
  std::exception_ptr failure;
  bool refreshed = false;
  try {
    auto refreshing = host_.refreshSubscription(subscriptionId, activeId, pastZavira);
    refreshed = co_await refreshing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && *alive)
    log("subscription " + subscriptionId + ": the refresh failed: " + no_live_flow_detail::flowErrorText(failure));
  co_return refreshed;
}

bridge::Future<std::optional<std::string>> ServerRecovery::readContent(std::string zaviraId) {
  const auto alive = alive_;
  std::exception_ptr failure;
  std::optional<std::string> text;
  try {
    auto reading = store_.readContent(zaviraId);
    text = co_await reading;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && *alive)
    log(zaviraId + ": its content could not be read: " + no_live_flow_detail::flowErrorText(failure));
  co_return text;
}

bridge::Future<void> ServerRecovery::run(const ZaviraEntry& entry, bool byUser) {
  using bridge::ReachVerdictKind;
  using bridge::RecoveryOutcomeKind;
  const ZaviraEntry target = entry;
  const std::string key = entryId(target);
  const std::optional<std::string> subscriptionId = no_live_flow_detail::subscriptionOf(target);
  if (disposed_ || !subscriptionId || !isConnectedTo(key) || runTokens_.contains(key)) co_return;

  const std::shared_ptr<bool> alive = alive_;
  cancelRepeat(key);
  const std::uint64_t token = ++lastToken_;
  runTokens_[key] = token;
  const auto current = [this, key, token] {
    const auto it = runTokens_.find(key);
    return it != runTokens_.end() && it->second == token;
  };
  std::optional<std::string> runningConfig = host_.runningConfig ? host_.runningConfig() : std::nullopt;
  setState(key, AutoFlowState::refreshing);

  // Once the controller leaves the key the run is cancelled and its state
  // goes back to idle at once; its late steps change nothing.
  const auto cancelled = std::make_shared<bool>(false);
  std::function<void()> stopWatching;
  if (host_.listenController)
    stopWatching = host_.listenController([this, alive, key, token, cancelled] {
      if (!*alive || *cancelled || isConnectedTo(key)) return;
      *cancelled = true;
      const auto mine = runTokens_.find(key);
      if (mine != runTokens_.end() && mine->second == token) endRun(key, AutoFlowState::idle);
    });
  const auto unwatch = [&stopWatching] {
    if (stopWatching) std::exchange(stopWatching, nullptr)();
  };

  std::optional<bridge::Future<void>> previous;
  if (const auto it = runCompletions_.find(key); it != runCompletions_.end()) previous = it->second.second;
  bridge::Promise<void> completion;
  runCompletions_.insert_or_assign(key, std::make_pair(token, completion.future()));
  const auto complete = [&completion] {
    if (!completion.settled()) completion.set_value();
  };
  // Records an outcome and finishes with `state` while the run is still
  // the key's and not cancelled.
  const auto settle = [&](RecoveryOutcomeKind outcome, AutoFlowState state) {
    if (*cancelled || !current()) return;
    core_.recoveryRan(key, outcome, byUser);
    endRun(key, state);
  };

  std::exception_ptr failure;
  try {
    if (previous) {
      try {
        co_await *previous;
      } catch (...) {
        // The earlier run ended its own way; this one goes on.
      }
      if (!*alive) co_return;
    }

    std::optional<ReachVerdictKind> verdict;
    if (!*cancelled && host_.reachVerdict) {
      auto asking = host_.reachVerdict();
      verdict = co_await asking;
      if (!*alive) co_return;
    }
    if (verdict == ReachVerdictKind::noInternet) {
      log(key + ": nothing answers past the tunnel; the network has no internet");
      complete();
      settle(RecoveryOutcomeKind::noInternet, AutoFlowState::noInternet);
    } else {
      const bool whitelisted = verdict == ReachVerdictKind::whitelist;
      if (!runningConfig) {
        auto reading = readContent(key);
        runningConfig = co_await reading;
        if (!*alive) co_return;
      }
      const bool pastZavira = appState_.tunEnabled;
      bool answered = false;
      if (!*cancelled) {
        auto refreshing = refreshSubscription(*subscriptionId, pastZavira);
        answered = co_await refreshing;
        if (!*alive) co_return;
      }
      bool offline = false;
      if (!answered && !*cancelled && !verdict && host_.directAnswers) {
        auto probing = host_.directAnswers();
        const std::optional<bool> direct = co_await probing;
        if (!*alive) co_return;
        if (direct == false) {
          log(key + ": nothing answers past the tunnel either; the network has no internet");
          complete();
          settle(RecoveryOutcomeKind::noInternet, AutoFlowState::noInternet);
          offline = true;
        }
      }
      if (!offline) {
        if (!answered && !*cancelled && pastZavira) {
          log(key + ": the subscription did not answer past the tunnel; trying through it");
          auto refreshing = refreshSubscription(*subscriptionId, false);
          answered = co_await refreshing;
          if (!*alive) co_return;
        }
        complete();
        if (!*cancelled && current()) {
          auto reading = readContent(key);
          const std::optional<std::string> stored = co_await reading;
          if (!*alive) co_return;
          const ZaviraEntry* listed = list_.entryById(key);
          const std::optional<ZaviraEntry> now = listed ? std::optional<ZaviraEntry>(*listed) : std::nullopt;
          if (!*cancelled && current()) {
            if (!now) {
              endRun(key, AutoFlowState::idle);
            } else {
              const bool changed = runningConfig && stored && !core_.recoverySameAutoGroup(*runningConfig, *stored);
              if (changed && !tunnels::entryRemovedFromSubAt(*now) && core_.recoveryMayReconnect(key, byUser)) {
                log(key + ": the subscription lists other servers than the session runs; connecting again");
                unwatch();
                core_.recoveryRan(key, RecoveryOutcomeKind::reconnect, byUser);
                endRun(key, AutoFlowState::idle);
                if (host_.reconnect) {
                  auto connecting = host_.reconnect(*now, /*preferAutomaticEntry=*/true);
                  co_await connecting;
                  if (!*alive) co_return;
                }
              } else {
                log(key + ": the refresh did not help (answered: " + (answered ? "true" : "false") +
                    ", changed: " + (changed ? "true" : "false") + ")");
                core_.recoveryRan(key, whitelisted ? RecoveryOutcomeKind::whitelist : RecoveryOutcomeKind::notAnswering,
                                  byUser);
                const bool stillDead = mayRun(key);
                endRun(key, !stillDead    ? AutoFlowState::idle
                            : whitelisted ? AutoFlowState::whitelist
                                          : AutoFlowState::exhausted);
                if (stillDead) scheduleRepeat(key);
              }
            }
          }
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) {
    complete();
    if (failure) std::rethrow_exception(failure);
    co_return;
  }

  // Every way out, an error too.
  complete();
  if (const auto kept = runCompletions_.find(key); kept != runCompletions_.end() && kept->second.first == token)
    runCompletions_.erase(kept);
  unwatch();
  if (current()) endRun(key, AutoFlowState::idle);
  if (failure) log(key + ": the recovery failed: " + no_live_flow_detail::flowErrorText(failure));
  if (!runTokens_.contains(key)) afterRun(key);
  if (failure) std::rethrow_exception(failure);
}

void ServerRecovery::onControllerChanged() {
  if (disposed_) return;
  for (auto it = connectionTokens_.begin(); it != connectionTokens_.end();)
    it = isConnectedTo(it->first) ? std::next(it) : connectionTokens_.erase(it);
  for (auto it = deferrals_.begin(); it != deferrals_.end();) {
    if (isConnectedTo(it->first)) {
      ++it;
      continue;
    }
    if (it->second.timer) clock_->cancel(*it->second.timer);
    it = deferrals_.erase(it);
  }
  for (auto it = repeats_.begin(); it != repeats_.end();) {
    if (isConnectedTo(it->first)) {
      ++it;
      continue;
    }
    clock_->cancel(it->second);
    it = repeats_.erase(it);
  }
  const bool answers = host_.tunnelAnswers && host_.tunnelAnswers() == true;
  for (const auto& key : settledKeys()) {
    if (!isConnectedTo(key)) {
      setState(key, AutoFlowState::idle);
    } else if (answers && groups_.hasCurrentMember(key)) {
      cancelRepeat(key);
      setState(key, AutoFlowState::idle);
    }
  }
}

void ServerRecovery::onGroupsChanged() {
  if (disposed_) return;
  for (const auto& key : settledKeys()) {
    if (!groups_.hasCurrentMember(key)) continue;
    if (isConnectedTo(key) && host_.tunnelAnswers && host_.tunnelAnswers() == false) continue;
    cancelRepeat(key);
    setState(key, AutoFlowState::idle);
  }
}

}  // namespace vexo::app::diagnostics
