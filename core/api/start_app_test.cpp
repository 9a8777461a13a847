#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/api/start_support.hpp"
#include "core/api/start_test_support.hpp"
#include "core/api/state_test_support.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/bridge/call_executor.hpp"
#include "core/bridge/exports.hpp"
#include "core/clash_adapter/neighbours.hpp"
#include "base/log/log.hpp"
#include "base/log/log_test_support.hpp"
#include "core/records/app_state.hpp"
#include "core/loopback_exempt/loopback_exempt.hpp"
#include "platform/fake/fake_internet_settings.hpp"
#include "platform/fake/fake_loopback_exemptions.hpp"
#include "platform/fake/fake_security_ids.hpp"
#include "platform/fake/fake_privileges.hpp"
#include "platform/linux/privileges_linux.hpp"
#include "platform/process.hpp"
#include "platform/testing/env_var.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::bridge::api {
namespace {

namespace fs = std::filesystem;
using core::api::testing::PostInbox;
using core::records::WgErrorKind;

// ---- Panic report ----

Work throws_text(WireReader&) {
  return {.run = []() -> Bytes { throw std::runtime_error("the job broke"); }, .run_async = {}};
}
Work throws_secret(WireReader&) {
  return {.run = []() -> Bytes { throw std::runtime_error("proxy refused password=hunter2"); }, .run_async = {}};
}
Work throws_number(WireReader&) {
  return {.run = []() -> Bytes { throw 42; }, .run_async = {}};
}
constexpr FunctionEntry kPanicTable[] = {
    {1, "throws_text", Mode::Pool, &throws_text},
    {2, "throws_number", Mode::Pool, &throws_number},
    {3, "throws_secret", Mode::Pool, &throws_secret},
};

ArgBuffer no_args() { return {vexo_bridge_alloc(1), 1, 0}; }

TEST(PanicReport, Layout) {
  EXPECT_EQ(core::api::panic_report("worker", std::string("boom"), "    0: frame"),
            "ZORV PANIC\n  thread: worker\n  at: unknown\n  payload: boom\n  backtrace:\n    0: frame");
  EXPECT_EQ(core::api::panic_report("", std::nullopt, ""),
            "ZORV PANIC\n  thread: <unnamed>\n  at: unknown\n  payload: <non-string panic payload>\n  backtrace:\n");
}

TEST(PanicReport, APanicReplyGoesWithAReportEverywhere) {
  const fs::path base = core::api::testing::fresh_api_state_base();
  Impl<id::init_app>::call();
  PostInbox inbox;
  struct Case {
    std::int32_t id;
    std::string reply;
    std::string payload_line;
  };
  // The reply carries the masked text as well: the UI may log it.
  const Case cases[] = {
      {1, "the job broke", "  payload: the job broke\n"},
      {2, std::string(kPanicPlaceholder), "  payload: <non-string panic payload>\n"},
      {3, "proxy refused password=<redacted>", "  payload: proxy refused password=<redacted>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    log::CaptureSink logs;
    ::testing::internal::CaptureStderr();
    dispatch_primary_with_table(kPanicTable, c.id, 900 + c.id, no_args());
    const auto replies = inbox.wait(900 + c.id, 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], panic_reply(c.reply));

    EXPECT_TRUE(err.starts_with("ZORV PANIC\n  thread: ")) << err;
    EXPECT_EQ(err.find("hunter2"), std::string::npos);
    EXPECT_NE(err.find("\n  at: unknown\n" + c.payload_line + "  backtrace:\n"), std::string::npos) << err;
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_EQ(events[0].target, "panic");
    EXPECT_EQ(events[0].message + "\n", err);

    const auto path = Impl<id::panic_log_path>::call();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(fs::path(*path), base / "vexo-wg-client" / "last-panic.log");
    EXPECT_EQ(platform::testing::read_test_file(*path), events[0].message);
  }
  set_panic_hook(nullptr);
}

TEST(StartUp, PanicLogPathWithoutAPanic) {
  const fs::path base = core::api::testing::fresh_api_state_base();
  EXPECT_EQ(Impl<id::panic_log_path>::call(), (base / "vexo-wg-client" / "last-panic.log").string());
  EXPECT_FALSE(fs::exists(base));
}

TEST(StartUp, InitAppSetsTheBacktraceSwitchesOnlyWhenUnset) {
  platform::testing::EnvVar unset("VEXO_BACKTRACE", nullptr);
  platform::testing::EnvVar preset("VEXO_LIB_BACKTRACE", "full");
  Impl<id::init_app>::call();
  set_panic_hook(nullptr);
  EXPECT_STREQ(std::getenv("VEXO_BACKTRACE"), "1");
  EXPECT_STREQ(std::getenv("VEXO_LIB_BACKTRACE"), "full");
}

TEST(StartUp, Greet) { EXPECT_EQ(Impl<id::greet>::call("Ann"), "Hello from Zorv, Ann!"); }

// ---- Start-up proxy recovery ----

class ProxyRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    core::api::testing::fresh_api_state_base();
    core::clash_adapter::set_neighbours(nullptr);
    platform::set_internet_settings(settings_);
  }
  void TearDown() override { platform::set_internet_settings(nullptr); }

  void store(std::uint16_t mixed_port, std::uint32_t enable, std::string server) {
    AppState state;
    state.mixed_port = mixed_port;
    state.system_proxy_snapshot = SystemProxySnapshot{enable, std::move(server), "<local>"};
    ASSERT_TRUE(core::records::save_app_state(state).has_value());
  }

  std::shared_ptr<platform::FakeInternetSettings> settings_ = std::make_shared<platform::FakeInternetSettings>();
};

TEST_F(ProxyRecovery, RestoresTheSnapshotOnceAndClearsIt) {
  struct Case {
    std::uint16_t mixed_port;
    std::string server;
    std::uint32_t restored_enable;
  };
  const Case cases[] = {
      {7890, "127.0.0.1:7890", 0},  // our own proxy: switched off
      {8000, "127.0.0.1:8000", 0},
      {8000, "127.0.0.1:7890", 1},  // another port: the user's
      {7890, "10.1.1.1:3128", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    store(c.mixed_port, 1, c.server);
    log::CaptureSink logs;
    Impl<id::init_state>::call(false);
    EXPECT_EQ(settings_->values(), (platform::InternetSettingsValues{c.restored_enable, c.server, "<local>"}));
    EXPECT_EQ(core::records::get_app_state().system_proxy_snapshot, std::nullopt);
    EXPECT_EQ(core::records::get_app_state().mixed_port, c.mixed_port);
    EXPECT_TRUE(logs.contains("startup_proxy_recovery: restoring orphan snapshot from prior session"));

    logs.clear();
    settings_->set_values({});
    Impl<id::init_state>::call(false);
    EXPECT_TRUE(logs.events().empty());
    EXPECT_EQ(settings_->values(), platform::InternetSettingsValues{});
  }
}

TEST_F(ProxyRecovery, AFailedRestoreStillClearsTheSnapshot) {
  store(7890, 1, "10.1.1.1:3128");
  settings_->fail_writes(true);
  log::CaptureSink logs;
  Impl<id::init_state>::call(false);
  EXPECT_TRUE(logs.contains("startup_proxy_recovery: restore failed"));
  EXPECT_EQ(core::records::get_app_state().system_proxy_snapshot, std::nullopt);
}

TEST_F(ProxyRecovery, StartUpTakesBackTheExemptionsALostRunAdded) {
  auto ids = std::make_shared<platform::FakeSecurityIds>();
  auto list = std::make_shared<platform::FakeLoopbackExemptions>();
  platform::set_security_ids(ids);
  platform::set_loopback_exemptions(list);
  const std::string users = "S-1-15-2-5-6";
  list->set_texts({users});
  core::loopback_exempt::sync_loopback_exemptions(true);  // the run that never took them back
  ASSERT_EQ(list->texts().size(), 8u);
  auto ledger = core::loopback_exempt::loopback_ledger_path();
  ASSERT_TRUE(ledger);
  ASSERT_TRUE(std::filesystem::exists(*ledger));

  Impl<id::init_state>::call(false);
  EXPECT_EQ(list->texts(), std::vector<std::string>{users});
  EXPECT_FALSE(std::filesystem::exists(*ledger));
  platform::set_loopback_exemptions(nullptr);
  platform::set_security_ids(nullptr);
}

// ---- Administrator rights ----

int g_exit_code = -1;
void record_exit(int code) { g_exit_code = code; }

class Administrator : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_privileges(fake_);
    core::api::set_process_exit(&record_exit);
    g_exit_code = -1;
  }
  void TearDown() override {
    platform::set_privileges(nullptr);
    core::api::set_process_exit(nullptr);
  }
  std::shared_ptr<platform::FakePrivileges> fake_ = std::make_shared<platform::FakePrivileges>();
};

TEST_F(Administrator, CheckAdminAsksThePlatform) {
  EXPECT_FALSE(Impl<id::check_admin>::call());
  fake_->set_administrator(true);
  EXPECT_TRUE(Impl<id::check_admin>::call());
}

TEST_F(Administrator, RelaunchEndsTheProcessAfterTheElevatedStart) {
  auto result = Impl<id::relaunch_as_admin_now>::call();
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(g_exit_code, 0);
  const auto starts = fake_->starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].program, platform::program_path());
  EXPECT_EQ(starts[0].arguments, std::vector<std::string>{"--relaunch"});
}

TEST_F(Administrator, OnlyAResultAbove32EndsTheProcess) {
  struct Case {
    int result;
    bool exits;
  };
  for (const auto& c :
       {Case{0, false}, Case{2, false}, Case{5, false}, Case{32, false}, Case{33, true}, Case{42, true}}) {
    SCOPED_TRACE(c.result);
    g_exit_code = -1;
    fake_->set_start_result(c.result);
    auto result = Impl<id::relaunch_as_admin_now>::call();
    if (c.exits) {
      EXPECT_TRUE(result.has_value());
      EXPECT_EQ(g_exit_code, 0);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), WgError::KillSwitchUnavailable(
                                    fmt::format("ShellExecuteW returned {}; UAC may have been declined", c.result)));
      EXPECT_EQ(g_exit_code, -1);
    }
  }
}

// Linux has no ShellExecuteW: a refused start names the elevation helper
// and what kept it from running, and the program goes on.
TEST_F(Administrator, ARefusedStartOnLinuxNamesTheElevationHelper) {
  const auto dir = platform::testing::fresh_test_dir("start_app", "elevation_helper");
  struct Case {
    const char* name;
    bool present;
    std::string text;
  };
  const std::string helper = (dir / "pkexec").string();
  const Case cases[] = {
      {"missing", false,
       "the elevation helper pkexec (" + helper +
           ") is not installed; install polkit's pkexec to restart as administrator"},
      {"not executable", true, "the elevation helper pkexec (" + helper + ") may not be run: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "pkexec");
    if (c.present) {
      platform::testing::write_test_file(dir / "pkexec", "#!/bin/sh\nexit 0\n");
      std::filesystem::permissions(dir / "pkexec",
                                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    platform::set_privileges(platform::make_linux_privileges(dir / "pkexec"));
    auto result = Impl<id::relaunch_as_admin_now>::call();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), WgError::KillSwitchUnavailable(c.text)) << result.error().display();
    EXPECT_EQ(g_exit_code, -1);
  }
}

}  // namespace
}  // namespace vexo::bridge::api
