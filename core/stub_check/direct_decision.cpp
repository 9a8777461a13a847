/*
 * Turns settings, a network reading and a stub verdict into one list of direct servers and a note
 * of where it came from, keeping no state between calls. The decision then feeds two consumers:
 * the log line, which reads the source and the counts, and the effective settings, which take just
 * the server list. The verdict and reason texts are views of string literals, so they stay valid
 * however long a caller keeps them.
 */
#include "core/stub_check/direct_decision.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/dns_policy/dns_policy.hpp"

namespace vexo::core::stub_check {

std::string_view stub_verdict_text(std::optional<StubVerdict> verdict) {
  if (!verdict) return "not run";
  switch (*verdict) {
    case StubVerdict::Clean:
      return "clean";
    case StubVerdict::Stubbing:
      return "stubbing";
    case StubVerdict::Inconclusive:
      break;
  }
  return "inconclusive";
}

std::string_view fallback_reason_text(FallbackReason reason) {
  switch (reason) {
    case FallbackReason::NotRead:
      break;
    case FallbackReason::PrivateDns:
      return "Private DNS is on";
    case FallbackReason::Stubs:
      return "the network DNS stubs";
  }
  return "the network DNS was not read";
}

std::string_view shown_fallback_reason(records::DirectMode mode, FallbackReason reason) {
  if (mode == records::DirectMode::Custom) return "your list is empty";
  return fallback_reason_text(reason);
}

DirectDecision decide_direct_servers(const records::DefaultDns& settings,
                                     const std::optional<network_dns::NetworkReading>& reading,
                                     std::optional<StubVerdict> verdict, std::string_view region) {
  using Kind = DirectSource::Kind;
  const std::vector<std::string> resolvers = dns_policy::region_resolvers(region);
  if (settings.direct_mode == records::DirectMode::Custom) {
    if (!settings.direct.empty()) return {settings.direct, {Kind::Custom}};
    // NotRead is a filler here: in custom mode shown_fallback_reason goes by the mode and reports
    // the empty list instead.
    return {resolvers, {Kind::Fallback, network_dns::NetworkKind::Other, FallbackReason::NotRead}};
  }
  // A reading marked Private DNS tells only that the network's servers are
  // not the ones in use.
  if (reading && !reading->servers.empty() && !reading->private_dns) {
    // Just a definite Stubbing drops the network's servers; no verdict, Clean and Inconclusive
    // keep them.
    if (verdict == StubVerdict::Stubbing) {
      return {resolvers, {Kind::Fallback, network_dns::NetworkKind::Other, FallbackReason::Stubs}};
    }
    DirectDecision decision{{}, {Kind::Network, reading->kind}};
    for (const auto& server : reading->servers) decision.servers.push_back(server.to_string());
    // Counted before the resolvers are appended, since the log line subtracts it from the final
    // size. Servers {A, B} with resolvers {B, C} give {A, B, C}, logged as 2 + 1.
    decision.from_network = decision.servers.size();
    for (const auto& resolver : resolvers) {
      // Compared as text, so a resolver counts as already there when it is spelled as to_string()
      // writes it.
      if (std::find(decision.servers.begin(), decision.servers.end(), resolver) == decision.servers.end()) {
        decision.servers.push_back(resolver);
      }
    }
    return decision;
  }
  // Reached with no reading, an empty one or a marked one; the mark decides the reason even when
  // the reading has no servers.
  const FallbackReason reason = reading && reading->private_dns ? FallbackReason::PrivateDns : FallbackReason::NotRead;
  return {resolvers, {Kind::Fallback, network_dns::NetworkKind::Other, reason}};
}

std::string direct_decision_line(const DirectDecision& decision, records::DirectMode mode, std::string_view region,
                                 std::string_view verdict_text) {
  switch (decision.source.kind) {
    case DirectSource::Kind::Network:
      return fmt::format("direct DNS: network ({}) {} + fallback {} (region {}); stub check {}",
                         network_dns::network_kind_text(decision.source.network), decision.from_network,
                         decision.servers.size() - decision.from_network, region, verdict_text);
    case DirectSource::Kind::Fallback:
      return fmt::format("direct DNS: fallback {} (region {}), {}; stub check {}", decision.servers.size(), region,
                         shown_fallback_reason(mode, decision.source.reason), verdict_text);
    case DirectSource::Kind::Custom:
      break;
  }
  return fmt::format("direct DNS: your list {}", decision.servers.size());
}

records::DefaultDns effective_settings(const records::DefaultDns& settings, const DirectDecision& decision) {
  records::DefaultDns out = settings;
  out.direct = decision.servers;
  return out;
}

}  // namespace vexo::core::stub_check
