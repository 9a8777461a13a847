#pragma once
// SystemResolver: asks the operating system (getaddrinfo on the runtime's
// resolver thread). Chosen when the engine's own DNS is off; it answers
// address lookups only and refuses or answers "nothing" to the rest.

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "engine/dns/dns_resolver.hpp"

namespace vexo::engine::dns {

class SystemResolver final : public DnsResolver {
 public:
  // Logs "creating system resolver with ipv6={}" at debug level.
  explicit SystemResolver(bool ipv6_enabled);

  // An address picked at random among what the system answers (IPv6 ones
  // only while IPv6 is on; each skipped one is logged).
  boost::asio::awaitable<ResolveResult> resolve(std::string host, bool enhanced) override;
  boost::asio::awaitable<ResolveResult> resolve_v4(std::string host, bool enhanced) override;
  // Fails with "dns error: ipv6 disabled" while IPv6 is off.
  boost::asio::awaitable<ResolveResult> resolve_v6(std::string host, bool enhanced) override;
  boost::asio::awaitable<ExchangeResult> exchange(DnsWire query) override;
  bool ipv6() const override { return ipv6_enabled_.load(std::memory_order_relaxed); }
  void set_ipv6(bool enabled) override { ipv6_enabled_.store(enabled, std::memory_order_relaxed); }
  ResolverKind resolver_kind() const override { return ResolverKind::System; }

 private:
  std::atomic<bool> ipv6_enabled_;
};

// Every address the operating system gives for `host` (its hosts file and
// its own name servers), IPv4 and IPv6, in its order.
boost::asio::awaitable<std::expected<std::vector<IpAddr>, std::string>> system_addresses(std::string host);

// A system resolver with IPv6 on, for code that is handed no resolver (DIRECT
// before or without the engine's own). Made on first use, never freed.
const DnsResolverPtr& shared_system_resolver();

}  // namespace vexo::engine::dns
