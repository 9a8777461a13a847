/*
 * Works out which rule of a preset would take one typed target, by reading the target as an IP
 * address or a domain name and trying the rules in order. explain_preset_route builds one
 * RuleQuery and one Explainer for the call; Explainer::entry chooses the check for a rule's kind,
 * and geosite, geoip and rule_list read their data through GeoLookups. A check answers with a
 * RuleVerdict: a match ends the walk, a step is noted with the rule's index and the walk goes on,
 * and a miss leaves no trace. When no rule matches, the preset's default action becomes the
 * outcome.
 */
#include "core/wrapper/route_explanation.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include "core/dns_policy/dns_policy.hpp"
#include "base/encoding/text.hpp"
#include "core/geoip_dat/tag_list.hpp"
#include "core/preset/rule_entry.hpp"
#include "core/records/ip_addresses.hpp"
#include "core/rule_set/normalize.hpp"
#include "core/wrapper/core_helpers.hpp"

namespace vexo::core::wrapper {

namespace route_walk_detail {

using records::RouteReason;
using records::RuleEntryKind;
using Kind = RuleVerdict::Kind;

// One explanation: the target, its country answer (asked once) and the
// preset's geo addresses.
struct Explainer {
  // Both references must outlive the Explainer, which copies neither the preset nor the lookups.
  const preset::PresetRecord& preset;
  const geoip_dat::GeoLookups& geo;
  RuleQuery query;

  // Null means the target is an IP address. The checks below rely on this: they dereference
  // query.address() only after seeing null here.
  const std::string* domain() const { return query.domain(); }

  RuleVerdict geosite(std::string_view value) const {
    if (domain() == nullptr) return RuleVerdict::of(false);
    // With one address for both kinds of data no geosite lookup is made: the rule misses, even a
    // negated one, and leaves no step.
    if (preset.geosite_url == preset.geoip_url) return RuleVerdict::of(false);
    // Takes the value apart: "!ads@cn, eu" gives negated, the name "ads" and the wanted attributes
    // "cn" and "eu". Blank pieces are dropped, so "ads@" asks for no attribute at all.
    const bool negated = value.starts_with('!');
    if (negated) value.remove_prefix(1);
    const auto at = value.find('@');
    const std::string_view name = value.substr(0, at);
    std::vector<std::string_view> wanted;
    if (at != std::string_view::npos) {
      std::string_view rest = value.substr(at + 1);
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        if (auto attr = encoding::trim_white_space(rest.substr(0, comma)); !attr.empty()) wanted.push_back(attr);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    const auto category = geo.geosite_category(preset.geosite_url, name);
    // Every state but Found returns before the negation is applied; otherwise data that could not
    // be read would turn "!ads" into a match.
    switch (category.state) {
      case geoip_dat::LookupState::NoData:
        return RuleVerdict::step(RouteReason::NotDownloaded);
      case geoip_dat::LookupState::Unreadable:
        return RuleVerdict::step(RouteReason::UnreadableData);
      case geoip_dat::LookupState::Absent:
        return RuleVerdict::of(false);  // negated or not
      case geoip_dat::LookupState::Found:
        break;
    }
    const std::string& target = *domain();
    // An entry needs all wanted attributes, compared without ASCII case. With none wanted, all_of
    // over the empty list is true and every entry counts.
    const auto carries_all = [&](const geoip_dat::GeositeDomain& d) {
      return std::all_of(wanted.begin(), wanted.end(), [&](std::string_view attr) {
        return std::any_of(d.attributes.begin(), d.attributes.end(),
                           [&](const std::string& a) { return encoding::ascii_iequals(a, attr); });
      });
    };
    // First pass, plain comparisons: type 0 is a substring, 2 a suffix and 3 the exact name. Type
    // 1, a regex, waits for the second pass.
    bool matched = false;
    for (const auto& d : category.value->domains) {
      if (!carries_all(d)) continue;
      if ((d.type == 0 && target.find(d.value) != std::string::npos) ||
          (d.type == 2 && domain_has_suffix(target, d.value)) || (d.type == 3 && target == d.value)) {
        matched = true;
        break;
      }
    }
    // Regexes run only if no plain entry matched, so a pattern that cannot be evaluated does not
    // spoil a match already found. One met before any regex matches makes the whole rule a step,
    // since the answer is then unknown.
    if (!matched) {
      for (const auto& d : category.value->domains) {
        if (d.type != 1 || !carries_all(d)) continue;
        const auto found = regex_finds(d.value, target);
        if (!found) return RuleVerdict::step(RouteReason::UnreadableData);
        if (*found) {
          matched = true;
          break;
        }
      }
    }
    // For "!ads" a target on the list gives true != true, a miss, while one that is not on it
    // gives a match.
    return RuleVerdict::of(matched != negated);
  }

  RuleVerdict geoip(std::string_view code) const {
    const std::string dat = preset.geoip_dat_url ? std::string(encoding::trim_white_space(*preset.geoip_dat_url)) : "";
    if (!dat.empty()) {
      const auto networks = geo.tag_list_rules(dat, code);
      // The state of the data is looked at before the kind of target. A domain therefore gets
      // NotDownloaded when the data is missing and a plain miss when the tag is absent;
      // IpRuleForDomain is left for a tag that was found.
      switch (networks.state) {
        case geoip_dat::LookupState::NoData:
          return RuleVerdict::step(RouteReason::NotDownloaded);
        case geoip_dat::LookupState::Unreadable:
          return RuleVerdict::step(RouteReason::UnreadableData);
        case geoip_dat::LookupState::Absent:
          return RuleVerdict::of(false);
        case geoip_dat::LookupState::Found:
          break;
      }
      if (domain() != nullptr) return RuleVerdict::step(RouteReason::IpRuleForDomain);
      const auto& list = *networks.value;
      return RuleVerdict::of(std::any_of(list.begin(), list.end(), [&](const std::string& network) {
        return network_holds(network, *query.address());
      }));
    }
    // The country rule of the engine line, asked through the query's one
    // country answer.
    return evaluate_rule_line("GEOIP," + std::string(code), query);
  }

  RuleVerdict rule_list(std::string_view url) const {
    const geoip_dat::ListRules list = geo.list_rules(url);
    if (!list.rules) {
      return RuleVerdict::step(list.header_readable ? RouteReason::UnreadableData : RouteReason::NotDownloaded);
    }
    const rule_set::StoredRules& rules = *list.rules;
    const bool compressed = rules.format == rule_set::RuleSetFormat::Mrs;
    // The kind of target is tested before the compressed form. A domain list thus misses for an IP
    // address even when compressed, and MrsList is reported only where the lines themselves would
    // have to be compared.
    switch (rules.behavior) {
      case rule_set::RuleSetBehavior::Domain:
        if (domain() == nullptr) return RuleVerdict::of(false);
        if (compressed) return RuleVerdict::step(RouteReason::MrsList);
        return RuleVerdict::of(std::any_of(rules.rules.begin(), rules.rules.end(), [&](const std::string& line) {
          return domain_list_line_matches(line, *domain());
        }));
      case rule_set::RuleSetBehavior::Ipcidr:
        if (domain() != nullptr) return RuleVerdict::step(RouteReason::IpRuleForDomain);
        if (compressed) return RuleVerdict::step(RouteReason::MrsList);
        return RuleVerdict::of(std::any_of(rules.rules.begin(), rules.rules.end(), [&](const std::string& network) {
          return network_holds(network, *query.address());
        }));
      case rule_set::RuleSetBehavior::Classical:
        break;
    }
    if (compressed) return RuleVerdict::step(RouteReason::MrsList);
    // A line that cannot be decided must not stop the search, because a later one may still match.
    // Lines giving step A, a miss and step B return step A; if a match follows them, the match is
    // returned and the steps are dropped.
    std::optional<RuleVerdict> first_step;
    for (const std::string& line : rules.rules) {
      const RuleVerdict verdict = evaluate_rule_line(line, query);
      if (verdict.kind == Kind::Match) return verdict;
      if (verdict.kind == Kind::Step && !first_step) first_step = verdict;
    }
    return first_step.value_or(RuleVerdict::of(false));
  }

  // "+.x": x and its subdomains; "*.x": exactly one label before x; ".x":
  // subdomains of x only; anything else the name itself.
  static bool domain_list_line_matches(std::string_view line, std::string_view target) {
    if (line.starts_with("+.")) return domain_has_suffix(target, line.substr(2));
    if (line.starts_with("*.")) {
      // Keeping the dot makes the match end on a label border. For "*.a.com" the target "x.a.com"
      // leaves the label "x" and matches, "x.y.a.com" leaves "x.y" and misses, and "a.com" is too
      // short.
      const std::string_view rest = line.substr(1);  // ".x"
      if (target.size() <= rest.size() || !target.ends_with(rest)) return false;
      const std::string_view label = target.substr(0, target.size() - rest.size());
      return label.find('.') == std::string_view::npos;
    }
    if (line.starts_with('.')) return target.size() > line.size() && target.ends_with(line);
    return target == line;
  }

  // The two kinds of target are not treated alike. A name rule simply misses for an address,
  // whereas an address rule leaves a step for a domain, whose addresses are not known here.
  RuleVerdict entry(const records::RuleEntry& e) const {
    const std::string* name = domain();
    switch (e.kind) {
      case RuleEntryKind::GeoSite:
        return geosite(e.value);
      case RuleEntryKind::GeoIp:
        return geoip(e.value);
      case RuleEntryKind::IpCidr:
      case RuleEntryKind::IpCidr6:
        if (name != nullptr) return RuleVerdict::step(RouteReason::IpRuleForDomain);
        return RuleVerdict::of(network_holds(e.value, *query.address()));
      case RuleEntryKind::DomainSuffix:
        return RuleVerdict::of(name != nullptr && domain_has_suffix(*name, e.value));
      case RuleEntryKind::FullDomain:
        return RuleVerdict::of(name != nullptr && *name == e.value);
      case RuleEntryKind::Keyword:
        return RuleVerdict::of(name != nullptr && name->find(e.value) != std::string::npos);
      case RuleEntryKind::Regex:
        return RuleVerdict::of(name != nullptr && rule_matches_regex(e.value, *name));
      case RuleEntryKind::ListUrl:
        return rule_list(e.value);
      case RuleEntryKind::ProcessName:
        return RuleVerdict::step(RouteReason::ProcessRule);
      case RuleEntryKind::Port:
        if (!query.port()) return RuleVerdict::step(RouteReason::PortNotGiven);
        return RuleVerdict::of(port_in_range(e.value, *query.port()));
      case RuleEntryKind::Invalid:
        break;
    }
    return RuleVerdict::of(false);
  }
};

// Every default other than Direct becomes Proxy, so a walk that ends without a match never gives a
// block.
records::RuleAction default_outcome(records::PresetDefault action) {
  return action == records::PresetDefault::Direct ? records::RuleAction::Direct : records::RuleAction::Proxy;
}

}  // namespace route_walk_detail

using namespace route_walk_detail;

bool RouteWalk::operator==(const RouteWalk& other) const {
  // The four-iterator form of std::equal compares lengths too, so a walk with one extra step is
  // unequal.
  return rule_index == other.rule_index && outcome == other.outcome && ai_exit == other.ai_exit &&
         std::equal(steps.begin(), steps.end(), other.steps.begin(), other.steps.end(),
                    [](const records::RouteStep& a, const records::RouteStep& b) {
                      return a.reason == b.reason && a.number == b.number;
                    });
}

std::string_view route_outcome_name(records::RuleAction outcome) { return records::action_name(outcome); }

std::expected<RouteWalk, records::WgError> explain_preset_route(const preset::PresetRecord& preset,
                                                                std::string_view target,
                                                                std::optional<std::uint16_t> port, bool ai_experiment,
                                                                const geoip_dat::GeoLookups& geo) {
  const std::string_view trimmed = encoding::trim_white_space(target);
  std::variant<std::string, records::IpBytes> typed;
  if (auto ip = records::parse_ip_address(trimmed)) {
    typed = *ip;
  } else if (auto name = rule_set::normalize_domain_name(trimmed)) {
    typed = std::move(*name);
  } else {
    return std::unexpected(records::WgError::PresetEntryInvalid("not a domain or an IP address"));
  }

  // This exit is taken before any rule is tried, hence no rule index and no steps. It needs the
  // experiment switch, the preset's own flag and a name equal to a listed host; a subdomain of a
  // listed host does not qualify by itself.
  if (const auto* name = std::get_if<std::string>(&typed);
      name != nullptr && ai_experiment && preset.dns.ai_via_comss) {
    const auto hosts = dns_policy::ai_service_hosts();
    if (std::find(hosts.begin(), hosts.end(), *name) != hosts.end()) {
      return RouteWalk{std::nullopt, records::RuleAction::Direct, {}, true};
    }
  }

  const std::string geoip_url = preset.geoip_url;
  // The lambda owns its copy of the address but only refers to geo, which must stay alive as long
  // as the query.
  CountryLookup country = [&geo, geoip_url](const records::IpBytes& ip) {
    const auto answer = geo.country(geoip_url, records::ip_address_text(ip));
    switch (answer.state) {
      case geoip_dat::LookupState::Found:
        return CountryAnswer{CountryState::Found, *answer.value};
      case geoip_dat::LookupState::Absent:
        return CountryAnswer{CountryState::Absent, {}};
      case geoip_dat::LookupState::Unreadable:
        return CountryAnswer{CountryState::Unreadable, {}};
      case geoip_dat::LookupState::NoData:
        break;
    }
    return CountryAnswer{CountryState::NoData, {}};
  };
  const bool is_domain = std::holds_alternative<std::string>(typed);
  const Explainer explainer{preset, geo, RuleQuery(std::move(typed), port, std::move(country))};

  RouteWalk walk;
  // The index counts entries skipped as invalid too, so rule_index and the step numbers point into
  // preset.rules as it stands.
  for (std::size_t i = 0; i < preset.rules.size(); ++i) {
    const records::RuleEntry entry = preset::classify_rule_entry(preset.rules[i].entry);
    if (!entry.valid()) continue;
    const RuleVerdict verdict = explainer.entry(entry);
    if (verdict.kind == Kind::Step) walk.steps.push_back({verdict.reason, i});
    if (verdict.kind == Kind::Match) {
      walk.rule_index = i;
      walk.outcome = preset.rules[i].action;
      return walk;
    }
  }
  // The number is one past the last rule, 5 for a preset of five rules, which keeps the steps in
  // ascending order.
  if (is_domain && preset.resolve_unmatched)
    walk.steps.push_back({RouteReason::DecidedAfterLookup, preset.rules.size()});
  walk.outcome = default_outcome(preset.default_action);
  return walk;
}

}  // namespace vexo::core::wrapper
