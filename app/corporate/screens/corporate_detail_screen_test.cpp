// The corporate detail page over a real CorporateController on the fake
// core: what it shows for each state, its actions, and its screenshots.
#include "app/corporate/screens/corporate_detail_screen.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <array>
#include <memory>

#include "app/common/text_styles.hpp"
#include "app/corporate/corporate_dialogs_test_support.hpp"
#include "app/corporate/corporate_routes_section.hpp"
#include "app/corporate/corporate_test_support.hpp"
#include "app/corporate/gateway_dialogs.hpp"
#include "app/corporate/screens/corporate_live_part.hpp"
#include "app/shell/connect_button.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/screens/traffic_cards.hpp"

namespace vexo::app::corporate::screens {
namespace {

namespace id = bridge::id;
using app::testing::runPending;
using bridge::CorpFailure;
using bridge::CorpState;
using corporate_testing::officeRecord;
using namespace std::chrono_literals;

template <class T>
std::shared_ptr<T> borrowed(T& model) {
  // The deleter is empty, so the pointer shares without owning. The model has to outlive every
  // copy, including the one held by a scope.
  return std::shared_ptr<T>(&model, [](T*) {});
}

// A session with each kind of route the page can list. Times are in whole seconds, and the session
// ends 8 * 3600 = 28800 seconds after it began.
CorpState connectedOffice(std::int64_t connectedAt) {
  bridge::CorpConnectedInfo session;
  session.address = "10.8.0.5";
  session.server_subnets = {"10.0.0.0/8", "172.16.0.0/12"};
  session.server_domains = {"corp.example"};
  session.user_domains = {"wiki.example"};
  session.gateway_domain = "vpn.example.test";
  session.dns_servers = {"10.0.0.53"};
  session.excluded_local = {"192.168.1.0/24"};
  session.connected_at = connectedAt;
  session.session_until = connectedAt + 8 * 3600;
  return {CorpState::Connected{session}};
}

CorpState untrusted(std::string pin) {
  // The braces nest the pin in an untrusted-certificate failure, that in a CorpFailure, and that
  // in the Failed state.
  return {CorpState::Failed{{CorpFailure::UntrustedCertificate{std::move(pin)}}}};
}

std::int64_t secondsOf(common::Clock::TimePoint at) {
  // Converts the rig's clock to the unit of connected_at and drops fractions of a second.
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// A window with the models in its scope, the router for the dialogs and
// the page under test.
struct DetailWindow {
  // Everything the page looks up (models, clock, texts, router) is in place before open() creates
  // it, because the page binds only once and would not notice a later addition.
  explicit DetailWindow(corporate_testing::CorporateRig& rig) {
    scope.provide(borrowed(rig.corporate));
    scope.provide(borrowed(rig.appState));
    scope.provide(borrowed(rig.controller));
    // The cast registers the clock under its base type, which is the type the screen asks for. The
    // durations then follow the rig's clock and not real time.
    scope.provide(std::static_pointer_cast<common::Clock>(rig.clock));
    window->resize(1280, 720);
    shell::attachScope(window.get(), &scope);
    corporate::testing::provideEnglish(window.get());
    shell::setPageRouter(window.get(), router.get());
    auto* column = new QVBoxLayout(window.get());
    column->setContentsMargins(0, 0, 0, 0);
    // The router's view shares the window, so dialogs pushed by the page have somewhere to appear.
    column->addWidget(router->view(), 0);
    router->go("/");
  }
  CorporateDetailPage* open(const std::string& pid, bool compact = false) {
    // Built without a parent, the page cannot reach the scope yet. The layout adopts it, and the
    // show event then triggers the binding and the first build.
    page = new CorporateDetailPage(pid, compact);
    window->layout()->addWidget(page);
    window->show();
    runPending();
    return page;
  }
  CorporateDetailScreen* screen() const { return page->screen(); }
  template <class T>
  T* find(const QString& name) const {
    return page->findChild<T*>(name);
  }
  QWidget* dialog() const {
    // Looks at the topmost entry alone, and gives null when that is not a dialog, so tests can
    // assert that one is open.
    const auto entries = router->entries();
    return !entries.empty() && entries.back().dialog ? entries.back().widget : nullptr;
  }

  // Declared before the window, so it is destroyed after it: the widgets go while the scope they
  // refer to still exists.
  shell::ProviderScope scope;
  std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
  std::unique_ptr<shell::Router> router = std::make_unique<shell::Router>(corporate::testing::blankRoutes());
  CorporateDetailPage* page = nullptr;
};

class CorporateDetailScreenTest : public ::testing::Test {
 protected:
  CorporateDetailScreenTest() {
    // The answer is set before any page opens. Its 1500 is the figure a test below reads as "1.5
    // KB".
    rig.core.answer(id::corp_stats, std::optional(bridge::CorpStats{1500, 999, {bridge::CorpChannel::Dtls12{}}}));
    rig.save(officeRecord("c1"));
  }
  corporate_testing::CorporateRig rig;
  // Must follow rig, since it borrows the rig's models during construction.
  DetailWindow host{rig};
};

TEST_F(CorporateDetailScreenTest, OffWithTunOffIsDisabledWithTheTunNoteAndNoRoutes) {
  // Set before the page opens, so the first build already sees it and no change signal is needed.
  rig.appState.tunEnabled = false;
  host.open("c1");
  ASSERT_TRUE(host.page->found());
  EXPECT_EQ(host.screen()->objectName(), "corporate-detail-c1");
  EXPECT_TRUE(host.find<QWidget>("corp-live-c1"));
  auto* power = host.find<shell::ConnectButton>("corp-primary-c1");
  ASSERT_TRUE(power);
  EXPECT_FALSE(power->isEnabled());
  EXPECT_EQ(power->shownPhase(), common::ConnectButtonPhase::idle);
  EXPECT_EQ(host.screen()->livePart()->header()->texts().status, "TUN mode required");
  EXPECT_TRUE(host.find<QLabel>("corp-tun-note"));
  EXPECT_FALSE(host.find<CorporateRoutesSection>("corporate-routes-section"));
  EXPECT_FALSE(host.find<tunnels::screens::StatTileGrid>("corp-live-tiles"));
  // Without a connection there is nothing to measure, so the core must not have been asked for
  // statistics at all.
  EXPECT_EQ(rig.core.calls(id::corp_stats), 0);
}

TEST_F(CorporateDetailScreenTest, ConnectedShowsTheLiveFiguresRoutesAndActivityAndStillSwitchesOffWithTunOff) {
  rig.appState.tunEnabled = false;
  // The session began 309 seconds ago: 5 * 60 + 9, hence "00:05:09" below.
  rig.corporate.onCorpEvent({"c1", connectedOffice(secondsOf(rig.clock->now()) - 309)});
  host.open("c1");
  CorporateLivePart* live = host.screen()->livePart();
  EXPECT_EQ(live->header()->texts().status, "Connected · 00:05:09");
  EXPECT_EQ(live->header()->texts().channelChip, "DTLS 1.2");
  ASSERT_TRUE(live->tiles());
  EXPECT_EQ(live->tiles()->tiles()[2]->figureText(), "1.5 KB");
  EXPECT_FALSE(host.find<QLabel>("corp-tun-note"));
  // One domain comes from the user's list and the other is the gateway's own, so both groups reach
  // the page.
  EXPECT_TRUE(host.find<QWidget>("corp-route-wiki.example"));
  EXPECT_TRUE(host.find<QWidget>("corp-route-vpn.example.test"));
  EXPECT_TRUE(host.find<tunnels::screens::ActivityCard>("activity-card") ||
              host.screen()->findChild<tunnels::screens::ActivityCard*>());
  // Counted after opening, so the test does not depend on how many reads the first build makes.
  // Two seconds on the clock must then add exactly two, one each second.
  const int reads = rig.core.calls(id::corp_stats);
  rig.clock->advance(2s);
  EXPECT_EQ(rig.core.calls(id::corp_stats), reads + 2);

  auto* power = host.find<shell::ConnectButton>("corp-primary-c1");
  // TUN is off here too, yet the button works: the TUN requirement blocks switching on, not
  // switching off.
  ASSERT_TRUE(power->isEnabled());
  EXPECT_EQ(power->toolTip(), "Switch off");
  power->click();
  // The disconnect reaches the core through pending work, so the loop runs before the call is
  // counted.
  runPending();
  EXPECT_EQ(rig.core.calls(id::corp_disconnect), 1);
}

TEST_F(CorporateDetailScreenTest, AGatewayWithoutSubnetsShowsTheFullTunnelNotice) {
  CorpState state = connectedOffice(secondsOf(rig.clock->now()));
  // The flag is changed inside the variant before the event is sent, since the controller is given
  // the finished state.
  std::get<CorpState::Connected>(state.value).info.server_sent_no_subnets = true;
  rig.corporate.onCorpEvent({"c1", state});
  host.open("c1");
  auto* notice = host.find<FullZaviraNotice>("corp-full-notice");
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->findChild<QLabel*>("corp-full-notice-body")->text().contains("10/8"));
}

// With no pin stored, one consent does two things: the pin is saved and the sign-in starts,
// without a second press on the power button.
TEST_F(CorporateDetailScreenTest, TrustingAFirstFingerprintAsksStoresAndSwitchesOn) {
  rig.corporate.onCorpEvent({"c1", untrusted("pin-sha256:NEW=")});
  host.open("c1");
  EXPECT_EQ(host.find<QLabel>("corp-failure-text")->text(), "The server certificate is not trusted");
  EXPECT_EQ(host.find<FingerprintBox>("corp-failure-fingerprint")->fingerprint(), "pin-sha256:NEW=");
  // The answers are prepared before the click, because the sign-in follows the consent without a
  // further step from the test.
  rig.core.answer(id::corp_login, bridge::CorpLoginStep{bridge::CorpLoginStep::SignedIn{}});
  rig.runtimeComesUp();
  host.find<QPushButton>("corp-trust-c1")->click();
  runPending();
  // The cast gives null both for no dialog and for another kind, and the assertion covers the two.
  auto* dialog = qobject_cast<ServerCertificateDialog*>(host.dialog());
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->variant(), ServerCertificateDialog::Variant::unknown);
  dialog->trustButton()->click();
  // The sign-in starts asynchronously, so the test waits for the call. By then the pin must
  // already be stored.
  ASSERT_TRUE(app::testing::runUntil([&] { return rig.core.calls(id::corp_login) > 0; }));
  EXPECT_EQ(rig.corporate.profileById("c1")->serverPin, "pin-sha256:NEW=");
}

// A replaced key is treated more carefully than a first one: consent stores it but does not
// connect. If the gateway is still refused while presenting the stored pin, there is nothing left
// to trust, and the page warns instead.
TEST_F(CorporateDetailScreenTest, AChangedKeyIsOnlyStoredAndTheTrustedOneSaysImpersonation) {
  // Gives the fixture's record a stored pin, so that the one presented next differs from it.
  rig.save(officeRecord("c1", "pin-sha256:OLD="));
  rig.corporate.onCorpEvent({"c1", untrusted("pin-sha256:NEW=")});
  host.open("c1");
  EXPECT_EQ(host.find<QLabel>("corp-failure-text")->text(), "The server's fingerprint has changed");
  host.find<QPushButton>("corp-trust-c1")->click();
  runPending();
  auto* dialog = qobject_cast<ServerCertificateDialog*>(host.dialog());
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->variant(), ServerCertificateDialog::Variant::changed);
  dialog->trustButton()->click();
  ASSERT_TRUE(app::testing::runUntil([&] { return rig.corporate.profileById("c1")->serverPin == "pin-sha256:NEW="; }));
  // Gives a sign-in the chance to start, without which a count of zero would prove little.
  runPending();
  EXPECT_EQ(rig.core.calls(id::corp_login), 0);  // the user switches on after the change

  // The same pin as in the record now, so the failure can no longer be a changed fingerprint and
  // the trust button must be gone.
  rig.corporate.onCorpEvent({"c1", untrusted("pin-sha256:NEW=")});
  runPending();
  EXPECT_TRUE(host.find<QLabel>("corp-failure-text")->text().contains("impersonation"));
  EXPECT_FALSE(host.find<QPushButton>("corp-trust-c1"));
}

TEST_F(CorporateDetailScreenTest, AnUnknownIdReadsZaviraNotFoundAndTheCompactBackGoesToTheTunnels) {
  // The compact flag is passed in, so the back button appears although the window is 1280 wide.
  host.open("gone", /*compact=*/true);
  EXPECT_FALSE(host.page->found());
  EXPECT_EQ(host.find<QLabel>("corporateDetail")->text(), "Zavira not found");
  host.find<QToolButton>("corporateBack")->click();
  runPending();
  // Nothing lies beneath the start location to pop, so the fallback route is taken.
  EXPECT_EQ(host.router->currentLocation(), "/tunnels");
}

// ---- screenshots ----

struct GrabCase {
  const char* name;
  // Puts the rig into the case's state before any page exists, so the picture shows a first build
  // and not an update.
  std::function<void(corporate_testing::CorporateRig&)> prepare;
};

// A case's rig and scope, and the detail page over them as the grabs show it.
struct GrabRig {
  explicit GrabRig(const GrabCase& c) {
    rig.core.answer(id::corp_stats,
                    std::optional(bridge::CorpStats{
                        52'400'000, 3'100'000, {bridge::CorpChannel::Tls{bridge::CorpTlsReason::notOffered}}}));
    c.prepare(rig);
    scope.provide(borrowed(rig.corporate));
    scope.provide(borrowed(rig.appState));
    scope.provide(borrowed(rig.controller));
    scope.provide(std::static_pointer_cast<common::Clock>(rig.clock));
  }
  QWidget* detailRoot(const app::testing::GrabLook& look, QSize size, const std::function<void(QWidget*)>& texts) {
    // A new root for every picture. Look, texts and scope are put on it before the page is added,
    // because the page reads all three while it builds.
    auto* root = new QWidget;
    // The look first: the page takes its colours as it is built.
    look.apply(root);
    root->setAutoFillBackground(true);  // the home page's pane paints it in the app
    texts(root);
    shell::attachScope(root, &scope);
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    // The layout is chosen from the target size, as the root has not been resized yet.
    column->addWidget(new CorporateDetailPage("c1", common::useCompactLayout(size)));
    // Settled at its size before the grab: the page builds on its first show.
    root->setAttribute(Qt::WA_DontShowOnScreen);
    // Resized before showing, so the first build already uses the final width. The attribute set
    // above lets show events run without a window appearing.
    root->resize(size);
    root->show();
    runPending();
    return root;
  }
  // Declared before the scope, so it outlives the borrowed pointers in there.
  corporate_testing::CorporateRig rig;
  shell::ProviderScope scope;
};

// Kept outside the tests because two of them use it. Nothing runs at start-up: the rig is touched
// only when a GrabRig calls the function.
const GrabCase kUntrusted{"corporate-detail-untrusted", [](auto& rig) {
                            rig.save(officeRecord("c1"));
                            rig.corporate.onCorpEvent({"c1", untrusted("pin-sha256:q3Xv7bR2mN8pL4kT9wY1zA6cE5fH0jD=")});
                          }};

TEST(CorporateDetailGrab, OffTunOffConnectedUntrustedAndChangedKey) {
  app::testing::ensureQtApp();
  const std::array<QSize, 2> sizes{QSize(360, 600), QSize(1280, 720)};
  const GrabCase cases[] = {
      {"corporate-detail-off", [](auto& rig) { rig.save(officeRecord("c1")); }},
      {"corporate-detail-tun-off",
       [](auto& rig) {
         rig.appState.tunEnabled = false;
         rig.save(officeRecord("c1"));
       }},
      {"corporate-detail-connected",
       [](auto& rig) {
         CorporateConnection record = officeRecord("c1");
         record.group = "Staff";
         record.userDomains = {"wiki.example"};
         rig.save(record);
         // 4000 seconds are 1 hour, 6 minutes and 40 seconds, so this picture has a duration with
         // a non-zero hour.
         rig.corporate.onCorpEvent({"c1", connectedOffice(secondsOf(rig.clock->now()) - 4000)});
       }},
      kUntrusted,
      {"corporate-detail-changed-key",
       [](auto& rig) {
         rig.save(officeRecord("c1", "pin-sha256:OLD="));
         rig.corporate.onCorpEvent({"c1", untrusted("pin-sha256:q3Xv7bR2mN8pL4kT9wY1zA6cE5fH0jD=")});
       }},
  };
  QStringList files;
  for (const GrabCase& c : cases) {
    // One rig serves all pictures of a case; its state is prepared once and each look and size
    // gets its own root over it.
    GrabRig grab(c);
    for (const app::testing::GrabLook& look : shell::themeGrabLooks()) {
      for (const QSize& size : sizes) {
        // Look and size are passed as spans of one element because the builder captures them
        // itself. Passing the whole lists would give pictures whose root was built for another
        // look or size.
        files += app::testing::grabScreens(
            c.name, [&] { return grab.detailRoot(look, size, corporate::testing::provideEnglish); },
            std::span<const app::testing::GrabLook>(&look, 1), std::span<const QSize>(&size, 1));
      }
    }
  }
  // Five cases, two looks and two sizes make 5 * 2 * 2 = 20.
  EXPECT_EQ(files.size(), 20);
}

// In Arabic the page is mirrored while the pin it asks to trust keeps its
// left-to-right order.
TEST(CorporateDetailGrab, TheArabicPageIsMirroredWithThePinLeftToRight) {
  app::testing::ensureQtApp();
  const QSize size(360, 600);
  // Stands in for the English provider and has the same shape, so detailRoot() needs no special
  // case.
  const auto arabic = [](QWidget* root) {
    shell::provideLocalizedTexts(root, texts::catalogueForLocale(QLocale(QStringLiteral("ar"))));
  };
  GrabRig grab(kUntrusted);
  QStringList files;
  for (const app::testing::GrabLook& look : shell::themeGrabLooks()) {
    files += app::testing::grabScreensIn(
        QStringLiteral("ar"), kUntrusted.name,
        [&] {
          QWidget* root = grab.detailRoot(look, size, arabic);
          // Checked inside the builder, where the root is at hand. EXPECT is used because the
          // ASSERT macros return without a value, which a function returning a widget does not
          // allow.
          EXPECT_EQ(root->findChild<CorporateDetailPage*>()->layoutDirection(), Qt::RightToLeft);
          const auto* pin = root->findChild<QLabel*>(QStringLiteral("fingerprint-value"));
          // The null check comes first, so a missing label fails the test instead of crashing it.
          EXPECT_TRUE(pin && pin->isVisible() && pin->layoutDirection() == Qt::LeftToRight);
          return root;
        },
        std::span<const app::testing::GrabLook>(&look, 1), std::span<const QSize>(&size, 1));
  }
  // One size in two looks.
  EXPECT_EQ(files.size(), 2);
}

}  // namespace
}  // namespace vexo::app::corporate::screens
