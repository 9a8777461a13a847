/*
 * Decodes three imported JSON documents into records, with an error text when one does not fit.
 * Each decoder parses the text first and then reads the tree, two of them through the field tables
 * declared here and one through a hand-written reader. All three accept an object or an array of
 * values in key order, and refuse an array of the wrong length. The Happ document also takes
 * alternative spellings of two keys, which are read apart and merged at the end.
 */
#include "core/records/imported_docs.hpp"

#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "base/encoding/debug_text.hpp"
#include "base/json/json_fields.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::records {

// The order of the fields is part of the format: in the array form a value is known by its
// position alone. Moving an entry changes how such documents are read, so treat the order as
// fixed.
VEXO_JSON_RECORD(
    HappJson, "HappJson", json::required("Name", &HappJson::name),
    json::optional("GlobalProxy", &HappJson::global_proxy), json::optional("RouteOrder", &HappJson::route_order),
    json::required("Geoipurl", &HappJson::geoip_url), json::required("Geositeurl", &HappJson::geosite_url),
    json::optional("LastUpdated", &HappJson::last_updated), json::defaulted("DirectSites", &HappJson::direct_sites),
    json::defaulted("DirectIp", &HappJson::direct_ip), json::defaulted("ProxySites", &HappJson::proxy_sites),
    json::defaulted("ProxyIp", &HappJson::proxy_ip), json::defaulted("BlockSites", &HappJson::block_sites),
    json::defaulted("BlockIp", &HappJson::block_ip), json::defaulted("DirectPorts", &HappJson::direct_ports),
    json::defaulted("ProxyPorts", &HappJson::proxy_ports), json::defaulted("BlockPorts", &HappJson::block_ports),
    json::defaulted("DnsHosts", &HappJson::dns_hosts), json::optional("RemoteDns", &HappJson::remote_dns),
    json::optional("RemoteDnsDomain", &HappJson::remote_dns_domain),
    json::optional("DomesticDns", &HappJson::domestic_dns),
    json::optional("DomesticDnsDomain", &HappJson::domestic_dns_domain),
    json::optional("DomainStrategy", &HappJson::domain_strategy));

VEXO_JSON_RECORD(HeaderGroup, "HeaderGroup", json::defaulted("name", &HeaderGroup::name),
                 json::defaulted("members", &HeaderGroup::members));

namespace {

// An array of 3 for a header group gives "invalid length 3, expected struct HeaderGroup with 2
// elements".
std::string length_error(std::size_t given, std::string_view name, std::size_t keys) {
  return fmt::format("invalid length {}, expected struct {} with {} elements", given, name, keys);
}

// The array form of these documents names every key's value, so an array
// that is shorter or longer than the key list is refused.
template <json::Described T>
json::Result<T> read_exact(const json::Value& value) {
  const auto& t = json::Fields<T>::table;
  // The length test applies to arrays alone. An object, or a value of a wrong type, goes on to
  // read_record unchanged.
  if (value.is_array() && value.size() != t.keys.size()) {
    return std::unexpected(length_error(value.size(), t.name, t.keys.size()));
  }
  return json::read_record<T>(value);
}

json::Result<std::vector<HeaderGroup>> read_groups(const json::Value& value) {
  // Each group is read by read_exact, so the length rule also holds for groups inside the list and
  // not just for the outer document.
  return json::read_list(value, read_exact<HeaderGroup>);
}

}  // namespace

// This table names read_groups, which in turn needs the table of HeaderGroup, so the three must
// stay in this order.
VEXO_JSON_RECORD(HeaderDoc, "HeaderDoc", json::optional("version", &HeaderDoc::version),
                 json::defaulted("groups", &HeaderDoc::groups).reading(read_groups));

namespace {

// ---- HappJson ----

struct Alias {
  std::string_view key;
  std::string_view alias;
  std::optional<std::string> HappJson::*field;
};
constexpr std::array<Alias, 2> kHappAliases = {{
    {"RemoteDnsDomain", "RemoteDNSDomain", &HappJson::remote_dns_domain},
    {"DomesticDnsDomain", "DomesticDNSDomain", &HappJson::domestic_dns_domain},
}};

// An unknown key gives the number of keys, one past the last valid index. The static_assert below
// turns that into a build error if "DnsHosts" is renamed in the table but not here.
constexpr std::size_t key_index(std::string_view key) {
  const auto& keys = json::Fields<HappJson>::table.keys;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  return keys.size();
}
// Taken from the table so that it follows when fields move; with the present order it is 15.
constexpr std::size_t kDnsHostsIndex = key_index("DnsHosts");
static_assert(kDnsHostsIndex < json::Fields<HappJson>::table.keys.size());

// "DnsHosts" is a map: a host given twice keeps its last address. Its path
// is the key in the object form and its position in the array form.
bool is_dns_hosts(json::Path path) {
  // A deeper path is refused, so an object nested elsewhere under the same key does not count as
  // the map.
  if (path.size() != 1) return false;
  return path[0].is_index ? path[0].index == kDnsHostsIndex : path[0].key == "DnsHosts";
}

// An alias fills its key's field; the two together are one key given twice.
json::Result<void> read_aliases(const json::Value& doc, HappJson& out) {
  // The array form has no key names, so there is no alias to look for.
  if (!doc.is_object()) return {};
  for (const Alias& a : kHappAliases) {
    auto it = doc.find(std::string(a.alias));
    if (it == doc.end()) continue;
    // This comes before the null test, so an alias beside its main key is refused even when its
    // value is null.
    if (doc.contains(std::string(a.key))) {
      return std::unexpected(fmt::format("key {} given twice (also as {})", encoding::debug_quoted(a.key),
                                         encoding::debug_quoted(a.alias)));
    }
    // A null alias counts as absent and leaves the field empty.
    if (it->is_null()) continue;
    auto text = json::read_string(*it);
    if (!text) return std::unexpected(fmt::format("{}: {}", a.alias, text.error()));
    out.*(a.field) = *std::move(text);
  }
  return {};
}

// ---- LegacyVmess ----

constexpr std::array<std::string_view, 11> kVmessKeys = {"add",  "port", "id",  "aid", "ps", "net",
                                                         "host", "path", "tls", "sni", "fp"};

// A port or an alter id: a whole JSON number within 16 bits, or a text of
// decimal digits (one leading "+" allowed) read by the decimal parser.
json::Result<std::uint16_t> read_vmess_u16(const json::Value& v, std::string_view key) {
  constexpr std::uint64_t kMax = 65535;
  // A number above the limit leaves this branch without returning and reaches the last line: 65535
  // is accepted, 65536 ends as "port out of range". A value such as true is neither number nor
  // text and gets the message about types.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= kMax) return static_cast<std::uint16_t>(n);
  } else if (v.is_string()) {
    auto n = engine::schema::parse_decimal_unsigned(v.get_ref<const std::string&>(), kMax);
    if (!n) return std::unexpected(std::move(n.error().message));
    return static_cast<std::uint16_t>(*n);
  } else if (!v.is_number()) {
    return std::unexpected(fmt::format("{} must be number or string", key));
  }
  // Negative (even "-0"), too large, or written with a fraction or an
  // exponent.
  return std::unexpected(fmt::format("{} out of range", key));
}

json::Result<LegacyVmess> read_legacy_vmess(const json::Value& v) {
  if (v.is_array() && v.size() != kVmessKeys.size()) {
    return std::unexpected(length_error(v.size(), "LegacyVmess", kVmessKeys.size()));
  }
  LegacyVmess out;
  // Field problems are gathered by the record and come out at finish, so the calls between need no
  // checks of their own.
  json::Record r(v, "LegacyVmess", kVmessKeys);
  r.required("add", out.add, json::read_string);
  const json::Value* port = r.find("port");
  // Only to report the missing key the way every record does.
  if (port == nullptr) r.required("port", out.port, json::read_u16);
  r.required("id", out.id, json::read_string);
  r.optional("ps", out.ps, json::read_string);
  r.optional("net", out.net, json::read_string);
  r.optional("host", out.host, json::read_string);
  r.optional("path", out.path, json::read_string);
  r.optional("tls", out.tls, json::read_string);
  r.optional("sni", out.sni, json::read_string);
  r.optional("fp", out.fp, json::read_string);
  // This must come before port is dereferenced. When the key is missing, port is null and the
  // required call above has recorded the failure, so the function returns here. It also means that
  // a bad "id" is reported ahead of a bad port value.
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  // The port and alter-id messages are the whole message: callers show them
  // as they stand.
  auto p = read_vmess_u16(*port, "port");
  if (!p) return std::unexpected(std::move(p.error()));
  out.port = *p;
  // A missing "aid" is no error; the record keeps the value it started with.
  if (const json::Value* aid = r.find("aid")) {
    auto a = read_vmess_u16(*aid, "aid");
    if (!a) return std::unexpected(std::move(a.error()));
    out.aid = *a;
  }
  return out;
}

}  // namespace

std::expected<HappJson, std::string> decode_happ_json(std::string_view text) {
  json::ParseOptions options;
  // The option must be set before parsing, as repeated keys are lost or refused once the tree is
  // built.
  options.is_map = is_dns_hosts;
  auto doc = json::parse(text, options);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // Aliases go into a scratch record because read_exact returns a new one, which would not contain
  // them. They are read first, so a clash of keys is reported before any other field error.
  HappJson aliased;
  if (auto ok = read_aliases(*doc, aliased); !ok) return std::unexpected(ok.error());
  auto out = read_exact<HappJson>(*doc);
  if (!out) return out;
  for (const Alias& a : kHappAliases) {
    // Just the aliases that were given are moved over. Nothing read from a main key is
    // overwritten, since read_aliases has refused documents holding both spellings.
    if (aliased.*(a.field)) (*out).*(a.field) = std::move(aliased.*(a.field));
  }
  return out;
}

std::expected<LegacyVmess, std::string> decode_legacy_vmess(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return read_legacy_vmess(*doc);
}

std::expected<HeaderDoc, std::string> decode_header_doc(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // In the array form this needs exactly two values, version and then groups.
  return read_exact<HeaderDoc>(*doc);
}

}  // namespace vexo::core::records
