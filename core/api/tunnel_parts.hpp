#pragma once
// What the tunnel functions share besides the handle: the adapter's events
// in their wire form, the task that forwards them to the UI's stream, the
// kill switch's second-phase watch and its LAN decision, the bounded LAN
// proxy teardown, and the disconnect itself.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/api/zavira_handle.hpp"
#include "core/bridge/bridge_contract.hpp"
#include "core/bridge/wire_types.hpp"
#include "core/clash_adapter/neighbours.hpp"
#include "core/clash_adapter/run_types.hpp"
#include "core/clash_adapter/zavira_start.hpp"
#include "core/records/app_state.hpp"
#include "core/wrapper/dns_steps.hpp"
#include "engine/app/inbound/task_handle.hpp"

namespace vexo::core::api {

// ---- Events ----

bridge::ZaviraEvent to_wire(const clash_adapter::ZaviraEvent& event);

// Posts each event of `events` to `sink` in order; ends when the channel is
// closed and drained, or when the sink refuses an item. Dropping the sink
// at the end posts the end of the stream.
boost::asio::awaitable<void> forward_zavira_events(clash_adapter::EventChannel events, bridge::ItemSinkPtr sink);

// ---- Connect ----

// ---- Kill switch ----

// Whether the first kill-switch phase permits the local network: never
// no, always yes, auto only on a private network.
bool network_profile_at_install(records::AllowLanMode mode);

// The second phase once the TUN adapter's LUID is known; the error's text.
using Phase2Installer =
    std::function<std::expected<void, std::string>(clash_adapter::KillSwitchState& kill_switch, std::uint64_t luid)>;

// How often and how far apart the watch looks for the adapter (50 x 200 ms).
struct Phase2Timing {
  int tries = 50;
  std::chrono::milliseconds pause{200};
};

struct Phase2Watch {
  clash_adapter::RunToken stop;
  clash_adapter::SharedLocked<clash_adapter::KillSwitchState> kill_switch;
  clash_adapter::EventChannel events;
  clash_adapter::FailureFlag failure;
  Phase2Installer install;
  Phase2Timing timing;
};

// Waits for the adapter "VexoWGRouting", then installs the second phase
// under the kill switch's lock; a missing adapter or a failed install
// reports the run's failure and cancels the run. Ends at once on the run's
// cancellation, and without effect when the kill switch is gone.
boost::asio::awaitable<void> kill_switch_phase2_watch(Phase2Watch watch);

// ---- Disconnect ----

inline constexpr std::chrono::seconds kLanTeardownBound{10};

// Waits up to `bound` for the LAN proxy runtime's task to end by itself;
// past it, warns and aborts the task.
boost::asio::awaitable<void> await_lan_proxy_teardown(engine::inbound::TaskHandle task,
                                                      std::chrono::milliseconds bound);

// The whole teardown, in the handle's order: listener, run, LAN proxy,
// kill switch. Finds empty parts on a second call and does nothing.
boost::asio::awaitable<void> disconnect_tunnel(TunnelHandlePtr tunnel, clash_adapter::AdapterRuntime runtime);

}  // namespace vexo::core::api
