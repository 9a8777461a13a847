/*
 * Exercises the cleanup functions and the storing of a country database on real files in a cache
 * folder made anew for each test. The fixture replaces the process-wide endpoint table so that
 * exactly one address counts as retired, and puts the defaults back afterwards. The tests then lay
 * out slots, fetch records and temporary files by hand, run a cleanup or a store, and check the
 * returned count, what is left on disk and the captured log lines.
 */
#include "core/geo_cache/cleanup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log/log.hpp"
#include "core/geo_cache/geo_cache_test_support.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::core::geo_cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::logged;

// Serves only as a name here: the tests turn it into a slot path and put it into presets, and
// nothing is fetched from it.
constexpr std::string_view kRetired = "https://retired.test/dlc.dat";

// A fresh state folder per test, a retired source of its own.
class GeoCleanupTest : public ::testing::Test {
 protected:
  // The state folder has to be in place before geo_cache_dir is asked, because its result is
  // dereferenced unchecked. Only the retired list is replaced, so the country database address
  // stays the default one.
  void SetUp() override {
    dir_ = testing::fresh_state_base("geo_cleanup");
    GeoEndpoints endpoints = default_geo_endpoints();
    endpoints.retired_urls = {std::string(kRetired)};
    set_geo_endpoints(endpoints);
    cache_ = *geo_cache_dir();
    fs::create_directories(cache_);
  }
  // The endpoint table outlives the fixture, so without this the retired address would leak into
  // later tests of the same process.
  void TearDown() override { set_geo_endpoints(default_geo_endpoints()); }
  // The name is taken relative to the cache folder, so "eeee.dat/inside" puts a file into a folder
  // that stands where a slot would be.
  fs::path file(std::string_view name, std::string_view bytes = "x") {
    platform::testing::write_test_file(cache_ / name, bytes);
    return cache_ / name;
  }
  // Sets the last-write time, the age by which temporary files are judged; file times run on their
  // own clock, hence the conversion.
  static void written(const fs::path& path, Clock::time_point at) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(at));
  }
  fs::path dir_;
  fs::path cache_;
};

TEST_F(GeoCleanupTest, UnusedFilesTemporariesAndRecords) {
  // A fixed instant handed to the cleanup makes the ages below exact to the second.
  const auto now = Clock::time_point{} + 1700000000s;
  const fs::path kept = file("aaaa.dat");
  const fs::path kept_record = file("aaaa.dat.fetched", "1");
  const fs::path unused = file("bbbb.dat");
  const fs::path unused_record = file("bbbb.dat.fetched", "1");
  const fs::path orphan_record = file("cccc.dat.fetched", "1");
  // Its slot is in the referenced set but was never created, so the record has to go all the same.
  const fs::path referenced_gone_record = file("dddd.dat.fetched", "1");
  const fs::path hour = file("aaaa.dat.7-1.tmp");
  const fs::path older = file("aaaa.dat.7-2.tmp");
  const fs::path future = file("aaaa.dat.7-3.tmp");
  const fs::path other = file("notes.txt");
  // Both sides of the limit: an age of exactly 3600 s stays and 3601 s goes. A time ahead of now
  // stays as well.
  written(hour, now - 3600s);
  written(older, now - 3601s);
  written(future, now + 10s);

  auto deleted = clean_unused_cache_files({kept, cache_ / "dddd.dat"}, now);
  ASSERT_TRUE(deleted) << deleted.error().text;
  // The two are bbbb.dat and the 3601 s old temporary; the three deleted records are not counted.
  EXPECT_EQ(*deleted, 2u);
  for (const fs::path& stays : {kept, kept_record, hour, future, other}) EXPECT_TRUE(fs::exists(stays)) << stays;
  for (const fs::path& goes : {unused, unused_record, orphan_record, referenced_gone_record, older}) {
    EXPECT_FALSE(fs::exists(goes)) << goes;
  }
}

TEST_F(GeoCleanupTest, UnusedCleanupKeepsWhatItCannotDelete) {
  fs::remove_all(cache_);
  // A cache folder that does not exist is an empty cleanup, not an error.
  EXPECT_EQ(clean_unused_cache_files({}, Clock::now()), 0u);
  // A folder with something in it cannot be removed as a single file, which forces the failed
  // deletion. The result is still a success with 0 deleted, and only the log tells of it.
  fs::create_directories(cache_ / "eeee.dat");
  file("eeee.dat/inside");
  log::CaptureSink sink;
  EXPECT_EQ(clean_unused_cache_files({}, Clock::now()), 0u);
  EXPECT_TRUE(fs::exists(cache_ / "eeee.dat"));
  EXPECT_EQ(logged(sink, "unused cache file not deleted"), 1u);
}

TEST_F(GeoCleanupTest, RetiredSlotKeptWhileAPresetNamesIt) {
  const fs::path slot = *cache_slot_path(kRetired);
  file(slot.filename().string());
  file(fetch_record_path(slot).filename().string(), "5");
  PresetRecord names_it;
  names_it.name = "p";
  names_it.geoip_url = "https://geo.test/geoip.mmdb";
  names_it.geosite_url = std::string(kRetired);
  std::vector<PresetRecord> presets{names_it};
  // Captures the presets by reference, so each edit below is seen by the next cleanup without a
  // new loader.
  const PresetLoader load = [&] { return std::expected<std::vector<PresetRecord>, std::string>(presets); };
  EXPECT_EQ(clean_retired_geo_slots(load), 0u);
  EXPECT_TRUE(fs::exists(slot));

  // The geosite role no longer names the address but a rule does, which alone must keep the slot.
  presets[0].geosite_url = "https://geo.test/geosite.dat";
  presets[0].rules = {{std::string(kRetired), records::RuleAction::Block}};  // a list names it too
  EXPECT_EQ(clean_retired_geo_slots(load), 0u);

  presets[0].rules.clear();
  log::CaptureSink sink;
  EXPECT_EQ(clean_retired_geo_slots(load), 1u);
  EXPECT_FALSE(fs::exists(slot));
  EXPECT_FALSE(fs::exists(fetch_record_path(slot)));
  EXPECT_EQ(logged(sink, "retired geo slot deleted"), 1u);

  // Already gone: nothing counted, a leftover record still goes.
  file(fetch_record_path(slot).filename().string(), "5");
  EXPECT_EQ(clean_retired_geo_slots(load), 0u);
  EXPECT_FALSE(fs::exists(fetch_record_path(slot)));
}

TEST_F(GeoCleanupTest, RetiredSlotThatCannotBeDeleted) {
  const fs::path slot = *cache_slot_path(kRetired);
  fs::create_directories(slot);
  file(slot.filename().string() + "/inside");
  const fs::path record = file(fetch_record_path(slot).filename().string(), "5");
  // Answers with an empty list of presets, not an error, so the retired slot is up for deletion.
  const PresetLoader none = [] { return std::expected<std::vector<PresetRecord>, std::string>(); };
  log::CaptureSink sink;
  auto failed = clean_retired_geo_slots(none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), records::WgErrorKind::PresetParse);
  EXPECT_TRUE(failed.error().text().starts_with("delete retired: Directory not empty")) << failed.error().text();
  EXPECT_EQ(logged(sink, "retired geo slot not deleted"), 1u);
  EXPECT_EQ(logged(sink, "clean_retired: retired geo slots kept"), 1u);
  // The record goes only after its slot; as the slot could not be deleted, the record must still
  // be there.
  EXPECT_TRUE(fs::exists(record));
}

TEST_F(GeoCleanupTest, StoredCountryDatabase) {
  const std::string url = default_geo_endpoints().country_database_url;
  const fs::path slot = *cache_slot_path(url);
  file(slot.filename().string(), "old");
  const std::string junk(100, 'j');
  auto refused = store_dbip_geoip({reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()});
  ASSERT_FALSE(refused);
  // The 100 bytes hold no marker, so they are refused before the write and the old slot content
  // survives.
  EXPECT_EQ(refused.error(), WgError::GeoCorrupt("not a geoip file: empty or wrong format (100 bytes)"));
  EXPECT_EQ(platform::testing::read_test_file(slot), "old");

  std::string db = "data";
  // The marker has no terminating zero, so its size is passed: 4 bytes of data and 14 of marker
  // make an 18-byte file that passes as geoip.
  db.append(reinterpret_cast<const char*>(kMaxMindMarker), sizeof kMaxMindMarker);
  const auto now = Clock::time_point{} + 1700000000s;
  auto stored = store_country_database(url, SourceRole::Geoip,
                                       {reinterpret_cast<const std::uint8_t*>(db.data()), db.size()}, now);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(*stored, db.size());
  EXPECT_EQ(platform::testing::read_test_file(slot), db);
  // Compares equal because the time is in whole seconds, which is all a record keeps.
  EXPECT_EQ(read_fetch_record(slot), now);
  EXPECT_FALSE(store_country_database(url, SourceRole::List, {}, now));
}

}  // namespace
}  // namespace vexo::core::geo_cache
