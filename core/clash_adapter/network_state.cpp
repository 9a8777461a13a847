/*
 * Turns route changes and reach-check results into network-change reports and a status the rest of
 * the process can read. Both inputs go to one process-wide NetworkState, which decides under its
 * mutex and calls its reporter after letting go of it. The reporter tells the engine's stream
 * layer, passes restarts on to the automatic group and notifies the corporate connections if there
 * are some. The recovery-timer hook sits apart under a mutex of its own and runs ahead of the
 * reports it belongs to.
 */
#include "core/clash_adapter/network_state.hpp"

#include <string>
#include <utility>

#include "core/auto_group/reprobe.hpp"
#include "core/clash_adapter/neighbours.hpp"
#include "base/log/log.hpp"
#include "engine/stream/network_change.hpp"

namespace vexo::core::clash_adapter {
namespace {

constexpr log::Logger kLog("vexo_wg_core::clash_adapter::network_state");

struct TimersHook {
  std::mutex mutex;
  std::function<void()> reset;
};

TimersHook& timers_hook() {
  static TimersHook instance;
  return instance;
}

void reset_recovery_timers() {
  // The hook is copied under the lock and called after it, so a hook that itself calls
  // set_recovery_timers_reset does not deadlock.
  std::function<void()> reset;
  {
    std::lock_guard lock(timers_hook().mutex);
    reset = timers_hook().reset;
  }
  if (reset) reset();
}

NetworkState& process_state() {
  // The state is given the function that looks the hook up, not the hook, so one set later still
  // takes effect.
  static NetworkState instance(report_network_change, reset_recovery_timers);
  return instance;
}

}  // namespace

void set_recovery_timers_reset(std::function<void()> hook) {
  std::lock_guard lock(timers_hook().mutex);
  timers_hook().reset = std::move(hook);
}

NetworkState::NetworkState(Report report, std::function<void()> reset_timers)
    : report_(std::move(report)), reset_timers_(std::move(reset_timers)) {}

NetworkStatus NetworkState::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

ReachAction NetworkState::note_reach_check(bool zavira_answers, std::optional<bool> internet_answers,
                                           Clock::time_point now) {
  // Comes ahead of the early return below, so an answering tunnel resets the timers even before a
  // first network is known.
  if (zavira_answers && reset_timers_) reset_timers_();
  ReachAction action = ReachAction::Nothing;
  std::uint64_t identity = 0;
  {
    std::lock_guard lock(mutex_);
    if (last_network_identity_ == 0) return ReachAction::Nothing;
    const bool status_down = status_.kind == NetworkStatus::Kind::Down;
    if (zavira_answers) {
      // Undoes a down that a reach check made; a loss seen by the route watch stays until a route
      // comes back.
      if (down_by_reach_) action = ReachAction::Back;
    } else if (internet_answers == true) {
      // The internet answers and the servers do not.
      const bool quiet = !last_network_event_at_ || now - *last_network_event_at_ >= kAfreshQuiet;
      // Back is tried first and does not wait for the quiet time.
      if (down_by_reach_) action = ReachAction::Back;
      else if (quiet && !status_down) action = ReachAction::Afresh;
    } else if (internet_answers == false) {
      // An unmeasured internet equals neither true nor false, so it falls past both branches and
      // changes nothing.
      if (!down_by_reach_ && !status_down) action = ReachAction::Down;
    }
    identity = last_network_identity_;
    if (action == ReachAction::Down) {
      down_by_reach_ = true;
      status_ = {NetworkStatus::Kind::Down, 0};
    } else if (action != ReachAction::Nothing) {
      down_by_reach_ = false;
      status_ = {NetworkStatus::Kind::Up, identity};
      last_network_event_at_ = now;
    }
  }
  switch (action) {
    case ReachAction::Nothing:
      break;
    case ReachAction::Down:
      kLog.info("no internet past the tunnel: the core is told the network is down");
      report_(0, true);
      break;
    case ReachAction::Back:
      kLog.info("the internet answers again: the core is told the network is back");
      report_(identity, true);
      break;
    case ReachAction::Afresh:
      kLog.info("the internet answers and the servers do not: the core starts the network afresh");
      // The loss goes out before the identity, so the last report leaves the network up.
      report_(0, true);
      report_(identity, true);
      break;
  }
  return action;
}

void NetworkState::network_changed(std::uint64_t identity, bool restart) {
  {
    std::lock_guard lock(mutex_);
    if (identity != 0) last_network_identity_ = identity;
    // A route change overrules the reach checks' verdict, so the next answering check finds
    // nothing to bring back.
    down_by_reach_ = false;
    status_ = identity != 0 ? NetworkStatus{NetworkStatus::Kind::Up, identity}
                            : NetworkStatus{NetworkStatus::Kind::Down, 0};
  }
  if (restart && reset_timers_) reset_timers_();
  report_(identity, restart);
}

void network_changed(std::uint64_t identity, bool restart) { process_state().network_changed(identity, restart); }

ReachAction note_reach_check(bool zavira_answers, std::optional<bool> internet_answers) {
  return process_state().note_reach_check(zavira_answers, internet_answers, NetworkState::Clock::now());
}

NetworkStatus network_status() { return process_state().status(); }

void report_network_change(std::uint64_t identity, bool restart) {
  kLog.debug("network change reported to the core", {{"identity", identity}});
  // Pooled and cached connections of the engine compare its network epoch
  // with the one they were made under; this retires them.
  engine::stream::report_network_change(identity);
  if (restart) auto_group::network_change_signal().report(identity);
  const auto around = neighbours();
  if (around->corporate_connections_exist()) {
    if (auto sent = around->notify_corporate("corp-net-change"); !sent) {
      kLog.warn("corporate connections: network change not applied", {{"error", sent.error()}});
    }
  }
}

}  // namespace vexo::core::clash_adapter
