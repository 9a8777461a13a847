/*
 * Builds sessions, parses rule lines into matchers and stands in for the services that rules
 * consult, so that matching runs without a network or real databases. A test fills the public maps
 * of a fake, passes it on through the router's interfaces and afterwards reads its counters or
 * query list. The helpers that parse and build throw on a bad rule, which ends the test with the
 * rule's own error text.
 */
#pragma once
// Shared by the router's tests: sessions, fake services, and running one
// awaitable to completion.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/app/router/router.hpp"
#include "engine/app/router/routing_rule.hpp"
#include "engine/app/router/services.hpp"
#include "engine/config/rules.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::router::testing {

using vexo::engine::test_support::run;

inline IpAddr ip(const char* text) { return boost::asio::ip::make_address(text); }

inline Session to_name(const std::string& host, std::uint16_t port = 443,
                       session::Network network = session::Network::Tcp) {
  Session s;
  s.network = network;
  s.source = {ip("192.168.1.5"), 50123};
  // The result is dereferenced unchecked, so `host` must be a name that domain() accepts.
  s.destination = *session::SocksAddr::domain(host, port);
  return s;
}

inline Session to_ip(const char* address, std::uint16_t port = 443, session::Network network = session::Network::Tcp) {
  Session s;
  s.network = network;
  s.source = {ip("192.168.1.5"), 50123};
  s.destination = session::SocksAddr(ip(address), port);
  return s;
}

// A resolver over a fixed table that counts its queries.
class FakeResolver : public NameResolver {
 public:
  std::map<std::string, IpAddr> answers;
  std::map<std::string, IpAddr> hosts;
  // Names that fail this many times before they answer.
  std::map<std::string, int> failures;
  std::vector<std::string> queries;

  boost::asio::awaitable<std::expected<std::optional<IpAddr>, EngineError>> resolve(std::string host, bool) override {
    // Recorded before the failure check, so a query that fails counts too.
    queries.push_back(host);
    // With a count of 2 the first two queries for the name fail and the third goes on to
    // `answers`.
    if (auto f = failures.find(host); f != failures.end() && f->second > 0) {
      --f->second;
      co_return std::unexpected(EngineError::DNSError("timed out"));
    }
    auto it = answers.find(host);
    // An unknown name is an empty answer, not an error; an error comes only from `failures`.
    if (it == answers.end()) co_return std::optional<IpAddr>{};
    co_return std::optional<IpAddr>{it->second};
  }
  std::optional<IpAddr> lookup_hosts(std::string_view host) const override {
    auto it = hosts.find(std::string(host));
    if (it == hosts.end()) return std::nullopt;
    return it->second;
  }
};

// Country and ASN answers by address text.
class FakeMmdb : public MmdbLookup {
 public:
  std::map<std::string, std::string> countries;
  std::map<std::string, std::string> asns;
  // Mutable because the lookup that counts is const.
  mutable int asn_lookups = 0;

  std::expected<std::string, std::string> lookup_country(const IpAddr& address) const override {
    auto it = countries.find(address.to_string());
    if (it == countries.end()) return std::unexpected("country not found");
    return it->second;
  }
  std::expected<std::string, std::string> lookup_asn(const IpAddr& address) const override {
    ++asn_lookups;
    auto it = asns.find(address.to_string());
    if (it == asns.end()) return std::unexpected("asn not found");
    return it->second;
  }
};

class FakeGeoData : public GeoDataLookup {
 public:
  std::map<std::string, std::vector<GeoSiteDomain>> lists;
  std::optional<std::span<const GeoSiteDomain>> lookup(std::string_view code) const override {
    auto it = lists.find(std::string(code));
    if (it == lists.end()) return std::nullopt;
    // The span points into the vector held by `lists`, so a test must not change that list while a
    // matcher may still use it.
    return std::span<const GeoSiteDomain>(it->second);
  }
};

// Leaves blocking_executor() at its default of none, as this lookup never blocks.
class FakeProcessLookup : public ProcessLookup {
 public:
  std::optional<std::string> path;
  mutable int lookups = 0;
  std::optional<std::string> lookup_session_process(const Session&) const override {
    // Counted even when `path` is empty, so a test can tell a lookup without a result from no
    // lookup.
    ++lookups;
    return path;
  }
};

// Reads one rule line as the configuration does.
inline ParsedRule line(std::string_view text) {
  auto rule = config::parse_composite_rule_text(text);
  if (!rule) throw std::runtime_error(rule.error().display());
  return std::move(*rule);
}

inline RoutingRulePtr build(std::string_view text, const MatcherContext& context = {}) {
  auto rule = make_rule_matcher(line(text), context);
  if (!rule) throw std::runtime_error(rule.error().display());
  return std::move(*rule);
}

}  // namespace vexo::engine::router::testing
