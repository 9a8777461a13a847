#include "engine/config/proxy_group.hpp"

#include <fmt/format.h>

#include "core/encoding/debug_text.hpp"
#include "engine/schema/outbound_common.hpp"

#include <initializer_list>
#include <utility>

namespace vexo::engine::config {

namespace {

// Key tables in each record's field order.
constexpr std::array<RecordKey, 5> kRelayKeys{{{"name"}, {"proxies"}, {"use"}, {"icon"}, {"url"}}};
constexpr std::array<RecordKey, 8> kUrlTestKeys{
    {{"name"}, {"proxies"}, {"use"}, {"url"}, {"interval"}, {"lazy"}, {"tolerance"}, {"icon"}}};
constexpr std::array<RecordKey, 7> kFallbackKeys{
    {{"name"}, {"proxies"}, {"use"}, {"url"}, {"interval"}, {"lazy"}, {"icon"}}};
constexpr std::array<RecordKey, 8> kLoadBalanceKeys{
    {{"name"}, {"proxies"}, {"use"}, {"url"}, {"interval"}, {"lazy"}, {"strategy"}, {"icon"}}};
constexpr std::array<RecordKey, 10> kSmartKeys{{{"name"},
                                                {"proxies"},
                                                {"udp"},
                                                {"use"},
                                                {"lazy"},
                                                {"icon"},
                                                {"url"},
                                                {"max-retries"},
                                                {"site-stickiness"},
                                                {"bandwidth-weight"}}};
constexpr std::array<RecordKey, 6> kSelectKeys{{{"name"}, {"proxies"}, {"use"}, {"udp"}, {"url"}, {"icon"}}};
constexpr std::array<RecordKey, 9> kVexoAutoKeys{
    {{"name"}, {"proxies"}, {"use"}, {"key"}, {"prefer"}, {"only"}, {"url"}, {"icon"}, {"udp"}}};
constexpr std::array<RecordKey, 4> kHealthCheckKeys{{{"enable"}, {"url"}, {"interval"}, {"lazy"}}};

// A group is one flat mapping.
constexpr RecordOptions kGroupEntry{.null_is_empty = false};

constexpr std::array<std::string_view, 3> kStrategies{"consistent-hashing", "round-robin", "sticky-session"};

std::string quoted_list(std::span<const std::string_view> names) {
  std::string out;
  for (auto name : names) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", name);
  return out;
}

using Fields = FieldTaker;

ReadResult<std::uint64_t> read_group_interval(const YamlValue& value) {
  auto form = read_string_or_num(value);
  if (!form) return std::unexpected(std::move(form.error()));
  return string_or_num_value(*form);
}

ReadResult<OutboundGroupRelay> read_relay(const YamlValue& entry) {
  auto rec = Record::read(entry, "relay group", kRelayKeys, kGroupEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  OutboundGroupRelay out;
  std::optional<std::string> name;
  Fields take(*rec);
  take.optional("name", read_text, name)
      .optional("proxies", read_text_list, out.proxies)
      .optional("use", read_text_list, out.use)
      .optional("icon", read_text, out.icon)
      .optional("url", read_text, out.url);
  if (auto error = std::move(take).check({"name"})) return std::unexpected(std::move(*error));
  out.name = std::move(*name);
  return out;
}

ReadResult<OutboundGroupUrlTest> read_url_test(const YamlValue& entry) {
  auto rec = Record::read(entry, "url-test group", kUrlTestKeys, kGroupEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  OutboundGroupUrlTest out;
  std::optional<std::string> name, url;
  std::optional<std::uint64_t> interval;
  Fields take(*rec);
  take.optional("name", read_text, name)
      .optional("proxies", read_text_list, out.proxies)
      .optional("use", read_text_list, out.use)
      .optional("url", read_text, url)
      .optional("interval", read_group_interval, interval)
      .optional("lazy", read_flag, out.lazy)
      .optional("tolerance", read_u16, out.tolerance)
      .optional("icon", read_text, out.icon);
  if (auto error = std::move(take).check({"name", "url", "interval"})) return std::unexpected(std::move(*error));
  out.name = std::move(*name);
  out.url = std::move(*url);
  out.interval = *interval;
  return out;
}

ReadResult<OutboundGroupFallback> read_fallback(const YamlValue& entry) {
  auto rec = Record::read(entry, "fallback group", kFallbackKeys, kGroupEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  OutboundGroupFallback out;
  std::optional<std::string> name, url;
  std::optional<std::uint64_t> interval;
  Fields take(*rec);
  take.optional("name", read_text, name)
      .optional("proxies", read_text_list, out.proxies)
      .optional("use", read_text_list, out.use)
      .optional("url", read_text, url)
      .optional("interval", read_group_interval, interval)
      .optional("lazy", read_flag, out.lazy)
      .optional("icon", read_text, out.icon);
  if (auto error = std::move(take).check({"name", "url", "interval"})) return std::unexpected(std::move(*error));
  out.name = std::move(*name);
  out.url = std::move(*url);
  out.interval = *interval;
  return out;
}

ReadResult<OutboundGroupLoadBalance> read_load_balance(const YamlValue& entry) {
  auto rec = Record::read(entry, "load-balance group", kLoadBalanceKeys, kGroupEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  OutboundGroupLoadBalance out;
  std::optional<std::string> name, url;
  std::optional<std::uint64_t> interval;
  Fields take(*rec);
  take.optional("name", read_text, name)
      .optional("proxies", read_text_list, out.proxies)
      .optional("use", read_text_list, out.use)
      .optional("url", read_text, url)
      .optional("interval", read_group_interval, interval)
      .optional("lazy", read_flag, out.lazy)
      .optional("strategy", read_load_balance_strategy, out.strategy)
      .optional("icon", read_text, out.icon);
  if (auto error = std::move(take).check({"name", "url", "interval"})) return std::unexpected(std::move(*error));
  out.name = std::move(*name);
  out.url = std::move(*url);
  out.interval = *interval;
  return out;
}

ReadResult<OutboundGroupSmart> read_smart(const YamlValue& entry) {
  auto rec = Record::read(entry, "smart group", kSmartKeys, kGroupEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  OutboundGroupSmart out;
  std::optional<std::string> name;
  Fields take(*rec);
  take.optional("name", read_text, name)
      .optional("proxies", read_text_list, out.proxies)
      .optional("udp", read_flag, out.udp)
      .optional("use", read_text_list, out.use)
      .optional("lazy", read_flag, out.lazy)
      .optional("icon", read_text, out.icon)
      .optional("url", read_text, out.url)
      .optional("max-retries", read_u32, out.max_retries)
      .optional("site-stickiness", read_f64, out.site_stickiness)
      .optional("bandwidth-weight", read_f64, out.bandwidth_weight);
  if (auto error = std::move(take).check({"name"})) return std::unexpected(std::move(*error));
  out.name = std::move(*name);
  return out;
}

ReadResult<OutboundGroupSelect> read_select(const YamlValue& entry) {
  auto rec = Record::read(entry, "select group", kSelectKeys, kGroupEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  OutboundGroupSelect out;
  std::optional<std::string> name;
  Fields take(*rec);
  take.optional("name", read_text, name)
      .optional("proxies", read_text_list, out.proxies)
      .optional("use", read_text_list, out.use)
      .optional("udp", read_flag, out.udp)
      .optional("url", read_text, out.url)
      .optional("icon", read_text, out.icon);
  if (auto error = std::move(take).check({"name"})) return std::unexpected(std::move(*error));
  out.name = std::move(*name);
  return out;
}

ReadResult<OutboundGroupVexoAuto> read_vexo_auto(const YamlValue& entry) {
  auto rec = Record::read(entry, "vexo-auto group", kVexoAutoKeys, kGroupEntry);
  if (!rec) return std::unexpected(std::move(rec.error()));
  OutboundGroupVexoAuto out;
  std::optional<std::string> name;
  Fields take(*rec);
  take.optional("name", read_text, name)
      .optional("proxies", read_text_list, out.proxies)
      .optional("use", read_text_list, out.use)
      .optional("key", read_text, out.key)
      .optional("prefer", read_text, out.prefer)
      .optional("only", read_text_list, out.only)
      .optional("url", read_text, out.url)
      .optional("icon", read_text, out.icon)
      .optional("udp", read_flag, out.udp);
  if (auto error = std::move(take).check({"name"})) return std::unexpected(std::move(*error));
  out.name = std::move(*name);
  return out;
}

template <class T>
ReadResult<OutboundGroupProtocol> as_union(ReadResult<T> record) {
  if (!record) return std::unexpected(std::move(record.error()));
  return OutboundGroupProtocol(std::move(*record));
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
      fmt::format("unknown variant `{}`, expected one of {}", *text, quoted_list(kStrategies)), value.mark()});
}

std::string_view group_type(const OutboundGroupProtocol& group) { return kGroupTypes[group.index()]; }

const std::string& group_name(const OutboundGroupProtocol& group) {
  return std::visit([](const auto& record) -> const std::string& { return record.name; }, group);
}

ReadResult<HealthCheck> read_health_check(const YamlValue& value) {
  auto rec = Record::read(value, "health check", kHealthCheckKeys, {.sequence_form = true});
  if (!rec) return std::unexpected(std::move(rec.error()));
  HealthCheck out;
  std::optional<bool> enable;
  std::optional<std::string> url;
  std::optional<std::uint64_t> interval;
  Fields take(*rec);
  take.optional("enable", read_flag, enable)
      .optional("url", read_text, url)
      .optional("interval", read_u64, interval)
      .optional("lazy", read_flag, out.lazy);
  if (auto error = std::move(take).check({"enable", "url", "interval"})) return std::unexpected(std::move(*error));
  out.enable = *enable;
  out.url = std::move(*url);
  out.interval = *interval;
  return out;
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
  if (t == "relay") return as_union(read_relay(entry));
  if (t == "url-test") return as_union(read_url_test(entry));
  if (t == "fallback") return as_union(read_fallback(entry));
  if (t == "load-balance") return as_union(read_load_balance(entry));
  if (t == "smart") return as_union(read_smart(entry));
  if (t == "select") return as_union(read_select(entry));
  if (t == "vexo-auto") return as_union(read_vexo_auto(entry));
  return std::unexpected(
      ReadError{fmt::format("type: unknown variant `{}`, expected one of {}", t, quoted_list(kGroupTypes)),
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
    case YamlKind::Null: return "Null";
    case YamlKind::Sequence: return fmt::format("Sequence({} items)", value.items().size());
    case YamlKind::Mapping: return fmt::format("Mapping({} entries)", value.entries().size());
    case YamlKind::Scalar: break;
  }
  switch (value.scalar_type()) {
    case ScalarType::Null: return "Null";
    case ScalarType::Bool: return fmt::format("Bool({})", *parse_core_bool(value.scalar_text()));
    case ScalarType::Int:
    case ScalarType::Float: return fmt::format("Number({})", value.scalar_text());
    case ScalarType::Text: break;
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
