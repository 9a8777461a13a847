#pragma once
// What the tunnel start and the supervisor need of subsystems this build
// does not have yet, each behind a small interface whose default does the
// least the adapter may rely on: the kill switch (installed for real over
// the platform's packet filters), the system proxy (core/system_proxy) and
// the Store apps' loopback exemptions (core/loopback_exempt),
// the LAN proxy runtime (core/lan_proxy's runtime and firewall rule), the corporate
// connections (core/corporate's manager), the network category (unknown), the geo
// cache's seeding from the shipped assets (core/geo_cache) and the kill switch's
// start-up sweep.
// Tests replace them through set_neighbours().

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clash_adapter/run_types.hpp"
#include "core/kill_switch/kill_switch.hpp"
#include "core/lan_proxy/controller.hpp"
#include "core/records/app_state.hpp"
#include "core/records/kill_switch_filters.hpp"
#include "core/records/wg_error.hpp"
#include "engine/app/inbound/task_handle.hpp"

namespace vexo::core::clash_adapter {

// What install_kill_switch gave a run.
struct KillSwitchState {
  bool installed = false;
  bool phase2_pending = false;
  // The installed kill switch, shared with the LAN proxy runtime; none
  // when the switch is off.
  kill_switch::KillSwitchHolder holder;
};

// The network profile of a category answer: public, private (not public)
// or unknown (none).
records::NetworkProfile profile_of_category(std::optional<bool> is_public);

// The answer of a system-proxy change.
struct SystemProxyApplied {
  std::optional<records::SystemProxySnapshot> snapshot;  // none: mode off
};
enum class SystemProxyUnsupported : std::uint8_t { Unsupported };
using SystemProxyResult = std::expected<SystemProxyApplied, std::variant<std::string, SystemProxyUnsupported>>;

// What the scan for the LAN proxy's inbound firewall rule found.
struct LanFirewallStatus {
  bool blocked = false;              // an enabled inbound rule blocks the program on the port
  std::optional<std::string> error;  // the last firewall-rule install error, if any
  bool operator==(const LanFirewallStatus&) const = default;
};

// The LAN proxy runtime's controller requests through ipc_request.
lan_proxy::ControllerCall lan_proxy_controller_call();

class Neighbours {
 public:
  virtual ~Neighbours() = default;

  // Kill switch.
  virtual std::expected<void, records::WgError> check_kill_switch_needs_tun(bool kill_switch_enabled, bool tun);
  virtual std::expected<KillSwitchState, records::WgError> install_kill_switch(const records::AppState& state);

  // System proxy, by default core/system_proxy's operations (each
  // broadcasts the change after a successful write); the error text of a
  // failed read or write.
  virtual SystemProxyResult system_proxy_apply(records::SystemProxyMode mode, const records::AppState& settings);
  virtual std::expected<void, std::string> system_proxy_restore(const records::SystemProxySnapshot& snapshot);
  // Set adds the Store apps' loopback exemptions, the other modes take ours
  // out (core/loopback_exempt). Blocking.
  virtual void add_loopback_exemptions(records::SystemProxyMode mode);
  // The proxy switched while the program runs (system_proxy_apply_live):
  // the snapshot to keep from now on.
  virtual std::expected<std::optional<records::SystemProxySnapshot>, std::string> system_proxy_apply_live(
      records::SystemProxyMode mode, std::string_view bypass, std::uint16_t mixed_port, bool bypass_local,
      std::optional<records::SystemProxySnapshot> snapshot);

  // LAN proxy runtime: the task it started for the run, if any (it ends
  // after its teardown once `cancel` fires).
  struct LanProxyStart {
    AdapterRuntime runtime;
    RunToken cancel;
    ControllerEndpoint controller;
    std::uint16_t port = 0;
    bool lan_on = false;
    records::LanProxyMode mode = records::LanProxyMode::Never;
    KillSwitchState kill_switch;
    std::optional<records::AllowLanMode> allow_lan;
  };
  virtual std::optional<engine::inbound::TaskHandle> start_lan_proxy_runtime(const LanProxyStart& start);

  // Corporate connections: the re-dial on the new engine's runtime, the end
  // of a run, and the re-routing after a network change on a thread named
  // "corp-net-change" (the only command).
  virtual void corporate_redial_after_connect();
  virtual void corporate_end_of_run();
  // Whether any corporate connection exists (the "corp-net-change" command
  // goes out only then); the command's delivery error.
  virtual bool corporate_connections_exist();
  virtual std::expected<void, std::string> notify_corporate(std::string_view command);

  // Network category: yes for public, no for private or domain, none when
  // it cannot be read (by default from query_network_profile()). Blocking.
  virtual std::optional<bool> current_network_is_public();
  // The connected network's category; Unknown when it cannot be read.
  // Blocking.
  virtual records::NetworkProfile query_network_profile();

  // LAN proxy: the port of its installed firewall rule (none when none is
  // installed, or while one is being changed), and the scan for rules that
  // block `port` (nothing is scanned with mode Never). Blocking.
  virtual std::optional<std::uint16_t> lan_proxy_port();
  virtual LanFirewallStatus scan_lan_firewall_rules(records::LanProxyMode mode, std::uint16_t port);

  // Removes what the kill switch of an earlier run left installed.
  virtual std::expected<void, records::WgError> sweep_kill_switch();

  // Geo cache: fills empty slots from the shipped assets.
  virtual void seed_geo_cache();
};

// The process's neighbours: the defaults unless a test replaced them.
std::shared_ptr<Neighbours> neighbours();
// nullptr restores the defaults.
void set_neighbours(std::shared_ptr<Neighbours> replacement);

}  // namespace vexo::core::clash_adapter
