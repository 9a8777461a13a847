#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/api/start_support.hpp"
#include "core/api/start_test_support.hpp"
#include "core/api/state_test_support.hpp"
#include "core/bridge/api_impl.hpp"
#include "base/log/log.hpp"
#include "base/log/log_test_support.hpp"

namespace vexo::bridge::api {
namespace {

namespace fs = std::filesystem;
using core::api::testing::PostInbox;
using core::records::WgErrorKind;

constexpr std::int64_t kPort = 7101;
constexpr std::int64_t kSecondPort = 7102;

class LoggingApi : public ::testing::Test {
 protected:
  void SetUp() override {
    core::api::reset_logging_for_tests();
    base_ = core::api::testing::fresh_api_state_base();
    file_ = core::api::testing::api_app_state_file(base_);
  }
  void TearDown() override { core::api::reset_logging_for_tests(); }

  ApiResult<void, WgError> set_up_client(std::int64_t port, LogLevel level = LogLevel::Info) {
    return Impl<id::init_logging_client>::call(std::make_shared<ItemSink>(port), level);
  }

  PostInbox inbox_;
  fs::path base_;
  fs::path file_;
};

TEST_F(LoggingApi, SetLogLevelBeforeSetUpFailsAndTouchesNothing) {
  auto result = Impl<id::set_log_level>::call(LogLevel::Debug);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), WgError::ZaviraInit("logging not initialized"));
  EXPECT_FALSE(fs::exists(base_));
}

TEST_F(LoggingApi, ASecondSetUpIsRefusedAndTheFirstStreamGoesOn) {
  ASSERT_TRUE(set_up_client(kPort).has_value());
  auto again = set_up_client(kSecondPort);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), WgErrorKind::LoggingAlreadyInitialized);
  // The refused call's sink was dropped: its stream ended.
  EXPECT_EQ(inbox_.now(kSecondPort), std::vector<Bytes>{Bytes{2}});
  EXPECT_EQ(Impl<id::init_logging_stderr>::call(LogLevel::Info).error().kind(), WgErrorKind::LoggingAlreadyInitialized);

  const log::Logger api("vexo_wg_core::api");
  api.info("after", {{"name", "x"}, {"n", 3}});
  api.warn("", {{"password", "hunter2"}});
  api.info("Set-Cookie: webvpn=\"0A1B2C\"; path=/");
  EXPECT_EQ(inbox_.stream_texts(kPort),
            (std::vector<std::string>{"[INFO vexo_wg_core::api] after name=x n=3",
                                      "[WARN vexo_wg_core::api] password=<redacted>",
                                      "[INFO vexo_wg_core::api] Set-Cookie: webvpn=\"<redacted>\"; path=/"}));
}

TEST_F(LoggingApi, TheFilterHoldsModulesBackPerLevel) {
  struct Case {
    LogLevel level;
    std::string_view target;
    log::Level event;
    bool delivered;
  };
  const Case cases[] = {
      {LogLevel::Info, "vexo_wg_core::router", log::Level::Info, false},
      {LogLevel::Info, "vexo_wg_core::router", log::Level::Warn, true},
      {LogLevel::Info, "vexo_engine::api::pipe", log::Level::Info, false},
      {LogLevel::Info, "vexo_wg_core::api", log::Level::Info, true},
      {LogLevel::Warn, "vexo_wg_core::api", log::Level::Info, false},
      {LogLevel::Error, "vexo_wg_core::router", log::Level::Warn, false},
      {LogLevel::Debug, "vexo_wg_core::router", log::Level::Info, true},
      {LogLevel::Debug, "vexo_wg_core::router", log::Level::Debug, true},
      {LogLevel::Debug, "vexo_wg_core::mmdb", log::Level::Debug, false},
      {LogLevel::Debug, "vexo_wg_core::dns::client", log::Level::Debug, false},
      {LogLevel::Debug, "qelmor_netstack::stack", log::Level::Debug, false},
      {LogLevel::Debug, "qelmor_netstack::stack", log::Level::Info, true},
      {LogLevel::Trace, "qelmor_netstack::stack", log::Level::Trace, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::api::log_filter_for(c.level) + " " + std::string(c.target));
    ASSERT_EQ(log::set_filter(core::api::log_filter_for(c.level)), "");
    EXPECT_EQ(log::enabled(c.event, c.target), c.delivered);
  }
}

TEST_F(LoggingApi, SetLogLevelSwapsTheFilterAndStoresAChange) {
  ASSERT_TRUE(set_up_client(kPort).has_value());
  const log::Logger router("vexo_wg_core::router");
  router.info("hidden");
  ASSERT_TRUE(Impl<id::set_log_level>::call(LogLevel::Info).has_value());
  EXPECT_FALSE(fs::exists(file_)) << "the stored level was already info";

  ASSERT_TRUE(Impl<id::set_log_level>::call(LogLevel::Debug).has_value());
  router.info("shown");
  EXPECT_EQ(inbox_.stream_texts(kPort), std::vector<std::string>{"[INFO vexo_wg_core::router] shown"});
  EXPECT_EQ(Impl<id::get_app_state>::call().log_level, LogLevel::Debug);
}

TEST_F(LoggingApi, SetLogLevelSucceedsWhenTheLevelCannotBeKept) {
  ASSERT_TRUE(set_up_client(kPort).has_value());
  fs::create_directories(base_);
  std::ofstream(file_.parent_path()) << "in the way";
  log::CaptureSink logs;
  EXPECT_TRUE(Impl<id::set_log_level>::call(LogLevel::Warn).has_value());
  EXPECT_TRUE(logs.contains("set_log_level: persist to app_state failed"));
  // The level is in force all the same.
  EXPECT_FALSE(log::enabled(log::Level::Info, "vexo_wg_core::api"));
}

TEST_F(LoggingApi, AClosedStreamDropsLines) {
  ASSERT_TRUE(set_up_client(kPort).has_value());
  inbox_.refuse();
  const log::Logger api("vexo_wg_core::api");
  api.info("one");
  api.info("two");
  EXPECT_TRUE(inbox_.now(kPort).empty());
}

// What the start-up logs before the UI listens (init_app keeps it) reaches
// the UI's stream first, as far as the stream's level lets it through.
TEST_F(LoggingApi, TheStartUpsLinesBeforeTheStreamReachItFirstAtItsLevel) {
  const log::Logger api("vexo_wg_core::api");
  const log::Logger router("vexo_wg_core::router");
  struct Case {
    const char* name;
    LogLevel level;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"info",
       LogLevel::Info,
       {"[INFO vexo_wg_core::api] before the stream n=1", "[WARN vexo_wg_core::api] failed before the stream",
        "[INFO vexo_wg_core::api] after"}},
      {"warn", LogLevel::Warn, {"[WARN vexo_wg_core::api] failed before the stream"}},
  };
  std::int64_t port = 7200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::api::reset_logging_for_tests();
    ++port;
    core::api::keep_early_log_lines();
    core::api::keep_early_log_lines();  // a second call keeps one copy
    api.info("before the stream", {{"n", 1}});
    api.debug("below the filter in force");
    router.info("held back at info");
    api.warn("failed before the stream");
    ASSERT_TRUE(set_up_client(port, c.level).has_value());
    api.info("after");
    EXPECT_EQ(inbox_.stream_texts(port), c.texts);
  }
}

}  // namespace
}  // namespace vexo::bridge::api
