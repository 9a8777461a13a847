/*
 * Returns copies of the stored adapters and routes, with one failure shared by both listings, so a
 * test cannot make only one of them fail.
 */
#include "platform/fake/fake_network_interfaces.hpp"

namespace vexo::platform {

std::expected<std::vector<Adapter>, SocketError> FakeNetworkInterfaces::list_adapters() {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return adapters_;
}

std::expected<std::vector<DefaultRoute>, SocketError> FakeNetworkInterfaces::default_routes() {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return routes_;
}

void FakeNetworkInterfaces::set_adapters(std::vector<Adapter> adapters) {
  std::lock_guard lock(mutex_);
  adapters_ = std::move(adapters);
}

void FakeNetworkInterfaces::set_default_routes(std::vector<DefaultRoute> routes) {
  std::lock_guard lock(mutex_);
  routes_ = std::move(routes);
}

void FakeNetworkInterfaces::fail_with(std::optional<SocketError> error) {
  std::lock_guard lock(mutex_);
  // Leaves the adapters and routes alone, so passing nullopt later brings back the answers set
  // before.
  failure_ = std::move(error);
}

}  // namespace vexo::platform
