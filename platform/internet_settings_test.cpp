// The Internet-settings stand-in: values survive a new service instance
// (they are in the user's file), nothing stored reads as all unset, and a
// value with a line break is refused without touching what is stored.

#include <gtest/gtest.h>

#include "platform/fake/fake_user_environment.hpp"
#include "platform/internet_settings.hpp"
#include "platform/linux/internet_settings_linux.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::platform {
namespace {

class InternetSettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_shared<FakeUserEnvironment>();
    dir_ = testing::fresh_test_dir("internet_settings", "file");
    env_->set_variable("XDG_CONFIG_HOME", dir_.string());
    set_user_environment(env_);
  }
  void TearDown() override { set_user_environment(nullptr); }
  std::filesystem::path dir_;
  std::shared_ptr<FakeUserEnvironment> env_;
};

TEST_F(InternetSettingsFile, RoundTripsAndRefusesLineBreaks) {
  auto first = make_platform_internet_settings();
  auto empty = first->read();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, InternetSettingsValues{});

  const InternetSettingsValues set{1, "127.0.0.1:7890", "localhost;127.*;<local>"};
  ASSERT_TRUE(first->write(set));
  auto again = make_platform_internet_settings()->read();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, set);
  EXPECT_EQ(testing::file_mode(dir_ / "vexo-wg-client" / "internet_settings"), 0600u);

  auto refused = first->write({0, "127.0.0.1:1\nProxyEnable=1", std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EINVAL);
  EXPECT_EQ(*first->read(), set);
}

TEST_F(InternetSettingsFile, OptionsAreRecordedInOrderAndTouchNoFile) {
  FileInternetSettings settings;
  for (std::uint32_t option : {39u, 37u, 39u}) ASSERT_TRUE(settings.set_option(option));
  EXPECT_EQ(settings.options_sent(), (std::vector<std::uint32_t>{39, 37, 39}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "vexo-wg-client"));
}

}  // namespace
}  // namespace vexo::platform
