#pragma once
// The host lookup of the direct subscription request: the provider's name
// is not left to the operating system alone. The secure lookup (DNS over
// HTTPS, the network's plain servers as the fallback) goes first; when it
// gives nothing, the answer stored for the name last time; only then the
// operating system's resolver. An answer that came over plain UDP, or from
// the store, is completed by the operating system's answer of the moment.
//
// SubscriptionResolver is also the HTTP client's resolver for the fetch
// (an engine::dns::DnsResolver). Nothing here logs a host or an address.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/doh/doh_resolver.hpp"
#include "core/secure_lookup/prober.hpp"
#include "engine/dns/dns_resolver.hpp"
#include "engine/session/session.hpp"

namespace vexo::core::subscription {

using Address = boost::asio::ip::address;

// How long the operating system may take to complete a marked answer.
inline constexpr std::chrono::seconds kSystemCompletionLimit{2};

// The failure of the last step, the operating system's lookup.
struct LookupFailed {
  std::string reason;  // the system's own text
  // "lookup failed: " followed by the reason.
  std::string display() const;
  bool operator==(const LookupFailed&) const = default;
};

// The operating system's resolver: getaddrinfo, off the caller's thread.
class SystemLookup {
 public:
  virtual ~SystemLookup() = default;
  // Every address the system gives, in its order and each once; an IP
  // literal gives itself. The error is the system's text.
  virtual boost::asio::awaitable<std::expected<std::vector<Address>, std::string>> resolve(std::string host) const;
};

class SubscriptionResolver final : public engine::dns::DnsResolver {
 public:
  // `servers`: the DNS entry texts that direct traffic uses; the plain
  // resolvers among them are the secure lookup's fallback.
  explicit SubscriptionResolver(std::vector<std::string> servers,
                                std::shared_ptr<doh::DohResolver> doh = std::make_shared<doh::DohResolver>(),
                                std::shared_ptr<const SystemLookup> system = std::make_shared<SystemLookup>());
  // The secure lookup through another prober.
  SubscriptionResolver(std::vector<std::string> servers, std::shared_ptr<secure_lookup::Prober> prober,
                       std::shared_ptr<const SystemLookup> system);

  // Every address of `host`, as socket addresses with port 0 (the HTTP
  // client puts in its own). An IP literal, or a text that is no host
  // name, goes straight to the operating system. A secure answer (IPv4
  // only) that did not come over UDP is stored for the name and used as
  // it is; a UDP answer, or else the stored one, is followed by the
  // operating system's new addresses of the next 2 seconds; with neither,
  // the operating system's answer is the result, and its failure the
  // LookupFailed.
  boost::asio::awaitable<std::expected<std::vector<engine::session::SocketAddr>, LookupFailed>> resolve_all(
      std::string host);

  // The first address of resolve_all; resolve_v4 the first IPv4 one.
  // Failures are the LookupFailed's display text.
  boost::asio::awaitable<engine::dns::ResolveResult> resolve(std::string host, bool enhanced) override;
  boost::asio::awaitable<engine::dns::ResolveResult> resolve_v4(std::string host, bool enhanced) override;
  // Never an address: the subscription request wants none over IPv6.
  boost::asio::awaitable<engine::dns::ResolveResult> resolve_v6(std::string host, bool enhanced) override;
  boost::asio::awaitable<engine::dns::ExchangeResult> exchange(engine::dns::DnsWire query) override;
  bool ipv6() const override { return false; }
  void set_ipv6(bool) override {}
  engine::dns::ResolverKind resolver_kind() const override { return engine::dns::ResolverKind::System; }

 private:
  boost::asio::awaitable<std::expected<std::vector<engine::session::SocketAddr>, LookupFailed>> lookup(
      std::string host);

  std::vector<std::string> servers_;
  std::shared_ptr<secure_lookup::Prober> prober_;
  std::shared_ptr<const SystemLookup> system_;
};

}  // namespace vexo::core::subscription
