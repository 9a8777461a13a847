#include "app/routing/route_check_model.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/shell/app_state_model.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::routing {
namespace {

namespace id = bridge::id;
using app::testing::FakeCoreApi;
using app::testing::runUntil;
using Problem = RouteCheckInputProblem;

bridge::RouteExplanation explanationOf(std::optional<std::uint32_t> rule, std::string outcome) {
  bridge::RouteExplanation e;
  e.rule_index = rule;
  e.outcome = std::move(outcome);
  e.steps = {bridge::RouteStep{0, "not_downloaded"}, bridge::RouteStep{1, "something_new"}};
  return e;
}

TEST(ParseRouteCheckTarget, ReadsHostsPortsUrlsAndIpv6) {
  struct Case {
    const char* text;
    RouteCheckParse expected;
  };
  const Case cases[] = {
      {"", Problem::empty},
      {" \t ", Problem::empty},
      {"exa mple.com", Problem::notAnAddress},
      {"example.com:0", Problem::badPort},
      {"example.com:65536", Problem::badPort},
      {"example.com:", Problem::badPort},
      {"example.com:44a", Problem::notAnAddress},
      {"example.com:-1", Problem::notAnAddress},
      {"example.com:443", RouteCheckTarget{"example.com", 443}},
      {"example.com:000443", Problem::badPort},
      {"example.com:00443", RouteCheckTarget{"example.com", 443}},
      {"  Example.COM  ", RouteCheckTarget{"Example.COM", std::nullopt}},
      {"пример.рф", RouteCheckTarget{"пример.рф", std::nullopt}},
      {"a/b", Problem::notAnAddress},
      {"user@host", Problem::notAnAddress},
      {"[2001:db8::1]:443", RouteCheckTarget{"2001:db8::1", 443}},
      {"[2001:db8::1]", RouteCheckTarget{"2001:db8::1", std::nullopt}},
      {"2001:db8::1", RouteCheckTarget{"2001:db8::1", std::nullopt}},
      {"[2001:db8::1", Problem::notAnAddress},
      {"[2001:db8::1]443", Problem::notAnAddress},
      {"[example.com]:443", Problem::notAnAddress},
      {"[2001:db8::1]:", Problem::badPort},
      {"1:2:3", Problem::notAnAddress},
      {"10.0.0.1:53", RouteCheckTarget{"10.0.0.1", 53}},
      {"https://user:pw@Example.COM/path?q=1", RouteCheckTarget{"Example.COM", 443}},
      {"https://ex%61mple.com/", RouteCheckTarget{"example.com", 443}},
      {"https://ex%ZZmple.com/", RouteCheckTarget{"ex%ZZmple.com", 443}},  // left as typed
      {"https://ex%2Fmple.com/", Problem::notAnAddress},
      {"wss://chat.example:8443/socket", RouteCheckTarget{"chat.example", 8443}},
      {"HTTP://site.example", RouteCheckTarget{"site.example", 80}},
      {"ftp://files.example/x", RouteCheckTarget{"files.example", std::nullopt}},
      {"https://site.example:/", RouteCheckTarget{"site.example", 443}},
      {"https://a:1:2/", Problem::notAnAddress},
      {"https://[2001:db8::1]/", RouteCheckTarget{"2001:db8::1", 443}},
      {"https://[2001:db8::1]:8080/", RouteCheckTarget{"2001:db8::1", 8080}},
      {"https:///path", Problem::notAnAddress},
      {"1http://x.example", Problem::notAnAddress},
      {"https://x.example:99999/", Problem::badPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseRouteCheckTarget(c.text), c.expected);
  }
}

TEST(RouteDecision, ActionsAndStepKindsFromTheCore) {
  const RouteDecision d = toRouteDecision(explanationOf(2, "reject"));
  EXPECT_EQ(d.ruleIndex, 2);
  EXPECT_EQ(d.action, RuleAction::proxy);
  ASSERT_EQ(d.steps.size(), 2U);
  EXPECT_EQ(d.steps[0].reason, RouteStepKind::notDownloaded);
  EXPECT_EQ(d.steps[1].reason, RouteStepKind::other);
  EXPECT_EQ(toRouteDecision(explanationOf(std::nullopt, "block")).action, RuleAction::block);
  EXPECT_EQ(routeStepKindOf("decided_after_lookup"), RouteStepKind::decidedAfterLookup);
}

class RouteCheckModelTest : public ::testing::Test {
 protected:
  RouteCheckModelTest() {
    app::testing::ensureQtApp();
    bridge::Preset p;
    p.id = "work";
    p.default_action = "direct";
    p.rules = {{"a.example", "block"}, {"b.example", "direct"}, {"c.example", "proxy"}};
    editor = std::move(*PresetEditorModel::fromPreset(p, std::make_shared<app::testing::ManualClock>()));
    model = std::make_unique<RouteCheckModel>(core.api(), *editor, &appState);
    QObject::connect(model.get(), &RouteCheckModel::changed, [this] { ++notifications; });
  }
  void settle(const bridge::Future<void>& f) {
    ASSERT_TRUE(runUntil([&] { return f.ready(); }));
  }
  const RouteCheckModel::Explained* explained() const {
    return model->result() ? std::get_if<RouteCheckModel::Explained>(&*model->result()) : nullptr;
  }
  void checkAndMatch(std::uint32_t rule) {
    core.answer(id::explain_route, explanationOf(rule, "direct"));
    settle(model->check("b.example"));
    ASSERT_NE(explained(), nullptr);
  }

  FakeCoreApi core;
  shell::AppStateModel appState{core.api()};
  std::unique_ptr<PresetEditorModel> editor;
  std::unique_ptr<RouteCheckModel> model;
  int notifications = 0;
};

TEST_F(RouteCheckModelTest, AnInputProblemNeedsNoCore) {
  settle(model->check("host:0"));
  ASSERT_TRUE(model->result().has_value());
  const auto* invalid = std::get_if<RouteCheckModel::Invalid>(&*model->result());
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->reason, Problem::badPort);
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(core.calls(id::explain_route), 0);
  EXPECT_EQ(notifications, 1);
}

TEST_F(RouteCheckModelTest, AnAnswerIsKeptWithItsSnapshotAndCountsAMatch) {
  appState.experimentAiViaComss = true;
  core.answer(id::explain_route, explanationOf(1, "direct"));
  auto checking = model->check("https://b.example/x");
  EXPECT_TRUE(model->busy());
  settle(checking);
  EXPECT_FALSE(model->busy());
  ASSERT_NE(explained(), nullptr);
  EXPECT_EQ(explained()->answer.ruleIndex, 1);
  EXPECT_EQ(explained()->ruleTexts, (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  EXPECT_EQ(model->snapshot(), model->currentSnapshot());
  EXPECT_EQ(model->matchCount(), 1);
  EXPECT_EQ(model->revealRequest(), 1);
  auto [preset, host, port,
        flag] = core.lastArgs<bridge::Preset, std::string, std::optional<std::uint16_t>, bool>(id::explain_route);
  EXPECT_EQ(preset, editor->toPreset());
  EXPECT_EQ(host, "b.example");
  EXPECT_EQ(port, 443);
  EXPECT_TRUE(flag);

  // No matched rule: kept, but nothing to scroll to.
  core.answer(id::explain_route, explanationOf(std::nullopt, "proxy"));
  settle(model->check("z.example"));
  EXPECT_EQ(model->matchCount(), 1);
  model->renewReveal();
  EXPECT_EQ(model->revealRequest(), 1);
}

TEST_F(RouteCheckModelTest, EditsOutsideTheRulesKeepTheAnswerOthersDropIt) {
  using List = PresetEditorModel::DnsList;
  struct Case {
    const char* name;
    std::function<void(PresetEditorModel&, shell::AppStateModel&)> change;
    bool drops;
  };
  const Case cases[] = {
      {"description", [](PresetEditorModel& e, shell::AppStateModel&) { e.setDescription("x"); }, false},
      {"name", [](PresetEditorModel& e, shell::AppStateModel&) { e.rename("other"); }, false},
      {"host", [](PresetEditorModel& e, shell::AppStateModel&) { e.addHost("h.example", "10.0.0.1"); }, false},
      {"dns", [](PresetEditorModel& e, shell::AppStateModel&) { e.addDnsServer(List::remote, "9.9.9.9"); }, false},
      {"rule action", [](PresetEditorModel& e, shell::AppStateModel&) { e.setRuleAction(0, RuleAction::proxy); }, true},
      {"rule text", [](PresetEditorModel& e, shell::AppStateModel&) { e.setRuleText(2, "d.example"); }, true},
      {"rule order", [](PresetEditorModel& e, shell::AppStateModel&) { e.moveRule(0, 2); }, true},
      {"default", [](PresetEditorModel& e, shell::AppStateModel&) { e.setDefaultAction(DefaultAction::proxy); }, true},
      {"geoip", [](PresetEditorModel& e, shell::AppStateModel&) { e.setGeoipUrl("https://g.example/ip"); }, true},
      {"ai option", [](PresetEditorModel& e, shell::AppStateModel&) { e.setAiViaComss(true); }, true},
      {"experiment",
       [](PresetEditorModel&, shell::AppStateModel& a) {
         a.experimentAiViaComss = !a.experimentAiViaComss;
         emit a.changed();
       },
       true},
  };
  for (const Case& c : cases) {
    checkAndMatch(1);
    const int before = notifications;
    c.change(*editor, appState);
    EXPECT_EQ(model->result().has_value(), !c.drops) << c.name;
    EXPECT_EQ(model->snapshot().has_value(), !c.drops) << c.name;
    EXPECT_EQ(notifications, before + (c.drops ? 1 : 0)) << c.name;
  }
}

TEST_F(RouteCheckModelTest, OnlyTheNewestCheckStoresAndOnlyForUnchangedRules) {
  auto held = core.hold(id::explain_route);
  auto first = model->check("first.example");
  auto second = model->check("second.example");
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 2; }));
  held.releaseWith(explanationOf(1, "block"));
  settle(first);
  EXPECT_TRUE(model->busy());  // the first answer is dropped
  EXPECT_FALSE(model->result().has_value());
  editor->setRuleAction(0, RuleAction::direct);  // edited while the core works
  held.releaseWith(explanationOf(2, "proxy"));
  settle(second);
  EXPECT_FALSE(model->busy());
  EXPECT_FALSE(model->result().has_value());
  EXPECT_EQ(model->matchCount(), 0);
}

TEST_F(RouteCheckModelTest, ClearDropsTheAnswerAndARunningCheck) {
  checkAndMatch(0);
  model->clear();
  EXPECT_FALSE(model->result().has_value());
  auto held = core.hold(id::explain_route);
  auto running = model->check("a.example");
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  model->clear();
  EXPECT_FALSE(model->busy());
  held.releaseWith(explanationOf(0, "block"));
  settle(running);
  EXPECT_FALSE(model->result().has_value());
  EXPECT_EQ(model->matchCount(), 1);
}

TEST_F(RouteCheckModelTest, ARenewedRevealAndASecondMatchBothAskForTheScroll) {
  checkAndMatch(1);
  checkAndMatch(1);
  EXPECT_EQ(model->matchCount(), 2);
  EXPECT_EQ(model->revealRequest(), 2);
  model->renewReveal();
  EXPECT_EQ(model->revealRequest(), 3);
  EXPECT_EQ(model->matchCount(), 2);
  EXPECT_EQ(model->matchedRule(), 1);
}

TEST_F(RouteCheckModelTest, FailuresBecomeResults) {
  core.fail(id::explain_route, bridge::WgError{bridge::WgError::PresetEntryInvalid{"target"}});
  settle(model->check("weird.example"));
  const auto* invalid = std::get_if<RouteCheckModel::Invalid>(&*model->result());
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->reason, Problem::notAnAddress);

  core.fail(id::explain_route, bridge::WgError{bridge::WgError::Clash{"engine down"}});
  auto failing = model->check("weird.example");
  settle(failing);
  ASSERT_FALSE(failing.failed());
  EXPECT_NE(std::get_if<RouteCheckModel::Failed>(&*model->result()), nullptr);
}

}  // namespace
}  // namespace vexo::app::routing
