/*
 * Drives the tunnel list page inside a real widget tree and checks what it lists, opens and leaves
 * alone. ListScreen joins a controller rig, a provider scope and a router, and its build() hangs a
 * new page under a root that already carries all three. Tests put entries, core stream items or
 * router locations in place first, build the page, then read its item keys and the rows its pane
 * has built. Model changes reach the page through a queued rebuild, so they are followed by
 * runPending() or runUntil() before the checks. The corporate fixture and BalancerRig add one more
 * model to the same scope, which has to happen before build().
 */
#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/screens/zavira_list_page.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <deque>
#include <filesystem>
#include <memory>

#include "app/corporate/corporate_controller.hpp"
#include "app/corporate/corporate_network_list.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/routing/routing_issues_model.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/shell/zavira_list_pane.hpp"
#include "app/testing/grab.hpp"
#include "app/tunnels/control/controller_test_support.hpp"
#include "app/tunnels/auto/balancer_members_model.hpp"
#include "app/tunnels/screens/auto_group_views.hpp"
#include "app/tunnels/screens/home_page.hpp"
#include "app/testing/numbered.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::tunnels::screens {
namespace {

using testing::numbered;

namespace fs = std::filesystem;
using control_testing::ControllerRig;
using testing::runPending;
using testing::runUntil;

// Wraps an object owned elsewhere in a shared_ptr whose deleter does nothing, so that the scope
// can hold it. The pointer does not extend the object's life: the owner has to outlive whatever
// still uses the scope.
template <class T>
std::shared_ptr<T> borrowed(T& value) {
  return std::shared_ptr<T>(&value, [](T*) {});
}

// Frames the test runs by hand.
struct ManualFrames {
  std::deque<std::function<void()>> pending;
  shell::FrameScheduler scheduler() {
    // The returned function captures this object's address, so the ManualFrames has to stay in
    // place and outlive the page that was given the scheduler.
    return [this](std::function<void()> f) { pending.push_back(std::move(f)); };
  }
  // Runs frames in the order they were queued, including those queued by a frame that is running.
  // The limit ends the loop when frames keep queueing new ones: with 200, a callback that always
  // asks for another frame runs 200 times and one stays pending.
  void runAll(int limit = 200) {
    for (int i = 0; i < limit && !pending.empty(); ++i) {
      // The callback is moved out and its slot removed before the call, because the call may push
      // to the same deque.
      auto f = std::move(pending.front());
      pending.pop_front();
      f();
    }
  }
};

// Starts from the store tests' WireGuard entry and changes its name and subscription. Without a
// subscription the entry is standalone; with one, such as "s1", the page shows it inside that
// subscription's card.
WireGuardZaviraEntry namedWireGuard(const std::string& id, const std::string& name,
                                    std::optional<std::string> subscription = std::nullopt) {
  // std::get throws if the helper ever returns another kind of entry, so a changed helper fails
  // here and not in a later check.
  auto e = std::get<WireGuardZaviraEntry>(store_testing::wireGuard(id));
  e.displayName = name;
  e.subscriptionId = std::move(subscription);
  return e;
}

// The list page's screen: the controller rig's models in a scope, the
// English catalogue, a router with the home routes.
class ListScreen {
 public:
  // The router can be built from routes() in the initializer list because routes() is static and
  // touches no member. The scope gets only borrowed pointers to the rig's models.
  explicit ListScreen(const fs::path& dir) : rig(dir), router(routes()) {
    scope.provide(borrowed(rig.list));
    scope.provide(borrowed(rig.controller));
  }

  // Waits until the save has settled, so the entry is in the model when this returns. The same
  // configuration text is stored for each entry, as these tests tell entries apart by id and name.
  void save(const ZaviraEntry& entry) { control_testing::settle_models(rig.list.save(entry, "[Interface]")); }

  // A root window holding the page.
  QWidget* build(ZaviraListPage::Options options = {}, QSize size = {1280, 720}) {
    // The caller owns the returned root and, through it, the page. Scope, texts and router are
    // attached before the page is constructed, since the page looks for them from its parent
    // upwards.
    auto* root = new QWidget;
    shell::attachScope(root, &scope);
    shell::provideLocalizedTexts(root,
                                 std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
    shell::setPageRouter(root, &router);
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    // The page becomes a child of root here, which is how the next line can find it again. The
    // root has just been made, so there is no other page to find.
    new ZaviraListPage(std::move(options), root);
    column->addWidget(root->findChild<ZaviraListPage*>());
    root->resize(size);
    return root;
  }

  // Each route builds an empty widget, so opening a tunnel changes the router's location without
  // pulling in the real page. The start is "/tunnels", where no tunnel or corporate connection is
  // selected by the path.
  static shell::RouterConfig routes() {
    shell::RouterConfig config;
    for (const char* path : {"/", "/tunnels", "/zavira/:id", "/import", "/corporate/:id", "/routing", "/logs"})
      config.routes.push_back(
          shell::RouteDef{QString::fromLatin1(path), {}, {}, [](const shell::RouteState&) { return new QWidget; }, {}});
    config.initialLocation = QStringLiteral("/tunnels");
    return config;
  }

  // The order of these members matters: they are destroyed from last to first, so the scope with
  // its borrowed pointers goes before the rig that owns the models.
  ControllerRig rig;
  shell::ProviderScope scope;
  shell::Router router;
};

// Gives each test its own directory and ListScreen. The rig begins with two standalone tunnels,
// "a" and "b", which the expected key lists count on.
class ZaviraListPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureQtApp();
    // Process id and test name together keep test processes that run side by side out of each
    // other's files. The directory is also emptied first, in case an earlier process with the same
    // id left one behind.
    dir = fs::temp_directory_path() / ("list-page-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    screen = std::make_unique<ListScreen>(dir);
  }
  void TearDown() override {
    // The screen goes first, so that its store is closed before the files under it are removed.
    screen.reset();
    fs::remove_all(dir);
  }
  ZaviraListPage* pageOf(QWidget* root) { return root->findChild<ZaviraListPage*>(); }

  fs::path dir;
  std::unique_ptr<ListScreen> screen;
};

TEST_F(ZaviraListPageTest, SearchNarrowsTheListAndSaysWhenNothingMatches) {
  std::unique_ptr<QWidget> root(screen->build());
  root->show();
  auto* page = pageOf(root.get());
  using namespace list_item_keys;
  // The rig's two tunnels are both standalone and neither is connected, so one "available" label
  // and two rows are expected, with no connected section.
  EXPECT_EQ(page->itemKeys(), (std::vector<std::string>{kAvailableLabel, zaviraKey("a"), zaviraKey("b")}));

  auto* field = page->findChild<QLineEdit*>(QStringLiteral("zaviraSearchEdit"));
  EXPECT_EQ(field->placeholderText(), QStringLiteral("Search tunnels"));
  QTest::keyClicks(field, QStringLiteral("WG B"));
  EXPECT_EQ(page->itemKeys(), (std::vector<std::string>{kAvailableLabel, zaviraKey("b")}));

  field->clear();
  QTest::keyClicks(field, QStringLiteral("zzz"));
  ASSERT_EQ(page->itemKeys(), std::vector<std::string>{kNothingMatches});
  // The item key doubles as the label's object name, so renaming the key constant changes what
  // this lookup needs as well.
  auto* nothing = page->findChild<QLabel*>(QString::fromLatin1(kNothingMatches));
  ASSERT_NE(nothing, nullptr);
  EXPECT_EQ(nothing->text(), QStringLiteral("Nothing matches \"zzz\"."));

  auto* clear = page->findChild<QToolButton*>(QStringLiteral("zaviraSearchClear"));
  ASSERT_FALSE(clear->isHidden());
  QTest::mouseClick(clear, Qt::LeftButton);
  EXPECT_EQ(page->query(), QString());
  EXPECT_TRUE(clear->isHidden());
  // Three keys again: the label and the rows of "a" and "b", the same as before the search.
  EXPECT_EQ(page->itemKeys().size(), 3u);
}

TEST_F(ZaviraListPageTest, ProgressWhileNotLoadedAndTheEmptyPanelWithoutEntries) {
  // A second model over the rig's store that has not been loaded yet. It and the local scope are
  // declared before root, so the pages are destroyed before the things they use.
  ZaviraListModel unloaded(screen->rig.store, screen->rig.clock);
  shell::ProviderScope scope;
  scope.provide(borrowed(unloaded));
  std::unique_ptr<QWidget> root(screen->build());
  // Replaces the scope that build() attached. The page made there keeps its place under root, so
  // the new page is used through its own pointer and not through pageOf(), which could return the
  // other one.
  shell::attachScope(root.get(), &scope);
  // A page built under the unloaded model.
  auto* page = new ZaviraListPage({}, root.get());
  EXPECT_TRUE(page->loading());
  EXPECT_TRUE(page->itemKeys().empty());

  // Loaded without entries: the empty panel, also with a query set.
  for (const char* id : {"a", "b"}) {
    // The removal goes through the rig's model and so reaches the shared store; the other model
    // learns of it only from the reload below.
    auto removal = screen->rig.list.remove(id);
    control_testing::settle_models(removal);
  }
  control_testing::settle_models(unloaded.reload());
  runPending();
  // With no entries at all the empty panel wins over "nothing matches", even though a query is
  // set.
  page->setQuery(QStringLiteral("x"));
  EXPECT_TRUE(page->showsEmptyPanel());
  root->show();
  ASSERT_NE(page->findChild<QLabel*>(QStringLiteral("noZavirasTitle")), nullptr);
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("noZavirasTitle"))->text(), QStringLiteral("No tunnels yet"));
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("noZavirasHint"))->text(),
            QStringLiteral("Tap + to import a .conf or YAML."));
}

TEST_F(ZaviraListPageTest, ATapOpensTheRouteAndConnectsNothing) {
  std::unique_ptr<QWidget> root(screen->build());
  root->show();
  auto* page = pageOf(root.get());
  QWidget* row = page->listPane()->builtRow(list_item_keys::zaviraKey("b"));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->objectName(), QStringLiteral("zavira-row"));
  EXPECT_EQ(row->property("zaviraId").toString(), QStringLiteral("b"));
  // Clicks inside the row near its top left corner. The router is read only after pending events
  // have run.
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(10, 10));
  runPending();
  EXPECT_EQ(screen->router.currentLocation(), QStringLiteral("/zavira/b"));
  // Replaced, not pushed.
  EXPECT_FALSE(screen->router.canPop());
  // Opening a tunnel must not start it: the core saw no connect call, and the controller has no
  // active tunnel.
  EXPECT_EQ(screen->rig.core.calls(bridge::id::ZaviraHandle_connect_via_clash_passthrough), 0);
  EXPECT_FALSE(screen->rig.controller.activeZaviraId());
}

// Puts the card far below the window's edge: 42 plain rows of 56 pixels, the rig's two and the 40
// saved here, take 2352 pixels in a window 400 high. The card can therefore be built only if the
// page scrolls to it.
TEST_F(ZaviraListPageTest, TheSubscriptionFilterExpandsAndScrollsToItsCardOnly) {
  for (int i = 0; i < 40; ++i) screen->save(namedWireGuard(numbered("p", i), numbered("Plain ", i)));
  screen->save(namedWireGuard("srv", "Far away", "s1"));
  // Declared before root so that it outlives the page, which holds a scheduler pointing back at
  // it.
  ManualFrames frames;
  std::unique_ptr<QWidget> root(screen->build(
      {.subscriptionFilter = QStringLiteral("s1"), .afterFrame = frames.scheduler(), .motion = {.reducedMotion = true}},
      {480, 400}));
  root->show();
  auto* page = pageOf(root.get());
  EXPECT_TRUE(page->expandedSubscriptions().contains("s1"));
  // The subscription is already expanded, but its card lies outside the built rows. The scrolling
  // waits for frames, and none has run yet.
  EXPECT_EQ(page->listPane()->builtRow(list_item_keys::subscriptionKey("s1")), nullptr);
  frames.runAll();
  EXPECT_TRUE(page->listPane()->found());
  EXPECT_GT(page->listPane()->jumps(), 0);
  QWidget* card = page->listPane()->builtRow(list_item_keys::subscriptionKey("s1"));
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(card->property("expanded").toBool());
  // Selecting and scrolling only: nothing was connected.
  EXPECT_EQ(screen->rig.core.calls(bridge::id::ZaviraHandle_connect_via_clash_passthrough), 0);
  EXPECT_FALSE(screen->rig.controller.activeZaviraId());
}

TEST_F(ZaviraListPageTest, AStatsTickLeavesTheListPaneAlone) {
  std::unique_ptr<QWidget> root(screen->build());
  root->show();
  auto* page = pageOf(root.get());
  // The count is compared rather than fixed, because building and showing the page has already
  // filled the pane.
  const int fills = page->paneFills();
  QWidget* row = page->listPane()->builtRow(list_item_keys::zaviraKey("a"));
  ASSERT_NE(row, nullptr);
  // The controller tells of a change that the list does not show (a tick).
  for (int i = 0; i < 3; ++i) emit screen->rig.controller.changed();
  runPending();
  EXPECT_EQ(page->paneFills(), fills);
  // The same widget pointer is expected: a refill would have built the row anew, and with it lost
  // state such as hover or focus.
  EXPECT_EQ(page->listPane()->builtRow(list_item_keys::zaviraKey("a")), row);
  // A change it shows does refill it.
  screen->save(namedWireGuard("c", "Third"));
  runPending();
  // Exactly one more fill, however many signals the save caused, because rebuilds asked for before
  // the next loop turn are merged into one.
  EXPECT_EQ(page->paneFills(), fills + 1);
}

TEST_F(ZaviraListPageTest, NoHeaderButtonsBelow700Pixels) {
  struct Case {
    QSize size;
    bool buttons;
  };
  // 699 and 700 pin the width limit from both sides. The 800 by 1000 case is wide enough and still
  // gets no buttons, so width alone does not decide: that window is taller than it is wide.
  for (const Case& c :
       std::vector<Case>{{{699, 500}, false}, {{700, 500}, true}, {{1280, 720}, true}, {{800, 1000}, false}}) {
    std::unique_ptr<QWidget> root(screen->build({}, c.size));
    root->show();
    auto* bar = root->findChild<HomeHeaderBar*>();
    ASSERT_NE(bar, nullptr);
    // Rebuilds the bar at once, so the checks see it at the current size without waiting for a
    // queued update.
    bar->rebuild();
    EXPECT_EQ(root->findChild<QWidget*>(QStringLiteral("homeHeaderButtons")) != nullptr, c.buttons)
        << c.size.width() << "x" << c.size.height();
    for (const char* name : {"header-routing", "header-settings", "header-logs"})
      EXPECT_EQ(root->findChild<QToolButton*>(QString::fromLatin1(name)) != nullptr, c.buttons) << name;
  }
}

TEST_F(ZaviraListPageTest, ConnectedSectionAndHighlightedRow) {
  // Queued before connect(), so that the event is waiting when the controller starts to listen and
  // the tunnel is connected by the time the page is built.
  screen->rig.core.streamItem(bridge::id::ZaviraHandle_events,
                              bridge::ZaviraEvent{bridge::ZaviraEvent::StateChanged{bridge::ZaviraState::connected}});
  auto connect = screen->rig.controller.connect(store_testing::wireGuard("b"), &screen->rig.appState, false);
  control_testing::settle_models(connect);
  runPending();
  std::unique_ptr<QWidget> root(screen->build());
  root->show();
  auto* page = pageOf(root.get());
  using namespace list_item_keys;
  // The connected tunnel moves out of the available rows and is not listed twice; the gap key
  // appears only together with the connected section.
  EXPECT_EQ(page->itemKeys(), (std::vector<std::string>{kConnectedLabel, zaviraKey("b"), kConnectedGap, kAvailableLabel,
                                                        zaviraKey("a")}));
  EXPECT_EQ(page->highlighted(), "b");
  EXPECT_TRUE(page->listPane()->builtRow(zaviraKey("b"))->property("selected").toBool());
  EXPECT_FALSE(page->listPane()->builtRow(zaviraKey("a"))->property("selected").toBool());
  EXPECT_EQ(page->listPane()->builtRow(kConnectedLabel)->findChild<SectionCountLabel*>()->shownText(),
            QStringLiteral("CONNECTED · 1"));
  EXPECT_EQ(page->listPane()->builtRow(kAvailableLabel)->findChild<SectionCountLabel*>()->shownText(),
            QStringLiteral("AVAILABLE · 1"));
  // The section says what the tunnel's phase is: a reconnect shows it
  // connecting again, the core's word that it is up shows it connected.
  const struct {
    bridge::ZaviraState state;
    const char* label;
  } phases[] = {{bridge::ZaviraState::connecting, "CONNECTING · 1"}, {bridge::ZaviraState::connected, "CONNECTED · 1"}};
  for (const auto& p : phases) {
    screen->rig.controller.onEvent(bridge::ZaviraEvent{bridge::ZaviraEvent::StateChanged{p.state}});
    runPending();
    // The key stays the same while the tunnel is connecting again; only the label's text changes.
    // The row is looked up anew in each pass because a refill may have replaced the widget.
    ASSERT_EQ(page->itemKeys().front(), kConnectedLabel) << p.label;
    EXPECT_EQ(page->listPane()->builtRow(kConnectedLabel)->findChild<SectionCountLabel*>()->shownText(),
              QString::fromUtf8(p.label));
  }
}

TEST_F(ZaviraListPageTest, AConnectingTunnelIsNotCalledConnected) {
  // The core has not said the tunnel is up: the start has returned, the
  // tunnel is still connecting.
  auto connect = screen->rig.controller.connect(store_testing::wireGuard("b"), &screen->rig.appState, false);
  control_testing::settle_models(connect);
  runPending();
  // Checks the setup itself: no state event was queued for the core to send, so the phase has to
  // be still connecting. Otherwise the label check below would prove nothing.
  ASSERT_TRUE(std::holds_alternative<PhaseConnecting>(screen->rig.controller.phase()));
  std::unique_ptr<QWidget> root(screen->build());
  root->show();
  auto* page = pageOf(root.get());
  ASSERT_EQ(page->itemKeys().front(), list_item_keys::kConnectedLabel);
  EXPECT_EQ(page->listPane()->builtRow(list_item_keys::kConnectedLabel)->findChild<SectionCountLabel*>()->shownText(),
            QStringLiteral("CONNECTING · 1"));
}

TEST_F(ZaviraListPageTest, NamesFromOutsideShowAsPlainText) {
  screen->save(namedWireGuard("html", "<b>bold</b><img src=x>"));
  std::unique_ptr<QWidget> root(screen->build());
  root->show();
  auto* row = pageOf(root.get())->listPane()->builtRow(list_item_keys::zaviraKey("html"));
  ASSERT_NE(row, nullptr);
  auto* title = row->findChild<QLabel*>(QStringLiteral("zavira-row-title"));
  // A QLabel guesses the format by default and would render this name as rich text. Plain text
  // shows the tags as typed and loads no image.
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  EXPECT_EQ(title->text(), QStringLiteral("<b>bold</b><img src=x>"));
}

// A standalone engine tunnel whose configuration balances over members.
struct BalancerRig {
  // Provides the members model and saves two engine tunnels, "lb" and "one". The parser stands in
  // for the core and answers at once: the text "lb-config" gives the two members, other text gives
  // none. It captures this object, so the rig must not be moved, and it has to be made before the
  // page is built.
  explicit BalancerRig(ListScreen& screen)
      : model(
            BalancerMembersModel::storedContent(screen.rig.store),
            [this](const std::string& text) {
              bridge::Promise<std::vector<bridge::BalancerMember>> p;
              p.set_value(text == "lb-config" ? members : std::vector<bridge::BalancerMember>{});
              return p.future();
            },
            BalancerMembersModel::coreDelayStream(screen.rig.core.api())) {
    screen.scope.provide(borrowed(model));
    ClashZaviraEntry lb;
    lb.id = "lb";
    lb.displayName = "Fast servers";
    control_testing::settle_models(screen.rig.list.save(lb, "lb-config"));
    ClashZaviraEntry single;
    single.id = "one";
    single.displayName = "Single proxy";
    control_testing::settle_models(screen.rig.list.save(single, "proxies: []"));
  }
  std::vector<bridge::BalancerMember> members = {{"Oslo", "oslo.example:443", "oslo.example", "trojan", "trojan://a"},
                                                 {"Riga", "riga.example:443", "riga.example", "vless", "vless://b"}};
  BalancerMembersModel model;
};

TEST_F(ZaviraListPageTest, AStandaloneBalancerIsAGroupCardWhoseMembersCanBeTested) {
  BalancerRig balancer(*screen);
  std::unique_ptr<QWidget> root(screen->build());
  root->show();
  auto* page = pageOf(root.get());
  using namespace list_item_keys;
  // Members are asked for asynchronously, so "lb" becomes a group only after the scan. Waiting for
  // the scan's end as well makes sure that "one" has been judged too.
  ASSERT_TRUE(runUntil([&] { return page->balancerEntries().contains("lb") && !page->scanningBalancers(); }));
  runPending();
  // A reference to the page's own list, not a copy, so has() also sees the keys of later rebuilds,
  // down to the last check.
  const auto& keys = page->itemKeys();
  const auto has = [&keys](const std::string& k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
  EXPECT_TRUE(has(balancerKey("lb")));
  EXPECT_FALSE(has(zaviraKey("lb")));
  EXPECT_TRUE(has(zaviraKey("one")));  // no members: a plain row
  EXPECT_EQ(page->balancerEntries(), std::set<std::string>{"lb"});

  // Looks the card up on each call, because a refill can replace it and a stored pointer would
  // then dangle.
  const auto card = [&] { return qobject_cast<BalancerGroupCard*>(page->listPane()->builtRow(balancerKey("lb"))); };
  ASSERT_NE(card(), nullptr);
  EXPECT_EQ(card()->findChild<QLabel*>("balancer-group-title")->text(), "Fast servers");
  EXPECT_EQ(card()->findChild<QLabel*>("balancer-group-count")->text(), "2 servers \u00b7 auto");
  // Nothing is connected: the members' test is offered.
  ASSERT_NE(card()->testButton(), nullptr);
  // The answers are queued before the button is clicked: one member has a delay and no error, the
  // other an error and no delay.
  screen->rig.core.streamItem(bridge::id::test_subscription_delays_stream,
                              bridge::SubscriptionDelay{"Oslo", 42u, std::nullopt});
  screen->rig.core.streamItem(bridge::id::test_subscription_delays_stream,
                              bridge::SubscriptionDelay{"Riga", std::nullopt, std::string("timeout")});
  screen->rig.core.addStreamMessage(bridge::id::test_subscription_delays_stream, {2});
  card()->testButton()->click();
  ASSERT_TRUE(runUntil([&] { return balancer.model.resultsOf("lb") && !balancer.model.isTesting("lb"); }));
  runPending();
  // The core is asked for both members in configuration order, each as a pair of name and link.
  const auto [pairs] = screen->rig.core.lastArgs<std::vector<bridge::SubscriptionEntry>>(
      bridge::id::test_subscription_delays_stream);
  EXPECT_EQ(pairs, (std::vector<bridge::SubscriptionEntry>{{"Oslo", "trojan://a"}, {"Riga", "vless://b"}}));
  card()->expandButton()->click();
  runPending();
  EXPECT_EQ(page->expandedBalancerEntries(), std::set<std::string>{"lb"});
  ASSERT_NE(card(), nullptr);
  EXPECT_EQ(card()->memberRowCount(), 2);

  // Deleted elsewhere: it leaves both sets at the next build.
  auto removing = screen->rig.list.remove("lb");
  control_testing::settle_models(removing);
  runPending();
  EXPECT_TRUE(page->balancerEntries().empty());
  EXPECT_TRUE(page->expandedBalancerEntries().empty());
  EXPECT_FALSE(has(balancerKey("lb")));
}

// The page with corporate connections offered: "Office" (vpn.office.test)
// and "Lab" (gw.lab.test).
class ZaviraListCorporateTest : public ZaviraListPageTest {
 protected:
  // The base set-up comes first, since the controller is built on the rig's models.
  void SetUp() override {
    ZaviraListPageTest::SetUp();
    corporate = std::make_unique<corporate::CorporateController>(
        screen->rig.controller, screen->rig.appState,
        std::make_unique<corporate::CorporateConnectionsFile>([this] { return dir / "corporate.json"; },
                                                              std::make_shared<uikit::FakeSecureStorage>()),
        nullptr, screen->rig.clock);
    // The setting has to be on before onSettingsChanged() is called, which tells the controller to
    // take it up.
    screen->rig.appState.experimentCorporateConnections = true;
    corporate->onSettingsChanged();
    for (const auto& [id, name, server] :
         {std::tuple{"c1", "Office", "https://vpn.office.test"}, std::tuple{"c2", "Lab", "https://gw.lab.test"}}) {
      corporate::CorporateConnection c;
      c.id = id;
      c.name = name;
      c.serverUrl = server;
      control_testing::settle_models(corporate->replaceConnection(c));
    }
    screen->scope.provide(borrowed(*corporate));
  }
  void TearDown() override {
    // The controller refers to the rig's controller and state, so it has to go before the base
    // class destroys the screen.
    corporate.reset();
    ZaviraListPageTest::TearDown();
  }
  std::unique_ptr<corporate::CorporateController> corporate;
};

TEST_F(ZaviraListCorporateTest, TheCorporateBlockComesFirstAndCountsForTheSearch) {
  std::unique_ptr<QWidget> root(screen->build());
  root->show();
  auto* page = pageOf(root.get());
  using namespace list_item_keys;
  EXPECT_EQ(page->itemKeys(),
            (std::vector<std::string>{kCorporateNetworks, kAvailableLabel, zaviraKey("a"), zaviraKey("b")}));
  auto* block = dynamic_cast<corporate::CorporateNetworkList*>(page->listPane()->builtRow(kCorporateNetworks));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->shown().size(), 2u);

  // A query only a corporate connection matches: no "Nothing matches".
  page->setQuery(QStringLiteral("LAB.test"));
  // No loop turn runs between setQuery() and this check, so a query has to change the keys at
  // once. It matches without regard to case and in the server address: "LAB.test" is found in
  // "gw.lab.test", not in the name "Lab".
  EXPECT_EQ(page->itemKeys(), std::vector<std::string>{kCorporateNetworks});
  block = dynamic_cast<corporate::CorporateNetworkList*>(page->listPane()->builtRow(kCorporateNetworks));
  ASSERT_EQ(block->shown().size(), 1u);
  EXPECT_EQ(block->shown().front().id, "c2");

  // Nothing matches anywhere: the block is gone and the query shows as typed.
  page->setQuery(QStringLiteral("Nope X"));
  EXPECT_EQ(page->itemKeys(), std::vector<std::string>{kNothingMatches});
  EXPECT_EQ(page->findChild<QLabel*>(QString::fromLatin1(kNothingMatches))->text(),
            QStringLiteral("Nothing matches \"Nope X\"."));
}

TEST_F(ZaviraListCorporateTest, ACorporatePageSelectsNoTunnelAndOpensItsRow) {
  // The location is set before the page exists, so its first build already has to select the
  // connection named in the path.
  screen->router.go(QStringLiteral("/corporate/c2"));
  std::unique_ptr<QWidget> root(screen->build());
  root->show();
  auto* page = pageOf(root.get());
  EXPECT_EQ(page->highlighted(), std::nullopt);
  auto* block = dynamic_cast<corporate::CorporateNetworkList*>(
      page->listPane()->builtRow(list_item_keys::kCorporateNetworks));
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(block->rowOf("c2")->selected());
  EXPECT_FALSE(block->rowOf("c1")->selected());
}

TEST_F(ZaviraListCorporateTest, UnavailableConnectionsNeitherShowNorKeepTheEmptyPanelAway) {
  std::unique_ptr<QWidget> root(screen->build());
  root->show();
  auto* page = pageOf(root.get());
  for (const char* id : {"a", "b"}) control_testing::settle_models(screen->rig.list.remove(id));
  runPending();
  EXPECT_FALSE(page->showsEmptyPanel());  // the corporate connections are listed
  EXPECT_EQ(page->itemKeys(), std::vector<std::string>{list_item_keys::kCorporateNetworks});

  // Only the setting changes; no connection is deleted here. With no tunnels left either, the page
  // has to fall back to the empty panel.
  screen->rig.appState.experimentCorporateConnections = false;
  corporate->onSettingsChanged();
  runPending();
  EXPECT_TRUE(page->showsEmptyPanel());
}

TEST_F(ZaviraListCorporateTest, ScreenshotsWithTheCorporateBlock) {
  using State = bridge::CorpState;
  for (const auto& [id, name] : {std::pair{"c3", "Data centre"}, std::pair{"c4", "Branch"}}) {
    corporate::CorporateConnection c;
    c.id = id;
    c.name = name;
    c.serverUrl = "https://gw.example.test";
    control_testing::settle_models(corporate->replaceConnection(c));
  }
  bridge::CorpConnectedInfo info;
  info.server_subnets = {"10.0.0.0/8"};
  info.server_domains = {"office.example"};
  // Gives each row a different state: "c2" connecting, "c3" connected, "c4" failed, while "c1"
  // gets no event.
  corporate->onCorpEvent({"c2", State{State::Connecting{}}});
  corporate->onCorpEvent({"c3", State{State::Connected{info}}});
  corporate->onCorpEvent({"c4", State{State::Failed{bridge::CorpFailure{bridge::CorpFailure::Unreachable{}}}}});
  screen->router.go(QStringLiteral("/corporate/c3"));
  runPending();
  const auto looks = shell::themeGrabLooks();
  const std::array<QSize, 2> sizes = {QSize(360, 600), QSize(1280, 720)};
  const QStringList written = testing::grabScreens(
      QStringLiteral("zavira-list-corporate"), [&] { return screen->build(); }, looks, sizes);
  // One picture per look and size: two looks times two sizes make four. A new look or size changes
  // this number.
  EXPECT_EQ(written.size(), 4);
}

TEST_F(ZaviraListPageTest, BalancerCardScreenshots) {
  BalancerRig balancer(*screen);
  screen->rig.core.streamItem(bridge::id::test_subscription_delays_stream,
                              bridge::SubscriptionDelay{"Oslo", 42u, std::nullopt});
  screen->rig.core.streamItem(bridge::id::test_subscription_delays_stream,
                              bridge::SubscriptionDelay{"Riga", 180u, std::nullopt});
  screen->rig.core.addStreamMessage(bridge::id::test_subscription_delays_stream, {2});
  // The measuring is finished before a page is built, so the cards find both delays, 42 and 180,
  // already in the model.
  auto measuring = balancer.model.testMembers("lb");
  control_testing::settle_models(measuring);
  const auto looks = shell::themeGrabLooks();
  const std::array<QSize, 1> sizes = {QSize(1280, 720)};
  const QStringList written = testing::grabScreens(
      QStringLiteral("zavira-list-balancer"),
      [&] {
        QWidget* root = screen->build();
        auto* page = root->findChild<ZaviraListPage*>();
        root->show();
        // Which groups are unfolded is kept by the page, so each newly built page has to wait for
        // its own scan and open the card again before the picture is taken.
        runUntil([&] { return page->balancerEntries().contains("lb") && !page->scanningBalancers(); });
        runPending();
        if (auto* card = qobject_cast<BalancerGroupCard*>(
                page->listPane()->builtRow(list_item_keys::balancerKey("lb"))))
          card->expandButton()->click();
        runPending();
        return root;
      },
      looks, sizes);
  EXPECT_EQ(written.size(), 2);
}

TEST_F(ZaviraListPageTest, Screenshots) {
  screen->save(namedWireGuard("home", "Home router"));
  screen->save(namedWireGuard("office", "Office"));
  screen->save(namedWireGuard("srv", "Tokyo 1", "s1"));
  screen->rig.core.streamItem(bridge::id::ZaviraHandle_events,
                              bridge::ZaviraEvent{bridge::ZaviraEvent::StateChanged{bridge::ZaviraState::connected}});
  auto connect = screen->rig.controller.connect(store_testing::wireGuard("a"), &screen->rig.appState, false);
  control_testing::settle_models(connect);
  // A new routing problem: the header's routing button carries its dot.
  auto issues = std::make_shared<routing::RoutingIssuesModel>();
  issues->add(
      {RoutingIssueKind::downloadFailed, "https://lists.example/a.txt", "lists.example", std::nullopt, std::nullopt});
  // Here the scope shares ownership of the model, unlike the borrowed ones. It is provided before
  // build(), so that the header finds it.
  screen->scope.provide(issues);
  runPending();
  const auto looks = shell::themeGrabLooks();
  const std::array<QSize, 2> sizes = {QSize(480, 800), QSize(1280, 720)};
  const QStringList written = testing::grabScreens(
      QStringLiteral("zavira-list"), [&] { return screen->build(); }, looks, sizes);
  EXPECT_EQ(written.size(), 4);
  for (const QString& path : written) EXPECT_TRUE(fs::exists(path.toStdString())) << path.toStdString();
}

}  // namespace
}  // namespace vexo::app::tunnels::screens
