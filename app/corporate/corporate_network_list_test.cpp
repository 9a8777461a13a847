// The corporate block of the home list: which connections it shows, its
// rows' switch rule, tap and menu, and the delete with its dialog, over the
// controller on a fake core.

#include "app/corporate/corporate_network_list.hpp"

#include <gtest/gtest.h>

#include <QContextMenuEvent>
#include <QCursor>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <array>
#include <filesystem>
#include <stdexcept>

#include "app/corporate/corporate_controller.hpp"
#include "app/corporate/corporate_test_support.hpp"
#include "app/shell/action_host_test_support.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/shell/ui_log.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/control/home_actions.hpp"

namespace vexo::app::corporate {
namespace {

using app::testing::runPending;
using app::testing::runUntil;
using corporate_testing::officeRecord;
using State = bridge::CorpState;
using Step = bridge::CorpLoginStep;

// The id is the path segment right after a leading "corporate". "/corporate/c1?from=tray" gives
// "c1", so the query is no part of the id, and "/zavira/corporate" gives none because the word
// stands in second place.
TEST(CorporateListRules, TheCorporateIdOfALocation) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"/corporate/c1", "c1"},
      {"/corporate/c1/settings", "c1"},
      {"/corporate/new", "new"},  // the new connection's editor names no connection
      {"/corporate/c1?from=tray", "c1"},
      {"/corporate", std::nullopt},
      {"/tunnels", std::nullopt},
      {"/zavira/corporate", std::nullopt},
      {"/", std::nullopt},
  };
  // Streaming the location into the check names the failing case, since every case runs through
  // the same line.
  for (const auto& [location, id] : cases)
    EXPECT_EQ(corporateIdFromLocation(QString::fromUtf8(location)), id) << location;
}

// The two records differ in both name and server, so each query shows which of the two fields
// matched.
TEST(CorporateListRules, MatchesByNameOrServerInAnyCaseOnlyWhileAvailable) {
  CorporateConnection acme = officeRecord("p1");
  acme.name = "Acme VPN";
  acme.serverUrl = "https://vpn.acme.test/";
  CorporateConnection other = officeRecord("p2");
  other.name = "Other";
  other.serverUrl = "https://gw.example.org";
  const std::vector<CorporateConnection> all = {acme, other};
  struct Case {
    bool available;
    const char* query;
    std::vector<std::string> ids;
  };
  for (const Case& c : std::vector<Case>{{true, "", {"p1", "p2"}},
                                         {true, "aCME", {"p1"}},
                                         {true, "GW.EXAMPLE", {"p2"}},
                                         {true, "https://", {"p1", "p2"}},  // the whole address counts
                                         {true, " acme", {}},               // as typed, not trimmed
                                         {true, "zzz", {}},
                                         {false, "", {}}}) {
    // Ids are compared as a vector, so the order counts too: {"p2", "p1"} would fail where {"p1",
    // "p2"} is expected.
    std::vector<std::string> got;
    for (const auto& m : corporateMatches(all, c.available, QString::fromUtf8(c.query))) got.push_back(m.id);
    EXPECT_EQ(got, c.ids) << c.query << " available " << c.available;
  }
}

// The id "a" is a prefix of "ab", so a plain prefix test on "/corporate/a" would wrongly accept
// "/corporate/ab". A match needs the id to end the location or be followed by a slash.
TEST(CorporateListRules, OnlyTheConnectionsOwnPagesAreItsPages) {
  EXPECT_TRUE(locationShowsCorporate("/corporate/a", "a"));
  EXPECT_TRUE(locationShowsCorporate("/corporate/a/settings", "a"));
  EXPECT_FALSE(locationShowsCorporate("/corporate/ab", "a"));
  EXPECT_FALSE(locationShowsCorporate("/corporate/ab/settings", "a"));
  EXPECT_FALSE(locationShowsCorporate("/tunnels", "a"));
}

// The block in a window with the controller rig's models, the English
// catalogue, the app's messenger and a router with the corporate routes.
class CorporateNetworkListTest : public ::testing::Test, protected corporate_testing::CorporateRig {
 protected:
  // The rig is a base class, so its controller and app state exist before this body runs and are
  // destroyed after the scope that lends them out.
  CorporateNetworkListTest() : router(routes()) {
    // The scope takes shared pointers, but these models belong to the rig. The empty deleter keeps
    // the last shared pointer from destroying an object it does not own.
    const auto borrowed = [](auto* model) {
      return std::shared_ptr<std::remove_pointer_t<decltype(model)>>(model, [](auto*) {});
    };
    scope.provide(borrowed(&corporate));
    scope.provide(borrowed(&appState));
    // One id is the beginning of the other, so a row or page lookup that compared only prefixes
    // would mix the two up in the tests below.
    save(officeRecord("a"));
    save(officeRecord("ab"));
    // The root router's view stands under the app's catalogue.
    shell::provideLocalizedTexts(router.view(),
                                 std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
    router.view()->resize(800, 600);
    router.go("/tunnels");
  }

  // Static because the constructor calls it while initialising the router, before the later
  // members exist. The pages are blank widgets: these tests look at locations and dialogs, not at
  // page content.
  static shell::RouterConfig routes() {
    shell::RouterConfig config;
    for (const char* path : {"/tunnels", "/corporate/:id", "/corporate/:id/settings"})
      config.routes.push_back(shell::RouteDef{.path = QString::fromLatin1(path),
                                              .builder = [](const shell::RouteState&) { return new QWidget; }});
    config.initialLocation = QStringLiteral("/tunnels");
    return config;
  }

  // Scope and router are attached to the root before the block is created, because the block looks
  // for its models above itself. The final runPending lets work queued by showing and binding
  // finish, so callers get settled rows. The block is a child of the host's root, so a test that
  // builds several deletes each one before the next.
  CorporateNetworkList* build(std::optional<QString> query = std::nullopt,
                              std::optional<std::string> openId = std::nullopt) {
    QWidget* root = host.element();
    shell::attachScope(root, &scope);
    shell::setPageRouter(root, &router);
    auto* block = new CorporateNetworkList(root);
    block->setInputs(std::move(query), std::move(openId));
    block->resize(420, 300);
    root->show();
    runPending();
    return block;
  }

  // The login answer is set before switchOn, so the first step already reports a completed sign-in
  // and no form has to be filled in. settle then waits for the returned future, so callers start
  // from a finished switch-on.
  void switchOnAtOnce(const std::string& id) {
    runtimeComesUp();
    core.answer(bridge::id::corp_login, Step{Step::SignedIn{}});
    settle(corporate.switchOn(id, std::make_shared<corporate_testing::ScriptedPresenter>()));
  }

  // Null both when the router has no entries and when its top entry is a page. The emptiness check
  // has to come first, since back() on an empty list is undefined.
  QWidget* topDialog() const {
    const auto entries = router.entries();
    return entries.empty() || !entries.back().dialog ? nullptr : entries.back().widget;
  }

  // The event is sent straight to the row, but the menu comes up later, hence the wait. A fatal
  // assertion in a helper leaves only the helper, so the calling test goes on after a failure
  // here.
  void openMenu(CorporateNetworkRow* row) {
    QContextMenuEvent context(QContextMenuEvent::Mouse, QPoint(20, 20), QCursor::pos());
    QCoreApplication::sendEvent(row, &context);
    ASSERT_TRUE(runUntil([&] { return topDialog() != nullptr; }));
  }

  void chooseDelete(CorporateNetworkList* block, const std::string& id) {
    openMenu(block->rowOf(id));
    topDialog()->findChild<QPushButton*>(QString::fromStdString("corp-menu-delete-" + id))->click();
    // Waiting for just any dialog could be satisfied by the menu itself, so the name is checked as
    // well. The null check covers a moment with no dialog on top between the two.
    ASSERT_TRUE(runUntil([&] { return topDialog() != nullptr && topDialog()->objectName() == "corp-delete-dialog"; }));
  }

  shell::ProviderScope scope;
  shell::Router router;
  app::testing::ActionHost host;
};

TEST_F(CorporateNetworkListTest, NothingShowsWithoutAMatchNotEvenTheCaption) {
  auto* block = build(QStringLiteral("zzz"));
  EXPECT_TRUE(block->isHidden());
  EXPECT_TRUE(block->shown().empty());
  EXPECT_EQ(block->rowOf("a"), nullptr);

  // Both names, "Office a" and "Office ab", contain the query once case is ignored. The checks
  // follow without running the event loop, so new inputs must take effect before setInputs
  // returns.
  block->setInputs(QStringLiteral("office A"), std::string("ab"));
  EXPECT_FALSE(block->isHidden());
  EXPECT_EQ(block->findChild<QLabel*>("corporate-networks-caption")->text(), "CORPORATE NETWORKS");
  ASSERT_EQ(block->shown().size(), 2u);
  EXPECT_FALSE(block->rowOf("a")->selected());
  EXPECT_TRUE(block->rowOf("ab")->selected());  // its page is open

  // Connections that are not offered are not listed.
  appState.experimentCorporateConnections = false;
  // Writing the field announces nothing, so the controller is told by hand. The block then follows
  // on a later loop turn, which runPending provides.
  corporate.onSettingsChanged();
  runPending();
  EXPECT_TRUE(block->isHidden());
}

TEST_F(CorporateNetworkListTest, WithTunOffAnOffRowCannotBeSwitchedOnAndAnOnRowCanStillBeSwitchedOff) {
  // The connection goes on while TUN is still enabled; only then is TUN turned off, which gives
  // one row that is on and one that is off under the same setting.
  switchOnAtOnce("a");
  appState.tunEnabled = false;
  emit appState.changed();
  auto* block = build();
  CorporateSwitch* on = block->rowOf("a")->powerSwitch();
  CorporateSwitch* off = block->rowOf("ab")->powerSwitch();
  EXPECT_EQ(on->objectName(), "corp-switch-a");
  EXPECT_TRUE(on->on());
  EXPECT_TRUE(on->isEnabled());
  EXPECT_FALSE(off->on());
  EXPECT_FALSE(off->isEnabled());
  // Switching "a" on has already used the login call, so the test compares against this count and
  // not against zero.
  const int logins = core.calls(bridge::id::corp_login);
  QTest::mouseClick(off, Qt::LeftButton);
  runPending();
  EXPECT_EQ(core.calls(bridge::id::corp_login), logins);

  QTest::mouseClick(on, Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return core.calls(bridge::id::corp_disconnect) == 1; }));
  // The row is looked up again on every try and not kept in a pointer, since a rebuild in between
  // may replace it.
  ASSERT_TRUE(runUntil([&] { return !block->rowOf("a")->powerSwitch()->on(); }));
  // Off now, and without TUN it cannot go on again.
  EXPECT_FALSE(block->rowOf("a")->powerSwitch()->isEnabled());
}

TEST_F(CorporateNetworkListTest, TheDotAndStatusFollowTheState) {
  // The dot carries its tone as an integer property, so the state can be checked without reading
  // pixels. The lookup goes through rowOf each time and so works on whichever row is current.
  auto* block = build();
  const auto toneOf = [&](const std::string& id) {
    return block->rowOf(id)->findChild<QWidget*>(QString::fromStdString("corp-dot-" + id))->property("tone").toInt();
  };
  EXPECT_EQ(toneOf("a"), static_cast<int>(CorpStatusTone::quiet));
  // Events go directly into the controller, and the rows catch up in runPending. Two rows get
  // different states at once, which shows that an event reaches only the row with its id.
  corporate.onCorpEvent({"a", State{State::Connecting{}}});
  corporate.onCorpEvent({"ab", State{State::Failed{bridge::CorpFailure{bridge::CorpFailure::Unreachable{}}}}});
  runPending();
  EXPECT_EQ(toneOf("a"), static_cast<int>(CorpStatusTone::busy));
  EXPECT_EQ(toneOf("ab"), static_cast<int>(CorpStatusTone::failed));
  EXPECT_EQ(block->rowOf("a")->findChild<QLabel*>("corp-status-a")->text(), block->rowOf("a")->statusLine().text);
  // The dots take the tones' own colours, failed never the accent.
  EXPECT_EQ(corpToneColor(block, CorpStatusTone::failed), shell::themeOf(block).colors.status.danger);
  EXPECT_EQ(corpToneColor(block, CorpStatusTone::connected), shell::themeOf(block).colors.accentPalette.accent);
}

TEST_F(CorporateNetworkListTest, ATapOpensThePageAndTheMenuItsSettings) {
  auto* block = build();
  QTest::mouseClick(block->rowOf("a"), Qt::LeftButton, {}, QPoint(30, 10));
  EXPECT_EQ(router.currentLocation(), "/corporate/a");
  EXPECT_EQ(topDialog(), nullptr);

  openMenu(block->rowOf("ab"));
  QWidget* menu = topDialog();
  ASSERT_NE(menu->findChild<QPushButton*>("corp-menu-settings-ab"), nullptr);
  ASSERT_NE(menu->findChild<QPushButton*>("corp-menu-delete-ab"), nullptr);
  menu->findChild<QPushButton*>("corp-menu-settings-ab")->click();
  // The chosen entry runs after the menu's future completes, so the new location may not be there
  // yet when click() returns.
  ASSERT_TRUE(runUntil([&] { return router.currentLocation() == "/corporate/ab/settings"; }));
}

TEST_F(CorporateNetworkListTest, DeletingFromItsOwnPageGoesToTunnelsFirstAndAnotherPageStays) {
  struct Case {
    const char* open;
    const char* after;
  };
  // The first two cases stand on a page of the connection being deleted and must leave it; the
  // third stands on the page of "ab", which has to stay although "a" is its prefix.
  for (const Case& c : std::vector<Case>{
           {"/corporate/a/settings", "/tunnels"}, {"/corporate/a", "/tunnels"}, {"/corporate/ab", "/corporate/ab"}}) {
    // The previous round deleted "a", so it is saved again; "ab" survives every round.
    save(officeRecord("a"));
    router.go(QString::fromLatin1(c.open));
    auto* block = build();
    std::optional<QString> whereWhenDeleted;
    // Records the location at the first change after which "a" is gone. Looking only at the end
    // could not tell leaving the page before the delete from leaving it after.
    const auto watch = QObject::connect(&corporate, &CorporateController::changed, [&] {
      if (!whereWhenDeleted && corporate.profileById("a") == nullptr) whereWhenDeleted = router.currentLocation();
    });
    chooseDelete(block, "a");
    EXPECT_EQ(topDialog()->findChild<QLabel*>("corp-delete-text")->text(),
              QStringLiteral("Delete “Office a”? Its saved password is deleted too."));
    topDialog()->findChild<QPushButton*>("corp-delete-confirm")->click();
    ASSERT_TRUE(runUntil([&] { return corporate.profileById("a") == nullptr; })) << c.open;
    // The handler refers to locals of this round, so it must be disconnected before they go out of
    // scope.
    QObject::disconnect(watch);
    EXPECT_EQ(whereWhenDeleted, QString::fromLatin1(c.after)) << c.open;
    EXPECT_EQ(router.currentLocation(), c.after) << c.open;
    EXPECT_NE(corporate.profileById("ab"), nullptr);
    delete block;
  }
}

TEST_F(CorporateNetworkListTest, CancellingOrDismissingTheDeleteDialogDoesNothing) {
  router.go("/corporate/a");
  auto* block = build();
  chooseDelete(block, "a");
  topDialog()->findChild<QPushButton*>("corp-delete-cancel")->click();
  // Lets the cancelled dialog go before the menu is opened again; a leftover dialog would satisfy
  // the next wait too early.
  runPending();
  chooseDelete(block, "a");
  router.pop();  // a click outside
  runPending();
  EXPECT_EQ(topDialog(), nullptr);
  EXPECT_NE(corporate.profileById("a"), nullptr);
  EXPECT_EQ(router.currentLocation(), "/corporate/a");
}

TEST_F(CorporateNetworkListTest, AFailedDeleteIsLoggedRedactedAndShown) {
  QStringList lines;
  const int sink = shell::addUiLogSink([&](const QString& line) { lines << line; });
  // Replaced only after the fixture has saved its records, so the write made by the delete is the
  // one that fails. The error arrives through the future, as a failed disk write would, and its
  // address must appear as "<url>" in both the log and the message.
  corporate.connectionsFile().writeText = [](const std::filesystem::path&, const QString&) -> bridge::Future<void> {
    bridge::Promise<void> p;
    p.set_error(std::make_exception_ptr(std::runtime_error("disk full near https://store.example/x")));
    return p.future();
  };
  auto* block = build();
  chooseDelete(block, "a");
  topDialog()->findChild<QPushButton*>("corp-delete-confirm")->click();
  ASSERT_TRUE(runUntil([&] { return host.shownText().has_value(); }));
  shell::removeUiLogSink(sink);
  EXPECT_EQ(host.shownText(), "disk full near <url>");
  EXPECT_TRUE(lines.contains("[CorporateSection] deleting a failed: disk full near <url>"))
      << lines.join('\n').toStdString();
  // A failed write leaves the connection in the controller, so the list still matches what is
  // stored.
  EXPECT_NE(corporate.profileById("a"), nullptr);
}

TEST_F(CorporateNetworkListTest, SwitchingOnAsksInDialogsOnTheRootRouterThatOutliveTheList) {
  auto* block = build();
  runtimeComesUp();
  bridge::CorpLoginForm form;
  form.title = "Sign in";
  form.fields.push_back({"password", "Password", {bridge::CorpFieldKind::Password{}}, std::nullopt});
  // The login answers with a form instead of a finished sign-in, so the switch-on stays pending
  // until someone fills it in.
  core.answer(bridge::id::corp_login, Step{Step::Form{"login-1", form}});
  QTest::mouseClick(block->rowOf("a")->powerSwitch(), Qt::LeftButton);
  ASSERT_TRUE(runUntil([&] { return topDialog() != nullptr; }));
  QWidget* asked = topDialog();
  EXPECT_TRUE(corporate.isSwitchingOn("a"));
  // The list goes (a rebuild, another page): the question stays.
  delete block;
  runPending();
  EXPECT_EQ(topDialog(), asked);
  EXPECT_TRUE(corporate.isSwitchingOn("a"));
}

// Another VPN owning the default route: switching a connection on asks
// first in the corporate wording; Cancel leaves it off, "Connect anyway" and
// a network without another VPN sign in.
TEST_F(CorporateNetworkListTest, AnotherVpnIsOnAsksBeforeSwitchingOn) {
  // The probe reads this variable each time it is asked, so every case below sets its own answer
  // by assigning to it.
  std::vector<std::string> others;
  scope.provide(std::make_shared<tunnels::OtherVpnProbe>([&] {
    bridge::Promise<std::vector<std::string>> found;
    found.set_value(others);
    return found.future();
  }));
  runtimeComesUp();
  struct Case {
    const char* what;
    bool vpn;
    const char* press;  // the dialog's button, "" for no dialog
    bool signsIn;
  } cases[] = {
      {"cancel keeps it off", true, "other-vpn-cancel", false},
      {"connect anyway", true, "other-vpn-confirm", true},
      {"nothing else on", false, "", true},
  };
  for (const Case& c : cases) {
    auto* block = build();
    others = c.vpn ? std::vector<std::string>{"utun3"} : std::vector<std::string>{};
    core.answer(bridge::id::corp_login, Step{Step::SignedIn{}});
    // Counted anew in each round, because earlier rounds may have signed in: the second case adds
    // one login, and the third must add exactly one more.
    const int logins = core.calls(bridge::id::corp_login);
    QTest::mouseClick(block->rowOf("a")->powerSwitch(), Qt::LeftButton);
    if (*c.press != '\0') {
      ASSERT_TRUE(runUntil([&] { return topDialog() != nullptr; })) << c.what;
      EXPECT_EQ(topDialog()->findChild<QLabel*>("other-vpn-text")->text().toStdString(),
                "Another VPN app already carries this Mac's traffic (utun3). Corporate networks need TUN mode, and "
                "beside another VPN neither works: turn the other VPN off first.")
          << c.what;
      topDialog()->findChild<QPushButton*>(c.press)->click();
    }
    if (c.signsIn) {
      ASSERT_TRUE(runUntil([&] { return core.calls(bridge::id::corp_login) == logins + 1; })) << c.what;
      // The login call is counted before the switch-on has finished. Waiting for its end makes the
      // following switchOff act on a settled connection, and the next round starts from off.
      ASSERT_TRUE(runUntil([&] { return !corporate.isSwitchingOn("a"); })) << c.what;
      settle(corporate.switchOff("a"));
    } else {
      runPending();
      EXPECT_EQ(core.calls(bridge::id::corp_login), logins) << c.what;
      EXPECT_FALSE(corporate.isSwitchingOn("a")) << c.what;
    }
    EXPECT_EQ(topDialog(), nullptr) << c.what;
    delete block;
  }
}

// The four rows cover the four tones: "a" stays off, "ab" is connecting, "b" is connected and "c"
// has failed. "b" is also the open page, so the selected look is in the picture.
TEST_F(CorporateNetworkListTest, Screenshots) {
  for (const char* id : {"b", "c"}) save(officeRecord(id));
  switchOnAtOnce("b");
  corporate.onCorpEvent({"ab", State{State::Connecting{}}});
  bridge::CorpConnectedInfo info;
  info.address = "10.8.0.2";
  info.server_subnets = {"10.0.0.0/8", "172.16.0.0/12"};
  info.server_domains = {"corp.example"};
  corporate.onCorpEvent({"b", State{State::Connected{info}}});
  corporate.onCorpEvent({"c", State{State::Failed{bridge::CorpFailure{bridge::CorpFailure::Unreachable{}}}}});
  const auto looks = shell::themeGrabLooks();
  const std::array<QSize, 2> sizes = {QSize(360, 600), QSize(1280, 720)};
  const QStringList written = app::testing::grabScreens(
      QStringLiteral("corporate-network-list"),
      [&] {
        // Each call builds a new tree outside the host, so scope, router and texts all have to be
        // attached to this root again.
        auto* root = new QWidget;
        shell::attachScope(root, &scope);
        shell::setPageRouter(root, &router);
        shell::provideLocalizedTexts(
            root, std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
        auto* column = new QVBoxLayout(root);
        auto* block = new CorporateNetworkList;
        // The block is created without a parent; adding it to the layout puts it under the root,
        // where it can find the scope, before it gets its inputs.
        column->addWidget(block);
        column->addStretch(1);
        block->setInputs(std::nullopt, std::string("b"));
        return root;
      },
      looks, sizes);
  // Two sizes are passed in, so four pictures mean two looks at each; adding a size or a look
  // changes this number.
  EXPECT_EQ(written.size(), 4);
}

}  // namespace
}  // namespace vexo::app::corporate
