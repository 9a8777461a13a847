#pragma once
// The process's network state as the adapter sees it: what the outbound
// pin's route watch and the reach checks report, turned into network-change
// reports to the engine (pooled connections retired, the automatic group
// re-probes, corporate connections re-dial).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace vexo::core::clash_adapter {

// From the route watch: records the identity (0: no network) and reports
// it; a restart-type change first resets the server-recovery timers.
void network_changed(std::uint64_t identity, bool restart);

// Logs, retires the pooled connections for the identity, publishes a
// restart-type identity on the network-change notifier and tells the
// corporate connections.
void report_network_change(std::uint64_t identity, bool restart);

// What a reach check made of the network state.
enum class ReachAction : std::uint8_t { Nothing, Down, Back, Afresh };

// The user interface's conclusion of a reach check: whether the tunnel
// carried a request again, and whether the internet answers past the
// tunnel (none: not measured).
ReachAction note_reach_check(bool zavira_answers, std::optional<bool> internet_answers);

struct NetworkStatus {
  enum class Kind : std::uint8_t { Unknown, Down, Up };
  Kind kind = Kind::Unknown;
  std::uint64_t identity = 0;  // set when up
  bool operator==(const NetworkStatus&) const = default;
};
// The process's status, shared with the connect path.
NetworkStatus network_status();

// The core API's reset of the server-recovery timers, run before a reach
// check that saw the tunnel answer and before a restart-type route change.
// Does nothing until the core API sets it; nullptr clears it.
void set_recovery_timers_reset(std::function<void()> hook);

// The state machine behind the functions above, with its reports and the
// timer reset handed in (tests make their own).
class NetworkState {
 public:
  using Clock = std::chrono::steady_clock;
  using Report = std::function<void(std::uint64_t identity, bool restart)>;
  // No second back or afresh report within this time of the last one on a
  // reach check that blames the servers.
  static constexpr std::chrono::seconds kAfreshQuiet{300};

  NetworkState(Report report, std::function<void()> reset_timers);

  ReachAction note_reach_check(bool zavira_answers, std::optional<bool> internet_answers, Clock::time_point now);
  void network_changed(std::uint64_t identity, bool restart);
  NetworkStatus status() const;

 private:
  Report report_;
  std::function<void()> reset_timers_;
  mutable std::mutex mutex_;
  NetworkStatus status_;
  std::uint64_t last_network_identity_ = 0;
  bool down_by_reach_ = false;
  std::optional<Clock::time_point> last_network_event_at_;
};

}  // namespace vexo::core::clash_adapter
