#pragma once
// The stored preset document: one YAML mapping per preset in the state
// folder's "presets" folder, also the form of downloaded presets, catalogue
// assets and the preset a subscription installs.
//
// A document holds its rules twice: "rules" (one ordered list, each rule
// naming its action) and the legacy copy older versions read ("route_order",
// "exceptions" and the six per-action lists). Reading is strict (one
// document, forms and widths checked, a key given twice refused) but ignores
// unknown keys, so documents of newer versions stay readable.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// PresetSummary, the list entry of a stored preset (built by
// preset::preset_summary), generated from core/bridge/api_records.txt with
// the UI's copy: the bridge writes its fields in order.
#include "core/records/preset_file.generated.hpp"

namespace vexo::core::records {

// The rule actions in the fixed order the legacy copy relies on.
enum class RuleAction : std::uint8_t { Block = 0, Direct = 1, Proxy = 2 };
inline constexpr RuleAction kRuleActions[] = {RuleAction::Block, RuleAction::Direct, RuleAction::Proxy};
// "block", "direct", "proxy".
std::string_view action_name(RuleAction action);
// The action of an exact name (case-sensitive, no trimming), else none.
std::optional<RuleAction> action_of_name(std::string_view name);

// A rule with a typed action.
struct PresetRule {
  std::string entry;
  RuleAction action = RuleAction::Proxy;
  bool operator==(const PresetRule&) const = default;
};

// One rule as the document holds it: the action stays a text, so a document
// may name an action this version does not know.
struct FileRule {
  std::string entry;
  std::string action;
  bool operator==(const FileRule&) const = default;
};

// The action for traffic that matches no rule ("direct" or "proxy").
enum class PresetDefault : std::uint8_t { Direct = 0, Proxy = 1 };

struct PresetDns {
  // Fixed answers by host name, kept in byte order of the names.
  std::map<std::string, std::string> hosts;
  std::vector<std::string> remote;
  std::vector<std::string> direct;
  bool prefer_connection_dns = false;
  bool ai_via_comss = false;
  bool operator==(const PresetDns&) const = default;
};

// The preset came from the built-in catalogue.
struct CatalogOrigin {
  std::string id;
  std::uint32_t version = 0;
  bool operator==(const CatalogOrigin&) const = default;
};

// The preset came from a subscription's routing profile.
struct SubscriptionOrigin {
  std::string id;
  std::optional<std::uint64_t> last_updated;
  std::string fingerprint;
  bool operator==(const SubscriptionOrigin&) const = default;
};

struct PresetFile {
  std::string name;
  std::string description;
  std::optional<std::string> source_url;
  // Seconds since the Unix epoch.
  std::optional<std::uint64_t> last_updated;
  std::optional<CatalogOrigin> catalog;
  std::optional<SubscriptionOrigin> subscription;
  std::optional<std::vector<std::string>> route_order;  // legacy copy
  PresetDefault default_action = PresetDefault::Proxy;
  std::string geoip_url;
  std::string geosite_url;
  // Absent (or null) means "use the legacy copy"; the writer of a preset
  // always sets it, to an empty list when there are no rules.
  std::optional<std::vector<FileRule>> rules;
  std::vector<FileRule> exceptions;  // legacy copy
  std::vector<std::string> block;    // legacy copy, entries as written
  std::vector<std::string> direct;
  std::vector<std::string> proxy;
  std::vector<std::string> block_ports;  // legacy copy, "443" or "1000-2000"
  std::vector<std::string> direct_ports;
  std::vector<std::string> proxy_ports;
  PresetDns dns;
  std::optional<std::string> geoip_dat_url;
  bool resolve_unmatched = false;
  bool operator==(const PresetFile&) const = default;
};

// A catalogue asset's one extra top-level key.
struct CatalogVersion {
  std::optional<std::uint32_t> catalog_version;
  bool operator==(const CatalogVersion&) const = default;
};

// The failure names the key or the expected form and, where the YAML reader
// knows it, the place: "default: unknown variant `block`, expected `direct`
// or `proxy` at line 2, column 10".
std::expected<PresetFile, std::string> decode_preset_file(std::string_view yaml);
// Every other key is ignored.
std::expected<CatalogVersion, std::string> decode_catalog_version(std::string_view yaml);
// Keys in table order, conditional keys only when they hold, absent
// optionals as null; texts that would read back as something else are
// quoted. Fails only on text that is not UTF-8.
std::expected<std::string, std::string> encode_preset_file(const PresetFile& file);

// The legacy copy's per-action lists, viewed.
struct LegacyLists {
  std::span<const std::string> block;
  std::span<const std::string> direct;
  std::span<const std::string> proxy;
  std::span<const std::string> block_ports;
  std::span<const std::string> direct_ports;
  std::span<const std::string> proxy_ports;
};
LegacyLists legacy_lists_of(const PresetFile& file);

// The ordered rules of a legacy copy: the exceptions, then for each action
// in the group order its entries followed by its ports (as "port:" entries).
// The group order is the route order's action names, each once, then the
// missing ones in the order block, direct, proxy. An exception naming
// another action fails: "exceptions #2: unknown action".
std::expected<std::vector<FileRule>, std::string> expand_legacy_rules(
    const std::optional<std::vector<std::string>>& route_order, std::span<const FileRule> exceptions,
    const LegacyLists& lists);

// The kind of one preset rule entry, as the preset store's check gives it.
// Every case holds one text: the category, country code, network, domain,
// keyword, pattern, URL, process name or port of the entry, or for Invalid
// the reason it was refused ("entry contains a comma").
enum class RuleEntryKind : std::uint8_t {
  GeoSite,
  GeoIp,
  IpCidr,
  IpCidr6,
  DomainSuffix,
  FullDomain,
  Keyword,
  Regex,
  ListUrl,
  ProcessName,
  Port,
  Invalid,
};
struct RuleEntry {
  RuleEntryKind kind = RuleEntryKind::Invalid;
  std::string value;
  bool valid() const { return kind != RuleEntryKind::Invalid; }
  bool operator==(const RuleEntry&) const = default;
};
// The check itself belongs to the preset store, above these records; the
// routines here take it as a parameter.
using RuleEntryCheck = std::function<RuleEntry(std::string_view entry)>;

}  // namespace vexo::core::records
