#include "core/records/preset_records.hpp"

#include <gtest/gtest.h>

#include "engine/schema/yaml_write.hpp"

namespace vexo::core::records {
namespace {

namespace schema = engine::schema;

// Stands in for the preset store's rule-entry check: geosite:/geoip:
// prefixes, a comma refused, anything else a domain.
RuleEntry fake_check(std::string_view entry) {
  if (entry.find(',') != std::string_view::npos) return RuleEntry{RuleEntryKind::Invalid, "entry contains a comma"};
  if (entry.starts_with("geosite:")) return RuleEntry{RuleEntryKind::GeoSite, std::string(entry.substr(8))};
  if (entry.starts_with("geoip:")) return RuleEntry{RuleEntryKind::GeoIp, std::string(entry.substr(6))};
  return RuleEntry{RuleEntryKind::DomainSuffix, std::string(entry)};
}

TEST(PresetUsesGeosite, TrueOnceAnyRuleIsAGeositeEntryAndStopsThere) {
  struct Case {
    std::string_view what;
    std::vector<FileRule> rules;
    bool uses;
    std::size_t checked;
  };
  const std::vector<Case> cases = {
      {"only a geoip rule", {{"geoip:ru", "direct"}, {"a.example", "proxy"}}, false, 2},
      {"geosite last", {{"geoip:ru", "direct"}, {"a.example", "proxy"}, {"geosite:ads", "block"}}, true, 3},
      {"geosite first", {{"geosite:ads", "block"}, {"geoip:ru", "direct"}}, true, 1},
      {"refused entry is not geosite", {{"geosite:a,b", "block"}}, false, 1},
      {"no rules", {}, false, 0},
  };
  for (const auto& c : cases) {
    std::size_t checked = 0;
    RuleEntryCheck check = [&checked](std::string_view e) {
      ++checked;
      return fake_check(e);
    };
    EXPECT_EQ(preset_uses_geosite(c.rules, check), c.uses) << c.what;
    EXPECT_EQ(checked, c.checked) << c.what;
  }
}

TEST(GeoUrlsOfPresets, EachAddressOnceAndBlankDatUrlsLeftOut) {
  std::vector<PresetFile> presets(3);
  presets[0].geoip_url = "https://g.example/country.mmdb";
  presets[0].geosite_url = "https://g.example/geosite.dat";
  presets[0].geoip_dat_url = "   ";
  presets[1].geoip_url = "https://g.example/country.mmdb";
  presets[1].geosite_url = "";
  presets[1].geoip_dat_url = " https://g.example/geoip.dat";
  presets[2].geoip_url = "https://other.example/c.mmdb";
  presets[2].geosite_url = "https://g.example/geosite.dat";
  EXPECT_EQ(geo_urls_of_presets(presets),
            (std::set<std::string>{"https://g.example/country.mmdb", "https://g.example/geosite.dat", "",
                                   " https://g.example/geoip.dat", "https://other.example/c.mmdb"}));
  EXPECT_TRUE(geo_urls_of_presets({}).empty());
}

TEST(GeoipDatUrlOf, SetAndNotBlankAndUntrimmed) {
  PresetFile f;
  EXPECT_EQ(geoip_dat_url_of(f), std::nullopt);
  f.geoip_dat_url = "";
  EXPECT_EQ(geoip_dat_url_of(f), std::nullopt);
  f.geoip_dat_url = " \t";
  EXPECT_EQ(geoip_dat_url_of(f), std::nullopt);
  f.geoip_dat_url = " https://g.example/geoip.dat ";
  EXPECT_EQ(geoip_dat_url_of(f), " https://g.example/geoip.dat ");
}

TEST(RuleWithActionName, EntryUnchangedActionByName) {
  EXPECT_EQ(rule_with_action_name({" a.example ", RuleAction::Block}), (FileRule{" a.example ", "block"}));
  EXPECT_EQ(rule_with_action_name({"port:443", RuleAction::Direct}), (FileRule{"port:443", "direct"}));
  EXPECT_EQ(rule_with_action_name({"", RuleAction::Proxy}), (FileRule{"", "proxy"}));
}

TEST(RedactionTargetRecord, ValueAndKindName) {
  const std::pair<SecretKind, std::string_view> kinds[] = {
      {SecretKind::Server, "server"},  {SecretKind::Uuid, "uuid"},        {SecretKind::Password, "password"},
      {SecretKind::Key, "key"},        {SecretKind::ShortId, "short-id"}, {SecretKind::Path, "path"},
      {SecretKind::SubUrl, "sub-url"}, {SecretKind::Link, "link"},
  };
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kinds[i].first), i);
    EXPECT_EQ(redaction_target_record({"v", kinds[i].first}), (RedactionTarget{"v", std::string(kinds[i].second)}));
  }
}

TEST(RouteExplanationStep, ReasonNameAndNumberHeldAtTheU32Limit) {
  struct Case {
    RouteStep step;
    ApiRouteStep api;
  };
  const Case cases[] = {
      {{RouteReason::IpRuleForDomain, 0}, {"ip_rule_for_domain", 0}},
      {{RouteReason::MrsList, 4294967295u}, {"mrs_list", 4294967295u}},
      {{RouteReason::NotDownloaded, 4294967296u}, {"not_downloaded", 4294967295u}},
      {{RouteReason::ProcessRule, UINT64_MAX}, {"process_rule", 4294967295u}},
      {{RouteReason::PortNotGiven, 7}, {"port_not_given", 7}},
      {{RouteReason::UnreadableData, 1}, {"unreadable_data", 1}},
      {{RouteReason::ConnectionRule, 2}, {"connection_rule", 2}},
      {{RouteReason::DecidedAfterLookup, 3}, {"decided_after_lookup", 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(route_explanation_step(c.step), c.api) << c.api.reason;
  EXPECT_EQ(static_cast<int>(RouteReason::DecidedAfterLookup), 7);
  EXPECT_EQ(route_rule_index(std::nullopt), std::nullopt);
  EXPECT_EQ(route_rule_index(5), 5u);
  EXPECT_EQ(route_rule_index(4294967296u), 4294967295u);
}

TEST(ReservedBytesAsIntegers, IntegersInOrder) {
  const std::uint8_t bytes[] = {1, 2, 3, 0, 255};
  schema::YamlValue seq = reserved_bytes_as_integers(bytes);
  ASSERT_TRUE(seq.is_sequence());
  ASSERT_EQ(seq.items().size(), 5u);
  std::vector<std::uint64_t> back;
  for (const auto& item : seq.items()) back.push_back(schema::read_u8(item).value());
  EXPECT_EQ(back, (std::vector<std::uint64_t>{1, 2, 3, 0, 255}));
  EXPECT_EQ(schema::write_yaml(reserved_bytes_as_integers(std::span(bytes, 3))).value(), "- 1\n- 2\n- 3\n");
  schema::YamlValue empty = reserved_bytes_as_integers({});
  EXPECT_TRUE(empty.is_sequence());
  EXPECT_TRUE(empty.items().empty());
}

TEST(DownloadCutItemText, NameCountAndKB) {
  EXPECT_EQ(download_cut_item_text({"m1", 512}), "m1 512 KB");
  EXPECT_EQ(download_cut_item_text({"", 0}), " 0 KB");
}

TEST(StartMemberServerLookups, OneHandlePerMemberWhoseServerIsAText) {
  auto doc = schema::parse_yaml(
      "- {name: a, server: a.example}\n"
      "- {name: b, server: 443}\n"
      "- {name: c}\n"
      "- {name: d, server: '10.0.0.1'}\n"
      "- {name: e, server: ~}\n"
      "- not a mapping\n"
      "- {name: f, server: [x]}\n");
  ASSERT_TRUE(doc);
  std::vector<std::string> started;
  auto handles = start_member_server_lookups(doc->items(), [&started](const std::string& server) {
    started.push_back(server);
    return started.size();  // the task's handle
  });
  EXPECT_EQ(started, (std::vector<std::string>{"a.example", "10.0.0.1"}));
  EXPECT_EQ(handles, (std::vector<std::optional<std::size_t>>{1, std::nullopt, std::nullopt, 2, std::nullopt,
                                                              std::nullopt, std::nullopt}));
  EXPECT_TRUE(start_member_server_lookups({}, [](const std::string&) { return 0; }).empty());
}

TEST(NextNoticeLine, PassesOverLinesThatCleanToNothing) {
  std::vector<std::size_t> limits;
  NoticeLineText clean = [&limits](std::string_view line, std::size_t limit) {
    limits.push_back(limit);
    std::string out;
    for (char c : line) {
      if (c != ' ' && c != '#') out += c;
    }
    return out;
  };
  const std::vector<std::string_view> lines{"  ", "# #", "first", "", "second", "   "};
  std::span<const std::string_view> rest(lines);
  EXPECT_EQ(next_notice_line(rest, clean), "first");
  EXPECT_EQ(rest.size(), 3u);
  EXPECT_EQ(next_notice_line(rest, clean), "second");
  EXPECT_EQ(next_notice_line(rest, clean), std::nullopt);
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(next_notice_line(rest, clean), std::nullopt);
  EXPECT_EQ(limits, std::vector<std::size_t>(6, 100));
}

TEST(IsNamedOutbound, OnlyExactDirectAndRejectAreNot) {
  EXPECT_TRUE(is_named_outbound("direct"));
  EXPECT_FALSE(is_named_outbound("DIRECT"));
  EXPECT_FALSE(is_named_outbound("REJECT"));
  EXPECT_TRUE(is_named_outbound("Reject"));
  EXPECT_TRUE(is_named_outbound("DIRECT "));
  EXPECT_TRUE(is_named_outbound("proxy-1"));
  EXPECT_TRUE(is_named_outbound(""));
}

}  // namespace
}  // namespace vexo::core::records
