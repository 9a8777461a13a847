#pragma once
// The interface the engine's own outbound connections leave through while
// the TUN adapter captures the machine's traffic, and interface lookup by
// name. Both read the adapter list anew through the platform service.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/dns_config.hpp"
#include "platform/network_interfaces.hpp"

namespace vexo::engine::net {

using session::OutboundInterface;

// The best usable interface: not the engine's TUN adapter (see
// tun_adapter_name), with a usable IPv4 or IPv6 address; nothing when the
// adapter list cannot be read or no adapter qualifies.
std::optional<OutboundInterface> sort_outbound_interfaces();
// The interface whose name equals `name` exactly, without any filter.
std::optional<OutboundInterface> get_interface_by_name(std::string_view name);

// The engine's routing adapter, shared with the TUN code: the filter above
// never picks it, whatever it is named (binding outbound sockets to it would
// send the engine's traffic back into its own tunnel). Assembly sets it from
// the TUN settings' device name; it starts as the default device name.
std::string tun_adapter_name();
void set_tun_adapter_name(std::string name);
// Every name to keep out of the choice: the current one first, then the
// names a renaming reload left behind (their adapters may still be up).
std::vector<std::string> tun_adapter_names();
// Back to the default name only (tests).
void reset_tun_adapter_names();

// The pieces, for tests and for callers that already hold an adapter list.
OutboundInterface build_outbound_interface(const platform::Adapter& adapter);
// Every usable interface, best first. Adapters that carry a default route
// come first in the system order (lowest metric first), so that among
// otherwise equal adapters the one the system routes through wins.
std::vector<OutboundInterface> sorted_outbound_interfaces(const std::vector<platform::Adapter>& adapters,
                                                          const std::vector<platform::DefaultRoute>& routes,
                                                          std::string_view tun_adapter);
// The same, keeping out every adapter of these names.
std::vector<OutboundInterface> sorted_outbound_interfaces(const std::vector<platform::Adapter>& adapters,
                                                          const std::vector<platform::DefaultRoute>& routes,
                                                          const std::vector<std::string>& tun_adapters);
// "Ethernet", "Wi-Fi", "Tailscale".
inline constexpr std::string_view kInterfacePreference[] = {"Ethernet", "Wi-Fi", "Tailscale"};

// Address classes used by the choice.
bool is_usable_v4(const std::array<std::uint8_t, 4>& addr);
bool is_unique_local_v6(const std::array<std::uint8_t, 16>& addr);
bool is_globally_reachable_v6(const std::array<std::uint8_t, 16>& addr);
bool is_global_unicast_v6(const std::array<std::uint8_t, 16>& addr);

// An engine-wide value behind a read-write lock; readers get a snapshot.
class OutboundInterfaceSlot {
 public:
  std::shared_ptr<const OutboundInterface> load() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  // Runs `body` with the value (null: none) while the lock is held, so that
  // the value cannot change under it (a socket made and bound inside is
  // bound to the interface the setting names at that moment).
  template <typename Body>
  void with_locked(Body&& body) const {
    std::shared_lock lock(mutex_);
    body(value_.get());
  }
  // Replaces the value; nothing clears it.
  void store(std::optional<OutboundInterface> value) {
    auto next = value ? std::make_shared<const OutboundInterface>(std::move(*value)) : nullptr;
    std::unique_lock lock(mutex_);
    value_.swap(next);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const OutboundInterface> value_;
};

class SoMarkSlot {
 public:
  std::optional<std::uint32_t> load() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void store(std::optional<std::uint32_t> value) {
    std::unique_lock lock(mutex_);
    value_ = value;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::uint32_t> value_;
};

// Set by assembly when TUN is on (and by interface pinning); read by every
// part that opens outbound connections.
extern OutboundInterfaceSlot DEFAULT_OUTBOUND_INTERFACE;
// The TUN socket mark, set by the TUN code.
extern SoMarkSlot TUN_SO_MARK;

// "eth0 (index 2, v4 192.0.2.1, v6 2001:db8::1, mac aa:bb:...)", for logs.
std::string interface_text(const OutboundInterface& iface);

}  // namespace vexo::engine::net
