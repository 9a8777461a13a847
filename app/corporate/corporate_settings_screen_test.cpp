/*
 * Checks the corporate connection editor at two levels. The state and form tests call the opening,
 * the record builder and the group helpers directly, with no window. The screen tests put a real
 * screen into a window, press its widgets by object name and look at the state, the labels, the
 * router's location and the calls that reached the fake controller. Those calls stay unanswered
 * until the test settles their promises, which is how the busy, failed and finished phases are
 * held apart. Fill the fake's fields before the screen opens, and let the event loop run after
 * each answer before looking at the result.
 */
#include "app/corporate/corporate_settings_screen.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <array>
#include <map>
#include <memory>
#include <vector>

#include "app/common/app_dropdown_button.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/corporate/corporate_test_support.hpp"
#include "app/common/form_controls.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/shell/ui_log_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::corporate {
namespace corporate_settings_screen_test {

using testing::ensureQtApp;
using testing::runPending;

// 43 letters and the closing "=" make the 44 base64 characters the pin check asks for, so this pin
// passes the check on its form.
const QString kPin = QStringLiteral("pin-sha256:") + QString(43, QLatin1Char('Q')) + QStringLiteral("=");

// The five controller calls, answered by the test.
struct FakeController {
  // The screen gets pointers into this map, not copies. Erasing an entry ends the life of the
  // record behind such a pointer, so a test that erases one must let the screen look the id up
  // again.
  std::map<std::string, CorporateConnection> stored;
  std::set<std::string> switchedOn;
  bool passwordSaved = false;
  // One call of saveConnection. Its promise is kept here unsettled, so the save stays in progress
  // until the test sets a value or an error.
  struct Save {
    CorporateConnection record;
    std::optional<std::string> password;
    bridge::Promise<void> answer;
  };
  std::vector<Save> saves;
  // Grows in step with groupAnswers: entry n here is the record whose answer is promise n there.
  // The newest load is at the back of both.
  std::vector<CorporateConnection> groupLoads;
  std::vector<bridge::Promise<std::vector<bridge::CorpSelectOption>>> groupAnswers;
  // The screen's listener, empty until a screen has been built on this backend. A second screen on
  // the same fake would replace it, so a test uses one fake for one screen.
  std::function<void()> changed;

  // The functions hold `this`, so the fake must stay at its address and outlive the calls of the
  // screen that got them.
  CorporateSettingsBackend backend() {
    return {.profileById = [this](const std::string& id) -> const CorporateConnection* {
              const auto it = stored.find(id);
              return it == stored.end() ? nullptr : &it->second;
            },
            .hasSavedPassword =
                [this](std::string) {
                  // Settled before it is returned, with the flag as it is at the time of the call.
                  // A test therefore sets passwordSaved before it opens the screen; a later change
                  // is not seen by an answer already given.
                  bridge::Promise<bool> p;
                  p.set_value(passwordSaved);
                  return p.future();
                },
            .isSwitchedOn = [this](const std::string& id) { return switchedOn.contains(id); },
            .saveConnection =
                [this](CorporateConnection record, std::optional<std::string> password) {
                  // The promise must be in the vector before its future is taken, because the test
                  // later answers that stored promise.
                  saves.push_back({std::move(record), std::move(password), {}});
                  return saves.back().answer.future();
                },
            .loadGroups =
                [this](CorporateConnection record) {
                  groupLoads.push_back(std::move(record));
                  groupAnswers.emplace_back();
                  return groupAnswers.back().future();
                },
            .listen = [this](QObject*, std::function<void()> fn) { changed = std::move(fn); }};
  }
};

// A record that passes the full check as it stands. Its values differ from those of a new
// connection where a test needs to tell them apart: 120 seconds instead of the 300 a new form
// shows, and a start-up switch that is on together with the remembered password it needs.
CorporateConnection storedConnection() {
  CorporateConnection c;
  c.id = "c1";
  c.name = "Office";
  c.serverUrl = "https://vpn.example.com";
  c.username = "ann";
  c.rememberPassword = true;
  c.autoConnect = true;
  c.userNets = {"10.0.0.0/8"};
  c.reconnectTimeoutSecs = 120;
  c.createdAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  return c;
}

std::shared_ptr<const texts::AppLocalizations> english() {
  return std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue());
}

// A window with the English texts, the light theme and a router; the
// screen sits in it at the given size.
struct ScreenRig {
  // Prepares the surroundings and the options but builds no screen, so that a test can still fill
  // the controller and change the options before open(). With `pushed`, the router starts at the
  // connection's detail and has the settings on top, which gives the screen something to go back
  // to; otherwise it starts at "/".
  explicit ScreenRig(std::optional<std::string> id, QSize size = {1280, 720}, bool pushed = false) {
    ensureQtApp();
    shell::provideLocalizedTexts(&window, english());
    shell::installTheme(&window, shell::lightAppTheme(shell::AppAccent::mint, shell::AppDensity::standard, {}));
    shell::RouterConfig config;
    // The routes build empty widgets because the tests look at the router's location and not at
    // its pages. The screen under test sits in the window beside the router, not inside it.
    for (const char* path : {"/", "/tunnels", "/corporate/:id", "/corporate/:id/settings", "/corporate/new"})
      config.routes.push_back(
          shell::RouteDef{QString::fromLatin1(path), {}, {}, [](const shell::RouteState&) { return new QWidget; }, {}});
    config.initialLocation = pushed ? QStringLiteral("/corporate/c1") : QStringLiteral("/");
    router = std::make_unique<shell::Router>(std::move(config));
    if (pushed) (void)router->push(QStringLiteral("/corporate/c1/settings"));
    shell::setPageRouter(&window, router.get());
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    window.resize(size);
    options.connectionId = std::move(id);
    // The tests look at the scroll bar after a few turns of the event loop and do not wait out the
    // 200 ms of the motion.
    options.scroll.reducedMotion = true;
    // A fixed time, later than the stored record's 1700000000, so that a creation time taken from
    // the clock could not pass for the stored one.
    options.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)); };
    // Looks up `pick` when the button is pressed, so a test may replace it after the rig is built.
    options.pickCertificate = [this](QWidget*) { return pick(); };
  }
  // The window must be shown before anything is checked, since isVisible() is false for the
  // children of a hidden window. The run of the event loop lets the saved-password answer reach
  // the state.
  CorporateSettingsScreen* open() {
    options.backend = controller.backend();
    screen = new CorporateSettingsScreen(options);
    window.layout()->addWidget(screen);
    window.show();
    runPending();
    return screen;
  }
  // Gives nullptr when no such widget exists, but also finds hidden ones. Parts of the form are
  // built anew as the state changes, so look a widget up again after an action instead of keeping
  // its pointer.
  template <class W>
  W* find(const char* name) const {
    return screen->findChild<W*>(QString::fromLatin1(name));
  }
  // Replaces the field's text. In a one-line field the keys overwrite the selection; an empty text
  // sends no keys, so Backspace is needed to delete what is selected. A field of several lines
  // gets its text set whole.
  void type(const char* field, const QString& text) {
    if (auto* line = find<QLineEdit>(field)) {
      line->selectAll();
      QTest::keyClicks(line, text);
      if (text.isEmpty()) QTest::keyClick(line, Qt::Key_Backspace);
    } else if (auto* lines = find<QPlainTextEdit>(field)) {
      lines->setPlainText(text);
    }
    runPending();
  }
  // Empty both when the error label is missing and when it is hidden: either way the user sees no
  // error. A misspelt field name therefore also reads as "no error".
  QString errorOf(const char* field) const {
    auto* label = screen->findChild<QLabel*>(QString::fromLatin1(field) + QStringLiteral("-error"));
    return label && label->isVisible() ? label->text() : QString();
  }
  // ASSERT_NE leaves only this helper when the button is missing; the test itself goes on, marked
  // as failed. A click on a disabled button does nothing, which the save test relies on.
  void click(const char* name) {
    auto* button = find<QAbstractButton>(name);
    ASSERT_NE(button, nullptr) << name;
    QTest::mouseClick(button, Qt::LeftButton);
    runPending();
  }

  // Members are built in the order of their declaration, before the constructor's body runs. A
  // QWidget needs the application to exist, so this member must stay above `window`.
  struct AppFirst {
    AppFirst() { ensureQtApp(); }
  } appFirst;
  // By default the user closes the file dialog without a choice: a finished future with no file.
  std::function<bridge::Future<std::optional<PickedCertificateFile>>()> pick = [] {
    bridge::Promise<std::optional<PickedCertificateFile>> p;
    p.set_value(std::nullopt);
    return p.future();
  };
  QWidget window;
  std::unique_ptr<shell::Router> router;
  FakeController controller;
  CorporateSettingsScreen::Options options;
  // Not owned here: adding the screen to the window's layout makes it the window's child, and the
  // window deletes it.
  CorporateSettingsScreen* screen = nullptr;
};

TEST(CorporateSettingsState, OpensFromTheStoredConnection) {
  CorporateConnection c = storedConnection();
  // The record still has autoConnect on, so the state's false below comes from the opening and not
  // from the record.
  c.rememberPassword = false;  // the start-up switch needs the password
  c.userAgent = "AnyConnect Linux";
  c.userDomains = {"corp.example", "intra.example"};
  // The text between the markers is not base64, so no certificate can be parsed from it and no
  // name found. The opening must still keep the block, or the next save would drop it from the
  // record.
  c.caPem = "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n";
  const auto s = CorporateSettingsState::opening(std::string("c1"), &c, [] { return std::string("unused"); });
  EXPECT_EQ(s.editedId, "c1");
  EXPECT_FALSE(s.autoConnect);
  EXPECT_EQ(s.reconnectText, "120");
  EXPECT_EQ(s.domainsText, "corp.example\nintra.example");
  EXPECT_TRUE(s.adminExpanded);
  EXPECT_TRUE(s.passwordText.isEmpty());
  // A certificate that no longer reads is still held, without a name.
  EXPECT_TRUE(s.caPem);
  EXPECT_FALSE(s.caName);

  // Without a stored record the fields take the form's own defaults, and the administrators'
  // section stays closed because it has nothing to show.
  const auto fresh = CorporateSettingsState::opening(std::nullopt, nullptr, [] { return std::string("n1"); });
  EXPECT_EQ(fresh.editedId, "n1");
  EXPECT_EQ(fresh.reconnectText, "300");
  EXPECT_TRUE(fresh.allowLocalLan);
  EXPECT_TRUE(fresh.claimGatewayDomain);
  EXPECT_FALSE(fresh.adminExpanded);
}

TEST(CorporateSettingsState, NewIdsAreFreshVersion4Uuids) {
  const std::string a = newCorporateConnectionId(), b = newCorporateConnectionId();
  EXPECT_NE(a, b);
  // The 4 that opens the third group is the version. The fourth group opens with 8, 9, a or b
  // because its two highest bits are fixed to 10.
  const QRegularExpression uuid4(
      QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
  EXPECT_TRUE(uuid4.match(QString::fromStdString(a)).hasMatch()) << a;
}

TEST(CorporateSettingsForm, ASaveChecksEveryFieldAndAGroupLoadOnlyItsThree) {
  // The name stays empty, so together with the three texts set below four checks fail. The
  // reconnect field passes with its default of 300.
  auto s = CorporateSettingsState::opening(std::nullopt, nullptr, [] { return std::string("n1"); });
  s.serverText = QStringLiteral("http://vpn.example.com");
  s.userAgentText = QStringLiteral("anyconnect");
  s.netsText = QStringLiteral("10.0.0.256");
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(5));
  const BuiltProfile saved = buildProfileFromForm(s, true, nullptr, now);
  EXPECT_FALSE(saved.record);
  EXPECT_EQ(saved.firstFailed, CorporateField::name);
  EXPECT_EQ(s.fieldErrors.size(), 4u);  // name, server, nets, userAgent
  EXPECT_TRUE(s.adminExpanded) << "the user agent's section opens to show its error";

  // The group load keeps the errors of the fields it does not check.
  s.serverText = QStringLiteral("vpn.example.com");
  // Server and user agent are right now and the empty pin is allowed, so the load's three checks
  // pass although name and nets are still wrong.
  s.userAgentText.clear();
  const BuiltProfile load = buildProfileFromForm(s, false, nullptr, now);
  ASSERT_TRUE(load.record);
  EXPECT_TRUE(s.fieldErrors.contains(CorporateField::name));
  EXPECT_TRUE(s.fieldErrors.contains(CorporateField::nets));
  EXPECT_FALSE(s.fieldErrors.contains(CorporateField::server));
  // The load does not read the reconnect field, which says 300. The number is the one a fresh
  // CorporateConnection starts with, as no stored record lies below this form.
  EXPECT_EQ(load.record->reconnectTimeoutSecs, 600);
  EXPECT_TRUE(load.record->userNets.empty());
  EXPECT_EQ(load.record->createdAt, now);

  // A save replaces all errors.
  s.nameText = QStringLiteral(" Office ");
  s.netsText = QStringLiteral("10.0.0.1");
  s.groupText = QStringLiteral("  ");
  s.autoConnect = true;  // without a remembered password it stays off
  const BuiltProfile ok = buildProfileFromForm(s, true, nullptr, now);
  ASSERT_TRUE(ok.record);
  EXPECT_TRUE(s.fieldErrors.empty());
  EXPECT_EQ(ok.record->id, "n1");
  EXPECT_EQ(ok.record->name, "Office");
  EXPECT_EQ(ok.record->serverUrl, "https://vpn.example.com");
  EXPECT_EQ(ok.record->userNets, std::vector<std::string>{"10.0.0.1/32"});
  EXPECT_EQ(ok.record->group, std::nullopt);
  EXPECT_EQ(ok.record->serverPin, std::nullopt);
  EXPECT_EQ(ok.record->userAgent, std::nullopt);
  EXPECT_EQ(ok.record->reconnectTimeoutSecs, 300);
  EXPECT_FALSE(ok.record->autoConnect);
}

TEST(CorporateSettingsForm, TheRecordStartsFromTheControllersCurrentCopy) {
  const CorporateConnection atOpen = storedConnection();
  auto s = CorporateSettingsState::opening(std::string("c1"), &atOpen, newCorporateConnectionId);
  CorporateConnection current = atOpen;
  // Differs from the 1700000000 in the copy kept at the opening, and the clock passed below is the
  // epoch. Only the controller's copy can give 42.
  current.createdAt = std::chrono::system_clock::time_point(std::chrono::seconds(42));
  const BuiltProfile load = buildProfileFromForm(s, false, &current, {});
  ASSERT_TRUE(load.record);
  EXPECT_EQ(load.record->createdAt, current.createdAt);
  EXPECT_EQ(load.record->reconnectTimeoutSecs, 120) << "the group load keeps the stored number";
  EXPECT_EQ(load.record->userNets, atOpen.userNets);
}

TEST(CorporateSettingsForm, GroupsOfferedOnceAndTheImpersonationWarning) {
  const std::vector<bridge::CorpSelectOption> groups = {
      {"staff", "Staff"}, {"", "Nameless"}, {"staff", "Again"}, {"ops", "Ops"}};
  // The entry with the empty name goes, and of the two "staff" entries the first one stays with
  // its label, "Staff" and not "Again".
  EXPECT_EQ(offeredGroups(groups), (std::vector<bridge::CorpSelectOption>{{"staff", "Staff"}, {"ops", "Ops"}}));
  const auto en = english();
  const bridge::CorpFailure untrusted{bridge::CorpFailure::UntrustedCertificate{kPin.toStdString()}};
  // The same failure gives two texts. The warning needs the pin used for the load to equal the one
  // the gateway presented; with no pin at the load it is just a certificate that is not trusted
  // yet.
  EXPECT_TRUE(groupFailureText(*en, untrusted, kPin.toStdString()).contains(QStringLiteral("possible impersonation")));
  EXPECT_FALSE(groupFailureText(*en, untrusted, std::nullopt).contains(QStringLiteral("possible impersonation")));
  EXPECT_EQ(groupFailureText(*en, untrusted, std::nullopt), corpFailureText(*en, untrusted).value_or(QString()));
}

TEST(CorporateSettingsScreen, TwoNewScreensHaveTwoIdsAndCancelWritesNothing) {
  // Both rigs are alive at once, each with its own window, router and controller, so the two ids
  // come from two screens open side by side.
  ScreenRig first(std::nullopt);
  first.open();
  ScreenRig second(std::nullopt);
  second.open();
  EXPECT_NE(first.screen->state().editedId, second.screen->state().editedId);
  EXPECT_EQ(first.find<QLabel>("corp-settings-title")->text(), QStringLiteral("New corporate network"));
  first.click("corp-settings-cancel");
  EXPECT_EQ(first.router->currentLocation(), QStringLiteral("/tunnels"));
  EXPECT_TRUE(first.controller.saves.empty());
}

TEST(CorporateSettingsScreen, ErrorsShowUnderTheirFieldsAndGoWithTyping) {
  ScreenRig rig(std::nullopt);
  rig.open();
  rig.type("corp-settings-server", QStringLiteral("http://vpn.example.com"));
  // 29 is the first number below the allowed 30 to 3600. With the empty name this gives three
  // errors at once.
  rig.type("corp-settings-reconnect", QStringLiteral("29"));
  rig.click("corp-settings-save");
  EXPECT_TRUE(rig.controller.saves.empty());
  EXPECT_EQ(rig.errorOf("corp-settings-name"), QStringLiteral("Enter a name"));
  EXPECT_EQ(rig.errorOf("corp-settings-server"), QStringLiteral("Only https:// addresses are supported"));
  EXPECT_EQ(rig.errorOf("corp-settings-reconnect"), QStringLiteral("Enter 30 to 3600 seconds"));
  rig.type("corp-settings-server", QStringLiteral("vpn.example.com"));
  // Typing takes away the error of the edited field alone. The name's error stays until that field
  // is edited or the form is checked again.
  EXPECT_TRUE(rig.errorOf("corp-settings-server").isEmpty());
  EXPECT_FALSE(rig.errorOf("corp-settings-name").isEmpty());
}

TEST(CorporateSettingsScreen, TheFirstFailedFieldIsScrolledToAndTheAdministratorsSectionOpens) {
  ScreenRig rig(std::nullopt, {360, 600});
  rig.open();
  rig.type("corp-settings-server", QStringLiteral("vpn.example.com"));
  rig.type("corp-settings-name", QStringLiteral("Office"));
  // One above the limit of 3600, and the only wrong field, so the scroll must go to the reconnect
  // row.
  rig.type("corp-settings-reconnect", QStringLiteral("3601"));
  auto* scroll = rig.find<QScrollArea>("corp-settings-scroll");
  ASSERT_EQ(scroll->verticalScrollBar()->value(), 0);
  rig.click("corp-settings-save");
  // The scroll is checked after further turns of the event loop, because the press changes the
  // form first and the new rows need their layout.
  runPending();
  runPending();
  EXPECT_GT(scroll->verticalScrollBar()->value(), 0) << "the reconnect row is far below";
  // The failed field is outside the administrators' section, so the section stays closed, and a
  // closed section has no such field at all.
  EXPECT_EQ(rig.find<QLineEdit>("corp-settings-user-agent"), nullptr);

  // Name and user agent both wrong: the name's row is shown, the
  // administrators' section opens.
  rig.type("corp-settings-reconnect", QStringLiteral("300"));
  // The field exists only while the section is open: open it, type the wrong text, close it again.
  // The save must then open it by itself.
  rig.click("corp-settings-admin-toggle");
  rig.type("corp-settings-user-agent", QStringLiteral("curl"));
  rig.click("corp-settings-admin-toggle");
  rig.type("corp-settings-name", QString());
  rig.click("corp-settings-save");
  runPending();
  runPending();
  EXPECT_TRUE(rig.screen->state().adminExpanded);
  ASSERT_NE(rig.find<QLineEdit>("corp-settings-user-agent"), nullptr);
  EXPECT_EQ(rig.errorOf("corp-settings-user-agent"),
            QStringLiteral("Must start with “AnyConnect”, or stay empty for the default"));
  // The name's row near the top of the view again.
  const int nameTop = rig.find<QLineEdit>("corp-settings-name")->mapTo(scroll->viewport(), QPoint(0, 0)).y();
  EXPECT_GE(nameTop, 0);
  EXPECT_LT(nameTop, scroll->viewport()->height() / 3);
}

TEST(CorporateSettingsScreen, SavePathsOfThePassword) {
  struct Case {
    const char* what;
    bool remember;
    QString typed;
    std::optional<std::string> password;
  };
  // The first and the last case both send no password. What separates them is the record's
  // rememberPassword: with true the controller keeps the stored password, with false it removes
  // it.
  for (const Case& c : std::vector<Case>{{"remember, empty field: the stored one stays", true, {}, std::nullopt},
                                         {"remember, typed: the new one, untrimmed", true, " s3cret ", " s3cret "},
                                         {"ask every time: removed", false, {}, std::nullopt}}) {
    ScreenRig rig(std::string("c1"));
    // The record has both rememberPassword and autoConnect on. That is why the autoConnect of the
    // saved record can be compared with c.remember at the end.
    rig.controller.stored["c1"] = storedConnection();
    rig.controller.passwordSaved = true;
    rig.open();
    if (!c.typed.isEmpty()) rig.type("corp-settings-password", c.typed);
    if (!c.remember) {
      rig.find<common::ChoiceSelector>("corp-settings-remember")->choose(1);  // "Ask every time"
      runPending();
      EXPECT_FALSE(rig.screen->state().autoConnect) << c.what;
    }
    rig.click("corp-settings-save");
    ASSERT_EQ(rig.controller.saves.size(), 1u) << c.what;
    const auto& save = rig.controller.saves.front();
    EXPECT_EQ(save.record.rememberPassword, c.remember) << c.what;
    EXPECT_EQ(save.password, c.password) << c.what;
    EXPECT_EQ(save.record.autoConnect, c.remember) << c.what;
  }
}

TEST(CorporateSettingsScreen, AFailingSaveShowsTheMaskedErrorAndEnablesTheButtons) {
  shell::UiLogLines log;
  ScreenRig rig(std::string("c1"));
  rig.controller.stored["c1"] = storedConnection();
  rig.open();
  rig.click("corp-settings-save");
  ASSERT_EQ(rig.controller.saves.size(), 1u);
  EXPECT_FALSE(rig.find<QPushButton>("corp-settings-save")->isEnabled());
  // The first save is still unanswered, so the button is disabled and this press must add no
  // second call.
  rig.click("corp-settings-save");
  EXPECT_EQ(rig.controller.saves.size(), 1u) << "a second press while saving";
  // The message carries an address with a secret in its query. The label and the log line must
  // both show "<url>" in its place.
  rig.controller.saves.front().answer.set_error(
      std::make_exception_ptr(std::runtime_error("keyring at https://vault.example/?t=s3cret refused")));
  runPending();
  auto* error = rig.find<QLabel>("corp-settings-save-error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text(), QStringLiteral("Could not save: keyring at <url> refused"));
  EXPECT_TRUE(rig.find<QPushButton>("corp-settings-save")->isEnabled());
  EXPECT_EQ(log.starting(QStringLiteral("[CorporateSettingsScreen]")),
            QStringList{QStringLiteral("[CorporateSettingsScreen] saving c1 failed: keyring at <url> refused")});
}

TEST(CorporateSettingsScreen, AfterASaveTheScreenGoesToTheDetailOrBack) {
  // Both ways end at "/corporate/c1" with nothing left to go back to. The compact screen pops the
  // settings off the detail below; the wide one goes to the detail's location, which replaces the
  // stack.
  for (const bool compact : {false, true}) {
    ScreenRig rig(std::string("c1"), compact ? QSize(360, 600) : QSize(1280, 720), /*pushed=*/true);
    rig.controller.stored["c1"] = storedConnection();
    rig.open();
    ASSERT_EQ(rig.screen->compact(), compact);
    rig.click("corp-settings-save");
    ASSERT_EQ(rig.controller.saves.size(), 1u);
    // Erased before the answer, so the screen has to finish and leave while its record can no
    // longer be found.
    rig.controller.stored.erase("c1");  // the "not found" text must not flash
    rig.controller.saves.front().answer.set_value();
    runPending();
    EXPECT_TRUE(rig.screen->state().savedOnce);
    EXPECT_EQ(rig.router->currentLocation(), QStringLiteral("/corporate/c1")) << compact;
    EXPECT_EQ(rig.router->canPop(), false) << (compact ? "popped back" : "replaced");
  }
}

TEST(CorporateSettingsScreen, AnUnknownIdShowsNotFoundAndSwitchedOnShowsTheNextTimeLine) {
  ScreenRig missing(std::string("gone"));
  missing.open();
  EXPECT_TRUE(missing.find<QLabel>("corp-settings-not-found")->isVisible());
  EXPECT_FALSE(missing.find<QScrollArea>("corp-settings-scroll")->isVisible());

  ScreenRig on(std::string("c1"));
  on.controller.stored["c1"] = storedConnection();
  on.open();
  EXPECT_EQ(on.find<QLabel>("corp-settings-applies-next-time"), nullptr);
  on.controller.switchedOn.insert("c1");
  // The fake does not report changes by itself: after altering its fields the test calls the
  // screen's listener, as the controller would.
  on.controller.changed();
  runPending();
  ASSERT_NE(on.find<QLabel>("corp-settings-applies-next-time"), nullptr);
  EXPECT_EQ(on.find<QLabel>("corp-settings-title")->text(), QStringLiteral("Office · settings"));
  // Deleted by another screen: the form goes.
  on.controller.stored.clear();
  on.controller.changed();
  runPending();
  EXPECT_TRUE(on.find<QLabel>("corp-settings-not-found")->isVisible());
}

TEST(CorporateSettingsScreen, GroupLoad) {
  ScreenRig rig(std::nullopt);
  rig.open();
  // The name is left empty on purpose. A save would stop at it, but a group load must go through.
  rig.type("corp-settings-name", QString());
  rig.type("corp-settings-server", QStringLiteral("vpn.example.com"));
  rig.type("corp-settings-pin", kPin);
  rig.click("corp-settings-group-load");
  ASSERT_EQ(rig.controller.groupLoads.size(), 1u);
  EXPECT_TRUE(rig.errorOf("corp-settings-name").isEmpty()) << "the load does not check the name";
  // This pointer is used again after the answer, so the button must survive the redraws that
  // follow the load's start and end.
  auto* load = rig.find<common::BusyTextButton>("corp-settings-group-load");
  EXPECT_TRUE(load->busy());
  // Calls the action itself and not the button, so it is the screen's own check for a running load
  // that has to refuse it.
  rig.screen->loadGroupsFromForm();
  EXPECT_EQ(rig.controller.groupLoads.size(), 1u) << "a second press while loading";

  rig.controller.groupAnswers.back().set_value(
      std::vector<bridge::CorpSelectOption>{{"staff", "Staff"}, {"staff", "Staff again"}, {"", "Nameless"}});
  runPending();
  EXPECT_FALSE(load->busy());
  auto* options = rig.find<common::AppDropdownButtonBase>("corp-settings-group-options");
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->count(), 2) << "\"Choose from the list\" and staff once";
  // Index 0 is the "Choose from the list" row, so staff is at 1. The signal is sent by hand in
  // place of the user's click on that entry.
  options->setCurrentIndex(1);
  emit options->activated(1);
  runPending();
  EXPECT_EQ(rig.find<QLineEdit>("corp-settings-group")->text(), QStringLiteral("staff"));

  // Typing in the server field hides the list.
  rig.type("corp-settings-server", QStringLiteral("vpn2.example.com"));
  EXPECT_EQ(rig.find<QWidget>("corp-settings-group-options"), nullptr);
  EXPECT_FALSE(rig.screen->state().groups);

  // The gateway failed to prove the pinned key.
  rig.click("corp-settings-group-load");
  // back() is the promise of the newest load; the earlier one is settled already. The pin inside
  // the error equals the one typed in the pin field, which makes the text the impersonation
  // warning.
  rig.controller.groupAnswers.back().set_error(std::make_exception_ptr(bridge::WgErrorException(bridge::WgError{
      bridge::WgError::Corp{bridge::CorpFailure{bridge::CorpFailure::UntrustedCertificate{kPin.toStdString()}}}})));
  runPending();
  auto* failure = rig.find<QLabel>("corp-settings-group-failure");
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->text().startsWith(QStringLiteral("The server presented the trusted fingerprint")));

  // An empty list.
  rig.click("corp-settings-group-load");
  rig.controller.groupAnswers.back().set_value(std::vector<bridge::CorpSelectOption>{});
  runPending();
  ASSERT_NE(rig.find<QLabel>("corp-settings-group-none"), nullptr);
  EXPECT_EQ(rig.find<QLabel>("corp-settings-group-failure"), nullptr);
}

TEST(CorporateSettingsScreen, TheCertificateRow) {
  ScreenRig rig(std::nullopt);
  std::optional<PickedCertificateFile> next;
  std::exception_ptr fails;
  // Reads `fails` and `next` at each press, so the steps below only change the variables. An error
  // wins over a file and stays set once it is given.
  rig.pick = [&] {
    bridge::Promise<std::optional<PickedCertificateFile>> p;
    if (fails) p.set_error(fails);
    else p.set_value(next);
    return p.future();
  };
  shell::UiLogLines log;
  rig.open();
  EXPECT_EQ(rig.find<QLabel>("corp-settings-ca-name")->text(), QStringLiteral("Not chosen"));
  EXPECT_EQ(rig.find<QWidget>("corp-settings-ca-remove"), nullptr);

  // A certificate without a readable name takes the file's name.
  const QString pem = QStringLiteral("-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n");
  // Only the certificate block gets into the state; the line before it is cut off.
  next = PickedCertificateFile{QStringLiteral("company.pem"), QStringLiteral("junk\n") + pem};
  rig.click("corp-settings-ca-choose");
  EXPECT_EQ(rig.screen->state().caPem, pem.toStdString());
  EXPECT_EQ(rig.find<QLabel>("corp-settings-ca-name")->text(), QStringLiteral("company.pem"));

  next = PickedCertificateFile{QStringLiteral("notes.txt"), QStringLiteral("hello")};
  rig.click("corp-settings-ca-choose");
  EXPECT_EQ(rig.screen->state().caPem, pem.toStdString()) << "the one held before stays";
  EXPECT_EQ(rig.find<QLabel>("corp-settings-ca-message")->text(),
            QStringLiteral("This file holds no certificate in PEM format"));

  // The reason goes to the log, while the user sees the general text. As with the file without a
  // certificate, the one held before is not touched.
  fails = std::make_exception_ptr(CertificateFileError("the file is too big to be a certificate"));
  rig.click("corp-settings-ca-choose");
  EXPECT_EQ(rig.find<QLabel>("corp-settings-ca-message")->text(), QStringLiteral("Could not read the file"));
  EXPECT_EQ(log.starting(QStringLiteral("[CorporateSettingsScreen] reading")),
            QStringList{QStringLiteral(
                "[CorporateSettingsScreen] reading the certificate failed: the file is too big to be a certificate")});

  // Takes away the certificate and the message of the failed attempt together, so the row looks as
  // it did at the start.
  rig.click("corp-settings-ca-remove");
  EXPECT_FALSE(rig.screen->state().caPem);
  EXPECT_EQ(rig.find<QLabel>("corp-settings-ca-message"), nullptr);
  EXPECT_EQ(rig.find<QLabel>("corp-settings-ca-name")->text(), QStringLiteral("Not chosen"));
}

TEST(CorporateSettingsScreen, TheStartUpSwitchNeedsARememberedPasswordAndClearEmptiesThePin) {
  ScreenRig rig(std::string("c1"));
  CorporateConnection c = storedConnection();
  // A stored value that fails the pin check. The form shows it unchanged, and the error comes with
  // the save.
  c.serverPin = "pin-sha256:broken";
  rig.controller.stored["c1"] = c;
  rig.controller.passwordSaved = true;
  rig.open();
  EXPECT_TRUE(rig.find<QCheckBox>("corp-settings-auto-connect")->isEnabled());
  EXPECT_TRUE(rig.find<QLabel>("corp-settings-password-saved")->isVisible());
  // The dots are a placeholder and not text. The field itself stays empty, and that is what tells
  // a save to keep the stored password.
  EXPECT_EQ(rig.find<QLineEdit>("corp-settings-password")->placeholderText(), QStringLiteral("••••••••"));
  // "Ask every time" must switch the start-up connection off and lock it, as no password would be
  // at hand at start-up. The password block is hidden but still exists, so it can still be found
  // below.
  rig.find<common::ChoiceSelector>("corp-settings-remember")->choose(1);
  runPending();
  EXPECT_FALSE(rig.find<QCheckBox>("corp-settings-auto-connect")->isEnabled());
  EXPECT_FALSE(rig.find<QCheckBox>("corp-settings-auto-connect")->isChecked());
  EXPECT_FALSE(rig.find<QWidget>("corp-settings-password-block")->isVisible());

  rig.click("corp-settings-save");
  EXPECT_EQ(rig.errorOf("corp-settings-pin"), QStringLiteral("Expected pin-sha256: and 44 base64 characters"));
  // Clearing counts as an edit: the text goes and its error with it, without another save.
  rig.click("corp-settings-pin-clear");
  EXPECT_TRUE(rig.errorOf("corp-settings-pin").isEmpty());
  EXPECT_TRUE(rig.find<QLineEdit>("corp-settings-pin")->text().isEmpty());
}

TEST(CorporateSettingsScreen, ThroughTheControllerAnEmptyFieldKeepsThePasswordAndAskEveryTimeRemovesIt) {
  corporate_testing::CorporateRig corp;
  CorporateConnection c = corporate_testing::officeRecord("c1");
  c.rememberPassword = true;
  corp.save(c);
  corp.corporate.connectionsFile().setSavedPassword("c1", std::string("kept-pw"));
  // The order matters. The first round keeps the password and the second finds it still saved and
  // removes it; the other way round, the wait for passwordSaved would find nothing left to wait
  // for.
  for (const bool remember : {true, false}) {
    ScreenRig rig(std::string("c1"));
    // open() would put the fake's functions back into the options, so the screen is built by hand
    // here on the real controller.
    rig.options.backend = CorporateSettingsBackend::of(corp.corporate);
    rig.screen = new CorporateSettingsScreen(rig.options);
    rig.window.layout()->addWidget(rig.screen);
    rig.window.show();
    // The real controller answers in its own time, so the test waits for the flag instead of
    // running the event loop once. The save below is awaited in the same way.
    ASSERT_TRUE(testing::runUntil([&] { return rig.screen->state().passwordSaved; })) << remember;
    if (!remember) rig.find<common::ChoiceSelector>("corp-settings-remember")->choose(1);
    runPending();
    rig.click("corp-settings-save");
    ASSERT_TRUE(testing::runUntil([&] { return rig.screen->state().savedOnce; })) << remember;
    EXPECT_EQ(corp.corporate.connectionsFile().readSavedPassword("c1"),
              remember ? std::optional<std::string>("kept-pw") : std::nullopt)
        << remember;
    EXPECT_EQ(corp.corporate.profileById("c1")->rememberPassword, remember);
  }
}

TEST(CorporateSettingsScreen, Screenshots) {
  const auto looks = shell::themeGrabLooks();
  const std::array<QSize, 2> sizes = {QSize(360, 600), QSize(1280, 720)};
  // Keeps the router and the controller of each screen alive until all pictures are taken, since
  // the hosts refer to them and do not own them.
  std::vector<std::unique_ptr<ScreenRig>> rigs;
  // 0: a new connection; 1: a save with errors; 2: an existing connection
  // with its group list loaded.
  auto build = [&rigs](int variant) {
    // A factory and not a widget: each call makes a new host with its own rig, so no picture
    // starts from the state another one left behind.
    return [&rigs, variant]() -> QWidget* {
      auto rig = std::make_unique<ScreenRig>(variant == 2 ? std::optional<std::string>("c1") : std::nullopt);
      CorporateConnection c = storedConnection();
      c.userAgent = "AnyConnect Windows 5.1.2";
      rig->controller.stored["c1"] = c;
      rig->controller.passwordSaved = true;
      auto* host = new QWidget;
      shell::provideLocalizedTexts(host, english());
      shell::setPageRouter(host, rig->router.get());
      rig->options.backend = rig->controller.backend();
      // Placed in the host and not in the rig's window, so rig->screen stays null and the rig's
      // find and click cannot be used here.
      auto* screen = new CorporateSettingsScreen(rig->options);
      auto* column = new QVBoxLayout(host);
      column->setContentsMargins(0, 0, 0, 0);
      column->addWidget(screen);
      // Name and server are empty on a new form, so the checks fail and fill the errors; nothing
      // reaches the controller.
      if (variant == 1) screen->saveSettings();
      if (variant == 2) {
        screen->loadGroupsFromForm();
        // The stored server passes the load's checks, so the call has already reached the fake and
        // its promise is there to be answered.
        rig->controller.groupAnswers.back().set_value(
            std::vector<bridge::CorpSelectOption>{{"staff", "Staff"}, {"contractors", "Contractors"}});
      }
      rigs.push_back(std::move(rig));
      return host;
    };
  };
  QStringList files;
  for (const auto& [name, variant] :
       std::vector<std::pair<QString, int>>{{QStringLiteral("corporate-settings-new"), 0},
                                            {QStringLiteral("corporate-settings-errors"), 1},
                                            {QStringLiteral("corporate-settings-groups"), 2}}) {
    files += testing::grabScreens(name, build(variant), looks, sizes);
  }
  // Three variants at two sizes make six pictures for one look, so 12 stands for two looks.
  // Another look, size or variant changes this number.
  EXPECT_EQ(files.size(), 12);
}

}  // namespace corporate_settings_screen_test
}  // namespace vexo::app::corporate
