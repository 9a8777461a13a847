// The corporate store and the screens' corporate actions: "corporate.json"
// read, sorted and written keeping what it does not know, the fingerprint
// trust, the delete that writes the file before it forgets the password,
// and the route list copy.

#include "app/corporate/corporate_actions.hpp"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "app/corporate/corporate_controller.hpp"
#include "app/corporate/corporate_prompter.hpp"
#include "app/corporate/corporate_test_support.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"
#include "app/tunnels/store/zavira_store.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::corporate {
namespace {

namespace fs = std::filesystem;
namespace id = bridge::id;
using app::testing::runPending;
using app::testing::runUntil;

bridge::CorpProfile officeProfile(const std::string& pid, std::optional<std::string> pin = std::nullopt) {
  bridge::CorpProfile p;
  p.id = pid;
  p.name = "Office " + pid;
  p.server_url = "https://vpn.example.test";
  p.username = "alice";
  p.server_pin = std::move(pin);
  return p;
}

// Answers like a user: a fixed answer per question, counting them.
class ScriptedPrompter final : public CorporateSignInPrompter {
 public:
  bridge::Future<bool> askTrustFingerprint(const bridge::CorpProfile&, const std::string& fp) override {
    asked.push_back("fingerprint " + fp);
    return done(trust);
  }
  bridge::Future<bool> askBanner(const std::string& banner) override {
    asked.push_back("banner " + banner);
    return done(acceptBanner);
  }
  bridge::Future<CorpFormReply> askForm(const bridge::CorpProfile&, const bridge::CorpLoginStep::Form& step,
                                        const CorpFormQuestion&) override {
    asked.push_back("form " + step.loginId);
    bridge::Promise<CorpFormReply> p;
    p.set_value(formAnswers ? CorpFormReply(SignInResult{*formAnswers, std::nullopt}) : std::nullopt);
    return p.future();
  }
  static bridge::Future<bool> done(bool v) {
    bridge::Promise<bool> p;
    p.set_value(v);
    return p.future();
  }
  bool trust = true;
  bool acceptBanner = true;
  std::optional<std::vector<bridge::CorpAnswer>> formAnswers = std::vector<bridge::CorpAnswer>{{"password", "pw"}};
  std::vector<std::string> asked;
};

shell::RouterConfig corporateActionRoutes() {
  shell::RouterConfig config;
  for (const char* path : {"/", "/tunnels", "/corporate/:id", "/corporate/:id/settings", "/corporate/c10"})
    config.routes.push_back(shell::RouteDef{path, {}, {}, [](const shell::RouteState&) { return new QWidget; }, {}});
  return config;
}

class CorporateActionsTest : public ::testing::Test {
 protected:
  CorporateActionsTest() {
    corporate.setLogSink([this](const std::string& l) { log.push_back(l); });
    QObject::connect(&corporate, &CorporateController::changed, [this] { ++notified; });
    host->resize(900, 700);
    shell::provideLocalizedTexts(host.get(), std::shared_ptr<const texts::AppLocalizations>(
                                                 texts::catalogueForLocale(QLocale(QLocale::English))));
    (new QVBoxLayout(host.get()))->addWidget(router.view());
    shell::setPageRouter(host.get(), &router);
    messenger = std::make_unique<shell::ScaffoldMessenger>(host.get(), clock);
    shell::appScaffoldMessengerKey().attach(messenger.get());
    host->show();
    router.go("/");
    screen = new QWidget(host.get());
  }
  ~CorporateActionsTest() override { shell::appScaffoldMessengerKey().detach(messenger.get()); }

  template <class T>
  T settle(const bridge::Future<T>& f) {
    EXPECT_TRUE(runUntil([&] { return f.ready(); }));
    runPending();
    if (f.failed()) std::rethrow_exception(f.error());
    if constexpr (!std::is_void_v<T>) return f.get();
  }
  void save(const bridge::CorpProfile& p) { settle(corporate.saveConnection(p)); }
  QJsonObject fileJson() const {
    std::ifstream in(folder / "corporate.json");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
  }
  void writeFile(const std::string& text) { std::ofstream(folder / "corporate.json") << text; }
  QString snackText() const {
    QWidget* bar = messenger->currentWidget();
    auto* label = bar ? bar->findChild<QLabel*>("snackBarContent") : nullptr;
    return label ? label->text() : QString();
  }
  CorporateConnectionsFile& file() { return corporate.connectionsFile(); }

  corporate_testing::CorporateRig rig;
  fs::path& folder = rig.folder;
  app::testing::FakeCoreApi& core = rig.core;
  std::shared_ptr<app::testing::ManualClock>& clock = rig.clock;
  std::shared_ptr<uikit::FakeSecureStorage>& secrets = rig.secrets;
  CorporateController& corporate = rig.corporate;
  std::unique_ptr<QWidget> host = std::make_unique<QWidget>();
  shell::Router router{corporateActionRoutes()};
  std::unique_ptr<shell::ScaffoldMessenger> messenger;
  QWidget* screen = nullptr;
  std::vector<std::string> log;
  int notified = 0;
};

// ---- "corporate.json" ----

TEST_F(CorporateActionsTest, TheFileKeepsWhatAProfileDoesNotCarryAndSortsByCreation) {
  writeFile(R"({"version":1,"items":[
    {"id":"b","name":"B","createdAt":"2026-03-01T00:00:00.000Z","rememberPassword":true,"autoConnect":true,"channel":"tlsOnly","reconnectTimeoutSecs":42.9},
    {"id":"a","name":"A","createdAt":"2026-01-01T00:00:00.000Z","allTraffic":"everything","userNets":["10.0.0.0/8"]}]})");
  const auto inFileOrder = settle(file().read());
  ASSERT_EQ(inFileOrder.size(), 2u);
  EXPECT_EQ(inFileOrder[0].id, "b");
  EXPECT_TRUE(inFileOrder[0].tls_only);
  EXPECT_EQ(inFileOrder[0].reconnect_timeout_secs, 42);
  EXPECT_EQ(inFileOrder[1].all_traffic, bridge::CorpAllTraffic::everything);
  const auto sorted = settle(file().readSorted());
  EXPECT_EQ(sorted[0].id, "a");

  bridge::CorpProfile b = inFileOrder[0];
  b.server_pin = "pin-sha256:X=";
  b.password = "never in the file";
  save(b);
  const QJsonArray items = fileJson().value("items").toArray();
  ASSERT_EQ(items.size(), 2);
  const QJsonObject last = items[1].toObject();  // saved last
  EXPECT_EQ(last.value("id").toString(), "b");
  EXPECT_EQ(last.value("serverPin").toString(), "pin-sha256:X=");
  EXPECT_TRUE(last.value("rememberPassword").toBool());
  EXPECT_TRUE(last.value("autoConnect").toBool());
  EXPECT_EQ(last.value("createdAt").toString(), "2026-03-01T00:00:00.000Z");
  EXPECT_EQ(last.keys().size(), 19);
  EXPECT_FALSE(QJsonDocument(fileJson()).toJson().contains("never in the file"));
  EXPECT_EQ(fileJson().value("version").toInt(), 1);
  ASSERT_EQ(corporate.profiles().size(), 2u);
  EXPECT_EQ(corporate.profiles()[0].id, "a");
  EXPECT_EQ(notified, 1);

  // Writing the list keeps each remaining item's own keys.
  settle(file().write({b}));
  const QJsonArray written = fileJson().value("items").toArray();
  ASSERT_EQ(written.size(), 1);
  EXPECT_EQ(written[0].toObject().value("createdAt").toString(), "2026-03-01T00:00:00.000Z");
  EXPECT_TRUE(written[0].toObject().value("autoConnect").toBool());
}

TEST_F(CorporateActionsTest, ADamagedFileFailsTheReadAndASaveLeavesItAsItWas) {
  const char* damaged[] = {
      "not json", "[1]", R"({"items":{}})", R"({"items":[1]})", R"({"items":[{"name":"no id"}]})",
      R"({"items":[{"id":"a","name":5}]})", R"({"items":[{"id":"a","userNets":[1]}]})",
      R"({"items":[{"id":"a","allowLocalLan":"yes"}]})",
  };
  for (const char* text : damaged) {
    writeFile(text);
    auto reading = file().read();
    EXPECT_TRUE(runUntil([&] { return reading.ready(); }));
    EXPECT_TRUE(reading.failed()) << text;
    auto saving = corporate.saveConnection(officeProfile("a"));
    EXPECT_TRUE(runUntil([&] { return saving.ready(); }));
    EXPECT_TRUE(saving.failed()) << text;
    std::ifstream in(folder / "corporate.json");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), text);
  }
  for (const char* empty : {"", "  \n", R"({"items":[]})", R"({"version":1})"}) {
    writeFile(empty);
    EXPECT_TRUE(settle(file().read()).empty()) << empty;
  }
}

// ---- trust ----

TEST_F(CorporateActionsTest, TrustingAFingerprint) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    bool yes;
    std::optional<std::string> pinAfter;
    bool switchesOn;
  } cases[] = {
      {"a first fingerprint is saved and the connection switched on", std::nullopt, true, "pin-sha256:NEW=", true},
      {"the same again counts as a first", " pin-sha256:NEW= ", true, "pin-sha256:NEW=", true},
      {"a replacement is only saved", "pin-sha256:OLD=", true, "pin-sha256:NEW=", false},
      {"declined: nothing changes", std::nullopt, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    save(officeProfile("c1", c.stored));
    const int logins = core.calls(id::corp_login);
    const int connects = core.calls(id::corp_connect);
    core.answer(id::corp_login, bridge::CorpLoginStep{bridge::CorpLoginStep::SignedIn{}});
    auto prompter = std::make_shared<ScriptedPrompter>();
    prompter->trust = c.yes;
    settle(trustPresentedFingerprint(screen, corporate, "c1", "pin-sha256:NEW=", prompter,
                                     [this](const std::string& l) { log.push_back(l); }));
    EXPECT_EQ(prompter->asked.front(), "fingerprint pin-sha256:NEW=") << c.what;
    const std::optional<std::string> pinAfter = c.yes ? c.pinAfter : c.stored;
    EXPECT_EQ(corporate.profileById("c1")->server_pin, pinAfter) << c.what;
    EXPECT_EQ(core.calls(id::corp_login) - logins, c.switchesOn ? 1 : 0) << c.what;
    EXPECT_EQ(core.calls(id::corp_connect) - connects, c.switchesOn ? 1 : 0) << c.what;
  }
  EXPECT_TRUE(log.empty());
}

TEST_F(CorporateActionsTest, TrustClearsAFailureOnTheUntrustedCertificate) {
  const bridge::CorpState untrusted{bridge::CorpState::Failed{{bridge::CorpFailure::UntrustedCertificate{"pin"}}}};
  const bridge::CorpState off{bridge::CorpState::Off{}};
  save(officeProfile("live"));
  save(officeProfile("kept"));
  corporate.onCorpEvent({"live", untrusted});
  corporate.onCorpEvent({"kept", untrusted});
  corporate.setStoredState("kept", untrusted);
  settle(corporate.trustFingerprint("live", "pin"));
  settle(corporate.trustFingerprint("kept", "pin"));
  EXPECT_EQ(corporate.stateOf("live"), off);
  EXPECT_EQ(corporate.stateOf("kept"), off);
  // An unknown id: nothing.
  settle(corporate.trustFingerprint("nobody", "pin"));
  EXPECT_EQ(corporate.profiles().size(), 2u);
}

TEST_F(CorporateActionsTest, AFailedFingerprintSaveIsLoggedWithoutItsAddressAndSwitchesNothingOn) {
  save(officeProfile("c1"));
  file().writeText = [](const fs::path&, const QString&) {
    return bridge::Future<void>::failure(
        std::make_exception_ptr(std::runtime_error("no room at https://vpn.example.test/x?token=s3")));
  };
  settle(trustPresentedFingerprint(screen, corporate, "c1", "pin", std::make_shared<ScriptedPrompter>(),
                                   [this](const std::string& l) { log.push_back(l); }));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "[CorporateDetailScreen] saving the fingerprint of c1 failed: no room at <url>");
  EXPECT_EQ(core.calls(id::corp_login), 0);
  EXPECT_FALSE(corporate.profileById("c1")->server_pin);
}

TEST_F(CorporateActionsTest, SignInStepsGoThroughThePrompter) {
  save(officeProfile("c1"));
  secrets->entries["corp_password_c1"] = "saved";
  auto held = core.hold(id::corp_login);
  auto prompter = std::make_shared<ScriptedPrompter>();
  auto switching = corporate.switchOn("c1", prompter);
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  EXPECT_TRUE(corporate.switchingOn("c1"));
  EXPECT_EQ(std::get<0>(core.lastArgs<bridge::CorpLoginRequest>(id::corp_login)).profile.password, "saved");
  held.releaseWith(bridge::CorpLoginStep{bridge::CorpLoginStep::Form{"l1", {}}});
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  const auto answered = std::get<0>(core.lastArgs<bridge::CorpLoginRequest>(id::corp_login));
  EXPECT_EQ(answered.login_id, "l1");
  EXPECT_EQ(answered.answers, (std::vector<bridge::CorpAnswer>{{"password", "pw"}}));
  held.releaseWith(bridge::CorpLoginStep{bridge::CorpLoginStep::Banner{"l2", "Welcome"}});
  ASSERT_TRUE(runUntil([&] { return held.waiting() == 1; }));
  EXPECT_EQ(std::get<0>(core.lastArgs<bridge::CorpLoginRequest>(id::corp_login)).accept_banner, true);
  held.releaseWith(bridge::CorpLoginStep{bridge::CorpLoginStep::SignedIn{}});
  EXPECT_TRUE(settle(switching));
  EXPECT_EQ(prompter->asked, (std::vector<std::string>{"form l1", "banner Welcome"}));
  EXPECT_EQ(core.calls(id::corp_connect), 1);
  EXPECT_TRUE(corporate.keptOn("c1"));
  EXPECT_FALSE(corporate.switchingOn("c1"));

  // A silent sign-in that needs an answer ends declined with the flag set.
  held.stop();
  core.answer(id::corp_login, bridge::CorpLoginStep{bridge::CorpLoginStep::Form{"l3", {}}});
  auto silent = std::make_shared<SilentCorporatePrompter>();
  EXPECT_FALSE(settle(corporate.switchOn("c1", silent)));
  EXPECT_TRUE(silent->interactionNeeded());
  EXPECT_FALSE(corporate.keptOn("c1"));
  EXPECT_EQ(core.calls(id::corp_connect), 1);
}

// ---- delete ----

TEST_F(CorporateActionsTest, DeletingASwitchedOnConnectionSwitchesItOffAndForgetsItsPassword) {
  save(officeProfile("c1"));
  save(officeProfile("c2"));
  secrets->entries["corp_password_c1"] = "pw1";
  secrets->entries["corp_password_c2"] = "pw2";
  core.answer(id::corp_login, bridge::CorpLoginStep{bridge::CorpLoginStep::SignedIn{}});
  ASSERT_TRUE(settle(corporate.switchOn("c1", std::make_shared<ScriptedPrompter>())));
  corporate.onCorpEvent({"c1", bridge::CorpState{bridge::CorpState::Connecting{}}});
  router.go("/corporate/c1/settings");
  EXPECT_TRUE(settle(deleteCorporateConnection(screen, corporate, "c1")));
  EXPECT_EQ(core.calls(id::corp_disconnect), 1);
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(id::corp_disconnect)), "c1");
  EXPECT_FALSE(secrets->entries.contains("corp_password_c1"));
  EXPECT_EQ(secrets->entries.at("corp_password_c2"), "pw2");
  ASSERT_EQ(corporate.profiles().size(), 1u);
  EXPECT_EQ(corporate.profiles()[0].id, "c2");
  EXPECT_EQ(fileJson().value("items").toArray().size(), 1);
  EXPECT_EQ(corporate.stateOf("c1"), (bridge::CorpState{bridge::CorpState::Off{}}));
  EXPECT_EQ(router.currentLocation(), "/tunnels");

  // A connection that is off is not switched off again; another's page stays.
  router.go("/corporate/c10");
  EXPECT_TRUE(settle(deleteCorporateConnection(screen, corporate, "c2")));
  EXPECT_EQ(core.calls(id::corp_disconnect), 1);
  EXPECT_EQ(router.currentLocation(), "/corporate/c10");
}

TEST_F(CorporateActionsTest, AFailedWriteKeepsTheConnectionAndItsPassword) {
  save(officeProfile("c1"));
  secrets->entries["corp_password_c1"] = "pw1";
  file().writeText = [](const fs::path&, const QString&) {
    return bridge::Future<void>::failure(
        std::make_exception_ptr(std::runtime_error("disk full writing https://files.example.test/?key=k")));
  };
  EXPECT_FALSE(settle(deleteCorporateConnection(screen, corporate, "c1",
                                                [this](const std::string& l) { log.push_back(l); })));
  EXPECT_EQ(secrets->entries.at("corp_password_c1"), "pw1");
  EXPECT_EQ(fileJson().value("items").toArray().size(), 1);
  EXPECT_EQ(corporate.profiles().size(), 1u);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "[CorporateSection] deleting c1 failed: disk full writing <url>");
  EXPECT_EQ(snackText(), "disk full writing <url>");
  clock->advance(std::chrono::milliseconds(3999));
  EXPECT_FALSE(snackText().isEmpty());
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(snackText().isEmpty());
}

TEST_F(CorporateActionsTest, ALockedSecureStoreAfterTheWriteIsReportedAndTheListFollowsTheFile) {
  save(officeProfile("c1"));
  secrets->entries["corp_password_c1"] = "pw1";
  secrets->fail = true;
  EXPECT_FALSE(settle(deleteCorporateConnection(screen, corporate, "c1",
                                                [this](const std::string& l) { log.push_back(l); })));
  EXPECT_EQ(fileJson().value("items").toArray().size(), 0);
  EXPECT_TRUE(corporate.profiles().empty());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("[CorporateSection] deleting c1 failed: ")) << log[0];
  EXPECT_FALSE(snackText().isEmpty());
}

// ---- copy ----

TEST_F(CorporateActionsTest, TheRouteListIsCopiedOneEntryALineWithATwoSecondNotice) {
  copyRouteList(screen, {"10.0.0.0/8", "192.168.10.0/24", "corp.example.test"});
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "10.0.0.0/8\n192.168.10.0/24\ncorp.example.test");
  EXPECT_EQ(snackText(), "List copied to clipboard");
  clock->advance(std::chrono::milliseconds(2000));
  EXPECT_TRUE(snackText().isEmpty());
}

}  // namespace
}  // namespace vexo::app::corporate
