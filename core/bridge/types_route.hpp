#pragma once
// The values of the route explanation and of the direct-DNS status.
// Included at the end of wire_types.hpp: each record with its wire field
// list (VEXO_WIRE_FIELDS), the union with its WireCodec.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge/wire_types.hpp"

namespace vexo::bridge {

// One rule the explanation could not decide offline, or the lookup after
// the last rule: the rule's position and the reason's code.
struct RouteStep {
  std::uint32_t index = 0;
  std::string code;
  bool operator==(const RouteStep&) const = default;
};

// What a preset does with a target: the deciding rule (absent when none
// matched), "block", "direct" or "proxy", the steps, and whether the target
// left through the AI-service exit.
struct RouteExplanation {
  std::optional<std::uint32_t> rule_index;
  std::string outcome;
  std::vector<RouteStep> steps;
  bool ai_exit = false;
  bool operator==(const RouteExplanation&) const = default;
};

enum class NetworkKind : std::uint8_t { Wifi = 0, Ethernet = 1, Cellular = 2, Other = 3 };
enum class FallbackReason : std::uint8_t { Unreadable = 0, PrivateDns = 1, Stubbing = 2 };

// Where the DNS servers of direct traffic came from: the network (of a
// kind), the region's resolvers (for a reason), or the user's own list.
struct DirectSource {
  enum class Tag : std::uint8_t { Network = 0, Fallback = 1, Custom = 2 };
  Tag tag = Tag::Fallback;
  NetworkKind kind = NetworkKind::Wifi;               // Network only; the first value otherwise
  FallbackReason reason = FallbackReason::Unreadable;  // Fallback only
  bool operator==(const DirectSource&) const = default;
};

struct DirectDnsStatus {
  DirectMode mode = DirectMode::Network;
  std::vector<std::string> servers;
  DirectSource source;
  std::vector<std::string> fallback;  // the region's public resolvers
  std::string note;                   // the region code, trimmed
  bool operator==(const DirectDnsStatus&) const = default;
};

template <>
struct WireEnum<NetworkKind> {
  static constexpr std::string_view name = "NetworkKind";
  static constexpr std::int32_t count = 4;
};
template <>
struct WireEnum<FallbackReason> {
  static constexpr std::string_view name = "FallbackReason";
  static constexpr std::int32_t count = 3;
};

VEXO_WIRE_FIELDS(RouteStep, &RouteStep::index, &RouteStep::code);
VEXO_WIRE_FIELDS(RouteExplanation, &RouteExplanation::rule_index, &RouteExplanation::outcome,
                 &RouteExplanation::steps, &RouteExplanation::ai_exit);
VEXO_WIRE_FIELDS(DirectDnsStatus, &DirectDnsStatus::mode, &DirectDnsStatus::servers, &DirectDnsStatus::source,
                 &DirectDnsStatus::fallback, &DirectDnsStatus::note);

// The i32 tag, then the variant's one enumeration (none for custom).
template <>
struct WireCodec<DirectSource> {
  static DirectSource read(WireReader& r);
  static void write(WireWriter& w, const DirectSource& v);
};

}  // namespace vexo::bridge
