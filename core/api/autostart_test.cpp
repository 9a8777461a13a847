// The start at logon, the "clash" link handler and a balancer's member list
// as the API answers them, in a temporary XDG home.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/bridge/bridge_contract.hpp"
#include "core/api/autostart_links.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/bridge/wire.hpp"
#include "core/bridge/wire_types.hpp"
#include "platform/desktop_integration.hpp"
#include "platform/fake/fake_user_environment.hpp"
#include "platform/process.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::core::api::autostart {
namespace {

namespace fs = std::filesystem;
using bridge::api::Impl;
namespace id = bridge::api::id;

class AutostartApi : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    home_ = platform::testing::fresh_test_dir("autostart_api", info->name());
    auto env = std::make_shared<platform::FakeUserEnvironment>();
    env->set_variable("HOME", home_.string());
    env->set_variable("XDG_CONFIG_HOME", (home_ / "config").string());
    env->set_variable("XDG_DATA_HOME", (home_ / "data").string());
    platform::set_user_environment(env);
  }
  void TearDown() override { platform::set_user_environment(nullptr); }

  fs::path home_;
};

const ProgramLookup kLookupFailed = std::unexpected(platform::OsError{"read /proc/self/exe", ENOENT});

TEST_F(AutostartApi, FailureTextsKeepTheirPrefixes) {
  struct Case {
    const char* what;
    std::expected<void, records::WgError> got;
    std::string text;
  };
  const ProgramLookup program = fs::path("/opt/vexo/vexo_wg_client");
  // A file where the config folder's "autostart" folder would be, and where
  // the data folder would be.
  fs::create_directories(home_ / "config");
  platform::testing::write_test_file(home_ / "config" / "autostart", "");
  platform::testing::write_test_file(home_ / "data", "");
  const std::vector<Case> cases = {
      {"lookup, on", set_autostart(true, kLookupFailed),
       "autostart exe lookup: read /proc/self/exe: No such file or directory"},
      {"lookup, off", set_autostart(false, kLookupFailed),
       "autostart exe lookup: read /proc/self/exe: No such file or directory"},
      {"handler lookup, on", set_link_handler(true, kLookupFailed),
       "clash:// link handler: read /proc/self/exe: No such file or directory"},
      {"handler lookup, off", set_link_handler(false, kLookupFailed),
       "clash:// link handler: read /proc/self/exe: No such file or directory"},
      {"entry not writable", set_autostart(true, program),
       "autostart: create " + (home_ / "config" / "autostart").string() + ": Not a directory"},
      {"handler not writable", set_link_handler(true, program),
       "clash:// link handler: create " + (home_ / "data" / "applications").string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().kind(), records::WgErrorKind::PresetParse);
    EXPECT_EQ(c.got.error().text(), c.text);
  }
  EXPECT_FALSE(autostart_enabled(kLookupFailed));
}

TEST_F(AutostartApi, OnOffAndAgainForTheRunningProgram) {
  EXPECT_TRUE(Impl<id::autostart_supported>::call());
  EXPECT_FALSE(Impl<id::is_autostart_enabled>::call());
  ASSERT_TRUE(Impl<id::set_autostart>::call(false));  // nothing to remove
  ASSERT_TRUE(Impl<id::set_autostart>::call(true));
  ASSERT_TRUE(Impl<id::set_autostart>::call(true));  // replaces it
  EXPECT_TRUE(Impl<id::is_autostart_enabled>::call());
  ASSERT_TRUE(Impl<id::set_autostart>::call(false));
  EXPECT_FALSE(Impl<id::is_autostart_enabled>::call());
  EXPECT_FALSE(fs::exists(home_ / "config" / "autostart" / "vexo-zavira.desktop"));

  ASSERT_TRUE(Impl<id::set_clash_link_handler>::call(true));
  EXPECT_TRUE(platform::url_scheme_handler_names("clash", platform::program_path()));
  ASSERT_TRUE(Impl<id::set_clash_link_handler>::call(false));
  ASSERT_TRUE(Impl<id::set_clash_link_handler>::call(false));
  EXPECT_FALSE(fs::exists(home_ / "data" / "applications" / "vexo-zavira-clash.desktop"));
}

TEST_F(AutostartApi, AnotherProgramsEntriesStay) {
  const fs::path other = "/opt/another copy/vexo_wg_client";
  ASSERT_TRUE(set_autostart(true, other));
  ASSERT_TRUE(set_link_handler(true, other));
  EXPECT_FALSE(Impl<id::is_autostart_enabled>::call());
  ASSERT_TRUE(Impl<id::set_autostart>::call(false));
  ASSERT_TRUE(Impl<id::set_clash_link_handler>::call(false));
  EXPECT_TRUE(autostart_enabled(other));
  EXPECT_TRUE(platform::url_scheme_handler_names("clash", other));
}

bridge::Bytes autostart_call(std::string_view name, const bridge::Bytes& args) {
  for (const auto& e : bridge::api_functions()) {
    if (e.name != name) continue;
    bridge::WireReader reader(args);
    bridge::Work work = e.decode(reader);
    return work.run();
  }
  ADD_FAILURE() << "no function " << name;
  return {};
}

TEST(BalancerMembersApi, MembersOfAUrlTestGroupInOrder) {
  const std::string config =
      "proxies:\n"
      "  - {name: b, type: trojan, server: b.example, port: 443, password: x}\n"
      "  - {name: a, type: ss, server: a.example, port: '8388'}\n"
      "  - {type: socks5}\n"
      "proxy-groups:\n"
      "  - {name: PROXY, type: url-test, proxies: [b, a]}\n";
  bridge::WireWriter w;
  w.write_text(config);
  const bridge::Bytes reply = autostart_call("balancer_members", w.take());
  bridge::WireReader r(reply);
  ASSERT_EQ(r.read_u8(), 0);
  const auto members = bridge::wire_read<std::vector<bridge::BalancerMember>>(r);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "b");
  EXPECT_EQ(members[0].label, "b.example:443");
  EXPECT_EQ(members[0].server, "b.example");
  EXPECT_EQ(members[0].type, "trojan");
  EXPECT_NE(members[0].config.find("b.example"), std::string::npos);
  EXPECT_EQ(members[1].label, "a.example");  // no numeric port
  EXPECT_EQ(members[2].name, "PROXY");
  EXPECT_EQ(members[2].label, "PROXY");  // no server: the name
  EXPECT_EQ(members[2].server, "");

  for (std::string_view other : {"", "proxies: [unclosed",
                                 "proxies:\n  - {name: a}\nproxy-groups:\n"
                                 "  - {name: PROXY, type: select, proxies: [a]}\n"}) {
    bridge::WireWriter ow;
    ow.write_text(other);
    EXPECT_EQ(autostart_call("balancer_members", ow.take()), (bridge::Bytes{0, 0, 0, 0, 0}));
  }
}

}  // namespace
}  // namespace vexo::core::api::autostart
