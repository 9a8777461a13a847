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

// BalancerMember, AutoBalancerMember, KeyMemory with its MemberMeasurement,
// generated from core/bridge/api_records.txt with the core's copy.
#include "app/bridge/types_autostart.generated.hpp"

namespace vexo::app::bridge {

// One delay the UI measured; the delay crosses as a 4-byte integer. Kept
// here (api_records.txt says "ui by hand"): the UI's delay is an i32 that
// the core reads as a u32, and the UI sends -1 as ffffffff.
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
