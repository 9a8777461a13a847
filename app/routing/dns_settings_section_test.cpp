/*
 * Drives the DNS section as a settings page would, against a fake core and a clock that moves only
 * when a test advances it. Each test builds a DnsHost, sets the app state or the status it needs,
 * and calls section(), which makes the widget on the first call, so state set earlier is already
 * in the first build. Widgets are then looked up by object name, and results are read from them,
 * from the model or from the calls the fake core recorded. Saves of list edits wait on the shared
 * clock, so the timing test steps it by exact amounts.
 */
#include "app/routing/dns_settings_section.hpp"

#include <gtest/gtest.h>

#include <QTest>

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>

#include "app/routing/network_notices.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/control/startup_side_tasks.hpp"

namespace vexo::app::routing {
namespace {

namespace id = bridge::id;
using app::testing::FakeCoreApi;
using app::testing::runUntil;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// `servers` is the full list in use, fallback entries included; the section is expected to take
// those out of the chips and name them in the source line. `region` travels in the note as a
// country code, so "RU" should come back as "(Russia)".
bridge::DirectDnsStatus sectionNetworkStatus(Strings servers, Strings fallback, std::string region) {
  bridge::DirectDnsStatus s;
  s.mode = bridge::DirectMode::network;
  s.servers = std::move(servers);
  s.source = bridge::DirectSource{bridge::DirectSource::Network{bridge::NetworkKind::wifi}};
  s.fallback = std::move(fallback);
  s.note = std::move(region);
  return s;
}

// A settings page stand-in: the catalogue, the theme and the provider scope
// with the app state and, when asked, the direct-DNS status.
class DnsHost {
 public:
  // Without a status no watcher factory goes into the scope, and the section stays in its pending
  // look. The model shares the test's clock, so advancing it also runs the model's delayed save.
  DnsHost(FakeCoreApi& core, std::shared_ptr<testing::ManualClock> clock,
          std::optional<bridge::DirectDnsStatus> status) {
    testing::ensureQtApp();
    root = new QWidget;
    shell::provideLocalizedTexts(root,
                                 std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
    shell::AppStateModelOptions options;
    options.clock = clock;
    options.log = [](const std::string&) {};
    options.readLogonEntry = [] { return std::optional<std::string>(); };
    state = std::make_shared<shell::AppStateModel>(core.api(), options);
    scope.provide(state);
    if (status) {
      tunnels::DirectDnsStatusWatcher::Calls calls;
      calls.reportDnsContext = [] { return shell::settledFuture(); };
      calls.readStatus = [status] {
        // Settled before it is handed out, so the answer needs no further step from the test.
        // Every read gives the same status.
        bridge::Promise<bridge::DirectDnsStatus> p;
        p.set_value(*status);
        return p.future();
      };
      // One watcher per section, owned by it.
      scope.provide(std::make_shared<tunnels::DirectDnsStatusFactory>(
          tunnels::DirectDnsStatusFactory{[this, calls, clock](QObject* parent) {
            ++watchersMade;
            return new tunnels::DirectDnsStatusWatcher(
                calls, [](const std::string&) {}, clock, parent);
          }}));
    }
    // Has to come before a section is made, whose constructor takes its models from the parent's
    // scope.
    shell::attachScope(root, &scope);
  }
  // The body runs before the members are destroyed, so the section and its watcher go while the
  // scope and the state still exist. With a null root, left by a test that gave the widget away,
  // it does nothing.
  ~DnsHost() { delete root; }
  DnsSettingsSection* section() {
    if (!section_) {
      auto* column = new QVBoxLayout(root);
      column->setContentsMargins(16, 16, 16, 16);
      section_ = new DnsSettingsSection(root);
      column->addWidget(section_);
      column->addStretch(1);
      // Its watcher's first read.
      testing::runPending();
      // Does the queued rebuild now, so the caller sees widgets built from the status just read.
      section_->rebuildNow();
    }
    return section_;
  }
  // Null when no descendant has this type and object name, which the tests use to prove absence. A
  // rebuild can replace the widgets, so look them up again after settle().
  template <class T>
  T* find(const QString& key) const {
    return root->findChild<T*>(key);
  }
  void settle() {
    testing::runPending();
    section()->rebuildNow();
  }

  QWidget* root = nullptr;
  shell::ProviderScope scope;
  std::shared_ptr<shell::AppStateModel> state;
  int watchersMade = 0;

 private:
  // Owned by root through Qt's parent link. It is not cleared when a test deletes the section
  // itself, so such a test must not call section() or settle() afterwards.
  DnsSettingsSection* section_ = nullptr;
};

class DnsSettingsSectionTest : public ::testing::Test {
 protected:
  // Lives in the fixture, so it outlasts the hosts, which are locals of the test bodies and whose
  // models call into it.
  FakeCoreApi core;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
};

TEST_F(DnsSettingsSectionTest, NetworkModeWithoutStatusShowsOnePendingChipAndADisabledSwitch) {
  DnsHost host(core, clock, std::nullopt);
  host.section();
  auto* pending = host.find<QLabel>("direct-dns-pending");
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->text(), QString::fromUtf8("\u2026"));
  EXPECT_EQ(host.find<QLabel>("direct-dns-in-use-0"), nullptr);
  EXPECT_EQ(host.find<QLabel>("direct-dns-header-count"), nullptr);
  auto* toggle = host.find<QCheckBox>("direct-dns-network-switch");
  ASSERT_NE(toggle, nullptr);
  EXPECT_FALSE(toggle->isEnabled());
}

// A, B, F1, F2 in use less the fallback F1, F2 leaves A and B: chips 0 and 1, no chip 2, and a
// header count of 2.
TEST_F(DnsSettingsSectionTest, TheNetworksOwnServersShowAsChipsAndTheFallbackInTheSourceLine) {
  DnsHost host(core, clock, sectionNetworkStatus({"A", "B", "F1", "F2"}, {"F1", "F2"}, "RU"));
  host.section();
  ASSERT_NE(host.find<QLabel>("direct-dns-in-use-0"), nullptr);
  EXPECT_EQ(host.find<QLabel>("direct-dns-in-use-0")->text(), "A");
  EXPECT_EQ(host.find<QLabel>("direct-dns-in-use-1")->text(), "B");
  EXPECT_EQ(host.find<QLabel>("direct-dns-in-use-2"), nullptr);
  EXPECT_EQ(host.find<QLabel>("direct-dns-header-count")->text(), "2");
  auto* source = host.find<QLabel>("direct-dns-source-text");
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(source->text().contains("F1, F2")) << source->text().toStdString();
  EXPECT_TRUE(source->text().contains("(Russia)"));
  EXPECT_TRUE(host.find<QCheckBox>("direct-dns-network-switch")->isEnabled());
}

TEST_F(DnsSettingsSectionTest, EachVisitHasItsOwnWatcherThatGoesWithIt) {
  DnsHost host(core, clock, sectionNetworkStatus({"A"}, {}, ""));
  host.section();
  EXPECT_EQ(host.watchersMade, 1);
  QPointer<tunnels::DirectDnsStatusWatcher> watcher = host.section()->findChild<tunnels::DirectDnsStatusWatcher*>();
  ASSERT_TRUE(watcher);
  // Deleted directly, as when the page is left. The QPointer turns null only if the watcher was
  // destroyed along with its section.
  delete host.section();
  EXPECT_FALSE(watcher);
  auto* again = new DnsSettingsSection(host.root);
  EXPECT_EQ(host.watchersMade, 2);
  delete again;
}

// The user's list is empty, so switching over fills it from the fallback: F1 is stored and A, the
// network's own server, is not. The clock is never advanced, which proves that this save skips the
// 400 ms wait.
TEST_F(DnsSettingsSectionTest, SwitchingNetworkDnsOffSeedsTheEmptyListAndSavesAtOnce) {
  DnsHost host(core, clock, sectionNetworkStatus({"A", "F1"}, {"F1"}, ""));
  host.section()->toggleNetworkDns(false);
  ASSERT_TRUE(runUntil([&] { return core.calls(id::set_default_dns) == 1; }));
  EXPECT_EQ(host.state->dnsDirectMode, bridge::DirectMode::custom);
  EXPECT_EQ(host.state->dnsDirectServers, Strings{"F1"});
  host.settle();
  EXPECT_NE(host.find<QLineEdit>("default-direct-0"), nullptr);
  EXPECT_EQ(host.find<QLabel>("direct-dns-pending"), nullptr);
}

// The editors are made inside their cards: they take the page's theme, not
// the fallback one, and each card's own colour for the add button.
TEST_F(DnsSettingsSectionTest, TheEditorsTakeThePagesThemeAndTheirCardsColour) {
  DnsHost host(core, clock, std::nullopt);
  const shell::AppTheme light = shell::lightAppTheme(shell::AppAccent::violet, shell::AppDensity::standard, {});
  // The theme and the lists are set before section() makes the widget, so the first build has to
  // pick them up without a later theme change.
  shell::installTheme(host.root, light);
  host.state->dnsDirectMode = bridge::DirectMode::custom;
  host.state->dnsDirectServers = {"77.88.8.8"};
  host.state->dnsRemoteServers = {"1.1.1.1"};
  host.section();
  const auto sheetOf = [&](const char* key) {
    auto* w = host.find<QWidget>(QString::fromLatin1(key));
    // A missing widget gives a text that no colour matches, so the check fails with a readable
    // message instead of a null access.
    return w != nullptr ? w->styleSheet() : QStringLiteral("<missing>");
  };
  const QString text = light.colors.textPrimary.name(QColor::HexArgb);
  EXPECT_TRUE(sheetOf("default-remote-0").contains(text)) << sheetOf("default-remote-0").toStdString();
  EXPECT_TRUE(sheetOf("default-direct-0").contains(text));
  EXPECT_TRUE(sheetOf("default-remote-add").contains(light.colors.accentPalette.accent.name(QColor::HexArgb)));
  EXPECT_TRUE(sheetOf("default-direct-add").contains(light.colors.status.warning.name(QColor::HexArgb)));
}

// The edits fall at 0, 100 and 200 ms, and the loop leaves the clock at 300. Each edit restarts
// the wait, so the save is due at 200 + 400 = 600 ms: none at 300, one after the further 300 ms.
// The last second shows that no second save was left queued.
TEST_F(DnsSettingsSectionTest, ThreeRemoteEditsWithin400msMakeOneSave) {
  DnsHost host(core, clock, std::nullopt);
  host.section();
  for (const char* server : {"1.1.1.1", "8.8.8.8", "9.9.9.9"}) {
    host.find<QLineEdit>("default-remote-add-field")->setText(server);
    host.find<QPushButton>("default-remote-add")->click();
    host.settle();  // the section rebuilt with the new entry
    clock->advance(100ms);
  }
  testing::runPending();
  EXPECT_EQ(core.calls(id::set_default_dns), 0);
  clock->advance(300ms);
  ASSERT_TRUE(runUntil([&] { return core.calls(id::set_default_dns) == 1; }));
  auto [direct, remote, mode] = core.lastArgs<Strings, Strings, bridge::DirectMode>(id::set_default_dns);
  EXPECT_EQ(remote, (Strings{"1.1.1.1", "8.8.8.8", "9.9.9.9"}));
  clock->advance(1s);
  testing::runPending();
  EXPECT_EQ(core.calls(id::set_default_dns), 1);
}

TEST_F(DnsSettingsSectionTest, TypingInARowStoresTrimmedAndLeavesTheFieldStanding) {
  DnsHost host(core, clock, std::nullopt);
  host.state->dnsRemoteServers = {"1.1.1.1", "8.8.8.8"};
  host.section()->rebuildNow();
  QPointer<QLineEdit> first = host.find<QLineEdit>("default-remote-0");
  ASSERT_TRUE(first);
  // Cleared while retyping: the stored address stays until there is text.
  first->selectAll();
  QTest::keyClick(first, Qt::Key_Delete);
  EXPECT_EQ(host.state->dnsRemoteServers, (Strings{"1.1.1.1", "8.8.8.8"}));
  // The trailing space stays in the field but not in the model. In the next row the typed 0 lands
  // after the existing text, which makes 8.8.8.80.
  QTest::keyClicks(first, "9.9.9.9 ");
  QTest::keyClicks(host.find<QLineEdit>("default-remote-1"), "0");
  testing::runPending();
  EXPECT_EQ(host.state->dnsRemoteServers, (Strings{"9.9.9.9", "8.8.8.80"}));
  // A rebuild in answer to the section's own edit would have destroyed the field and the user's
  // cursor with it.
  EXPECT_TRUE(first);
  EXPECT_EQ(first->text(), "9.9.9.9 ");
}

TEST_F(DnsSettingsSectionTest, ScreenshotsOfTheThreeStates) {
  struct Case {
    const char* name;
    std::optional<bridge::DirectDnsStatus> status;
    bool custom;
  };
  const Case cases[] = {
      {"dns-section-network",
       sectionNetworkStatus({"192.168.1.1", "77.88.8.8", "1.1.1.1"}, {"77.88.8.8", "1.1.1.1"}, "RU"), false},
      {"dns-section-custom", std::nullopt, true},
      {"dns-section-pending", std::nullopt, false},
  };
  const auto looks = shell::themeGrabLooks();
  const std::array<QSize, 2> sizes{QSize(360, 600), QSize(1280, 720)};
  // Keeps every host until the test ends, because a root handed to the grab still depends on its
  // host's scope and state.
  std::vector<std::unique_ptr<DnsHost>> hosts;
  for (const Case& c : cases) {
    const QStringList files = testing::grabScreens(
        c.name,
        [&]() -> QWidget* {
          hosts.push_back(std::make_unique<DnsHost>(core, clock, c.status));
          DnsHost& host = *hosts.back();
          if (c.custom) {
            host.state->dnsDirectMode = bridge::DirectMode::custom;
            host.state->dnsDirectServers = {"1.1.1.1", "9.9.9.9"};
          }
          host.state->dnsRemoteServers = {"https://dns.example/dns-query", "8.8.8.8"};
          host.section();
          QWidget* root = host.root;
          host.root = nullptr;  // the grab owns it
          return root;
        },
        looks, sizes);
    // Two sizes for each look, so the count also expects exactly two looks.
    EXPECT_EQ(files.size(), 4) << c.name;
  }
}

}  // namespace
}  // namespace vexo::app::routing
