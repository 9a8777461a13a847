#pragma once
// DnsResolver: the engine's one shared resolver. Every part that needs a
// name turned into an address, an address turned back into a name, or a
// whole DNS message answered goes through it. Two implementations: the
// engine's own DNS stack (when the configuration enables it) and
// SystemResolver, which asks the operating system and answers everything
// else as "nothing". Handles are shared; operations may run from any task.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/session/session.hpp"

namespace vexo::engine::dns {

using session::IpAddr;

// An address, none when the name has no usable address, or the error's text.
using ResolveResult = std::expected<std::optional<IpAddr>, std::string>;

// A DNS message in wire form (RFC 1035), as exchange takes and answers it.
using DnsWire = std::vector<std::uint8_t>;
using ExchangeResult = std::expected<DnsWire, std::string>;

enum class ResolverKind : std::uint8_t { Enhanced = 0, System = 1 };

class DnsResolver {
 public:
  virtual ~DnsResolver() = default;
  // One address of `host`; an IP literal resolves to itself. `enhanced`
  // asks for the hosts table and the fake-IP pool (the outbounds pass
  // false).
  virtual boost::asio::awaitable<ResolveResult> resolve(std::string host, bool enhanced) = 0;
  // As resolve, IPv4 or IPv6 addresses only.
  virtual boost::asio::awaitable<ResolveResult> resolve_v4(std::string host, bool enhanced) = 0;
  virtual boost::asio::awaitable<ResolveResult> resolve_v6(std::string host, bool enhanced) = 0;
  // The name that recently resolved to `address`.
  virtual boost::asio::awaitable<std::optional<std::string>> cached_for(IpAddr address);
  // Answers a whole query; the system resolver refuses.
  virtual boost::asio::awaitable<ExchangeResult> exchange(DnsWire query) = 0;
  // The name behind a fake address.
  virtual boost::asio::awaitable<std::optional<std::string>> reverse_lookup_fake_ip(IpAddr address);
  virtual boost::asio::awaitable<bool> fake_ip_exists(IpAddr address);
  virtual bool fake_ip_enabled() const { return false; }
  // Whether a lookup of `host` would get a fake address.
  virtual boost::asio::awaitable<bool> fake_ip_applies(std::string host);
  virtual bool ipv6() const = 0;
  virtual void set_ipv6(bool enabled) = 0;
  virtual ResolverKind resolver_kind() const = 0;
  // The static hosts table's address for `host`.
  virtual std::optional<IpAddr> lookup_hosts(const std::string& host) const;
  // Whether the corporate split-DNS table routes the query's name.
  virtual bool split_dns_applies(std::span<const std::uint8_t> query) const;
};

using DnsResolverPtr = std::shared_ptr<DnsResolver>;

}  // namespace vexo::engine::dns
