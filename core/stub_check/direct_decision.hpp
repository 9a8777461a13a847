#pragma once
// Which servers answer for direct traffic, given the user's settings, the
// network reading and the stub verdict: the network's own servers with the
// region's resolvers behind them, the region's resolvers alone, or the
// user's own list. With the texts and the decision line the log shows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/network_dns/network_dns.hpp"
#include "core/records/app_state.hpp"

namespace vexo::core::stub_check {

enum class StubVerdict : std::uint8_t { Clean = 0, Stubbing = 1, Inconclusive = 2 };

// "clean", "stubbing", "inconclusive"; none (the check did not apply):
// "not run".
std::string_view stub_verdict_text(std::optional<StubVerdict> verdict);

enum class FallbackReason : std::uint8_t { NotRead = 0, PrivateDns = 1, Stubs = 2 };

// "the network DNS was not read", "Private DNS is on", "the network DNS
// stubs".
std::string_view fallback_reason_text(FallbackReason reason);

struct DirectSource {
  enum class Kind : std::uint8_t { Network, Fallback, Custom };
  Kind kind = Kind::Fallback;
  network_dns::NetworkKind network = network_dns::NetworkKind::Other;  // with Network
  FallbackReason reason = FallbackReason::NotRead;                     // with Fallback
  bool operator==(const DirectSource&) const = default;
};

struct DirectDecision {
  std::vector<std::string> servers;
  DirectSource source;
  // With Network: how many of the servers are the network's (the region's
  // resolvers follow them).
  std::size_t from_network = 0;
  bool operator==(const DirectDecision&) const = default;
};

// Custom mode: the user's list, or the region's resolvers when it is empty.
// Network mode with a reading of at least one server (and no private-DNS
// mark): its servers followed by the region's resolvers not already
// there, unless the verdict is stubbing (then the region's resolvers).
// Without one: the region's resolvers, Private DNS or not read as reason.
DirectDecision decide_direct_servers(const records::DefaultDns& settings,
                                     const std::optional<network_dns::NetworkReading>& reading,
                                     std::optional<StubVerdict> verdict, std::string_view region);

// The reason a fallback shows: "your list is empty" in custom mode, else
// fallback_reason_text.
std::string_view shown_fallback_reason(records::DirectMode mode, FallbackReason reason);

// The decision's log line (info), `verdict_text` at its end.
std::string direct_decision_line(const DirectDecision& decision, records::DirectMode mode, std::string_view region,
                                 std::string_view verdict_text);

// The effective settings: the decided list as "direct", the user's
// "remote" and mode.
records::DefaultDns effective_settings(const records::DefaultDns& settings, const DirectDecision& decision);

}  // namespace vexo::core::stub_check
