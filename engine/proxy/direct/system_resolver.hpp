#pragma once
// The operating system's resolver (getaddrinfo, through the runtime's
// resolver) as a DnsResolver. DIRECT falls back to it when it is handed no
// resolver, so that it can still reach named destinations before, or
// without, the engine's own resolver.

#include <memory>

#include "engine/app/dns/dns_resolver.hpp"

namespace vexo::engine::proxy::direct {

class SystemResolver final : public dns::DnsResolver {
 public:
  // The first address the system gives; none when the name has no address.
  boost::asio::awaitable<dns::ResolveResult> resolve(std::string host, bool enhanced) override;
  boost::asio::awaitable<dns::ResolveResult> resolve_v4(std::string host) override;
};

// Made on first use, never freed.
const std::shared_ptr<dns::DnsResolver>& shared_system_resolver();

}  // namespace vexo::engine::proxy::direct
