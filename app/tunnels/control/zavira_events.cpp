// The running tunnel's event stream: its state moves the phase, its ticks
// feed the traffic history and the connections list and pace the probes,
// and its errors fail the tunnel, or reconnect it once after a dead TUN
// stack.
#include <chrono>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

namespace vexo::app::tunnels {

namespace zavira_events_detail {

using namespace std::chrono_literals;

// An error event carries text alone, so its cause is found by these exact, case-sensitive parts.
// If the engine's wording changes, a dead TUN stack is treated as an ordinary error and not
// reconnected.
constexpr std::string_view kTunDeath = "tun stack died";
constexpr std::string_view kInboundDeath = "inbound listener died";
// A second dead TUN stack this soon after an automatic reconnect began
// fails the tunnel: the reconnect did not help.
constexpr auto kTunDeathSpacing = 30s;
// The dead stack's resources settle before the new start.
constexpr auto kTunDeathReconnectDelay = 1s;

bool holdsText(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Takes the URLs out of a text bound for the log; stream errors and the reason of a reconnect pass
// through here.
std::string redactedText(const std::string& text) {
  return diagnostics::redactUrls(QString::fromStdString(text)).toStdString();
}

}  // namespace zavira_events_detail

void ActiveZaviraController::subscribeEvents(const std::shared_ptr<ZaviraSession>& session,
                                             const tunnels::ZaviraEntry& entry) {
  // The old session's stream is cut first, or its late events would move the phase of the new
  // tunnel.
  if (eventSubscription_) eventSubscription_->cancel();
  events_.subscribedEntry = entry;
  auto stream = session->handle().events();
  // A callback can run after the controller is gone; the shared flag outlives it and is read
  // before any member is touched.
  auto alive = alive_;
  eventSubscription_ = stream.listen(
      [this, alive](const bridge::ZaviraEvent& event) {
        if (*alive) onEvent(event);
      },
      [this, alive](std::exception_ptr error) {
        if (!*alive) return;
        // The stream has ended; nothing is left to cancel.
        eventSubscription_.reset();
        // A null error is a plain end of the stream and leaves the phase alone.
        if (error) onEventStreamError(error);
      });
}

// Event kinds without a branch here fall through silently, so a new kind in the variant compiles
// unhandled.
void ActiveZaviraController::onEvent(const bridge::ZaviraEvent& event) {
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, bridge::ZaviraEvent::StateChanged>) {
          onZaviraState(e.field0);
        } else if constexpr (std::is_same_v<E, bridge::ZaviraEvent::HandshakeCompleted>) {
          onHandshake(e.handshakeMs);
        } else if constexpr (std::is_same_v<E, bridge::ZaviraEvent::StatsTick>) {
          onStatsTick(e.field0);
        } else if constexpr (std::is_same_v<E, bridge::ZaviraEvent::Error>) {
          onErrorEvent(e.field0);
        } else if constexpr (std::is_same_v<E, bridge::ZaviraEvent::ProxiesUpdated>) {
          onProxiesUpdated(e.field0);
        } else if constexpr (std::is_same_v<E, bridge::ZaviraEvent::AutoGroup>) {
          if (autoGroupEventHook) autoGroupEventHook(e.field0);
        }
      },
      event.value);
}

void ActiveZaviraController::onEventStreamError(std::exception_ptr error) {
  // Uses the entry saved at subscription, since the phase may have moved on by the time the stream
  // fails. Without one the error is only logged.
  const auto entry = events_.subscribedEntry;
  const std::string id = entry ? tunnels::entryId(*entry) : std::string();
  const std::string text = shell::errorText(error);
  log_("[ActiveZaviraController] event stream error for " + id + ": " + zavira_events_detail::redactedText(text) +
       " (" + shell::errorTypeName(error) + ")");
  if (entry) connectFailed(*entry, text, error);
}

void ActiveZaviraController::onZaviraState(bridge::ZaviraState state) {
  // A phase is built around its entry, so a state event that finds none, as when idle, is dropped.
  const auto entry = phaseEntry(phase_);
  if (!entry) return;
  switch (state) {
    case bridge::ZaviraState::connecting:
      // A handshake of the attempt before belongs to none that follows.
      if (auto* connecting = std::get_if<PhaseConnecting>(&phase_)) connecting->handshakeMs.reset();
      setPhase(PhaseConnecting{*entry});
      break;
    case bridge::ZaviraState::connected: {
      // Points into phase_, so it has to be read before setPhase replaces the phase; this is how
      // the time that onHandshake stored reaches the connected phase.
      const auto* connecting = std::get_if<PhaseConnecting>(&phase_);
      setPhase(PhaseConnected{*entry, std::nullopt, connecting != nullptr ? connecting->handshakeMs : std::nullopt});
      auto probe = postConnectProbe();
      events_.postConnectProbe = probe;
      runAfterConnected(probe);
      writeAnchor(tunnels::entryId(*entry));
      break;
    }
    case bridge::ZaviraState::disconnecting:
      setPhase(PhaseDisconnecting{*entry});
      break;
    case bridge::ZaviraState::disconnected:
      // The core took the tunnel down itself: nothing is left to disconnect.
      setPhase(PhaseIdle{});
      session_.reset();
      if (eventSubscription_) eventSubscription_->cancel();
      eventSubscription_.reset();
      break;
  }
}

void ActiveZaviraController::runAfterConnected(bridge::Future<void> probe) {
  // Taken out even when no hooks are set, so one start yields at most one run and a later
  // connected event finds nothing.
  const auto preset = std::exchange(start_.routingPreset, std::nullopt);
  if (!preset || !routingHooks) return;
  events_.afterConnectedRun = afterConnectedTask(session_, *preset, std::move(probe));
}

// The arguments are held by value because they are used after the wait. The checks come once the
// probe has ended: the controller first, then session and phase, then the probe's verdict.
bridge::Future<void> ActiveZaviraController::afterConnectedTask(std::shared_ptr<ZaviraSession> session,
                                                                std::string preset, bridge::Future<void> probe) {
  auto alive = alive_;
  try {
    co_await probe;
  } catch (...) {
    // The probe's own failure handling has run; the hook still may.
  }
  if (!*alive) co_return;
  // The session is compared as well as the phase, because a reconnect during the probe can end in
  // the connected phase again with another session.
  if (session_ != session || !std::holds_alternative<PhaseConnected>(phase_)) co_return;
  // healthy is unset until there is a verdict, and only an explicit false skips the hook.
  if (probes_.healthy == false) {
    log_("[ActiveZaviraController] the tunnel answered no probe: afterConnected skipped; the next trigger fetches");
    co_return;
  }
  auto run = runRoutingHook("afterConnected", [this, preset] {
    // Looked up again at the call, since the hooks may have been replaced or cleared during the
    // wait.
    if (!routingHooks || !routingHooks->afterConnected) return shell::settledFuture();
    return routingHooks->afterConnected(preset);
  });
  co_await run;
}

void ActiveZaviraController::onHandshake(std::uint64_t handshakeMs) {
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The phase stores a signed value: 12 stays 12, while anything above 2^63 - 1 is held at that
  // instead of turning negative.
  const auto ms = static_cast<std::int64_t>(handshakeMs > top ? top : handshakeMs);
  // The core tells the handshake just before the connected state.
  if (auto* connecting = std::get_if<PhaseConnecting>(&phase_)) {
    connecting->handshakeMs = ms;
    return;
  }
  const auto* connected = std::get_if<PhaseConnected>(&phase_);
  if (!connected) return;
  setPhase(connected->withHandshake(ms));
}

void ActiveZaviraController::onStatsTick(const bridge::ZaviraStats& stats) {
  const auto* connected = std::get_if<PhaseConnected>(&phase_);
  if (!connected) return;
  bridge::ZaviraStats kept = stats;
  // Not every tick carries the connections; the last list stays shown.
  if (!kept.connections && connected->stats && connected->stats->connections)
    kept.connections = connected->stats->connections;
  // connected points into the phase replaced here, so nothing below may read it.
  setPhase(connected->withStats(std::move(kept)));
  // The models get the tick as it came, not kept: a tick without a list must not be merged as an
  // empty one, which would close every open connection.
  trafficHistory_->add(stats.rx_bytes, stats.tx_bytes);
  if (stats.connections) connections_->merge(stats.connections->connections, clock_->now());
  addRunningTime(clock_->now());
  scheduleProbe();
}

void ActiveZaviraController::onProxiesUpdated(const bridge::ProxiesSnapshot& snapshot) {
  proxies_->applySnapshot(proxiesViewOf(snapshot), snapshot);
}

void ActiveZaviraController::onErrorEvent(const std::string& text) {
  using namespace zavira_events_detail;
  const auto entry = phaseEntry(phase_);
  const bool tunDeath = holdsText(text, kTunDeath);
  const bool inboundDeath = holdsText(text, kInboundDeath);
  // The phase is read before it changes below: a text with neither part counts as runtime when
  // connected and as connect in every other phase, idle included.
  const char* reason = tunDeath                                         ? "tun_death"
                       : inboundDeath                                   ? "inbound_death"
                       : std::holds_alternative<PhaseConnected>(phase_) ? "runtime"
                                                                        : "connect";
  recordDiagnostic(reason, "ConnectFailed", text);
  const auto now = clock_->now();
  // Measured from the start of the last reconnect: 10 s later is too soon, 30 s exactly is enough,
  // and with none before it is allowed.
  const bool spaced = !events_.lastTunDeathReconnectAt || now - *events_.lastTunDeathReconnectAt >= kTunDeathSpacing;
  if (entry && tunDeath && !events_.tunDeathReconnectRunning && spaced) {
    // Not awaited: from here the reconnect owns the phase, and the failure path below is skipped.
    reconnectAfterTunDeath(*entry, text);
    return;
  }
  if (inboundDeath && statisticsRecorder && statisticsRecorder->countInboundDeath)
    statisticsRecorder->countInboundDeath();
  recordOutcome(false, std::nullopt, "ConnectFailed");
  setPhase(PhaseFailed{entry, text, nullptr});
  if (entry) list_.markFailed(tunnels::entryId(*entry), nullptr);
  scheduleFailureCleanup();
}

bridge::Future<void> ActiveZaviraController::reconnectAfterTunDeath(tunnels::ZaviraEntry entry, std::string text) {
  using namespace zavira_events_detail;
  const std::string id = tunnels::entryId(entry);
  // Set before the first wait, so a second death during the delay sees a reconnect running and
  // fails the tunnel instead of starting another.
  events_.tunDeathReconnectRunning = true;
  events_.lastTunDeathReconnectAt = clock_->now();
  events_.tunDeathAppState = appState_;
  list_.markFailed(id, nullptr);
  log_("[ActiveZaviraController] tun-death auto-reconnect for " + id + " (reason=\"" + redactedText(text) + "\")");
  setPhase(PhaseConnecting{entry});
  // The dead tunnel is not asked to disconnect: its stack is gone.
  if (eventSubscription_) eventSubscription_->cancel();
  eventSubscription_.reset();
  session_.reset();
  // The new engine counts from zero, so the old tunnel's samples and records must not mix with its
  // own.
  proxies_->reset();
  trafficHistory_->reset();
  connections_->reset();
  // connect() raises generation_, so a changed value reveals another connect during the wait even
  // when the phase is connecting again. A disconnect shows in the phase instead.
  const std::uint64_t generation = generation_;
  auto alive = alive_;
  auto wait = timers_(std::chrono::duration_cast<std::chrono::milliseconds>(kTunDeathReconnectDelay));
  co_await wait;
  if (!*alive) co_return;
  // The user or another path acted meanwhile: theirs stands.
  if (!std::holds_alternative<PhaseConnecting>(phase_) || generation_ != generation) {
    // Cleared on this way out too; left set, it would bar every later reconnect.
    events_.tunDeathReconnectRunning = false;
    co_return;
  }
  auto reconnect = connect(entry, events_.tunDeathAppState, true);
  try {
    co_await reconnect;
  } catch (...) {
    // connect() reports its own failures; the mark below must clear anyway.
  }
  if (*alive) events_.tunDeathReconnectRunning = false;
}

}  // namespace vexo::app::tunnels
