#pragma once
// The provider definitions of "proxy-providers", "rule-providers" and
// "inbound-providers": each a mapping whose "type" picks the record.
//
// A provider's name is its key in the providers mapping; the conversion
// writes it into the entry's "name" before a loader runs, so the loaders
// and their messages use that entry. The records themselves never hold it.
// A proxy provider's "health-check" is the HealthCheck of the group records.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/config/config.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/config/proxy_group.hpp"
#include "engine/config/reading.hpp"

namespace vexo::engine::config {

// ---------------------------------------------------------------- proxy providers

// "type": "http"
struct OutboundHttpProvider {
  std::string url;
  std::uint64_t interval = 0;
  std::string path;
  HealthCheck health_check;  // read_health_check
  bool operator==(const OutboundHttpProvider&) const = default;
};

// "type": "file"
struct OutboundFileProvider {
  std::string path;
  std::optional<std::uint64_t> interval;
  HealthCheck health_check;  // read_health_check
  bool operator==(const OutboundFileProvider&) const = default;
};

using OutboundProxyProviderDef = std::variant<OutboundHttpProvider, OutboundFileProvider>;

// The record alone: "type", then that kind's keys. Errors name the key.
ReadResult<OutboundProxyProviderDef> read_outbound_proxy_provider_def(const YamlValue& entry);

// One "proxy-providers" entry with its "name" set. Fails with "missing field
// `name` in outbound proxy provider" when "name" is missing or not text, a
// reading error worded by entry_parse_error, and "error while parsing NAME:
// `url` is not a valid URL: REASON" for an http provider whose URL does not
// parse (the URL itself is not quoted: it often carries an access token).
std::expected<OutboundProxyProviderDef, EngineError> load_proxy_provider_def(const YamlValue& entry);

// Step of the conversion: every entry gets its key as "name" and is loaded;
// the first failure is "invalid proxy provider NAME: " + its display text.
std::expected<std::map<std::string, OutboundProxyProviderDef>, EngineError> convert_proxy_providers(
    const NamedSections& providers);

// ---------------------------------------------------------------- rule providers

enum class RuleSetBehavior : std::uint8_t { Domain = 0, Ipcidr = 1, Classical = 2 };
enum class RuleSetFormat : std::uint8_t { Yaml = 0, Text = 1, Mrs = 2 };
// "domain", "ipcidr", "classical".
std::string_view rule_set_behavior_text(RuleSetBehavior behavior);
// "yaml", "text", "mrs".
std::string_view rule_set_format_text(RuleSetFormat format);
ReadResult<RuleSetBehavior> read_rule_set_behavior(const YamlValue& value);
ReadResult<RuleSetFormat> read_rule_set_format(const YamlValue& value);

// "type": "http"
struct HttpRuleProvider {
  std::string url;
  std::uint64_t interval = 0;
  RuleSetBehavior behavior = RuleSetBehavior::Domain;
  std::string path;
  std::optional<RuleSetFormat> format;
  std::optional<std::vector<std::string>> inline_rules;  // alias "payload"
  bool operator==(const HttpRuleProvider&) const = default;
};

// "type": "file"
struct FileRuleProvider {
  std::string path;
  std::optional<std::uint64_t> interval;
  RuleSetBehavior behavior = RuleSetBehavior::Domain;
  std::optional<RuleSetFormat> format;
  std::optional<std::vector<std::string>> inline_rules;  // alias "payload"
  bool operator==(const FileRuleProvider&) const = default;
};

// "type": "inline"
struct InlineRuleProvider {
  std::string path;
  RuleSetBehavior behavior = RuleSetBehavior::Domain;
  std::vector<std::string> inline_rules;  // alias "payload"
  bool operator==(const InlineRuleProvider&) const = default;
};

using RuleProviderDef = std::variant<HttpRuleProvider, FileRuleProvider, InlineRuleProvider>;

// The record alone, as the mapping stands (no completion). Errors name the key.
ReadResult<RuleProviderDef> read_rule_provider_def(const YamlValue& entry);

// The rule texts of a rule set in the "yaml" format: a mapping whose
// "payload" (required) is a list of text; other keys are ignored.
ReadResult<std::vector<std::string>> read_yaml_rule_set(const YamlValue& document);

// ---------------------------------------------------------------- inbound providers

// "type": "http"
struct InboundHttpProvider {
  std::string url;
  std::uint64_t interval = 0;
  std::string path;
  bool operator==(const InboundHttpProvider&) const = default;
};

// "type": "file"
struct InboundFileProvider {
  std::string path;
  std::optional<std::uint64_t> interval;
  bool operator==(const InboundFileProvider&) const = default;
};

using InboundProviderDef = std::variant<InboundHttpProvider, InboundFileProvider>;

ReadResult<InboundProviderDef> read_inbound_provider_def(const YamlValue& entry);

// One "inbound-providers" entry with its "name" set. Fails with "missing
// field `name` in inbound provider", "inbound provider NAME: " + the
// reader's message, or "inbound provider NAME: `url` is not a valid URL:
// REASON".
std::expected<InboundProviderDef, EngineError> load_inbound_provider_def(const YamlValue& entry);

// Step of the conversion; the first failure is "invalid inbound provider
// NAME: " + its display text.
std::expected<std::map<std::string, InboundProviderDef>, EngineError> convert_inbound_providers(
    const NamedSections& providers);

// ---------------------------------------------------------------- shared helpers

// Puts `name` into the mapping's "name" entry (replacing any value it had).
// A value that is not a mapping is left as it is.
void set_entry_name(YamlValue& entry, std::string_view name);

// Why a provider URL cannot be used: an absolute URL (scheme first) that
// parses; http and https also need a host. Empty when it is fine. Never
// quotes the URL.
std::optional<std::string> provider_url_problem(std::string_view url);

}  // namespace vexo::engine::config
