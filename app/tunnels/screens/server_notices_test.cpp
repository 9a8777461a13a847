/*
 * Checks the notice rules with tables of plain values, then the views in a real window with a
 * router, a provider scope and live models. A widget test changes a model or clicks a button found
 * by its object name, lets the event loop run, and reads visibility, text or the router's
 * location. The loop has to run in between because a model's change only schedules a rebuild. The
 * fixture starts with servers a and b and the automatic entry "auto-s1" over both, all in
 * subscription s1.
 */
#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/screens/server_notices.hpp"

#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/tunnels/auto/auto_group_test_support.hpp"
#include "app/tunnels/control/controller_test_support.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/diagnostics/recovery/recovery_status_map.hpp"
#include "app/tunnels/control/zavira_start.hpp"
#include "app/tunnels/screens/card_summary_cache.hpp"
#include "app/tunnels/screens/zavira_detail_page.hpp"
#include "app/tunnels/screens/zavira_status_card.hpp"

namespace vexo::app::tunnels::screens {
namespace {

namespace fs = std::filesystem;
using auto_group_testing::automatic;
using auto_group_testing::server;
using B = ServerProblemButton;
using S = ServerRecoveryState;
using testing::runUntil;

// The static keeps the catalogue alive for the whole run, so the returned reference stays good.
const texts::AppLocalizations& english() {
  static const auto t = ::vexo::app::testing::testCatalogue();
  return *t;
}

// Works on its own copy, so the entry passed in stays live. `std::get` throws for an entry that is
// not a Clash one, so only those may be passed.
ZaviraEntry removed(ZaviraEntry e) {
  std::get<ClashZaviraEntry>(e).removedFromSubAt = auto_group_testing::createdTime();
  return e;
}

// An entry like any other from `server()`, but with no subscription: the case in which no
// automatic entry and no "?sub=" apply.
ZaviraEntry outsideSubscription(const std::string& id) {
  ZaviraEntry e = server(id);
  std::get<ClashZaviraEntry>(e).subscriptionId.reset();
  return e;
}

// Servers a, b, c (c left the subscription), the subscription's automatic
// entry over a and b, an operator group over c and a balancer over all.
ServerEntries subscriptionEntries() {
  // The order counts: "auto-s1" comes before "auto-s1~g" and is therefore the fallback, and
  // `OtherServersCount` takes it by its index, 3.
  return {server("a", "Alpha"),
          server("b"),
          removed(server("c")),
          automatic("auto-s1", {"a", "b"}),
          automatic("auto-s1~g", {"c"}, AutoGroupKind::operator_),
          automatic("auto-s1~ba", {"a", "b", "c"}, AutoGroupKind::balancer)};
}

TEST(ServerTroubleRules, TheAutomaticEntryOfAServer) {
  const ServerEntries entries = subscriptionEntries();
  const std::pair<ZaviraEntry, std::optional<std::string>> cases[] = {
      {server("a"), "auto-s1"},             // listed by the first one
      {removed(server("c")), "auto-s1~g"},  // listed only by the operator group
      {server("z"), "auto-s1"},             // listed by none: the first one
      {outsideSubscription("a"), std::nullopt},
  };
  for (const auto& [entry, expected] : cases) {
    const auto got = autoEntryForServer(entries, entry);
    // Compares optional ids, so an unexpected "none" and a wrong entry both fail with readable
    // values instead of a dereference of nothing.
    EXPECT_EQ(got ? std::optional(entryId(*got)) : std::nullopt, expected) << entryId(entry);
  }
  // Only a balancer: none.
  EXPECT_FALSE(autoEntryForServer({server("a"), automatic("auto-s1~ba", {"a"}, AutoGroupKind::balancer)}, server("a")));
}

TEST(ServerTroubleRules, OtherServersCount) {
  const ServerEntries entries = subscriptionEntries();
  // "auto-s1" over a and b, so its saved shape counts 2 members.
  const ZaviraEntry all = entries[3];
  struct Case {
    const char* name;
    ZaviraEntry entry;
    std::optional<ZaviraEntry> autoEntry;
    std::optional<int> usable;
    int count;
  };
  // For server a: the plain servers are a, b and the removed c, which leaves b, so 1. With 3
  // usable members it is 3 - 1 = 2, and with the saved shape 2 - 1 = 1. The removed a and the
  // unlisted z take nothing off the 3, and 0 - 1 is raised to 0.
  const Case cases[] = {
      {"no automatic entry: the live plain servers but itself", server("a"), std::nullopt, std::nullopt, 1},
      {"the group model's usable members less itself", server("a"), all, 3, 2},
      {"the automatic entry's members less itself", server("a"), all, std::nullopt, 1},
      {"a server that left is not subtracted", removed(server("a")), all, 3, 3},
      {"a server the group does not list is not subtracted", server("z"), all, 3, 3},
      {"never below zero", server("a"), all, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(otherServersCount(entries, c.entry, c.autoEntry, c.usable), c.count) << c.name;
}

// The cause picks the first sentence and the number the second: 0 adds none, 1 takes the singular
// and 3 the plural.
TEST(ServerTroubleRules, TheMessageByCauseWithTheMoreServersSentence) {
  const ZaviraEntry alpha = server("a", "Alpha");
  EXPECT_EQ(serverTroubleMessage(english(), alpha, AutoPauseCause::freeze, 0),
            "Server Alpha is not answering: connections stall after the handshake.");
  EXPECT_EQ(serverTroubleMessage(english(), alpha, AutoPauseCause::handshake, 1),
            "Server Alpha is not answering: the handshake failed twice in a row. The subscription has 1 more server");
  EXPECT_EQ(serverTroubleMessage(english(), alpha, AutoPauseCause::handshake, 3),
            "Server Alpha is not answering: the handshake failed twice in a row. The subscription has 3 more servers");
}

TEST(ServerProblemRules, TheNoticeByStatus) {
  struct Case {
    S status;
    bool canRefresh, hasAuto;
    // Empty stands for no notice at all, not for a notice without an icon.
    std::optional<ServerProblemIcon> icon;
    const char* text;
    std::vector<B> buttons;
  };
  // Both flags are true in the rows where they must change nothing, such as `refreshing` and
  // `whitelist`; with false there, a stray button would go unnoticed. `gone` is given a possible
  // refresh for the same reason and still must not offer an update.
  const Case cases[] = {
      {S::idle, true, true, std::nullopt, "", {}},
      {S::noInternet, true, true, std::nullopt, "", {}},
      {S::refreshing,
       true,
       true,
       ServerProblemIcon::progress,
       "The server is not answering. Updating the subscription\u2026",
       {}},
      {S::notAnswering,
       false,
       false,
       ServerProblemIcon::errorOutline,
       "The server is not answering",
       {B::pickAnotherServer}},
      {S::notAnswering,
       true,
       true,
       ServerProblemIcon::errorOutline,
       "The server is not answering",
       {B::pickAnotherServer, B::updateSubscription, B::switchToAuto}},
      {S::gone,
       true,
       false,
       ServerProblemIcon::errorOutline,
       "This server is no longer in the subscription",
       {B::pickAnotherServer}},
      {S::gone,
       true,
       true,
       ServerProblemIcon::errorOutline,
       "This server is no longer in the subscription",
       {B::pickAnotherServer, B::switchToAuto}},
      {S::whitelist,
       true,
       true,
       ServerProblemIcon::globeOff,
       "It looks like only allowed sites open on this network (a whitelist). Servers abroad are unreachable.",
       {B::pickAnotherServer}},
  };
  for (const Case& c : cases) {
    // All rows share the same checks, so the trace tells which status failed.
    SCOPED_TRACE(static_cast<int>(c.status));
    const auto look = serverProblemLook(english(), c.status, c.canRefresh, c.hasAuto);
    // An assertion and not an expectation, because the lines below dereference both optionals.
    ASSERT_EQ(look.has_value(), c.icon.has_value());
    if (!look) continue;
    EXPECT_EQ(look->icon, *c.icon);
    EXPECT_EQ(look->text, QString::fromUtf8(c.text));
    EXPECT_EQ(look->buttons, c.buttons);
  }
}

TEST(ServerProblemRules, PickAnotherServerTargets) {
  // Without a subscription the layout makes no difference, hence the same target for both values
  // of `compact`.
  EXPECT_EQ(otherServersLocation(outsideSubscription("a"), true), "/tunnels");
  EXPECT_EQ(otherServersLocation(outsideSubscription("a"), false), "/tunnels");
  EXPECT_EQ(otherServersLocation(server("a"), true), "/tunnels?sub=s1");
  EXPECT_EQ(otherServersLocation(server("a"), false), "/zavira/a?sub=s1");
}

// The notices in a window under a router, with the controller's rig, a
// group model over the saved list and the status board in the scope.
class ServerNoticesTest : public ::testing::Test {
 protected:
  ServerNoticesTest() {
    // Each save is settled before the next one, so all three entries are in the list before a test
    // builds a view.
    for (const ZaviraEntry& e : {server("a", "Alpha"), server("b", "Beta"), automatic("auto-s1", {"a", "b"})})
      control_testing::settle_models(rig.list.save(e, "proxies: []\n"));
    // The models are members of the fixture, so these pointers carry a deleter that does nothing.
    // With the default one the scope would try to delete members.
    scope.provide(std::shared_ptr<ZaviraListModel>(&rig.list, [](auto*) {}));
    scope.provide(std::shared_ptr<ActiveZaviraController>(&rig.controller, [](auto*) {}));
    scope.provide(std::shared_ptr<shell::AppStateModel>(&rig.appState, [](auto*) {}));
    scope.provide(std::shared_ptr<AutoGroupModel>(&groups, [](auto*) {}));
    scope.provide(std::shared_ptr<diagnostics::RecoveryStatusMap>(&board, [](auto*) {}));
    // Counts the model's notices, so that a test can tell one announcement from none or two.
    QObject::connect(&groups, &AutoGroupModel::changed, [this] { ++groupNotices; });
  }

  // Both paths open an empty widget: the tests read only where the router went, not what it shows
  // there.
  shell::RouterConfig routes() {
    shell::RouterConfig config;
    for (const char* path : {"/tunnels", "/zavira/:id"})
      config.routes.push_back(
          shell::RouteDef{QString::fromLatin1(path), {}, {}, [](const shell::RouteState&) { return new QWidget; }, {}});
    config.initialLocation = QStringLiteral("/tunnels");
    return config;
  }

  // A window of `size` holding the router's view and `view` below it.
  QWidget* show(QWidget* view, QSize size = QSize(1280, 720)) {
    // Each call makes a new router and root. Replacing the root deletes the previous window with
    // the view in it, so widget pointers from an earlier call are no longer valid.
    router = std::make_unique<shell::Router>(routes());
    root = std::make_unique<QWidget>();
    shell::attachScope(root.get(), &scope);
    shell::provideLocalizedTexts(root.get(),
                                 std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
    shell::setPageRouter(root.get(), router.get());
    auto* column = new QVBoxLayout(root.get());
    column->addWidget(router->view());
    // The view was built by the caller without a parent and found no models then. It is placed
    // only now, after the scope, the texts and the router are attached, so that its next build
    // finds all of them.
    view->setParent(root.get());
    column->addWidget(view);
    router->go(QStringLiteral("/tunnels"));
    root->resize(size);
    root->show();
    // Runs the second look that `follow()` scheduled when the view was built outside the tree.
    testing::runPending();
    return view;
  }
  // Puts a server on pause through the model's event entry, then runs the loop so that the views
  // following the model have been rebuilt on return.
  void pause(const std::string& id, bridge::AutoPauseReason reason) {
    groups.onEvent(bridge::AutoGroupEvent{
        "server-" + id, 0,
        bridge::AutoGroupEventKind{bridge::AutoGroupEventKind::Paused{"PROXY-" + id, 60000, reason}}});
    testing::runPending();
  }
  // Null when no widget of this type has the key, which the tests use to show that a button is not
  // offered. Needs a window from `show()` first.
  template <class T = QPushButton>
  T* find(const char* key) const {
    return root->findChild<T*>(QString::fromLatin1(key));
  }
  QString location() const { return router->currentLocation(); }

  // Members are built from here down and destroyed from the bottom up. The rig needs the
  // directory's path and the group model needs the rig; the window goes first, while the router,
  // the scope and the models it uses still exist.
  QTemporaryDir dir;
  control_testing::ControllerRig rig{fs::path(dir.path().toStdString())};
  AutoGroupModel groups{rig.core.api(), rig.store, [this] { return rig.list.entries(); }, rig.clock,
                        [](const std::string&) {}};
  diagnostics::RecoveryStatusMap board;
  shell::ProviderScope scope;
  std::unique_ptr<shell::Router> router;
  std::unique_ptr<QWidget> root;
  int groupNotices = 0;
};

TEST_F(ServerNoticesTest, TheBannerLoadsTheAutomaticEntryItWouldOfferOnce) {
  // Taken as a baseline, so the test does not depend on calls made while the fixture was set up.
  const int before = rig.core.calls(bridge::id::auto_memory_load);
  auto* banner = show(new ServerTroubleBanner(*rig.list.entryById("a")));
  // The load is not awaited by the banner, so the test waits for the call to show up. It comes
  // with the switch still off and the banner hidden.
  ASSERT_TRUE(testing::runUntil([&] { return rig.core.calls(bridge::id::auto_memory_load) == before + 1; }));
  // The key is the id of the automatic entry on offer, not that of the banner's own server.
  const auto [key] = rig.core.lastArgs<std::string>(bridge::id::auto_memory_load);
  EXPECT_EQ(key, "auto-s1");
  rig.appState.experimentAutoSelect = true;
  emit rig.appState.changed();  // a rebuild loads nothing again
  testing::runPending();
  EXPECT_EQ(rig.core.calls(bridge::id::auto_memory_load), before + 1);
  // The switch is on by now, but without a pause the banner stays hidden.
  EXPECT_FALSE(banner->isVisible());
}

TEST_F(ServerNoticesTest, TheBannerNeedsTheAutoSwitchAndAPauseAndKeepDropsThePause) {
  auto* banner = show(new ServerTroubleBanner(*rig.list.entryById("a")));
  pause("a", bridge::AutoPauseReason::freeze);
  EXPECT_FALSE(banner->isVisible());  // the switch is off

  rig.appState.experimentAutoSelect = true;
  emit rig.appState.changed();
  testing::runPending();
  ASSERT_TRUE(banner->isVisible());
  EXPECT_EQ(find<QLabel>("server-trouble-text")->text(),
            "Server Alpha is not answering: connections stall after the handshake. The subscription has 1 more "
            "server");
  // Guards the title: it comes from a provider and must not be read as markup.
  EXPECT_EQ(find<QLabel>("server-trouble-text")->textFormat(), Qt::PlainText);
  ASSERT_NE(find("server-trouble-auto"), nullptr);

  const int before = groupNotices;
  find("server-trouble-keep")->click();
  testing::runPending();
  EXPECT_FALSE(groups.serverPause("a"));
  EXPECT_FALSE(banner->isVisible());
  // Exactly one notice for the click: a missing one would leave the banner up, and further ones
  // would mean needless rebuilds.
  EXPECT_EQ(groupNotices, before + 1);
  // Keep on a pause that is gone changes nothing and tells nobody.
  EXPECT_FALSE(groups.clearServerPause("a"));
  EXPECT_EQ(groupNotices, before + 1);
}

TEST_F(ServerNoticesTest, SwitchToAutoShowsTheAutomaticEntrysPageAtOnceWhileItConnects) {
  // The switch and the status are set before the view exists, so its first build inside the window
  // already has the button.
  rig.appState.experimentAutoSelect = true;
  board.setStatus("a", S::gone);
  show(new ServerProblemNotice(*rig.list.entryById("a")));
  ASSERT_NE(find("server-problem-auto"), nullptr);
  EXPECT_EQ(find("server-problem-update"), nullptr);  // gone offers no refresh
  find("server-problem-auto")->click();
  // There is no loop turn between the click and this check: the location must change within the
  // click itself, not after the connect has finished.
  EXPECT_EQ(location(), "/zavira/auto-s1");
}

TEST_F(ServerNoticesTest, TheNoticeFollowsTheBoardAndItsButtonsAct) {
  std::vector<std::string> refreshed;
  // Having an action at all is what makes the board offer a retry, and with it the update button.
  board.setRetryAction([&](const std::string& id) { refreshed.push_back(id); });
  auto* notice = show(new ServerProblemNotice(*rig.list.entryById("a")));
  EXPECT_FALSE(notice->isVisible());
  // `noInternet` is a status of its own, yet must look just like `idle`: no notice.
  board.setStatus("a", S::noInternet);
  testing::runPending();
  EXPECT_FALSE(notice->isVisible());

  board.setStatus("a", S::notAnswering);
  testing::runPending();
  ASSERT_TRUE(notice->isVisible());
  EXPECT_EQ(find<QLabel>("server-problem-text")->text(), "The server is not answering");
  EXPECT_EQ(find("server-problem-auto"), nullptr);  // the automatic entries are off
  find("server-problem-update")->click();
  // The action runs within the click and gets the id of the server, once.
  EXPECT_EQ(refreshed, std::vector<std::string>{"a"});
  find("server-problem-pick")->click();
  EXPECT_EQ(location(), "/zavira/a?sub=s1");
}

TEST_F(ServerNoticesTest, PickAnotherServerInTheCompactAndTheWideLayout) {
  // 480 wide takes the compact layout, where the list itself is the target; 1280 further down
  // takes the wide one, where the server's page is.
  show(new PickAnotherServerButton(*rig.list.entryById("a")), QSize(480, 800));
  find("pick-another-server")->click();
  EXPECT_EQ(location(), "/tunnels?sub=s1");

  // This replaces the first window, so the search below can find only the button of server b.
  show(new PickAnotherServerButton(*rig.list.entryById("b")), QSize(1280, 720));
  find("pick-another-server")->click();
  EXPECT_EQ(location(), "/zavira/b?sub=s1");
}

TEST_F(ServerNoticesTest, TheDetailPageOfTheActiveServerPlacesTheNoticeOrTheBanner) {
  // Both ways of connecting get a reply, so the test does not depend on which one the controller
  // takes.
  for (const auto fn : {bridge::id::ZaviraHandle_connect_via_clash, bridge::id::ZaviraHandle_connect_with_routing})
    rig.core.setReply(fn, control_testing::coreHandleReply(7));
  // A single proxy keeps the multi-proxy warning, which needs more than one, off the page.
  rig.core.answer(bridge::id::count_proxies_in_yaml, std::uint64_t{1});
  auto* page = show(new ZaviraDetailPage("a"));
  rig.connectSaved("a");
  // Switched on only now: the connect would have preferred the automatic entry.
  rig.appState.experimentAutoSelect = true;
  // Runs the loop before it reads, so the list reflects the model changes made just before the
  // call.
  const auto sections = [&] {
    testing::runPending();
    std::vector<DetailSection> out;
    for (const DetailSectionSlot& slot : static_cast<ZaviraDetailPage*>(page)->sections()) out.push_back(slot.section);
    return out;
  };
  const auto has = [](const std::vector<DetailSection>& list, DetailSection s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };

  board.setStatus("a", S::notAnswering);
  EXPECT_FALSE(has(sections(), DetailSection::serverTroubleBanner));
  auto* notice = page->findChild<ServerProblemNotice*>();
  ASSERT_NE(notice, nullptr);
  ASSERT_TRUE(runUntil([&] { return notice->isVisible(); }));

  // Cleared first, so that the pause alone decides what the page places next.
  board.setStatus("a", S::idle);
  pause("a", bridge::AutoPauseReason::handshake);
  EXPECT_TRUE(has(sections(), DetailSection::serverTroubleBanner));
  // The notice must be gone from the page altogether, not just hidden.
  EXPECT_EQ(page->findChild<ServerProblemNotice*>(), nullptr);
  auto* banner = page->findChild<ServerTroubleBanner*>();
  ASSERT_NE(banner, nullptr);
  ASSERT_TRUE(runUntil([&] { return banner->isVisible(); }));
}

TEST_F(ServerNoticesTest, TheBannerSlotTakesItsGapOnlyWithTheBannerShown) {
  for (const auto fn : {bridge::id::ZaviraHandle_connect_via_clash, bridge::id::ZaviraHandle_connect_with_routing})
    rig.core.setReply(fn, control_testing::coreHandleReply(7));
  rig.core.answer(bridge::id::count_proxies_in_yaml, std::uint64_t{1});
  auto* page = static_cast<ZaviraDetailPage*>(show(new ZaviraDetailPage("a")));
  rig.connectSaved("a");
  rig.appState.experimentAutoSelect = true;  // after the connect, which would prefer the automatic entry
  emit rig.appState.changed();
  testing::runPending();
  auto* banner = page->findChild<ServerTroubleBanner*>();
  auto* card = page->findChild<ZaviraStatusCard*>(QStringLiteral("zavira-status-card"));
  ASSERT_NE(banner, nullptr);
  ASSERT_NE(card, nullptr);
  // Measured within the page's content widget, the same frame of reference as the banner's lower
  // edge below, so the two values can be compared.
  const auto cardTop = [&] { return card->mapTo(page->widget(), QPoint(0, 0)).y(); };
  EXPECT_FALSE(banner->isVisible());
  // The banner already exists here, only hidden, so a gap reserved for its slot would push the
  // card down and show up in this value.
  EXPECT_EQ(cardTop(), kDetailTopInset) << "no banner, no gap above the card";
  pause("a", bridge::AutoPauseReason::handshake);
  ASSERT_TRUE(runUntil([&] { return banner->isVisible(); }));
  testing::runPending();
  // Once shown, the banner's lower edge plus one gap must be just where the card begins, with
  // nothing added or lost.
  EXPECT_EQ(cardTop(), banner->mapTo(page->widget(), QPoint(0, banner->height())).y() + kDetailSectionGap);
}

TEST_F(ServerNoticesTest, TheBannersButtonsStandAtTheEndAndWrapWhenNarrow) {
  rig.appState.experimentAutoSelect = true;
  pause("a", bridge::AutoPauseReason::freeze);
  // Narrow: a banner only as wide as the two buttons side by side, so the
  // row inside its margins cannot hold both whatever the font.
  int narrow = 0;
  // Wide must come first: that round measures the buttons, and `narrow` is 0 until then.
  for (const bool wide : {true, false}) {
    const int width = wide ? 1280 : narrow;
    auto* banner = show(new ServerTroubleBanner(*rig.list.entryById("a")), QSize(width, 720));
    auto* keep = find("server-trouble-keep");
    auto* toAuto = find("server-trouble-auto");
    ASSERT_NE(keep, nullptr);
    ASSERT_NE(toAuto, nullptr);
    auto* row = find<QWidget>("server-trouble-buttons");
    // Both rectangles are in the row's own coordinates, so equal right edges mean that the button
    // stands at the very end.
    EXPECT_EQ(toAuto->geometry().right(), row->contentsRect().right()) << width;
    const bool wrapped = toAuto->y() > keep->y();
    EXPECT_EQ(wrapped, !wide) << width;
    if (wrapped) {
      // After wrapping, each button has a line to itself, and the first line must end at the right
      // as well.
      EXPECT_EQ(keep->geometry().right(), row->contentsRect().right());
    }
    // From the left edge of the first button to the right edge of the second. `right()` is the
    // last pixel inside, hence the + 1: from 100 to 259 makes 160.
    if (wide) narrow = toAuto->geometry().right() - keep->geometry().left() + 1;
    delete banner;
  }
}

TEST_F(ServerNoticesTest, ALoneServerThatCarriesNothingOffersAnotherServerInTheCard) {
  // Without a subscription there is no automatic entry to offer, and the button leads to the bare
  // "/tunnels".
  ZaviraEntry solo = outsideSubscription("solo");
  control_testing::settle_models(rig.list.save(solo, "proxies: []\n"));
  rig.core.setReply(bridge::id::ZaviraHandle_connect_via_clash, control_testing::coreHandleReply(7));
  rig.core.answer(bridge::id::count_proxies_in_yaml, std::uint64_t{1});
  auto* page = show(new ZaviraDetailPage("solo"));
  // Looks for the button's presence and not its visibility: the page places it or leaves it out.
  const auto pick = [&] {
    testing::runPending();
    return page->findChild<PickAnotherServerButton*>() != nullptr;
  };
  EXPECT_FALSE(pick()) << "not connected";
  rig.connectSaved("solo");
  // Pins the starting point as "not known yet", which is different from a reported false.
  ASSERT_FALSE(rig.controller.healthy().has_value());
  EXPECT_TRUE(pick()) << "not marked healthy (yet)";
  rig.controller.reportCutDownload();
  EXPECT_TRUE(pick());
  auto* card = page->findChild<ZaviraStatusCard*>(QStringLiteral("zavira-status-card"));
  ASSERT_NE(card, nullptr);
  // The traffic warning shows beside it: no server notice explains it.
  auto* warning = card->findChild<QLabel*>(QStringLiteral("status-card-warning-text"));
  ASSERT_NE(warning, nullptr);
  EXPECT_TRUE(warning->isVisible());
  EXPECT_EQ(warning->text(), "Connected, but no traffic gets through");
  find("pick-another-server")->click();
  EXPECT_EQ(location(), "/tunnels");
  // The mark is given for the running session, taken fresh from the controller; after it the
  // button must go.
  rig.controller.markHealthy(rig.controller.session());
  EXPECT_FALSE(pick());
  EXPECT_EQ(page->findChild<ZaviraStatusCard*>(QStringLiteral("zavira-status-card")), card) << "refreshed in place";
}

TEST(MultiProxyHintRule, MoreThanOneProxyAndNoAutomaticGroup) {
  // A url-test group counts as automatic, so this text must stay quiet even with 2 proxies.
  const std::string autoGroup = "proxy-groups:\n  - name: PROXY\n    type: url-test\n";
  const struct {
    std::optional<std::string> text;
    std::optional<std::int64_t> count;
    bool shown;
  } cases[] = {
      {std::nullopt, 3, false},
      {"", 3, false},
      {"proxies: [a, b]", std::nullopt, false},
      {"proxies: [a]", 1, false},
      {"proxies: [a, b]", 2, true},
      {autoGroup, 2, false},
  };
  for (const auto& c : cases) EXPECT_EQ(multiProxyHintShown(c.text, c.count), c.shown) << c.text.value_or("<none>");
}

TEST_F(ServerNoticesTest, TheMultiProxyWarningReadsTheTextOnceAPresetIsActive) {
  int reads = 0;
  // Provided before the page is built, since the hint shows nothing without a cache. The reader
  // counts its calls, which is what shows whether the stored text was touched.
  auto cache = std::make_shared<CardSummaryCache>(
      [this, &reads](const std::string& id) {
        ++reads;
        return rig.store.readContent(id);
      },
      CardSummaryCache::AddCountry{}, coreCountProxies(rig.core.api()));
  scope.provide(cache);
  // The count is the fake core's answer and not taken from the saved text, which holds an empty
  // proxy list.
  rig.core.answer(bridge::id::count_proxies_in_yaml, std::uint64_t{2});
  auto* page = static_cast<ZaviraDetailPage*>(show(new ZaviraDetailPage("a")));
  auto* hint = page->findChild<MultiProxyHint*>(QStringLiteral("multi-proxy-hint"));
  ASSERT_NE(hint, nullptr);
  // Several turns and not one: the rebuild, the read and the count may each need a turn of their
  // own.
  const auto settle = [] {
    for (int i = 0; i < 5; ++i) testing::runPending();
  };
  struct Step {
    bool stateRead;
    std::optional<std::string> preset;
    bool shown;
    int reads;
  };
  // The first two steps each lack one condition and must not read at all; only the third has both.
  // `reads` is a running total, not a number per step.
  for (const Step& step :
       {Step{false, "main", false, 0}, Step{true, std::nullopt, false, 0}, Step{true, "main", true, 1}}) {
    rig.appState.stateRead = step.stateRead;
    rig.appState.activePresetId = step.preset;
    emit rig.appState.changed();
    settle();
    EXPECT_EQ(hint->isVisible(), step.shown) << step.stateRead;
    EXPECT_EQ(reads, step.reads) << step.stateRead;
  }
  ASSERT_NE(hint->findChild<MultiProxyYamlBanner*>(), nullptr);
  // The banner's gap comes with it; rebuilds read nothing again.
  EXPECT_EQ(hint->parentWidget()->layout()->contentsMargins().bottom(), kDetailSectionGap);
  emit rig.appState.changed();
  page->rebuild();
  settle();
  // Neither the app state's notice nor a rebuild of the whole page reads the text again: the cache
  // still has it.
  EXPECT_EQ(reads, 1);
}

TEST_F(ServerNoticesTest, TheActivityRowsNameTheAutomaticMembersAndTheCorporateProfiles) {
  auto* host = show(new QWidget);
  // Built in a scope that provides nothing, where both name lookups must stay unset. The scope and
  // the widget end with the lambda; only the context leaves it.
  const RouteTargetContext bare = [&] {
    shell::ProviderScope empty;
    QWidget alone;
    shell::attachScope(&alone, &empty);
    return activityRowContext(rig.controller, &alone);
  }();
  EXPECT_FALSE(bare.memberName);
  EXPECT_FALSE(bare.corporateName);

  corporate::CorporateController corp(rig.controller, rig.appState,
                                      std::make_unique<corporate::CorporateConnectionsFile>(
                                          [this] { return rig.folder / "corporate.json"; }, rig.secrets));
  corporate::CorporateConnection office;
  office.id = "p1";
  office.name = "Office";
  corp.setConnections({office});
  scope.provide(std::shared_ptr<corporate::CorporateController>(&corp, [](auto*) {}));
  const RouteTargetContext context = activityRowContext(rig.controller, host);
  ASSERT_TRUE(context.memberName);
  ASSERT_TRUE(context.corporateName);
  EXPECT_EQ(context.memberName("auto-s1", "a"), groups.memberTitle("auto-s1", "a"));
  EXPECT_EQ(context.corporateName("p1"), QStringLiteral("Office"));
  // An unknown profile gives no name rather than an empty one.
  EXPECT_EQ(context.corporateName("gone"), std::nullopt);
  ConnectionRecord record;
  // The chain names the profile by its id p1 behind a "corp-" prefix, and the row's text must
  // resolve that to the profile's name.
  record.chains = {"corp-p1"};
  EXPECT_EQ(connectionDetailText(english(), record, {}, context), QStringLiteral("Office"));
  // `corp` is a local while the scope belongs to the fixture and outlives it, so the pointer is
  // taken out before the test ends.
  scope.provide(std::shared_ptr<corporate::CorporateController>());
}

TEST_F(ServerNoticesTest, Screenshots) {
  rig.appState.experimentAutoSelect = true;
  // An action that does nothing is enough to bring the update button into the picture.
  board.setRetryAction([](const std::string&) {});
  pause("a", bridge::AutoPauseReason::handshake);
  const auto looks = shell::themeGrabLooks();
  const std::array<QSize, 2> sizes{QSize(480, 800), QSize(1280, 720)};
  const QStringList files = testing::grabScreens(
      "server-notices",
      [&]() -> QWidget* {
        auto* page = new QWidget;
        // The page does not go through `show()`, so it gets the scope and the texts here, ahead of
        // the views that look for them.
        shell::attachScope(page, &scope);
        shell::provideLocalizedTexts(
            page, std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
        // The notices stand in the detail page's scrolling list: a short
        // window scrolls them rather than squeezing them.
        auto* outer = new QVBoxLayout(page);
        outer->setContentsMargins(0, 0, 0, 0);
        auto* scroll = new QScrollArea(page);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        outer->addWidget(scroll);
        auto* list = new QWidget;
        scroll->setWidget(list);
        auto* column = new QVBoxLayout(list);
        column->addWidget(new ServerTroubleBanner(*rig.list.entryById("a")));
        for (const S status : {S::refreshing, S::notAnswering, S::gone, S::whitelist}) {
          // One id per status lets the board hold all four at once, so the notices can stand one
          // below the other on the same page.
          const std::string id = "status-" + std::to_string(static_cast<int>(status));
          ZaviraEntry entry = server(id, "Server");
          board.setStatus(id, status);
          column->addWidget(new ServerProblemNotice(entry));
        }
        column->addWidget(new PickAnotherServerButton(*rig.list.entryById("b")));
        // Placed directly and not through `MultiProxyHint`, which would need a cache and an active
        // preset before it showed anything.
        column->addWidget(new MultiProxyYamlBanner);
        // Takes up the spare height of a tall window, so the notices keep their own height at the
        // top.
        column->addStretch(1);
        return page;
      },
      looks, sizes);
  EXPECT_EQ(files.size(), 4);
}

}  // namespace
}  // namespace vexo::app::tunnels::screens
