/*
 * Tests the settings functions by calling them through Impl and reading the outcome back with
 * get_app_state or from the state file. A table pairs setter calls with the change each makes to a
 * default AppState; one test runs the table on an emptied base folder, another on a folder where
 * saving fails. The other tests cover refused input, reading without a file, recovery from broken
 * JSON, parallel writers and the DNS context. They share one base folder per process, which the
 * fixture empties before each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/api/state_test_support.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/dns_context/dns_context.hpp"
#include "base/log/log.hpp"
#include "core/records/app_state.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::bridge::api {
namespace {

namespace fs = std::filesystem;
using core::records::WgErrorKind;

class SettingsApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sets the base and deletes the folder, so a test starts with nothing on disk; file_ is only a
    // computed path at this point.
    base_ = core::api::testing::fresh_api_state_base();
    file_ = core::api::testing::api_app_state_file(base_);
  }
  // The folder of the core's files replaced by a plain file: every save fails.
  void break_state_folder() {
    fs::create_directories(base_);
    // The plain file takes the very name of the folder that holds app_state.json, so that folder
    // can neither be created nor entered. The temporary stream closes at the end of the statement.
    std::ofstream(file_.parent_path()) << "in the way";
  }
  fs::path base_;
  fs::path file_;
};

// A setter call and the change it should make to a default AppState. The call is a lambda, so
// nothing is stored while the table is built, only once a test has prepared the folder.
struct SettingCase {
  const char* name;
  std::function<ApiResult<void, WgError>()> call;
  std::function<void(AppState&)> expect;
};

std::vector<SettingCase> setting_cases() {
  return {
      {"routing", [] { return Impl<id::set_routing_enabled>::call(false); },
       [](AppState& s) { s.routing_enabled = false; }},
      {"preset", [] { return Impl<id::set_active_preset>::call("p-1"); },
       [](AppState& s) { s.active_preset_id = "p-1"; }},
      {"allow lan", [] { return Impl<id::set_allow_lan_mode>::call(AllowLanMode::Never); },
       [](AppState& s) { s.allow_lan_mode = AllowLanMode::Never; }},
      {"auto connect", [] { return Impl<id::set_auto_connect_on_launch>::call(true); },
       [](AppState& s) { s.auto_connect_on_launch = true; }},
      {"reconnect", [] { return Impl<id::set_reconnect_on_network_change>::call(false); },
       [](AppState& s) { s.reconnect_on_network_change = false; }},
      {"last tunnel", [] { return Impl<id::set_last_active_zavira_id>::call("t-9"); },
       [](AppState& s) { s.last_active_zavira_id = "t-9"; }},
      {"tun", [] { return Impl<id::set_tun_enabled>::call(false); }, [](AppState& s) { s.tun_enabled = false; }},
      {"proxy mode", [] { return Impl<id::set_system_proxy_mode>::call(SystemProxyMode::Clear); },
       [](AppState& s) { s.system_proxy_mode = SystemProxyMode::Clear; }},
      {"port max", [] { return Impl<id::set_mixed_port>::call(65535); }, [](AppState& s) { s.mixed_port = 65535; }},
      {"bypass trimmed", [] { return Impl<id::set_system_proxy_bypass>::call(" \t a;b ;c\u3000\n", false); },
       [](AppState& s) {
         // Blanks are cut at both ends only, the tab, the line feed and the wide space U+3000
         // included; the space inside "b ;c" stays.
         s.system_proxy_bypass = "a;b ;c";
         s.system_proxy_bypass_local = false;
       }},
      {"bypass blank", [] { return Impl<id::set_system_proxy_bypass>::call("   ", true); },
       [](AppState& s) { s.system_proxy_bypass = ""; }},
      {"dns cleaned",
       [] {
         return Impl<id::set_default_dns>::call({"  9.9.9.9 ", "   ", "tls://x"}, {"", " 1.0.0.1"}, DirectMode::Custom);
       },
       [](AppState& s) {
         // The call takes the direct list, the remote list and then the mode, while DefaultDns
         // starts with the mode. Entries are trimmed and blank ones dropped, so three direct
         // entries become two, in their order.
         s.default_dns = {DirectMode::Custom, {"9.9.9.9", "tls://x"}, {"1.0.0.1"}};
       }},
      {"reach probe",
       [] {
         return Impl<id::set_reach_probe>::call({{" g "}, {}, "ru", true});
       },
       [](AppState& s) {
         // Unlike the DNS entries, " g " keeps its blanks.
         s.reach_probe = {{" g "}, {}, "ru", true};
       }},
      {"ai via comss", [] { return Impl<id::set_experiment_ai_via_comss>::call(true); },
       [](AppState& s) { s.experiments.ai_via_comss = true; }},
      {"auto select", [] { return Impl<id::set_experiment_auto_select>::call(true); },
       [](AppState& s) { s.experiments.auto_select = true; }},
      {"corporate", [] { return Impl<id::set_experiment_corporate_connections>::call(true); },
       [](AppState& s) { s.experiments.corporate_connections = true; }},
  };
}

TEST_F(SettingsApi, EachFunctionStoresOnlyItsFields) {
  for (const auto& c : setting_cases()) {
    SCOPED_TRACE(c.name);
    // Puts the state back to defaults for each case; otherwise changes of earlier cases would pile
    // up and differ from the expected state. It also makes each setter create the folder itself.
    fs::remove_all(base_);
    auto result = c.call();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    AppState expected;
    c.expect(expected);
    // The whole state is compared, so a setter that also changes a foreign field fails here.
    EXPECT_EQ(Impl<id::get_app_state>::call(), expected);
  }
}

TEST_F(SettingsApi, AFailedSaveIsTheFunctionsFailure) {
  break_state_folder();
  for (const auto& c : setting_cases()) {
    SCOPED_TRACE(c.name);
    auto result = c.call();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), WgErrorKind::PresetParse);
    EXPECT_TRUE(result.error().text().starts_with("app_state write: ")) << result.error().text();
  }
  // Tested apart from the table because it returns the DNS settings, while the table's calls
  // return no value.
  auto reset = Impl<id::reset_default_dns>::call();
  ASSERT_FALSE(reset.has_value());
  EXPECT_TRUE(reset.error().text().starts_with("app_state write: "));
}

TEST_F(SettingsApi, PortZeroIsRefusedBeforeAnythingIsStored) {
  auto result = Impl<id::set_mixed_port>::call(0);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), WgError::PresetParse("mixed_port must be in range 1..=65535"));
  // The missing folder shows that the check comes before any write, as a successful setting would
  // have created it.
  EXPECT_FALSE(fs::exists(file_.parent_path()));
}

TEST_F(SettingsApi, ClearingAnOptionalAndResettingTheDns) {
  // A value is stored first, so that the empty result below comes from the clearing and not from
  // the default.
  ASSERT_TRUE(Impl<id::set_active_preset>::call("p").has_value());
  ASSERT_TRUE(Impl<id::set_active_preset>::call(std::nullopt).has_value());
  EXPECT_EQ(Impl<id::get_app_state>::call().active_preset_id, std::nullopt);

  ASSERT_TRUE(Impl<id::set_default_dns>::call({"10.0.0.1"}, {"10.0.0.2"}, DirectMode::Custom).has_value());
  auto reset = Impl<id::reset_default_dns>::call();
  ASSERT_TRUE(reset.has_value());
  const DefaultDns defaults{DirectMode::Network, {}, core::records::default_remote_dns()};
  // The reset both returns the defaults and stores them, so the answer and the state are checked
  // separately.
  EXPECT_EQ(*reset, defaults);
  EXPECT_EQ(Impl<id::get_app_state>::call().default_dns, defaults);
}

TEST_F(SettingsApi, NoStateFolderReadsDefaultsAndCreatesNothing) {
  EXPECT_EQ(Impl<id::get_app_state>::call(), AppState{});
  EXPECT_FALSE(fs::exists(base_));
}

TEST_F(SettingsApi, InvalidJsonIsRepairedByTheNextSetting) {
  fs::create_directories(file_.parent_path());
  std::ofstream(file_) << "{ not json";
  {
    log::CaptureSink logs;
    EXPECT_EQ(Impl<id::get_app_state>::call(), AppState{});
    EXPECT_TRUE(logs.contains("app_state parse failed; using defaults"));
  }
  // The setter starts from the same defaults the failed read gave and replaces the broken text
  // with a full state.
  ASSERT_TRUE(Impl<id::set_routing_enabled>::call(false).has_value());
  AppState expected;
  expected.routing_enabled = false;
  // Read from the file itself, because get_app_state would hide text that still cannot be parsed
  // behind the defaults.
  auto stored = core::records::parse_app_state(platform::testing::read_test_file(file_));
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(*stored, expected);
}

// Each thread changes its own field of the one shared state file. If a setter's read, change and
// save were not one step, a save could put back an older value of another thread's field.
TEST_F(SettingsApi, ConcurrentSettingsEachKeepTheirChange) {
  constexpr int kRounds = 10;
  std::vector<std::function<void(int)>> writers = {
      [](int i) { (void)Impl<id::set_mixed_port>::call(static_cast<std::uint16_t>(1000 + i)); },
      [](int i) { (void)Impl<id::set_last_active_zavira_id>::call("t" + std::to_string(i)); },
      [](int i) { (void)Impl<id::set_active_preset>::call("p" + std::to_string(i)); },
      [](int i) { (void)Impl<id::set_experiment_auto_select>::call(i % 2 == 0); },
  };
  std::vector<std::thread> threads;
  for (const auto& write : writers) {
    threads.emplace_back([write] {
      for (int i = 0; i < kRounds; ++i) write(i);
    });
  }
  for (auto& t : threads) t.join();
  const AppState state = Impl<id::get_app_state>::call();
  EXPECT_EQ(state.mixed_port, 1000 + kRounds - 1);
  EXPECT_EQ(state.last_active_zavira_id, "t" + std::to_string(kRounds - 1));
  EXPECT_EQ(state.active_preset_id, "p" + std::to_string(kRounds - 1));
  // The last round is i = 9, which stores false, after i = 8 stored true; the port ends at 1009.
  EXPECT_FALSE(state.experiments.auto_select);
}

TEST_F(SettingsApi, DnsContextIsKeptInMemoryOnly) {
  // The filter is global to the process, so it is put back to info right after the call.
  log::set_filter("debug");
  log::CaptureSink logs;
  Impl<id::set_dns_context>::call("  ru ");
  log::set_filter("info");
  // "  ru " is trimmed and put in capitals. The extra parentheses keep the macro from splitting
  // the braces at their comma.
  EXPECT_EQ(core::dns_context::dns_context_snapshot(), (core::dns_context::DnsContext{"RU", std::nullopt}));
  EXPECT_TRUE(logs.contains("DNS context set"));
  EXPECT_FALSE(fs::exists(base_));
  // No region again: later connects in this process check nothing.
  Impl<id::set_dns_context>::call("");
}

}  // namespace
}  // namespace vexo::bridge::api
