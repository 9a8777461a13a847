#pragma once
// Test double: answers with the adapters and routes it was given, or with
// the failure it was told to report.

#include <mutex>

#include "platform/network_interfaces.hpp"

namespace vexo::platform {

class FakeNetworkInterfaces final : public NetworkInterfaces {
 public:
  std::expected<std::vector<Adapter>, SocketError> list_adapters() override;
  std::expected<std::vector<DefaultRoute>, SocketError> default_routes() override;

  void set_adapters(std::vector<Adapter> adapters);
  void set_default_routes(std::vector<DefaultRoute> routes);
  // While set, both operations fail with it.
  void fail_with(std::optional<SocketError> error);

 private:
  mutable std::mutex mutex_;
  std::vector<Adapter> adapters_;
  std::vector<DefaultRoute> routes_;
  std::optional<SocketError> failure_;
};

}  // namespace vexo::platform
