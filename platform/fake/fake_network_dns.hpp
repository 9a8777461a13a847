#pragma once
// Test double: answers with the adapters it was given, or with the failure
// it was told to report; counts the listings.

#include <mutex>
#include <optional>

#include "platform/network_dns.hpp"

namespace vexo::platform {

class FakeNetworkDns final : public NetworkDns {
 public:
  std::expected<std::vector<DnsAdapter>, SocketError> list_dns_adapters() override;

  void set_adapters(std::vector<DnsAdapter> adapters);
  void fail_with(std::optional<SocketError> error);
  int listings() const;

 private:
  mutable std::mutex mutex_;
  std::vector<DnsAdapter> adapters_;
  std::optional<SocketError> failure_;
  int listings_ = 0;
};

}  // namespace vexo::platform
