/*
 * Checks what is worked out from stored presets: which sources are needed, refreshed, kept,
 * missing or old, and what a stored list says of itself. The presets are built in memory and
 * passed directly or through a loader lambda, so the preset store is not read. Cached files are
 * written straight into the slots their URLs map to, and write_fetch_record then supplies the
 * fetch time. Each freshness check passes its own time, so no result depends on when the tests
 * run.
 */
#include "core/geo_cache/source_refs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log/log.hpp"
#include "core/rule_set/normalize.hpp"
#include "core/geo_cache/geo_cache_test_support.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::core::geo_cache {
namespace {

namespace fs = std::filesystem;
using records::RuleAction;
using namespace std::chrono_literals;
using testing::logged;

constexpr std::string_view kGeoip = "https://geo.test/geoip.mmdb";
constexpr std::string_view kGeosite = "https://geo.test/geosite.dat";
constexpr std::string_view kDat = "https://geo.test/geoip.dat";
constexpr std::string_view kList = "https://lists.test/ads.txt";

// Gives a preset with different geoip and geosite URLs and no geoip.dat URL, so a case changes
// only the field it is about. The geosite URL is set even when no entry is a geosite rule.
PresetRecord refs_preset(std::string name, std::vector<std::string> entries) {
  PresetRecord p;
  p.name = std::move(name);
  p.geoip_url = kGeoip;
  p.geosite_url = kGeosite;
  for (std::string& e : entries) p.rules.push_back({std::move(e), RuleAction::Proxy});
  return p;
}

// A fresh state folder per test; the endpoints back at their defaults.
class SourceRefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_state_base("geo_source_refs");
    // The country database URL comes from the endpoints, and the tests compare against
    // default_geo_endpoints(), so the two must agree.
    set_geo_endpoints(default_geo_endpoints());
  }
  static fs::path slot(std::string_view url) { return *cache_slot_path(url); }
  // Writes the bytes alone. A test that needs a known age must call write_fetch_record afterwards.
  static void put(std::string_view url, std::string_view bytes) {
    fs::create_directories(slot(url).parent_path());
    platform::testing::write_test_file(slot(url), bytes);
  }
  static void put_list(std::string_view url) {
    std::string text;
    // The counts are passed in, not worked out: 1 rule and 0 dropped match the single entry
    // written below the header.
    rule_set::write_rule_set_header(text, 1, 0, rule_set::RuleSetBehavior::Domain);
    put(url, text + "\nexample.com\n");
  }
  static PresetLoader loader(std::vector<PresetRecord> presets) {
    // The lambda owns a copy of the presets and returns a new copy per call, so it stays valid
    // after the argument is gone.
    return [presets] { return std::expected<std::vector<PresetRecord>, std::string>(presets); };
  }
  fs::path dir_;
};

TEST_F(SourceRefsTest, WhatAPresetNeeds) {
  const std::string db = default_geo_endpoints().country_database_url;
  struct Case {
    const char* what;
    PresetRecord preset;
    std::vector<SourceRef> expected;
  };
  PresetRecord no_geosite = refs_preset("a", {"example.org"});
  // The geoip:ru rule asks for a geoip.dat, but its URL is already needed as the geoip file, so
  // one source in the Geoip role remains.
  PresetRecord dat_is_geoip = refs_preset("b", {"geoip:ru"});
  dat_is_geoip.geoip_dat_url = std::string(kGeoip);
  PresetRecord geosite_is_geoip = refs_preset("c", {"geosite:ads"});
  geosite_is_geoip.geosite_url = kGeoip;
  // The rules name geosite before geoip, yet the expected order is geoip, geoip.dat, geosite,
  // list: the order comes from the roles, not from the rules.
  PresetRecord all = refs_preset("d", {"geosite:ads", "geoip:ru", std::string(kList)});
  all.geoip_dat_url = std::string(kDat);
  PresetRecord blank_dat = refs_preset("e", {"geoip:ru"});
  blank_dat.geoip_dat_url = "  ";
  PresetRecord country = refs_preset("f", {});
  country.geoip_url = db;
  PresetRecord blank_geo = refs_preset("g", {"geosite:ads", std::string(kList)});
  // Empty and whitespace-only addresses both count as blank, so only the list is left even with a
  // geosite rule present.
  blank_geo.geoip_url = "";
  blank_geo.geosite_url = " ";
  const std::vector<Case> cases = {
      {"no geosite rule", no_geosite, {{std::string(kGeoip), SourceRole::Geoip}}},
      {"geoip.dat is the geoip URL", dat_is_geoip, {{std::string(kGeoip), SourceRole::Geoip}}},
      {"geosite is the geoip URL", geosite_is_geoip, {{std::string(kGeoip), SourceRole::Geoip}}},
      {"every kind",
       all,
       {{std::string(kGeoip), SourceRole::Geoip},
        {std::string(kDat), SourceRole::GeoipDat},
        {std::string(kGeosite), SourceRole::Geosite},
        {std::string(kList), SourceRole::List}}},
      {"blank geoip.dat", blank_dat, {{std::string(kGeoip), SourceRole::Geoip}}},
      {"the country database", country, {}},
      {"blank geo addresses", blank_geo, {{std::string(kList), SourceRole::List}}},
  };
  for (const Case& c : cases) {
    // The preset is the only one in the whole set, so no list can be dropped because of another
    // preset's geo URL.
    const std::vector<PresetRecord> presets{c.preset};
    EXPECT_EQ(preset_sources(c.preset, presets), c.expected) << c.what;
  }

  // Without a geosite rule the refresh still fetches the geosite file and
  // clean-up keeps its slot.
  const std::vector<PresetRecord> one{no_geosite};
  EXPECT_EQ(refresh_sources(one).size(), 2u);
  EXPECT_TRUE(referenced_slot_paths(one).contains(slot(kGeosite)));
  auto urls = referenced_source_urls(loader(one));
  ASSERT_TRUE(urls);
  // The UI's answer follows what the preset needs, so the geosite URL that the refresh fetches is
  // not in it.
  EXPECT_EQ(*urls, std::vector<std::string>{std::string(kGeoip)});
  // A blank address is no source to refresh or to tell the UI of.
  const std::vector<PresetRecord> blank{blank_geo};
  EXPECT_EQ(refresh_sources(blank), (std::vector<SourceRef>{{std::string(kList), SourceRole::List}}));
  EXPECT_EQ(*referenced_source_urls(loader(blank)), std::vector<std::string>{std::string(kList)});
}

TEST_F(SourceRefsTest, ListThatIsAGeoFileOfAnotherPreset) {
  // The second entry is a list here and the geosite file of the other preset, which is the
  // conflict under test.
  PresetRecord lists = refs_preset("a", {std::string(kList), "https://geo.test/other-geosite.dat"});
  PresetRecord other = refs_preset("b", {});
  other.geosite_url = "https://geo.test/other-geosite.dat";
  const std::vector<PresetRecord> presets{lists, other};
  // The sink must exist before the next two calls, as both log the dropped URL.
  log::CaptureSink sink;
  EXPECT_EQ(lists_without_geo_urls(presets, presets), std::vector<std::string>{std::string(kList)});
  EXPECT_EQ(preset_sources(lists, presets).back(), (SourceRef{std::string(kList), SourceRole::List}));
  // One line comes from lists_without_geo_urls and one from preset_sources, each for the same
  // dropped URL.
  EXPECT_EQ(logged(sink, "a list URL is also a geo file URL: not fetched as a list"), 2u);
  // The URL matches two roles; geosite is tried before list and wins.
  EXPECT_EQ(source_role_of("https://geo.test/other-geosite.dat", presets), SourceRole::Geosite);
  EXPECT_EQ(source_role_of(kList, presets), SourceRole::List);
  // Neither preset names the country database, yet its URL still has a role.
  EXPECT_EQ(source_role_of(default_geo_endpoints().country_database_url, presets), SourceRole::Geoip);
  EXPECT_EQ(source_role_of("https://nowhere.test/x", presets), std::nullopt);
}

TEST_F(SourceRefsTest, TagListSlotsAreReferenced) {
  // The two spellings of the tag share one lower-case slot, so three rules give five slots: geoip,
  // geosite, geoip.dat, one tag list and one list. No file is written, as the paths follow from
  // the presets alone.
  PresetRecord p = refs_preset("a", {"geoip:RU", "geoip:ru", std::string(kList)});
  p.geoip_dat_url = std::string(kDat);
  const std::vector<PresetRecord> presets{p};
  const std::set<fs::path> expected{slot(kGeoip), slot(kGeosite), slot(kDat),
                                    slot(std::string(kDat) + "#vexo-geoip-tag=ru"), slot(kList)};
  EXPECT_EQ(referenced_slot_paths(presets), expected);
}

TEST_F(SourceRefsTest, FreshnessByRoleAndAge) {
  const auto fetched = Clock::time_point{} + 1700000000s;
  put_list(kList);
  write_fetch_record(kList, slot(kList), fetched);
  EXPECT_EQ(source_freshness(slot(kList), SourceRole::List, fetched + 86400s), Freshness::Fresh);
  // The limit itself is still fresh: 86400 s passes and one millisecond more does not, so the age
  // must not be cut to whole seconds before comparing.
  EXPECT_EQ(source_freshness(slot(kList), SourceRole::List, fetched + 86400s + 1ms), Freshness::Stale);
  EXPECT_EQ(source_freshness(slot(kList), SourceRole::List, fetched + 86401s), Freshness::Stale);
  // A fetch time 10 s ahead of the clock, as after the clock is set back, counts as fresh.
  EXPECT_EQ(source_freshness(slot(kList), SourceRole::List, fetched - 10s), Freshness::Fresh);

  put(kGeosite, std::string(1000, '\x0a'));
  // The same bytes are missing before their fetch record is written and count as cached after it.
  // The next check is then stale, at one second over the 604800 s limit.
  EXPECT_EQ(source_freshness(slot(kGeosite), SourceRole::Geosite, fetched), Freshness::Missing);
  write_fetch_record(kGeosite, slot(kGeosite), fetched);
  EXPECT_EQ(source_freshness(slot(kGeosite), SourceRole::Geosite, fetched + 604801s), Freshness::Stale);

  put(kGeoip, "not a database");
  // A file that is there but cannot be used in its role is missing, not an I/O error; so are the
  // absent slot and the empty file below.
  EXPECT_EQ(source_freshness(slot(kGeoip), SourceRole::Geoip, fetched), Freshness::Missing);
  EXPECT_EQ(source_freshness(slot("https://none.test/"), SourceRole::Geoip, fetched), Freshness::Missing);
  put("https://empty.test/", "");
  EXPECT_EQ(source_freshness(slot("https://empty.test/"), SourceRole::List, fetched), Freshness::Missing);
}

TEST_F(SourceRefsTest, StaleSourcesMissingFirstNeverTheCountryDatabase) {
  const auto now = Clock::time_point{} + 1700000000s;
  PresetRecord p = refs_preset("p", {"geosite:ads", std::string(kList)});
  p.geoip_url = default_geo_endpoints().country_database_url;
  put_list(kList);
  // An age of 90000 s is over the 86400 s list limit, so the list is old but present. The geosite
  // slot is never written and counts as missing.
  write_fetch_record(kList, slot(kList), now - 90000s);
  auto got = stale_sources("p", now, loader({p}));
  ASSERT_TRUE(got);
  // The geoip slot is empty too, but the country database is not among a preset's needs and so is
  // not reported.
  EXPECT_EQ(*got, (std::vector<StaleSource>{{std::string(kGeosite), SourceRole::Geosite, true},
                                            {std::string(kList), SourceRole::List, false}}));
  // The country database is still a referenced source.
  auto urls = referenced_source_urls(loader({p}));
  ASSERT_TRUE(urls);
  EXPECT_TRUE(std::find(urls->begin(), urls->end(), p.geoip_url) != urls->end());

  auto unknown = stale_sources("q", now, loader({p}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), WgError::PresetParse("preset q not found"));
  PresetLoader broken = [] { return std::expected<std::vector<PresetRecord>, std::string>(std::unexpected("boom")); };
  // The id exists in no loaded list here: a failed load is reported as such, not as an unknown
  // preset.
  EXPECT_EQ(stale_sources("p", now, broken).error(), WgError::PresetParse("list: boom"));
  EXPECT_EQ(referenced_source_urls(broken).error(), WgError::PresetParse("list: boom"));
}

TEST_F(SourceRefsTest, RuleSetInfoOfAStoredList) {
  EXPECT_EQ(rule_set_info(kList), std::nullopt);
  put_list(kList);
  write_fetch_record(kList, slot(kList), Clock::time_point{} + 1234s);
  auto info = rule_set_info(kList);
  ASSERT_TRUE(info);
  // The time is the 1234 s of the fetch record, and the size is that of the whole file, header
  // included.
  EXPECT_EQ(*info, (RuleSetInfo{"text", "domain", 1, 0, 1234, fs::file_size(slot(kList))}));
  // A stored file without a header gives none, just like the empty slot at the start.
  put(kGeosite, "no header");
  EXPECT_EQ(rule_set_info(kGeosite), std::nullopt);
}

}  // namespace
}  // namespace vexo::core::geo_cache
