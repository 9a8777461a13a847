#pragma once
// Rule lines ("rules" entries, and the lines of classical rule providers):
// a kind, usually a payload, a target and optional flags, separated by
// commas, read into one Rule. Composite rules (AND, OR, NOT) keep their
// inner text unparsed; the router expands them.
//
// Also the completion of "rule-providers" entries before they are read as
// RuleProviderDef: the name, "interval" 0 and a "path" under "rules/".

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/config/config.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/config/providers.hpp"
#include "engine/config/reading.hpp"

namespace re2 {
class RE2;
}

namespace vexo::engine::config {

// ---------------------------------------------------------------- IP networks

using session::IpNetwork;
using session::parse_ip_network;

// ---------------------------------------------------------------- rule records

// First and last port; a range is never reversed.
struct PortRange {
  std::uint16_t start = 0;
  std::uint16_t end = 0;
  bool operator==(const PortRange&) const = default;
};

enum class RuleTransport : std::uint8_t { Tcp = 0, Udp = 1 };

struct DomainRule {
  std::string domain;
  bool operator==(const DomainRule&) const = default;
};
struct DomainSuffixRule {
  std::string suffix;
  bool operator==(const DomainSuffixRule&) const = default;
};
// The pattern is compiled when the line is read; rules compare by pattern.
struct DomainRegexRule {
  std::string pattern;
  std::shared_ptr<const re2::RE2> regex;
  bool operator==(const DomainRegexRule& o) const { return pattern == o.pattern; }
};
struct DomainKeywordRule {
  std::string keyword;
  bool operator==(const DomainKeywordRule&) const = default;
};
struct GeoIpRule {
  std::string country_code;
  bool no_resolve = false;
  bool operator==(const GeoIpRule&) const = default;
};
struct GeoSiteRule {
  std::string code;
  bool operator==(const GeoSiteRule&) const = default;
};
// "IP-CIDR" and "IP-CIDR6": the network's own family decides.
struct IpCidrRule {
  IpNetwork network;
  bool no_resolve = false;
  bool operator==(const IpCidrRule&) const = default;
};
struct SrcIpCidrRule {
  IpNetwork network;
  bool no_resolve = false;
  bool operator==(const SrcIpCidrRule&) const = default;
};
struct SrcPortRule {
  PortRange range;
  bool operator==(const SrcPortRule&) const = default;
};
struct DstPortRule {
  PortRange range;
  bool operator==(const DstPortRule&) const = default;
};
struct ProcessNameRule {
  std::string name;
  bool operator==(const ProcessNameRule&) const = default;
};
struct ProcessPathRule {
  std::string path;
  bool operator==(const ProcessPathRule&) const = default;
};
struct RuleSetRule {
  std::string provider;
  bool operator==(const RuleSetRule&) const = default;
};
struct MatchRule {
  bool operator==(const MatchRule&) const = default;
};
struct NetworkRule {
  RuleTransport transport = RuleTransport::Tcp;
  bool operator==(const NetworkRule&) const = default;
};
// AND, OR, NOT: the kind in the letter case of the line and the inner text.
struct Composite {
  std::string kind;
  std::string payload;
  bool operator==(const Composite&) const = default;
};

using RuleCondition = std::variant<DomainRule, DomainSuffixRule, DomainRegexRule, DomainKeywordRule, GeoIpRule,
                                   GeoSiteRule, IpCidrRule, SrcIpCidrRule, SrcPortRule, DstPortRule, ProcessNameRule,
                                   ProcessPathRule, RuleSetRule, MatchRule, NetworkRule, Composite>;

// One rule: what it matches and the outbound or group it sends to.
struct Rule {
  RuleCondition condition;
  std::string target;
  bool operator==(const Rule&) const = default;
};

// The kind text of a rule: "DOMAIN", ..., "IP-CIDR" for both IP-CIDR
// spellings, the composite's kind as written.
std::string rule_kind_text(const Rule& rule);
// The rule as a line: kind, payload (left out for MATCH), target and
// "no-resolve" where set.
std::string format_rule(const Rule& rule);

// ---------------------------------------------------------------- reading

// The second stage of the line reader: the kind is compared exactly, except
// that AND, OR and NOT are taken in any letter case (kept as written), as
// the line reader detects them; DOMAIN-REGEX patterns ignore letter case.
// Fails with "unsupported rule type: KIND", "invalid port: PAYLOAD",
// "invalid network type: PAYLOAD, expected TCP or UDP", the IpNet error of
// parse_ip_network, or the pattern compiler's text (InvalidConfig).
std::expected<Rule, EngineError> parse_rule(std::string_view kind, std::string_view payload, std::string_view target,
                                            std::span<const std::string> options = {});

// One rule line. A line whose first field is AND, OR or NOT in any letter
// case is composite (its payload runs from the first to the last comma);
// fails with "composite rule needs at least 2 commas: LINE" and "invalid
// rule line: LINE" (no comma), else as parse_rule.
std::expected<Rule, EngineError> parse_composite_rule_text(std::string_view line);

// The conversion's reading of one line: any error becomes InvalidConfig
// carrying the error's full display text.
std::expected<Rule, EngineError> read_rule_line(std::string_view line);

// Every line in order; the first that fails ends the reading.
std::expected<std::vector<Rule>, EngineError> read_rule_lines(std::span<const std::string> lines);

// ---------------------------------------------------------------- rule providers

// Sets "name" to `name` (replacing any), adds "interval" 0 when the key is
// absent, and when "path" is absent adds "rules/" + the lower-case hex MD5
// of the "url" text (or of the name when "url" is absent or not text).
void complete_rule_provider(YamlValue& mapping, std::string_view name);

// "rules/" + hex MD5 of `source`.
std::string rule_provider_path(std::string_view source);

// One "rule-providers" entry: completed, then read. Reading errors are
// worded by entry_parse_error; an http provider whose URL does not parse
// fails with "error while parsing NAME: `url` is not a valid URL: REASON".
// Either is then wrapped as "invalid rule provider NAME: " + its display.
std::expected<RuleProviderDef, EngineError> convert_rule_provider(std::string_view name, YamlValue mapping);

std::expected<std::map<std::string, RuleProviderDef>, EngineError> convert_rule_providers(
    const NamedSections& providers);

}  // namespace vexo::engine::config
