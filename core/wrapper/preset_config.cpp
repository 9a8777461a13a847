/*
 * Turns a preset and a source into the engine's configuration text, together with a record of what
 * had to be left out. The geoip tags are looked up first into a GeoContext; the build then walks
 * the preset's entries, collecting rules, providers, gaps and skipped entries in one ConfigRules,
 * and writes the document at the end. A geo file or list that cannot be used costs only the rules
 * that need it. The gaps of the last successful build wait in a process-wide slot until they are
 * taken.
 */
#include "core/wrapper/preset_config.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "core/dns_policy/dns_policy.hpp"
#include "core/preset/preset_dns.hpp"
#include "base/log/log.hpp"
#include "core/preset/rule_entry.hpp"
#include "core/records/url_host.hpp"
#include "core/rule_set/rule_set.hpp"
#include "core/zavira_url_parser/common/proxy_mapping_build.hpp"
#include "engine/schema/yaml_write.hpp"

namespace vexo::core::wrapper {

namespace schema = engine::schema;
using preset::PresetRecord;
using records::RuleEntry;
using records::RuleEntryKind;
using zavira_url_parser::MappingBuilder;

namespace {

// The logger's name is fixed text and independent of the namespace.
const log::Logger kLog("vexo_wg_core::wrapper");

constexpr std::string_view kLoopbackProbeRule = "SRC-IP-CIDR,127.0.0.2/32,PROXY,no-resolve";

// Decisions taken once per build.
constexpr std::uint8_t kListMissing = 3;
// LeaveOut means the tag's data cannot be used now and ends up as a gap; NotInFile means the tag
// list is known and lacks the tag, so the entry is reported as skipped.
enum class TagDecision : std::uint8_t { LeaveOut = 0, NotInFile = 1, Written = 2 };

// Stays Unchecked until the first geosite entry, so a preset without such entries neither opens
// the file nor reports it. The path and categories are filled only in the Ready state.
struct GeositeFile {
  enum class State : std::uint8_t { Unchecked, Unusable, Ready } state = State::Unchecked;
  std::string path;
  std::set<std::string> categories;
};

// The rules being written by one build.
struct ConfigRules {
  std::vector<std::string> rules;
  YamlValue providers = YamlValue::mapping();
  // A second copy of every address rule in `rules`, in the same order, for the pass after the
  // resolving rule.
  std::vector<std::string> ip_rules;
  RoutingGaps out;
  // Empty when unusable; the gap is recorded at that moment, so later geoip entries drop out
  // without a notice of their own.
  std::optional<std::string> mmdb;  // the usable country database
  GeositeFile geosite;
  bool geosite_used = false;
  // Holds the number of the list's RuleSetBehavior, or kListMissing. That constant must stay
  // outside the values of the enum.
  std::unordered_map<std::string, std::uint8_t> list_decisions;
  std::unordered_map<std::string, TagDecision> tag_decisions;
  std::string geoip_url;
  std::string geosite_url;
  std::optional<std::string> geoip_dat_url;
};

// Log lines carry only the host of a URL, never its path or query; a URL that does not parse shows
// as "none".
std::string host_field(std::string_view url) {
  auto host = records::url_host(url);
  return host ? records::url_host_text(*host) : std::string("none");
}

// A path the configuration can carry: valid text only.
std::optional<std::string> path_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  std::string text = path->string();
  // The path goes into a YAML text, so one that is empty or not UTF-8 counts as no path at all.
  if (text.empty() || !encoding::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Adds a gap on every call. The callers keep it to one per file: the country database is resolved
// once, geosite remembers its state, and geoip.dat asks gap_listed first.
void config_notice_geo_missing(ConfigRules& r, const std::string& url, GapKind kind, std::string_view reason) {
  r.out.gaps.push_back({url, kind});
  kLog.warn("[geo-missing] geo file not usable; the rules that need it are left out",
            {{"kind", static_cast<unsigned>(kind)}, {"host", host_field(url)}, {"reason", reason}});
}

void config_notice_entry_skipped(ConfigRules& r, std::string_view entry, std::string_view reason) {
  const std::string shown = preset::entry_for_display(entry);
  std::string text = fmt::format("{} ({})", shown, reason);
  // The same entry with the same reason is reported and logged once, however often the preset
  // repeats it.
  if (std::find(r.out.skipped.begin(), r.out.skipped.end(), text) != r.out.skipped.end()) return;
  kLog.warn("[entry-skipped] preset entry left out of the config", {{"entry", shown}, {"reason", reason}});
  r.out.skipped.push_back(std::move(text));
}

void add_rule(ConfigRules& r, std::string line) { r.rules.push_back(std::move(line)); }
void add_ip_rule(ConfigRules& r, std::string line) {
  // Copy first, move second; in the other order the copy would be taken from an emptied string.
  r.ip_rules.push_back(line);
  r.rules.push_back(std::move(line));
}

// Runs before the entries are read, so an unusable database becomes a gap whether or not an entry
// asks for it.
void resolve_country_database(ConfigRules& r, const GeoContext& geo) {
  r.mmdb = path_text(geo.lookups.geo_file(r.geoip_url, GeoFileKind::CountryDatabase));
  if (!r.mmdb) config_notice_geo_missing(r, r.geoip_url, GapKind::CountryDatabase, "no usable slot");
}

void resolve_geosite(ConfigRules& r, const GeoContext& geo) {
  auto path = path_text(geo.lookups.geo_file(r.geosite_url, GeoFileKind::Geosite));
  if (!path) {
    config_notice_geo_missing(r, r.geosite_url, GapKind::Geosite, "no usable slot");
    r.geosite.state = GeositeFile::State::Unusable;
    return;
  }
  // A file whose categories cannot be read is as unusable as a missing one, since no entry could
  // be checked against it.
  auto categories = geo.lookups.categories(*path);
  if (!categories) {
    config_notice_geo_missing(r, r.geosite_url, GapKind::Geosite, "categories do not read");
    r.geosite.state = GeositeFile::State::Unusable;
    return;
  }
  r.geosite = {GeositeFile::State::Ready, std::move(*path), std::move(*categories)};
}

// The category a geosite value looks up: "!Ads@cn" is "ads".
std::string geosite_category(std::string_view value) {
  std::string name = encoding::ascii_lower(encoding::trim_white_space(value));
  // Only the lookup uses this reduced name; the rule line is made from the entry as it stands,
  // with its '!' and '@' parts.
  if (name.starts_with('!')) name.erase(0, 1);
  if (auto at = name.find('@'); at != std::string::npos) name.resize(at);
  return name;
}

void geosite_rule(ConfigRules& r, const GeoContext& geo, std::string_view text, const RuleEntry& entry,
                  records::RuleAction action) {
  // Checked before the file is resolved, so this case is reported as a skipped entry and leaves no
  // geosite gap.
  if (r.geosite_url == r.geoip_url) {
    config_notice_entry_skipped(r, text, "geosite URL is the geoip URL");
    return;
  }
  if (r.geosite.state == GeositeFile::State::Unchecked) resolve_geosite(r, geo);
  // The gap was recorded when the file was resolved; further entries drop out silently.
  if (r.geosite.state != GeositeFile::State::Ready) return;
  if (!r.geosite.categories.contains(geosite_category(entry.value))) {
    config_notice_entry_skipped(r, text, "category not in the geosite file");
    return;
  }
  add_rule(r, preset::preset_rule_lines(entry, action));
  // The file's path is written to the configuration only if at least one rule got this far.
  r.geosite_used = true;
}

void insert_provider(ConfigRules& r, const std::string& name, const std::string& key, YamlValue provider) {
  zavira_url_parser::set_key(r.providers, name, std::move(provider));
  // Records which key each provider name stands for, so whoever takes the gaps can trace a
  // provider back to its list or tag.
  r.out.rule_sets.push_back({name, key});
}

bool gap_listed(const ConfigRules& r, const std::string& url, GapKind kind) {
  return std::any_of(r.out.gaps.begin(), r.out.gaps.end(),
                     [&](const RoutingGap& gap) { return gap.kind == kind && gap.url == url; });
}

void geoip_dat_rule(ConfigRules& r, const GeoContext& geo, std::string_view text, const RuleEntry& entry,
                    records::RuleAction action) {
  // The caller must have checked that geoip_dat_url is set.
  const std::string& dat_url = *r.geoip_dat_url;
  const std::string tag = encoding::ascii_lower(entry.value);
  // The tag "RU" gives a key ending in "#vexo-geoip-tag=ru", so every tag of one geoip.dat has a
  // provider of its own.
  const std::string key = fmt::format("{}#vexo-geoip-tag={}", dat_url, tag);
  auto decided = r.tag_decisions.find(tag);
  // The first entry with a tag decides for all later ones: the provider is added once, while each
  // entry still writes its own rule with its own action.
  if (decided == r.tag_decisions.end()) {
    TagDecision decision = TagDecision::LeaveOut;
    auto known = geo.geoip_tags.find(tag);
    // A slot whose path cannot be written stays LeaveOut even if the tags are known, because a
    // slot shows that the tag exists.
    if (known != geo.geoip_tags.end() && known->second.slot) {
      if (auto provider = rule_provider_entry(*known->second.slot)) {
        insert_provider(r, rule_set::cache_slot_name(key), key, std::move(*provider));
        decision = TagDecision::Written;
      }
    } else if (known != geo.geoip_tags.end() && known->second.tags_known) {
      decision = TagDecision::NotInFile;
    }
    // One gap covers the whole geoip.dat, however many of its tags are unusable.
    if (decision == TagDecision::LeaveOut && !gap_listed(r, dat_url, GapKind::GeoipDat)) {
      config_notice_geo_missing(r, dat_url, GapKind::GeoipDat, "no usable slot");
    }
    decided = r.tag_decisions.emplace(tag, decision).first;
  }
  switch (decided->second) {
    case TagDecision::Written:
      // The tag is written as a rule on its provider, in the form of a list entry, and counts as
      // an address rule.
      add_ip_rule(r, preset::preset_rule_lines(RuleEntry{RuleEntryKind::ListUrl, key}, action));
      break;
    case TagDecision::NotInFile:
      config_notice_entry_skipped(r, text, "tag not in geoip.dat");
      break;
    case TagDecision::LeaveOut:
      break;
  }
}

void rule_list_rule(ConfigRules& r, const GeoContext& geo, const RuleEntry& entry, records::RuleAction action) {
  const std::string& url = entry.value;
  auto decided = r.list_decisions.find(url);
  // Decided once per URL, so a list named by several entries gets one provider, or one gap and one
  // warning.
  if (decided == r.list_decisions.end()) {
    const std::string name = rule_set::cache_slot_name(url);
    std::uint8_t decision = kListMissing;
    auto slot = geo.lookups.rule_list(url);
    std::optional<YamlValue> provider = slot ? rule_provider_entry(*slot) : std::nullopt;
    if (provider) {
      insert_provider(r, name, url, std::move(*provider));
      decision = static_cast<std::uint8_t>(slot->behavior);
    } else {
      kLog.warn("[rule-set-missing] list has no usable slot yet; its rule is left out",
                {{"slot", name}, {"host", host_field(url)}});
      r.out.gaps.push_back({url, GapKind::RuleList});
    }
    decided = r.list_decisions.emplace(url, decision).first;
  }
  if (decided->second == kListMissing) return;
  std::string line = preset::preset_rule_lines(entry, action);
  // Address lists join the second pass like single networks do; domain lists need no resolved
  // address and are written once.
  if (decided->second == static_cast<std::uint8_t>(rule_set::RuleSetBehavior::Ipcidr)) {
    add_ip_rule(r, std::move(line));
  } else {
    add_rule(r, std::move(line));
  }
}

void preset_rules(ConfigRules& r, const PresetRecord& preset, const GeoContext& geo) {
  for (const records::PresetRule& rule : preset.rules) {
    const std::string_view text = encoding::trim_white_space(rule.entry);
    const RuleEntry entry = preset::classify_rule_entry(text);
    switch (entry.kind) {
      case RuleEntryKind::Invalid:
        // For an invalid entry the value holds the reason, not the entry's content.
        config_notice_entry_skipped(r, text, entry.value);
        break;
      case RuleEntryKind::GeoSite:
        geosite_rule(r, geo, text, entry, rule.action);
        break;
      case RuleEntryKind::GeoIp:
        // A geoip.dat URL takes precedence: if that file is unusable, the entry does not fall back
        // to the country database.
        if (r.geoip_dat_url) {
          geoip_dat_rule(r, geo, text, entry, rule.action);
        } else if (r.mmdb) {
          add_ip_rule(r, preset::preset_rule_lines(entry, rule.action));
        }
        break;
      case RuleEntryKind::IpCidr:
      case RuleEntryKind::IpCidr6:
        add_ip_rule(r, preset::preset_rule_lines(entry, rule.action));
        break;
      case RuleEntryKind::ListUrl:
        rule_list_rule(r, geo, entry, rule.action);
        break;
      case RuleEntryKind::ProcessName:
        // Without process rules the entry is dropped with neither a gap nor a notice.
        if (geo.process_rules) add_rule(r, preset::preset_rule_lines(entry, rule.action));
        break;
      default:
        add_rule(r, preset::preset_rule_lines(entry, rule.action));
        break;
    }
  }
}

// White space alone counts as not set. A text that passes is returned untrimmed, so the tag
// lookups and the rule keys use the same URL.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || encoding::trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

std::mutex& gaps_lock() {
  static std::mutex lock;
  return lock;
}
std::optional<RoutingGaps>& gaps_slot() {
  static std::optional<RoutingGaps> slot;
  return slot;
}

}  // namespace

// Asks for each geoip tag once, before the build. Tags are stored in lower case, the form
// geoip_dat_rule searches for: "geoip:RU" and "geoip:ru" share one answer. Without a geoip.dat URL
// the map stays empty.
GeoContext build_geo_context(const PresetRecord& preset, GeoLookups lookups, bool ai_experiment) {
  GeoContext out;
  if (auto dat_url = non_blank(preset.geoip_dat_url)) {
    for (const records::PresetRule& rule : preset.rules) {
      const RuleEntry entry = preset::classify_rule_entry(rule.entry);
      if (entry.kind != RuleEntryKind::GeoIp) continue;
      std::string tag = encoding::ascii_lower(entry.value);
      if (out.geoip_tags.contains(tag)) continue;
      GeoipTagAnswer answer = lookups.tag_slot(*dat_url, tag);
      out.geoip_tags.emplace(std::move(tag), std::move(answer));
    }
  }
  // Moved only now, because the loop above still calls the lookups.
  out.lookups = std::move(lookups);
  // Needs both the experiment and the preset's own switch.
  out.ai_services = ai_experiment && preset.dns.ai_via_comss;
  return out;
}

// None when the path cannot be written; the callers then treat the slot as if it were missing.
std::optional<YamlValue> rule_provider_entry(const RuleListSlot& slot) {
  auto path = path_text(slot.path);
  if (!path) return std::nullopt;
  return MappingBuilder()
      .text("type", "file")
      .text("path", std::move(*path))
      .text("behavior", std::string(rule_set::behavior_name(slot.behavior)))
      .text("format", slot.format == rule_set::RuleSetFormat::Mrs ? "mrs" : "text")
      .build();
}

std::vector<std::string> ai_service_rules() {
  std::vector<std::string> out;
  // DOMAIN matches the exact name, so a subdomain needs its own entry in the list of hosts.
  for (std::string_view host : dns_policy::ai_service_hosts()) out.push_back(fmt::format("DOMAIN,{},DIRECT", host));
  return out;
}

std::expected<std::pair<std::string, RoutingGaps>, WgError> build_clash_config(
    const PresetRecord& preset, const ZaviraSource& source, bool tun_enabled, std::uint16_t mixed_port,
    const DnsInputs& dns, const GeoContext& geo) {
  auto section = config_proxies_section(source);
  if (!section) return std::unexpected(std::move(section.error()));

  ConfigRules r;
  r.geoip_url = preset.geoip_url;
  r.geosite_url = preset.geosite_url;
  r.geoip_dat_url = non_blank(preset.geoip_dat_url);
  // Must come before preset_rules, which reads the result for its geoip entries.
  resolve_country_database(r, geo);
  add_rule(r, std::string(kLoopbackProbeRule));
  if (geo.ai_services) {
    // Placed ahead of the preset's rules, so an entry there cannot take over these hosts.
    for (std::string& line : ai_service_rules()) add_rule(r, std::move(line));
  }
  preset_rules(r, preset, geo);
  const std::string target = preset.default_action == records::PresetDefault::Proxy ? "PROXY" : "DIRECT";
  // The address rule without no-resolve makes the engine look up the name of a connection still
  // unmatched, so the address rules can then be tried on the result. Entries A, ip1, B, ip2 give
  // A, ip1, B, ip2, the resolving rule, ip1, ip2 and MATCH. Without address rules a lookup would
  // gain nothing.
  if (preset.resolve_unmatched && !r.ip_rules.empty()) {
    r.rules.push_back("IP-CIDR,0.0.0.0/32," + target);
    r.rules.insert(r.rules.end(), r.ip_rules.begin(), r.ip_rules.end());
  }
  // Must be last: it matches everything, so no rule after it would be reached.
  r.rules.push_back("MATCH," + target);

  const std::vector<std::string> servers = config_server_names(source);
  YamlValue dns_section = preset::build_preset_dns(preset, dns_policy::fake_ip_filter_names(servers), dns.default_dns);
  if (geo.ai_services) {
    // Done on the finished section, after the preset's own DNS settings are in place.
    dns_policy::add_nameserver_policy(dns_section);
    kLog.info("AI services via Comss: {} names", dns_policy::ai_service_hosts().size());
  }

  MappingBuilder doc;
  doc.number("mixed-port", mixed_port).boolean("ipv6", false).value("dns", std::move(dns_section));
  if (!preset.dns.hosts.empty()) {
    MappingBuilder hosts;
    for (const auto& [name, address] : preset.dns.hosts) hosts.text(name, address);
    doc.value("hosts", std::move(hosts).build());
  }
  if (r.mmdb) doc.text("mmdb", *r.mmdb);
  if (r.geosite.state == GeositeFile::State::Ready && r.geosite_used) doc.text("geosite", r.geosite.path);
  if (tun_enabled) doc.value("tun", config_tun_section());
  doc.value("proxies", YamlValue::sequence(finish_config_proxies(std::move(section->proxies), &preset, dns)));
  if (section->group) doc.value("proxy-groups", YamlValue::sequence({std::move(*section->group)}));
  // Left out when no list or tag became usable.
  if (!r.providers.entries().empty()) doc.value("rule-providers", std::move(r.providers));
  doc.list("rules", std::move(r.rules));

  auto text = schema::write_yaml(std::move(doc).build());
  // The gaps collected so far are lost with the failed build.
  if (!text) return std::unexpected(WgError::PresetParse("yaml emit: " + text.error()));
  return std::pair{std::move(*text), std::move(r.out)};
}

std::expected<std::string, WgError> build_preset_config(const PresetRecord& preset, const ZaviraSource& source,
                                                        bool tun_enabled, std::uint16_t mixed_port,
                                                        const DnsInputs& dns, bool ai_experiment,
                                                        const GeoLookups& geo) {
  // Clears the gaps of an earlier build first, so that after a failure nobody takes them for this
  // one's.
  take_routing_gaps();
  const GeoContext context = build_geo_context(preset, geo, ai_experiment);
  auto built = build_clash_config(preset, source, tun_enabled, mixed_port, dns, context);
  if (!built) return std::unexpected(std::move(built.error()));
  store_routing_gaps(std::move(built->second));
  return std::move(built->first);
}

std::optional<RoutingGaps> take_routing_gaps() {
  std::lock_guard guard(gaps_lock());
  // Reads and empties the slot under one lock; a second call returns none until another build
  // stores its gaps.
  return std::exchange(gaps_slot(), std::nullopt);
}

void store_routing_gaps(RoutingGaps gaps) {
  std::lock_guard guard(gaps_lock());
  // Replaces gaps nobody has taken yet; only the latest set is kept.
  gaps_slot() = std::move(gaps);
}

}  // namespace vexo::core::wrapper
