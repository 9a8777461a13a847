// libFuzzer target: the route explanation over hostile targets, rule
// entries, geosite patterns and rule-list lines. The input is lines: the
// target; a line of flags (list form and behaviour, country, port, the
// resolve and AI switches); the preset's rule entries up to "%%"; geosite
// entries (a type digit, the value, "@" and an attribute) up to "%%"; the
// rest is the list every rule-list address and geoip.dat tag reads. Besides
// crashes it checks the walk's shape: the deciding rule exists, steps are in
// rule order and no later than the deciding rule, the AI exit has no steps.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/geoip_dat/tag_list.hpp"
#include "core/wrapper/route_explanation.hpp"

namespace {

using namespace vexo::core;

void route_fuzz_check(bool ok) {
  if (!ok) std::abort();
}

struct FuzzGeo final : geoip_dat::GeoLookups {
  geoip_dat::GeositeCategory category;
  std::vector<std::string> lines;
  std::uint8_t flags = 0;

  geoip_dat::GeoAnswer<geoip_dat::GeositeCategory> geosite_category(std::string_view,
                                                                    std::string_view name) const override {
    if (name.starts_with('x')) return {geoip_dat::LookupState::Absent, std::nullopt};
    if (name.starts_with('u')) return {geoip_dat::LookupState::Unreadable, std::nullopt};
    return {geoip_dat::LookupState::Found, category};
  }
  geoip_dat::GeoAnswer<std::string> country(std::string_view, std::string_view) const override {
    const auto state = static_cast<geoip_dat::LookupState>((flags >> 2) & 3);
    if (state == geoip_dat::LookupState::Found) return {state, std::string("RU")};
    return {state, std::nullopt};
  }
  geoip_dat::ListRules list_rules(std::string_view url) const override {
    if (url.find("missing") != std::string_view::npos) return {};
    vexo::rule_set::StoredRules rules;
    rules.rules = lines;
    rules.format = (flags & 1) != 0 ? vexo::rule_set::RuleSetFormat::Mrs : vexo::rule_set::RuleSetFormat::Text;
    rules.behavior = static_cast<vexo::rule_set::RuleSetBehavior>(((flags >> 1) & 1) + ((flags >> 4) & 1));
    return {rules, true};
  }
  geoip_dat::GeoAnswer<std::vector<std::string>> tag_list_rules(std::string_view, std::string_view) const override {
    return {geoip_dat::LookupState::Found, lines};
  }
};

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    out.push_back(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = split_lines({reinterpret_cast<const char*>(data), size});
  if (lines.size() < 2) return 0;
  const std::string_view flag_line = lines[1];
  const std::uint8_t flags = flag_line.empty() ? 0 : static_cast<std::uint8_t>(flag_line[0]);
  std::optional<std::uint16_t> port;
  if (flag_line.size() >= 3 && (flags & 0x20) != 0) {
    port = static_cast<std::uint16_t>(static_cast<std::uint8_t>(flag_line[1]) << 8 |
                                      static_cast<std::uint8_t>(flag_line[2]));
  }

  preset::PresetRecord record;
  record.geoip_url = "https://geo.test/country.mmdb";
  record.geosite_url = (flags & 0x80) != 0 ? record.geoip_url : "https://geo.test/geosite.dat";
  if ((flags & 0x40) != 0) record.geoip_dat_url = "https://geo.test/geoip.dat";
  record.resolve_unmatched = (flags & 0x08) != 0;
  record.dns.ai_via_comss = true;
  record.default_action = (flags & 0x10) != 0 ? records::PresetDefault::Direct : records::PresetDefault::Proxy;

  FuzzGeo geo;
  geo.flags = flags;
  std::size_t i = 2;
  for (; i < lines.size() && lines[i] != "%%"; ++i) {
    record.rules.push_back({std::string(lines[i]), records::kRuleActions[record.rules.size() % 3]});
  }
  for (++i; i < lines.size() && lines[i] != "%%"; ++i) {
    std::string_view entry = lines[i];
    if (entry.empty()) continue;
    geoip_dat::GeositeDomain d;
    d.type = static_cast<std::uint8_t>((entry[0] - '0') & 3);
    entry.remove_prefix(1);
    const auto at = entry.rfind('@');
    d.value = std::string(entry.substr(0, at));
    if (at != std::string_view::npos) d.attributes.emplace_back(entry.substr(at + 1));
    geo.category.domains.push_back(std::move(d));
  }
  for (++i; i < lines.size(); ++i) geo.lines.emplace_back(lines[i]);

  const bool ai = (flags & 0x02) != 0;
  auto walk = wrapper::explain_preset_route(record, lines[0], port, ai, geo);
  if (!walk) {
    route_fuzz_check(walk.error().text() == "not a domain or an IP address");
    return 0;
  }
  const std::string_view outcome = wrapper::route_outcome_name(walk->outcome);
  route_fuzz_check(outcome == "block" || outcome == "direct" || outcome == "proxy");
  if (walk->ai_exit) route_fuzz_check(walk->steps.empty() && !walk->rule_index);
  if (walk->rule_index) route_fuzz_check(*walk->rule_index < record.rules.size());
  const std::uint64_t last = walk->rule_index ? *walk->rule_index : record.rules.size();
  std::uint64_t previous = 0;
  for (const auto& step : walk->steps) {
    route_fuzz_check(step.number >= previous && step.number <= last);
    previous = step.number;
  }
  return 0;
}
