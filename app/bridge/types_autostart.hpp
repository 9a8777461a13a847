#pragma once
// The automatic group's values as the UI reads and writes them: a group
// key's memory, the delay samples it records, the member lists of a
// balancer and of an automatic group, and the members a prune keeps.
// Layout, equality, hash and text form: value_codec.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/bridge/types_tunnel.hpp"
#include "app/bridge/value_codec.hpp"

// BalancerMember and AutoBalancerMember, generated from
// core/bridge/api_records.txt with the core's copy.
#include "app/bridge/types_autostart.generated.hpp"

namespace vexo::app::bridge {

// One member's last delay and throughput figures (milliseconds since the
// Unix epoch for the times).
struct MemberMeasurement {
  std::string member;
  std::optional<std::uint32_t> ping_ms;
  std::optional<std::uint64_t> ping_at_ms;
  std::optional<std::uint64_t> speed_bps;
  std::optional<std::uint64_t> speed_at_ms;
  bool operator==(const MemberMeasurement&) const = default;
};
VEXO_UI_RECORD(MemberMeasurement, member, ping_ms, ping_at_ms, speed_bps, speed_at_ms);

// What the automatic group keeps under one group key; measurements in
// ascending byte order of the member name.
struct KeyMemory {
  bool only_marked = false;
  std::vector<std::string> marked;
  std::vector<MemberMeasurement> measured;
  bool operator==(const KeyMemory&) const = default;
};
VEXO_UI_RECORD(KeyMemory, only_marked, marked, measured);

// One delay the UI measured; the delay crosses as a 4-byte integer.
struct PingSample {
  std::string member;
  std::int32_t delay_ms = 0;
  std::uint64_t at_ms = 0;
  bool operator==(const PingSample&) const = default;
};
VEXO_UI_RECORD(PingSample, member, delay_ms, at_ms);

// A tunnel joining an automatic group: its name and engine configuration;
// the same two texts as a server to test, which is what the call wrappers
// take.
using AutoGroupMemberLink = SubscriptionEntry;

// A group key and the members whose memory a prune keeps.
struct AutoMemoryKeep {
  std::string key;
  std::vector<std::string> members;
  bool operator==(const AutoMemoryKeep&) const = default;
};
VEXO_UI_RECORD(AutoMemoryKeep, key, members);

// The prune call's argument: each (key, members) in the same wire layout.
inline std::vector<std::pair<std::string, std::vector<std::string>>> prune_argument(
    const std::vector<AutoMemoryKeep>& keep) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  out.reserve(keep.size());
  for (const auto& k : keep) out.emplace_back(k.key, k.members);
  return out;
}

}  // namespace vexo::app::bridge
