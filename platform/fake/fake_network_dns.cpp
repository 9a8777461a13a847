/*
 * Returns a copy of the stored adapters, or the stored failure, which wins while it is set.
 */
#include "platform/fake/fake_network_dns.hpp"

namespace vexo::platform {

std::expected<std::vector<DnsAdapter>, SocketError> FakeNetworkDns::list_dns_adapters() {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so a failed listing counts too.
  ++listings_;
  if (failure_) return std::unexpected(*failure_);
  return adapters_;
}

void FakeNetworkDns::set_adapters(std::vector<DnsAdapter> adapters) {
  std::lock_guard lock(mutex_);
  adapters_ = std::move(adapters);
}

void FakeNetworkDns::fail_with(std::optional<SocketError> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

int FakeNetworkDns::listings() const {
  std::lock_guard lock(mutex_);
  return listings_;
}

}  // namespace vexo::platform
