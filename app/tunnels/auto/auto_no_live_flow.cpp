#include "app/tunnels/auto/auto_no_live_flow.hpp"

#include <exception>
#include <utility>
#include <variant>

#include <QString>

#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"

namespace vexo::app::tunnels {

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

AutoNoLiveFlow::AutoNoLiveFlow(AutoFlowHost controller, shell::AppStateModel& appState, AutoGroupModel& groups,
                               ZaviraListModel& list, ZaviraStore& store, const bridge::CoreApi& core,
                               std::shared_ptr<common::Clock> clock, shell::LogSink log, QObject* parent)
    : QObject(parent),
      host_(std::move(controller)),
      appState_(appState),
      groups_(groups),
      list_(list),
      store_(store),
      core_(core),
      clock_(std::move(clock)),
      log_(std::move(log)) {
  groupsConnection_ = connect(&groups_, &AutoGroupModel::changed, this, &AutoNoLiveFlow::onGroupsChanged);
  if (host_.listenController) stopListening_ = host_.listenController([this] { onControllerChanged(); });
}

AutoNoLiveFlow::~AutoNoLiveFlow() {
  dispose();
  *alive_ = false;
}

void AutoNoLiveFlow::dispose() {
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

void AutoNoLiveFlow::log(const std::string& line) const {
  if (log_) log_("[AutoNoLiveFlow] " + line);
}

AutoFlowState AutoNoLiveFlow::stateOf(const std::string& key) const {
  const auto it = states_.find(key);
  return it == states_.end() ? AutoFlowState::idle : it->second;
}

void AutoNoLiveFlow::setState(const std::string& key, AutoFlowState state) {
  if (disposed_ || stateOf(key) == state) return;
  if (state == AutoFlowState::idle)
    states_.erase(key);
  else
    states_[key] = state;
  emit changed();
}

bool AutoNoLiveFlow::isConnectedTo(const std::string& key) const {
  if (!host_.connectedEntry) return false;
  const auto entry = host_.connectedEntry();
  return entry && entryId(*entry) == key;
}

std::vector<std::string> AutoNoLiveFlow::settledKeys() const {
  std::vector<std::string> keys;
  for (const auto& [key, state] : states_)
    if (no_live_flow_detail::isSettled(state)) keys.push_back(key);
  return keys;
}

void AutoNoLiveFlow::onNoLive(const std::string& key) {
  if (disposed_ || !isConnectedTo(key)) return;
  if (runTokens_.contains(key))
    defer(key, std::nullopt);
  else
    admit(key);
}

void AutoNoLiveFlow::admit(const std::string& key) {
  std::uint32_t wait = 0;
  try {
    wait = core_.recoveryAdmitMs(key, false);
  } catch (...) {
    log(key + ": the recovery could not be admitted: " + no_live_flow_detail::flowErrorText(std::current_exception()));
    return;
  }
  if (wait < 1)
    runIfConnected(key);
  else
    defer(key, std::chrono::milliseconds(wait));
}

void AutoNoLiveFlow::runIfConnected(const std::string& key) {
  if (!host_.connectedEntry) return;
  const auto entry = host_.connectedEntry();
  if (entry && entryId(*entry) == key) run(*entry, false);
}

void AutoNoLiveFlow::defer(const std::string& key, std::optional<std::chrono::milliseconds> delay) {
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

void AutoNoLiveFlow::afterRun(const std::string& key) {
  const auto it = deferrals_.find(key);
  if (disposed_ || it == deferrals_.end() || !it->second.due || runTokens_.contains(key)) return;
  const std::uint64_t connection = it->second.connection;
  deferrals_.erase(it);
  const auto token = connectionTokens_.find(key);
  if (isConnectedTo(key) && token != connectionTokens_.end() && token->second == connection && mayRun(key)) admit(key);
}

void AutoNoLiveFlow::endRun(const std::string& key, AutoFlowState state) {
  runTokens_.erase(key);
  setState(key, state);
}

bool AutoNoLiveFlow::mayRun(const std::string& key) const {
  if (!groups_.hasCurrentMember(key)) return true;
  // A group that still has a current member needs a tunnel that does not
  // answer before a recovery is worth it.
  return isConnectedTo(key) && host_.tunnelAnswers && host_.tunnelAnswers() == false;
}

void AutoNoLiveFlow::cancelRepeat(const std::string& key) {
  const auto it = repeats_.find(key);
  if (it == repeats_.end()) return;
  clock_->cancel(it->second);
  repeats_.erase(it);
}

void AutoNoLiveFlow::scheduleRepeat(const std::string& key) {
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

bridge::Future<void> AutoNoLiveFlow::run(const ZaviraEntry& entry, bool force) {
  const ZaviraEntry target = entry;
  const std::string key = entryId(target);
  if (disposed_ || !no_live_flow_detail::subscriptionOf(target) || !isConnectedTo(key) || runTokens_.contains(key)) co_return;

  const std::shared_ptr<bool> alive = alive_;
  cancelRepeat(key);
  const std::uint64_t token = ++lastToken_;
  runTokens_[key] = token;
  setState(key, AutoFlowState::refreshing);

  // Once the controller leaves the key the run is cancelled and its state
  // goes back to idle at once; its late steps change nothing.
  const auto cancelled = std::make_shared<bool>(false);
  std::function<void()> stopWatching;
  if (host_.listenController)
    stopWatching = host_.listenController([this, alive, key, token, cancelled] {
      if (!*alive || *cancelled || isConnectedTo(key)) return;
      *cancelled = true;
      const auto current = runTokens_.find(key);
      if (current != runTokens_.end() && current->second == token) endRun(key, AutoFlowState::idle);
    });

  std::optional<bridge::Future<void>> previous;
  if (const auto it = runCompletions_.find(key); it != runCompletions_.end()) previous = it->second;
  bridge::Promise<void> completion;
  runCompletions_.insert_or_assign(key, completion.future());

  if (previous) {
    try {
      co_await *previous;
    } catch (...) {
      // The earlier run ended its own way; this one goes on.
    }
  }

  std::optional<AutoFlowState> outcome;
  if (*alive && !*cancelled && host_.recover) {
    auto recovering = host_.recover(target, force, [cancelled] { return *cancelled; });
    std::exception_ptr failure;
    try {
      outcome = co_await recovering;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && *alive) log(key + ": the recovery failed: " + no_live_flow_detail::flowErrorText(failure));
  }
  if (!*alive) {
    if (stopWatching) stopWatching();
    completion.set_value();
    co_return;
  }

  const auto current = runTokens_.find(key);
  const bool stillMine = current != runTokens_.end() && current->second == token;
  if (stillMine && !*cancelled && outcome) {
    if (*outcome == AutoFlowState::exhausted || *outcome == AutoFlowState::whitelist) {
      if (!mayRun(key)) {
        endRun(key, AutoFlowState::idle);
      } else {
        endRun(key, *outcome);
        scheduleRepeat(key);
      }
    } else {
      endRun(key, *outcome == AutoFlowState::refreshing ? AutoFlowState::idle : *outcome);
    }
  }

  if (stopWatching) stopWatching();
  if (const auto mine = runTokens_.find(key); mine != runTokens_.end() && mine->second == token)
    endRun(key, AutoFlowState::idle);
  completion.set_value();
  if (const auto kept = runCompletions_.find(key); kept != runCompletions_.end() && kept->second.ready())
    runCompletions_.erase(kept);
  if (!runTokens_.contains(key)) afterRun(key);
}

void AutoNoLiveFlow::onControllerChanged() {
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

void AutoNoLiveFlow::onGroupsChanged() {
  if (disposed_) return;
  for (const auto& key : settledKeys()) {
    if (!groups_.hasCurrentMember(key)) continue;
    if (isConnectedTo(key) && host_.tunnelAnswers && host_.tunnelAnswers() == false) continue;
    cancelRepeat(key);
    setState(key, AutoFlowState::idle);
  }
}

}  // namespace vexo::app::tunnels
