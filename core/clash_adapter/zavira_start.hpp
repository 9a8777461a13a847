#pragma once
// The one connect core behind every API function that starts a tunnel
// through the engine: adjusts the engine YAML to the stored settings, has
// it adopted with the run's controller endpoint, takes the single-tunnel
// slot, clears what an earlier run left in the routing table, installs the
// kill switch, creates the run's channels and spawns the supervisor. It
// returns once the supervisor runs; the rest is told as events.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clash_adapter/neighbours.hpp"
#include "core/clash_adapter/run_types.hpp"
#include "core/records/wg_error.hpp"
#include "core/server_pins/server_pins.hpp"
#include "engine/app/inbound/task_handle.hpp"
#include "engine/config/internal_config.hpp"
#include "engine/stream/async_rw_lock.hpp"
#include "platform/network_interfaces.hpp"

namespace vexo::core::clash_adapter {

// ---- The single-tunnel slot ----

// Ownership of the process-wide slot that lets one engine run at a time (a
// tunnel's or a delay test's). Released when destroyed, unless handed on.
class ZaviraSlot {
 public:
  ZaviraSlot() = default;
  ZaviraSlot(ZaviraSlot&& other) noexcept : owned_(std::exchange(other.owned_, false)) {}
  ZaviraSlot& operator=(ZaviraSlot&& other) noexcept;
  ZaviraSlot(const ZaviraSlot&) = delete;
  ZaviraSlot& operator=(const ZaviraSlot&) = delete;
  ~ZaviraSlot() { release(); }
  bool owned() const { return owned_; }
  void release();

 private:
  friend std::expected<ZaviraSlot, records::WgError> take_zavira_slot();
  explicit ZaviraSlot(bool owned) : owned_(owned) {}
  bool owned_ = false;
};

// Clash "another clash tunnel is already running" when the slot is taken.
std::expected<ZaviraSlot, records::WgError> take_zavira_slot();
// Whether an engine run holds the slot now.
bool zavira_slot_taken();

// ---- Start ----

// Host name to the addresses it is pinned to (what the configuration's
// "proxy-server-pins" take).
using server_pins::ServerPins;

struct ClashStartRequest {
  std::string config_yaml;
  ControllerEndpoint endpoint;
  // The tunnel servers' addresses, for the route fix-up when TUN is on.
  std::vector<platform::IpBytes> server_addresses;
  ServerPins server_pins;
  // The host names of the tunnel's servers as the connect gave them
  // (ascending, no repeats); empty for a complete configuration of the
  // user's and for a corporate-only run.
  std::vector<std::string> server_hosts;
  std::string outbound_name = std::string(kTunnelOutbound);
  // The tunnel is a WireGuard one: it counts as connected only once its
  // server has answered a handshake.
  bool wireguard = false;
};

// A value shared by the handle and the run, behind a lock tasks may hold
// across a wait.
template <typename T>
struct AsyncLocked {
  engine::stream::AsyncRwLock lock;
  T value;
};
template <typename T>
using SharedLocked = std::shared_ptr<AsyncLocked<T>>;

using SupervisorTask = engine::inbound::TaskHandle;

struct RunSession {
  ControllerEndpoint endpoint;
  SupervisorTask supervisor{};
  TrafficCellPtr traffic{};
  EventChannel events{};
  RunToken cancel{};
  RefreshChannel refresh{};
  // The start request's server hosts: what the run was started for.
  std::vector<std::string> server_hosts{};
};

// What the tunnel handle keeps of a run.
struct ZaviraRun {
  // Emptied by the disconnect; a handle method finding it empty answers
  // that the tunnel is already disconnected.
  SharedLocked<std::optional<RunSession>> session;
  // The receiving end of the run's events (the handle's event stream).
  SharedLocked<EventChannel> events;
  SharedLocked<KillSwitchState> kill_switch;
  // The LAN proxy runtime's task for the run, if one started.
  SharedLocked<std::optional<engine::inbound::TaskHandle>> lan_proxy;
  // Stops the automatic group's listener.
  SharedLocked<std::function<void()>> auto_group_listener;
  std::shared_ptr<engine::stream::AsyncRwLock> handle_lock;
  // The run's failure flag, for the tasks that report the run's failure
  // beside the supervisor (the kill switch's second phase).
  FailureFlag failure;
};

// What the supervisor of one run owns.
struct ClashWorkerConfig {
  // The adopted configuration (controller pipe and secret set) and the
  // working folder that goes with it.
  engine::config::InternalConfig config;
  std::string working_dir;
  std::string outbound_name = std::string(kTunnelOutbound);
  EventChannel events;
  TrafficCellPtr traffic;
  std::string pipe_name;
  RunToken cancel;
  RefreshChannel refresh_rx;
  RefreshChannel refresh_tx;
  // Present for every tunnel, absent for the throw-away engine: only a
  // full tunnel run forwards inbound deaths and sets the system proxy.
  std::optional<FailureFlag> failure_flag;
  bool tun_enabled = false;
  // As in the start request.
  bool wireguard = false;
  // The slot the run holds; the supervisor frees it when it ends.
  ZaviraSlot slot;
};

// Spawns the supervisor (and, for a full tunnel run, the inbound-death
// forwarder) on strands of `runtime.runtime`.
SupervisorTask spawn_clash_supervisor(ClashWorkerConfig worker, AdapterRuntime runtime);

boost::asio::awaitable<std::expected<ZaviraRun, records::WgError>> start_clash_zavira(ClashStartRequest request,
                                                                                      AdapterRuntime runtime);

}  // namespace vexo::core::clash_adapter
