/*
 * Runs the live part against a fake core and a hand-moved clock, so that reads can be counted and
 * seconds pass only when a test advances them. The tests build a part under a themed root, push
 * new states through setInputs, and then look at the texts, the child widgets found by object name
 * and the number of corp_stats calls. The last test checks the indent rule of the notes on plain
 * numbers.
 */
#include "app/corporate/screens/corporate_live_part.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

#include "app/bridge/core_api.hpp"
#include "app/shell/connect_button.hpp"
#include "app/shell/live_views.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/fake_core_api.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/screens/stat_tiles.hpp"

namespace vexo::app::corporate::screens {
namespace {

using bridge::CorpFailure;
using bridge::CorpState;
using namespace std::chrono_literals;

// Member order matters: the application exists before the root widget is made, and the root, with
// the parts under it, is destroyed before the clock and the core that its callbacks use.
class CorporateLivePartTest : public ::testing::Test {
 protected:
  // Texts and theme go on the root before a part exists, because the part's constructor already
  // refreshes and looks both up through its parents. The default answer is no counters; a test
  // that needs figures replaces it before building the part.
  CorporateLivePartTest() {
    shell::provideLocalizedTexts(root.get(),
                                 std::shared_ptr<const texts::AppLocalizations>(::vexo::app::testing::testCatalogue()));
    shell::installTheme(root.get(), shell::lightAppTheme(common::AppAccent::mint, common::AppDensity::standard, {}));
    new QVBoxLayout(root.get());
    connection.id = "c1";
    connection.name = "Office";
    connection.serverUrl = "https://vpn.corp.example";
    core.answer(bridge::id::corp_stats, std::optional<bridge::CorpStats>{});
  }
  // Fields not named here keep their defaults: switched off, main tunnel down, not compact. The
  // connection is copied at the time of the call, so a test changes its id or pin first.
  CorporateLiveInputs inputs(CorpState state, bool tun = true) {
    return {.connection = connection, .state = std::move(state), .tunEnabled = tun};
  }
  // The reader goes through the fake core, which is what lets the tests count reads. The root owns
  // the returned part unless the test deletes it.
  CorporateLivePart* part(CorporateLiveInputs in) {
    CorporateHeaderActions actions;
    actions.power = [this](CorpSwitchAction a) { pressed.push_back(a); };
    actions.release = [this] { ++released; };
    actions.trust = [this](const std::string& pin) { trusted.push_back(pin); };
    auto* p = new CorporateLivePart(
        std::move(in), [this](const std::string& id) { return core.api().corpStats(id); }, actions, clock, root.get());
    root->layout()->addWidget(p);
    return p;
  }
  static CorpState connectedState() {
    bridge::CorpConnectedInfo session;
    session.address = "10.8.0.5";
    // 309 seconds are 5 minutes and 9 seconds, the 00:05:09 that the header is expected to show at
    // the clock's starting time.
    session.connected_at = 1767225600 - 309;
    return {CorpState::Connected{session}};
  }

  QApplication& app = app::testing::ensureQtApp();
  app::testing::FakeCoreApi core;
  std::shared_ptr<app::testing::ManualClock> clock = std::make_shared<app::testing::ManualClock>();
  std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
  CorporateConnection connection;
  std::vector<CorpSwitchAction> pressed;
  std::vector<std::string> trusted;
  int released = 0;
};

TEST_F(CorporateLivePartTest, NoCountersAndNoTimerWhileNotConnected) {
  CorporateLivePart* live = part(inputs({CorpState::Connecting{}}));
  EXPECT_EQ(live->objectName(), "corp-live-c1");
  EXPECT_FALSE(live->ticking());
  EXPECT_FALSE(live->stats());
  EXPECT_FALSE(live->tiles());
  // Five seconds would bring five reads if a timer had been left running.
  clock->advance(5s);
  EXPECT_EQ(core.calls(bridge::id::corp_stats), 0);
}

TEST_F(CorporateLivePartTest, ReadsAtOnceThenEverySecondAndStopsWhenTheConnectionDrops) {
  core.answer(bridge::id::corp_stats, std::optional(bridge::CorpStats{2048, 999, {bridge::CorpChannel::Dtls12{}}}));
  CorporateLivePart* live = part(inputs(connectedState()));
  EXPECT_EQ(core.calls(bridge::id::corp_stats), 1);
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(bridge::id::corp_stats)), "c1");
  ASSERT_TRUE(live->stats());
  ASSERT_TRUE(live->tiles());
  EXPECT_EQ(live->tiles()->tiles()[1]->figureText(), "999 B");
  EXPECT_EQ(live->header()->texts().status, "Connected · 00:05:09");
  EXPECT_EQ(live->header()->texts().channelChip, "DTLS 1.2");
  tunnels::screens::StatTileGrid* grid = live->tiles();
  clock->advance(3s);
  // One read at construction plus one for each of the three seconds; the duration moves from
  // 00:05:09 to 00:05:12 with them.
  EXPECT_EQ(core.calls(bridge::id::corp_stats), 4);
  EXPECT_EQ(live->readTime(), clock->now());
  EXPECT_EQ(live->header()->texts().status, "Connected · 00:05:12");
  EXPECT_EQ(live->tiles(), grid);  // figures change in place

  // A state change that keeps it connected does not start over.
  CorporateLiveInputs same = inputs(connectedState());
  same.mainConnected = true;
  live->setInputs(same);
  // Still 4: only the main tunnel's flag differs, so the part refreshes without reading.
  EXPECT_EQ(core.calls(bridge::id::corp_stats), 4);
  // Asked relative to the root, since the root itself is never shown and isVisible() would be
  // false.
  EXPECT_TRUE(live->findChild<QLabel*>("corp-regular-vpn-note")->isVisibleTo(root.get()));

  live->setInputs(inputs({CorpState::Reconnecting{}}));
  EXPECT_FALSE(live->stats());
  EXPECT_FALSE(live->ticking());
  EXPECT_FALSE(live->tiles());
  clock->advance(5s);
  // The drop cancelled the pending tick, so the count stays at 4 however far the clock moves.
  EXPECT_EQ(core.calls(bridge::id::corp_stats), 4);

  // Another connection that is up is read at once.
  connection.id = "c2";
  live->setInputs(inputs(connectedState()));
  EXPECT_EQ(live->objectName(), "corp-live-c2");
  EXPECT_EQ(core.calls(bridge::id::corp_stats), 5);
  EXPECT_EQ(std::get<0>(core.lastArgs<std::string>(bridge::id::corp_stats)), "c2");
  // Only the tick armed for c2 is waiting; one left over from c1 would make it 2.
  EXPECT_EQ(clock->pendingCount(), 1u);
}

// The registry has to be in scope before the part is built. The marker follows the connected flag
// both ways, and deleting the part removes its entry altogether instead of leaving one that is not
// live.
TEST_F(CorporateLivePartTest, ItIsALiveViewWhileConnectedAndLeavesTheRegistryWhenGone) {
  shell::ProviderScope scope;
  auto registry = std::make_shared<shell::LiveViewRegistry>(true);
  scope.provide(registry);
  shell::attachScope(root.get(), &scope);
  CorporateLivePart* live = part(inputs(connectedState()));
  EXPECT_TRUE(registry->anyLiveView());
  live->setInputs(inputs({CorpState::Reconnecting{}}));
  EXPECT_FALSE(registry->anyLiveView());
  live->setInputs(inputs(connectedState()));
  EXPECT_TRUE(registry->anyLiveView());
  delete live;
  EXPECT_EQ(registry->size(), 0u);
}

// A connected part keeps ticking even when the core has no counters; the tiles then show a dash
// and the channel chip falls back to TLS.
TEST_F(CorporateLivePartTest, APartGoneCancelsItsTimerAndNoCountersShowDashes) {
  core.answer(bridge::id::corp_stats, std::optional<bridge::CorpStats>{});
  {
    CorporateLivePart* live = part(inputs(connectedState()));
    EXPECT_TRUE(live->ticking());
    EXPECT_EQ(live->tiles()->tiles()[2]->figureText(), "—");
    EXPECT_EQ(live->header()->texts().channelChip, "TLS");
    EXPECT_FALSE(live->header()->texts().reasonLine);
    delete live;
  }
  EXPECT_EQ(clock->pendingCount(), 0u);
  clock->advance(3s);
  // The one call is the read at construction; none follows the deletion.
  EXPECT_EQ(core.calls(bridge::id::corp_stats), 1);
}

TEST_F(CorporateLivePartTest, ThePowerSwitchActsByState) {
  CorporateLivePart* live = part(inputs({CorpState::Off{}}, /*tun=*/false));
  // The same pointer is used through all the state changes below, which holds because the header
  // is refreshed in place and not rebuilt.
  shell::ConnectButton* power = live->findChild<shell::ConnectButton*>("corp-primary-c1");
  ASSERT_TRUE(power);
  EXPECT_FALSE(power->isEnabled());
  EXPECT_TRUE(live->findChild<QLabel*>("corp-tun-note"));
  // TUN is still off here: it blocks switching on from Off, but a running session can still be
  // switched off.
  live->setInputs(inputs(connectedState(), /*tun=*/false));
  EXPECT_TRUE(power->isEnabled());
  EXPECT_FALSE(live->findChild<QLabel*>("corp-tun-note"));
  power->click();
  live->setInputs(inputs({CorpState::Failed{{CorpFailure::Unreachable{}}}}));
  EXPECT_EQ(power->toolTip(), "Retry");
  EXPECT_EQ(power->shownPhase(), common::ConnectButtonPhase::error);
  power->click();
  // The click while connected asked for switchOff, the one after the failure for switchOn.
  EXPECT_EQ(pressed, (std::vector{CorpSwitchAction::switchOff, CorpSwitchAction::switchOn}));
}

// Both halves have sha256/AAA pinned. When the server presents that same pin, the text speaks of
// impersonation and there is nothing new to trust; when it presents sha256/BBB, the button appears
// and hands over that new pin.
TEST_F(CorporateLivePartTest, TheFailureCardOffersTrustOnlyForAnotherPin) {
  connection.serverPin = "sha256/AAA";
  CorporateLiveInputs in = inputs({CorpState::Failed{{CorpFailure::UntrustedCertificate{"sha256/AAA"}}}});
  in.switchedOn = true;
  CorporateLivePart* live = part(in);
  EXPECT_TRUE(live->findChild<QLabel*>("corp-failure-text")->text().contains("impersonation"));
  EXPECT_FALSE(live->findChild<QPushButton*>("corp-trust-c1"));
  live->findChild<QPushButton*>("corp-release-c1")->click();
  EXPECT_EQ(released, 1);

  in.state = {CorpState::Failed{{CorpFailure::UntrustedCertificate{"sha256/BBB"}}}};
  live->setInputs(in);
  EXPECT_EQ(live->findChild<QLabel*>("corp-failure-text")->text(), "The server's fingerprint has changed");
  auto* trust = live->findChild<QPushButton*>("corp-trust-c1");
  ASSERT_TRUE(trust);
  EXPECT_EQ(trust->text(), "Trust this fingerprint…");
  trust->click();
  EXPECT_EQ(trusted, std::vector<std::string>{"sha256/BBB"});
}

// At scale 1.0 the room beside the switch must reach 420: 550 - 130 = 420 passes and 419 does not.
// At 1.25 the limit is 525, so 500 is too narrow.
TEST(CorporateNotes, IndentedWhileWideEnough) {
  EXPECT_TRUE(corpNotesIndented(130 + 420, 130, 1.0));
  EXPECT_FALSE(corpNotesIndented(130 + 419, 130, 1.0));
  EXPECT_FALSE(corpNotesIndented(130 + 500, 130, 1.25));
}

}  // namespace
}  // namespace vexo::app::corporate::screens
