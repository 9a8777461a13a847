/*
 * Checks the section, the credentials dialog and the address chip against a fake core, with
 * lookups and dialog answers that most tests release by hand. LanHost supplies the scope and the
 * AppStateModel. The section tests set the model's fields, build the section, answer the waiting
 * lookup and call settle(), which runs queued work and rebuilds. A rebuild deletes the old
 * controls, so they are fetched by object name again afterwards.
 */
#include "app/settings/lan_proxy_settings.hpp"

#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>

#include "app/shell/action_host_test_support.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/link_inbox.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::settings {
namespace {

namespace id = bridge::id;
using app::testing::FakeCoreApi;
using bridge::LanProxyMode;
using Auth = std::optional<bridge::LanProxyAuth>;

// Wraps the text in the core's Clash error kind, so a failed save carries words that can be looked
// for in the notice.
bridge::WgError lanCoreFailure(const std::string& text) { return bridge::WgError{bridge::WgError::Clash{text}}; }

// A lookup the test answers: every call waits until `answer`.
struct HeldLookup {
  // One promise per unanswered call, so the size counts the lookups started since the last
  // answer().
  std::vector<bridge::Promise<std::optional<std::string>>> waiting;
  // The returned function refers to this object, which must therefore stay in place and outlive
  // the widgets that call it.
  LanAddressLookup fn() {
    return [this] {
      waiting.emplace_back();
      return waiting.back().future();
    };
  }
  // Gives all waiting calls the same address; none stands for a lookup that found nothing.
  // Clearing the list makes the next size check count new lookups only.
  void answer(std::optional<std::string> address) {
    for (auto& p : waiting) p.set_value(address);
    waiting.clear();
  }
};

// A settings screen: the catalogue, the messenger and the provider scope
// with an AppStateModel over the fake core.
class LanHost {
 public:
  explicit LanHost(FakeCoreApi& core) {
    shell::AppStateModelOptions options;
    options.clock = host.clock();
    options.log = [](const std::string&) {};
    options.readLogonEntry = [] { return std::optional<std::string>(); };
    state = std::make_shared<shell::AppStateModel>(core.api(), options);
    scope.provide(state);
    // Must come before section(), because the section looks for the model through its parents
    // once, in its constructor.
    shell::attachScope(host.element(), &scope);
    new QVBoxLayout(host.element());
  }
  LanProxySettings* section(LanProxySettingsOptions options) {
    auto* s = new LanProxySettings(host.element(), std::move(options));
    host.element()->layout()->addWidget(s);
    return s;
  }
  // Returns null when nothing of that type has the name, which is how the tests prove that a row
  // or warning is absent.
  template <class T>
  T* find(const QString& key) const {
    return host.element()->findChild<T*>(key);
  }
  QString labelText(const QString& key) const {
    auto* label = find<QLabel>(key);
    if (label != nullptr) return label->text();
    auto* note = find<QWidget>(key);
    if (note == nullptr) return QStringLiteral("<none>");
    auto* inner = note->findChild<QLabel*>();
    return inner ? inner->text() : QString();
  }

  testing::ActionHost host;
  shell::ProviderScope scope;
  std::shared_ptr<shell::AppStateModel> state;
};

class LanProxySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt needs its application object before the first widget is created.
    testing::ensureQtApp();
    // The core's flag: a rule blocks the port.
    core.answer(id::lan_proxy_firewall_status, bridge::FirewallRuleStatus{false, std::nullopt});
  }
  LanProxySettingsOptions options() {
    LanProxySettingsOptions o;
    o.lookup = lookup.fn();
    // Records the offered user name and returns the future of the one shared promise. A promise
    // takes a single answer, so a test that opens the dialog again first assigns a new one to
    // asked.
    o.ask = [this](QWidget*, QString user) {
      askedWith.push_back(user);
      return asked.future();
    };
    o.log = [this](const std::string& line) { logs.push_back(line); };
    return o;
  }
  // runPending lets waiting coroutines go on; the rebuild then draws their results at once.
  // Control pointers fetched before this call are dead after it.
  void settle(LanProxySettings* s) {
    testing::runPending();
    s->rebuildNow();
  }

  FakeCoreApi core;
  HeldLookup lookup;
  bridge::Promise<std::optional<LanProxyCredentials>> asked;
  // Grows by one for each dialog opened; an empty string means that no user name was stored.
  std::vector<QString> askedWith;
  std::vector<std::string> logs;
};

TEST_F(LanProxySettingsTest, RowsAndWarningsFollowModePasswordAndFirewall) {
  struct Case {
    const char* name;
    LanProxyMode mode;
    bool password;
    bridge::FirewallRuleStatus firewall;  // {blocked, rule error}
    bool address, alwaysWarning, blocks, ruleError;
  };
  // The first case reports a blocked port and a rule error yet expects no warning, because the
  // mode never leaves those rows out. The last expects both firewall notes together but no
  // password warning, as its mode is auto.
  const Case cases[] = {
      {"never: the share row alone", LanProxyMode::never, false, {true, "denied"}, false, false, false, false},
      {"always without password", LanProxyMode::always, false, {false, std::nullopt}, true, true, false, false},
      {"always with password", LanProxyMode::always, true, {false, std::nullopt}, true, false, false, false},
      {"auto, firewall closed and failed",
       LanProxyMode::auto_,
       false,
       {true, "netsh refused"},
       true,
       false,
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The core's answer and the model's fields are set before the section exists, since its
    // constructor starts the firewall read and draws the first body.
    core.answer(id::lan_proxy_firewall_status, c.firewall);
    LanHost h(core);
    h.state->lanProxyMode = c.mode;
    h.state->mixedProxyPort = 7891;
    if (c.password) {
      h.state->lanProxyUser = "alice";
      h.state->lanProxyPassword = "s3cret";
    }
    auto* s = h.section(options());
    // The section looks the address up in each mode, never included, so a call is waiting here in
    // each case.
    lookup.answer("192.168.0.7");
    settle(s);
    // Holds because the enum's values 0, 1 and 2 run in the same order as the drop-down's items.
    EXPECT_EQ(h.find<QComboBox>("lan-proxy-mode")->currentIndex(), static_cast<int>(c.mode));
    EXPECT_EQ(h.find<QLabel>("lan-proxy-address") != nullptr, c.address);
    if (c.address) {
      EXPECT_EQ(h.labelText("lan-proxy-address"), QStringLiteral("Address: 192.168.0.7:7891"));
      EXPECT_EQ(h.labelText("lan-proxy-password-subtitle"),
                c.password ? QStringLiteral("User: alice. Apps on this device need no password.")
                           : QStringLiteral("Anyone on the network can connect"));
      EXPECT_EQ(h.find<QCheckBox>("lan-proxy-password-switch")->isChecked(), c.password);
      EXPECT_EQ(h.labelText("lan-proxy-note"), QStringLiteral("Changes apply on the next connect."));
    }
    EXPECT_EQ(h.find<QWidget>("lan-proxy-always-warning") != nullptr, c.alwaysWarning);
    EXPECT_EQ(h.find<QWidget>("lan-proxy-firewall-blocks") != nullptr, c.blocks);
    EXPECT_EQ(h.find<QWidget>("lan-proxy-firewall-error") != nullptr, c.ruleError);
    if (c.ruleError) {
      EXPECT_EQ(h.labelText("lan-proxy-firewall-error"),
                QStringLiteral("LAN proxy may be unreachable: the firewall rule was not created (netsh refused)."));
    }
  }
}

TEST_F(LanProxySettingsTest, TheAddressRowWaitsForTheLookupAndCopiesTheAddress) {
  LanHost h(core);
  h.state->lanProxyMode = LanProxyMode::auto_;
  auto* s = h.section(options());
  settle(s);
  // The lookup has not been answered yet; one still running reads the same as one that found
  // nothing, and neither offers a copy button.
  EXPECT_EQ(h.labelText("lan-proxy-address"), QStringLiteral("No local network address found"));
  EXPECT_EQ(h.find<QPushButton>("lan-proxy-copy"), nullptr);
  lookup.answer("10.0.0.5");
  settle(s);
  auto* copy = h.find<QPushButton>("lan-proxy-copy");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->toolTip(), QStringLiteral("Copy address"));
  copy->click();
  // The test sets no port, so 7890 is the model's own starting value.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("10.0.0.5:7890"));
  EXPECT_EQ(h.host.shownText(), QStringLiteral("Copied 10.0.0.5:7890 to clipboard"));
}

TEST_F(LanProxySettingsTest, AModeSaveIsBusyKeepsTheCredentialsAndLooksUpAgain) {
  LanHost h(core);
  h.state->lanProxyMode = LanProxyMode::auto_;
  h.state->lanProxyUser = "alice";
  h.state->lanProxyPassword = "s3cret";
  auto* s = h.section(options());
  lookup.answer("192.168.0.7");
  settle(s);
  // The section has already read the status while being built, so the later check counts from
  // here.
  const int firewallReads = core.calls(id::lan_proxy_firewall_status);
  // Holds back the core's answer, so the save stays under way while the disabled controls are
  // checked.
  auto held = core.hold(id::set_lan_proxy);
  auto* modes = h.find<QComboBox>("lan-proxy-mode");
  // setCurrentIndex emits no activated, so the signal is sent by hand, as a user's pick would send
  // it.
  modes->setCurrentIndex(2);
  emit modes->activated(2);
  settle(s);
  EXPECT_TRUE(s->busy());
  EXPECT_FALSE(h.find<QComboBox>("lan-proxy-mode")->isEnabled());
  EXPECT_FALSE(h.find<QCheckBox>("lan-proxy-password-switch")->isEnabled());
  s->chooseMode(LanProxyMode::auto_);  // no second save while busy
  ASSERT_TRUE(testing::runUntil([&] { return held.waiting() == 1; }));
  EXPECT_EQ(core.calls(id::set_lan_proxy), 1);
  auto [mode, auth] = core.lastArgs<LanProxyMode, Auth>(id::set_lan_proxy);
  EXPECT_EQ(mode, LanProxyMode::always);
  // Only the mode was picked, yet the stored pair must be sent with it, or the save would drop the
  // password.
  EXPECT_EQ(auth, Auth(bridge::LanProxyAuth{"alice", "s3cret"}));
  held.release();
  ASSERT_TRUE(testing::runUntil([&] { return !s->busy(); }));
  settle(s);
  EXPECT_TRUE(h.find<QComboBox>("lan-proxy-mode")->isEnabled());
  EXPECT_EQ(h.state->lanProxyMode, LanProxyMode::always);
  EXPECT_EQ(lookup.waiting.size(), 1u);  // the address again
  EXPECT_EQ(core.calls(id::lan_proxy_firewall_status), firewallReads + 1);
}

TEST_F(LanProxySettingsTest, AFailedSaveTellsItKeepsTheStoredValuesAndNeverLogsThePassword) {
  LanHost h(core);
  h.state->lanProxyMode = LanProxyMode::always;
  auto* s = h.section(options());
  lookup.answer(std::nullopt);
  settle(s);
  core.fail(id::set_lan_proxy, lanCoreFailure("port taken"));
  // setChecked emits toggled, and the section calls ask before its first wait, so askedWith is
  // already filled on the next line.
  h.find<QCheckBox>("lan-proxy-password-switch")->setChecked(true);
  ASSERT_EQ(askedWith, std::vector<QString>{QString()});
  asked.set_value(LanProxyCredentials{"alice", "hunter2-pass"});
  ASSERT_TRUE(testing::runUntil([&] { return core.calls(id::set_lan_proxy) == 1 && !s->busy(); }));
  settle(s);
  const auto shown = h.host.shownText();
  ASSERT_TRUE(shown.has_value());
  // The core's message must reach the user but the typed password must not; the notice is checked
  // here and the section's log lines at the end.
  EXPECT_TRUE(shown->startsWith("Couldn't save: ") && shown->contains("port taken")) << shown->toStdString();
  EXPECT_FALSE(shown->contains("hunter2"));
  // The model took over nothing from the failed save, which is why the rebuilt switch below is off
  // again.
  EXPECT_FALSE(h.state->lanProxyUser.has_value());
  EXPECT_FALSE(h.find<QCheckBox>("lan-proxy-password-switch")->isChecked());
  EXPECT_TRUE(h.find<QCheckBox>("lan-proxy-password-switch")->isEnabled());
  EXPECT_TRUE(lookup.waiting.empty());  // no new lookup after a failure
  for (const auto& line : logs) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

TEST_F(LanProxySettingsTest, ThePasswordSwitchSavesThePairClearsItOffAndCancelSavesNothing) {
  LanHost h(core);
  h.state->lanProxyMode = LanProxyMode::always;
  h.state->lanProxyUser = std::nullopt;
  auto* s = h.section(options());
  lookup.answer("192.168.0.7");
  settle(s);
  // Cancelled: nothing saved, the switch shows off again.
  h.find<QCheckBox>("lan-proxy-password-switch")->setChecked(true);
  // None is what a cancelled dialog gives. The model has not changed, so it is the rebuild that
  // turns the switch back.
  asked.set_value(std::nullopt);
  settle(s);
  EXPECT_EQ(core.calls(id::set_lan_proxy), 0);
  EXPECT_FALSE(h.find<QCheckBox>("lan-proxy-password-switch")->isChecked());
  // A pair: saved with the stored mode; the warning goes, the user shows.
  asked = {};
  // This relies on the switch being off again: setChecked(true) emits toggled only when the value
  // changes.
  h.find<QCheckBox>("lan-proxy-password-switch")->setChecked(true);
  asked.set_value(LanProxyCredentials{"bob", " pass word "});
  ASSERT_TRUE(testing::runUntil([&] { return core.calls(id::set_lan_proxy) == 1 && !s->busy(); }));
  settle(s);
  auto [mode, auth] = core.lastArgs<LanProxyMode, Auth>(id::set_lan_proxy);
  EXPECT_EQ(mode, LanProxyMode::always);
  // The spaces at both ends belong to the password and must arrive unchanged.
  EXPECT_EQ(auth, Auth(bridge::LanProxyAuth{"bob", " pass word "}));
  EXPECT_EQ(h.find<QWidget>("lan-proxy-always-warning"), nullptr);
  EXPECT_EQ(h.labelText("lan-proxy-password-subtitle"),
            QStringLiteral("User: bob. Apps on this device need no password."));
  // Off: no credentials sent, both cleared.
  h.find<QCheckBox>("lan-proxy-password-switch")->setChecked(false);
  // Waits for both conditions, because the core has counted the call before the section has
  // finished its save.
  ASSERT_TRUE(testing::runUntil([&] { return core.calls(id::set_lan_proxy) == 2 && !s->busy(); }));
  auto [mode2, auth2] = core.lastArgs<LanProxyMode, Auth>(id::set_lan_proxy);
  EXPECT_EQ(mode2, LanProxyMode::always);
  EXPECT_FALSE(auth2.has_value());
  EXPECT_FALSE(h.state->lanProxyPassword.has_value());
  // The section gone while the dialog is open: nothing saved.
  asked = {};
  // Draws the switch from the cleared model, so setting it below is a change and opens the dialog
  // a third time.
  settle(s);
  h.find<QCheckBox>("lan-proxy-password-switch")->setChecked(true);
  ASSERT_EQ(askedWith.size(), 3u);
  EXPECT_EQ(askedWith.back(), QString());
  // askAndSave is waiting on the dialog's answer at this moment. Its QPointer turns null here, so
  // the answer below ends the coroutine before save() and the count stays at 2.
  delete s;
  asked.set_value(LanProxyCredentials{"carol", "pw"});
  testing::runPending();
  EXPECT_EQ(core.calls(id::set_lan_proxy), 2);
}

TEST_F(LanProxySettingsTest, AFailedFirewallReadShowsNoWarningAndLogsWithoutTheUrl) {
  // The failure text carries a URL with a query, so the log checks below can tell the scrubbed
  // text from the raw one.
  core.panic(id::lan_proxy_firewall_status, "rule from https://host.example/t?token=abc failed");
  LanHost h(core);
  h.state->lanProxyMode = LanProxyMode::auto_;
  auto* s = h.section(options());
  ASSERT_TRUE(testing::runUntil([&] { return !logs.empty(); }));
  settle(s);
  EXPECT_EQ(h.find<QWidget>("lan-proxy-firewall-blocks"), nullptr);
  // One line is all there can be from the section: the address lookup stays unanswered here, and
  // readAddress logs nothing in any case.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("LanProxySection: reading the firewall status failed: ")) << logs[0];
  EXPECT_NE(logs[0].find("<url>"), std::string::npos) << logs[0];
  EXPECT_EQ(logs[0].find("token"), std::string::npos) << logs[0];
}

TEST_F(LanProxySettingsTest, TheDialogChecksBothFieldsAndAnswersTheTextsAsTyped) {
  testing::ActionHost host;
  std::vector<std::optional<LanProxyCredentials>> closed;
  // No textsFrom is passed, so the dialog finds its texts and colours through its parent, the host
  // element.
  auto* dialog = new LanProxyCredentialsDialog(
      QStringLiteral("alice"), [&](std::optional<LanProxyCredentials> c) { closed.push_back(std::move(c)); },
      host.element());
  auto* user = dialog->findChild<QLineEdit*>("lanProxyUser");
  auto* password = dialog->findChild<QLineEdit*>("lanProxyPassword");
  ASSERT_NE(user, nullptr);
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(user->text(), QStringLiteral("alice"));
  EXPECT_TRUE(password->text().isEmpty());
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  auto* userError = dialog->findChild<QLabel*>("lanProxyUser-error");
  auto* passwordError = dialog->findChild<QLabel*>("lanProxyPassword-error");

  // The colon fails the name check and the empty password fails the other, so a single press has
  // to show both errors.
  user->setText(QStringLiteral("al:ice"));
  dialog->pressSave();
  EXPECT_TRUE(closed.empty());
  EXPECT_EQ(userError->text(), QStringLiteral("The user name cannot contain \":\""));
  EXPECT_EQ(passwordError->text(), QStringLiteral("Enter a password"));
  EXPECT_FALSE(userError->isHidden());

  user->setText(QStringLiteral("alice"));
  // 256 characters is more than the check accepts, while the name is now valid.
  password->setText(QString(256, QLatin1Char('p')));
  emit password->returnPressed();  // submitting the password field saves
  EXPECT_TRUE(closed.empty());
  // The second press must take away the name's error from the first one, even though the save is
  // refused again.
  EXPECT_TRUE(userError->isHidden());
  EXPECT_EQ(passwordError->text(), QStringLiteral("The password is too long"));

  password->setText(QStringLiteral(" p w "));
  dialog->findChild<QPushButton*>("lan-proxy-credentials-save")->click();
  ASSERT_EQ(closed.size(), 1u);
  ASSERT_TRUE(closed[0].has_value());
  EXPECT_EQ(closed[0]->user, "alice");
  EXPECT_EQ(closed[0]->password, " p w ");
  // The dialog leaves closing to its callback, which here only records, so it is still there to be
  // pressed after Save and reports a second time, now with none.
  dialog->findChild<QPushButton*>("lan-proxy-credentials-cancel")->click();
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_FALSE(closed[1].has_value());
}

TEST_F(LanProxySettingsTest, TheDialogIsARouterEntryAnsweringThePairOrNothing) {
  shell::RouterConfig config;
  config.routes.push_back(shell::RouteDef{
      QStringLiteral("/"), {}, {}, [](const shell::RouteState&) { return new QLabel(QStringLiteral("home")); }, {}});
  shell::Router router(std::move(config));
  QWidget window;
  window.resize(480, 360);
  router.view()->setParent(&window);
  shell::provideLocalizedTexts(&window,
                               std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
  router.go(QStringLiteral("/"));
  // The window contains the router's view and does not sit inside it, so the router is registered
  // globally for askLanProxyCredentials to find.
  shell::setGlobalRouter(&router);
  // Reads the entries anew on each call, because showing and popping a dialog changes them. Null
  // means that the top entry is a page or that there is none.
  const auto dialogOnTop = [&]() -> QWidget* {
    const auto entries = router.entries();
    return !entries.empty() && entries.back().dialog ? entries.back().widget : nullptr;
  };
  // Saved: the pair as typed.
  auto asking = askLanProxyCredentials(&window, QStringLiteral("alice"));
  ASSERT_NE(dialogOnTop(), nullptr);
  // The entry's widget is the dialog itself and not a frame around it, so the cast has to succeed.
  auto* dialog = dynamic_cast<LanProxyCredentialsDialog*>(dialogOnTop());
  ASSERT_NE(dialog, nullptr);
  dialog->findChild<QLineEdit*>("lanProxyPassword")->setText(QStringLiteral("pw"));
  dialog->pressSave();
  ASSERT_TRUE(testing::runUntil([&] { return asking.ready(); }));
  ASSERT_TRUE(asking.get().has_value());
  EXPECT_EQ(asking.get()->user, "alice");
  EXPECT_EQ(asking.get()->password, "pw");
  EXPECT_EQ(dialogOnTop(), nullptr);
  // Dismissed from outside (a click beside it): nothing.
  auto dismissed = askLanProxyCredentials(&window, QString());
  ASSERT_NE(dialogOnTop(), nullptr);
  // Popping without a value bypasses the dialog's own callback; the answer holds no credentials
  // and so becomes none.
  router.pop();
  ASSERT_TRUE(testing::runUntil([&] { return dismissed.ready(); }));
  EXPECT_FALSE(dismissed.get().has_value());
  // The router is a local variable, so a global pointer left behind would dangle for the tests
  // that follow.
  shell::setGlobalRouter(nullptr);
}

TEST_F(LanProxySettingsTest, TheChipShowsLoopbackUntilASharedAddressIsKnownAndCopiesIt) {
  LanHost h(core);
  auto* chip = new MixedPortAddressChip(h.host.element(), lookup.fn());
  EXPECT_EQ(chip->addressText(), QStringLiteral("127.0.0.1:7890"));
  EXPECT_TRUE(lookup.waiting.empty());  // mode never looks nothing up
  EXPECT_TRUE(chip->toolTip().startsWith(QStringLiteral("Clash MIXED inbound")));
  h.state->lanProxyMode = LanProxyMode::auto_;
  h.state->mixedProxyPort = 7899;
  // Assigning the fields emits nothing; the chip reads them when this signal arrives.
  emit h.state->changed();
  EXPECT_EQ(lookup.waiting.size(), 1u);
  EXPECT_EQ(chip->addressText(), QStringLiteral("127.0.0.1:7899"));  // while it runs
  lookup.answer("192.168.0.7");
  testing::runPending();
  // No further change was signalled after the answer, so this shows that lookUp updates the chip
  // by itself.
  EXPECT_EQ(chip->addressText(), QStringLiteral("192.168.0.7:7899"));
  EXPECT_TRUE(chip->text().startsWith(QStringLiteral("192.168.0.7:7899")));
  // One lookup per chip.
  h.state->lanProxyMode = LanProxyMode::always;
  emit h.state->changed();
  // Going from auto to always is a change the chip redraws for, but its single lookup has been
  // used, so nothing new waits.
  EXPECT_TRUE(lookup.waiting.empty());
  chip->click();
  // The clipboard gets the bare address, without the glyph that ends the button's text.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("192.168.0.7:7899"));
  EXPECT_EQ(h.host.shownText(), QStringLiteral("Copied 192.168.0.7:7899 to clipboard"));
}

// A screenshot screen: catalogue and scope on a root the grab owns.
struct LanShotHost {
  explicit LanShotHost(FakeCoreApi& core) {
    root = new QWidget;
    shell::provideLocalizedTexts(root,
                                 std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
    state = std::make_shared<shell::AppStateModel>(core.api());
    scope.provide(state);
    shell::attachScope(root, &scope);
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(16, 16, 16, 16);
  }
  QWidget* root = nullptr;
  shell::ProviderScope scope;
  std::shared_ptr<shell::AppStateModel> state;
};

TEST_F(LanProxySettingsTest, Screenshots) {
  const auto looks = shell::themeGrabLooks();
  // Keeps each host alive until the test ends, because the root handed to grabScreens has the
  // scope inside its host attached.
  std::vector<std::unique_ptr<LanShotHost>> hosts;
  const std::array<QSize, 2> sizes{QSize(1280, 800), QSize(640, 900)};
  const QStringList section = testing::grabScreens(
      QStringLiteral("lan-proxy-always-no-password"),
      [&]() -> QWidget* {
        hosts.push_back(std::make_unique<LanShotHost>(core));
        LanShotHost& host = *hosts.back();
        host.state->lanProxyMode = LanProxyMode::always;
        LanProxySettingsOptions o;
        // The promise is fulfilled before its future is returned, so the section and the chip get
        // the address without a call to answer().
        o.lookup = [] {
          bridge::Promise<std::optional<std::string>> p;
          p.set_value(std::string("192.168.0.7"));
          return p.future();
        };
        auto* s = new LanProxySettings(host.root, o);
        host.root->layout()->addWidget(s);
        auto* chip = new MixedPortAddressChip(host.root, o.lookup);
        host.root->layout()->addWidget(chip);
        static_cast<QVBoxLayout*>(host.root->layout())->addStretch(1);
        // Lets the lookups finish; the rebuild then puts the address into the picture in place of
        // the text for none found.
        testing::runPending();
        s->rebuildNow();
        return host.root;
      },
      looks, sizes);
  // Two looks times two sizes make 4 pictures. The dialog below uses one size, so it makes 2.
  EXPECT_EQ(section.size(), 4);
  const QStringList dialog = testing::grabScreens(
      QStringLiteral("lan-proxy-credentials-dialog"),
      [&]() -> QWidget* {
        hosts.push_back(std::make_unique<LanShotHost>(core));
        LanShotHost& host = *hosts.back();
        // The close callback is empty, which pressSave permits because it tests close_ before
        // calling it.
        auto* d = new LanProxyCredentialsDialog(QStringLiteral(" bob"), {}, host.root);
        host.root->layout()->addWidget(d);
        static_cast<QVBoxLayout*>(host.root->layout())->addStretch(1);
        d->findChild<QLineEdit*>("lanProxyPassword")->setText(QStringLiteral("hunter2"));
        // Runs the checks, so any error line they raise is part of the picture; the password field
        // stays obscured.
        d->pressSave();
        return host.root;
      },
      looks, std::array<QSize, 1>{QSize(480, 360)});
  EXPECT_EQ(dialog.size(), 2);
}

}  // namespace
}  // namespace vexo::app::settings
