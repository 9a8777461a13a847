/*
 * Works out small selection and formatting rules from the caller's data without keeping state
 * between calls. Results are returned by value, and only rule_entry_notes also writes to an
 * argument. For server entries, entry_credential asks yaml_value_text for each candidate field,
 * which in turn leaves numbers to number_text. Keys, prefixes and kinds are compared with exact
 * case, and white space is trimmed just where a function says so.
 */
#include "core/records/preset_selection.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding/text.hpp"

namespace vexo::core::records {

namespace schema = engine::schema;

namespace {

constexpr Ipv4Network kNotPublic[] = {
    {{0, 0, 0, 0}, 32},     {{255, 255, 255, 255}, 32}, {{10, 0, 0, 0}, 8},
    {{127, 0, 0, 0}, 8},    {{172, 16, 0, 0}, 12},      {{192, 168, 0, 0}, 16},
    {{169, 254, 0, 0}, 16}, {{198, 18, 0, 0}, 15},      {{224, 0, 0, 0}, 4},
};

// A kind missing from this list counts as a proxy, so each further built-in kind has to be added
// here in its exact spelling.
constexpr std::string_view kNotProxyKinds[] = {"freedom",  "blackhole", "dns",         "direct",      "block",
                                               "selector", "urltest",   "loadbalance", "load-balance"};

// Expects a scalar of type Int or Float and rewrites it in plain decimal, so that different
// spellings of one number give the same text: 0x1F becomes "31" and 1.50 becomes "1.5".
std::string number_text(const schema::YamlValue& v) {
  const std::string& text = v.scalar_text();
  if (v.scalar_type() == schema::ScalarType::Int) {
    // The unsigned attempt covers values above the signed 64-bit maximum; the signed one is left
    // for negative numbers.
    if (auto n = schema::parse_core_unsigned(text)) return fmt::format("{}", *n);
    if (auto n = schema::parse_core_signed(text)) return fmt::format("{}", *n);
    return text;  // wider than 64 bits: shown as written
  }
  auto d = schema::parse_core_float(text);
  if (!d) return text;
  // Handled apart because fmt would write "nan".
  if (std::isnan(*d)) return "NaN";
  return fmt::format("{}", *d);
}

}  // namespace

std::optional<std::string> home_country_rule_code(std::span<const PresetRule> rules) {
  constexpr std::string_view kPrefix = "geoip:";
  for (const PresetRule& rule : rules) {
    if (rule.action != RuleAction::Direct) continue;
    std::string_view entry = encoding::trim_white_space(rule.entry);
    if (!entry.starts_with(kPrefix)) continue;
    std::string_view code = encoding::trim_white_space(entry.substr(kPrefix.size()));
    // A code of another length does not end the search: with direct rules "geoip:rus" and then
    // "geoip:kz" the result is "kz". The view points into the rule's entry, so the result is a
    // copy.
    if (code.size() == 2) return std::string(code);
  }
  return std::nullopt;
}

std::vector<std::string> direct_domain_rule_lines(std::span<const std::string> exact_names,
                                                  std::span<const std::string> suffixes) {
  std::vector<std::string> out;
  out.reserve(exact_names.size() + suffixes.size());
  for (const auto& name : exact_names) out.push_back(fmt::format("DOMAIN,{},DIRECT", name));
  for (const auto& name : suffixes) out.push_back(fmt::format("DOMAIN-SUFFIX,{},DIRECT", name));
  return out;
}

std::vector<Ipv4Bytes> public_ipv4_only(std::span<const Ipv4Bytes> addresses) {
  std::vector<Ipv4Bytes> out;
  for (const Ipv4Bytes& a : addresses) {
    bool drop = false;
    // Once one network matches, the short circuit skips the remaining address checks.
    for (const Ipv4Network& n : kNotPublic) drop = drop || ipv4_network_holds(n, a);
    if (!drop) out.push_back(a);
  }
  return out;
}

bool is_proxy_outbound(const nlohmann::json& outbound) {
  if (!outbound.is_object()) return false;
  const std::string* kind = nullptr;
  // "protocol" is tried first and wins when it is a string, so {"protocol": "vmess", "type":
  // "direct"} is a proxy. A "protocol" of another JSON type is passed over, and "type" then
  // decides.
  for (const char* key : {"protocol", "type"}) {
    auto it = outbound.find(key);
    if (it != outbound.end() && it->is_string()) {
      kind = it->get_ptr<const std::string*>();
      break;
    }
  }
  if (kind == nullptr) return false;
  for (std::string_view other : kNotProxyKinds) {
    if (*kind == other) return false;
  }
  return true;
}

bool is_plain_server_link(std::string_view link) { return !link.starts_with("clash-balancer://"); }

std::string yaml_value_text(const schema::YamlValue* value) {
  if (value == nullptr) return {};
  switch (value->kind()) {
    case schema::YamlKind::Null:
    case schema::YamlKind::Mapping:
      return {};
    case schema::YamlKind::Sequence: {
      std::string out;
      // Nested sequences are flattened by the recursion: [a, 2, [b, c]] gives "a,2,b,c". An item
      // without text still takes its place, so [a, ~, b] gives "a,,b".
      for (std::size_t i = 0; i < value->items().size(); ++i) {
        if (i > 0) out += ',';
        out += yaml_value_text(&value->items()[i]);
      }
      return out;
    }
    case schema::YamlKind::Scalar:
      break;
  }
  switch (value->scalar_type()) {
    case schema::ScalarType::Null:
      return {};
    case schema::ScalarType::Bool:
      // Written in one spelling whatever the document used, so True gives "true"; a text that does
      // not parse as a flag gives "false".
      return schema::parse_core_bool(value->scalar_text()).value_or(false) ? "true" : "false";
    case schema::ScalarType::Int:
    case schema::ScalarType::Float:
      return number_text(*value);
    case schema::ScalarType::Text:
      break;
  }
  return std::string(encoding::trim_white_space(value->scalar_text()));
}

std::string entry_credential(const schema::YamlValue& entry) {
  for (const char* key : {"uuid", "password", "private-key"}) {
    const schema::YamlValue* v = entry.find(key);
    if (v == nullptr) continue;
    std::string text = yaml_value_text(v);
    // A field that is present but blank, null or a mapping yields empty text and lets the next key
    // have its turn.
    if (!text.empty()) return text;
  }
  return {};
}

bool keep_query_pair(const QueryPair& pair, std::span<const std::string_view> may_stay_blank) {
  if (!encoding::trim_white_space(pair.value).empty()) return true;
  for (std::string_view key : may_stay_blank) {
    if (key == pair.key) return true;
  }
  return false;
}

std::string percent_encode_all(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Without the cast a byte from 0x80 up could be negative where char is signed, and the shift
    // below would index outside kHex. As unsigned, 0xC3 splits into 12 and 3 and becomes "%C3".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// The key is written as it is, so it must already be fit for a query.
std::string query_pair_text(const QueryPair& pair) { return pair.key + "=" + percent_encode_all(pair.value); }

std::string key_value_line(std::string_view key, std::string_view value) { return fmt::format("{}={}\n", key, value); }
std::string key_value_line(std::string_view key, std::uint64_t value) { return fmt::format("{}={}\n", key, value); }

// Notes are appended after those already there. The notes vector must not be the one behind
// entries, because push_back may move the storage this loop is reading.
std::vector<std::string> rule_entry_notes(std::string_view list_name, std::span<const std::string> entries,
                                          std::vector<std::string>& notes, const RuleEntryCheck& check) {
  std::vector<std::string> kept;
  for (const std::string& entry : entries) {
    if (check(entry).valid()) {
      kept.push_back(entry);
    } else {
      notes.push_back(fmt::format("{}: {}", list_name, entry));
    }
  }
  return kept;
}

bool other_preset_of_subscription(std::string_view stored_id, const std::optional<SubscriptionOrigin>& stored_origin,
                                  std::optional<std::string_view> subscription_id, std::string_view installing_id) {
  // Must come before the comparison: a stored origin with an empty id would otherwise equal an
  // empty subscription id. Trimming serves this blank test only; the ids themselves are compared
  // untrimmed.
  if (!subscription_id || encoding::trim_white_space(*subscription_id).empty()) return false;
  if (!stored_origin || stored_origin->id != *subscription_id) return false;
  return stored_id != installing_id;
}

std::vector<TaggedSource> tag_rule_list_sources(std::span<const std::string> urls) {
  std::vector<TaggedSource> out;
  out.reserve(urls.size());
  for (const auto& url : urls) out.push_back({url, SourceRole::List});
  return out;
}

std::vector<TaggedSource> tag_geo_sources(std::span<const std::string> urls, std::span<const PresetFile> presets,
                                          const SourceRoleLookup& role_of) {
  std::vector<TaggedSource> out;
  out.reserve(urls.size());
  // The lookup is called once for each URL and must hold a target, since calling an empty
  // std::function throws. Repeated URLs stay repeated.
  for (const auto& url : urls) out.push_back({url, role_of(url, presets).value_or(SourceRole::Geosite)});
  return out;
}

std::optional<DefaultRouteChoice> default_route_choice(std::span<const platform::RouteEntry> rows) {
  constexpr Ipv4Bytes kAny{0, 0, 0, 0};
  std::optional<DefaultRouteChoice> best;
  for (const platform::RouteEntry& row : rows) {
    if (row.destination.v6 || row.prefix != 0 || row.destination.v4() != kAny) continue;
    if (!row.gateway || row.gateway->v6 || row.gateway->v4() == kAny) continue;
    const std::uint32_t metric = row.metric.value_or(0);
    // The strict comparison keeps the earlier row on equal metrics. The row is copied into the
    // result, which therefore does not depend on the caller's table.
    if (!best || metric < best->metric) best = DefaultRouteChoice{row, metric};
  }
  return best;
}

}  // namespace vexo::core::records
