// The screens' corporate actions: the fingerprint trust, the delete that
// writes the file before it forgets the password, and the route list copy.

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
#include "app/corporate/corporate_test_support.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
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

using corporate_testing::officeRecord;
using corporate_testing::ScriptedPresenter;

// Each path builds an empty widget: the fixture needs a router that can go to "/", not the real
// screens.
shell::RouterConfig corporateActionRoutes() {
  shell::RouterConfig config;
  for (const char* path : {"/", "/tunnels", "/corporate/:id", "/corporate/:id/settings", "/corporate/c10"})
    config.routes.push_back(shell::RouteDef{path, {}, {}, [](const shell::RouteState&) { return new QWidget; }, {}});
  return config;
}

// `rig` is declared first because the references after it bind to its members; it is also
// destroyed last, after the widgets and the messenger. `screen` is a child of `host`, which gives
// it its texts and deletes it.
class CorporateActionsTest : public ::testing::Test {
 protected:
  CorporateActionsTest() {
    // The controller logs into the same vector the trust tests hand to their own sink, so a check
    // on `log` covers both.
    corporate.setLogSink([this](const std::string& l) { log.push_back(l); });
    QObject::connect(&corporate, &CorporateController::changed, [this] { ++notified; });
    host->resize(900, 700);
    shell::provideLocalizedTexts(host.get(),
                                 std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
    (new QVBoxLayout(host.get()))->addWidget(router.view());
    shell::setPageRouter(host.get(), &router);
    // The messenger runs on the rig's manual clock, so a notice ends when a test advances the
    // time, with no real waiting.
    messenger = std::make_unique<shell::ScaffoldMessenger>(host.get(), clock);
    // The key is shared by the whole program, not owned by the fixture, so what is attached here
    // has to be detached again.
    shell::appScaffoldMessengerKey().attach(messenger.get());
    host->show();
    router.go("/");
    screen = new QWidget(host.get());
  }
  // The destructor body runs before the members go, so the messenger is still alive when the key
  // lets go of it.
  ~CorporateActionsTest() override { shell::appScaffoldMessengerKey().detach(messenger.get()); }

  // Runs the event loop until the future is ready, then hands out its value or rethrows its error
  // in the test, which is what lets `EXPECT_THROW` see a failed action. The extra `runPending`
  // lets work queued behind the result finish before the test looks at state.
  template <class T>
  T settle(const bridge::Future<T>& f) {
    // `EXPECT`, since the returning `ASSERT` can't be used in a function with a result.
    EXPECT_TRUE(runUntil([&] { return f.ready(); }));
    runPending();
    if (f.failed()) std::rethrow_exception(f.error());
    if constexpr (!std::is_void_v<T>) return f.get();
  }
  // Adds a record with a new id and replaces one whose id is known; the trust table relies on the
  // second to reset c1.
  void save(const CorporateConnection& c) { settle(corporate.replaceConnection(c)); }
  // Reads the disk, not the model, so the two can be compared. A missing or unreadable file gives
  // an empty object, which counts as no items.
  QJsonObject fileJson() const {
    std::ifstream in(folder / "corporate.json");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
  }
  void writeFile(const std::string& text) { std::ofstream(folder / "corporate.json") << text; }
  // Empty when no notice is up, so the tests can check that one has gone.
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

// ---- trust ----

TEST_F(CorporateActionsTest, TrustingAFingerprint) {
  // `pinAfter` counts only for accepted rows; a declined one is checked against `stored`. In the
  // second row the stored pin has spaces around it: trimmed, it equals the one shown, so it is no
  // replacement and the connection goes on.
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
    // Puts c1 back with this row's pin, whatever the row before stored.
    save(officeRecord("c1", c.stored));
    // The fake's counters run on through all the rows, so each row compares the growth and not the
    // total.
    const int logins = core.calls(id::corp_login);
    const int connects = core.calls(id::corp_connect);
    // Signs in with no form to fill, so an accepted first pin can get as far as `corp_connect`.
    core.answer(id::corp_login, bridge::CorpLoginStep{bridge::CorpLoginStep::SignedIn{}});
    rig.runtimeComesUp();
    auto prompter = std::make_shared<ScriptedPresenter>();
    prompter->trustAnswer = c.yes;
    settle(trustPresentedFingerprint(screen, corporate, "c1", "pin-sha256:NEW=", prompter,
                                     [this](const std::string& l) { log.push_back(l); }));
    // The key question must be the first thing the presenter hears, before anything the switch-on
    // might ask.
    EXPECT_EQ(prompter->asked.front(), "key pin-sha256:NEW=") << c.what;
    const std::optional<std::string> pinAfter = c.yes ? c.pinAfter : c.stored;
    EXPECT_EQ(corporate.profileById("c1")->serverPin, pinAfter) << c.what;
    EXPECT_EQ(core.calls(id::corp_login) - logins, c.switchesOn ? 1 : 0) << c.what;
    EXPECT_EQ(core.calls(id::corp_connect) - connects, c.switchesOn ? 1 : 0) << c.what;
  }
  EXPECT_TRUE(log.empty());
}

TEST_F(CorporateActionsTest, TrustClearsAFailureOnTheUntrustedCertificate) {
  const bridge::CorpState untrusted{bridge::CorpState::Failed{{bridge::CorpFailure::UntrustedCertificate{"pin"}}}};
  const bridge::CorpState off{bridge::CorpState::Off{}};
  save(officeRecord("live"));
  save(officeRecord("kept"));
  // Delivered as the core would report it, so the controller has a failure to clear when the pin
  // is stored.
  corporate.onCorpEvent({"live", untrusted});
  settle(corporate.pinServerKey("live", "pin"));
  EXPECT_EQ(corporate.stateOf("live"), off);  // the core's state still names it: shown as off
  EXPECT_EQ(corporate.profileById("live")->serverPin, "pin");
  // An unknown id: nothing.
  settle(corporate.pinServerKey("nobody", "pin"));
  // Pinning an unknown id completes without an error and must not create a record for it.
  EXPECT_EQ(corporate.connections().size(), 2u);
}

TEST_F(CorporateActionsTest, AFailedFingerprintSaveIsLoggedWithoutItsAddressAndSwitchesNothingOn) {
  save(officeRecord("c1"));
  // Replaced only after c1 was saved, so the record exists and just the fingerprint's write fails.
  file().writeText = [](const fs::path&, const QString&) {
    return bridge::Future<void>::failure(
        std::make_exception_ptr(std::runtime_error("no room at https://vpn.example.test/x?token=s3")));
  };
  settle(trustPresentedFingerprint(screen, corporate, "c1", "pin", std::make_shared<ScriptedPresenter>(),
                                   [this](const std::string& l) { log.push_back(l); }));
  // `settle` returned without throwing: the action logs the failed save and does not pass it on.
  // One line is expected, with the address replaced by <url> and the rest of the message kept.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "[CorporateDetailScreen] saving the fingerprint of c1 failed: no room at <url>");
  EXPECT_EQ(core.calls(id::corp_login), 0);
  // A pin that didn't reach the file must not be in the model either, or the two would disagree
  // until the next load.
  EXPECT_FALSE(corporate.profileById("c1")->serverPin);
}

// ---- delete ----

TEST_F(CorporateActionsTest, DeletingASwitchedOnConnectionSwitchesItOffAndForgetsItsPassword) {
  save(officeRecord("c1"));
  save(officeRecord("c2"));
  // Passwords are stored under "corp_password_" and the id. The one for c2 is there to show that a
  // delete touches its own entry only.
  secrets->entries["corp_password_c1"] = "pw1";
  secrets->entries["corp_password_c2"] = "pw2";
  core.answer(id::corp_login, bridge::CorpLoginStep{bridge::CorpLoginStep::SignedIn{}});
  rig.runtimeComesUp();
  settle(corporate.switchOn("c1", std::make_shared<ScriptedPresenter>()));
  ASSERT_TRUE(corporate.isSwitchedOn("c1"));
  // Moves c1 on from the bare switch-on, so the delete meets a connection the core is working on
  // and has to disconnect it.
  corporate.onCorpEvent({"c1", bridge::CorpState{bridge::CorpState::Connecting{}}});
  settle(corporate.deleteConnection("c1"));
  EXPECT_EQ(core.calls(id::corp_disconnect), 1);
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(id::corp_disconnect)), "c1");
  EXPECT_FALSE(secrets->entries.contains("corp_password_c1"));
  EXPECT_EQ(secrets->entries.at("corp_password_c2"), "pw2");
  ASSERT_EQ(corporate.connections().size(), 1u);
  EXPECT_EQ(corporate.connections()[0].id, "c2");
  EXPECT_EQ(fileJson().value("items").toArray().size(), 1);
  EXPECT_EQ(corporate.stateOf("c1"), (bridge::CorpState{bridge::CorpState::Off{}}));

  // A connection that is off is not switched off again.
  settle(corporate.deleteConnection("c2"));
  // Still 1 from the first delete: c2 was never on, so removing it sends the core nothing.
  EXPECT_EQ(core.calls(id::corp_disconnect), 1);
  EXPECT_TRUE(corporate.connections().empty());
}

TEST_F(CorporateActionsTest, AFailedWriteKeepsTheConnectionAndItsPassword) {
  save(officeRecord("c1"));
  secrets->entries["corp_password_c1"] = "pw1";
  // Fails through the returned future, as a full disk would, and never touches the real file.
  file().writeText = [](const fs::path&, const QString&) {
    return bridge::Future<void>::failure(std::make_exception_ptr(std::runtime_error("disk full")));
  };
  // Unlike the fingerprint save, a failed delete reaches the caller. The checks below hold because
  // the file is written first: when that fails, password and list are still as they were.
  EXPECT_THROW(settle(corporate.deleteConnection("c1")), std::runtime_error);
  EXPECT_EQ(secrets->entries.at("corp_password_c1"), "pw1");
  EXPECT_EQ(fileJson().value("items").toArray().size(), 1);
  EXPECT_EQ(corporate.connections().size(), 1u);
}

TEST_F(CorporateActionsTest, ALockedSecureStoreAfterTheWriteIsReportedAndTheListFollowsTheFile) {
  save(officeRecord("c1"));
  secrets->entries["corp_password_c1"] = "pw1";
  // Set after the record and password are in place, so the delete is what meets the locked store.
  // The file is already written by then, which is why the item is gone although the call fails.
  secrets->fail = true;
  // Any exception will do: what matters is that the caller hears of it, not its type.
  EXPECT_ANY_THROW(settle(corporate.deleteConnection("c1")));
  EXPECT_EQ(fileJson().value("items").toArray().size(), 0);
  EXPECT_TRUE(corporate.connections().empty());
}

// ---- copy ----

TEST_F(CorporateActionsTest, TheRouteListIsCopiedOneEntryALineWithATwoSecondNotice) {
  copyRouteList(screen, {"10.0.0.0/8", "192.168.10.0/24", "corp.example.test"});
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "10.0.0.0/8\n192.168.10.0/24\ncorp.example.test");
  EXPECT_EQ(snackText(), "List copied to clipboard");
  // Exactly the notice's two seconds: it must be gone at that moment, not just after it.
  clock->advance(std::chrono::milliseconds(2000));
  EXPECT_TRUE(snackText().isEmpty());
}

}  // namespace
}  // namespace vexo::app::corporate
