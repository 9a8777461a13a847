// The connection row's texts: the rule kinds, punycode hosts, the target
// chain over the running entry, hosts without a name, ages and badges; and
// the row copying its host.

#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/screens/connection_rows.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QTest>

#include <limits>

#include "app/common/figure_texts.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/route_action_colors.hpp"
#include "app/shell/theme.hpp"
#include "app/testing/manual_clock.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::tunnels::screens {
namespace {

using namespace std::chrono_literals;

// Built on the first call and held by the static for the rest of the process, so the returned
// reference stays valid across tests. The text functions take this catalogue as an argument, while
// the widget tests hand theirs to the parent page.
const texts::AppLocalizations& rowsEnglish() {
  static const auto catalogue = ::vexo::app::testing::testCatalogue();
  return *catalogue;
}

TEST(ConnectionRowTexts, DescribeRule) {
  // Only "ads" has a source. A RuleSet with that payload becomes a list, and the payload "other"
  // falls back to an entry with its own name. DomainKeyword reuses "ads" to pin that the map is
  // consulted for rule sets, not for whatever payload happens to match.
  const std::map<std::string, std::string> sources{{"ads", "lists.example"}};
  // The type decides the prefix and the payload is normalised per type: " RU " under GeoIP is
  // trimmed and lowercased to "geoip:ru". A blank type counts as everything else, an empty payload
  // leaves the type name as the text, and a type with no prefix of its own gives type, space,
  // payload, as in "SrcPort 443".
  const struct {
    std::string type, payload;
    RuleKind kind;
    std::string text;
  } cases[] = {
      {"Match", "anything", RuleKind::everythingElse, ""},
      {"  ", "x", RuleKind::everythingElse, ""},
      {"GeoIP", "", RuleKind::entry, "GeoIP"},
      {"RuleSet", "ads", RuleKind::list, "lists.example"},
      {"RuleSet", "other", RuleKind::entry, "other"},
      {"GEOSITE", "example", RuleKind::entry, "geosite:example"},
      {"GeoIP", " RU ", RuleKind::entry, "geoip:ru"},
      {"IPCIDR6", "2001:db8::/32", RuleKind::entry, "2001:db8::/32"},
      {"DomainSuffix", "xn--e1afmkfd.xn--p1ai", RuleKind::entry, "пример.рф"},
      {"DomainSuffix", "xn--zz-.example", RuleKind::entry, "xn--zz-.example"},  // does not decode: unchanged
      {"Domain", "a.example", RuleKind::entry, "full:a.example"},
      {"DomainKeyword", "ads", RuleKind::entry, "keyword:ads"},  // not taken for "domain"
      {"DomainRegex", "^a.*", RuleKind::entry, "regexp:^a.*"},
      {"Process", "curl", RuleKind::entry, "process:curl"},
      {"DstPort", "443", RuleKind::entry, "port:443"},
      {"SrcPort", "443", RuleKind::entry, "SrcPort 443"},
  };
  for (const auto& c : cases) {
    // The defaulted comparison covers kind and text together, so the right words under the wrong
    // kind still fail.
    EXPECT_EQ(describeRule(c.type, c.payload, sources), (RuleDescription{c.kind, c.text}))
        << c.type << " " << c.payload;
  }
  const auto& l = rowsEnglish();
  EXPECT_EQ(ruleDescriptionText(l, {RuleKind::everythingElse, ""}), QStringLiteral("everything else"));
  EXPECT_EQ(ruleDescriptionText(l, {RuleKind::list, "lists.example"}), QStringLiteral("list from lists.example"));
}

TEST(ConnectionRowTexts, DecodePunycodeLabels) {
  // Decoding is all or nothing for a host. "xn--p1ai" decodes to "рф" in the DescribeRule table,
  // yet here it stays encoded because the label before it is broken. Empty labels survive too, so
  // ".." keeps both dots.
  const struct {
    std::string host, shown;
  } cases[] = {
      {"XN--e1afmkfd.example", "пример.example"},
      {"plain.example", "plain.example"},
      {"xn--.example", "xn--.example"},              // too short to be a label of its own
      {"a.xn--zz-.xn--p1ai", "a.xn--zz-.xn--p1ai"},  // one bad label keeps the whole host
      {"", ""},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(decodePunycodeLabels(c.host), c.shown) << c.host;
}

TEST(ConnectionRowTexts, RouteTargetText) {
  const auto& l = rowsEnglish();
  RouteTargetContext none;
  RouteTargetContext subscription;
  // The braces fill id, automatic and fromSubscription by position. The last two are both bool, so
  // swapping them still compiles and turns a subscription entry into an automatic one.
  subscription.active = ActiveEntryFacts{"s1", false, true};
  RouteTargetContext automatic;
  automatic.active = ActiveEntryFacts{"auto", true, false};
  automatic.savedTitle = [](const std::string& id) -> std::optional<QString> {
    if (id == "s2") return QStringLiteral("Frankfurt");
    return std::nullopt;
  };
  // Receives the whole outbound name, "PROXY-m1", whereas savedTitle gets only the id after the
  // prefix, "s2". An empty result means no known member: for "PROXY-s2" the title Frankfurt is
  // then used, and for "PROXY-m7", unknown to both lookups, the target is just "Auto".
  automatic.memberName = [](const std::string&, const std::string& outbound) {
    return outbound == "PROXY-m1" ? std::string("Member one") : std::string();
  };
  // Only the active entry is copied, so both lookups stay unset. Calling an empty std::function
  // throws, so the text must be built without them, and the chain comes out joined as it is.
  RouteTargetContext automaticNoLookup;
  automaticNoLookup.active = automatic.active;
  // The rows point at the contexts above, which must outlive the loop. With "s1" running,
  // "PROXY-s1 → PROXY" shrinks to "PROXY", but "PROXY-s9" names another entry and "PROXY-" carries
  // no id, so both chains stay whole.
  const struct {
    std::vector<std::string> chain;
    const RouteTargetContext* context;
    QString text;
  } cases[] = {
      {{}, &none, QStringLiteral("—")},
      {{"DIRECT"}, &none, QStringLiteral("DIRECT")},
      {{"a", "b", "c"}, &none, QStringLiteral("a → b → c")},
      {{"PROXY-s1", "PROXY"}, &none, QStringLiteral("PROXY-s1 → PROXY")},
      {{"PROXY-s1", "PROXY"}, &subscription, QStringLiteral("PROXY")},
      {{"PROXY-s9", "PROXY"}, &subscription, QStringLiteral("PROXY-s9 → PROXY")},
      {{"PROXY-", "PROXY"}, &subscription, QStringLiteral("PROXY- → PROXY")},
      {{"PROXY-s2", "PROXY"}, &automatic, QStringLiteral("Auto › Frankfurt")},
      {{"PROXY-m1", "PROXY"}, &automatic, QStringLiteral("Auto › Member one")},
      {{"PROXY-m7", "PROXY"}, &automatic, QStringLiteral("Auto")},
      {{"PROXY-m7", "PROXY"}, &automaticNoLookup, QStringLiteral("PROXY-m7 → PROXY")},
  };
  for (const auto& c : cases) EXPECT_EQ(routeTargetText(l, c.chain, *c.context), c.text) << c.text.toStdString();
}

// An open connection: closedAt is left unset, and so is the route, whose default gives the "PROXY"
// badge in the click test. Times are fixed offsets from the clock's epoch, so no result depends on
// the real time.
ConnectionRecord rowRecord() {
  ConnectionRecord r;
  r.id = "0123456789abcdef";
  r.host = "a.example";
  r.port = 443;
  r.chains = {"v2ray"};
  r.rule = "DomainSuffix";
  r.rulePayload = "example";
  r.startedAt = common::Clock::TimePoint(1000s);
  return r;
}

TEST(ConnectionRowTexts, HostDetailAndCorporateTarget) {
  const auto& l = rowsEnglish();
  ConnectionRecord r = rowRecord();
  RouteTargetContext context;
  EXPECT_EQ(connectionHostText(r), QStringLiteral("a.example:443"));
  EXPECT_EQ(connectionDetailText(l, r, {}, context), QStringLiteral("v2ray · example"));
  r.port.reset();
  EXPECT_EQ(connectionHostText(r), QStringLiteral("a.example"));
  // An empty host counts as no host, just like the reset one below, and the row falls back to the
  // id.
  r.host = "";
  EXPECT_EQ(connectionHostText(r), QStringLiteral("01234567…"));
  r.host.reset();
  // An id shorter than eight characters is shown whole and still gets the "…".
  r.id = "abc";
  EXPECT_EQ(connectionHostText(r), QStringLiteral("abc…"));

  // The "corp-" prefix marks a corporate outbound and the rest, "p1", is the profile id. The rule
  // is still set on the record, yet the detail shows the corporate target alone, without " ·
  // example".
  r.chains = {"corp-p1"};
  EXPECT_EQ(connectionDetailText(l, r, {}, context), QStringLiteral("Corporate network"));  // no such profile
  context.corporateName = [](const std::string& id) -> std::optional<QString> {
    if (id == "p1") return QStringLiteral("Office");
    return std::nullopt;
  };
  EXPECT_EQ(corporateTargetName(l, r, context), QStringLiteral("Office"));
  // The chain still names "corp-p1", but a blocked connection has no corporate target.
  r.route = RouteKind::block;
  EXPECT_EQ(corporateTargetName(l, r, context), std::nullopt);
  EXPECT_EQ(routeBadgeText(RouteKind::block, false), QStringLiteral("BLOCK"));
  EXPECT_EQ(routeBadgeText(RouteKind::proxy, true), QStringLiteral("CORP"));
}

TEST(ConnectionRowTexts, AgeAndTraffic) {
  const auto& l = rowsEnglish();
  // Must equal the startedAt set in rowRecord(), since every duration in the table is counted from
  // it.
  const auto start = common::Clock::TimePoint(1000s);
  const struct {
    std::chrono::seconds lasted;
    bool closed;
    QString age;
  } cases[] = {
      {12s, false, QStringLiteral("12s")},         {30s, true, QStringLiteral("closed")},
      {59s, true, QStringLiteral("closed")},       {300s, true, QStringLiteral("5m")},
      {3599s, false, QStringLiteral("59m")},       {3600s, false, QStringLiteral("1h")},
      {23h + 59min, false, QStringLiteral("23h")}, {24h, false, QStringLiteral("1d")},
      {-5s, false, QStringLiteral("0s")},  // a clock that went back
  };
  for (const auto& c : cases) {
    ConnectionRecord r = rowRecord();
    // Setting closedAt is what makes the record closed. With the time now ten hours after the
    // start, the 300 s case must still read "5m"; measuring up to now would give "10h".
    if (c.closed) r.closedAt = start + c.lasted;
    // A closed one keeps its own duration, whatever time it is now.
    const auto now = c.closed ? start + 10h : start + c.lasted;
    EXPECT_EQ(connectionAgeText(l, r, now), c.age) << c.lasted.count();
  }
  // Live traffic: a 1000 threshold, divisor 1024, up to PB.
  ConnectionRecord r = rowRecord();
  r.upload = 999;
  // 1000 reaches the threshold, so it is divided: 1000 / 1024 rounds to "1.0 KB", while 999 stays
  // in bytes. The sum is taken before rounding: 1999 / 1024 is about 1.95, shown as "2.0 KB".
  r.download = 1000;
  EXPECT_EQ(connectionTrafficText(r, true), QStringLiteral("↑999 B ↓1.0 KB"));
  EXPECT_EQ(connectionTrafficText(r, false), QStringLiteral("↑999 B ↓1.0 KB · 2.0 KB"));
  r.upload = 0;
  r.download = std::uint64_t{5} << 50;
  EXPECT_EQ(connectionTrafficText(r, true), QStringLiteral("↑0 B ↓5.0 PB"));
  r.upload = r.download = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(connectionTrafficText(r, false).endsWith(QStringLiteral(" · ") + common::trafficSizeText(r.upload)));
}

TEST(ConnectionRowTexts, BadgeTakesItsTargetsColourPairAndDimsOnceClosed) {
  const shell::AppColors c = shell::lightAppTheme(shell::AppAccent::mint, shell::AppDensity::standard, {}).colors;
  // Takes the colour by value, leaving the palette untouched. QColor equality includes the stored
  // alpha, so the expected colour gets its alpha through setAlphaF as well.
  const auto faded = [](QColor color) {
    color.setAlphaF(0.45);
    return color;
  };
  // Only the accent pair brings a glow; success and danger have none even while open. Corporate
  // overrides the route's own colour, and closing fades the ink and drops the glow.
  const struct {
    RouteKind route;
    bool corporate, closed;
    RouteBadgeLook look;
  } cases[] = {
      {RouteKind::proxy, false, false, {c.accentPalette.accent, c.accentPalette.accentSoft}},
      {RouteKind::direct, false, false, {c.status.success, std::nullopt}},
      {RouteKind::block, false, false, {c.status.danger, std::nullopt}},
      {RouteKind::direct, true, false, {c.accentPalette.accent, c.accentPalette.accentSoft}},
      {RouteKind::proxy, false, true, {faded(c.accentPalette.accent), std::nullopt}},
      {RouteKind::block, false, true, {faded(c.status.danger), std::nullopt}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(routeBadgeLook(c, k.route, k.corporate, k.closed), k.look)
        << static_cast<int>(k.route) << k.corporate << k.closed;
  }
  // The same target has the same colour on the routing preset's chips.
  EXPECT_EQ(routeBadgeLook(c, RouteKind::direct, false, false).ink,
            shell::routeActionColors(c, common::RuleActionUi::direct).main);
}

TEST(ConnectionRowWidget, ClickCopiesTheHostOnlyWhenThereIsOne) {
  testing::ensureQtApp();
  QWidget page;
  // The row's constructor takes no catalogue, so the page has to provide one before any row is
  // created on it.
  shell::provideLocalizedTexts(&page, ::vexo::app::testing::testCatalogue());
  const shell::AppColors colors = shell::lightAppTheme(shell::AppAccent::mint, shell::AppDensity::standard, {}).colors;
  // The clipboard outlives a single test, so a known value is needed to tell "not copied" from
  // leftovers.
  QApplication::clipboard()->setText(QStringLiteral("before"));
  ConnectionRecord r = rowRecord();
  r.host.reset();
  auto* nameless = new ConnectionRow(r, {}, {}, r.startedAt, true, colors, &page);
  QTest::mouseClick(nameless, Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));

  // Only the host of r was reset, so its startedAt still matches the fresh record and the age is
  // exactly 5 s.
  auto* row = new ConnectionRow(rowRecord(), {}, {}, r.startedAt + 5s, true, colors, &page);
  EXPECT_EQ(row->texts().badge, QStringLiteral("PROXY"));
  EXPECT_EQ(row->texts().age, QStringLiteral("5s"));
  auto* host = row->findChild<QLabel*>(QStringLiteral("activity-row-text"));
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->textFormat(), Qt::PlainText);
  QTest::mouseClick(row, Qt::LeftButton);
  // The bare host is copied, without the ":443" that the row displays.
  EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("a.example"));
}

TEST(ConnectionRowWidget, BadgesShareTheWidestWidthAndLongLinesEndInAnEllipsis) {
  testing::ensureQtApp();
  QWidget page;
  shell::provideLocalizedTexts(&page, ::vexo::app::testing::testCatalogue());
  const shell::AppColors colors = shell::lightAppTheme(shell::AppAccent::mint, shell::AppDensity::standard, {}).colors;
  ConnectionRecord r = rowRecord();
  r.host = "a-very-long-host-name-that-does-not-fit.example";
  // Long enough to overflow the narrow row, with markup in the last name to exercise the plain
  // label and the escaped tooltip.
  r.chains = {"Frankfurt", "a-relay-with-a-long-name", "<b>outbound</b>"};
  auto* proxy = new ConnectionRow(r, {}, {}, r.startedAt, true, colors, &page);
  r.route = RouteKind::direct;
  auto* direct = new ConnectionRow(r, {}, {}, r.startedAt, true, colors, &page);
  const auto* a = proxy->findChild<RouteKindBadge*>(QStringLiteral("activity-row-badge"));
  const auto* b = direct->findChild<RouteKindBadge*>(QStringLiteral("activity-row-badge"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->sizeHint().width(), b->sizeHint().width());
  for (const char* label : {"PROXY", "DIRECT", "BLOCK", "CORP"})
    EXPECT_GE(a->sizeHint().width(), common::measureTextWidth(a, label, RouteKindBadge::textStyle())) << label;

  // The ellipsis depends on the label's current width, so the row is sized and shown, and pending
  // events are processed, before the lines are read.
  proxy->resize(220, 40);
  proxy->show();
  QApplication::processEvents();
  for (const char* name : {"activity-row-text", "activity-row-detail"}) {
    const auto* line = proxy->findChild<EllipsisLabel*>(QString::fromLatin1(name));
    ASSERT_NE(line, nullptr) << name;
    EXPECT_TRUE(line->shownText().endsWith(QStringLiteral("…"))) << line->shownText().toStdString();
    EXPECT_LE(line->fontMetrics().horizontalAdvance(line->shownText()), line->width()) << name;
    EXPECT_EQ(line->textFormat(), Qt::PlainText);
  }
  // The whole detail in the tooltip, which Qt reads as rich text.
  const auto* detail = proxy->findChild<EllipsisLabel*>(QStringLiteral("activity-row-detail"));
  EXPECT_EQ(detail->text(), proxy->texts().detail);
  // The markup must arrive escaped, "&lt;b&gt;outbound", or the tooltip would render it as bold
  // text.
  EXPECT_EQ(detail->toolTip(), proxy->texts().detail.toHtmlEscaped());
}

TEST(ConnectionRowWidget, ExpandToggleTurnsHalfATurnOverTheClockAndSaysWhatAClickDoes) {
  testing::ensureQtApp();
  for (const bool reduced : {false, true}) {
    QWidget page;
    shell::provideLocalizedTexts(&page, ::vexo::app::testing::testCatalogue());
    auto clock = std::make_shared<testing::ManualClock>();
    // Created expanded, the chevron starts at 180 degrees with no opening turn.
    auto* button = new ExpandToggleButton(true, clock, reduced, &page);
    page.show();
    EXPECT_EQ(button->size(), QSize(32, 32));
    EXPECT_EQ(button->turnDegrees(), 180.0);
    EXPECT_EQ(button->toolTip(), QStringLiteral("Collapse"));
    button->setExpanded(false);
    EXPECT_EQ(button->toolTip(), QStringLiteral("Expand"));
    if (!reduced) {
      // Half of the 200 ms turn. Ease-out cubic has covered 1 - 0.5³ = 0.875 of the way, leaving
      // about 22.5 of 180 degrees; a linear turn would sit at exactly 90 and fail.
      clock->advance(100ms);
      // Ease-out: past the half-way angle at half the time.
      EXPECT_GT(button->turnDegrees(), 0.0);
      EXPECT_LT(button->turnDegrees(), 90.0);
      // 220 ms in total, past the end of the turn, so the angle must land on exactly 0 and not
      // overshoot.
      clock->advance(120ms);
    }
    // With reduced motion the clock was never advanced, so the angle has to be final as soon as
    // setExpanded returns.
    EXPECT_EQ(button->turnDegrees(), 0.0) << reduced;
  }
}

}  // namespace
}  // namespace vexo::app::tunnels::screens
