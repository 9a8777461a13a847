/*
 * Checks the status card from the bottom up: first the pure text functions, then a real card
 * widget in a shown window, then the traffic chart, and last the screenshots. The text tests share
 * one English catalogue and small builders for entries and phases. The widget tests go through a
 * host that owns window, theme and manual clock, and they look widgets up by object name, so those
 * names are part of what is tested. Time moves only when a test advances the manual clock, which
 * keeps the progress line exact.
 */
#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/screens/zavira_status_card.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/types_settings.hpp"
#include "app/common/display_texts.hpp"
#include "app/shell/connect_button.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/screens/zavira_card_model.hpp"
#include "app/tunnels/screens/zavira_traffic_chart.hpp"

namespace vexo::app::tunnels::screens {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

// The function-local static holds the shared pointer until the program ends, so the returned
// reference stays valid across tests. The catalogue is loaded on the first call, not during static
// initialization.
const texts::AppLocalizations& statusCardEnglish() {
  static const std::shared_ptr<const texts::AppLocalizations> catalogue = ::vexo::app::testing::testCatalogue();
  return *catalogue;
}

// Sets only the id and the shown name; the other fields keep their defaults, which is enough for
// phases that carry an entry.
WireGuardZaviraEntry statusCardEntry() {
  WireGuardZaviraEntry e;
  e.id = "wg-home";
  e.displayName = "Home";
  return e;
}

// The handshake time is the third member of the phase. Passing nullopt gives a tunnel that is
// connected but has no time yet.
PhaseConnected statusCardConnected(std::optional<std::int64_t> handshakeMs) {
  PhaseConnected phase{statusCardEntry(), std::nullopt, handshakeMs};
  return phase;
}

// Wraps the error in the exception type that carries it and makes the pointer without a throw and
// catch, in the form a failed phase stores.
std::exception_ptr statusCardCoreError(bridge::WgError e) {
  return std::make_exception_ptr(bridge::WgErrorException(std::move(e)));
}

// The pairs sit on the edge of the unit change: 999 is the last value in milliseconds and 1000 the
// first in seconds. 12500 proves that a trailing zero is kept, giving "12.50s" and not "12.5s".
TEST(StatusCardTexts, HandshakeTimeIsWholeMillisecondsThenSecondsWithTwoDecimals) {
  const struct {
    std::int64_t ms;
    const char* text;
  } cases[] = {{0, "0ms"}, {42, "42ms"}, {999, "999ms"}, {1000, "1.00s"}, {1234, "1.23s"}, {12500, "12.50s"}};
  for (const auto& c : cases) EXPECT_EQ(handshakeTimeText(c.ms), QString::fromUtf8(c.text)) << c.ms;
}

// The first two lines give a text; each later one takes away one condition: the show flag, the
// time, or the connected phase. A missing text is nullopt, not an empty string, so callers can
// leave out the separator too.
TEST(StatusCardTexts, HandshakeShowsOnlyWhileConnectedWithATimeAndNotForAutomaticEntries) {
  const texts::AppLocalizations& l = statusCardEnglish();
  EXPECT_EQ(statusHandshakeText(l, true, statusCardConnected(1234)), QStringLiteral("Handshake 1.23s"));
  EXPECT_EQ(statusHandshakeText(l, true, statusCardConnected(87)), QStringLiteral("Handshake 87ms"));
  EXPECT_EQ(statusHandshakeText(l, false, statusCardConnected(1234)), std::nullopt) << "an automatic entry";
  EXPECT_EQ(statusHandshakeText(l, true, statusCardConnected(std::nullopt)), std::nullopt) << "no time yet";
  EXPECT_EQ(statusHandshakeText(l, true, PhaseConnecting{statusCardEntry()}), std::nullopt);
  EXPECT_EQ(statusHandshakeText(l, true, PhaseIdle{}), std::nullopt);
}

// The failed case carries the message "boom", yet the title is still the plain "Error"; the
// message belongs to the failure text.
TEST(StatusCardTexts, TitleByPhase) {
  const texts::AppLocalizations& l = statusCardEnglish();
  const struct {
    ZaviraPhase phase;
    const char* title;
  } cases[] = {
      {PhaseIdle{}, "Disconnected"},
      {PhaseConnecting{statusCardEntry()}, "Connecting…"},
      {statusCardConnected(10), "Connected"},
      {PhaseDisconnecting{statusCardEntry()}, "Disconnecting…"},
      {PhaseFailed{statusCardEntry(), "boom", nullptr}, "Error"},
  };
  // fromUtf8 is needed because two of the titles end in the non-ASCII character "…".
  for (const auto& c : cases) EXPECT_EQ(statusTitleText(l, c.phase), QString::fromUtf8(c.title)) << c.title;
}

// Each row is one path through the decision. Phase and verdict come first, then the server notice,
// and the kind of trouble picks the words last.
TEST(StatusCardTexts, TrafficWarningTable) {
  const texts::AppLocalizations& l = statusCardEnglish();
  using T = ZaviraTrouble;
  const QString noTraffic = QStringLiteral("Connected, but no traffic gets through");
  const QString drops = QString::fromUtf8("The server drops the traffic — check the tunnel address");
  const QString elsewhere = QString::fromUtf8("This config is connected on another device — each device needs its own");
  const QString offline = QString::fromUtf8("This network has no internet — the VPN resumes once it is back");
  const struct {
    const char* what;
    ZaviraPhase phase;
    // Has three states: nullopt is no verdict and gives no warning, as the first row shows even
    // with a trouble set. A plain truth test on the optional would mix up "no verdict" and
    // "unhealthy".
    std::optional<bool> healthy;
    std::optional<T> trouble;
    // When true, noInternet and an absent trouble give no warning, while peerDropsTraffic and
    // keyInUseElsewhere still do, since the notice does not account for them.
    bool serverProblem;
    std::optional<QString> warning;
  } cases[] = {
      {"no verdict yet", statusCardConnected(5), std::nullopt, T::noInternet, false, std::nullopt},
      {"healthy", statusCardConnected(5), true, std::nullopt, false, std::nullopt},
      {"unhealthy, no trouble known", statusCardConnected(5), false, std::nullopt, false, noTraffic},
      {"peer drops traffic", statusCardConnected(5), false, T::peerDropsTraffic, false, drops},
      {"key in use elsewhere", statusCardConnected(5), false, T::keyInUseElsewhere, false, elsewhere},
      {"no internet", statusCardConnected(5), false, T::noInternet, false, offline},
      {"whitelist reads as no traffic", statusCardConnected(5), false, T::whitelist, false, noTraffic},
      {"throttled reads as no traffic", statusCardConnected(5), false, T::throttled, false, noTraffic},
      {"unknown", statusCardConnected(5), false, T::unknown, false, noTraffic},
      {"server notice explains no internet", statusCardConnected(5), false, T::noInternet, true, std::nullopt},
      {"server notice explains an unknown trouble", statusCardConnected(5), false, std::nullopt, true, std::nullopt},
      {"server notice does not explain dropped traffic", statusCardConnected(5), false, T::peerDropsTraffic, true,
       drops},
      {"server notice does not explain a shared key", statusCardConnected(5), false, T::keyInUseElsewhere, true,
       elsewhere},
      {"connecting never warns", PhaseConnecting{statusCardEntry()}, false, T::peerDropsTraffic, false, std::nullopt},
      {"idle never warns", PhaseIdle{}, false, std::nullopt, false, std::nullopt},
  };
  // The row's label is printed on failure, because the compared texts alone would not tell which
  // row broke.
  for (const auto& c : cases) {
    EXPECT_EQ(trafficWarningText(l, c.phase, c.healthy, c.trouble, c.serverProblem), c.warning) << c.what;
  }
}

// Takes three paths: no text outside the failed phase, the localized text when the phase holds a
// known error, and the phase's own message when its error pointer is null.
TEST(StatusCardTexts, FailureTextOnlyWhenFailedKnownErrorsLocalizedAddressesMasked) {
  const texts::AppLocalizations& l = statusCardEnglish();
  EXPECT_EQ(statusFailureText(l, PhaseIdle{}), std::nullopt);
  EXPECT_EQ(statusFailureText(l, statusCardConnected(1)), std::nullopt);

  // The phase also has the raw message "Clash(port in use)". The expected value comes from
  // userErrorText on the same pointer, so this pins which source wins and not the wording.
  const std::exception_ptr known = statusCardCoreError(bridge::WgError{bridge::WgError::Clash{"port in use"}});
  EXPECT_EQ(statusFailureText(l, PhaseFailed{statusCardEntry(), "Clash(port in use)", known}),
            common::userErrorText(l, known));

  // With a null error the message itself is shown. The whole address up to the next space, query
  // and token included, becomes "<url>", so the token does not reach the screen.
  const std::optional<QString> own = statusFailureText(
      l, PhaseFailed{statusCardEntry(), "fetch https://sub.example/p?token=s3cret failed", nullptr});
  // Must stop the test here, since the next line dereferences the optional.
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, QStringLiteral("fetch <url> failed"));
}

// The comparison covers order, text, style and icon of each chip, through the defaulted equality
// of StatusChipSpec.
TEST(StatusCardTexts, ChipsInOrderAbsentOnesLeftOut) {
  const texts::AppLocalizations& l = statusCardEnglish();
  using shell::StatusChipIcon;
  using shell::StatusChipStyle;
  ZaviraStatusCardInputs in;
  // Default inputs give an empty list and not a list of empty chips; the card can then hide the
  // chip row.
  EXPECT_TRUE(statusCardChips(l, in).empty());
  in.firstChip = QStringLiteral("WireGuard");
  // The second text is empty and is dropped, so two entries here add one chip and the full list
  // has five.
  in.chipTexts = {QStringLiteral("ChaCha20"), QString()};
  in.globeChip = QStringLiteral("Germany");
  in.mtu = QStringLiteral("1420");
  in.corporateNetworks = {QStringLiteral("Acme")};
  const std::vector<StatusChipSpec> want = {
      {QStringLiteral("WireGuard"), StatusChipStyle::accent, StatusChipIcon::none},
      {QStringLiteral("ChaCha20"), StatusChipStyle::accent, StatusChipIcon::none},
      {QStringLiteral("Germany"), StatusChipStyle::muted, StatusChipIcon::globe},
      {QStringLiteral("MTU 1420"), StatusChipStyle::muted, StatusChipIcon::layers},
      {QStringLiteral("+ corp. network: Acme"), StatusChipStyle::accent, StatusChipIcon::none},
  };
  EXPECT_EQ(statusCardChips(l, in), want);
}

// Covers where the break points go, and then the choice between one line and two with a made-up
// text measure.
TEST(StatusCardTexts, NameAndAddressLineBreaksALongAddressAfterDotsAndColons) {
  EXPECT_EQ(withAddressBreaks(QStringLiteral("a.b:443")), QString::fromUtf8("a\u200B.b:\u200B443"));
  // Each colon of "::" gets its own break, so the two colons may end up on different lines.
  EXPECT_EQ(withAddressBreaks(QStringLiteral("[2001:db8::1]")), QString::fromUtf8("[2001:\u200Bdb8:\u200B:\u200B1]"));

  // Stands in for font metrics: every UTF-16 unit is 10 wide, so the widths below are exact on any
  // machine and need no font.
  const auto tenPerChar = [](const QString& text) { return text.size() * 10.0; };
  const QString hs = QStringLiteral("Handshake 1.23s");
  // "Auto · de1.example.net · Handshake 1.23s" is 40 characters.
  const NameAndAddressLines fits = nameAndAddressLines(QStringLiteral("Auto"), QStringLiteral("de1.example.net"), hs,
                                                       tenPerChar, 400);
  // 40 characters measure exactly 400, so a text as wide as the line still fits. The joined text
  // has no zero-width spaces; with the two breaks of the host name it would measure 420 and be
  // split.
  EXPECT_EQ(fits, (NameAndAddressLines{QString::fromUtf8("Auto · de1.example.net · Handshake 1.23s"), std::nullopt}));
  const NameAndAddressLines split = nameAndAddressLines(QStringLiteral("Auto"), QStringLiteral("de1.example.net"), hs,
                                                        tenPerChar, 399);
  EXPECT_EQ(split.first, QStringLiteral("Auto"));
  // One unit less forces the split. Only the server name gets breaks; the dot in "1.23s" stays
  // unbroken, so the time cannot be torn apart.
  EXPECT_EQ(split.second, QString::fromUtf8("de1\u200B.example\u200B.net · Handshake 1.23s"));
  const NameAndAddressLines noHandshake = nameAndAddressLines(QStringLiteral("Auto"), QStringLiteral("h:1"),
                                                              std::nullopt, tenPerChar, 10);
  // "Auto · h:1" measures 100 against a width of 10, so it splits. Without a handshake the second
  // line ends after the name, with no separator left over.
  EXPECT_EQ(noHandshake.second, QString::fromUtf8("h:\u200B1"));
}

TEST(StatusCardTexts, ElideToLinesCutsOnlyPastTheLimit) {
  // Fonts and their metrics need a running Qt application, so this must come before the first
  // QFont.
  testing::ensureQtApp();
  QFont font = QApplication::font();
  // A size in pixels keeps the measure independent of the screen's resolution.
  font.setPixelSize(13);
  const QString text = QStringLiteral("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu");
  // The width is measured from the first three words plus 2 pixels of slack for rounding, so the
  // first line breaks before "delta" with whatever font is installed.
  const double width = QFontMetricsF(font).horizontalAdvance(QStringLiteral("alpha beta gamma")) + 2;
  EXPECT_EQ(elideToLines(text, font, width, std::nullopt), text);
  // The text has 12 words and needs at most 12 lines here, so a limit of 20 cuts nothing and adds
  // no ellipsis.
  EXPECT_EQ(elideToLines(text, font, width, 20), text);
  const QString one = elideToLines(text, font, width, 1);
  EXPECT_TRUE(one.endsWith(QChar(0x2026))) << one.toStdString();
  // The ellipsis counts toward the width: room for it is made by cutting text.
  EXPECT_LE(QFontMetricsF(font).horizontalAdvance(one), width);
  const QString two = elideToLines(text, font, width, 2);
  // The result is one string in which the wrapped first line is kept whole and followed by its
  // space; only the last allowed line is cut.
  EXPECT_TRUE(two.startsWith(QStringLiteral("alpha beta gamma "))) << two.toStdString();
  EXPECT_TRUE(two.endsWith(QChar(0x2026)));
}

// Follows a filled model into the card's inputs, then changes the active flag and the entry kind
// one after the other.
TEST(StatusCardTexts, InputsFromTheCardModel) {
  ZaviraCardModel model;
  model.entry = statusCardEntry();
  model.isActive = true;
  model.phase = statusCardConnected(1234);
  model.cardLine = QStringLiteral("vpn.example.net:51820");
  model.cardLineMaxLines = 1;
  model.chipTexts = {QStringLiteral("WireGuard")};
  model.locationText = QStringLiteral("Germany");
  model.mtu = 1420;
  model.subscriptionTrouble = true;
  const ZaviraStatusCardInputs in = statusCardInputsOf(model, nullptr, {QStringLiteral("Acme")});
  EXPECT_TRUE(std::holds_alternative<PhaseConnected>(in.phase));
  EXPECT_EQ(in.subtitle, QStringLiteral("vpn.example.net:51820"));
  EXPECT_EQ(in.subtitleMaxLines, 1);
  EXPECT_TRUE(in.showHandshake);
  EXPECT_EQ(in.globeChip, QStringLiteral("Germany"));
  EXPECT_EQ(in.mtu, QStringLiteral("1420"));
  EXPECT_TRUE(in.serverProblemShown);
  // Without a controller there is no verdict, which must stay nullopt; false would raise the
  // warning on a connected tunnel.
  EXPECT_EQ(in.healthy, std::nullopt) << "no controller";
  // The four are "WireGuard", "Germany", "MTU 1420" and the corporate network.
  EXPECT_EQ(statusCardChips(statusCardEnglish(), in).size(), 4u);

  // The model's phase is still connected here, so it is the active flag alone that turns the
  // result into idle.
  model.isActive = false;
  EXPECT_TRUE(std::holds_alternative<PhaseIdle>(statusCardInputsOf(model, nullptr).phase));

  // An entry of another type, with the id and item key of an automatic one; the handshake is then
  // switched off for the card.
  ClashZaviraEntry automatic;
  automatic.id = "auto-sub1";
  automatic.subscriptionItemKey = "vexo-auto";
  model.entry = automatic;
  EXPECT_FALSE(statusCardInputsOf(model, nullptr).showHandshake) << "an automatic entry";
}

// ---- the card ----

struct StatusCardHost {
  // Must stay the first member. Members are initialized in the order of declaration, so this
  // creates the Qt application before root is built, and a QWidget without an application aborts
  // the program. The comma expression only turns the call into a value.
  bool appReady = (testing::ensureQtApp(), true);
  QWidget root;
  // Not owned through this pointer: adding the card to the layout makes it a child of root, which
  // deletes it.
  ZaviraStatusCard* card = nullptr;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  // The window size picks the layout: the tests use 1280x720 for the wide card and 480x800 for the
  // compact one.
  explicit StatusCardHost(ZaviraStatusCardInputs inputs, QSize size = {1280, 720}) {
    // Texts and theme are put on root before the card exists, so the card finds both among its
    // parents when it is added.
    shell::provideLocalizedTexts(&root, ::vexo::app::testing::testCatalogue());
    shell::installTheme(&root, shell::darkAppTheme());
    auto* column = new QVBoxLayout(&root);
    card = new ZaviraStatusCard(std::move(inputs), clock);
    column->addWidget(card);
    // The stretch takes the spare height, so the card keeps its natural one.
    column->addStretch(1);
    root.resize(size);
    root.show();
    QApplication::processEvents();
    // The first refresh ran before the card had its final width. Setting the same inputs again
    // lays out the width-dependent subtitle with the real one. The parameter is taken by value, so
    // the card's own inputs are copied before they are replaced.
    card->setInputs(card->inputs());
  }

  // Searches the whole subtree below the card and returns null when no child has both this name
  // and this type.
  template <class W>
  W* find(const char* name) const {
    return card->findChild<W*>(QString::fromUtf8(name));
  }
  // Visibility is taken relative to the card, so it reports whether the widget or a parent below
  // the card was hidden, whatever the window's state. A widget that does not exist counts as not
  // shown.
  bool shown(const char* name) const {
    QWidget* w = find<QWidget>(name);
    return w && w->isVisibleTo(card);
  }
};

using shell::StatusCardTitle;
using shell::StatusProgressBar;

// The phase is left at its default, idle, so the subtitle is the one optional part with something
// to show.
TEST(ZaviraStatusCard, IdleShowsDisconnectedWithoutProgressOrFailure) {
  StatusCardHost host({.subtitle = QStringLiteral("Home")});
  EXPECT_EQ(host.find<StatusCardTitle>("status-card-title")->text(), QStringLiteral("Disconnected"));
  EXPECT_FALSE(host.shown("status-progress"));
  EXPECT_FALSE(host.shown("status-card-failure"));
  EXPECT_FALSE(host.shown("status-card-warning"));
  EXPECT_FALSE(host.shown("status-card-chips"));
  EXPECT_FALSE(host.card->frame()->connected());
  EXPECT_EQ(host.find<QLabel>("status-card-subtitle")->text(), QStringLiteral("Home"));
}

TEST(ZaviraStatusCard, ConnectedShowsHandshakeAndTheWarningOnlyOnceUnhealthy) {
  StatusCardHost host(
      {.phase = statusCardConnected(1234), .subtitle = QStringLiteral("Home"), .mtu = QStringLiteral("1420")});
  EXPECT_EQ(host.find<StatusCardTitle>("status-card-title")->text(), QStringLiteral("Connected"));
  EXPECT_TRUE(host.find<StatusCardTitle>("status-card-title")->connected());
  EXPECT_TRUE(host.card->frame()->connected());
  EXPECT_EQ(host.find<QLabel>("status-card-subtitle")->text(), QString::fromUtf8("Home · Handshake 1.23s"));
  EXPECT_TRUE(host.shown("status-card-chips"));
  EXPECT_FALSE(host.shown("status-card-warning")) << "no verdict yet";

  // setInputs replaces the whole set, so the test copies the current inputs and changes two
  // fields; phase and subtitle would otherwise fall back to defaults.
  ZaviraStatusCardInputs next = host.card->inputs();
  next.healthy = false;
  next.trouble = ZaviraTrouble::peerDropsTraffic;
  host.card->setInputs(std::move(next));
  ASSERT_TRUE(host.shown("status-card-warning"));
  EXPECT_EQ(host.find<QLabel>("status-card-warning-text")->text(),
            QString::fromUtf8("The server drops the traffic — check the tunnel address"));
}

TEST(ZaviraStatusCard, ProgressLineMovesOnTheClockOnlyWhileTheStateChanges) {
  StatusCardHost host({.phase = PhaseConnecting{statusCardEntry()}, .subtitle = QStringLiteral("Home")});
  auto* progress = host.find<StatusProgressBar>("status-progress");
  ASSERT_TRUE(host.shown("status-progress"));
  EXPECT_EQ(progress->size(), QSize(160, 2));
  EXPECT_TRUE(progress->animating());
  // The test compares the difference to this start value, so the position at which the cycle
  // begins does not matter.
  const double before = progress->cyclePosition();
  host.clock->advance(350ms);
  // 350 ms move the line by a quarter, which makes a full cycle 1400 ms.
  EXPECT_NEAR(progress->cyclePosition() - before, 0.25, 1e-9);

  host.card->setInputs({.phase = statusCardConnected(5), .subtitle = QStringLiteral("Home")});
  EXPECT_FALSE(host.shown("status-progress"));
  // Hiding the line must also stop its animation; otherwise a connected card would keep waking up
  // for something nobody sees.
  EXPECT_FALSE(progress->animating()) << "no timer while hidden";
  host.card->setInputs({.phase = PhaseDisconnecting{statusCardEntry()}, .subtitle = QStringLiteral("Home")});
  EXPECT_TRUE(host.shown("status-progress"));
}

TEST(ZaviraStatusCard, FailedShowsTheFailureTextInAtMostTwoLines) {
  // The error pointer is null and the message holds no web address, so it reaches the label
  // unchanged.
  StatusCardHost host({.phase = PhaseFailed{statusCardEntry(), "handshake did not complete", nullptr},
                       .subtitle = QStringLiteral("Home")});
  EXPECT_EQ(host.find<StatusCardTitle>("status-card-title")->text(), QStringLiteral("Error"));
  ASSERT_TRUE(host.shown("status-card-failure"));
  EXPECT_EQ(host.find<QLabel>("status-card-failure")->text(), QStringLiteral("handshake did not complete"));
  EXPECT_FALSE(host.shown("status-progress"));
}

// Puts markup into the subtitle, the second name and a corporate network. A QLabel guesses the
// format by default and would render such text as rich text, so each label must be set to plain.
TEST(ZaviraStatusCard, OutsideNamesArePlainText) {
  StatusCardHost host({.phase = statusCardConnected(5),
                       .subtitle = QStringLiteral("<b>Provider</b><img src=x>"),
                       .secondName = QStringLiteral("<a href=x>srv</a>"),
                       .showHandshake = false,
                       .corporateNetworks = {QStringLiteral("<i>Acme</i>")}});
  // Goes through all labels below the card, so a label added later without the plain format fails
  // here too, with its name in the message.
  for (QLabel* label : host.card->findChildren<QLabel*>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
  }
  // Only the start is compared, because the second name may follow on the same line when the width
  // allows it.
  EXPECT_TRUE(host.find<QLabel>("status-card-subtitle")->text().startsWith(QStringLiteral("<b>Provider</b>")));
  const auto chips = host.card->findChildren<QWidget*>(QStringLiteral("status-chip"));
  // The corporate network is the only chip input given, and the next line needs an element to
  // index.
  ASSERT_EQ(chips.size(), 1);
  auto* chip = dynamic_cast<shell::StatusChip*>(chips[0]);
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(chip->label(), QStringLiteral("+ corp. network: <i>Acme</i>"));
}

// The first value of the metrics is the side of the square at the left: 88 compact and 108 wide,
// as the two hosts confirm.
TEST(ZaviraStatusCard, LeadingSquareAndGapFollowTheLayout) {
  EXPECT_EQ(shell::cardMetrics(true), (shell::CardMetrics{88, 14, 22, 12}));
  EXPECT_EQ(shell::cardMetrics(false), (shell::CardMetrics{108, 22, 26, 13}));
  StatusCardHost wide({.subtitle = QStringLiteral("Home")}, {1280, 720});
  EXPECT_EQ(wide.card->frame()->leadingBox()->size(), QSize(108, 108));
  StatusCardHost compact({.subtitle = QStringLiteral("Home")}, {480, 800});
  EXPECT_EQ(compact.card->frame()->leadingBox()->size(), QSize(88, 88));

  // The control is centred on the square; its glow may spread past it.
  auto* button = new shell::ConnectButton({.phase = common::ConnectButtonPhase::idle, .onPressed = [] {}, .size = 88},
                                          compact.clock);
  compact.card->setLeading(button);
  // Lets pending layout work finish, so the geometries below are the final ones.
  QApplication::processEvents();
  EXPECT_EQ(compact.card->frame()->leading(), button);
  // Centres are compared instead of rectangles, because the button's widget may be larger than the
  // square by its glow.
  EXPECT_EQ(button->geometry().center(), compact.card->frame()->leadingBox()->geometry().center());
  // Null is a valid argument: it takes the control away and leaves the frame without one.
  compact.card->setLeading(nullptr);
  EXPECT_EQ(compact.card->frame()->leading(), nullptr);
}

TEST(ZaviraStatusCard, LongServerAddressGoesToItsOwnBreakableLine) {
  // The joined line is too wide for the 480 pixel window, so the subtitle stays alone and the
  // address moves to the second line with its break points.
  StatusCardHost host({.phase = statusCardConnected(5),
                       .subtitle = QStringLiteral("Auto"),
                       .secondName = QStringLiteral("very-long-server-name.eu-central-1.provider.example.net:51820"),
                       .showHandshake = false},
                      {480, 800});
  ASSERT_TRUE(host.shown("status-card-second-line"));
  EXPECT_EQ(host.find<QLabel>("status-card-subtitle")->text(), QStringLiteral("Auto"));
  EXPECT_TRUE(host.find<QLabel>("status-card-second-line")->text().contains(QChar(0x200B)));
}

// When the whole subtitle is the name that may be shortened, the ordinary label is hidden and the
// middle-shortening one takes its place.
TEST(ZaviraStatusCard, AnAutomaticServerNameGivesWayInTheMiddle) {
  const QString name = QStringLiteral("FrankfurtAmMainPremiumDatacenterServerNumberSevenOfTheEuropeanRegion");
  StatusCardHost host({.phase = statusCardConnected(5),
                       .subtitle = name,
                       .subtitleMaxLines = 1,
                       .shortenableName = name,
                       .showHandshake = false},
                      {480, 800});
  // The label shortens to its own width, so layout has to settle before the text is read.
  QApplication::processEvents();
  EXPECT_FALSE(host.shown("status-card-subtitle"));
  ASSERT_TRUE(host.shown("status-card-subtitle-middle"));
  const QString shown = host.find<QLabel>("status-card-subtitle-middle")->text();
  // How many letters survive depends on the font, so only the first eight and the ellipsis are
  // required.
  EXPECT_TRUE(shown.startsWith(QStringLiteral("Frankfur"))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
}

// ---- the traffic chart ----

TEST(ZaviraTrafficChart, ManyTicksInOneTurnRepaintOnceAt120Pixels) {
  testing::ensureQtApp();
  auto history = std::make_shared<TrafficHistoryModel>();
  QWidget root;
  shell::installTheme(&root, shell::darkAppTheme());
  // The chart is a plain child with no layout around it, so its height of 120 comes from the chart
  // itself and not from the 200 pixel window.
  auto* chart = new ZaviraTrafficChart(history, &root);
  root.resize(600, 200);
  root.show();
  EXPECT_EQ(chart->height(), ZaviraTrafficChart::kHeight);
  EXPECT_EQ(ZaviraTrafficChart::kHeight, 120);
  EXPECT_TRUE(chart->painter().layout(QSizeF(chart->size())).empty);
  // The values are running totals, not amounts per tick.
  history->add(1000, 100);
  history->add(5000, 900);
  history->add(9000, 1200);
  // Still zero: adding samples only asks for a repaint, which waits for the event loop. The three
  // requests then become one.
  EXPECT_EQ(chart->scheduledRepaints(), 0);
  QApplication::processEvents();
  EXPECT_EQ(chart->scheduledRepaints(), 1);
  EXPECT_FALSE(chart->painter().layout(QSizeF(chart->size())).empty);
  // The received total grows by 4000 on both steps, from 1000 to 5000 and on to 9000, while the
  // sent one grows by 800 and 300, so the peak is 4000.
  EXPECT_EQ(trafficChartPeak(history->samples()), 4000u);
  history->reset();
  QApplication::processEvents();
  // The count runs on from the first repaint, so 2 means that the reset caused exactly one more.
  EXPECT_EQ(chart->scheduledRepaints(), 2);
  EXPECT_TRUE(chart->painter().layout(QSizeF(chart->size())).empty);
}

// ---- screenshots ----

TEST(ZaviraStatusCard, Screenshots) {
  testing::ensureQtApp();
  // One clock serves all the shots and is not advanced, so the progress line is drawn at the same
  // position on every run.
  auto clock = std::make_shared<ManualClock>();
  const auto looks = shell::themeGrabLooks();
  const struct {
    const char* name;
    // A function instead of a value, so each page that is built gets fresh inputs.
    std::function<ZaviraStatusCardInputs()> inputs;
    bool chart;
  } shots[] = {
      {"status-card-connected",
       [] {
         return ZaviraStatusCardInputs{.phase = statusCardConnected(1234),
                                       .subtitle = QStringLiteral("Home"),
                                       .firstChip = QStringLiteral("WireGuard"),
                                       .chipTexts = {QStringLiteral("ChaCha20-Poly1305")},
                                       .globeChip = QStringLiteral("Germany"),
                                       .mtu = QStringLiteral("1420"),
                                       .corporateNetworks = {QStringLiteral("Acme")},
                                       .healthy = true};
       },
       true},
      {"status-card-no-traffic",
       [] {
         return ZaviraStatusCardInputs{.phase = statusCardConnected(87),
                                       .subtitle = QStringLiteral("Office"),
                                       .mtu = QStringLiteral("1280"),
                                       .healthy = false,
                                       .trouble = ZaviraTrouble::keyInUseElsewhere};
       },
       false},
      {"status-card-connecting",
       [] {
         return ZaviraStatusCardInputs{.phase = PhaseConnecting{statusCardEntry()}, .subtitle = QStringLiteral("Home")};
       },
       false},
      {"status-card-failed",
       [] {
         return ZaviraStatusCardInputs{
             .phase = PhaseFailed{statusCardEntry(), "The handshake did not complete", nullptr},
             .subtitle = QStringLiteral("Home")};
       },
       false},
  };
  for (const auto& shot : shots) {
    const QStringList written = testing::grabScreens(
        QString::fromUtf8(shot.name),
        [&]() -> QWidget* {
          // The page has no parent and is handed to the caller; layout, card, button and chart
          // hang below it and go when it is deleted.
          auto* page = new QWidget;
          shell::provideLocalizedTexts(page, ::vexo::app::testing::testCatalogue());
          auto* column = new QVBoxLayout(page);
          column->setContentsMargins(28, 28, 28, 28);
          auto* card = new ZaviraStatusCard(shot.inputs(), clock);
          // The button has to match the card: "on" for a connected phase, and "idle" for the
          // connecting and failed shots.
          const bool connected = std::holds_alternative<PhaseConnected>(card->inputs().phase);
          card->setLeading(new shell::ConnectButton(
              {.phase = connected ? common::ConnectButtonPhase::on : common::ConnectButtonPhase::idle,
               .onPressed = [] {},
               .size = 88},
              clock));
          column->addWidget(card);
          if (shot.chart) {
            auto history = std::make_shared<TrafficHistoryModel>();
            std::uint64_t rx = 0, tx = 0;
            for (int i = 0; i < 60; ++i) {
              // The totals must grow, since the chart draws differences. The remainder varies the
              // step without random numbers: at i = 7, 55433 % 50000 is 5433, so the step is
              // 25433. Steps stay between 20000 and 69999, and the image is the same on each run.
              rx += 20000 + static_cast<std::uint64_t>((i * 7919) % 50000);
              tx += 4000 + static_cast<std::uint64_t>((i * 104729) % 9000);
              history->add(rx, tx);
            }
            auto* chart = new ZaviraTrafficChart(history);
            column->addWidget(chart);
          }
          column->addStretch(1);
          return page;
        },
        looks);
    // Each shot must write four images; a lower count means that a picture is missing.
    EXPECT_EQ(written.size(), 4) << shot.name;
  }
}

}  // namespace
}  // namespace vexo::app::tunnels::screens
