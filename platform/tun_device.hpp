#pragma once
// The TUN adapter of the TUN inbound: opened (or created) by name, with its
// MTU and, for a new adapter, its addresses. Linux opens /dev/net/tun
// (IFF_TUN | IFF_NO_PI: one whole IP packet per read and write, no header)
// and sets address, MTU and link state over rtnetlink; Windows would drive
// a Wintun adapter.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/network_interfaces.hpp"
#include "platform/unique_fd.hpp"

namespace vexo::platform {

// An address with its prefix length.
struct IpPrefix {
  IpBytes address;
  std::uint8_t prefix = 0;
  bool operator==(const IpPrefix&) const = default;
};

struct TunAdapterSettings {
  std::string name;
  std::uint16_t mtu = 65535;
  // Applied only when the adapter is created (an existing one keeps its own).
  std::optional<IpPrefix> ipv4;
  std::optional<IpPrefix> ipv6;
  // Wintun keys adapters by GUID; Linux has none and only logs it.
  std::array<std::uint8_t, 16> guid{};
};

class TunAdapter {
 public:
  virtual ~TunAdapter() = default;
  virtual const std::string& name() const = 0;
  virtual std::uint32_t index() const = 0;
  // Non-blocking; one whole IP packet per read and per write. Closing it
  // (with the adapter) removes an adapter this process created, and with it
  // its addresses and routes.
  virtual int packet_fd() const = 0;
};

class TunDevices {
 public:
  virtual ~TunDevices() = default;
  // Opens the adapter `settings.name`, creating it when `create` is set
  // (then with the settings' addresses), sets its MTU and brings it up.
  // Permission problems carry EPERM or EACCES in the error's code.
  virtual std::expected<std::unique_ptr<TunAdapter>, SocketError> open(const TunAdapterSettings& settings,
                                                                       bool create) = 0;
};

// The process's service: the platform's own unless a test replaced it.
std::shared_ptr<TunDevices> tun_devices();
// Replaces the service (tests); nullptr restores the platform's own.
void set_tun_devices(std::shared_ptr<TunDevices> service);
std::shared_ptr<TunDevices> make_platform_tun_devices();

}  // namespace vexo::platform
