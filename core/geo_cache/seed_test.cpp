/*
 * These tests run the seeding against a private state folder and an assets folder that a test
 * fills or leaves empty. They check both the slot's bytes and the captured log events, since
 * seeding reports its problems only through the log. The last test checks the names in the shipped
 * folder's path.
 */
#include "core/geo_cache/seed.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/geo_cache/geo_cache.hpp"
#include "base/log/log.hpp"
#include "core/geo_cache/geo_cache_test_support.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::core::geo_cache {
namespace {

namespace fs = std::filesystem;
using testing::logged;

// Gives each test its own folder, named after the test, with the state and the assets side by side
// below it.
class GeoSeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = platform::testing::fresh_test_dir("geo_seed", info->name());
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    // The endpoints are process-wide, so they are set back to the defaults in case an earlier test
    // changed them.
    set_geo_endpoints(default_geo_endpoints());
    assets_ = dir_ / "assets";
    // Must come after the state folder is set, or the path would lie in another state folder than
    // the one this test uses.
    slot_ = *cache_slot_path(default_geo_endpoints().country_database_url);
  }
  // The path must match the asset name in the seed table; otherwise the seeding finds nothing and
  // only warns.
  void put_asset(std::string_view bytes) {
    fs::create_directories(assets_ / "geo");
    platform::testing::write_test_file(assets_ / "geo" / "dbip-country-lite.mmdb", bytes);
  }
  fs::path dir_;
  fs::path assets_;
  fs::path slot_;
};

TEST_F(GeoSeedTest, EmptySlotGetsTheShippedCopy) {
  put_asset("shipped database");
  std::atomic<bool> warned{false};
  // The sink has to exist before the seeding runs to capture its events.
  log::CaptureSink sink;
  seed_geo_cache_from(assets_, warned);
  EXPECT_EQ(platform::testing::read_test_file(slot_), "shipped database");
  EXPECT_EQ(logged(sink, "seeded geo cache from bundled asset"), 1u);
  // No fetch record: the fetch time is the copy's write time.
  EXPECT_FALSE(fs::exists(fetch_record_path(slot_)));
  EXPECT_TRUE(fetch_time(slot_));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(slot_.parent_path())) ++files;
  EXPECT_EQ(files, 1u);  // no temporary left behind
}

// The asset is there too, so it is the filled slot that stops the copy. That is the normal case on
// later starts and logs nothing.
TEST_F(GeoSeedTest, PresentSlotIsLeftAlone) {
  put_asset("shipped database");
  fs::create_directories(slot_.parent_path());
  platform::testing::write_test_file(slot_, "downloaded");
  std::atomic<bool> warned{false};
  log::CaptureSink sink;
  seed_geo_cache_from(assets_, warned);
  EXPECT_EQ(platform::testing::read_test_file(slot_), "downloaded");
  EXPECT_TRUE(sink.events().empty());
}

// No asset is written. The slot is still empty at the second call, so only the shared flag keeps
// it from warning again.
TEST_F(GeoSeedTest, MissingAssetWarnsOncePerRun) {
  std::atomic<bool> warned{false};
  log::CaptureSink sink;
  seed_geo_cache_from(assets_, warned);
  seed_geo_cache_from(assets_, warned);
  EXPECT_EQ(logged(sink, "bundled geo asset missing; its slot is not seeded"), 1u);
  EXPECT_FALSE(fs::exists(slot_));
}

// Only the names in the path are checked; the folder need not exist beside the test program.
TEST(GeoSeedFolder, UnderTheProgramsDataFolder) {
  auto folder = shipped_assets_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->filename(), "assets");
  EXPECT_EQ(folder->parent_path().filename(), "uikit_assets");
  EXPECT_EQ(folder->parent_path().parent_path().filename(), "data");
}

}  // namespace
}  // namespace vexo::core::geo_cache
