/*
 * Turns preset records into YAML text and back, and flattens the legacy per-action lists into one
 * ordered rule list. Reading parses the text into a value tree, then fills a struct from field
 * tables whose rows join a key, a member and a reader function; nested records have tables of
 * their own. Writing does not use those tables: encode_preset_file appends each key by hand, so a
 * new field needs both a table row and a line in the encoder, or a round trip loses it. Errors
 * stay a ReadError with a position until decode turns them into text.
 */
#include "core/records/preset_file.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "engine/schema/field_table.hpp"
#include "engine/schema/yaml_value.hpp"
#include "engine/schema/yaml_write.hpp"

namespace vexo::core::records {

namespace schema = engine::schema;
using schema::ReadError;
using schema::ReadResult;
using schema::YamlEntry;
using schema::YamlValue;

namespace {

// Indexed by the numeric value of RuleAction, so the order must stay block = 0, direct = 1, proxy
// = 2. Swapping two names would still compile but change what stored documents mean.
constexpr std::array<std::string_view, 3> kActionNames{"block", "direct", "proxy"};

// ---------------------------------------------------------------- reading

ReadResult<std::string> text_of(const YamlValue& v) { return schema::read_text(v); }
ReadResult<std::uint64_t> u64_of(const YamlValue& v) { return schema::read_u64(v); }
ReadResult<std::uint32_t> u32_of(const YamlValue& v) { return schema::read_u32(v); }
ReadResult<bool> flag_of(const YamlValue& v) { return schema::read_flag(v); }
ReadResult<std::vector<std::string>> texts_of(const YamlValue& v) { return schema::read_text_list(v); }
ReadResult<std::map<std::string, std::string>> hosts_of(const YamlValue& v) { return schema::read_text_map(v); }

// Accepts just the two names that PresetDefault can hold; `block` is a rule action but not a
// default, so it fails as an unknown variant.
ReadResult<PresetDefault> default_of(const YamlValue& v) {
  constexpr std::string_view kExpected = "`direct` or `proxy`";
  // The type is checked before the text is fetched, so `default: 1` reports an invalid type and
  // not an unknown variant `1`.
  if (!v.is_text()) {
    return std::unexpected(ReadError{fmt::format("invalid type: {}, expected {}", v.describe(), kExpected), v.mark()});
  }
  const std::string& text = v.scalar_text();
  if (text == "direct") return PresetDefault::Direct;
  if (text == "proxy") return PresetDefault::Proxy;
  return std::unexpected(ReadError{fmt::format("unknown variant `{}`, expected {}", text, kExpected), v.mark()});
}

// The action goes through text_of and not through action_of_name, so a rule with the action
// `teleport` still reads and is written back unchanged.
constexpr auto kRuleFields = schema::fields(schema::required("entry", &FileRule::entry, text_of),
                                            schema::required("action", &FileRule::action, text_of));

ReadResult<FileRule> rule_of(const YamlValue& v) { return schema::read_record(v, "rule", kRuleFields); }
ReadResult<std::vector<FileRule>> rules_of(const YamlValue& v) { return schema::read_list(v, rule_of); }

constexpr auto kCatalogFields = schema::fields(schema::required("id", &CatalogOrigin::id, text_of),
                                               schema::required("version", &CatalogOrigin::version, u32_of));

ReadResult<CatalogOrigin> catalog_of(const YamlValue& v) {
  return schema::read_record(v, "catalog origin", kCatalogFields, {.null_is_empty = false});
}

// A subscription without `last_updated` is accepted, but one without `id` or `fingerprint` fails
// the whole preset, with `subscription:` in front of the message.
constexpr auto kSubscriptionFields = schema::fields(
    schema::required("id", &SubscriptionOrigin::id, text_of),
    schema::optional("last_updated", &SubscriptionOrigin::last_updated, u64_of),
    schema::required("fingerprint", &SubscriptionOrigin::fingerprint, text_of));

ReadResult<SubscriptionOrigin> subscription_of(const YamlValue& v) {
  return schema::read_record(v, "subscription origin", kSubscriptionFields, {.null_is_empty = false});
}

// `defaulted` rows fill plain members, which keep their initial value when the key is absent.
// `optional` rows fill std::optional members, so absence stays visible to the caller.
constexpr auto kDnsFields = schema::fields(
    schema::defaulted("hosts", &PresetDns::hosts, hosts_of), schema::defaulted("remote", &PresetDns::remote, texts_of),
    schema::defaulted("direct", &PresetDns::direct, texts_of),
    schema::defaulted("prefer_connection_dns", &PresetDns::prefer_connection_dns, flag_of),
    schema::defaulted("ai_via_comss", &PresetDns::ai_via_comss, flag_of));

ReadResult<PresetDns> dns_of(const YamlValue& v) { return schema::read_record(v, "preset dns", kDnsFields); }

// The required keys are name, default, geoip_url and geosite_url. `rules` is optional and not
// defaulted because an absent list (use the legacy copy) must stay distinct from an empty one (no
// rules). Each member's type has to fit the reader named in its row.
constexpr auto kPresetFields = schema::fields(
    schema::required("name", &PresetFile::name, text_of),
    schema::defaulted("description", &PresetFile::description, text_of),
    schema::optional("source_url", &PresetFile::source_url, text_of),
    schema::optional("last_updated", &PresetFile::last_updated, u64_of),
    schema::optional("catalog", &PresetFile::catalog, catalog_of),
    schema::optional("subscription", &PresetFile::subscription, subscription_of),
    schema::optional("route_order", &PresetFile::route_order, texts_of),
    schema::required("default", &PresetFile::default_action, default_of),
    schema::required("geoip_url", &PresetFile::geoip_url, text_of),
    schema::required("geosite_url", &PresetFile::geosite_url, text_of),
    schema::optional("rules", &PresetFile::rules, rules_of),
    schema::defaulted("exceptions", &PresetFile::exceptions, rules_of),
    schema::defaulted("block", &PresetFile::block, texts_of),
    schema::defaulted("direct", &PresetFile::direct, texts_of),
    schema::defaulted("proxy", &PresetFile::proxy, texts_of),
    schema::defaulted("block_ports", &PresetFile::block_ports, texts_of),
    schema::defaulted("direct_ports", &PresetFile::direct_ports, texts_of),
    schema::defaulted("proxy_ports", &PresetFile::proxy_ports, texts_of),
    schema::defaulted("dns", &PresetFile::dns, dns_of),
    schema::optional("geoip_dat_url", &PresetFile::geoip_dat_url, text_of),
    schema::defaulted("resolve_unmatched", &PresetFile::resolve_unmatched, flag_of));

// This key has no row in kPresetFields, so the preset reader skips it and the same asset text can
// be decoded once for each record.
constexpr auto kCatalogVersionFields = schema::fields(
    schema::optional("catalog_version", &CatalogVersion::catalog_version, u32_of));

// One document whose top level is a mapping; an empty text is refused here
// rather than read as a mapping without keys.
template <class Table>
std::expected<typename Table::record_type, std::string> decode(std::string_view yaml, std::string_view name,
                                                               const Table& table) {
  // Failures can come from parsing, from a null document or from the field table. The first and
  // last carry a position that format_read_error puts into the message; the middle one has none to
  // give.
  auto doc = schema::parse_yaml(yaml);
  if (!doc) return std::unexpected(schema::format_read_error(doc.error()));
  // A text with nothing but a comment also ends here, since it parses to null. `name` words this
  // message as well as the type error for a top level that is not a mapping.
  if (doc->is_null()) return std::unexpected(fmt::format("the text holds no {}: it is empty or null", name));
  auto record = schema::read_record(*doc, name, table, {.null_is_empty = false});
  if (!record) return std::unexpected(schema::format_read_error(record.error()));
  // The record's error type is ReadError while this function returns a string error, so the value
  // is moved across instead of returning `record` itself.
  return std::move(*record);
}

// ---------------------------------------------------------------- writing

YamlValue text(std::string_view s) { return YamlValue::text(std::string(s)); }
// Numbers and flags are given as finished plain scalars, while text() marks a value as text so
// that the writer can quote it: version 7 is written as 7, but the port text 25 as "25".
YamlValue number(std::uint64_t n) { return YamlValue::scalar(fmt::format("{}", n)); }
YamlValue flag(bool b) { return YamlValue::scalar(b ? "true" : "false"); }

YamlValue texts(const std::vector<std::string>& list) {
  YamlValue out = YamlValue::sequence();
  out.items().reserve(list.size());
  for (const auto& s : list) out.items().push_back(text(s));
  return out;
}

YamlValue optional_text(const std::optional<std::string>& s) { return s ? text(*s) : YamlValue::null(); }
YamlValue optional_number(const std::optional<std::uint64_t>& n) { return n ? number(*n) : YamlValue::null(); }

// Collects the entries of one mapping in the order of the add calls, which becomes the key order
// in the output. add does not look for a repeated key, and the reader refuses a document that has
// one, so callers must add each key once. take moves the mapping out and therefore comes last.
class MappingWriter {
 public:
  void add(std::string_view key, YamlValue value) { out_.entries().push_back(YamlEntry{text(key), std::move(value)}); }
  YamlValue take() { return std::move(out_); }

 private:
  YamlValue out_ = YamlValue::mapping();
};

YamlValue rules_value(const std::vector<FileRule>& rules) {
  YamlValue out = YamlValue::sequence();
  out.items().reserve(rules.size());
  for (const FileRule& rule : rules) {
    MappingWriter m;
    m.add("entry", text(rule.entry));
    m.add("action", text(rule.action));
    out.items().push_back(m.take());
  }
  return out;
}

YamlValue dns_value(const PresetDns& dns) {
  MappingWriter m;
  MappingWriter hosts;
  // The map iterates in key order without duplicates, so the output does not depend on the order
  // in which the hosts were read.
  for (const auto& [host, address] : dns.hosts) hosts.add(host, text(address));
  m.add("hosts", hosts.take());
  m.add("remote", texts(dns.remote));
  m.add("direct", texts(dns.direct));
  m.add("prefer_connection_dns", flag(dns.prefer_connection_dns));
  // Written only when true. The reader leaves the member false when the key is absent, so nothing
  // is lost.
  if (dns.ai_via_comss) m.add("ai_via_comss", flag(true));
  return m.take();
}

}  // namespace

// The value is used as an index without a check, so it must be one of the three enumerators. The
// returned view refers to a string literal and does not expire.
std::string_view action_name(RuleAction action) { return kActionNames[static_cast<std::size_t>(action)]; }

// Searches by way of action_name, so both directions share one table and cannot drift apart.
std::optional<RuleAction> action_of_name(std::string_view name) {
  for (RuleAction action : kRuleActions) {
    if (action_name(action) == name) return action;
  }
  return std::nullopt;
}

std::expected<PresetFile, std::string> decode_preset_file(std::string_view yaml) {
  return decode(yaml, "preset", kPresetFields);
}

std::expected<CatalogVersion, std::string> decode_catalog_version(std::string_view yaml) {
  return decode(yaml, "catalogue asset", kCatalogVersionFields);
}

// The add calls follow the row order of kPresetFields, and the tests compare the exact text, so
// moving a call changes the stored form. Absent source_url, last_updated, route_order and rules
// become null, while absent origins and geoip_dat_url are left out.
std::expected<std::string, std::string> encode_preset_file(const PresetFile& file) {
  MappingWriter m;
  m.add("name", text(file.name));
  m.add("description", text(file.description));
  m.add("source_url", optional_text(file.source_url));
  m.add("last_updated", optional_number(file.last_updated));
  if (file.catalog) {
    MappingWriter c;
    c.add("id", text(file.catalog->id));
    c.add("version", number(file.catalog->version));
    m.add("catalog", c.take());
  }
  if (file.subscription) {
    MappingWriter s;
    s.add("id", text(file.subscription->id));
    s.add("last_updated", optional_number(file.subscription->last_updated));
    s.add("fingerprint", text(file.subscription->fingerprint));
    m.add("subscription", s.take());
  }
  m.add("route_order", file.route_order ? texts(*file.route_order) : YamlValue::null());
  // Written with the two names default_of accepts; a name added here must be added there too.
  m.add("default", text(file.default_action == PresetDefault::Direct ? "direct" : "proxy"));
  m.add("geoip_url", text(file.geoip_url));
  m.add("geosite_url", text(file.geosite_url));
  // Null only for a record read without rules: an empty list would make a
  // reader drop the legacy copy that then holds the rules.
  m.add("rules", file.rules ? rules_value(*file.rules) : YamlValue::null());
  // An empty list is left out, and the reader's default for the missing key is the same empty
  // list.
  if (!file.exceptions.empty()) m.add("exceptions", rules_value(file.exceptions));
  m.add("block", texts(file.block));
  m.add("direct", texts(file.direct));
  m.add("proxy", texts(file.proxy));
  m.add("block_ports", texts(file.block_ports));
  m.add("direct_ports", texts(file.direct_ports));
  m.add("proxy_ports", texts(file.proxy_ports));
  m.add("dns", dns_value(file.dns));
  if (file.geoip_dat_url) m.add("geoip_dat_url", text(*file.geoip_dat_url));
  if (file.resolve_unmatched) m.add("resolve_unmatched", flag(true));
  // This is the one step that can fail; the writer's error goes to the caller unchanged.
  return schema::write_yaml(m.take());
}

// The spans point into `file`, which must outlive them and keep its vectors unresized. The six
// members share one type and are filled by position, so a swapped pair would compile and give
// rules the wrong action.
LegacyLists legacy_lists_of(const PresetFile& file) {
  return {file.block, file.direct, file.proxy, file.block_ports, file.direct_ports, file.proxy_ports};
}

// Works in two stages: settle the order of the three actions, then append each action's entries
// and ports in that order. An unknown name is an error in an exception but is skipped in the route
// order.
std::expected<std::vector<FileRule>, std::string> expand_legacy_rules(
    const std::optional<std::vector<std::string>>& route_order, std::span<const FileRule> exceptions,
    const LegacyLists& lists) {
  std::vector<FileRule> out;
  for (std::size_t i = 0; i < exceptions.size(); ++i) {
    // The name is only checked here; the rule is copied with its text as it stands. The position
    // in the message counts from 1.
    if (!action_of_name(exceptions[i].action)) {
      return std::unexpected(fmt::format("exceptions #{}: unknown action", i + 1));
    }
    out.push_back(exceptions[i]);
  }

  std::vector<RuleAction> order;
  // Appends an action unless it is already in the list, so the first mention decides its place.
  auto take = [&order](RuleAction action) {
    for (RuleAction seen : order) {
      if (seen == action) return;
    }
    order.push_back(action);
  };
  if (route_order) {
    for (const std::string& name : *route_order) {
      if (auto action = action_of_name(name)) take(*action);
    }
  }
  // Adds the actions the route order did not name, so no list is dropped. With [proxy, teleport]
  // the order becomes proxy, block, direct; without a route order it is block, direct, proxy.
  for (RuleAction action : kRuleActions) take(action);

  for (RuleAction action : order) {
    std::span<const std::string> entries = action == RuleAction::Block    ? lists.block
                                           : action == RuleAction::Direct ? lists.direct
                                                                          : lists.proxy;
    std::span<const std::string> ports = action == RuleAction::Block    ? lists.block_ports
                                         : action == RuleAction::Direct ? lists.direct_ports
                                                                        : lists.proxy_ports;
    const std::string name(action_name(action));
    for (const std::string& entry : entries) out.push_back(FileRule{entry, name});
    // The port lists leave out the prefix that makes an entry a port rule.
    for (const std::string& port : ports) {
      // An entry that already has the prefix is kept, so both `443` and `port:443` give
      // `port:443`.
      out.push_back(FileRule{port.starts_with("port:") ? port : "port:" + port, name});
    }
  }
  return out;
}

}  // namespace vexo::core::records
