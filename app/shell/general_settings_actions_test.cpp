#include "app/shell/general_settings_actions.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/action_host_test_support.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {
namespace {

namespace id = bridge::id;
using app::testing::FakeCoreApi;
using app::testing::runUntil;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

bridge::WgError coreFailure(const std::string& text) { return bridge::WgError{bridge::WgError::Clash{text}}; }

template <class T>
bridge::Future<T> answerNow(T value) {
  bridge::Promise<T> p;
  p.set_value(std::move(value));
  return p.future();
}

class GeneralSettingsActionsTest : public ::testing::Test {
 protected:
  GeneralSettingsActionsTest() {
    AppStateModelOptions options;
    options.clock = host.clock();
    options.log = [this](const std::string& line) { logs.push_back(line); };
    options.readLogonEntry = [] { return std::optional<std::string>(); };
    model = std::make_unique<AppStateModel>(core.api(), options);
    QObject::connect(model.get(), &AppStateModel::changed, [this] { ++notifications; });
  }
  template <class T>
  void settle(const bridge::Future<T>& f) {
    ASSERT_TRUE(runUntil([&] { return f.ready(); }));
  }

  testing::ActionHost host;
  FakeCoreApi core;
  std::vector<std::string> logs;
  int notifications = 0;
  std::unique_ptr<AppStateModel> model;
};

TEST_F(GeneralSettingsActionsTest, AResetDropsTheEditWaitingForItsSave) {
  core.answer(id::reset_default_dns, bridge::DefaultDns{bridge::DirectMode::network, {"8.8.8.8"}, {"9.9.9.9"}});
  model->dnsDirectMode = bridge::DirectMode::custom;
  model->setDnsServers(Strings{"1.2.3.4"}, std::nullopt);
  auto reset = resetDnsToDefaults(model.get(), std::nullopt);
  settle(reset);
  ASSERT_FALSE(reset.failed());
  host.clock()->advance(1s);
  testing::runPending();
  // The edit's 400 ms save never ran: nothing overwrites the defaults.
  EXPECT_EQ(core.calls(id::set_default_dns), 0);
  EXPECT_EQ(core.calls(id::reset_default_dns), 1);
  EXPECT_EQ(model->dnsDirectMode, bridge::DirectMode::network);
  EXPECT_EQ(model->dnsDirectServers, Strings{"8.8.8.8"});
  EXPECT_EQ(model->dnsRemoteServers, Strings{"9.9.9.9"});
  EXPECT_EQ(notifications, 2);  // the edit, the reset
}

TEST_F(GeneralSettingsActionsTest, AResetWaitsForTheSaveUnderWayAndRefreshesTheWatcher) {
  auto held = core.hold(id::set_default_dns);
  core.answer(id::reset_default_dns, bridge::DefaultDns{bridge::DirectMode::network, {}, {"9.9.9.9"}});
  auto saving = model->setDnsDirectMode(bridge::DirectMode::custom, Strings{"1.1.1.1"});
  int refreshes = 0;
  DirectDnsWatch watch;
  watch.refresh = [&] {
    ++refreshes;
    return settledFuture();
  };
  auto reset = resetDnsToDefaults(model.get(), watch);
  testing::runPending();
  EXPECT_EQ(core.calls(id::reset_default_dns), 0);  // the save first
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  held.release();
  settle(reset);
  EXPECT_EQ(core.calls(id::reset_default_dns), 1);
  EXPECT_EQ(model->dnsDirectMode, bridge::DirectMode::network);
  EXPECT_TRUE(model->dnsDirectServers.empty());
  EXPECT_EQ(refreshes, 1);
}

TEST_F(GeneralSettingsActionsTest, TheCustomModeTakesTheWatchersServersOnlyForAnEmptyList) {
  struct Case {
    const char* name;
    Strings stored;
    std::optional<Strings> watched;
    Strings expected;
  };
  const Case cases[] = {
      {"empty list, watcher status", {}, Strings{"10.0.0.1", "10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}},
      {"own list kept", {"1.1.1.1"}, Strings{"10.0.0.1"}, {"1.1.1.1"}},
      {"watcher without status", {}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model->dnsDirectMode = bridge::DirectMode::network;
    model->dnsDirectServers = c.stored;
    int refreshes = 0;
    DirectDnsWatch watch;
    watch.lastServers = [&] { return c.watched; };
    watch.refresh = [&] {
      ++refreshes;
      return settledFuture();
    };
    auto switching = switchDirectDnsMode(model.get(), false, watch);
    settle(switching);
    EXPECT_EQ(model->dnsDirectMode, bridge::DirectMode::custom);
    EXPECT_EQ(model->dnsDirectServers, c.expected);
    auto [direct, remote, mode] =
        core.lastArgs<Strings, Strings, bridge::DirectMode>(id::set_default_dns);
    EXPECT_EQ(direct, c.expected);
    EXPECT_EQ(mode, bridge::DirectMode::custom);
    EXPECT_EQ(refreshes, 1);
  }
  auto back = switchDirectDnsMode(model.get(), true, std::nullopt);
  settle(back);
  EXPECT_EQ(model->dnsDirectMode, bridge::DirectMode::network);
}

TEST_F(GeneralSettingsActionsTest, RecheckingTheRightsTakesTheAnswerOrAssumesThem) {
  struct Case {
    const char* name;
    std::optional<bool> answer;  // none: the call fails
    bool expected;
  };
  const Case cases[] = {{"elevated", true, true}, {"not elevated", false, false}, {"call fails", std::nullopt, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model->isAdministrator = !c.expected;
    if (c.answer) {
      core.answer(id::check_admin, *c.answer);
    } else {
      core.fail(id::check_admin, coreFailure("no"));
    }
    const int before = notifications;
    auto checking = model->recheckAdministrator();
    settle(checking);
    EXPECT_EQ(checking.get(), c.expected);
    EXPECT_EQ(model->isAdministrator, c.expected);
    EXPECT_EQ(notifications, before + 1);
  }
}

TEST_F(GeneralSettingsActionsTest, AFailedAutostartChangeIsToldForFourSecondsAndKeepsTheValue) {
  model->autostartSupported = true;
  model->autostartEnabled = false;
  core.fail(id::set_autostart, coreFailure("denied by https://corp.example/secret-token"));
  auto switching = switchStartAtLogon(host.element(), model.get(), true);
  settle(switching);
  ASSERT_FALSE(switching.failed());
  const auto text = host.shownText();
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->startsWith("Autostart change failed: ")) << text->toStdString();
  EXPECT_FALSE(text->contains("secret-token")) << text->toStdString();
  EXPECT_FALSE(model->autostartEnabled);
  host.clock()->advance(3999ms);
  EXPECT_TRUE(host.shownText().has_value());
  host.clock()->advance(1ms);
  EXPECT_FALSE(host.shownText().has_value());
}

TEST_F(GeneralSettingsActionsTest, AFailureAfterTheScreenWentShowsNothing) {
  model->autostartSupported = true;
  auto held = core.hold(id::set_autostart);
  auto switching = switchStartAtLogon(host.element(), model.get(), true);
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  host.closeElement();
  held.releaseWithError(coreFailure("denied"));
  settle(switching);
  EXPECT_FALSE(host.shownText().has_value());
}

TEST_F(GeneralSettingsActionsTest, TheBypassControlsApplyTheListWithTheFlag) {
  model->systemProxyBypass = "*.local";
  model->systemProxyBypassLocal = true;
  // The local switch: the stored list with the new flag, then applied live.
  auto local = switchBypassLocal(host.element(), model.get(), false);
  settle(local);
  auto [text, flag] = core.lastArgs<std::string, bool>(id::set_system_proxy_bypass);
  EXPECT_EQ(text, "*.local");
  EXPECT_FALSE(flag);
  EXPECT_EQ(core.calls(id::apply_system_proxy_bypass_live), 1);
  // The list row: no answer changes nothing; an answer keeps the flag.
  std::vector<std::string> asked;
  auto none = editBypassList(host.element(), model.get(), [&](std::string current) {
    asked.push_back(current);
    return answerNow<std::optional<std::string>>(std::nullopt);
  });
  settle(none);
  EXPECT_EQ(core.calls(id::set_system_proxy_bypass), 1);
  auto edit = editBypassList(host.element(), model.get(), [&](std::string current) {
    asked.push_back(current);
    return answerNow<std::optional<std::string>>(std::string("10.*"));
  });
  settle(edit);
  EXPECT_EQ(asked, (Strings{"*.local", "*.local"}));
  auto [text2, flag2] = core.lastArgs<std::string, bool>(id::set_system_proxy_bypass);
  EXPECT_EQ(text2, "10.*");
  EXPECT_FALSE(flag2);
  EXPECT_EQ(model->systemProxyBypass, "10.*");
  EXPECT_EQ(core.calls(id::apply_system_proxy_bypass_live), 2);
  EXPECT_FALSE(host.shownText().has_value());
  // A refused list: told, and the stored one stays.
  core.fail(id::set_system_proxy_bypass, coreFailure("bad list"));
  auto refused = applySystemProxyBypass(host.element(), model.get(), "###", false);
  settle(refused);
  const auto shown = host.shownText();
  ASSERT_TRUE(shown.has_value());
  EXPECT_TRUE(shown->startsWith("Couldn't save bypass list: ")) << shown->toStdString();
  EXPECT_EQ(model->systemProxyBypass, "10.*");
  EXPECT_EQ(core.calls(id::apply_system_proxy_bypass_live), 2);
}

}  // namespace
}  // namespace vexo::app::shell
