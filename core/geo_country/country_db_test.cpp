/*
 * Loads small databases built in memory and checks the answers for single addresses, for refused
 * loads and for a second load. The database belongs to the process and not to a test, so the
 * fixture unloads it on both sides of each test. Expected byte counts come from the built database
 * itself, so they hold whatever size the writer produces.
 */
#include "core/geo_country/country_db.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/testing/mmdb_writer.hpp"

namespace vexo::core::geo_country {
namespace {

class CountryDbTest : public ::testing::Test {
 protected:
  void SetUp() override { unload_country_db(); }
  // Leaves nothing loaded for tests outside this fixture that run later in the same process.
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
  // A successful load returns the byte count, so this checks success and value in one step.
  ASSERT_EQ(geo_load_db(db), db.size());
  EXPECT_TRUE(country_data_loaded());
  EXPECT_EQ(country_db_byte_len(), db.size());
  struct Case {
    const char* address;
    std::optional<std::string> country;
  };
  const Case cases[] = {
      {"10.1.2.3", "RU"},        {"93.184.216.34", "NL"},          {"::ffff:10.9.9.9", "RU"}, {"2001:db8::1", "DE"},
      {"8.8.8.8", std::nullopt}, {"not an address", std::nullopt}, {"", std::nullopt},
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
  // Longer than the prefix alone, so the reader's own error text must follow it; its wording is
  // left open.
  EXPECT_GT(bad.error().size(), std::string("mmdb parse error: ").size());
  EXPECT_EQ(country_db_byte_len(), db.size());
  // After two refused loads, one for empty bytes and one for unreadable ones, the first database
  // still answers.
  EXPECT_EQ(country_of_address("10.0.0.1"), "RU");
}

TEST_F(CountryDbTest, LookupGivesCodeAndEnglishName) {
  EXPECT_EQ(lookup_country("10.0.0.1"), std::nullopt);  // nothing loaded yet
  // The last field of an entry is the English name. The entry with an empty code is there to show
  // that a network can be found and still give no country.
  const std::string db = engine::test_support::build_mmdb({{"10.0.0.0/8", "RU", {}, {}, "Russia"},
                                                           {"93.184.0.0/16", "NL"},
                                                           {"192.0.2.0/24", ""},
                                                           {"2001:db8::/32", "DE", {}, {}, "Germany"}});
  ASSERT_TRUE(geo_load_db(db));
  struct Case {
    std::string address;
    std::optional<CountryInfo> info;
  };
  const Case cases[] = {
      {"10.1.2.3", CountryInfo{"RU", "Russia", std::nullopt}},
      {"::ffff:10.1.2.3", CountryInfo{"RU", "Russia", std::nullopt}},
      {"93.184.216.34", CountryInfo{"NL", "NL", std::nullopt}},  // no English name: the code
      {"2001:db8::5", CountryInfo{"DE", "Germany", std::nullopt}},
      {"192.0.2.1", std::nullopt},  // an entry without a country
      {"8.8.8.8", std::nullopt},    // no entry
      {" 10.1.2.3", std::nullopt},  // taken as written: no trimming
      {"10.1.2.3 ", std::nullopt},
      {std::string("10.1.2.3\0x", 10), std::nullopt},
      {"10.1.2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup_country(c.address), c.info) << c.address;
  EXPECT_EQ(country_of_address(std::string("10.1.2.3\0x", 10)), std::nullopt);
}

TEST_F(CountryDbTest, Ipv6InAnIpv4DatabaseIsNoCountry) {
  const std::string db = engine::test_support::build_mmdb({{"10.0.0.0/8", "RU"}});
  ASSERT_TRUE(geo_load_db(db));
  EXPECT_EQ(lookup_country("2001:db8::1"), std::nullopt);
  // The same database still answers for IPv4, so the none above is due to the address family and
  // not to a failed load.
  EXPECT_EQ(lookup_country("10.0.0.1"), (CountryInfo{"RU", "RU", std::nullopt}));
}

TEST_F(CountryDbTest, SecondLoadReplacesTheFirst) {
  const std::string first = engine::test_support::build_mmdb({{"10.0.0.0/8", "RU"}});
  const std::string second = engine::test_support::build_mmdb({{"10.0.0.0/8", "FI"}, {"11.0.0.0/8", "SE"}});
  ASSERT_TRUE(geo_load_db(first));
  ASSERT_EQ(geo_load_db(second), second.size());
  EXPECT_EQ(country_db_byte_len(), second.size());
  EXPECT_EQ(country_of_address("10.0.0.1"), "FI");
  EXPECT_EQ(country_of_address("11.0.0.1"), "SE");
}

}  // namespace
}  // namespace vexo::core::geo_country
