// Every geo and rule-list function, called through the real dispatchers of
// the loaded library with well-formed arguments: none may answer "not
// implemented". No call reaches beyond loopback: the suite's state folder
// holds no preset, so the refresh has nothing to fetch (checked first), and
// the one download goes to a closed loopback port.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/lib/api_calls_test_support.hpp"
#include "engine/testing/mmdb_writer.hpp"

namespace {

using namespace vexo::test_support;

class GeoApiCallsTest : public ApiCallsTest {};

TEST_F(GeoApiCallsTest, EveryGeoFunctionAnswers) {
  // No stored preset names a source: the refresh below downloads nothing.
  const Bytes referenced = answered("referenced_source_urls");
  ASSERT_EQ(referenced, (Bytes{0, 0, 0, 0, 0})) << "a stored preset names sources";
  EXPECT_EQ(answered("refresh_all_geo_cache"), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0}));

  const std::string closed = "http://127.0.0.1:" + std::to_string(free_port()) + "/geoip.mmdb";
  EXPECT_EQ(answered("download_source", Args{}.text(closed).i32(0).none()).at(0), 1);
  EXPECT_EQ(answered("stale_sources", Args{}.text("no-such-preset")).at(0), 1);
  EXPECT_EQ(answered("rule_set_info", Args{}.text("https://lists.test/ads.txt")), (Bytes{0, 0}));
  EXPECT_EQ(answered("clean_unused_geo_cache").at(0), 0);
  EXPECT_EQ(answered("clean_retired_geo_slots").at(0), 0);

  const std::string db = vexo::engine::test_support::build_mmdb({{"10.0.0.0/8", "RU", {}, {}, "Russia"}});
  EXPECT_EQ(answered("store_dbip_geoip", Args{}.text(db)).at(0), 0);

  EXPECT_EQ(answered("geo_is_loaded"), (Bytes{0, 0}));
  EXPECT_EQ(answered("geo_db_byte_len"), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(answered("geo_load_db", Args{}.text("")).at(0), 1);
  EXPECT_EQ(answered("geo_load_db", Args{}.text(db)).at(0), 0);
  EXPECT_EQ(answered("geo_is_loaded"), (Bytes{0, 1}));
  // Some, "RU", "Russia", no extra.
  const Bytes country = answered("geo_lookup_country", Args{}.text("10.1.2.3"));
  EXPECT_EQ(country, (Args{}.u8(0).u8(1).text("RU").text("Russia").none().b));
  EXPECT_EQ(answered("geo_lookup_country", Args{}.text(" 10.1.2.3")), (Bytes{0, 0}));
}

}  // namespace
