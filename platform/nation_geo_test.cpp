// The nation identifier's stand-in on Linux: the territory of the first
// locale variable that is set, mapped through Windows' identifiers.

#include <gtest/gtest.h>

#include <memory>

#include "platform/fake/fake_user_environment.hpp"
#include "platform/nation_geo.hpp"

namespace vexo::platform {
namespace {

TEST(NationGeo, LocaleTerritory) {
  const struct {
    const char* locale;
    std::optional<std::string> territory;
  } cases[] = {
      {"en_US.UTF-8", "US"},
      {"de_DE@euro", "DE"},
      {"pt_br", "BR"},
      {"C", std::nullopt},
      {"POSIX", std::nullopt},
      {"en", std::nullopt},
      {"en_USA.UTF-8", std::nullopt},
      {"en_1X", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(locale_territory(c.locale), c.territory) << c.locale;
}

TEST(NationGeo, TheUnitedStatesAndItsTerritoriesHaveWindowsIds) {
  const struct {
    const char* code;
    std::int32_t id;
  } cases[] = {{"US", 244}, {"PR", 202},       {"GU", 322}, {"VI", 252}, {"AS", 10},
               {"MP", 337}, {"UM", 161832256}, {"DE", 94},  {"RU", 203}, {"ZZ", kGeoIdNotAvailable}};
  for (const auto& c : cases) EXPECT_EQ(geo_id_of_territory(c.code), c.id) << c.code;
}

TEST(NationGeo, TheFirstSetLocaleVariableDecides) {
  auto environment = std::make_shared<FakeUserEnvironment>();
  set_user_environment(environment);
  const auto geo = make_platform_nation_geo();
  EXPECT_EQ(geo->user_nation_geo_id(), kGeoIdNotAvailable);  // nothing set
  environment->set_variable("LANG", "en_US.UTF-8");
  EXPECT_EQ(geo->user_nation_geo_id(), 244);
  environment->set_variable("LC_ADDRESS", "de_DE.UTF-8");
  EXPECT_EQ(geo->user_nation_geo_id(), 94);
  // A set LC_ALL without a territory wins over both: not available.
  environment->set_variable("LC_ALL", "C.UTF-8");
  EXPECT_EQ(geo->user_nation_geo_id(), kGeoIdNotAvailable);
  set_user_environment(nullptr);
}

}  // namespace
}  // namespace vexo::platform
