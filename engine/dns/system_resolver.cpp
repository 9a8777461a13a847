/*
 * Answers address lookups through the operating system's resolver, using Asio coroutines. The
 * lookups share one path: system_lookup fetches the addresses, the caller drops the families it
 * may not return, and pick chooses one of the rest. A failed lookup comes back as an error string,
 * while a lookup that leaves no usable address is a success holding an empty optional.
 */
#include "engine/dns/system_resolver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <random>
#include <tuple>
#include <vector>

#include "base/log/log.hpp"

namespace vexo::engine::dns {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr log::Logger kLog("vexo_wg_core::dns");

enum class Family : std::uint8_t { Any, V4, V6 };

// The list must not be empty: size() - 1 would wrap around to the largest index. Callers test for
// that first. The generator is per thread, so it needs no lock.
IpAddr pick(const std::vector<IpAddr>& addresses) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> index(0, addresses.size() - 1);
  return addresses[index(rng)];
}

// host is held by reference across the suspension, so the caller's string must outlive the await;
// the callers here keep it in their own coroutine frames.
asio::awaitable<std::expected<std::vector<IpAddr>, std::string>> system_lookup(const std::string& host) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // The numeric service "0" is a placeholder, as the port is thrown away below. as_tuple delivers
  // a failure as ec instead of an exception.
  auto [ec, results] = co_await resolver.async_resolve(host, "0", asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec.message());
  std::vector<IpAddr> out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address());
  co_return out;
}

}  // namespace

asio::awaitable<std::expected<std::vector<IpAddr>, std::string>> system_addresses(std::string host) {
  auto found = co_await system_lookup(host);
  co_return found;
}

SystemResolver::SystemResolver(bool ipv6_enabled) : ipv6_enabled_(ipv6_enabled) {
  kLog.debug("creating system resolver with ipv6={}", ipv6_enabled);
}

asio::awaitable<ResolveResult> SystemResolver::resolve(std::string host, bool) {
  boost::system::error_code parse_error;
  const auto literal = asio::ip::make_address(host, parse_error);
  // A literal returns before the IPv6 filter, so 2001:db8::1 answers itself even while IPv6 is
  // off.
  if (!parse_error) co_return std::optional<IpAddr>{literal};
  auto found = co_await system_lookup(host);
  if (!found) co_return std::unexpected(std::move(found.error()));
  std::vector<IpAddr> kept;
  for (const auto& address : *found) {
    // The switch is read after the lookup, so a change made while it was pending counts.
    if (address.is_v4() || ipv6()) {
      kept.push_back(address);
    } else {
      kLog.warn(fmt::format("resolved v6 address {} for {} but ipv6 is disabled", address.to_string(), host));
    }
  }
  if (kept.empty()) co_return std::optional<IpAddr>{};
  co_return std::optional<IpAddr>{pick(kept)};
}

// There is no shortcut for literals here: an IPv6 literal goes through the lookup and is then
// filtered out, giving an empty optional.
asio::awaitable<ResolveResult> SystemResolver::resolve_v4(std::string host, bool) {
  auto found = co_await system_lookup(host);
  if (!found) co_return std::unexpected(std::move(found.error()));
  std::erase_if(*found, [](const IpAddr& a) { return !a.is_v4(); });
  if (found->empty()) co_return std::optional<IpAddr>{};
  co_return std::optional<IpAddr>{pick(*found)};
}

asio::awaitable<ResolveResult> SystemResolver::resolve_v6(std::string host, bool) {
  // Tested before the lookup, so no system query is made while IPv6 is off.
  if (!ipv6()) co_return std::unexpected(std::string("dns error: ipv6 disabled"));
  auto found = co_await system_lookup(host);
  if (!found) co_return std::unexpected(std::move(found.error()));
  std::erase_if(*found, [](const IpAddr& a) { return !a.is_v6(); });
  if (found->empty()) co_return std::optional<IpAddr>{};
  co_return std::optional<IpAddr>{pick(*found)};
}

asio::awaitable<ExchangeResult> SystemResolver::exchange(DnsWire) {
  co_return std::unexpected(std::string(
      "system resolver does not support advanced dns features, please enable the dns server in your config"));
}

// The static holds a pointer that is never deleted, so the reference stays valid even during
// static destruction. Callers share one object: set_ipv6 on it affects them all.
const DnsResolverPtr& shared_system_resolver() {
  static const auto* resolver = new DnsResolverPtr(std::make_shared<SystemResolver>(true));
  return *resolver;
}

}  // namespace vexo::engine::dns
