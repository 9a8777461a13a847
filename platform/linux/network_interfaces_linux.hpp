#pragma once

#include "platform/network_interfaces.hpp"

namespace vexo::platform {

// Reads links, addresses and routes with rtnetlink dump requests on a
// NETLINK_ROUTE socket of the calling thread's network namespace.
class LinuxNetworkInterfaces final : public NetworkInterfaces {
 public:
  std::expected<std::vector<Adapter>, SocketError> list_adapters() override;
  std::expected<std::vector<DefaultRoute>, SocketError> default_routes() override;
};

}  // namespace vexo::platform
