#include "engine/config/providers.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

#include "engine/schema/outbound_common.hpp"

namespace vexo::engine::config {

namespace {

// The entry is one flat mapping; only nested records take the list form.
constexpr RecordOptions kEntry{.null_is_empty = false};

constexpr std::array<RecordKey, 4> kOutboundHttpKeys{{{"url"}, {"interval"}, {"path"}, {"health-check"}}};
constexpr std::array<RecordKey, 3> kOutboundFileKeys{{{"path"}, {"interval"}, {"health-check"}}};

constexpr std::array<RecordKey, 6> kHttpRuleKeys{
    {{"url"}, {"interval"}, {"behavior"}, {"path"}, {"format"}, {"inline_rules", {"payload"}}}};
constexpr std::array<RecordKey, 5> kFileRuleKeys{
    {{"path"}, {"interval"}, {"behavior"}, {"format"}, {"inline_rules", {"payload"}}}};
constexpr std::array<RecordKey, 3> kInlineRuleKeys{{{"path"}, {"behavior"}, {"inline_rules", {"payload"}}}};

constexpr std::array<RecordKey, 3> kInboundHttpKeys{{{"url"}, {"interval"}, {"path"}}};
constexpr std::array<RecordKey, 2> kInboundFileKeys{{{"path"}, {"interval"}}};

constexpr std::array<RecordKey, 1> kPayloadKeys{{{"payload"}}};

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
  return std::unexpected(ReadError{
      fmt::format("unknown variant `{}`, expected one of {}", value.scalar_text(), backquoted_list(texts)),
      value.mark()});
}

template <class T, class V>
ReadResult<V> as_variant(ReadResult<T> record) {
  if (!record) return std::unexpected(std::move(record.error()));
  return V(std::move(*record));
}

ReadResult<OutboundHttpProvider> read_outbound_http(const YamlValue& entry) {
  auto rec = Record::read(entry, "http proxy provider", kOutboundHttpKeys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  OutboundHttpProvider out;
  FieldTaker take(*rec);
  take.required("url", read_text, out.url)
      .required("interval", read_u64, out.interval)
      .required("path", read_text, out.path)
      .required("health-check", read_health_check, out.health_check);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<OutboundFileProvider> read_outbound_file(const YamlValue& entry) {
  auto rec = Record::read(entry, "file proxy provider", kOutboundFileKeys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  OutboundFileProvider out;
  FieldTaker take(*rec);
  take.required("path", read_text, out.path)
      .optional("interval", read_u64, out.interval)
      .required("health-check", read_health_check, out.health_check);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<HttpRuleProvider> read_http_rule(const YamlValue& entry) {
  auto rec = Record::read(entry, "http rule provider", kHttpRuleKeys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  HttpRuleProvider out;
  FieldTaker take(*rec);
  take.required("url", read_text, out.url)
      .required("interval", read_u64, out.interval)
      .required("behavior", read_rule_set_behavior, out.behavior)
      .required("path", read_text, out.path)
      .optional("format", read_rule_set_format, out.format)
      .optional("inline_rules", read_text_list, out.inline_rules);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<FileRuleProvider> read_file_rule(const YamlValue& entry) {
  auto rec = Record::read(entry, "file rule provider", kFileRuleKeys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  FileRuleProvider out;
  FieldTaker take(*rec);
  take.required("path", read_text, out.path)
      .optional("interval", read_u64, out.interval)
      .required("behavior", read_rule_set_behavior, out.behavior)
      .optional("format", read_rule_set_format, out.format)
      .optional("inline_rules", read_text_list, out.inline_rules);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<InlineRuleProvider> read_inline_rule(const YamlValue& entry) {
  auto rec = Record::read(entry, "inline rule provider", kInlineRuleKeys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  InlineRuleProvider out;
  FieldTaker take(*rec);
  take.required("path", read_text, out.path)
      .required("behavior", read_rule_set_behavior, out.behavior)
      .required("inline_rules", read_text_list, out.inline_rules);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<InboundHttpProvider> read_inbound_http(const YamlValue& entry) {
  auto rec = Record::read(entry, "http inbound provider", kInboundHttpKeys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  InboundHttpProvider out;
  FieldTaker take(*rec);
  take.required("url", read_text, out.url)
      .required("interval", read_u64, out.interval)
      .required("path", read_text, out.path);
  if (!take.ok()) return std::unexpected(std::move(take).error());
  return out;
}

ReadResult<InboundFileProvider> read_inbound_file(const YamlValue& entry) {
  auto rec = Record::read(entry, "file inbound provider", kInboundFileKeys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  InboundFileProvider out;
  FieldTaker take(*rec);
  take.required("path", read_text, out.path).optional("interval", read_u64, out.interval);
  if (!take.ok()) return std::unexpected(std::move(take).error());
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
  auto type = read_type_text(entry, "a proxy provider");
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == "http") return as_variant<OutboundHttpProvider, OutboundProxyProviderDef>(read_outbound_http(entry));
  if (*type == "file") return as_variant<OutboundFileProvider, OutboundProxyProviderDef>(read_outbound_file(entry));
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
  std::map<std::string, OutboundProxyProviderDef> out;
  for (const auto& [name, mapping] : providers) {
    YamlValue entry = mapping;
    set_entry_name(entry, name);
    auto def = load_proxy_provider_def(entry);
    if (!def) {
      return std::unexpected(
          EngineError::InvalidConfig(fmt::format("invalid proxy provider {}: {}", name, def.error().display())));
    }
    out.insert_or_assign(name, std::move(*def));
  }
  return out;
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
  auto type = read_type_text(entry, "a rule provider");
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == "http") return as_variant<HttpRuleProvider, RuleProviderDef>(read_http_rule(entry));
  if (*type == "file") return as_variant<FileRuleProvider, RuleProviderDef>(read_file_rule(entry));
  if (*type == "inline") return as_variant<InlineRuleProvider, RuleProviderDef>(read_inline_rule(entry));
  return std::unexpected(unknown_type_error(entry, *type, kRuleProviderTypes));
}

ReadResult<std::vector<std::string>> read_yaml_rule_set(const YamlValue& document) {
  auto rec = Record::read(document, "rule set", kPayloadKeys, kEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  return rec->required("payload", read_text_list);
}

// ---------------------------------------------------------------- inbound providers

ReadResult<InboundProviderDef> read_inbound_provider_def(const YamlValue& entry) {
  auto type = read_type_text(entry, "an inbound provider");
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == "http") return as_variant<InboundHttpProvider, InboundProviderDef>(read_inbound_http(entry));
  if (*type == "file") return as_variant<InboundFileProvider, InboundProviderDef>(read_inbound_file(entry));
  return std::unexpected(unknown_type_error(entry, *type, kHttpOrFile));
}

std::expected<InboundProviderDef, EngineError> load_inbound_provider_def(const YamlValue& entry) {
  const YamlValue* name = text_name(entry);
  if (name == nullptr) return std::unexpected(EngineError::InvalidConfig("missing field `name` in inbound provider"));
  auto def = read_inbound_provider_def(entry);
  if (!def) {
    return std::unexpected(
        EngineError::InvalidConfig(fmt::format("inbound provider {}: {}", name->scalar_text(), format_read_error(def.error()))));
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
  std::map<std::string, InboundProviderDef> out;
  for (const auto& [name, mapping] : providers) {
    YamlValue entry = mapping;
    set_entry_name(entry, name);
    auto def = load_inbound_provider_def(entry);
    if (!def) {
      return std::unexpected(
          EngineError::InvalidConfig(fmt::format("invalid inbound provider {}: {}", name, def.error().display())));
    }
    out.insert_or_assign(name, std::move(*def));
  }
  return out;
}

}  // namespace vexo::engine::config
