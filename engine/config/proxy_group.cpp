#include "engine/config/proxy_group.hpp"

#include <fmt/format.h>

#include "base/encoding/debug_text.hpp"

#include <utility>

namespace vexo::engine::config {

namespace {

// A group is one flat mapping.
constexpr RecordOptions kGroupEntry{.null_is_empty = false};

constexpr std::array<std::string_view, 3> kStrategies{"consistent-hashing", "round-robin", "sticky-session"};

ReadResult<std::uint64_t> read_group_interval(const YamlValue& value) {
  auto form = read_string_or_num(value);
  if (!form) return std::unexpected(std::move(form.error()));
  return string_or_num_value(*form);
}

// The member `m` of a base, as a member of the record `R` that a field fills.
template <class R, class M, class B>
constexpr M R::*member_of(M B::*m) {
  return m;
}

// The keys of the group records, each written once. A missing "name", "url"
// or "interval" is reported only when every value given is right.
template <class R>
constexpr auto kName = required_last("name", member_of<R>(&R::name), read_text);
template <class R>
constexpr auto kProxies = optional("proxies", member_of<R>(&R::proxies), read_text_list);
template <class R>
constexpr auto kUse = optional("use", member_of<R>(&R::use), read_text_list);
template <class R>
constexpr auto kTestUrl = required_last("url", member_of<R>(&R::url), read_text);
template <class R>
constexpr auto kInterval = required_last("interval", member_of<R>(&R::interval), read_group_interval);
template <class R>
constexpr auto kLazy = optional("lazy", member_of<R>(&R::lazy), read_flag);
template <class R>
constexpr auto kUrl = optional("url", member_of<R>(&R::url), read_text);
template <class R>
constexpr auto kIcon = optional("icon", member_of<R>(&R::icon), read_text);
template <class R>
constexpr auto kUdp = optional("udp", member_of<R>(&R::udp), read_flag);

using Relay = OutboundGroupRelay;
using UrlTest = OutboundGroupUrlTest;
using Fallback = OutboundGroupFallback;
using LoadBalance = OutboundGroupLoadBalance;
using Smart = OutboundGroupSmart;
using Select = OutboundGroupSelect;
using VexoAuto = OutboundGroupVexoAuto;

constexpr auto kRelayFields = fields(kName<Relay>, kProxies<Relay>, kUse<Relay>, kIcon<Relay>, kUrl<Relay>);
constexpr auto kUrlTestFields = fields(kName<UrlTest>, kProxies<UrlTest>, kUse<UrlTest>, kTestUrl<UrlTest>,
                                       kInterval<UrlTest>, kLazy<UrlTest>,
                                       optional("tolerance", &UrlTest::tolerance, read_u16), kIcon<UrlTest>);
constexpr auto kFallbackFields = fields(kName<Fallback>, kProxies<Fallback>, kUse<Fallback>, kTestUrl<Fallback>,
                                        kInterval<Fallback>, kLazy<Fallback>, kIcon<Fallback>);
constexpr auto kLoadBalanceFields = fields(
    kName<LoadBalance>, kProxies<LoadBalance>, kUse<LoadBalance>, kTestUrl<LoadBalance>, kInterval<LoadBalance>,
    kLazy<LoadBalance>, optional("strategy", &LoadBalance::strategy, read_load_balance_strategy), kIcon<LoadBalance>);
constexpr auto kSmartFields = fields(kName<Smart>, kProxies<Smart>, kUdp<Smart>, kUse<Smart>, kLazy<Smart>,
                                     kIcon<Smart>, kUrl<Smart>, optional("max-retries", &Smart::max_retries, read_u32),
                                     optional("site-stickiness", &Smart::site_stickiness, read_f64),
                                     optional("bandwidth-weight", &Smart::bandwidth_weight, read_f64));
constexpr auto kSelectFields = fields(kName<Select>, kProxies<Select>, kUse<Select>, kUdp<Select>, kUrl<Select>,
                                      kIcon<Select>);
constexpr auto kVexoAutoFields = fields(
    kName<VexoAuto>, kProxies<VexoAuto>, kUse<VexoAuto>, optional("key", &VexoAuto::key, read_text),
    optional("prefer", &VexoAuto::prefer, read_text), optional("only", &VexoAuto::only, read_text_list), kUrl<VexoAuto>,
    kIcon<VexoAuto>, kUdp<VexoAuto>);
// The interval of a health check is an integer only.
constexpr auto kHealthCheckFields = fields(
    required_last("enable", &HealthCheck::enable, read_flag), kTestUrl<HealthCheck>,
    required_last("interval", &HealthCheck::interval, read_u64), kLazy<HealthCheck>);

template <class Table>
ReadResult<OutboundGroupProtocol> read_group(const YamlValue& entry, std::string_view name, const Table& table) {
  return read_alternative<OutboundGroupProtocol>(entry, name, table, kGroupEntry);
}

}  // namespace

std::string_view load_balance_strategy_text(LoadBalanceStrategy strategy) {
  return kStrategies[static_cast<std::size_t>(strategy)];
}

ReadResult<LoadBalanceStrategy> read_load_balance_strategy(const YamlValue& value) {
  auto text = read_text(value);
  if (!text) return std::unexpected(std::move(text.error()));
  for (std::size_t i = 0; i < kStrategies.size(); ++i) {
    if (*text == kStrategies[i]) return static_cast<LoadBalanceStrategy>(i);
  }
  return std::unexpected(ReadError{
      fmt::format("unknown variant `{}`, expected one of {}", *text, backquoted_list(kStrategies)), value.mark()});
}

std::string_view group_type(const OutboundGroupProtocol& group) { return kGroupTypes[group.index()]; }

const std::string& group_name(const OutboundGroupProtocol& group) {
  return std::visit([](const auto& record) -> const std::string& { return record.name; }, group);
}

ReadResult<HealthCheck> read_health_check(const YamlValue& value) {
  return read_record(value, "health check", kHealthCheckFields, {.sequence_form = true});
}

ReadResult<OutboundGroupProtocol> read_outbound_group_protocol(const YamlValue& entry) {
  if (!entry.is_mapping()) {
    return std::unexpected(ReadError{
        fmt::format("invalid type: {}, expected a proxy group as a mapping", entry.describe()), entry.mark()});
  }
  const YamlValue* type_value = entry.find("type");
  if (type_value == nullptr) return std::unexpected(ReadError{"missing field `type`", entry.mark()});
  auto type = read_text(*type_value);
  if (!type) return std::unexpected(key_error("type", std::move(type.error())));

  const std::string& t = *type;
  if (t == "relay") return read_group(entry, "relay group", kRelayFields);
  if (t == "url-test") return read_group(entry, "url-test group", kUrlTestFields);
  if (t == "fallback") return read_group(entry, "fallback group", kFallbackFields);
  if (t == "load-balance") return read_group(entry, "load-balance group", kLoadBalanceFields);
  if (t == "smart") return read_group(entry, "smart group", kSmartFields);
  if (t == "select") return read_group(entry, "select group", kSelectFields);
  if (t == "vexo-auto") return read_group(entry, "vexo-auto group", kVexoAutoFields);
  return std::unexpected(
      ReadError{fmt::format("type: unknown variant `{}`, expected one of {}", t, backquoted_list(kGroupTypes)),
                type_value->mark()});
}

std::expected<OutboundGroupProtocol, EngineError> parse_proxy_group(const YamlValue& entry) {
  const YamlValue* name = entry.is_mapping() ? entry.find("name") : nullptr;
  if (name == nullptr || !name->is_text()) {
    return std::unexpected(EngineError::InvalidConfig("missing field `name` in outbound proxy grouop"));
  }
  auto group = read_outbound_group_protocol(entry);
  if (!group) return std::unexpected(entry_parse_error(name->scalar_text(), group.error()));
  return std::move(*group);
}

std::string yaml_debug_form(const YamlValue& value) {
  switch (value.kind()) {
    case YamlKind::Null:
      return "Null";
    case YamlKind::Sequence:
      return fmt::format("Sequence({} items)", value.items().size());
    case YamlKind::Mapping:
      return fmt::format("Mapping({} entries)", value.entries().size());
    case YamlKind::Scalar:
      break;
  }
  switch (value.scalar_type()) {
    case ScalarType::Null:
      return "Null";
    case ScalarType::Bool:
      return fmt::format("Bool({})", *parse_core_bool(value.scalar_text()));
    case ScalarType::Int:
    case ScalarType::Float:
      return fmt::format("Number({})", value.scalar_text());
    case ScalarType::Text:
      break;
  }
  return fmt::format("String({})", encoding::debug_quoted(value.scalar_text()));
}

std::expected<void, EngineError> convert_proxy_group(std::span<const YamlValue> entries,
                                                     std::vector<std::string>& proxy_names,
                                                     std::map<std::string, OutboundGroupProtocol>& groups) {
  for (const YamlValue& entry : entries) {
    auto group = parse_proxy_group(entry);
    if (!group) {
      const YamlValue* name = entry.is_mapping() ? entry.find("name") : nullptr;
      if (name == nullptr) return std::unexpected(EngineError::InvalidConfig("proxy group name missing"));
      return std::unexpected(EngineError::InvalidConfig(
          fmt::format("proxy group: {}: {}", yaml_debug_form(*name), group.error().display())));
    }
    std::string name = group_name(*group);
    proxy_names.push_back(name);
    groups.insert_or_assign(std::move(name), std::move(*group));
  }
  return {};
}

}  // namespace vexo::engine::config
