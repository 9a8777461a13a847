#include "app/settings/reach_check_section.hpp"

#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QTest>

#include "app/settings/reach_entries_editor.hpp"
#include "app/settings/settings_test_support.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/test_catalogue.hpp"

namespace vexo::app::settings {
namespace {

namespace id = bridge::id;
using app::testing::FakeCoreApi;
using app::testing::runUntil;
using Strings = std::vector<std::string>;

const QString kGermanFlag = QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");
const QString kDash = QString::fromUtf8("\u2014");

TEST(ReachCountryLabel, FlagOnlyForTwoCapitalLetters) {
  const std::pair<std::optional<std::string>, QString> cases[] = {
      {std::string("DE"), kGermanFlag + " DE"},
      {std::string("AA"), QString::fromUtf8("\xF0\x9F\x87\xA6\xF0\x9F\x87\xA6") + " AA"},  // "A" is U+1F1E6
      {std::string("de"), "de"},
      {std::string("D1"), "D1"},
      {std::string("DEU"), kDash},
      {std::string("D"), kDash},
      {std::string(""), kDash},
      {std::nullopt, kDash},
  };
  for (const auto& [country, label] : cases) EXPECT_EQ(countryLabel(country), label) << country.value_or("<none>");
}

TEST(ReachTargetsSubtitle, OwnListElseTheCountrysDefaults) {
  const auto t = ::vexo::app::testing::testCatalogue();
  struct Case {
    Strings own, defaults;
    std::optional<std::string> country;
    QString shown;
  };
  const Case cases[] = {
      {{"a.example", "https://b.example/x"}, {"d.example"}, std::string("DE"), "a.example, https://b.example/x"},
      {{},
       {"d1.example", "d2.example"},
       std::string("DE"),
       "Defaults for " + kGermanFlag + " DE\nd1.example, d2.example"},
      {{}, {"d1.example"}, std::string("de"), "Defaults for de\nd1.example"},
      {{}, {}, std::nullopt, "Defaults for " + kDash + "\n" + kDash},
  };
  for (const Case& c : cases) EXPECT_EQ(reachTargetsSubtitle(*t, c.own, c.defaults, c.country), c.shown);
}

class ReachCheckHost : public testing_support::SettingsHost {
 public:
  using SettingsHost::SettingsHost;
  ReachCheckSection* section() {
    if (!section_) {
      auto* column = new QVBoxLayout(root);
      section_ = new ReachCheckSection(root, log());
      column->addWidget(section_);
      column->addStretch(1);
    }
    return section_;
  }
  QString subtitle(const QString& row) const { return find<QLabel>(row + "-subtitle")->text(); }

 private:
  ReachCheckSection* section_ = nullptr;
};

class ReachCheckSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.state->reachProbe = bridge::ReachProbe{{"g.example"}, {}, std::string("DE"), false};
    host.state->reachDefaults = bridge::ReachDefaults{{"gd.example"}, {"dd1.example", "dd2.example"}};
  }
  FakeCoreApi core;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  ReachCheckHost host{core, clock};
};

TEST_F(ReachCheckSectionTest, TheRowsShowTheOwnListOrTheDefaultsAndFollowTheModel) {
  host.section();
  EXPECT_TRUE(host.find<QCheckBox>("reach-probe-download")->isChecked());
  EXPECT_EQ(host.subtitle("reach-probe-global"), "g.example");
  EXPECT_EQ(host.subtitle("reach-probe-domestic"), "Defaults for " + kGermanFlag + " DE\ndd1.example, dd2.example");

  // A stored domestic list replaces the defaults on the next loop turn.
  auto storing = host.state->setReachProbe(
      bridge::ReachProbe{{"g.example"}, {"own.example"}, std::string("DE"), false});
  ASSERT_TRUE(runUntil([&] { return storing.ready(); }));
  ASSERT_TRUE(runUntil([&] { return host.subtitle("reach-probe-domestic") == "own.example"; }));
}

TEST_F(ReachCheckSectionTest, TurningTheDownloadCheckOffKeepsTheListsAndTheCountry) {
  host.section();
  host.find<QCheckBox>("reach-probe-download")->click();
  ASSERT_TRUE(runUntil([&] { return core.calls(id::set_reach_probe) == 1; }));
  auto [sent] = core.lastArgs<bridge::ReachProbe>(id::set_reach_probe);
  EXPECT_EQ(sent, (bridge::ReachProbe{{"g.example"}, {}, std::string("DE"), true}));
  ASSERT_TRUE(runUntil([&] { return host.state->reachProbe.download_check_off; }));
  ASSERT_TRUE(runUntil([&] { return !host.find<QCheckBox>("reach-probe-download")->isChecked(); }));
}

TEST_F(ReachCheckSectionTest, ARefusedChangeStoresNothingAndPutsTheSwitchBack) {
  core.fail(id::set_reach_probe, bridge::WgError{bridge::WgError::Clash{"disk full"}});
  host.section();
  host.find<QCheckBox>("reach-probe-download")->click();
  ASSERT_TRUE(runUntil([&] { return !host.logs.empty(); }));
  EXPECT_FALSE(host.state->reachProbe.download_check_off);
  EXPECT_TRUE(host.find<QCheckBox>("reach-probe-download")->isChecked());
  EXPECT_NE(host.logs.front().find("ReachCheckSection: storing the download check failed"), std::string::npos);
}

// A store that fails before it waits settles inside the switch's toggled():
// the switch must outlive its own signal and be put back a turn later.
TEST_F(ReachCheckSectionTest, AFailureAtOnceKeepsTheSwitchAliveUntilItsSignalReturned) {
  bridge::CoreBridge unstarted;  // every call fails at once
  shell::AppStateModelOptions options;
  options.clock = clock;
  options.log = [](const std::string&) {};
  options.readLogonEntry = [] { return std::optional<std::string>(); };
  auto state = std::make_shared<shell::AppStateModel>(unstarted.api(), options);
  state->reachProbe = host.state->reachProbe;
  host.scope.provide(state);
  host.section();
  QPointer<QCheckBox> toggle = host.find<QCheckBox>("reach-probe-download");
  ASSERT_FALSE(toggle.isNull());
  toggle->click();
  ASSERT_EQ(host.logs.size(), 1u);  // the failure came back before click() returned
  EXPECT_FALSE(toggle.isNull());
  ASSERT_TRUE(runUntil([&] { return host.find<QCheckBox>("reach-probe-download") != toggle.data(); }));
  EXPECT_TRUE(host.find<QCheckBox>("reach-probe-download")->isChecked());
  EXPECT_FALSE(state->reachProbe.download_check_off);
  host.scope.provide(host.state);
}

TEST_F(ReachCheckSectionTest, TappingARowOpensItsListsEditorOnThePagesNavigator) {
  shell::RouterConfig config;
  shell::RouteDef home;
  home.path = "/";
  home.builder = [](const shell::RouteState&) { return new QWidget; };
  config.routes.push_back(home);
  shell::Router router(config);
  QWidget* view = router.view();
  view->setParent(host.root);
  host.root->resize(640, 700);
  view->resize(640, 700);
  router.go("/");
  shell::setPageRouter(host.section(), &router);
  for (const bool global : {true, false}) {
    auto* row = host.find<ReachTargetsRow>(global ? "reach-probe-global" : "reach-probe-domestic");
    QTest::mouseClick(row, Qt::LeftButton);
    const auto entries = router.entries();
    ASSERT_FALSE(entries.empty());
    auto* sheet = qobject_cast<ReachEntriesEditor*>(entries.back().widget);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->shownEntries(), global ? QStringList{"g.example"} : (QStringList{"dd1.example", "dd2.example"}));
    router.pop();
    testing::runPending();
  }
}

TEST_F(ReachCheckSectionTest, Screenshots) {
  const auto looks = shell::themeGrabLooks();
  const std::array<QSize, 2> sizes{QSize(480, 800), QSize(1280, 720)};
  std::vector<std::unique_ptr<ReachCheckHost>> hosts;
  const QStringList files = testing::grabScreens(
      "reach-check-section",
      [&]() -> QWidget* {
        hosts.push_back(std::make_unique<ReachCheckHost>(core, clock));
        ReachCheckHost& one = *hosts.back();
        one.state->reachProbe = host.state->reachProbe;
        one.state->reachDefaults = host.state->reachDefaults;
        one.section();
        return one.release();
      },
      looks, sizes);
  EXPECT_EQ(files.size(), 4);
}

}  // namespace
}  // namespace vexo::app::settings
