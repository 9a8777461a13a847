#pragma once
// The values of the route explanation and of the direct-DNS status.
// Included at the end of wire_types.hpp. The records and enumerations are
// generated from core/bridge/api_records.txt with the UI's copy, with their
// wire field lists; DirectSource keeps the core's own form (a tag and the
// fields of the variant it names) and its WireCodec.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge/wire_types.hpp"

// RouteStep (a rule the explanation could not decide offline, or the lookup
// after the last rule), RouteExplanation (the deciding rule, absent when
// none matched; "block", "direct" or "proxy"; the steps; whether the target
// left through the AI-service exit), NetworkKind and FallbackReason.
#include "core/bridge/types_route.1.generated.hpp"

namespace vexo::bridge {

// Where the DNS servers of direct traffic came from: the network (of a
// kind), the region's resolvers (for a reason), or the user's own list.
struct DirectSource {
  enum class Tag : std::uint8_t { Network = 0, Fallback = 1, Custom = 2 };
  Tag tag = Tag::Fallback;
  NetworkKind kind = NetworkKind::Wifi;                // Network only; the first value otherwise
  FallbackReason reason = FallbackReason::Unreadable;  // Fallback only
  bool operator==(const DirectSource&) const = default;
};

// The i32 tag, then the variant's one enumeration (none for custom).
template <>
struct WireCodec<DirectSource> {
  static DirectSource read(WireReader& r);
  static void write(WireWriter& w, const DirectSource& v);
};

}  // namespace vexo::bridge

// DirectDnsStatus.
#include "core/bridge/types_route.2.generated.hpp"
#include "core/bridge/types_route.wire.generated.hpp"
