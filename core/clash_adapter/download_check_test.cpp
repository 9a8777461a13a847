// The download check's decisions against a fake controller that answers
// "/vexo/download" from a script, and its texts.

#include "core/clash_adapter/download_check.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/clash_adapter/checks_test_support.hpp"
#include "base/log/log.hpp"

namespace vexo::core::clash_adapter {
namespace {

using engine::test_support::run;
using records::DownloadCheckVerdict;
using Scripted = test::FakeController::Scripted;

Scripted answer(std::string outcome, std::uint64_t bytes = 0, std::optional<std::string> member = {},
                bool paused = false) {
  nlohmann::json body = {{"outcome", outcome}, {"body_bytes", bytes}, {"paused", paused}};
  if (member) body["member"] = *member;
  return Scripted{200, body.dump()};
}

// The verdict has no default value, which a future needs.
boost::asio::awaitable<std::optional<DownloadCheckVerdict>> settled(
    boost::asio::awaitable<DownloadCheckVerdict> check) {
  auto verdict = co_await std::move(check);
  co_return verdict;
}

// Warnings of the check.
class WarnLog : public test::CapturedLog {
 public:
  WarnLog() : CapturedLog("vexo_wg_core::clash_adapter::download_check", log::Level::Warn) {}
};

class DownloadCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    CheckEndpoints endpoints = default_check_endpoints();
    endpoints.connectivity_url = "http://control.test/generate_204";
    endpoints.download_targets = {"http://one.test/a", "http://two.test/b", "https://three.test/c"};
    set_check_endpoints(endpoints);
  }
  test::EndpointsGuard guard_;
};

TEST_F(DownloadCheck, RequestBodyAndTexts) {
  EXPECT_EQ(download_request_body("http://one.test/a", std::nullopt, false).value(),
            R"({"bytes":65536,"control_url":"http://control.test/generate_204","member":null,"pause":false,)"
            R"("proxy":"PROXY","stall_ms":10000,"total_ms":30000,"url":"http://one.test/a"})");
  EXPECT_NE(download_request_body("u", "m1", true).value().find(R"("member":"m1","pause":true)"), std::string::npos);

  const std::vector<CutRecord> cuts = {{"one.test", 0}, {"two.test", 2}};
  EXPECT_EQ(download_check_summary("Home", cuts, false),
            "download check of tunnel Home: cut (one.test 0 KB, two.test 2 KB)");
  EXPECT_EQ(download_check_summary("Home", {cuts.data(), 1}, true),
            "download check of tunnel Home: cut (one.test 0 KB); the «Авто» member was paused");

  EXPECT_EQ(url_host_or_empty("http://One.Test:8080/x"), "one.test");
  EXPECT_EQ(url_host_or_empty("not a url"), "");
}

TEST_F(DownloadCheck, DecisionsFromTheAnswers) {
  struct Case {
    std::string what;
    std::vector<Scripted> script;
    DownloadCheckVerdict verdict;
    std::vector<CutRecord> cuts;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"nothing conclusive",
       {answer("says_nothing"), answer("cut", 3000, "m1"), answer("says_nothing")},
       DownloadCheckVerdict::Unmeasured(),
       {{"two.test", 2}},
       3},
      {"paused at once, nothing received",
       {answer("cut", 0, "m1", true)},
       DownloadCheckVerdict::CutPaused(true),
       {{"one.test", 0}},
       1},
      {"paused at once",
       {answer("cut", 4096, "m1", true)},
       DownloadCheckVerdict::CutPaused(false),
       {{"one.test", 4}},
       1},
      {"two cuts",
       {answer("cut", 0, "m1"), answer("cut", 2048)},
       DownloadCheckVerdict::Cut(false),
       {{"one.test", 0}, {"two.test", 2}},
       2},
      {"two silent cuts",
       {answer("cut", 0), answer("cut", 0)},
       DownloadCheckVerdict::Cut(true),
       {{"one.test", 0}, {"two.test", 0}},
       2},
      {"under a kilobyte is not silent",
       {answer("cut", 0), answer("cut", 1023)},
       DownloadCheckVerdict::Cut(false),
       {{"one.test", 0}, {"two.test", 0}},
       2},
      {"slow is a pass", {answer("slow", 100)}, DownloadCheckVerdict::Passed(), {}, 1},
      {"failures skipped",
       {Scripted{500, " broken \n"}, Scripted{200, "not json"}, answer("passed", 65536)},
       DownloadCheckVerdict::Passed(),
       {},
       3},
  };
  for (const auto& c : cases) {
    test::FakeController controller(c.script);
    ASSERT_TRUE(controller.ready());
    auto result = run(download_check_via_controller("Home", false, controller.pipe(), std::string(test::kSecret)));
    EXPECT_EQ(download_check_verdict(result), c.verdict) << c.what << ": " << download_check_verdict(result).debug();
    EXPECT_EQ(result.cuts, c.cuts) << c.what;
    EXPECT_EQ(controller.bodies().size(), c.requests) << c.what;
    for (const auto& target : controller.targets()) EXPECT_EQ(target, "/vexo/download");
  }
}

// The first cut's member carries the next downloads; before it, none.
TEST_F(DownloadCheck, LaterRequestsGoThroughTheFirstCutMember) {
  test::FakeController controller({answer("cut", 0, "m1"), answer("says_nothing"), answer("says_nothing")});
  ASSERT_TRUE(controller.ready());
  run(download_check_via_controller("Home", true, controller.pipe(), std::string(test::kSecret)));
  const auto bodies = controller.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_TRUE(nlohmann::json::parse(bodies[0])["member"].is_null());
  EXPECT_EQ(nlohmann::json::parse(bodies[1])["member"], "m1");
  EXPECT_EQ(nlohmann::json::parse(bodies[2])["member"], "m1");
  EXPECT_EQ(nlohmann::json::parse(bodies[0])["pause"], true);
}

TEST_F(DownloadCheck, OffLimitAndWarnings) {
  const std::string secret(test::kSecret);
  {
    test::FakeController controller({answer("passed")});
    auto off = run(settled(download_check("Home", false, controller.pipe(), secret,
                                          {.global = {}, .domestic = {}, .country = {}, .download_check_off = true})));
    EXPECT_EQ(off, DownloadCheckVerdict::Off());
    EXPECT_TRUE(controller.bodies().empty());
  }
  {
    test::FakeController controller(
        {Scripted{200, R"({"outcome":"passed","body_bytes":1,"paused":false})", std::chrono::milliseconds(500)}});
    auto late = run(
        settled(download_check("Home", false, controller.pipe(), secret, {}, std::chrono::milliseconds(100))));
    EXPECT_EQ(late, DownloadCheckVerdict::Unmeasured());
  }
  {
    WarnLog warnings;
    test::FakeController controller({answer("says_nothing"), answer("cut", 0), answer("says_nothing")});
    EXPECT_EQ(run(settled(download_check("Home", false, controller.pipe(), secret, {}))),
              DownloadCheckVerdict::Unmeasured());
    EXPECT_TRUE(warnings.lines().empty());
  }
  {
    WarnLog warnings;
    test::FakeController controller({answer("cut", 0), answer("cut", 2048)});
    EXPECT_EQ(run(settled(download_check("Home", false, controller.pipe(), secret, {}))),
              DownloadCheckVerdict::Cut(false));
    EXPECT_EQ(warnings.lines(),
              std::vector<std::string>{"download check of tunnel Home: cut (one.test 0 KB, two.test 2 KB)"});
  }
}

}  // namespace
}  // namespace vexo::core::clash_adapter
