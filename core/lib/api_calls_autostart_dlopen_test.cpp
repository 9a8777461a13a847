// The start at logon, the "clash" link handler and a balancer's member list,
// called through the real dispatchers of the loaded library. The entries go
// to a temporary XDG home; nothing leaves the machine.

#include <cstdlib>
#include <filesystem>

#include "core/lib/api_calls_test_support.hpp"

namespace {

using namespace vexo::test_support;

class AutostartCalls : public ApiCallsTest {
 protected:
  void SetUp() override {
    ApiCallsTest::SetUp();
    // The data folder of the handler's desktop file, beside the fixture's
    // config and state folders.
    std::filesystem::create_directories(dir_ / "data");
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }
};

TEST_F(AutostartCalls, EveryFunctionAnswers) {
  EXPECT_EQ(answered("autostart_supported"), (Bytes{0, 1}));
  EXPECT_EQ(answered("set_autostart", Args{}.flag(true)), (Bytes{0}));
  EXPECT_EQ(answered("is_autostart_enabled"), (Bytes{0, 1}));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config" / "autostart" / "vexo-zavira.desktop"));
  EXPECT_EQ(answered("set_autostart", Args{}.flag(false)), (Bytes{0}));
  EXPECT_EQ(answered("is_autostart_enabled"), (Bytes{0, 0}));

  EXPECT_EQ(answered("set_clash_link_handler", Args{}.flag(true)), (Bytes{0}));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data" / "applications" / "vexo-zavira-clash.desktop"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config" / "mimeapps.list"));
  EXPECT_EQ(answered("set_clash_link_handler", Args{}.flag(false)), (Bytes{0}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "applications" / "vexo-zavira-clash.desktop"));

  const Bytes members = answered("balancer_members",
                                 Args{}.text("proxies:\n  - {name: a, type: ss, server: a.example, port: 1}\n"
                                             "proxy-groups:\n  - {name: PROXY, type: url-test, proxies: [a]}\n"));
  ASSERT_GE(members.size(), 5u);
  EXPECT_EQ(members[0], 0);
  EXPECT_EQ(members[1], 1);  // one member
}

}  // namespace
