#pragma once
// The LAN proxy runtime of one tunnel: installs the firewall rule for the
// mixed port, keeps the engine's allow-lan switch and the kill switch's LAN
// permits in step with the network profile the watcher thread reports,
// retries a failed switch, and removes the rule when the tunnel stops.
// One asynchronous task on a strand; firewall work and the wait for the
// watcher thread go to the blocking pool.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/kill_switch/kill_switch.hpp"
#include "core/kill_switch/network_profile.hpp"
#include "core/lan_proxy/controller.hpp"
#include "core/records/app_state.hpp"
#include "engine/stream/stop_signal.hpp"

namespace vexo::core::lan_proxy {

inline constexpr std::chrono::milliseconds kAllowLanSwitchLimit{5000};
inline constexpr std::chrono::milliseconds kAllowLanRetryPeriod{2000};
inline constexpr std::size_t kNlmQueueCapacity = 8;

// Starts the network-profile watcher (spawn_nlm_watcher by default).
using NlmWatcherStart = std::function<std::expected<kill_switch::NlmWatcher, std::string>(
    std::shared_ptr<kill_switch::NlmWatchQueue> sender, bool skip_given, std::uint64_t luid)>;

NlmWatcherStart default_nlm_watcher_start();

// What the runtime is started with. No text form on purpose: it carries
// the controller secret.
struct LanRuntimeParams {
  std::string pipe_name;
  std::string secret;
  engine::stream::StopSignal shutdown;
  // Empty (or holding no switch) when the kill switch is off.
  kill_switch::KillSwitchHolder kill_switch;
  std::uint16_t port = 0;
  bool initial_allow_lan = false;
  records::LanProxyMode mode = records::LanProxyMode::Never;
  // The kill switch's LAN setting; none when no kill switch is installed.
  std::optional<records::AllowLanMode> allow_lan_mode;
  // The engine adapter's controller client.
  ControllerCall controller;
  // The pool for blocking work.
  boost::asio::any_io_executor blocking;
  NlmWatcherStart start_watcher = default_nlm_watcher_start();
  std::chrono::milliseconds switch_limit = kAllowLanSwitchLimit;
  std::chrono::milliseconds retry_period = kAllowLanRetryPeriod;
};

// The allow-lan state of a running runtime: current (none: unknown after a
// failed switch), the value still to reach, and the value whose failure
// was last logged as a warning.
struct AllowLanState {
  std::optional<bool> current;
  std::optional<bool> pending;
  std::optional<bool> last_warned;
};

// The task body; ends after teardown, once `params.shutdown` fired.
boost::asio::awaitable<void> run_lan_proxy_runtime(LanRuntimeParams params);

// One attempt to switch allow-lan to `value`, with the kill switch's proxy
// permits taken away before closing and given after opening. A failure
// keeps pending (the retry timer tries again) and is a warning the first
// time for that value, a debug event after.
boost::asio::awaitable<void> apply_allow_lan_with_retry(const LanRuntimeParams& params, AllowLanState& state,
                                                        bool value);

// Under the holder's lock, when a kill switch is installed: its LAN proxy
// permits for `port` (none: removed). A failure is logged only.
boost::asio::awaitable<void> sync_lan_proxy_permits(const kill_switch::KillSwitchHolder& holder,
                                                    std::optional<std::uint16_t> port);

}  // namespace vexo::core::lan_proxy
