#pragma once
// One entry of "proxy-groups": the union OutboundGroupProtocol chosen by the
// entry's "type", and HealthCheck, the periodic delay test of a proxy
// provider ("health-check").
//
// Groups are plain data: what each kind does with its members belongs to
// the group outbounds. Keys a record does not list ("hidden", "timeout",
// "filter", ...) are dropped. A group is always a mapping; HealthCheck also
// takes the list form with all four values.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/session/engine_error.hpp"
#include "engine/config/reading.hpp"

namespace vexo::engine::config {

// What every group has: its name and where its members come from (the
// proxies it lists, the providers it uses).
struct GroupMembers {
  std::string name;
  std::optional<std::vector<std::string>> proxies;
  std::optional<std::vector<std::string>> use;
  bool operator==(const GroupMembers&) const = default;
};

// What the groups that test their members periodically share.
struct TestedGroup : GroupMembers {
  std::string url;
  std::uint64_t interval = 0;  // given as an integer or as decimal text
  std::optional<bool> lazy;
  bool operator==(const TestedGroup&) const = default;
};

// "type": "relay"
struct OutboundGroupRelay : GroupMembers {
  std::optional<std::string> icon;
  std::optional<std::string> url;
  bool operator==(const OutboundGroupRelay&) const = default;
};

// "type": "url-test"
struct OutboundGroupUrlTest : TestedGroup {
  std::optional<std::uint16_t> tolerance;
  std::optional<std::string> icon;
  bool operator==(const OutboundGroupUrlTest&) const = default;
};

// "type": "fallback"
struct OutboundGroupFallback : TestedGroup {
  std::optional<std::string> icon;
  bool operator==(const OutboundGroupFallback&) const = default;
};

enum class LoadBalanceStrategy : std::uint8_t { ConsistentHashing = 0, RoundRobin = 1, StickySession = 2 };
// "consistent-hashing", "round-robin", "sticky-session".
std::string_view load_balance_strategy_text(LoadBalanceStrategy strategy);
ReadResult<LoadBalanceStrategy> read_load_balance_strategy(const YamlValue& value);

// "type": "load-balance"
struct OutboundGroupLoadBalance : TestedGroup {
  std::optional<LoadBalanceStrategy> strategy;
  std::optional<std::string> icon;
  bool operator==(const OutboundGroupLoadBalance&) const = default;
};

// "type": "smart": chooses members from the statistics it keeps.
struct OutboundGroupSmart : GroupMembers {
  std::optional<bool> udp;
  std::optional<bool> lazy;
  std::optional<std::string> icon;
  std::optional<std::string> url;
  std::optional<std::uint32_t> max_retries;
  std::optional<double> site_stickiness;
  std::optional<double> bandwidth_weight;
  bool operator==(const OutboundGroupSmart&) const = default;
};

// "type": "select": the member is chosen through the control API.
struct OutboundGroupSelect : GroupMembers {
  std::optional<bool> udp;
  std::optional<std::string> url;
  std::optional<std::string> icon;
  bool operator==(const OutboundGroupSelect&) const = default;
};

// "type": "vexo-auto": the engine's automatic group, which measures its
// members and keeps the best one.
struct OutboundGroupVexoAuto : GroupMembers {
  // The group's identity: the core files what it remembers of the group
  // (measurements, marks, last good member, restriction) under it.
  std::optional<std::string> key;
  // The member to prefer.
  std::optional<std::string> prefer;
  // The members the group is restricted to.
  std::optional<std::vector<std::string>> only;
  std::optional<std::string> url;
  std::optional<std::string> icon;
  std::optional<bool> udp;
  bool operator==(const OutboundGroupVexoAuto&) const = default;
};

// The "type" texts in union order (matched exactly, no aliases).
inline constexpr std::array<std::string_view, 7> kGroupTypes{
    "relay", "url-test", "fallback", "load-balance", "smart", "select", "vexo-auto",
};

// Alternatives in the order of kGroupTypes.
using OutboundGroupProtocol =
    std::variant<OutboundGroupRelay, OutboundGroupUrlTest, OutboundGroupFallback, OutboundGroupLoadBalance,
                 OutboundGroupSmart, OutboundGroupSelect, OutboundGroupVexoAuto>;

// The "type" text of the group.
std::string_view group_type(const OutboundGroupProtocol& group);
// The group's name.
const std::string& group_name(const OutboundGroupProtocol& group);

// A proxy provider's "health-check".
struct HealthCheck {
  bool enable = false;
  std::string url;
  std::uint64_t interval = 0;  // an integer only; text is refused
  std::optional<bool> lazy;
  bool operator==(const HealthCheck&) const = default;
};

// A mapping, or the list [enable, url, interval, lazy] with all four values
// (null for an unset "lazy").
ReadResult<HealthCheck> read_health_check(const YamlValue& value);

// Reads one entry as the union: "type" (wherever it stands) picks the
// record, then the entry's keys are read as that record. Errors name the
// key and carry the position; none quotes the entry.
ReadResult<OutboundGroupProtocol> read_outbound_group_protocol(const YamlValue& entry);

// The group reader: fails with "missing field `name` in outbound proxy
// grouop" when "name" is missing or not a text; any other failure names the
// entry (entry_parse_error).
std::expected<OutboundGroupProtocol, EngineError> parse_proxy_group(const YamlValue& entry);

// The debug form of a YAML value in conversion errors: String("G"),
// Number(5), Bool(true), Null; a sequence or a mapping shows only its size,
// so nothing nested (a secret given in the wrong place) reaches a message.
std::string yaml_debug_form(const YamlValue& value);

// Reads the "proxy-groups" entries in list order. Each group's name is
// appended to `proxy_names` and the group stored under it in `groups`; a
// later group of the same name replaces the earlier one and its name is
// appended again. Stops at the first failing entry: "proxy group name
// missing" when it has no "name" key, else "proxy group: " + the name's
// debug form + ": " + the reader's error as displayed. What was stored
// before the failure stays; the caller discards it with the conversion.
std::expected<void, EngineError> convert_proxy_group(std::span<const YamlValue> entries,
                                                     std::vector<std::string>& proxy_names,
                                                     std::map<std::string, OutboundGroupProtocol>& groups);

}  // namespace vexo::engine::config
