// The log viewer's buffer on the real core library: a connect and a
// disconnect through a Debian trojan server on loopback bring the core's and
// the engine's lines at the default level and none below it, beside the UI's
// own lines. No TUN, nothing leaves the host.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/diagnostics/logs/logs_model.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/ui_log.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/auto/auto_core_lab_test_support.hpp"

namespace vexo::app::shell {
namespace logs_lab_test {

namespace lab = tunnels::lab;

class LogsLabTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { lab::closeLabBase(); }

  void SetUp() override {
    if (auto why = lab_.start(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(lab::quietEngine(lab_.api(), lab_.mixedPort()), "");
  }

  // Whether a stored line holds `text` (after its arrival stamp).
  bool holds(const diagnostics::LogsModel& logs, std::string_view text) const {
    return std::any_of(logs.lines().begin(), logs.lines().end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  bool arrives(const diagnostics::LogsModel& logs, std::string_view text) const {
    return app::testing::runUntil([&] { return holds(logs, text); });
  }

  lab::AutoCoreLab lab_;
};

TEST_F(LogsLabTest, ConnectAndDisconnectReachTheBufferAtTheDefaultLevel) {
  diagnostics::LogsModel logs(lab_.api());
  logs.start();
  logs.followUiLog();
  const std::string yaml = "mixed-port: " + std::to_string(lab_.mixedPort()) + "\n" + lab_.memberYaml(0, "PROXY");
  auto connected = lab_.api().connectViaClash(bridge::ClashConnectInput{yaml});
  ASSERT_TRUE(lab::settle(connected));
  ASSERT_FALSE(connected.failed()) << errorText(connected.error());
  std::optional<bridge::ZaviraHandle> handle(connected.get());
  // The core's supervisor and the engine's own components, each at info.
  for (std::string_view line : {"[INFO vexo_wg_core::clash_adapter::supervisor] clash supervisor: Connected",
                                "[INFO vexo_wg_core::engine] all components initialized",
                                "[INFO vexo_wg_core::inbound] MIXED-IN TCP listening at: 127.0.0.1:"}) {
    EXPECT_TRUE(arrives(logs, line)) << line;
  }
  uiLog(QStringLiteral("[logs lab] the screens saw it connected"));
  EXPECT_TRUE(holds(logs, "[INFO ui] [logs lab] the screens saw it connected"));
  auto done = handle->disconnect();
  ASSERT_TRUE(lab::settle(done));
  EXPECT_TRUE(arrives(logs, "[INFO vexo_wg_core::clash_adapter::supervisor] clash supervisor exited"));
  EXPECT_TRUE(arrives(logs, "[INFO vexo_wg_core::engine] shutdown signal received"));
  // The teardown logs at debug too ("clash thread joined cleanly"): below
  // the level, so it never arrives.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("[DEBUG "), std::string::npos) << line;
    EXPECT_EQ(line.find("[TRACE "), std::string::npos) << line;
  }
}

}  // namespace logs_lab_test
}  // namespace vexo::app::shell
