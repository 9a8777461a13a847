#include "engine/config/providers.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>
#include <type_traits>

namespace vexo::engine::config {

namespace {

// The entry is one flat mapping; only nested records take the list form.
constexpr RecordOptions kEntry{.null_is_empty = false};

constexpr std::array<std::string_view, 2> kHttpOrFile{"http", "file"};
constexpr std::array<std::string_view, 3> kRuleProviderTypes{"http", "file", "inline"};
constexpr std::array<std::string_view, 3> kBehaviors{"domain", "ipcidr", "classical"};
constexpr std::array<std::string_view, 3> kFormats{"yaml", "text", "mrs"};

template <class E, std::size_t N>
ReadResult<E> read_enum(const YamlValue& value, const std::array<std::string_view, N>& texts, std::string_view form) {
  if (!value.is_text()) {
    return std::unexpected(
        ReadError{fmt::format("invalid type: {}, expected {} as a text", value.describe(), form), value.mark()});
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == value.scalar_text()) return static_cast<E>(i);
  }
  return std::unexpected(
      ReadError{fmt::format("unknown variant `{}`, expected one of {}", value.scalar_text(), backquoted_list(texts)),
                value.mark()});
}

// The keys the provider records share, each written once; a file provider
// may leave its "interval" out.
template <class R>
constexpr auto kUrl = required("url", &R::url, read_text);
template <class R>
constexpr auto kInterval = required("interval", &R::interval, read_u64);
template <class R>
constexpr auto kFileInterval = optional("interval", &R::interval, read_u64);
template <class R>
constexpr auto kPath = required("path", &R::path, read_text);
template <class R>
constexpr auto kHealthCheck = required("health-check", &R::health_check, read_health_check);
template <class R>
constexpr auto kBehavior = required("behavior", &R::behavior, read_rule_set_behavior);
template <class R>
constexpr auto kFormat = optional("format", &R::format, read_rule_set_format);
template <class R>
constexpr auto kInlineRules = optional("inline_rules", &R::inline_rules, read_text_list).alias("payload");

using ProxyHttp = OutboundHttpProvider;
using ProxyFile = OutboundFileProvider;
using RuleHttp = HttpRuleProvider;
using RuleFile = FileRuleProvider;
using RuleInline = InlineRuleProvider;
using InboundHttp = InboundHttpProvider;
using InboundFile = InboundFileProvider;

constexpr auto kProxyHttpFields = fields(kUrl<ProxyHttp>, kInterval<ProxyHttp>, kPath<ProxyHttp>,
                                         kHealthCheck<ProxyHttp>);
constexpr auto kProxyFileFields = fields(kPath<ProxyFile>, kFileInterval<ProxyFile>, kHealthCheck<ProxyFile>);
constexpr auto kRuleHttpFields = fields(kUrl<RuleHttp>, kInterval<RuleHttp>, kBehavior<RuleHttp>, kPath<RuleHttp>,
                                        kFormat<RuleHttp>, kInlineRules<RuleHttp>);
constexpr auto kRuleFileFields = fields(kPath<RuleFile>, kFileInterval<RuleFile>, kBehavior<RuleFile>,
                                        kFormat<RuleFile>, kInlineRules<RuleFile>);
// The rules are all an inline provider holds: they are required.
constexpr auto kRuleInlineFields = fields(
    kPath<RuleInline>, kBehavior<RuleInline>,
    required("inline_rules", &RuleInline::inline_rules, read_text_list).alias("payload"));
constexpr auto kInboundHttpFields = fields(kUrl<InboundHttp>, kInterval<InboundHttp>, kPath<InboundHttp>);
constexpr auto kInboundFileFields = fields(kPath<InboundFile>, kFileInterval<InboundFile>);

// A rule set in the "yaml" format.
struct RuleSetDocument {
  std::vector<std::string> payload;
};
constexpr auto kRuleSetFields = fields(required("payload", &RuleSetDocument::payload, read_text_list));

template <class Load>
using Loaded = typename std::invoke_result_t<Load&, const YamlValue&>::value_type;

// Every entry gets its key as "name" and is loaded by `load`; the first
// failure is "invalid KIND provider NAME: " + its display text.
template <class Load>
std::expected<std::map<std::string, Loaded<Load>>, EngineError> convert_providers(const NamedSections& providers,
                                                                                  std::string_view kind, Load load) {
  std::map<std::string, Loaded<Load>> out;
  for (const auto& [name, mapping] : providers) {
    YamlValue entry = mapping;
    set_entry_name(entry, name);
    auto def = load(entry);
    if (!def) {
      return std::unexpected(
          EngineError::InvalidConfig(fmt::format("invalid {} provider {}: {}", kind, name, def.error().display())));
    }
    out.insert_or_assign(name, std::move(*def));
  }
  return out;
}

// The entry's "name" when it is text.
const YamlValue* text_name(const YamlValue& entry) {
  const YamlValue* name = entry.is_mapping() ? entry.find("name") : nullptr;
  return name != nullptr && name->is_text() ? name : nullptr;
}

}  // namespace

// ---------------------------------------------------------------- shared helpers

void set_entry_name(YamlValue& entry, std::string_view name) {
  if (!entry.is_mapping()) return;
  for (auto& e : entry.entries()) {
    if (e.key.is_scalar() && e.key.scalar_text() == "name") {
      e.value = YamlValue::text(std::string(name), e.value.mark());
      return;
    }
  }
  entry.entries().push_back(YamlEntry{YamlValue::scalar("name", ScalarStyle::Plain, entry.mark()),
                                      YamlValue::text(std::string(name), entry.mark())});
}

std::optional<std::string> provider_url_problem(std::string_view url) {
  auto parsed = boost::urls::parse_uri(boost::urls::string_view(url.data(), url.size()));
  if (!parsed) return parsed.error().message();
  auto scheme = parsed->scheme_id();
  if ((scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) &&
      (!parsed->has_authority() || parsed->host().empty())) {
    return std::string("empty host");
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- proxy providers

ReadResult<OutboundProxyProviderDef> read_outbound_proxy_provider_def(const YamlValue& entry) {
  using Def = OutboundProxyProviderDef;
  auto type = read_type_text(entry, "a proxy provider");
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == "http") return read_alternative<Def>(entry, "http proxy provider", kProxyHttpFields, kEntry);
  if (*type == "file") return read_alternative<Def>(entry, "file proxy provider", kProxyFileFields, kEntry);
  return std::unexpected(unknown_type_error(entry, *type, kHttpOrFile));
}

std::expected<OutboundProxyProviderDef, EngineError> load_proxy_provider_def(const YamlValue& entry) {
  const YamlValue* name = text_name(entry);
  if (name == nullptr) {
    return std::unexpected(EngineError::InvalidConfig("missing field `name` in outbound proxy provider"));
  }
  auto def = read_outbound_proxy_provider_def(entry);
  if (!def) return std::unexpected(entry_parse_error(name->scalar_text(), def.error()));
  if (const auto* http = std::get_if<OutboundHttpProvider>(&*def)) {
    if (auto problem = provider_url_problem(http->url)) {
      return std::unexpected(EngineError::InvalidConfig(
          fmt::format("error while parsing {}: `url` is not a valid URL: {}", name->scalar_text(), *problem)));
    }
  }
  return std::move(*def);
}

std::expected<std::map<std::string, OutboundProxyProviderDef>, EngineError> convert_proxy_providers(
    const NamedSections& providers) {
  return convert_providers(providers, "proxy", load_proxy_provider_def);
}

// ---------------------------------------------------------------- rule providers

std::string_view rule_set_behavior_text(RuleSetBehavior behavior) {
  return kBehaviors[static_cast<std::size_t>(behavior)];
}

std::string_view rule_set_format_text(RuleSetFormat format) { return kFormats[static_cast<std::size_t>(format)]; }

ReadResult<RuleSetBehavior> read_rule_set_behavior(const YamlValue& value) {
  return read_enum<RuleSetBehavior>(value, kBehaviors, "a rule behavior");
}

ReadResult<RuleSetFormat> read_rule_set_format(const YamlValue& value) {
  return read_enum<RuleSetFormat>(value, kFormats, "a rule-set format");
}

ReadResult<RuleProviderDef> read_rule_provider_def(const YamlValue& entry) {
  using Def = RuleProviderDef;
  auto type = read_type_text(entry, "a rule provider");
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == "http") return read_alternative<Def>(entry, "http rule provider", kRuleHttpFields, kEntry);
  if (*type == "file") return read_alternative<Def>(entry, "file rule provider", kRuleFileFields, kEntry);
  if (*type == "inline") return read_alternative<Def>(entry, "inline rule provider", kRuleInlineFields, kEntry);
  return std::unexpected(unknown_type_error(entry, *type, kRuleProviderTypes));
}

ReadResult<std::vector<std::string>> read_yaml_rule_set(const YamlValue& document) {
  auto rule_set = read_record(document, "rule set", kRuleSetFields, kEntry);
  if (!rule_set) return std::unexpected(std::move(rule_set.error()));
  return std::move(rule_set->payload);
}

// ---------------------------------------------------------------- inbound providers

ReadResult<InboundProviderDef> read_inbound_provider_def(const YamlValue& entry) {
  using Def = InboundProviderDef;
  auto type = read_type_text(entry, "an inbound provider");
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == "http") return read_alternative<Def>(entry, "http inbound provider", kInboundHttpFields, kEntry);
  if (*type == "file") return read_alternative<Def>(entry, "file inbound provider", kInboundFileFields, kEntry);
  return std::unexpected(unknown_type_error(entry, *type, kHttpOrFile));
}

std::expected<InboundProviderDef, EngineError> load_inbound_provider_def(const YamlValue& entry) {
  const YamlValue* name = text_name(entry);
  if (name == nullptr) return std::unexpected(EngineError::InvalidConfig("missing field `name` in inbound provider"));
  auto def = read_inbound_provider_def(entry);
  if (!def) {
    return std::unexpected(EngineError::InvalidConfig(
        fmt::format("inbound provider {}: {}", name->scalar_text(), format_read_error(def.error()))));
  }
  if (const auto* http = std::get_if<InboundHttpProvider>(&*def)) {
    if (auto problem = provider_url_problem(http->url)) {
      return std::unexpected(EngineError::InvalidConfig(
          fmt::format("inbound provider {}: `url` is not a valid URL: {}", name->scalar_text(), *problem)));
    }
  }
  return std::move(*def);
}

std::expected<std::map<std::string, InboundProviderDef>, EngineError> convert_inbound_providers(
    const NamedSections& providers) {
  return convert_providers(providers, "inbound", load_inbound_provider_def);
}

}  // namespace vexo::engine::config
