// The detail page and its title-row controls on the fake core: the body
// follows the list and the controller once per loop turn, the TUN switch
// and the system-proxy selector act through the app state.

#include <gtest/gtest.h>

#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <string>
#include <utility>
#include <vector>

#include "app/diagnostics/cards/auto_group_servers_card.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/control/action_test_support.hpp"
#include "app/tunnels/control/controller_test_support.hpp"
#include "app/common/text_with_trailing_action.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/control/home_actions.hpp"
#include "app/tunnels/screens/detail_cards.hpp"
#include "app/tunnels/screens/proxy_groups_card.hpp"
#include "app/tunnels/screens/shared_tiles.hpp"
#include "app/tunnels/screens/stat_tiles.hpp"
#include "app/tunnels/screens/title_row_controls.hpp"
#include "app/tunnels/screens/zavira_connect_control.hpp"
#include "app/tunnels/screens/zavira_detail_page.hpp"
#include "app/tunnels/screens/zavira_status_card.hpp"

namespace vexo::app::tunnels::screens {
namespace {

namespace fs = std::filesystem;
namespace id = bridge::id;
using control_testing::ControllerRig;
using testing::runPending;
using testing::runUntil;

// Hands the scope a fixture member without giving it ownership: the deleter does nothing, so
// dropping the last shared pointer leaves the object alone. The model therefore has to outlive
// each use made through the scope.
template <class T>
std::shared_ptr<T> borrowedModel(T& model) {
  return std::shared_ptr<T>(&model, [](T*) {});
}

class DetailPageTest : public ::testing::Test {
 protected:
  // Every test starts with the list, the controller and the app state in the scope. A test that
  // needs a further model or a section builder provides it before it constructs its page.
  DetailPageTest() {
    scope.provide(borrowedModel(r.list));
    scope.provide(borrowedModel(r.controller));
    scope.provide(borrowedModel(r.appState));
    shell::attachScope(&ui.widget, &scope);
    ui.widget.resize(1000, 700);
  }
  void connectA() { r.connectSaved("a"); }
  static std::vector<DetailSection> sectionsOf(const ZaviraDetailPage& page) {
    std::vector<DetailSection> out;
    for (const DetailSectionSlot& s : page.sections()) out.push_back(s.section);
    return out;
  }
  // Counts the passthrough connect, the core call a reconnect of the WireGuard entry "a" ends in.
  // The Clash test scripts two other connect functions, so its connects are not meant to show up
  // here.
  int connects() const { return r.core.calls(id::ZaviraHandle_connect_via_clash_passthrough); }
  // Saves the automatic entry "auto-s1" of subscription "s1" over these
  // members (an empty group text).
  ClashZaviraEntry saveAutomatic(std::vector<std::string> members) {
    // Two members give AutoGroupInfo{all, nullopt, 0, {a, b}}. The list is settled before
    // returning, so a page opened on "auto-s1" right afterwards finds the entry.
    ClashZaviraEntry automatic;
    automatic.id = "auto-s1";
    automatic.displayName = "Auto";
    automatic.subscriptionId = "s1";
    automatic.subscriptionItemKey = "vexo-auto";
    automatic.autoGroup = AutoGroupInfo{AutoGroupKind::all, std::nullopt, 0, std::move(members)};
    control_testing::settle_models(r.list.save(automatic, "proxies: []\n"));
    return automatic;
  }

  // The declaration order matters: the rig takes its path from the directory and the host takes
  // the rig's clock. Destruction runs backwards, so the scope with its borrowed pointers goes
  // first and the models after it.
  QTemporaryDir dir;
  ControllerRig r{fs::path(dir.path().toStdString())};
  action_testing::ActionHost ui{r.clock};
  shell::ProviderScope scope;
};

using DS = DetailSection;

TEST_F(DetailPageTest, AMissingOrDeletedTunnelShowsNotFound) {
  // No entry has the id "zz", so the page has to come up with the not-found text alone instead of
  // failing on the lookup.
  ZaviraDetailPage missing("zz", &ui.widget);
  auto* text = missing.findChild<QLabel*>(QStringLiteral("detail-not-found"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), "Zavira not found");
  // Plain text keeps QLabel from guessing the format and rendering markup.
  EXPECT_EQ(text->textFormat(), Qt::PlainText);

  ZaviraDetailPage page("a", &ui.widget);
  // An idle WireGuard entry passes none of the conditions in detailSections, which leaves the two
  // sections added without one: the status card, then the routing preset.
  EXPECT_EQ(sectionsOf(page), (std::vector<DS>{DS::statusCard, DS::routingPreset}));
  EXPECT_NE(page.findChild<ZaviraStatusCard*>(QStringLiteral("zavira-status-card")), nullptr);
  auto removing = r.list.remove("a");
  r.settle(removing);
  // The page was built for an existing entry and must follow the removal by itself; nothing here
  // calls rebuild. With found false, detailSections returns the one slot and drops the rest.
  EXPECT_EQ(sectionsOf(page), (std::vector<DS>{DS::notFound}));
}

TEST_F(DetailPageTest, RebuildsOncePerLoopTurnAndFollowsTheConnect) {
  ZaviraDetailPage page("a", &ui.widget);
  // Drains what construction may have queued, so that the count taken next is steady and the
  // difference below comes from the three signals alone.
  runPending();
  const int before = page.buildCount();
  emit r.list.changed();
  emit r.controller.changed();
  emit r.appState.changed();
  // Still the old count: a signal may only schedule the rebuild. One build per signal would make
  // this before + 3, while the loop turn below has to fold all three into one.
  EXPECT_EQ(page.buildCount(), before);
  runPending();
  EXPECT_EQ(page.buildCount(), before + 1);

  connectA();
  EXPECT_TRUE(page.inputs().connected);
  const auto shown = sectionsOf(page);
  // showThroughput is true by default, so being connected is enough to bring this card in.
  EXPECT_NE(std::find(shown.begin(), shown.end(), DS::throughputCard), shown.end());
  // A WireGuard tunnel never shows the proxy groups or the activity card.
  EXPECT_EQ(std::find(shown.begin(), shown.end(), DS::proxyGroups), shown.end());
  EXPECT_EQ(std::find(shown.begin(), shown.end(), DS::activityCard), shown.end());
}

// The proxy groups slot of a connected engine tunnel holds the groups card
// over the controller's groups; a WireGuard tunnel has no such slot.
TEST_F(DetailPageTest, AConnectedClashTunnelShowsItsProxyGroupsCard) {
  ClashZaviraEntry clash;
  clash.id = "c";
  clash.displayName = "c";
  auto saved = r.list.save(clash, "proxies: []\n");
  r.settle(saved);
  // Both connect functions get the same handle reply, so the test does not depend on which of them
  // the controller picks for this entry.
  for (const auto fn : {id::ZaviraHandle_connect_via_clash, id::ZaviraHandle_connect_with_routing})
    r.core.setReply(fn, control_testing::coreHandleReply(7));
  r.core.answer(id::count_proxies_in_yaml, std::uint64_t{3});
  // Both pages exist before the connect, so the checks after it show that an open page changes its
  // sections, not merely that a new one starts out right.
  ZaviraDetailPage wireGuardPage("a", &ui.widget);
  ZaviraDetailPage page("c", &ui.widget);
  // The proxyGroups slot needs connected as well as clash, and "c" is not running yet.
  EXPECT_EQ(page.findChild<ProxyGroupsCard*>(), nullptr);

  r.connectSaved("c");
  const auto group = [](std::string name, std::vector<std::string> members) {
    return ProxyGroupView{std::move(name), {bridge::ProxyGroupKind::Selector{}}, members.front(), members, {}};
  };
  // The groups go straight into the controller's proxies instead of coming from the core. This has
  // to follow the connect, because proxies() is dereferenced unchecked here.
  r.controller.proxies()->applySnapshot(ProxiesView{{group("v2ray", {"vm1", "vm2"}), group("trojan", {"tj1"})}, {}});
  runPending();
  // These are the conditions of the slot for an entry that is not automatic. Asserting them first
  // tells a wrong input apart from a card that was not built.
  ASSERT_TRUE(page.inputs().connected && page.inputs().clash);
  EXPECT_NE(page.findChild<ProxyGroupsCard*>(), nullptr);
  // A page opened once the groups are known builds its card as well.
  ZaviraDetailPage opened("c", &ui.widget);
  runPending();
  auto* card = opened.findChild<ProxyGroupsCard*>(QStringLiteral("proxy-groups-card"));
  ASSERT_NE(card, nullptr);
  // The property names the slot a widget fills, which lets a test tell where a card sits and not
  // just that it exists.
  EXPECT_EQ(card->property("detailSection").toString(), "proxy-groups");
  EXPECT_NE(card->findChild<QPushButton*>(QStringLiteral("proxy-groups-test-all")), nullptr);
  EXPECT_NE(card->findChild<QPushButton*>(QStringLiteral("proxy-group-test-trojan")), nullptr);
  EXPECT_NE(card->findChild<QLabel*>(QStringLiteral("proxy-group-delay-vm2")), nullptr);
  EXPECT_EQ(wireGuardPage.findChild<ProxyGroupsCard*>(), nullptr);

  // The button sweeps the running tunnel's groups.
  card->findChild<QPushButton*>(QStringLiteral("proxy-groups-test-all"))->click();
  // One delay call per member: vm1 and vm2 of the first group plus tj1 of the second make 3.
  ASSERT_TRUE(runUntil([&] { return r.core.calls(id::ZaviraHandle_test_proxy_delay) == 3; }));
}

TEST_F(DetailPageTest, AStatsTickRefreshesTheStatusCardInPlace) {
  ZaviraDetailPage page("a", &ui.widget);
  connectA();
  // The first tick turns hasStats on, which adds the statsTiles section and so changes the layout.
  // It has to happen before the layouts are counted, or the second tick would be blamed for it.
  r.controller.onEvent(bridge::ZaviraEvent{bridge::ZaviraEvent::StatsTick{bridge::ZaviraStats{}}});
  runPending();
  ASSERT_TRUE(page.inputs().hasStats);
  auto* card = page.findChild<ZaviraStatusCard*>(QStringLiteral("zavira-status-card"));
  ASSERT_NE(card, nullptr);
  auto* control = card->findChild<ZaviraConnectControl*>(ZaviraConnectControl::kObjectName);
  ASSERT_NE(control, nullptr);
  ui.widget.show();
  runPending();
  // From here on the set of sections stays the same, so a further tick may change figures but must
  // not add a layout.
  const int layouts = page.layoutCount();
  auto* tiles = page.findChild<ZaviraStatsTiles*>();
  ASSERT_NE(tiles, nullptr);
  StatTileGrid* grid = tiles->grid();
  ASSERT_NE(grid, nullptr);
  bridge::ZaviraStats later;
  // 4096 bytes divided by 1024 is the "4.0 KB" expected in the tile at index 1. The first tick
  // carried default statistics, so that text proves the second one arrived.
  later.rx_bytes = 4096;
  r.controller.onEvent(bridge::ZaviraEvent{bridge::ZaviraEvent::StatsTick{later}});
  runPending();
  EXPECT_EQ(page.layoutCount(), layouts);
  // The tiles take the new figures where they are: a new grid would be laid
  // out once at no width, and the page below would jump on every tick.
  EXPECT_EQ(tiles->grid(), grid);
  EXPECT_EQ(grid->tiles()[1]->figureText(), "4.0 KB");
  // Compares pointers, not contents: a card rebuilt with equal values would fail here. The same
  // goes for the connect control inside it, which must not be replaced under the user's pointer.
  EXPECT_EQ(page.findChild<ZaviraStatusCard*>(QStringLiteral("zavira-status-card")), card);
  EXPECT_EQ(card->findChild<ZaviraConnectControl*>(ZaviraConnectControl::kObjectName), control);
  EXPECT_TRUE(std::holds_alternative<PhaseConnected>(card->inputs().phase));
}

TEST_F(DetailPageTest, SectionBuildersFillTheirSlots) {
  DetailSectionBuilder builder = [](DetailSection s, const DetailSectionContext& c, QWidget* parent) -> QWidget* {
    // The builder answers for one section and returns null for the others, so the page has to cope
    // with a builder that declines.
    if (s != DS::statusCard) return nullptr;
    auto* card = new QLabel(QString::fromStdString("card of " + c.entryId), parent);
    card->setObjectName(QStringLiteral("custom-status-card"));
    return card;
  };
  scope.provide(std::make_shared<DetailSectionBuilder>(builder));
  ZaviraDetailPage page("b", &ui.widget);
  auto* card = page.findChild<QLabel*>(QStringLiteral("custom-status-card"));
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->text(), "card of b");
  // The builder sets an object name but no such property, so the page itself must have tagged the
  // widget it was given.
  EXPECT_EQ(card->property("detailSection").toString(), "status-card");
}

TEST_F(DetailPageTest, AnAutomaticEntrysGroupCardsOutliveANewLayout) {
  saveAutomatic({"a", "b"});
  ZaviraDetailPage page("auto-s1", &ui.widget);
  auto* servers = page.findChild<diagnostics::cards::AutoGroupServersCard*>();
  ASSERT_NE(servers, nullptr);
  EXPECT_EQ(servers->property("detailSection").toString(), "auto-servers");
  // The card starts out expanded, so this collapses it. A collapsed card after the new layout
  // shows that the user's choice survived; a fresh one would be expanded again.
  servers->toggleExpanded();
  const int layouts = page.layoutCount();
  page.rebuild();  // an automatic entry's page is always laid out anew
  ASSERT_GT(page.layoutCount(), layouts);
  EXPECT_EQ(page.findChild<diagnostics::cards::AutoGroupServersCard*>(), servers);
  EXPECT_FALSE(servers->expanded());
  // Moving a Qt widget to a new parent hides it until it is shown again. isHidden looks at the
  // card's own flag, so the check does not need the window on screen.
  EXPECT_FALSE(servers->isHidden());
}

// The connection test card of a running tunnel: its button runs the test
// of the page's model, and the card shows the outcome the core gave.
// GCC 12 at -O3 reads the table's destruction as a read of an unset
// error text; every entry is set by its initialiser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST_F(DetailPageTest, AConnectedTunnelsTestCardRunsTheTestAndShowsItsOutcome) {
  // One round of the table: what the core answers and the three texts the card has to make of it.
  // An empty string means that the line stays empty.
  struct Case {
    const char* what;
    bridge::ConnectionTestResult answer;
    QString verdict;
    QString figures;
    QString detail;
  };
  // In the first row the ping of 42 and the speed of 8.4 both land in the figures and there is no
  // error. In the second both are absent, so the figures stay empty and the core's error goes to
  // the detail line, not into the verdict.
  const Case cases[] = {
      {"answered", {true, 42u, 8.4, std::nullopt}, "The connection works", "Ping 42 ms \u00b7 Speed 8.4 Mbps", ""},
      {"nothing through",
       {false, std::nullopt, std::nullopt, std::string("timed out")},
       "No traffic got through the tunnel",
       "",
       "timed out"},
  };
  auto model = std::make_shared<ConnectionTestModel>();
  // The test keeps its own pointer to the model the page uses, which is how it can watch running()
  // after pressing the card's button.
  scope.provide(model);
  // Needed for the connectionTest slot, which asks for engineKindKnown besides connected. The
  // answer is set before the connect so that it is there whenever the kind is asked for.
  r.core.answer(id::ZaviraHandle_backend_kind, bridge::ZaviraBackendKind::wireguardViaClashRouting);
  ZaviraDetailPage idle("a", &ui.widget);
  EXPECT_EQ(idle.findChild<ConnectionTestCard*>(), nullptr);  // only while it runs
  connectA();
  ZaviraDetailPage page("a", &ui.widget);
  runPending();
  ASSERT_TRUE(page.inputs().engineKindKnown);
  for (const Case& c : cases) {
    auto* card = page.findChild<ConnectionTestCard*>(ConnectionTestCard::kObjectName);
    ASSERT_NE(card, nullptr) << c.what;
    EXPECT_EQ(card->property("detailSection").toString(), "connection-test");
    ASSERT_NE(card->testButton(), nullptr) << c.what;
    EXPECT_EQ(card->testButton()->text(), "Test connection");
    // The answer is replaced before the click, since the run takes whatever is set when the call
    // is made. Both rounds use the same page, so the second also shows that the old outcome is
    // overwritten.
    r.core.answer(id::ZaviraHandle_test_connection, c.answer);
    const int calls = r.core.calls(id::ZaviraHandle_test_connection);
    card->testButton()->click();
    // The click must start the run at once. Were it started later, the wait below would find
    // running() false and end before the test had begun.
    EXPECT_TRUE(model->running()) << c.what;
    ASSERT_TRUE(runUntil([&] { return !model->running(); })) << c.what;
    // The model being done does not mean that the card has redrawn; one more loop turn lets it
    // take over the outcome.
    runPending();
    EXPECT_EQ(r.core.calls(id::ZaviraHandle_test_connection), calls + 1);
    EXPECT_EQ(card->verdictText(), c.verdict) << c.what;
    EXPECT_EQ(card->figuresText(), c.figures) << c.what;
    EXPECT_EQ(card->detailText(), c.detail) << c.what;
  }
}

#pragma GCC diagnostic pop

// The automatic group panel starts the entry's load and its first
// measurement once, however often the page lays it out.
TEST_F(DetailPageTest, TheAutomaticGroupPanelMeasuresTheMembersOnce) {
  saveAutomatic({"a", "b"});
  // The entries are read through a callback at the time of asking, so the model sees the list as
  // it is then. Declared before the pages, it is destroyed after them.
  AutoGroupModel groups(r.core.api(), r.store, [this] { return r.list.entries(); });
  std::vector<std::string> measured;
  // Stands in for the real measurement: it notes the entry's id and returns a future that is
  // already settled, so the number of starts can be read from the vector.
  groups.setFirstMeasurement([&](const ZaviraEntry& e) {
    measured.push_back(entryId(e));
    return shell::settledFuture();
  });
  scope.provide(borrowedModel(groups));
  ZaviraDetailPage page("auto-s1", &ui.widget);
  runPending();
  auto* panel = page.findChild<AutoGroupCard*>(AutoGroupCard::kObjectName);
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->property("detailSection").toString(), "auto-group-panel");
  EXPECT_TRUE(panel->started());
  EXPECT_EQ(panel->countText(), "2 servers \u00b7 auto");
  page.rebuild();
  // A rebuild and then a second page on the same entry: the once-only rule has to hold across
  // panels, so it rests on the shared model and not on a flag in one card.
  ZaviraDetailPage again("auto-s1", &ui.widget);
  runPending();
  // Comparing the whole vector checks the count and the id together; a second start would give
  // {"auto-s1", "auto-s1"}.
  EXPECT_EQ(measured, std::vector<std::string>{"auto-s1"});
  EXPECT_TRUE(groups.measurementStarted("auto-s1"));
}

TEST_F(DetailPageTest, DetailCardScreenshots) {
  const ClashZaviraEntry automatic = saveAutomatic({"a", "b", "c"});
  auto model = std::make_shared<ConnectionTestModel>();
  connectA();
  r.core.answer(id::ZaviraHandle_test_connection, bridge::ConnectionTestResult{true, 42u, 8.4, std::nullopt});
  auto running = model->run(r.controller);
  // The run is finished before any picture is taken, so the connection test card is drawn with its
  // verdict and figures.
  ASSERT_TRUE(runUntil([&] { return running.ready(); }));
  const QStringList files = testing::grabScreens(
      QStringLiteral("detail-cards"),
      [&] {
        auto* root = new QWidget;
        // Scope and texts are attached to the root before the cards are constructed as its
        // children, so they are in place for whatever a card looks up on creation.
        shell::attachScope(root, &scope);
        shell::provideLocalizedTexts(root, ::vexo::app::testing::testCatalogue());
        auto* column = new QVBoxLayout(root);
        column->setContentsMargins(24, 24, 24, 24);
        column->setSpacing(18);
        column->addWidget(new AutoGroupCard(automatic, root));
        column->addWidget(new ConnectionTestCard(*model, r.controller, root));
        column->addStretch(1);
        runPending();
        return root;
      },
      shell::themeGrabLooks());
  // Only tells that pictures were written. Nothing is compared with a stored image, so a change in
  // looks does not fail the test.
  EXPECT_FALSE(files.isEmpty());
}

// With the group model in the tree (the automatic-group experiment on), a
// new layout hands the members card to the new body while the old one goes:
// the card reads its texts and models again there, and nothing of the old
// body is touched.
TEST_F(DetailPageTest, AnAutomaticEntrysMembersCardReadsItsModelsAgainInEachNewLayout) {
  saveAutomatic({"a", "b"});
  // The core reports an empty memory and no last good member, so the group model starts without
  // any history.
  r.core.answer(id::auto_memory_load, bridge::KeyMemory{false, {}, {}});
  r.core.answer(id::auto_last_good, std::optional<std::string>{});
  // Declared before the page and so destroyed after it. The scope still holds the borrowed pointer
  // when the test body ends, which is harmless because its deleter does nothing.
  AutoGroupModel groups{r.core.api(), r.store, [this] { return r.list.entries(); }, r.clock};
  scope.provide(borrowedModel(groups));
  // The app root carries the theme's style sheet: a widget placed below it
  // hears of the style its new parents give it.
  ui.widget.setStyleSheet(QStringLiteral("QLabel { color: #e6e6e6; }"));
  ui.widget.show();
  ZaviraDetailPage page("auto-s1", &ui.widget);
  page.resize(800, 600);
  page.show();
  auto* servers = page.findChild<diagnostics::cards::AutoGroupServersCard*>();
  ASSERT_NE(servers, nullptr);
  testing::runPending();
  EXPECT_EQ(servers->titleText(), "Servers");
  // Several rounds, because the card moves from body to body: it has to survive being taken from a
  // body that was itself the target of an earlier move.
  for (int round = 0; round < 3; ++round) {
    const int layouts = page.layoutCount();
    page.rebuild();
    testing::runPending();
    ASSERT_GT(page.layoutCount(), layouts);
    EXPECT_EQ(page.findChild<diagnostics::cards::AutoGroupServersCard*>(), servers);
    // Unlike the earlier layout test, this one provides an AutoGroupModel, and the card has to
    // find it again under its new parents.
    EXPECT_TRUE(servers->hasModel());
    EXPECT_EQ(servers->titleText(), "Servers");
    EXPECT_FALSE(servers->isHidden());
  }
}

TEST_F(DetailPageTest, TheTunSwitchStoresWhileIdleAndReconnectsWhileConnected) {
  TunModeSwitch idle(&r.controller, &r.appState, &ui.widget);
  ASSERT_TRUE(r.appState.tunEnabled);
  EXPECT_TRUE(idle.toggle()->isChecked());
  idle.toggle()->click();
  // The click sets pending() before it returns, so the test can settle that very operation instead
  // of waiting for a change to show.
  ASSERT_TRUE(idle.pending());
  r.settle(*idle.pending());
  // Without a running tunnel the new value is stored with one core call and no connect is made.
  EXPECT_FALSE(r.appState.tunEnabled);
  EXPECT_EQ(r.core.calls(id::set_tun_enabled), 1);
  EXPECT_EQ(connects(), 0);

  connectA();
  // connectA has already raised the counter, so the reconnect is measured as a difference.
  const int before = connects();
  TunModeSwitch live(&r.controller, &r.appState, &ui.widget);
  EXPECT_EQ(live.toggle()->toolTip(), "Toggle to reconnect with new TUN setting");
  live.toggle()->click();
  r.settle(*live.pending());
  // The idle part left the flag false, so this click turns it back on. The tunnel is connected
  // once more and the active id stays "a".
  EXPECT_TRUE(r.appState.tunEnabled);
  EXPECT_EQ(connects(), before + 1);
  EXPECT_EQ(r.controller.activeZaviraId(), "a");
}

TEST_F(DetailPageTest, AFailedTunStoreKeepsTheFlagAndIsOnlyLogged) {
  std::vector<QString> lines;
  const int sink = shell::addUiLogSink([&](const QString& l) { lines.push_back(l); });
  // The store fails in the core, so the flag must keep its initial true and the failure must reach
  // the log.
  r.core.fail(id::set_tun_enabled, bridge::WgError{});
  TunModeSwitch sw(&r.controller, &r.appState, &ui.widget);
  sw.toggle()->click();
  r.settle(*sw.pending());
  // The sink refers to a local vector and is removed before the first ASSERT, which could
  // otherwise return early and leave it registered with a dangling reference.
  shell::removeUiLogSink(sink);
  EXPECT_TRUE(r.appState.tunEnabled);
  EXPECT_EQ(connects(), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().startsWith("TUN switch failed: ")) << lines.back().toStdString();
  // The click has flipped the toggle although the store failed. refresh() puts it back to what the
  // app state says.
  sw.refresh();
  EXPECT_TRUE(sw.toggle()->isChecked());  // snapped back
}

TEST_F(DetailPageTest, TheSystemProxyModeIsStoredWhenNewAndAppliedLiveWhileConnected) {
  SystemProxyModeSelector selector(&r.controller, &r.appState, &ui.widget);
  auto* picker = selector.picker();
  EXPECT_LE(selector.maximumWidth(), 206);
  ASSERT_EQ(picker->count(), 3);
  // The stored mode again while disconnected: nothing is sent.
  emit picker->activated(0);
  r.settle(*selector.pending());
  EXPECT_EQ(r.core.calls(id::set_system_proxy_mode), 0);
  emit picker->activated(1);
  r.settle(*selector.pending());
  EXPECT_EQ(r.core.calls(id::set_system_proxy_mode), 1);
  EXPECT_EQ(r.appState.systemProxyMode, bridge::SystemProxyMode::set);

  connectA();
  emit picker->activated(1);  // the same mode, applied to the live tunnel again
  r.settle(*selector.pending());
  // Connected, the same choice goes to the running tunnel, while the store count stays at 1
  // because the mode is not new.
  EXPECT_EQ(r.core.calls(id::apply_system_proxy_live), 1);
  EXPECT_EQ(r.core.calls(id::set_system_proxy_mode), 1);

  r.core.fail(id::apply_system_proxy_live, bridge::WgError{});
  emit picker->activated(2);
  r.settle(*selector.pending());
  // Row 2 was a new mode, but applying it live failed, so the app state keeps the mode chosen
  // before.
  EXPECT_EQ(r.appState.systemProxyMode, bridge::SystemProxyMode::set);
}

TEST(SharedTiles, ASwitchTileWithoutCallbackIgnoresTaps) {
  testing::ensureQtApp();
  std::vector<bool> got;
  SwitchTile live(QIcon(), "Title", QString("Subtitle"), false, [&](bool v) { got.push_back(v); });
  SwitchTile still(QIcon(), "Title", std::nullopt, false, {});
  // The tiles need a size before the clicks: the point (40, 30) lies inside both, at heights of 80
  // and 60, and away from the toggle.
  live.resize(400, 80);
  still.resize(400, 60);
  QTest::mouseClick(&live, Qt::LeftButton, {}, QPoint(40, 30));
  live.toggle()->click();
  QTest::mouseClick(&still, Qt::LeftButton, {}, QPoint(40, 30));
  // A tap on the tile and a click on its toggle both ask for true, not true and then false: the
  // tile reports the opposite of its set value, and nobody has changed that from false.
  EXPECT_EQ(got, (std::vector<bool>{true, true}));
  EXPECT_FALSE(still.toggle()->isEnabled());
  EXPECT_FALSE(live.toggle()->isChecked());  // the owner sets the value
  EXPECT_GE(live.minimumHeight(), SwitchTile::kMinHeightWithSubtitle);

  // An empty callback disables the button, as it does the tile's toggle.
  SmallIconTextButton off(QIcon(), "Test", Qt::red, std::nullopt, {});
  EXPECT_FALSE(off.isEnabled());
  int presses = 0;
  SmallIconTextButton on(QIcon(), "Test", Qt::red, true, [&] { ++presses; });
  on.click();
  EXPECT_EQ(presses, 1);
  // A plain checkable button would be unchecked by the click. This one keeps the value it was
  // given until its owner changes it.
  EXPECT_TRUE(on.isChecked());
  EXPECT_GE(on.minimumHeight(), 36);
}

TEST(SharedTiles, TheAdaptiveRowStacksWhenNarrow) {
  testing::ensureQtApp();
  auto* main = new QLabel("a server with a long name");
  auto* side = new QLabel("87 ms");
  common::TextWithTrailingAction row(main, side, {{"a server with a long name", {}}}, common::kAutoEntryCardSpacing);
  row.resize(600, 40);
  // Qt holds back resize events for hidden widgets, so the row is shown before its arrangement is
  // read.
  row.show();
  EXPECT_TRUE(row.sideBySide());
  EXPECT_GT(side->x(), main->x());
  // Leaves 20 pixels beside the trailing label, too few for the long name, so the row has to
  // stack. The extra height makes room for two lines.
  row.resize(side->sizeHint().width() + 20, 80);
  EXPECT_FALSE(row.sideBySide());
  EXPECT_GT(side->y(), main->y());
}

}  // namespace
}  // namespace vexo::app::tunnels::screens
