/*
 * Runs the cache lookups against a fresh state folder, first while it is empty and then as a rule
 * list, a geosite file and a geoip dat are added. One lookup set serves the whole test, so the
 * later answers also show that it reads the folder at call time.
 */
#include "core/wrapper/cache_lookups.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/geo_cache/geo_cache.hpp"
#include "core/geoip_dat/geoip_dat_test_support.hpp"
#include "core/rule_set/normalize.hpp"
#include "engine/services/geosite/geosite_test_support.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::core::wrapper {
namespace {

namespace fs = std::filesystem;
namespace pb = engine::geosite::test;

// The file goes in the slot derived from the URL, with a fetch record stamped now. The URL must be
// one that has a slot, since the optional is dereferenced directly.
fs::path cache_put(std::string_view url, std::string_view bytes) {
  const fs::path slot = *geo_cache::cache_slot_path(url);
  fs::create_directories(slot.parent_path());
  platform::testing::write_test_file(slot, bytes);
  geo_cache::write_fetch_record(url, slot, geo_cache::Clock::now());
  return slot;
}

TEST(CacheGeoLookups, AnswerFromTheCacheFolder) {
  const auto dir = platform::testing::fresh_test_dir("wrapper_cache_lookups", "answers");
  ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
  const GeoLookups lookups = cache_geo_lookups();
  EXPECT_EQ(lookups.rule_list("https://lists.test/a.txt"), std::nullopt);
  EXPECT_EQ(lookups.geo_file("https://geo.test/geosite.dat", GeoFileKind::Geosite), std::nullopt);
  EXPECT_EQ(lookups.tag_slot("https://geo.test/geoip.dat", "ru"), GeoipTagAnswer{});

  std::string list;
  rule_set::write_rule_set_header(list, 1, 0, rule_set::RuleSetBehavior::Ipcidr);
  const fs::path list_slot = cache_put("https://lists.test/a.txt", list + "\n10.0.0.0/8\n");
  EXPECT_EQ(lookups.rule_list("https://lists.test/a.txt"),
            (RuleListSlot{list_slot, rule_set::RuleSetBehavior::Ipcidr, rule_set::RuleSetFormat::Text}));

  // The category is stored as "Ads" and expected as "ads": names come back in lower case.
  const fs::path site = cache_put("https://geo.test/geosite.dat", pb::file_with_domains("Ads", {}));
  EXPECT_EQ(lookups.geo_file("https://geo.test/geosite.dat", GeoFileKind::Geosite), site);
  EXPECT_EQ(lookups.categories(site), (std::set<std::string>{"ads"}));

  namespace gd = geoip_dat::testing;
  const std::string dat = gd::dat_entry("RU", {gd::dat_range(gd::v4(5, 0, 0, 0), 8)});
  cache_put("https://geo.test/geoip.dat", dat);
  const GeoipTagAnswer ru = lookups.tag_slot("https://geo.test/geoip.dat", "ru");
  EXPECT_TRUE(ru.tags_known);
  ASSERT_TRUE(ru.slot);
  EXPECT_EQ(ru.slot->behavior, rule_set::RuleSetBehavior::Ipcidr);
  // The tag list has a slot of its own, keyed by the dat URL plus a fragment naming the tag.
  EXPECT_EQ(ru.slot->path, *geo_cache::cache_slot_path("https://geo.test/geoip.dat#vexo-geoip-tag=ru"));
  const GeoipTagAnswer de = lookups.tag_slot("https://geo.test/geoip.dat", "de");
  // The dat holds just RU, so its tags are known while "de" gets no slot.
  EXPECT_TRUE(de.tags_known);
  EXPECT_FALSE(de.slot);
}

}  // namespace
}  // namespace vexo::core::wrapper
