#pragma once
// What the TUN inbound takes of the engine's "tun" section, converted.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/session/ip_network.hpp"
#include "engine/session/outbound_interface.hpp"

namespace vexo::engine::proxy::tun {

struct TunRunnerSettings {
  bool enable = false;
  // A plain adapter name, or a "packet-bridge://", "fd://" or "dev://" id.
  std::string device_id;
  session::IpNetwork gateway;
  std::optional<session::IpNetwork> gateway_v6;
  std::vector<session::IpNetwork> routes;
  bool route_all = false;
  std::optional<std::uint16_t> mtu;
  std::optional<std::uint32_t> so_mark;
  bool dns_hijack = false;
  bool operator==(const TunRunnerSettings&) const = default;
};

// The engine's default outbound interface at the moment of asking (none
// when unknown); read for every TUN connection and once per UDP session.
using OutboundInterfaceSource = std::function<std::shared_ptr<const session::OutboundInterface>()>;

}  // namespace vexo::engine::proxy::tun
