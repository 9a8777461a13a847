#pragma once
// For tests: a DnsResolver whose operations beyond the address lookups
// answer as the system resolver does, so a fake only writes the lookups it
// scripts.

#include "engine/dns/dns_resolver.hpp"

namespace vexo::engine::dns {

class ResolverTestBase : public DnsResolver {
 public:
  boost::asio::awaitable<ResolveResult> resolve_v6(std::string, bool) override {
    co_return std::unexpected(std::string("dns error: ipv6 disabled"));
  }
  boost::asio::awaitable<ExchangeResult> exchange(DnsWire) override {
    co_return std::unexpected(std::string("exchange is not scripted"));
  }
  bool ipv6() const override { return ipv6_; }
  void set_ipv6(bool enabled) override { ipv6_ = enabled; }
  ResolverKind resolver_kind() const override { return ResolverKind::System; }

 private:
  bool ipv6_ = false;
};

}  // namespace vexo::engine::dns
