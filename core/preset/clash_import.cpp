#include "core/preset/clash_import.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "base/encoding/text.hpp"
#include "core/preset/rule_entry.hpp"
#include "core/records/text_filters.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::preset {

namespace {

using encoding::ascii_iequals;
using encoding::trim_white_space;
using engine::schema::YamlValue;
using records::WgError;

constexpr std::string_view kDefaultName = "Imported from Clash";
constexpr std::string_view kDescription = "Converted from a Clash classic YAML.";
constexpr std::string_view kNoRulesBlock = "missing or empty `rules:` block — not a Clash config";
constexpr std::string_view kNothingConverted = "no convertible rules in this YAML";

// Where the entry of a rule comes from.
enum class Source : std::uint8_t {
  Prefixed,          // the prefix and the payload
  LowerPrefixed,     // the prefix and the payload in lower case
  SuffixOrPrefixed,  // the payload when it is already a suffix entry, else prefixed
  Provider,          // the "url" of the rule provider the payload names
};

// One rule kind a preset can express, and the kind its entry must check as
// (the IP kinds take a network of either family).
struct KindRule {
  std::string_view kind;
  std::string_view prefix;
  Source source;
  RuleEntryKind entry_kind;
  RuleEntryKind other_kind;
};
constexpr std::array<KindRule, 11> kKinds = {{
    {"DOMAIN", "full:", Source::Prefixed, RuleEntryKind::FullDomain, RuleEntryKind::FullDomain},
    {"DOMAIN-SUFFIX", "domain:", Source::SuffixOrPrefixed, RuleEntryKind::DomainSuffix, RuleEntryKind::DomainSuffix},
    {"DOMAIN-KEYWORD", "keyword:", Source::Prefixed, RuleEntryKind::Keyword, RuleEntryKind::Keyword},
    {"DOMAIN-REGEX", "regexp:", Source::Prefixed, RuleEntryKind::Regex, RuleEntryKind::Regex},
    {"IP-CIDR", "", Source::Prefixed, RuleEntryKind::IpCidr, RuleEntryKind::IpCidr6},
    {"IP-CIDR6", "", Source::Prefixed, RuleEntryKind::IpCidr, RuleEntryKind::IpCidr6},
    {"GEOIP", "geoip:", Source::LowerPrefixed, RuleEntryKind::GeoIp, RuleEntryKind::GeoIp},
    {"GEOSITE", "geosite:", Source::Prefixed, RuleEntryKind::GeoSite, RuleEntryKind::GeoSite},
    {"DST-PORT", "port:", Source::Prefixed, RuleEntryKind::Port, RuleEntryKind::Port},
    {"PROCESS-NAME", "process:", Source::Prefixed, RuleEntryKind::ProcessName, RuleEntryKind::ProcessName},
    {"RULE-SET", "", Source::Provider, RuleEntryKind::ListUrl, RuleEntryKind::ListUrl},
}};

// One rule line taken apart. The target is empty when the line has none
// ("no-resolve" and "src" in its place are options, not targets).
struct RuleLine {
  std::string_view kind;
  std::string_view payload;
  std::string_view target;
  bool src = false;  // matches the source address: a preset cannot say that
};

bool is_logic_kind(std::string_view kind) {
  for (std::string_view k : {"AND", "OR", "NOT", "SUB-RULE"}) {
    if (ascii_iequals(kind, k)) return true;
  }
  return false;
}

// The offset of the parenthesis that closes the one at offset 0, or npos.
std::size_t closing_parenthesis(std::string_view text) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string_view after_comma(std::string_view text) {
  const auto comma = text.find(',');
  return comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
}

RuleLine split_rule(std::string_view text) {
  RuleLine line;
  const auto comma = text.find(',');
  line.kind = trim_white_space(text.substr(0, comma));
  const std::string_view remainder = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  std::string_view rest;
  if (is_logic_kind(line.kind) && remainder.starts_with('(')) {
    // The nested rules hold commas of their own.
    const auto close = closing_parenthesis(remainder);
    if (close == std::string_view::npos) {
      line.payload = remainder;
    } else {
      line.payload = remainder.substr(0, close + 1);
      rest = after_comma(remainder.substr(close + 1));
    }
  } else {
    line.payload = remainder.substr(0, remainder.find(','));
    rest = after_comma(remainder);
  }
  line.payload = trim_white_space(line.payload);

  const std::string_view target = trim_white_space(rest.substr(0, rest.find(',')));
  if (!target.empty() && !ascii_iequals(target, "no-resolve") && !ascii_iequals(target, "src")) {
    line.target = target;
  }
  for (std::string_view option : records::split_trimmed(after_comma(rest), U',')) {
    if (ascii_iequals(option, "src")) line.src = true;
  }
  return line;
}

// The action of a target; none for "PASS", which hands the decision on.
std::optional<RuleAction> target_action(std::string_view target) {
  if (ascii_iequals(target, "DIRECT")) return RuleAction::Direct;
  for (std::string_view reject : {"REJECT", "REJECT-DROP", "REJECT-NO-DROP"}) {
    if (ascii_iequals(target, reject)) return RuleAction::Block;
  }
  if (ascii_iequals(target, "PASS")) return std::nullopt;
  return RuleAction::Proxy;
}

const YamlValue* text_at(const YamlValue& mapping, std::string_view key) {
  const YamlValue* value = mapping.find(key);
  return value != nullptr && value->is_text() ? value : nullptr;
}

// Only a provider fetched over HTTP has a list a preset can name; the rule
// check then takes its URL only when it is https.
std::optional<std::string> provider_url(const YamlValue* providers, std::string_view name) {
  if (providers == nullptr) return std::nullopt;
  const YamlValue* provider = providers->find(name);
  if (provider == nullptr || !provider->is_mapping()) return std::nullopt;
  const YamlValue* type = text_at(*provider, "type");
  const YamlValue* url = text_at(*provider, "url");
  if (type == nullptr || !ascii_iequals(type->scalar_text(), "http")) return std::nullopt;
  if (url == nullptr || url->scalar_text().empty()) return std::nullopt;
  return url->scalar_text();
}

// The preset entry of a rule, when its kind converts and the entry checks
// as the kind it stands for.
std::optional<std::string> preset_entry(const RuleLine& line, const YamlValue* providers) {
  const KindRule* rule = nullptr;
  for (const KindRule& k : kKinds) {
    if (ascii_iequals(line.kind, k.kind)) rule = &k;
  }
  if (rule == nullptr) return std::nullopt;

  std::string entry;
  switch (rule->source) {
    case Source::Provider: {
      auto url = provider_url(providers, line.payload);
      if (!url) return std::nullopt;
      entry = *std::move(url);
      break;
    }
    case Source::SuffixOrPrefixed:
      if (classify_rule_entry(line.payload).kind == RuleEntryKind::DomainSuffix) {
        entry = line.payload;
      } else {
        entry = std::string(rule->prefix) + std::string(line.payload);
      }
      break;
    case Source::LowerPrefixed:
      entry = std::string(rule->prefix) + encoding::ascii_lower(line.payload);
      break;
    case Source::Prefixed:
      entry = std::string(rule->prefix) + std::string(line.payload);
      break;
  }
  const RuleEntryKind kind = classify_rule_entry(entry).kind;
  if (kind != rule->entry_kind && kind != rule->other_kind) return std::nullopt;
  return entry;
}

WgError yaml_failure(const engine::schema::ReadError& error) {
  return WgError::PresetParse("clash YAML: " + engine::schema::format_read_error(error));
}

}  // namespace

std::expected<PresetRecord, WgError> convert_clash_to_preset(std::string_view yaml,
                                                             std::optional<std::string_view> name) {
  auto root = engine::schema::parse_yaml(yaml);
  if (!root) return std::unexpected(yaml_failure(root.error()));
  if (auto merged = engine::schema::expand_merge_keys(*root); !merged) {
    return std::unexpected(yaml_failure(merged.error()));
  }
  const YamlValue* rules = root->find("rules");
  if (rules == nullptr || !rules->is_sequence()) {
    return std::unexpected(WgError::PresetParse(std::string(kNoRulesBlock)));
  }
  const YamlValue* providers = root->find("rule-providers");
  if (providers != nullptr && !providers->is_mapping()) providers = nullptr;

  PresetRecord record;
  const std::string_view given = name ? trim_white_space(*name) : std::string_view{};
  record.name = given.empty() ? kDefaultName : given;
  record.description = kDescription;
  record.geoip_url = kDefaultGeoipUrl;
  record.geosite_url = kDefaultGeositeUrl;
  record.default_action = PresetDefault::Direct;

  for (const YamlValue& item : rules->items()) {
    if (!item.is_text()) continue;
    const RuleLine line = split_rule(trim_white_space(item.scalar_text()));
    if (line.kind.empty()) continue;
    if (ascii_iequals(line.kind, "MATCH")) {
      // The line's second field is its target: MATCH,DIRECT.
      if (line.payload.empty()) continue;
      record.default_action = ascii_iequals(line.payload, "DIRECT") ? PresetDefault::Direct : PresetDefault::Proxy;
      // Nothing after the catch-all ever matches.
      break;
    }
    if (line.target.empty() || line.src) continue;
    const auto action = target_action(line.target);
    if (!action) continue;
    if (auto entry = preset_entry(line, providers)) record.rules.push_back(PresetRule{*std::move(entry), *action});
  }
  if (record.rules.empty()) return std::unexpected(WgError::PresetParse(std::string(kNothingConverted)));
  return record;
}

}  // namespace vexo::core::preset
