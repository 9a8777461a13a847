#include "core/geo_country/country_db.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/testing/mmdb_writer.hpp"

namespace vexo::core::geo_country {
namespace {

class CountryDbTest : public ::testing::Test {
 protected:
  void SetUp() override { unload_country_db(); }
  void TearDown() override { unload_country_db(); }
};

TEST_F(CountryDbTest, NothingLoadedAnswersNothing) {
  EXPECT_FALSE(country_data_loaded());
  EXPECT_EQ(country_db_byte_len(), 0u);
  EXPECT_EQ(country_of_address("1.2.3.4"), std::nullopt);
}

TEST_F(CountryDbTest, LoadedDatabasePlacesAddresses) {
  const std::string db = engine::test_support::build_mmdb(
      {{"10.0.0.0/8", "RU"}, {"93.184.0.0/16", "NL"}, {"2001:db8::/32", "DE"}});
  ASSERT_EQ(geo_load_db(db), db.size());
  EXPECT_TRUE(country_data_loaded());
  EXPECT_EQ(country_db_byte_len(), db.size());
  struct Case {
    const char* address;
    std::optional<std::string> country;
  };
  const Case cases[] = {
      {"10.1.2.3", "RU"},        {"93.184.216.34", "NL"}, {"::ffff:10.9.9.9", "RU"},
      {"2001:db8::1", "DE"},     {"8.8.8.8", std::nullopt}, {"not an address", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(country_of_address(c.address), c.country) << c.address;
}

TEST_F(CountryDbTest, BadBytesKeepTheLoadedDatabase) {
  const std::string db = engine::test_support::build_mmdb({{"10.0.0.0/8", "RU"}});
  ASSERT_TRUE(geo_load_db(db));
  EXPECT_EQ(geo_load_db(std::string_view()), std::unexpected(std::string("mmdb bytes were empty")));
  auto bad = geo_load_db(std::string_view("not a database"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("mmdb parse error: ")) << bad.error();
  EXPECT_GT(bad.error().size(), std::string("mmdb parse error: ").size());
  EXPECT_EQ(country_db_byte_len(), db.size());
  EXPECT_EQ(country_of_address("10.0.0.1"), "RU");
}

}  // namespace
}  // namespace vexo::core::geo_country
