// The user's region on Linux: the territory of LC_ADDRESS, else of LANG.

#include <gtest/gtest.h>

#include <memory>

#include "platform/fake/fake_user_environment.hpp"
#include "platform/user_region.hpp"

namespace vexo::platform {
namespace {

TEST(UserRegion, LcAddressElseLangGivesTheTerritory) {
  const struct {
    const char* address;  // nullptr: not set
    const char* lang;
    std::optional<std::string> region;
  } cases[] = {
      {nullptr, nullptr, std::nullopt},
      {nullptr, "ru_RU.UTF-8", "RU"},
      {"de_DE.UTF-8", "en_US.UTF-8", "DE"},
      {"", "en_gb", "GB"},                       // an empty variable counts as unset
      {"C.UTF-8", "en_US.UTF-8", std::nullopt},  // the set one decides
      {nullptr, "ru", std::nullopt},             // a language alone names no region
  };
  for (const auto& c : cases) {
    auto environment = std::make_shared<FakeUserEnvironment>();
    if (c.address != nullptr) environment->set_variable("LC_ADDRESS", c.address);
    if (c.lang != nullptr) environment->set_variable("LANG", c.lang);
    set_user_environment(environment);
    EXPECT_EQ(make_platform_user_region()->region_code(), c.region)
        << (c.address ? c.address : "-") << " / " << (c.lang ? c.lang : "-");
  }
  set_user_environment(nullptr);
}

}  // namespace
}  // namespace vexo::platform
