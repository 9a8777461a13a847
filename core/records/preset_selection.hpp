#pragma once
// Small decisions that the preset store, the subscription and share-link
// readers, the configuration builder, the geo cache and the engine adapter
// share: which rule names the home country, which resolved addresses a
// direct subscription fetch may use, which outbound of a JSON document is a
// proxy, what identifies a server entry, which query pairs count and how
// they are written, which URL plays which geo role, which route is the
// default route. All pure; helpers of other areas come in as parameters.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/records/enums.hpp"
#include "core/records/ip_addresses.hpp"
#include "core/records/preset_file.hpp"
#include "engine/schema/yaml_value.hpp"
#include "platform/route_table.hpp"

namespace vexo::core::records {

// The code of the first direct rule whose entry, trimmed, is "geoip:"
// (exact case) and a two-byte rest (trimmed again); none when no rule is.
std::optional<std::string> home_country_rule_code(std::span<const PresetRule> rules);

// "DOMAIN,<name>,DIRECT" for each exact name, then "DOMAIN-SUFFIX,<name>,DIRECT"
// for each suffix, names unchanged.
std::vector<std::string> direct_domain_rule_lines(std::span<const std::string> exact_names,
                                                  std::span<const std::string> suffixes);

// Drops 0.0.0.0, 255.255.255.255, 10/8, 127/8, 172.16/12, 192.168/16,
// 169.254/16, 198.18/15 and 224/4; the rest pass in their order.
std::vector<Ipv4Bytes> public_ipv4_only(std::span<const Ipv4Bytes> addresses);

// An outbound of a sing-box or xray document is a proxy unless its kind
// ("protocol" when a text, else "type") is a built-in one ("freedom",
// "direct", "selector", ...); one without a kind is not.
bool is_proxy_outbound(const nlohmann::json& outbound);

// False for a balancer entry ("clash-balancer://...").
bool is_plain_server_link(std::string_view link);

// The display text of a YAML value: a number's digits, a text trimmed, a
// flag as "true"/"false", a sequence's item texts joined by ","; empty for
// null, a mapping or no value.
std::string yaml_value_text(const engine::schema::YamlValue* value);

// The first non-empty of "uuid", "password", "private-key" as display text,
// else empty.
std::string entry_credential(const engine::schema::YamlValue& entry);

struct QueryPair {
  std::string key;
  std::string value;
  bool operator==(const QueryPair&) const = default;
};
// A pair whose trimmed value is empty stays only when its key may stay blank.
bool keep_query_pair(const QueryPair& pair, std::span<const std::string_view> may_stay_blank);
// Every byte other than an ASCII letter or digit written as "%XX"
// (upper-case hex).
std::string percent_encode_all(std::string_view text);
// "key=value" with the value through percent_encode_all.
std::string query_pair_text(const QueryPair& pair);
// "key=value\n".
std::string key_value_line(std::string_view key, std::string_view value);
std::string key_value_line(std::string_view key, std::uint64_t value);

// The entries the check accepts, in order; each refused entry adds the note
// "<list>: <entry>" (the refusal's own message is not kept).
std::vector<std::string> rule_entry_notes(std::string_view list_name, std::span<const std::string> entries,
                                          std::vector<std::string>& notes, const RuleEntryCheck& check);

// Whether a stored preset is another preset of the subscription being
// installed (so the install replaces it): its subscription origin has the
// given id and its own id is not the installed one. Without an id, or with a
// blank one, nothing qualifies: the user's own presets have no origin and
// must never be taken for a subscription's.
bool other_preset_of_subscription(std::string_view stored_id, const std::optional<SubscriptionOrigin>& stored_origin,
                                  std::optional<std::string_view> subscription_id, std::string_view installing_id);

struct TaggedSource {
  std::string url;
  SourceRole role = SourceRole::Geosite;
  bool operator==(const TaggedSource&) const = default;
};
// Every URL tagged List.
std::vector<TaggedSource> tag_rule_list_sources(std::span<const std::string> urls);
// The geo cache's role of a URL among the stored presets (none when no
// preset names it).
using SourceRoleLookup =
    std::function<std::optional<SourceRole>(std::string_view url, std::span<const PresetFile> presets)>;
// Each URL with the role the lookup gives, Geosite when it gives none.
std::vector<TaggedSource> tag_geo_sources(std::span<const std::string> urls, std::span<const PresetFile> presets,
                                          const SourceRoleLookup& role_of);

struct DefaultRouteChoice {
  platform::RouteEntry row;
  std::uint32_t metric = 0;
};
// What the interface pinning reports when no row qualifies.
inline constexpr std::string_view kNoDefaultRouteText = "no IPv4 default route with NextHop found";
// Of the IPv4 rows towards 0.0.0.0/0 with a next hop other than 0.0.0.0,
// the one with the lowest metric (the first of equals); a row without a
// metric counts as 0.
std::optional<DefaultRouteChoice> default_route_choice(std::span<const platform::RouteEntry> rows);

}  // namespace vexo::core::records
