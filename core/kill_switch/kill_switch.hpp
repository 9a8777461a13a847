#pragma once
// The kill switch: the packet filters that keep traffic from leaving the
// machine outside the tunnel while a TUN-mode tunnel runs. This file holds
// the filter table, the two install phases (everything but loopback, DHCP,
// this program and optionally the LAN is blocked at connect; the TUN
// interface is admitted once it exists), the later LAN permit updates and
// the release. All filter work goes through the platform's packet-filter
// backend, a fresh one for every install, whose filters live exactly as
// long as it is open.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/records/app_state.hpp"
#include "core/records/kill_switch_filters.hpp"
#include "core/records/wg_error.hpp"
#include "engine/stream/async_rw_lock.hpp"

namespace vexo::platform {
class PacketFilterBackend;
}

namespace vexo::core::kill_switch {

// An installed kill switch: its backend (shared, since the backend's own
// record is read by tests and diagnostics) and the name → filter id map of
// every filter it installed. Movable, not copyable; the destructor closes
// the backend when close_kill_switch was not called, so a connect that
// fails after phase one never leaves the machine blocked.
class KillSwitch {
 public:
  explicit KillSwitch(std::shared_ptr<platform::PacketFilterBackend> backend);
  ~KillSwitch();
  KillSwitch(KillSwitch&& other) noexcept;
  KillSwitch& operator=(KillSwitch&& other) noexcept;
  KillSwitch(const KillSwitch&) = delete;
  KillSwitch& operator=(const KillSwitch&) = delete;

  // None after close_kill_switch or a move.
  platform::PacketFilterBackend* backend() const { return backend_.get(); }
  const records::InstalledFilters& installed() const { return installed_; }
  records::InstalledFilters& installed() { return installed_; }

  // Closes the backend (every filter goes with it) and forgets the map;
  // a second call does nothing.
  void close();

 private:
  std::shared_ptr<platform::PacketFilterBackend> backend_;
  records::InstalledFilters installed_;
};

// The running tunnel's kill switch behind a task lock, shared by the
// tunnel handle and the LAN proxy runtime; empty when the switch is off.
struct KillSwitchSlot {
  engine::stream::AsyncRwLock lock;
  std::optional<KillSwitch> value;
};
using KillSwitchHolder = std::shared_ptr<KillSwitchSlot>;

// The category of the network the machine is on now.
using NetworkProfileQuery = std::function<records::NetworkProfile()>;

// Whether the first phase permits the local network: never false, always
// true, auto only when `profile_now` answers private (logged).
bool network_profile_at_install(records::AllowLanMode mode, const NetworkProfileQuery& profile_now);

// The filter table: rows 1-12 always, the LAN outbound permits (13-17)
// when `lan`, the TUN permits (18-21, on interface `tun_luid`) when `tun`.
std::vector<records::KillSwitchFilterSpec> build_kill_switch_filters(bool lan, bool tun, std::uint64_t tun_luid);

// The LAN proxy's four inbound permits for `port`.
std::vector<records::KillSwitchFilterSpec> build_proxy_lan_permits(std::uint16_t port);

// Blocks everything but loopback, DHCP, this program and (when `lan`) the
// local network. A failure closes the backend, so nothing stays installed.
std::expected<KillSwitch, std::string> kill_switch_phase1(std::shared_ptr<platform::PacketFilterBackend> backend,
                                                          bool lan);

// Phase one's steps over any spec list: the weight check before the
// backend is touched, then engine, provider, sublayer and the specs in
// order; a failure closes the backend.
std::expected<KillSwitch, std::string> install_phase1_specs(std::shared_ptr<platform::PacketFilterBackend> backend,
                                                            std::span<const records::KillSwitchFilterSpec> specs);

// Admits the TUN interface; what is already installed is not added again.
std::expected<void, std::string> kill_switch_phase2(KillSwitch& ks, std::uint64_t tun_luid);

// Replaces the LAN proxy's inbound permits by those for `port` (none: only
// removes them). A permit whose delete fails stays in the map, so the next
// update tries again.
std::expected<void, std::string> update_kill_switch_lan_permits(KillSwitch& ks, std::optional<std::uint16_t> port);

// Installs (`allow`) or removes the LAN outbound permits; a failed delete
// keeps its entry as above.
std::expected<void, std::string> update_kill_switch_lan_out_permits(KillSwitch& ks, bool allow);

// The connect-time entry: none when the switch is off in `state`;
// otherwise phase one on a fresh backend from the platform's factory, with
// the LAN decided from `state`'s allow-LAN mode and `profile_now`.
// Failure: "kill switch unavailable: phase1: <cause>".
std::expected<std::optional<KillSwitch>, records::WgError> install_kill_switch(const records::AppState& state,
                                                                               const NetworkProfileQuery& profile_now);

// Closes the backend (every filter goes) and forgets the map.
void close_kill_switch(KillSwitch& ks);

}  // namespace vexo::core::kill_switch
