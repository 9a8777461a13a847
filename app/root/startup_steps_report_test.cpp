// Step 48 and the network-change flush on the scripted core: the report
// page's service lands in the provider tree, and a queued problem report
// goes out when the network changes after the first frame.
#include "app/root/startup_steps_report.hpp"
#include "app/root/startup_steps_background.hpp"
#include "app/tunnels/control/connectivity_watch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/diagnostics/report/error_sampler.hpp"
#include "app/diagnostics/report/problem_report.hpp"
#include "app/diagnostics/report/problem_report_screen.hpp"
#include "app/root/startup_step_test_support.hpp"
#include "app/tunnels/control/network_change_reconnector.hpp"
#include "app/tunnels/control/report_delivery.hpp"

namespace vexo::app::shell {
namespace startup_report_test {

class StartupReportStep : public testing_support::StartupStepTest {
 protected:
  void SetUp() override {
    context.telemetry_sender = std::make_shared<tunnels::ReportSender>(
        tunnels::ReportSenderSettings{"https://reports.example/v1/report",
                                      "abcdefghijABCDEFGHIJ0123456789-_abcdefghijk"},
        common::systemClock(),
        [this](const QUrl&, const std::vector<tunnels::PostHeader>&, const QByteArray& body) {
          bodies.push_back(body.toStdString());
          bridge::Promise<int> done;
          done.set_value(204);
          return done.future();
        },
        [](const std::string&) {});
    auto kinds = std::make_shared<tunnels::NetworkKindsSource>();
    kinds->listen = [this](std::function<void(std::vector<tunnels::NetworkKind>)> onChange) {
      changed = std::move(onChange);
    };
    context.network_kinds = kinds;
  }

  std::vector<std::string> bodies;
  std::function<void(std::vector<tunnels::NetworkKind>)> changed;
};

TEST_F(StartupReportStep, TheServiceIsProvidedAndAQueuedReportLeavesOnTheNextNetworkChange) {
  run(&errorSampleReporterStep);
  ASSERT_TRUE(context.error_sampler);
  ASSERT_TRUE(context.problem_report_service);
  EXPECT_EQ(context.providers.share<diagnostics::ProblemReportService>(), context.problem_report_service);
  ASSERT_TRUE(context.problem_report_service->queue);
  EXPECT_EQ(context.problem_report_service->queue->file(), *context.app_support / "diagnostics" / "queue.json");

  diagnostics::ProblemReport report;
  report.reportId = "r-1";
  auto queued = context.problem_report_service->queue->append(report.toJson());
  ASSERT_TRUE(app::testing::runUntil([&] { return queued.ready(); }));

  // Before the first frame no change is watched.
  EXPECT_FALSE(changed);
  run(&startup_background::connectivityWatchStep);
  EXPECT_FALSE(changed);
  context.connectivity_watch->start();
  ASSERT_TRUE(changed);
  changed({});
  ASSERT_TRUE(app::testing::runUntil([&] { return bodies.size() == 1; }));
  EXPECT_NE(bodies[0].find("\"kind\":\"problem_report\""), std::string::npos);
  auto left = context.problem_report_service->queue->readAll();
  ASSERT_TRUE(app::testing::runUntil([&] { return left.ready() && left.get().empty(); }));
}

}  // namespace startup_report_test
}  // namespace vexo::app::shell
