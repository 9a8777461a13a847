#pragma once
// Small routines that turn the core's records into the bridge API's
// records, engine-configuration values or texts, and small questions asked
// of presets: which geo sources they use, how a route explanation's step or
// a found secret crosses the bridge, which members of an automatic group get
// a server lookup. None fails; helpers of other areas come in as parameters.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// RedactionTarget, what the API hands the UI to redact: the value and its
// kind's name (generated from core/bridge/api_records.txt).
#include "core/records/preset_records.generated.hpp"
#include "core/records/preset_file.hpp"
#include "core/records/proxy_mapping.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::records {

// True when some rule's entry is a geosite entry by the check (the walk
// stops there); a preset without rules gives false.
bool preset_uses_geosite(std::span<const FileRule> rules, const RuleEntryCheck& check);

// "geoip_dat_url" as written when it is set and not blank after trimming.
std::optional<std::string> geoip_dat_url_of(const PresetFile& file);

// Every preset's "geoip_url" and "geosite_url" as they are (empty ones too)
// and its "geoip_dat_url" when geoip_dat_url_of gives one; each once.
std::set<std::string> geo_urls_of_presets(std::span<const PresetFile> presets);

// The same entry with the action as its name.
FileRule rule_with_action_name(const PresetRule& rule);

// The kinds of secret a configuration may hold, in their fixed order.
enum class SecretKind : std::uint8_t { Server, Uuid, Password, Key, ShortId, Path, SubUrl, Link };
// "server", "uuid", "password", "key", "short-id", "path", "sub-url", "link".
std::string_view secret_kind_name(SecretKind kind);

struct FoundSecret {
  std::string value;
  SecretKind kind = SecretKind::Server;
};
RedactionTarget redaction_target_record(const FoundSecret& secret);

// Why a route explanation took a step, in the fixed order.
enum class RouteReason : std::uint8_t {
  IpRuleForDomain,
  MrsList,
  NotDownloaded,
  ProcessRule,
  PortNotGiven,
  UnreadableData,
  ConnectionRule,
  DecidedAfterLookup,
};
// "ip_rule_for_domain", "mrs_list", "not_downloaded", "process_rule",
// "port_not_given", "unreadable_data", "connection_rule",
// "decided_after_lookup".
std::string_view route_reason_name(RouteReason reason);

struct RouteStep {
  RouteReason reason = RouteReason::IpRuleForDomain;
  std::uint64_t number = 0;
};
// A step as the API passes it.
struct ApiRouteStep {
  std::string reason;
  std::uint32_t number = 0;
  bool operator==(const ApiRouteStep&) const = default;
};
// The number is held at 4294967295 when it is larger.
ApiRouteStep route_explanation_step(const RouteStep& step);
// The explanation's own rule index, held the same way.
std::optional<std::uint32_t> route_rule_index(std::optional<std::uint64_t> index);

// A YAML sequence of the bytes as non-negative integers.
engine::schema::YamlValue reserved_bytes_as_integers(std::span<const std::uint8_t> bytes);

// A member the download check cut, with what it had received.
struct CutMember {
  std::string name;
  std::uint64_t kilobytes = 0;
};
// "m1 512 KB".
std::string download_cut_item_text(const CutMember& member);

// Starts one lookup per member whose "server" is a text, in member order,
// through `start` (which resolves that name with the group's shared
// resolver and returns the task's handle); a member without such a server
// gets no handle. The result has one place per member.
template <class Start>
auto start_member_server_lookups(std::span<const engine::schema::YamlValue> members, Start&& start)
    -> std::vector<std::optional<std::invoke_result_t<Start&, const std::string&>>> {
  std::vector<std::optional<std::invoke_result_t<Start&, const std::string&>>> handles;
  handles.reserve(members.size());
  for (const auto& member : members) {
    if (const std::string* server = member_server_name(member)) {
      handles.emplace_back(start(*server));
    } else {
      handles.emplace_back(std::nullopt);
    }
  }
  return handles;
}

// The cleaned display form of one subscription body line, at most `limit`
// characters, empty when nothing is left to show.
using NoticeLineText = std::function<std::string(std::string_view line, std::size_t limit)>;
inline constexpr std::size_t kNoticeLineLimit = 100;
// The next line whose cleaned form is not empty; `remaining` moves past
// every line looked at. None when the lines run out.
std::optional<std::string> next_notice_line(std::span<const std::string_view>& remaining, const NoticeLineText& clean);

// False for exactly "DIRECT" and "REJECT".
bool is_named_outbound(std::string_view name);

}  // namespace vexo::core::records
