#pragma once
// DnsResolver: the engine's shared resolver as the outbounds use it. The
// engine's own resolver (name servers, fake IP, hosts table) implements it;
// outbounds receive it through connect_stream / connect_datagram and never
// own its lifetime.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "engine/session/session.hpp"

namespace vexo::engine::dns {

using session::IpAddr;

// An address, none when the name has no address, or the error's text.
using ResolveResult = std::expected<std::optional<IpAddr>, std::string>;

class DnsResolver {
 public:
  virtual ~DnsResolver() = default;
  // One address of `host` (the first the resolver has). An IP literal
  // resolves to itself. The outbounds pass enhanced = false.
  virtual boost::asio::awaitable<ResolveResult> resolve(std::string host, bool enhanced) = 0;
  // As resolve, IPv4 addresses only.
  virtual boost::asio::awaitable<ResolveResult> resolve_v4(std::string host) = 0;
};

}  // namespace vexo::engine::dns
