// The geo results as the UI reads them: their byte layouts, the edge cases
// of their optional fields and enumeration, equality, hash and text forms.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/reply.hpp"
#include "app/bridge/testing/bridge_test_support.hpp"
#include "app/bridge/types_geo.hpp"

namespace vexo::app::bridge {
namespace {

using testing::decode;
using testing::hex;

TEST(GeoTypes, Layouts) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<StaleSource> sources;
  };
  const Case cases[] = {
      {"empty list", hex("00 00 00 00"), {}},
      {"one missing list", hex("01 00 00 00  01 00 00 00 61  02 00 00 00  01"), {{"a", SourceRole::list, true}}},
      {"an old geoip.dat after a missing geosite",
       hex("02 00 00 00  01 00 00 00 62  01 00 00 00 01  01 00 00 00 63  03 00 00 00  00"),
       {{"b", SourceRole::geosite, true}, {"c", SourceRole::geoipDat, false}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode<std::vector<StaleSource>>(c.bytes), c.sources) << c.what;
  }

  // An absent fetch time is one false flag between the counts and the size.
  const RuleSetInfo info{"text", "domain", 3, 1, std::nullopt, 70};
  const Bytes info_bytes = hex(
      "01  04 00 00 00 74 65 78 74  06 00 00 00 64 6f 6d 61 69 6e  03 00 00 00 00 00 00 00"
      "  01 00 00 00 00 00 00 00  00  46 00 00 00 00 00 00 00");
  EXPECT_EQ(decode<std::optional<RuleSetInfo>>(info_bytes), info);
  RuleSetInfo fetched = info;
  fetched.format = "mrs";
  fetched.fetched_at = 1700000000;
  EXPECT_EQ(decode<std::optional<RuleSetInfo>>(
                hex("01  03 00 00 00 6d 72 73  06 00 00 00 64 6f 6d 61 69 6e  03 00 00 00 00 00 00 00"
                    "  01 00 00 00 00 00 00 00  01 00 f1 53 65 00 00 00 00  46 00 00 00 00 00 00 00")),
            fetched);
  EXPECT_EQ(decode<std::optional<RuleSetInfo>>(hex("00")), std::nullopt);

  // `extra` always arrives absent: one false flag after the two texts.
  EXPECT_EQ(decode<std::optional<CountryInfo>>(hex("01  02 00 00 00 52 55  06 00 00 00 52 75 73 73 69 61  00")),
            (CountryInfo{"RU", "Russia", std::nullopt}));
  EXPECT_EQ(decode<std::optional<CountryInfo>>(hex("00")), std::nullopt);
}

TEST(GeoTypes, MalformedPayloadsFail) {
  // A role position past geoipDat, and a record cut short.
  EXPECT_THROW(decode<std::vector<StaleSource>>(hex("01 00 00 00  01 00 00 00 61  04 00 00 00  01")), RangeError);
  EXPECT_THROW(decode<std::vector<StaleSource>>(hex("01 00 00 00  01 00 00 00 61  ff ff ff ff  01")), RangeError);
  EXPECT_THROW(decode<std::optional<RuleSetInfo>>(hex("01  04 00 00 00 74 65 78 74")), RangeError);
  EXPECT_THROW(decode<std::optional<CountryInfo>>(hex("01  02 00 00 00 52")), RangeError);
}

TEST(GeoTypes, EqualityHashAndTextForms) {
  const StaleSource a{"https://l.test/a.txt", SourceRole::list, false};
  const StaleSource b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<StaleSource>{}(a), std::hash<StaleSource>{}(b));
  EXPECT_NE(a, (StaleSource{"https://l.test/a.txt", SourceRole::list, true}));
  EXPECT_EQ(to_text(a), "StaleSource(url: https://l.test/a.txt, role: SourceRole.list, missing: false)");
  EXPECT_EQ(to_text(CountryInfo{"FI", "FI", std::nullopt}), "CountryInfo(code: FI, name: FI, extra: none)");
  EXPECT_EQ(to_text(RuleSetInfo{"text", "ipcidr", 2, 0, 5, 9}),
            "RuleSetInfo(format: text, behavior: ipcidr, rules: 2, dropped: 0, fetched_at: 5, size: 9)");
}

}  // namespace
}  // namespace vexo::app::bridge
