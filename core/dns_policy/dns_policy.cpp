/*
 * Writes DNS settings into engine configurations held as YAML. For a configuration the user
 * brought, WireGuard outbounds are updated first, and a whole "dns" section is written only when
 * none is enabled: an exit is chosen, the region is read from the rules, and the proxies' own host
 * names are kept out of the fake-IP range. For a generated configuration the section is built
 * directly, and separate steps then add name-server policies. add_nameserver_policy sets the
 * policy mapping as a whole while pin_server_names_to_bootstrap adds to it, so pinning has to come
 * after it.
 */
#include "core/dns_policy/dns_policy.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "core/preset/preset_dns.hpp"
#include "core/records/dns_policy_selection.hpp"
#include "core/records/ip_addresses.hpp"
#include "core/zavira_url_parser/common/proxy_mapping_build.hpp"
#include "engine/schema/yaml_write.hpp"

namespace vexo::core::dns_policy {

namespace schema = engine::schema;
using zavira_url_parser::MappingBuilder;
using zavira_url_parser::remove_key;
using zavira_url_parser::set_key;
using zavira_url_parser::yaml_text_list;

namespace {

constexpr log::Logger kLog{"vexo_wg_core::dns_policy"};

// Reverse-lookup zones, then the time and connectivity-check services
// (NTP pool, the Windows network probe, Android and Apple, a captive
// portal check) that must see real addresses.
constexpr std::string_view kFakeIpFixed[] = {
    "*.lan",
    "*.local",
    "*.localhost",
    "*.localdomain",
    "localhost",
    "localhost.*",
    "*.in-addr.arpa",
    "*.ip6.arpa",
    "time.*",
    "ntp.*",
    "*.pool.ntp.org",
    "*.msftconnecttest.com",
    "*.msftncsi.com",
    "dns.msftncsi.com",
    "connectivitycheck.gstatic.com",
    "captive.apple.com",
    "detectportal.firefox.com",
    "*.detectportal.firefox.com",
};
// Adding or dropping a pattern above means changing this count too, or the build stops.
static_assert(std::size(kFakeIpFixed) == 18);

constexpr std::array<std::string_view, 2> kAiServiceHosts = {"chatgpt.com", "chat.openai.com"};
constexpr std::string_view kAiServiceResolver = "https://dns.comss.one/dns-query";

// The targets a MATCH rule may name that are no outbound of the user's.
constexpr std::string_view kBuiltInTargets[] = {"DIRECT", "REJECT", "REJECT-DROP", "PASS"};

// The outbound a generated configuration sends its remote queries through.
constexpr std::string_view kGeneratedExit = "PROXY";

// A missing key, a value of another kind and a root that is no mapping all give null, so callers
// need one check only.
const YamlValue* sequence_at(const YamlValue& doc, std::string_view key) {
  const YamlValue* value = doc.is_mapping() ? doc.find(key) : nullptr;
  return value != nullptr && value->is_sequence() ? value : nullptr;
}

// A missing value and one that does not read as a flag both count as false.
bool flag_true(const YamlValue* value) {
  if (value == nullptr) return false;
  auto flag = schema::read_flag(*value);
  return flag && *flag;
}

// Nulls and nested values are dropped, and other scalars are taken as text.
std::vector<std::string> text_items(const YamlValue* sequence) {
  std::vector<std::string> out;
  if (sequence == nullptr || !sequence->is_sequence()) return out;
  for (const YamlValue& item : sequence->items()) {
    if (item.is_scalar() && !item.is_null()) out.push_back(item.scalar_text());
  }
  return out;
}

// The comma-separated fields of a rule line, each trimmed.
std::vector<std::string_view> rule_fields(std::string_view line) {
  // The views point into line, which must outlive them. The result has at least one field, even
  // for an empty line, so callers may use front() unchecked. "MATCH, Auto" gives "MATCH" and
  // "Auto".
  std::vector<std::string_view> out;
  while (true) {
    auto comma = line.find(',');
    out.push_back(encoding::trim_white_space(line.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    line.remove_prefix(comma + 1);
  }
}

// The MATCH rule's target unless it is a built-in one; else the first
// group, else the first proxy; none when there is neither.
std::optional<std::string> choose_exit(const YamlValue& doc) {
  if (const YamlValue* rules = sequence_at(doc, "rules")) {
    for (const YamlValue& rule : rules->items()) {
      if (!rule.is_text()) continue;
      auto fields = rule_fields(rule.scalar_text());
      if (fields.front() != "MATCH") continue;
      if (fields.size() >= 2 &&
          std::find(std::begin(kBuiltInTargets), std::end(kBuiltInTargets), fields[1]) == std::end(kBuiltInTargets)) {
        return std::string(fields[1]);
      }
      // Only the first MATCH rule counts, since it catches all remaining traffic and later rules
      // are not reached. With "MATCH,DIRECT" the search ends here and the first group is taken
      // instead.
      break;
    }
  }
  if (auto group = preset::first_item_name(doc, "proxy-groups")) return group;
  return preset::first_item_name(doc, "proxies");
}

// A name that can follow "#proxy=" as it is: ASCII letters, digits and
// "-", ".", "_", "~".
bool usable_in_entry(std::string_view name) {
  // Comparing byte ranges keeps the test independent of the locale. A blank, an emoji or any other
  // non-ASCII character makes the name unusable as it is.
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  });
}

// Wraps the exit in a one-member selector whose own name can be written in an entry. For an exit
// called "My Server", queries name VEXO-DNS and the group passes them on. A "proxy-groups" value
// that is no sequence is replaced by a new list.
void add_exit_group(YamlValue& doc, const std::string& exit) {
  YamlValue group =
      MappingBuilder().text("name", std::string(kDnsExitGroup)).text("type", "select").list("proxies", {exit}).build();
  YamlValue* groups = zavira_url_parser::find_key(doc, "proxy-groups");
  if (groups != nullptr && groups->is_sequence()) {
    groups->items().push_back(std::move(group));
  } else {
    set_key(doc, "proxy-groups", YamlValue::sequence({std::move(group)}));
  }
  kLog.info("remote DNS reaches this exit through the VEXO-DNS group", {{"exit", exit}});
}

// The "server" texts of the proxies that are host names.
std::vector<std::string> host_name_servers(const YamlValue& doc) {
  std::vector<std::string> out;
  if (const YamlValue* proxies = sequence_at(doc, "proxies")) {
    for (const YamlValue& proxy : proxies->items()) {
      if (auto host = records::proxy_server_host_name(proxy)) out.push_back(std::move(*host));
    }
  }
  return out;
}

// Builds the section from the document's own proxies, groups and rules. The exit is chosen before
// the helper group is added, so the group cannot be picked as the exit it leads to.
void apply_policy(YamlValue& doc, const records::DefaultDns& dns) {
  std::optional<std::string> exit = choose_exit(doc);
  if (exit && !usable_in_entry(*exit)) {
    add_exit_group(doc, *exit);
    exit = std::string(kDnsExitGroup);
  }
  kLog.info("complete config has no dns section of its own; applying the DNS policy",
            {{"exit", exit ? *exit : std::string("none")}});
  const std::vector<std::string> builtin_direct = fallback_direct_servers();
  const std::vector<std::string> builtin_remote = records::default_remote_dns();
  const auto direct = first_non_empty_list({dns.direct, builtin_direct});
  const auto remote = first_non_empty_list({dns.remote, builtin_remote});
  std::string region(kDefaultRegion);
  if (const YamlValue* rules = sequence_at(doc, "rules")) {
    if (auto found = region_from_rules(*rules)) region = std::move(*found);
  }
  // The engine must dial the real addresses of its proxy servers; a fake-IP answer for one of
  // these names would leave it with no address to connect to.
  const std::vector<std::string> filter = fake_ip_filter_names(host_name_servers(doc));
  // This view points into exit, which must stay unchanged until the section is built.
  std::optional<std::string_view> proxy;
  if (exit) proxy = *exit;
  YamlValue section = preset::preset_dns_section(direct, remote, region, proxy, filter);
  // The section follows the root "ipv6" flag, and a configuration without that flag gets false.
  set_key(section, "ipv6", zavira_url_parser::yaml_bool(flag_true(doc.find("ipv6"))));
  set_key(doc, "dns", std::move(section));
}

}  // namespace

bool has_enabled_dns_section(std::string_view text) {
  auto doc = schema::parse_yaml(text);
  return doc && preset::dns_enabled(*doc);
}

std::string build_dns_section(std::string_view text, const records::DefaultDns& dns) {
  // The callback's result tells whether the changed document is to be written back; on false the
  // caller gets the original text, with its comments and layout.
  return schema::edit_yaml_mapping(text, [&dns](YamlValue& doc) {
    bool edited = false;
    if (YamlValue* proxies = zavira_url_parser::find_key(doc, "proxies");
        proxies != nullptr && proxies->is_sequence()) {
      for (YamlValue& outbound : proxies->items()) {
        const YamlValue* type = outbound.is_mapping() ? outbound.find("type") : nullptr;
        // The type is checked here as well as in wireguard_dns_entries, because that function does
        // not report whether it acted, and edited must be set only for a real WireGuard outbound.
        if (type == nullptr || !type->is_text() || type->scalar_text() != "wireguard") continue;
        wireguard_dns_entries(outbound, nullptr, dns);
        edited = true;
      }
    }
    if (preset::dns_enabled(doc)) {
      // Written back only when a WireGuard outbound changed: the user's
      // own text is kept as it is otherwise.
      kLog.info("complete config keeps its own dns section");
      return edited;
    }
    apply_policy(doc, dns);
    return true;
  });
}

void wireguard_dns_entries(YamlValue& outbound, const preset::PresetRecord* preset, const records::DefaultDns& dns) {
  if (!outbound.is_mapping()) return;
  const YamlValue* type = outbound.find("type");
  if (type == nullptr || !type->is_text() || type->scalar_text() != "wireguard") return;
  // These are copies, so they stay valid when the outbound's "dns" key is replaced or removed
  // below.
  const std::vector<std::string> own = text_items(outbound.find("dns"));
  std::vector<std::span<const std::string>> candidates;
  if (preset != nullptr && preset->dns.prefer_connection_dns) {
    candidates = {own, preset->dns.remote};
  } else if (preset != nullptr) {
    candidates = {preset->dns.remote, own};
  } else {
    candidates = {own};
  }
  // The effective remote list comes last in all three cases, as the final fallback.
  candidates.emplace_back(dns.remote);
  std::vector<std::string> kept = records::first_plain_resolver_list(candidates);
  if (kept.empty()) {
    kLog.info("no usable DNS for the WireGuard outbound; names resolve through clash's resolver");
    // Both keys change together: remote resolving without a server list would leave the outbound
    // nothing to ask.
    remove_key(outbound, "dns");
    set_key(outbound, "remote-dns-resolve", zavira_url_parser::yaml_bool(false));
    return;
  }
  set_key(outbound, "remote-dns-resolve", zavira_url_parser::yaml_bool(true));
  set_key(outbound, "dns", yaml_text_list(std::move(kept)));
}

// Remote queries go through the fixed PROXY outbound, which the surrounding configuration has to
// provide. The proxies' own names use the direct list, since looking them up through the proxy
// would need a connection that does not exist yet.
YamlValue generated_dns_section(std::span<const std::string> extra_fake_ip_names, const records::DefaultDns& dns) {
  const std::vector<std::string> builtin_direct = fallback_direct_servers();
  const std::vector<std::string> builtin_remote = records::default_remote_dns();
  const auto remote = first_non_empty_list({dns.remote, builtin_remote});
  const auto direct = first_non_empty_list({dns.direct, builtin_direct});
  YamlValue section = preset::dns_defaults(fake_ip_filter_names(extra_fake_ip_names));
  set_key(section, "nameserver", YamlValue::sequence(records::route_dns_entries_through(remote, kGeneratedExit)));
  set_key(section, "proxy-server-nameserver", yaml_text_list({direct.begin(), direct.end()}));
  return section;
}

void add_nameserver_policy(YamlValue& dns) {
  if (!dns.is_mapping()) return;
  set_key(dns, "nameserver-policy", ai_dns_policy());
  std::vector<std::string> plain;
  if (const YamlValue* servers = dns.find("nameserver"); servers != nullptr && servers->is_sequence()) {
    for (const YamlValue& item : servers->items()) {
      if (auto entry = records::plain_resolver_entry(item)) plain.push_back(std::move(*entry));
    }
  }
  if (plain.empty()) plain = fallback_direct_servers();
  set_key(dns, "default-nameserver", yaml_text_list(std::move(plain)));
}

std::string pin_server_names_to_bootstrap(std::string_view text, std::span<const std::string> host_names) {
  if (host_names.empty()) return std::string(text);
  return schema::edit_yaml_mapping(text, [host_names](YamlValue& doc) {
    YamlValue* dns = zavira_url_parser::find_key(doc, "dns");
    if (dns == nullptr || !dns->is_mapping()) return false;
    const YamlValue* bootstrap_list = dns->find("proxy-server-nameserver");
    // The bootstrap server is the first entry and must be text. Otherwise the callback returns
    // false and the text stays as it was.
    if (bootstrap_list == nullptr || !bootstrap_list->is_sequence() || bootstrap_list->items().empty() ||
        !bootstrap_list->items().front().is_text()) {
      return false;
    }
    const std::string bootstrap = bootstrap_list->items().front().scalar_text();
    const YamlValue* existing = dns->find("nameserver-policy");
    // Work goes on a copy of the present policy, so earlier keys survive. A policy that is no
    // mapping is replaced by a new one.
    YamlValue policy = existing != nullptr && existing->is_mapping() ? *existing : YamlValue::mapping();
    for (const std::string& host : host_names) {
      // An IP address needs no lookup and gets no key.
      if (records::parse_ip_address(encoding::trim_white_space(host))) continue;
      // This keeps a server the user or an earlier step chose for the host, and also skips a name
      // that appears twice in the list.
      if (policy.find(host) != nullptr) continue;
      set_key(policy, host, zavira_url_parser::yaml_text(bootstrap));
    }
    set_key(*dns, "nameserver-policy", std::move(policy));
    return true;
  });
}

std::vector<std::string> fallback_direct_servers() { return {"77.88.8.8", "62.76.76.62"}; }

// Codes are matched in upper case only: "ru" matches no branch and gets the last pair, so callers
// should pass an upper-cased region.
std::vector<std::string> region_resolvers(std::string_view region) {
  static constexpr std::string_view kNear[] = {"RU", "BY", "KZ", "KG", "UZ", "TJ", "TM", "AM"};
  const std::string_view code = encoding::trim_white_space(region);
  if (std::find(std::begin(kNear), std::end(kNear), code) != std::end(kNear)) return {"77.88.8.8", "77.88.8.1"};
  if (code == "CN") return {"223.5.5.5", "119.29.29.29"};
  return {"1.1.1.1", "8.8.8.8"};
}

std::optional<std::string> region_from_rules(const YamlValue& rules) {
  if (!rules.is_sequence()) return std::nullopt;
  for (const YamlValue& rule : rules.items()) {
    if (!rule.is_text()) continue;
    auto fields = rule_fields(rule.scalar_text());
    // The length test passes over names such as "LAN", and a rule whose target is not DIRECT says
    // nothing about the home region. "GEOIP, cn ,DIRECT,no-resolve" gives "CN", as further fields
    // are ignored.
    if (fields.size() < 3 || fields[0] != "GEOIP" || fields[2] != "DIRECT" || fields[1].size() != 2) continue;
    const bool letters = std::all_of(fields[1].begin(), fields[1].end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    });
    if (letters) return encoding::ascii_upper(fields[1]);
  }
  return std::nullopt;
}

std::optional<std::string> plain_resolver_entry(std::string_view entry) {
  return records::wireguard_resolver_entry(entry);
}

// Extra names follow the fixed ones in the order given, and repeats are kept.
std::vector<std::string> fake_ip_filter_names(std::span<const std::string> extra) {
  std::vector<std::string> out(std::begin(kFakeIpFixed), std::end(kFakeIpFixed));
  for (const std::string& name : extra) {
    std::string_view trimmed = encoding::trim_white_space(name);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

// The span covers a constant array, so it stays valid for the life of the process.
std::span<const std::string_view> ai_service_hosts() { return kAiServiceHosts; }

YamlValue ai_dns_policy() {
  MappingBuilder policy;
  for (std::string_view host : kAiServiceHosts) policy.text(host, std::string(kAiServiceResolver));
  return std::move(policy).build();
}

}  // namespace vexo::core::dns_policy
