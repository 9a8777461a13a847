#include "app/tunnels/control/network_change_reconnector.hpp"

#include <QObject>

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <utility>

#include "app/shell/app_state_model.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"

namespace vexo::app::tunnels {

namespace reconnector_detail {

constexpr std::string_view kPrefix = "reconnect-on-network-change: ";
// The waits before the second to fifth probe.
constexpr std::array<std::chrono::seconds, 4> kProbeWaits{std::chrono::seconds(3), std::chrono::seconds(5),
                                                          std::chrono::seconds(8), std::chrono::seconds(14)};

std::int64_t elapsedMs(common::Clock::TimePoint from, common::Clock::TimePoint to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

template <class T>
bridge::Future<T> settledWith(T value) {
  bridge::Promise<T> p;
  p.set_value(std::move(value));
  return p.future();
}

ReconnectPhaseKind kindOfPhase(const ZaviraPhase& phase) {
  if (std::holds_alternative<PhaseConnecting>(phase)) return ReconnectPhaseKind::connecting;
  if (std::holds_alternative<PhaseConnected>(phase)) return ReconnectPhaseKind::connected;
  if (std::holds_alternative<PhaseDisconnecting>(phase)) return ReconnectPhaseKind::disconnecting;
  if (std::holds_alternative<PhaseFailed>(phase)) return ReconnectPhaseKind::failed;
  return ReconnectPhaseKind::idle;
}

bridge::Future<bool> answeredProbe(ActiveZaviraController* ctl) {
  auto probing = ctl->probeProxyOnce();
  const std::optional<bool> answer = co_await probing;
  co_return answer.value_or(false);
}

}  // namespace reconnector_detail

namespace rd = reconnector_detail;

NetworkKinds physicalNetworkKinds(const std::vector<NetworkKind>& kinds) {
  NetworkKinds out(kinds.begin(), kinds.end());
  out.erase(NetworkKind::vpn);
  return out;
}

std::string networkKindLabel(const NetworkKinds& kinds) {
  NetworkKinds rest = kinds;
  rest.erase(NetworkKind::vpn);
  rest.erase(NetworkKind::none);
  if (rest.empty()) return "none";
  for (NetworkKind k : {NetworkKind::wifi, NetworkKind::ethernet, NetworkKind::mobile}) {
    if (rest.contains(k)) return std::string(uikit::network_kind_name(k));
  }
  return "other";
}

bool isMeaningfulNetworkChange(const NetworkKinds& previous, const NetworkKinds& next) {
  NetworkKinds a = previous;
  NetworkKinds b = next;
  a.erase(NetworkKind::none);
  b.erase(NetworkKind::none);
  if (b.empty()) return false;
  return std::all_of(a.begin(), a.end(), [&](NetworkKind k) { return b.contains(k); });
}

std::string networkKindsText(const NetworkKinds& kinds) {
  std::string out = "[";
  for (NetworkKind k : kinds) {
    if (out.size() > 1) out += ",";
    out += uikit::network_kind_name(k);
  }
  return out + "]";
}

ReconnectorController bindReconnectorController(ActiveZaviraController& controller) {
  ReconnectorController c;
  ActiveZaviraController* ctl = &controller;
  c.phaseKind = [ctl] { return rd::kindOfPhase(ctl->phase()); };
  c.phaseEntry = [ctl] { return phaseEntry(ctl->phase()); };
  // A session is known by its address while it runs.
  c.runningSession = [ctl]() -> std::optional<std::uint64_t> {
    const auto session = ctl->runningSession();
    if (!session) return std::nullopt;
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(session.get()));
  };
  c.noteNetworkChange = [ctl](const std::string& label) { ctl->noteNetworkChange(label); };
  c.probeProxyOnce = [ctl] { return rd::answeredProbe(ctl); };
  c.disconnect = [ctl](bool keepAnchor) { return ctl->disconnect(keepAnchor); };
  c.connect = [ctl](const ZaviraEntry& entry, shell::AppStateModel& appState) {
    return ctl->connect(entry, &appState, /*automatic=*/true);
  };
  c.listen = [ctl](std::function<void()> fn) -> std::function<void()> {
    auto connection = QObject::connect(ctl, &ActiveZaviraController::changed, ctl, std::move(fn));
    return [connection] { QObject::disconnect(connection); };
  };
  return c;
}

NetworkKindsSource networkKindsSourceOf(uikit::ConnectivityClient& client) {
  NetworkKindsSource source;
  uikit::ConnectivityClient* c = &client;
  source.current = [c] {
    bridge::Promise<std::vector<NetworkKind>> answer;
    c->query_kinds([answer](uikit::NetworkKindsResult kinds) mutable {
      if (kinds) return answer.set_value(std::move(*kinds));
      answer.set_error(std::make_exception_ptr(std::runtime_error(kinds.error())));
    });
    return answer.future();
  };
  // The client holds one listener; the reconnector and the connectivity
  // watch both follow the changes, so one listener hands each to all.
  using Listener = std::function<void(std::vector<NetworkKind>)>;
  auto listeners = std::make_shared<std::vector<Listener>>();
  source.listen = [c, listeners](Listener fn) {
    if (listeners->empty())
      c->set_kinds_listener([listeners](std::vector<NetworkKind> kinds) {
        const std::vector<Listener> each = *listeners;
        for (const Listener& l : each) l(kinds);
      });
    listeners->push_back(std::move(fn));
  };
  return source;
}

NetworkChangeReconnector::NetworkChangeReconnector(ReconnectorController controller, shell::AppStateModel& appState,
                                                   NetworkKindsSource kinds, OnKindChange onKindChange,
                                                   OnCycleResult onCycleResult, std::shared_ptr<common::Clock> clock,
                                                   std::function<void(const std::string&)> log, TimerFactory timers)
    : controller_(std::move(controller)),
      appState_(appState),
      source_(std::move(kinds)),
      onKindChange_(std::move(onKindChange)),
      onCycleResult_(std::move(onCycleResult)),
      clock_(std::move(clock)),
      log_(std::move(log)),
      timers_(timers ? std::move(timers) : clockTimers(clock_)) {}

NetworkChangeReconnector::~NetworkChangeReconnector() {
  *alive_ = false;
  if (stopListening_) stopListening_();
}

void NetworkChangeReconnector::logLine(const std::string& text) const {
  const std::string line = std::string(rd::kPrefix) + text;
  if (log_) {
    log_(line);
  } else {
    shell::uiLog(QString::fromStdString(line));
  }
}

bool NetworkChangeReconnector::tunnelBusy() const {
  const auto k = controller_.phaseKind();
  return k == ReconnectPhaseKind::connecting || k == ReconnectPhaseKind::connected;
}

bridge::Future<void> NetworkChangeReconnector::start() {
  auto alive = alive_;
  NetworkKinds first;
  if (source_.current) {
    std::vector<NetworkKind> answer;
    bool answered = true;
    try {
      auto pending = source_.current();
      answer = co_await pending;
    } catch (...) {
      // A failed query leaves the set empty: the first event is compared
      // against no kinds.
      answered = false;
    }
    if (!*alive) co_return;
    if (answered) first = physicalNetworkKinds(answer);
  }
  kinds_ = std::move(first);
  phaseKind_ = controller_.phaseKind();
  phaseChangedAt_ = clock_->now();
  if (controller_.listen) {
    stopListening_ = controller_.listen([this] {
      const auto k = controller_.phaseKind();
      if (k == phaseKind_) return;
      phaseKind_ = k;
      phaseChangedAt_ = clock_->now();
    });
  }
  if (source_.listen) {
    std::weak_ptr<bool> weak = alive_;
    source_.listen([this, weak](std::vector<NetworkKind> kinds) {
      auto held = weak.lock();
      if (!held || !*held) return;
      // The stream has no one to hand a failed cycle to: it ends in the log.
      onConnectivityChanged(std::move(kinds)).then([this, weak](const bridge::Future<void>& f) {
        auto still = weak.lock();
        if (!still || !*still || !f.failed()) return;
        logLine("the cycle failed: " + shell::errorTypeName(f.error()));
      });
    });
  }
}

bridge::Future<void> NetworkChangeReconnector::onConnectivityChanged(std::vector<NetworkKind> eventKinds) {
  auto alive = alive_;
  const NetworkKinds next = physicalNetworkKinds(eventKinds);
  if (next == kinds_) co_return;
  const NetworkKinds previous = kinds_;
  kinds_ = next;
  const std::string previousLabel = networkKindLabel(previous);
  const std::string nextLabel = networkKindLabel(next);
  if (previousLabel != nextLabel && tunnelBusy() && onKindChange_) onKindChange_(previousLabel, nextLabel);
  const bool meaningful = isMeaningfulNetworkChange(previous, next);
  if (nextLabel != "none" && meaningful && controller_.noteNetworkChange) controller_.noteNetworkChange(nextLabel);

  const std::optional<ZaviraEntry> entry = controller_.phaseEntry ? controller_.phaseEntry() : std::nullopt;
  if (!appState_.reconnectOnNetChange || !tunnelBusy() || !entry || cycling_) co_return;
  const std::string was = networkKindsText(previous);
  const std::string now = networkKindsText(next);
  if (next.empty() || next == NetworkKinds{NetworkKind::none}) {
    logLine("skipping no-network event (was=" + was + " now=" + now + ")");
    co_return;
  }
  if (!meaningful) {
    logLine("skipping non-meaningful change (was=" + was + " now=" + now + ")");
    co_return;
  }
  const auto at = clock_->now();
  // Whole microseconds: 30 s passes at exactly 30,000,000 µs.
  const auto sincePhase = std::chrono::duration_cast<std::chrono::microseconds>(at - phaseChangedAt_);
  if (sincePhase < kPhaseCooldown) {
    logLine("skipping (tunnel transitioned " + std::to_string(rd::elapsedMs(phaseChangedAt_, at)) +
            "ms ago, cooldown 30s) was=" + was + " now=" + now);
    co_return;
  }
  const auto sinceCycle = std::chrono::duration_cast<std::chrono::microseconds>(at - lastCycleAt_);
  if (sinceCycle < kMinCycleInterval) {
    logLine("skipping (last cycle " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(sinceCycle).count()) +
            "s ago, min interval 90s) was=" + was + " now=" + now);
    co_return;
  }
  cycling_ = true;
  bool result = false;
  std::exception_ptr failure;
  try {
    auto pending = cycleAndReport(*entry, "previous=" + was + " next=" + now);
    result = co_await pending;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  cycling_ = false;
  // A failed cycle leaves lastCycleAt alone and goes on to the caller.
  if (failure) std::rethrow_exception(failure);
  if (result) lastCycleAt_ = clock_->now();
}

bridge::Future<bool> NetworkChangeReconnector::cycleAndReport(ZaviraEntry entry, std::string reason) {
  auto alive = alive_;
  const auto started = clock_->now();
  auto pending = cycleZavira(std::move(entry), std::move(reason));
  const bool result = co_await pending;
  if (!*alive) co_return result;
  if (result) {
    // Reported once the outcome is known; the caller does not wait for it.
    auto outcome = waitForOutcome();
    std::weak_ptr<bool> weak = alive_;
    outcome.then([this, weak, started](const bridge::Future<bool>& f) {
      auto held = weak.lock();
      if (!held || !*held || !onCycleResult_) return;
      bool ok = false;
      try {
        ok = f.get();
      } catch (...) {
      }
      onCycleResult_(ok, rd::elapsedMs(started, clock_->now()));
    });
  } else if (controller_.phaseKind() == ReconnectPhaseKind::connected && onCycleResult_) {
    onCycleResult_(true, rd::elapsedMs(started, clock_->now()));
  }
  co_return result;
}

bridge::Future<bool> NetworkChangeReconnector::cycleZavira(ZaviraEntry entry, std::string reason) {
  auto alive = alive_;
  if (controller_.phaseKind() == ReconnectPhaseKind::connected) {
    const auto session = controller_.runningSession();
    auto probing = probeAfterChange();
    const bool ok = co_await probing;
    if (!*alive) co_return false;
    if (ok) {
      logLine("the tunnel answers after the change; left up (" + reason + ")");
      co_return false;
    }
    // Someone else changed the tunnel meanwhile.
    if (controller_.phaseKind() != ReconnectPhaseKind::connected || controller_.runningSession() != session) {
      co_return false;
    }
  }
  logLine(reason + "; cycling tunnel \"" + entryDisplayName(entry) + "\"");
  auto disconnecting = controller_.disconnect(false);
  co_await disconnecting;
  if (!*alive) co_return false;
  auto pausing = timers_(kReconnectPause);
  co_await pausing;
  if (!*alive) co_return false;

  // The connect goes on by itself; only the waiting for it is limited.
  bool inTime = true;
  try {
    auto waiting = settledWithin(timers_, controller_.connect(entry, appState_), kConnectWaitLimit);
    inTime = co_await waiting;
  } catch (...) {
    // The controller reports its own connect failures.
  }
  if (!*alive) co_return true;
  if (!inTime) logLine("the reconnect did not finish in 90 s; no longer waiting for it");
  co_return true;
}

bridge::Future<bool> NetworkChangeReconnector::probeAfterChange() {
  auto alive = alive_;
  const auto session = controller_.runningSession();
  for (std::size_t attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) {
      auto pausing = timers_(rd::kProbeWaits[attempt - 1]);
      co_await pausing;
      if (!*alive) co_return false;
    }
    if (controller_.phaseKind() != ReconnectPhaseKind::connected || controller_.runningSession() != session) {
      co_return false;
    }
    bool answered = false;
    try {
      auto probing = controller_.probeProxyOnce();
      answered = co_await probing;
    } catch (...) {
      answered = false;  // a failed probe is no answer
    }
    if (!*alive) co_return false;
    if (answered) co_return true;
  }
  co_return false;
}

bridge::Future<bool> NetworkChangeReconnector::waitForOutcome() {
  const auto kind = controller_.phaseKind();
  if (kind == ReconnectPhaseKind::connected) return rd::settledWith(true);
  if (kind != ReconnectPhaseKind::connecting) return rd::settledWith(false);

  struct Wait {
    bridge::Promise<bool> promise;
    std::function<void()> stop;
    bool done = false;
  };
  auto wait = std::make_shared<Wait>();
  std::weak_ptr<Wait> weak = wait;
  auto finish = [weak](bool value) {
    auto w = weak.lock();
    if (!w || w->done) return;
    w->done = true;
    auto stop = std::move(w->stop);
    w->promise.set_value(value);
    if (stop) stop();
  };
  // The listener and the timer hold the wait until one of them ends it.
  std::weak_ptr<bool> owner = alive_;
  wait->stop = controller_.listen([this, owner, finish, wait] {
    auto held = owner.lock();
    if (!held || !*held) return;
    const auto k = controller_.phaseKind();
    if (k == ReconnectPhaseKind::connected) {
      finish(true);
    } else if (k != ReconnectPhaseKind::connecting) {
      finish(false);
    }
  });
  timers_(kOutcomeWaitLimit).then([finish, wait](const bridge::Future<void>&) { finish(false); });
  return wait->promise.future();
}

}  // namespace vexo::app::tunnels
