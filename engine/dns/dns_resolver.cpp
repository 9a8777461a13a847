/*
 * Gives the optional operations of a resolver their default answers, nothing or false, whatever
 * the argument. The coroutines finish without awaiting anything, and an implementation that has a
 * cache, fake addresses, hosts or split DNS overrides the ones it can answer.
 */
#include "engine/dns/dns_resolver.hpp"

namespace vexo::engine::dns {

namespace asio = boost::asio;

// The answers of a resolver without the engine's DNS extras.

asio::awaitable<std::optional<std::string>> DnsResolver::cached_for(IpAddr) { co_return std::nullopt; }

asio::awaitable<std::optional<std::string>> DnsResolver::reverse_lookup_fake_ip(IpAddr) { co_return std::nullopt; }

asio::awaitable<bool> DnsResolver::fake_ip_exists(IpAddr) { co_return false; }

asio::awaitable<bool> DnsResolver::fake_ip_applies(std::string) { co_return false; }

std::optional<IpAddr> DnsResolver::lookup_hosts(const std::string&) const { return std::nullopt; }

bool DnsResolver::split_dns_applies(std::span<const std::uint8_t>) const { return false; }

}  // namespace vexo::engine::dns
