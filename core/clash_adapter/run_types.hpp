#pragma once
// What one engine run of a tunnel shares between its start, its supervisor,
// its side tasks and the tunnel handle: the events sent to the user
// interface, the traffic cell, the failure flag, the refresh channel, the
// controller endpoint and the executors the adapter's tasks run on.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/app/api/records/controller_answers.hpp"
#include "core/records/tunnel_stats.hpp"
#include "engine/proxy/group/vexo_auto/group_events.hpp"
#include "engine/stream/async_queue.hpp"
#include "engine/stream/stop_signal.hpp"

namespace vexo::core::clash_adapter {

// ---- Events to the user interface ----

using records::ConnectionInfo;
using records::ConnectionsSnapshot;
using records::ZaviraState;
using records::ZaviraStats;

enum class ProxyGroupKind : std::uint8_t { Selector = 0, UrlTest = 1, Fallback = 2, LoadBalance = 3, Other = 4 };

struct ProxyGroupInfo {
  std::string name;
  ProxyGroupKind kind = ProxyGroupKind::Other;
  std::string other_type;  // the engine's type text for Other
  std::string current;
  std::vector<std::string> members;
  std::optional<records::GroupSnapshot> automatic;
  bool operator==(const ProxyGroupInfo&) const = default;
};

struct ProxyInfo {
  std::string name;
  std::string type;
  bool alive = false;
  bool operator==(const ProxyInfo&) const = default;
};

struct ProxiesSnapshot {
  std::vector<ProxyGroupInfo> groups;
  std::vector<ProxyInfo> proxies;
  bool operator==(const ProxiesSnapshot&) const = default;
};

struct StateChanged {
  ZaviraState state = ZaviraState::Disconnected;
};
struct HandshakeCompleted {
  std::uint64_t handshake_ms = 0;
};
struct StatsTick {
  ZaviraStats stats;
};
struct RunError {
  std::string text;
};
struct ProxiesUpdated {
  ProxiesSnapshot snapshot;
};
struct AutoGroupNotice {
  engine::proxy::group::vexo_auto::GroupEvent event;
};
using ZaviraEvent =
    std::variant<StateChanged, HandshakeCompleted, StatsTick, RunError, ProxiesUpdated, AutoGroupNotice>;

// The run's event channel: unbounded, many senders, one reader (the tunnel
// handle's event stream). A send on a closed channel is dropped.
using EventQueue = engine::stream::AsyncQueue<ZaviraEvent>;
using EventChannel = std::shared_ptr<EventQueue>;
EventChannel make_event_channel(const boost::asio::any_io_executor& ex);
void send_event(const EventChannel& events, ZaviraEvent event);

// The on-demand refresh channel of the proxies refresher (values carry no
// meaning for it; see auto_group::RefreshReason).
using RefreshQueue = engine::stream::AsyncQueue<std::uint8_t>;
using RefreshChannel = std::shared_ptr<RefreshQueue>;
RefreshChannel make_refresh_channel(const boost::asio::any_io_executor& ex);
void request_refresh(const RefreshChannel& refresh, std::uint8_t reason);

// ---- Run state ----

// A monotonic instant set at most once; readers see none or the final one.
class SetOnceInstant {
 public:
  using Clock = std::chrono::steady_clock;
  // False (and no change) when already set.
  bool set(Clock::time_point at);
  std::optional<Clock::time_point> get() const;

 private:
  static constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> ticks_{kUnset};
};

// The byte totals of the last "/connections" frame and the run's two
// instants. Written by the connections stream (and the supervisor's start),
// read by anyone.
struct TrafficCell {
  std::atomic<std::uint64_t> download_total{0};
  std::atomic<std::uint64_t> upload_total{0};
  SetOnceInstant first_traffic_at;
  SetOnceInstant run_started_at;
  // When the tunnel's own handshake was seen (WireGuard); the handshake
  // event then reports that moment, not the first traffic.
  SetOnceInstant handshake_at;
};
using TrafficCellPtr = std::shared_ptr<TrafficCell>;

// The counters of a run as ZaviraHandle_stats answers them: the two totals
// and the seconds since the first traffic; no connection list.
ZaviraStats traffic_stats(const TrafficCell& cell);

using FailureFlag = std::shared_ptr<std::atomic<bool>>;

// Sets the flag and sends `error` with the text.
void report_zavira_error(const EventChannel& events, const FailureFlag& failure, std::string text);

// The run's cancellation token: cancelling it stops the supervisor and
// every side task; children stop the streams.
using RunToken = engine::stream::StopSignal;

// Where the adapter's tasks run: the core library's asynchronous runtime
// (each task on a strand of its own) and the pool for blocking work.
struct AdapterRuntime {
  boost::asio::any_io_executor runtime;
  boost::asio::any_io_executor blocking;
};

// ---- Controller endpoint ----

// The engine controller of one run: its local pipe and bearer secret.
struct ControllerEndpoint {
  std::string pipe_name;
  std::string secret;
};

// "\\.\pipe\vexo-clash-" + process id + "-" + the token.
std::string controller_pipe_path(std::string_view token);
// A fresh pipe name (token: a random 32-bit number as 8 lower-case hex
// digits) and secret (32 random bytes as 64 lower-case hex digits).
ControllerEndpoint new_controller_endpoint();

// The outbound every connect path carries the tunnel through.
inline constexpr std::string_view kTunnelOutbound = "PROXY";

}  // namespace vexo::core::clash_adapter
