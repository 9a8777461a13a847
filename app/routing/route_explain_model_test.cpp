/*
 * Checks the target parser by a table of texts, then the model against a fake core whose answers
 * can be given, held back or made to fail. Held answers let a test act between the question and
 * the reply: send a second request or edit the settings. The settings reader returns the fixture's
 * own field, so assigning to that field is what an edit looks like to the model.
 */
#include "app/routing/route_explain_model.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::routing {
namespace {

namespace id = bridge::id;
using app::testing::FakeCoreApi;
using app::testing::runUntil;
using common::CheckAddress;
using common::CheckInputError;
using common::CheckInputInvalid;

// Every explanation carries one step, so turning it into an answer also runs over a list that is
// not empty.
bridge::RouteExplanation explanationOf(std::optional<std::uint32_t> rule, std::string outcome) {
  bridge::RouteExplanation e;
  e.rule_index = rule;
  e.outcome = std::move(outcome);
  e.steps = {bridge::RouteStep{0, "not_downloaded"}};
  return e;
}

TEST(ParseRouteTarget, ReadsHostsPortsUrlsAndIpv6) {
  using Parsed = std::variant<CheckAddress, CheckInputInvalid>;
  struct Case {
    const char* text;
    Parsed expected;
  };
  // The text is split at its last colon and the port judged first, hence "example.com:https" is a
  // bad port and not a bad address. 70000 has few enough digits but is out of range. The bare IPv6
  // literal is read whole, so its final 1 is no port.
  const Case cases[] = {
      {"   ", CheckInputInvalid{CheckInputError::empty}},
      {"Example.COM", CheckAddress{"example.com", std::nullopt}},
      {"example.com:443", CheckAddress{"example.com", 443}},
      {"example.com:0", CheckInputInvalid{CheckInputError::badPort}},
      {"example.com:70000", CheckInputInvalid{CheckInputError::badPort}},
      {"example.com:https", CheckInputInvalid{CheckInputError::badPort}},
      {"exa mple.com", CheckInputInvalid{CheckInputError::notAnAddress}},
      {"2001:db8::1", CheckAddress{"2001:db8::1", std::nullopt}},
      {"[2001:db8::1]:53", CheckAddress{"2001:db8::1", 53}},
      {"[nothing]:53", CheckInputInvalid{CheckInputError::notAnAddress}},
      {"https://xn--e1afmkfd.xn--p1ai:8443/path?q=1", CheckAddress{"пример.рф", 8443}},
      {"https://10.0.0.1/", CheckAddress{"10.0.0.1", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseRouteTarget(c.text), c.expected);
  }
}

class RouteExplainModelTest : public ::testing::Test {
 protected:
  RouteExplainModelTest() {
    app::testing::ensureQtApp();
    settings.preset.id = "work";
    settings.listNames = {"ads", "ru"};
    // Returns a copy at each call. The model calls it when it asks and again when the answer is
    // back, and compares the two.
    model = std::make_unique<RouteExplainModel>(core.api(), [this] { return settings; });
    QObject::connect(model.get(), &RouteExplainModel::changed, [this] { ++notifications; });
  }
  // A failed assertion in here leaves only this helper; the test that called it runs on.
  void settle(const bridge::Future<void>& f) { ASSERT_TRUE(runUntil([&] { return f.ready(); })); }

  // The model is declared after the core and the settings it refers to, so it is destroyed before
  // them.
  FakeCoreApi core;
  RouteExplainSettings settings;
  std::unique_ptr<RouteExplainModel> model;
  int notifications = 0;
};

TEST_F(RouteExplainModelTest, AnInvalidTextNeedsNoCore) {
  auto explaining = model->explain("  ");
  settle(explaining);
  ASSERT_TRUE(model->result().has_value());
  const auto* invalid = std::get_if<RouteExplainModel::Invalid>(&*model->result());
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->reason, CheckInputError::empty);
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(core.calls(id::explain_route), 0);
  // An invalid text is stored in one step without a busy phase, so there is a single notification.
  EXPECT_EQ(notifications, 1);
}

TEST_F(RouteExplainModelTest, AnAnswerIsStoredWithItsSnapshotAndCountsANamedRule) {
  core.answer(id::explain_route, explanationOf(3, "direct"));
  auto explaining = model->explain("example.com:443");
  // Holds before the event loop has turned: the request runs up to the core call within explain
  // itself.
  EXPECT_TRUE(model->busy());
  settle(explaining);
  EXPECT_FALSE(model->busy());
  const auto* explained = std::get_if<RouteExplainModel::Explained>(&*model->result());
  ASSERT_NE(explained, nullptr);
  EXPECT_EQ(explained->answer.ruleIndex, 3);
  EXPECT_EQ(explained->answer.action, common::RuleActionUi::direct);
  EXPECT_EQ(explained->listNames, (std::vector<std::string>{"ads", "ru"}));
  EXPECT_EQ(model->snapshot(), settings);
  EXPECT_EQ(model->explainedWithRule(), 1);
  // The core gets the host and the port apart, as parsed, and not the typed text.
  auto [preset, host, port, flag] =
      core.lastArgs<bridge::Preset, std::string, std::optional<std::uint16_t>, bool>(id::explain_route);
  EXPECT_EQ(preset.id, "work");
  EXPECT_EQ(host, "example.com");
  EXPECT_EQ(port, 443);
}

TEST_F(RouteExplainModelTest, OnlyTheNewerOfTwoQuickRequestsStores) {
  auto held = core.hold(id::explain_route);
  auto first = model->explain("first.example");
  auto second = model->explain("second.example");
  // Both requests reach the core, since a newer one does not cancel the older; it only makes its
  // answer obsolete.
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 2; }));
  // This answers request 1 while the counter stands at 2, so it returns before it can store, count
  // or clear busy.
  held.releaseWith(explanationOf(1, "block"));
  settle(first);
  EXPECT_TRUE(model->busy());  // the first answer is dropped
  EXPECT_FALSE(model->result().has_value());
  held.releaseWith(explanationOf(std::nullopt, "proxy"));
  settle(second);
  EXPECT_FALSE(model->busy());
  const auto* explained = std::get_if<RouteExplainModel::Explained>(&*model->result());
  ASSERT_NE(explained, nullptr);
  EXPECT_FALSE(explained->answer.ruleIndex.has_value());
  // The dropped answer named a rule and the stored one did not, so neither is counted.
  EXPECT_EQ(model->explainedWithRule(), 0);
}

TEST_F(RouteExplainModelTest, AnAnswerForOutdatedSettingsIsDroppedAndBusyCleared) {
  auto held = core.hold(id::explain_route);
  auto explaining = model->explain("example.com");
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  // The snapshot holds false and the second read gives true, so the comparison fails when the
  // answer arrives.
  settings.flag = true;  // edited while the core works
  held.releaseWith(explanationOf(2, "direct"));
  settle(explaining);
  EXPECT_FALSE(model->busy());
  EXPECT_FALSE(model->result().has_value());
  EXPECT_FALSE(model->snapshot().has_value());
  EXPECT_EQ(model->explainedWithRule(), 0);
}

TEST_F(RouteExplainModelTest, FailuresBecomeResults) {
  // A refused entry is blamed on the typed text, so it shows as invalid input although the parser
  // had accepted it.
  core.fail(id::explain_route, bridge::WgError{bridge::WgError::PresetEntryInvalid{"target"}});
  auto refused = model->explain("weird.example");
  settle(refused);
  const auto* invalid = std::get_if<RouteExplainModel::Invalid>(&*model->result());
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->reason, CheckInputError::notAnAddress);

  core.fail(id::explain_route, bridge::WgError{bridge::WgError::Clash{"engine down"}});
  auto failing = model->explain("weird.example");
  settle(failing);
  // The coroutine catches the core's error and keeps it in the result, so the caller's future
  // completes normally.
  ASSERT_FALSE(failing.failed());
  EXPECT_NE(std::get_if<RouteExplainModel::Failed>(&*model->result()), nullptr);
}

}  // namespace
}  // namespace vexo::app::routing
