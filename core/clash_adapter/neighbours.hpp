#pragma once
// What the tunnel start and the supervisor need of subsystems this build
// does not have yet, each behind a small interface whose default does the
// least the adapter may rely on: the kill switch (refuses when switched
// on), the system proxy (over the platform's Internet-settings stand-in),
// the LAN proxy runtime (nothing to run), the corporate connections (none),
// the network category (unknown) and the geo cache (nothing to seed).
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
#include "core/records/app_state.hpp"
#include "core/records/wg_error.hpp"

namespace vexo::core::clash_adapter {

// What install_kill_switch gave a run.
struct KillSwitchState {
  bool installed = false;
  bool phase2_pending = false;
};

// The answer of a system-proxy change.
struct SystemProxyApplied {
  std::optional<records::SystemProxySnapshot> snapshot;  // none: mode off
};
enum class SystemProxyUnsupported : std::uint8_t { Unsupported };
using SystemProxyResult =
    std::expected<SystemProxyApplied, std::variant<std::string, SystemProxyUnsupported>>;

class Neighbours {
 public:
  virtual ~Neighbours() = default;

  // Kill switch.
  virtual std::expected<void, records::WgError> check_kill_switch_needs_tun(bool kill_switch_enabled, bool tun);
  virtual std::expected<KillSwitchState, records::WgError> install_kill_switch(const records::AppState& state);

  // System proxy.
  virtual SystemProxyResult system_proxy_apply(records::SystemProxyMode mode, const records::AppState& settings);
  virtual std::expected<void, std::string> system_proxy_restore(const records::SystemProxySnapshot& snapshot);
  virtual void add_loopback_exemptions(records::SystemProxyMode mode);

  // LAN proxy runtime: true when it started a task for the run.
  struct LanProxyStart {
    RunToken cancel;
    ControllerEndpoint controller;
    std::uint16_t port = 0;
    bool lan_on = false;
    records::LanProxyMode mode = records::LanProxyMode::Never;
    KillSwitchState kill_switch;
    std::optional<records::AllowLanMode> allow_lan;
  };
  virtual bool start_lan_proxy_runtime(const LanProxyStart& start);

  // Corporate connections.
  virtual void corporate_redial_after_connect();
  virtual void corporate_end_of_run();
  // Whether any corporate connection exists (the "corp-net-change" command
  // goes out only then); the command's delivery error.
  virtual bool corporate_connections_exist();
  virtual std::expected<void, std::string> notify_corporate(std::string_view command);

  // Network category: yes for public, no for private or domain, none when
  // it cannot be read. Blocking.
  virtual std::optional<bool> current_network_is_public();

  // Geo cache: fills empty slots from the shipped assets.
  virtual void seed_geo_cache();
};

// The process's neighbours: the defaults unless a test replaced them.
std::shared_ptr<Neighbours> neighbours();
// nullptr restores the defaults.
void set_neighbours(std::shared_ptr<Neighbours> replacement);

}  // namespace vexo::core::clash_adapter
