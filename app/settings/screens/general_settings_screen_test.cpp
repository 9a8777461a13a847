/*
 * These tests drive the General screen, its mixed-port check and the GeoIP card through real
 * widgets, with `FakeCoreApi` answering the core calls and a manual clock giving the time. The
 * screen tests set a `SettingsWindow`'s state, options or scope first, then open the route, click
 * tiles found by object name and let the event loop run before they look at the model, the log or
 * the widgets. The card tests use `CardHost` instead, which holds the promise behind each
 * download, so that the test decides when and how a download ends. Widgets are mostly looked up
 * again after a change, as a rebuilt part leaves old pointers dangling.
 */
#include "app/settings/screens/general_settings_screen.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>

#include "app/settings/general_settings_page.hpp"
#include "app/settings/screens/diagnostics_section.hpp"
#include "app/settings/screens/geoip_card.hpp"
#include "app/settings/screens/settings_screens_test_support.hpp"
#include "app/settings/settings_tiles.hpp"
#include "app/settings/update/update_controller.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/country_database_model.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::settings {
namespace {

using app::testing::FakeCoreApi;
using app::testing::runUntil;
using testing_support::SettingsWindow;

// GoogleTest builds a new fixture for each test, so call counts and set failures in `core` never
// carry over between tests. Within one test they do: windows opened in a loop share this one core
// and clock.
class GeneralSettingsScreenTest : public ::testing::Test {
 protected:
  FakeCoreApi core;
  std::shared_ptr<app::testing::ManualClock> clock = std::make_shared<app::testing::ManualClock>();
};

// Collects the keys that have a widget under `page`. The result follows the list in the loop, not
// the layout, so its size tells how many groups are present; where they stand is checked by
// section and by position.
QStringList groupOrder(const QWidget* page) {
  QStringList keys;
  for (const char* key : {"settings-connection", "mixed-port-tile", "bypass-list-tile", "restart-note",
                          "show-throughput-switch", "geoip-card", "diagnostics-stand-in", "settings-experiments"}) {
    const QWidget* w = page->findChild<QWidget*>(key);
    if (w) keys << QString::fromLatin1(key);
  }
  return keys;
}

TEST_F(GeneralSettingsScreenTest, TheGroupsStandInOrderUnderTheSectionTitle) {
  SettingsWindow window(core, clock);
  // The builder has to be in the options before the window opens the route. The label stands in
  // for the real diagnostics section, and its object name lets the test find the place it was
  // given.
  window.generalOptions.diagnosticsSection = [](QWidget* parent) {
    auto* stand = new QLabel("diagnostics", parent);
    stand->setObjectName("diagnostics-stand-in");
    return stand;
  };
  window.open(QSize(1280, 900), "/settings/general");
  auto* screen = window.onTop<GeneralSettingsScreen>();
  ASSERT_NE(screen, nullptr);
  ASSERT_NE(screen->sectionPage(), nullptr);
  EXPECT_EQ(screen->sectionPage()->titleLabel()->text(), "General");
  EXPECT_EQ(screen->sectionPage()->titleLabel()->font().pixelSize(), 22);
  EXPECT_EQ(groupOrder(screen).size(), 8);
  // Each group in its section, the experiments under the diagnostics section.
  const auto in = [&](int section, const char* key) {
    // Looks through the whole depth of the section, so a key may sit in a nested card. Both
    // widgets must exist: neither lookup is checked for null here.
    return screen->findChild<QWidget*>(QStringLiteral("general-section-") + QString::number(section))
        ->isAncestorOf(screen->findChild<QWidget*>(key));
  };
  EXPECT_TRUE(in(1, "settings-connection"));
  EXPECT_TRUE(in(2, "mixed-port-tile"));
  EXPECT_TRUE(in(2, "restart-note"));
  EXPECT_TRUE(in(4, "show-throughput-switch"));
  EXPECT_TRUE(in(8, "geoip-card"));
  EXPECT_TRUE(in(10, "diagnostics-stand-in"));
  EXPECT_TRUE(in(10, "settings-experiments"));
  const QWidget* diag = screen->findChild<QWidget*>("diagnostics-stand-in");
  const QWidget* experiments = screen->findChild<QWidget*>("settings-experiments");
  // Measures the gap from the lower edge of the diagnostics widget, hence the point at its height,
  // to the upper edge of the experiments. Both are mapped to the screen, since positions relative
  // to different parents can't be subtracted.
  EXPECT_GE(experiments->mapTo(screen, QPoint()).y() - diag->mapTo(screen, QPoint(0, diag->height())).y(), 22);
  // The captions are upper-cased.
  EXPECT_EQ(screen->findChild<SettingsSectionCaption*>("general-section-title")->text(), "CONNECTION");
  EXPECT_EQ(experiments->findChild<SettingsSectionCaption*>()->text(), "EXPERIMENTAL FEATURES");
}

TEST_F(GeneralSettingsScreenTest, TheConnectionCardFollowsAutostartSupportAndRights) {
  struct Case {
    bool supported;
    bool admin;
  };
  // Support decides whether the autostart switch exists at all, rights only whether it is enabled.
  // That is why the unsupported case runs with rights: the switch must be missing even then.
  for (const Case c : {Case{false, true}, Case{true, true}, Case{true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.supported << c.admin);
    SettingsWindow window(core, clock);
    // Both flags are set before the route is opened, so the card is already built from them and no
    // model notification is needed.
    window.state->autostartSupported = c.supported;
    window.state->isAdministrator = c.admin;
    window.open(QSize(1280, 900), "/settings/general");
    auto* card = window.onTop<QWidget>("settings-connection");
    ASSERT_NE(card, nullptr);
    auto* autostart = card->findChild<SettingsSwitchTile*>("autostart-switch");
    auto tiles = card->findChildren<SettingsSwitchTile*>();
    if (!c.supported) {
      EXPECT_EQ(autostart, nullptr);
      ASSERT_FALSE(tiles.isEmpty());
      // With no autostart switch the auto-connect switch moves up to be the first tile of the
      // card.
      EXPECT_EQ(tiles.front()->objectName(), "auto-connect-switch");
      continue;
    }
    ASSERT_NE(autostart, nullptr);
    // Without rights the switch stays visible but disabled, and its subtitle gives the reason in
    // place of the usual description.
    EXPECT_EQ(autostart->isEnabled(), c.admin);
    EXPECT_EQ(autostart->subtitleText(),
              c.admin ? "Launches Vexo Zavira automatically when you log in (elevated \u00b7 no UAC prompt)."
                      : "Requires administrator rights to register the Task Scheduler entry.");
  }
}

TEST_F(GeneralSettingsScreenTest, RefusedSwitchesAreLoggedKeepTheirPlaceAndNeverReachTheLoop) {
  struct Case {
    const char* key;
    std::int32_t call;
    const char* line;
  };
  // Each case ties a switch to the core call it makes and to the start of the log line its failure
  // leaves. Only the start is compared, because the error text follows it.
  for (const Case c :
       {Case{"experiment-auto-servers", bridge::id::set_experiment_auto_select,
             "Settings: \u00ab\u0410\u0432\u0442\u043e\u00bb switch: "},
        Case{"experiment-ai-via-comss", bridge::id::set_experiment_ai_via_comss, "Settings: AI-via-Comss switch: "},
        Case{"experiment-corporate", bridge::id::set_experiment_corporate_connections,
             "Settings: corporate networks switch: "},
        Case{"auto-connect-switch", bridge::id::set_auto_connect_on_launch, "Settings: auto-connect switch: "}}) {
    SCOPED_TRACE(c.key);
    SettingsWindow window(core, clock);
    window.open(QSize(1280, 900), "/settings/general");
    // The failure is set before the click that triggers the call. Its text holds a web address on
    // purpose, so that the check on the log line below has something to find if addresses were let
    // through.
    core.fail(c.call, bridge::WgError{bridge::WgError::Clash{"refused by https://core.example/x"}});
    auto* tile = window.onTop<SettingsSwitchTile>(c.key);
    ASSERT_NE(tile, nullptr);
    EXPECT_FALSE(tile->value());
    tile->click();
    // The core's answer arrives through the event loop, so the test waits for the log line instead
    // of reading it right after the click.
    ASSERT_TRUE(runUntil([&] { return !window.logs.empty(); }));
    // One click makes one call: a refused change is not tried again.
    EXPECT_EQ(core.calls(c.call), 1);
    const QString line = QString::fromStdString(window.logs.back());
    EXPECT_TRUE(line.startsWith(QString::fromUtf8(c.line))) << line.toStdString();
    EXPECT_FALSE(line.contains("core.example")) << line.toStdString();
    // Runs what is still queued before the last look, so that a late update of the switch would be
    // seen. The tile is then found again by its key, not through the pointer taken before the
    // click.
    app::testing::runPending();
    EXPECT_FALSE(window.onTop<SettingsSwitchTile>(c.key)->value());
    // `core` outlives this pass's window, so the failing answer is replaced before the next case
    // starts.
    core.answerNothing(c.call);
  }
}

TEST_F(GeneralSettingsScreenTest, AnAcceptedSwitchMovesWhenTheModelNotifies) {
  SettingsWindow window(core, clock);
  window.open(QSize(1280, 900), "/settings/general");
  window.onTop<SettingsSwitchTile>("experiment-ai-via-comss")->click();
  // Waits for the model first and for the tile second: the switch moves because the model has
  // changed, not because it was clicked. A single wait on the tile would not tell the two apart.
  ASSERT_TRUE(runUntil([&] { return window.state->experimentAiViaComss; }));
  ASSERT_TRUE(runUntil([&] { return window.onTop<SettingsSwitchTile>("experiment-ai-via-comss")->value(); }));
  EXPECT_TRUE(window.logs.empty());
}

TEST_F(GeneralSettingsScreenTest, WhereCorporateConnectionsAreWithheldTheExperimentsEndWithTheAiSwitch) {
  // The setting is made through a free function and not through this window, so it must be in
  // place before the route opens and be put back by the test.
  shell::setRegionBlocksCorporate(true);
  SettingsWindow window(core, clock);
  window.open(QSize(1280, 900), "/settings/general");
  // Put back before the first ASSERT, because a failed ASSERT returns from the test at once and
  // would leave the setting on for the tests that follow. The group has been built by now and is
  // not affected.
  shell::setRegionBlocksCorporate(false);
  auto* group = window.onTop<QWidget>("settings-experiments");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->findChild<QWidget*>("experiment-corporate"), nullptr);
  const auto tiles = group->findChildren<SettingsSwitchTile*>();
  ASSERT_EQ(tiles.size(), 2);
  EXPECT_EQ(tiles.back()->objectName(), "experiment-ai-via-comss");
}

TEST_F(GeneralSettingsScreenTest, TheUpdatesGroupStandsOnlyWithAnUpdateController) {
  {
    // The inner block destroys this window before the second one is opened, so the two never exist
    // side by side on the same core.
    SettingsWindow window(core, clock);
    window.open(QSize(1280, 900), "/settings/general");
    EXPECT_EQ(window.onTop<QWidget>("settings-updates"), nullptr);
    EXPECT_NE(window.onTop<QWidget>("settings-experiments"), nullptr);
  }
  SettingsWindow window(core, clock);
  QTemporaryDir dir;
  std::vector<QString> written;
  UpdateControllerOptions options;
  // The path lies in a new temporary directory, so no saved state is there to be read and the
  // controller starts from its defaults. This is why the switch is expected to be on further down.
  options.stateFile = std::filesystem::path(dir.path().toStdString()) / "update_state.json";
  options.clock = clock;
  options.log = [](const std::string&) {};
  // Takes the place of the file write: the text is kept in memory and the returned future is
  // already fulfilled, so saving the preference completes without touching the disk.
  options.writeText = [&written](const std::filesystem::path&, const QString& text) {
    written.push_back(text);
    bridge::Promise<void> done;
    done.set_value();
    return done.future();
  };
  auto updates = std::make_shared<UpdateController>(std::move(options));
  // The controller goes into the scope before the route is opened, since the page decides while
  // filling its slots whether the group is shown.
  window.scope.provide(updates);
  window.open(QSize(1280, 900), "/settings/general");
  auto* group = window.onTop<QWidget>("settings-updates");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->findChild<SettingsSectionCaption*>()->text(), "UPDATES");
  auto* check = group->findChild<SettingsSwitchTile*>("update-check-enabled");
  ASSERT_NE(check, nullptr);
  EXPECT_TRUE(check->value());
  check->click();
  ASSERT_TRUE(runUntil([&] { return !updates->prefs().checkEnabled; }));
  // The lookup is repeated on each turn and checked for null, so the wait also holds if the tile
  // is replaced while the page updates.
  ASSERT_TRUE(runUntil([&] {
    auto* tile = window.onTop<SettingsSwitchTile>("update-check-enabled");
    return tile && !tile->value();
  }));
  // Above the experiments, 22 apart.
  const QWidget* updatesGroup = window.onTop<QWidget>("settings-updates");
  const QWidget* experiments = window.onTop<QWidget>("settings-experiments");
  QWidget* screen = window.onTop<GeneralSettingsScreen>();
  EXPECT_GE(experiments->mapTo(screen, QPoint()).y() -
                updatesGroup->mapTo(screen, QPoint(0, updatesGroup->height())).y(),
            22);
}

TEST_F(GeneralSettingsScreenTest, TheMixedPortCheck) {
  const auto catalogue = ::vexo::app::testing::testCatalogue();
  const auto& t = *catalogue;
  struct Case {
    const char* text;
    std::optional<int> port;
    const char* error;
  };
  // The cases sit on both sides of each limit: 1 and 65535 pass, 0 and 65536 do not. "-5" reads as
  // an integer and so gets the range error, while "80a" and the empty text are no integers at all.
  // The spaces around 8080 show the trimming.
  for (const Case c : {Case{" 8080 ", 8080, nullptr}, Case{"1", 1, nullptr}, Case{"65535", 65535, nullptr},
                       Case{"0", std::nullopt, "Out of range \u2014 use 1..65535"},
                       Case{"65536", std::nullopt, "Out of range \u2014 use 1..65535"},
                       Case{"-5", std::nullopt, "Out of range \u2014 use 1..65535"},
                       Case{"80a", std::nullopt, "Must be an integer"}, Case{"", std::nullopt, "Must be an integer"}}) {
    SCOPED_TRACE(c.text);
    const MixedPortCheck check = checkMixedPortText(t, c.text);
    EXPECT_EQ(check.port, c.port);
    // A null `error` in a case means that no error is expected; both sides then become an empty
    // string and compare equal.
    EXPECT_EQ(check.error.value_or(QString()), c.error ? QString::fromUtf8(c.error) : QString());
  }
}

TEST_F(GeneralSettingsScreenTest, TheMixedPortDialogKeepsAWrongPortAndSavesARightOne) {
  SettingsWindow window(core, clock);
  window.open(QSize(1280, 900), "/settings/general");
  window.onTop<SettingsTile>("mixed-port-tile")->click();
  // The dialog appears through the event loop, so its field can't be looked up straight after the
  // click on the tile.
  app::testing::runPending();
  auto* field = window.onTop<QLineEdit>("mixed-port-field");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->text(), "7890");
  // 99999 is an integer above 65535, so saving must show the range error and leave the dialog
  // open; the next lines go on typing into the same field.
  field->setText("99999");
  window.onTop<QPushButton>("dialog-save")->click();
  EXPECT_EQ(window.onTop<QLabel>("mixed-port-error")->text(), "Out of range \u2014 use 1..65535");
  field->setText(" 8081 ");
  window.onTop<QPushButton>("dialog-save")->click();
  ASSERT_TRUE(runUntil([&] { return window.state->mixedProxyPort == 8081; }));
  // One call after two clicks on save: the rejected port never got as far as the core.
  EXPECT_EQ(core.calls(bridge::id::set_mixed_port), 1);
  // The tile's value label follows the model and may lag behind it, so it is awaited separately
  // and looked up on each turn.
  ASSERT_TRUE(runUntil([&] {
    auto* value = window.onTop<QLabel>("mixed-port-value");
    return value && value->text() == "8081";
  }));
}

// ---- GeoIP card ----

struct CardHost {
  // `calls()` runs while `downloader` is still being built. It only stores `this`, and the order
  // of the members sees to it that `window` and `download` exist by then. In the destructor the
  // downloader goes first, before the window that owns the card.
  explicit CardHost(FakeCoreApi& core, std::shared_ptr<app::testing::ManualClock> clock)
      : window(core, clock), downloader(shell::CountryDatabaseFiles{}, calls(), clock) {
    card = new GeoIpDatabaseCard(&downloader, window.root, clock);
    window.root->layout()->addWidget(card);
    window.root->resize(640, 400);
    window.root->show();
  }
  shell::CountryDatabaseCalls calls() {
    shell::CountryDatabaseCalls c;
    // Each download gets a new promise, which replaces the last one. The future stays pending
    // until the test sets a result or an error on `download`, which holds the card in its busy
    // state for as long as the test needs.
    c.download = [this](shell::CountryDatabaseDownloader&) {
      download.emplace();
      return download->future();
    };
    return c;
  }
  // A missing label gives an empty string, just as an empty label does. A check that a text lacks
  // something therefore needs a second one that the text is not empty.
  QString text(const char* key) const {
    auto* label = window.root->findChild<QLabel*>(key);
    return label ? label->text() : QString();
  }
  // Looked up on every call because the card deletes its button and makes a new one at each
  // rebuild; a kept pointer would dangle.
  QPushButton* button() const { return window.root->findChild<QPushButton*>("geoip-update"); }
  void settle() { app::testing::runPending(); }

  SettingsWindow window;
  std::optional<bridge::Promise<shell::CountryDatabaseCalls::Bytes>> download;
  shell::CountryDatabaseDownloader downloader;
  GeoIpDatabaseCard* card = nullptr;
};

TEST_F(GeneralSettingsScreenTest, TheGeoIpTextsHelpers) {
  EXPECT_EQ(nonBreaking("5.0 MB · 1 h ago"), QString::fromUtf8("5.0\u00a0MB\u00a0·\u00a01\u00a0h\u00a0ago"));
  const auto catalogue = ::vexo::app::testing::testCatalogue();
  const auto& t = *catalogue;
  const auto now = clock->now();
  using namespace std::chrono;
  struct Case {
    std::chrono::seconds age;
    const char* text;
  };
  // Units are cut down, not rounded: 90 minutes is 1 h, and 47 hours is one full day and so
  // "yesterday", with 48 hours the first to give "2 days ago". The last case puts the time two
  // hours into the future, as after a clock change, and must not show a negative age.
  for (const Case c : {Case{seconds(59), "just now"}, Case{minutes(1), "1 min ago"}, Case{minutes(59), "59 min ago"},
                       Case{minutes(90), "1 h ago"}, Case{hours(23), "23 h ago"}, Case{hours(47), "yesterday"},
                       Case{hours(48), "2 days ago"}, Case{-hours(2), "just now"}}) {
    EXPECT_EQ(relativeAgeText(t, now - c.age, now), c.text) << c.age.count();
  }
  // 50 of 200 is 25 percent. 300 of 200 would be 150 and is held at 100; -3 of 200 would be -1.5
  // and is held at 0.
  EXPECT_EQ(downloadPercent(50, 200), 25);
  EXPECT_EQ(downloadPercent(300, 200), 100);
  EXPECT_EQ(downloadPercent(-3, 200), 0);
}

TEST_F(GeneralSettingsScreenTest, TheGeoIpCardStates) {
  {
    CardHost host(core, clock);
    EXPECT_EQ(host.text("geoip-subtitle"), "Database for finding the country of an IP address.\nNot loaded yet");
    EXPECT_TRUE(host.button()->text().endsWith("Update"));
    EXPECT_TRUE(host.button()->isEnabled());
    EXPECT_EQ(host.text("geoip-error"), QString());
    EXPECT_TRUE(host.text("geoip-attribution").contains("CC-BY 4.0"));
  }
  {
    CardHost host(core, clock);
    // With no update time the line ends after the size. 5242880 bytes are 5 × 1024 × 1024, hence
    // "5.0 MB".
    host.downloader.recordInstalled(std::nullopt, 5242880, shell::CountryDatabaseSource::bundled);
    host.settle();
    EXPECT_TRUE(host.text("geoip-subtitle").endsWith(QString::fromUtf8("Bundled with the app \u00b7 5.0\u00a0MB")))
        << host.text("geoip-subtitle").toStdString();
  }
  // The ages are all written in minutes, 47 hours as 47 * 60, because the elements of the braced
  // list must have one common type for the loop to compile.
  for (const auto& [age, text] :
       {std::pair{std::chrono::minutes(90), "1\u00a0h\u00a0ago"}, std::pair{std::chrono::minutes(47 * 60), "yesterday"},
        std::pair{std::chrono::minutes(48 * 60), "2\u00a0days\u00a0ago"}}) {
    CardHost host(core, clock);
    host.downloader.recordInstalled(clock->now() - age, 2048, shell::CountryDatabaseSource::cached);
    host.settle();
    // The size and the age hold non-breaking spaces inside, while the spaces around the dots are
    // ordinary ones. The line can thus wrap between its parts but not within "2.0 KB" or "1 h
    // ago".
    EXPECT_TRUE(host.text("geoip-subtitle")
                    .endsWith(QString::fromUtf8("Updated \u00b7 2.0\u00a0KB \u00b7 ") + QString::fromUtf8(text)))
        << host.text("geoip-subtitle").toStdString();
  }
}

TEST_F(GeneralSettingsScreenTest, TheGeoIpCardDuringADownloadAndAfterACancel) {
  CardHost host(core, clock);
  // The click starts `update()`, which calls the host's download function and then waits on its
  // promise, so the downloader stays busy through the checks below.
  host.button()->click();
  host.settle();
  ASSERT_TRUE(host.downloader.busy());
  auto* bar = host.window.root->findChild<QProgressBar*>("geoip-progress");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->maximum(), 0) << "indeterminate while the length is unknown";
  EXPECT_EQ(host.text("geoip-progress-text"), QString::fromUtf8("Downloading\u2026 0 B"));
  EXPECT_TRUE(host.button()->text().endsWith("Cancel"));
  host.downloader.setProgress(50, 200);
  host.downloader.setCurrentMirror("github");
  host.settle();
  EXPECT_EQ(host.text("geoip-progress-text"), QString::fromUtf8("Downloading\u2026 50 B / 200 B (25%)"));
  // The bar runs from 0 to 1000, so 50 of 200 stands at 250 although the text says 25%. It is
  // looked up anew, as the progress change has replaced the earlier bar.
  EXPECT_EQ(host.window.root->findChild<QProgressBar*>("geoip-progress")->value(), 250);
  EXPECT_EQ(host.text("geoip-mirror"), "Mirror: github");
  // The same button now cancels, because the downloader is busy. This only records the request:
  // the download ends when its promise is settled, which the test does next with the cancellation
  // error.
  host.button()->click();
  EXPECT_TRUE(host.downloader.cancelRequested());
  host.download->set_error(std::make_exception_ptr(shell::CountryDatabaseCancelled()));
  ASSERT_TRUE(runUntil([&] { return !host.downloader.busy(); }));
  host.settle();
  EXPECT_EQ(host.text("geoip-error"), "Update cancelled.");
  EXPECT_TRUE(host.button()->text().endsWith("Update"));
  EXPECT_EQ(host.window.root->findChild<QProgressBar*>("geoip-progress"), nullptr);
}

TEST_F(GeneralSettingsScreenTest, TheGeoIpCardHidesAddressesInAFailure) {
  CardHost host(core, clock);
  host.button()->click();
  host.settle();
  // The message holds both a host name and a value in the query, so the two checks below show that
  // neither part of the address reaches the label.
  host.download->set_error(std::make_exception_ptr(
      shell::CountryDatabaseNetworkError("connect to https://mirror.example/db?k=s3cret failed")));
  ASSERT_TRUE(runUntil([&] { return !host.downloader.busy(); }));
  host.settle();
  const QString error = host.text("geoip-error");
  // Guards the two checks after it, which would also pass if the error label were empty or
  // missing.
  EXPECT_FALSE(error.isEmpty());
  EXPECT_FALSE(error.contains("s3cret")) << error.toStdString();
  EXPECT_FALSE(error.contains("mirror.example")) << error.toStdString();
}

TEST_F(GeneralSettingsScreenTest, WithoutADownloaderTheCardIsNotLoadedAndItsButtonIsOff) {
  SettingsWindow window(core, clock);
  // The card is given a parent, so it builds its content in the constructor; the null downloader
  // must be handled there already.
  auto* card = new GeoIpDatabaseCard(nullptr, window.root, clock);
  window.root->layout()->addWidget(card);
  window.root->show();
  EXPECT_FALSE(window.root->findChild<QPushButton*>("geoip-update")->isEnabled());
  EXPECT_TRUE(window.root->findChild<QLabel*>("geoip-subtitle")->text().endsWith("Not loaded yet"));
}

TEST_F(GeneralSettingsScreenTest, Screenshots) {
  EXPECT_EQ(SettingsWindow::grabRoute<SettingsWindow>("settings-general", "/settings/general", core, clock,
                                                      [](SettingsWindow& w) {
                                                        w.state->autostartSupported = true;
                                                        w.generalOptions.diagnosticsSection = [](QWidget* parent) {
                                                          return new DiagnosticsSection(parent);
                                                        };
                                                      })
                .size(),
            4);
  // The card only points to its downloader, so the downloaders are kept outside the callback,
  // which returns before the picture is taken. Holding them by `unique_ptr` keeps their addresses
  // fixed when the vector grows.
  std::vector<std::unique_ptr<shell::CountryDatabaseDownloader>> downloaders;
  EXPECT_EQ(SettingsWindow::grabRoute<SettingsWindow>(
                "settings-geoip-card", "/", core, clock,
                [&](SettingsWindow& w) {
                  downloaders.push_back(std::make_unique<shell::CountryDatabaseDownloader>(
                      shell::CountryDatabaseFiles{}, shell::CountryDatabaseCalls{}, clock));
                  downloaders.back()->recordInstalled(clock->now() - std::chrono::minutes(90), 5242880,
                                                      shell::CountryDatabaseSource::cached);
                  downloaders.back()->setCurrentMirror("github");
                  // The route's own view is hidden so that only the card is in the picture.
                  w.router->view()->hide();
                  w.root->layout()->addWidget(new GeoIpDatabaseCard(downloaders.back().get(), w.root, clock));
                  // The expanding spacer takes the spare height, so the card keeps its natural
                  // height at the top instead of being stretched.
                  w.root->layout()->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
                })
                .size(),
            4);
}

}  // namespace
}  // namespace vexo::app::settings
