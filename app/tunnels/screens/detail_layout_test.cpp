// The detail page's pure rules: the adaptive row, the middle ellipsis, the
// section order and the title-row controls' looks.

#include <gtest/gtest.h>

#include <cmath>

#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/auto/auto_member_rows.hpp"
#include "app/common/text_with_trailing_action.hpp"
#include "app/tunnels/screens/detail_sections.hpp"
#include "app/tunnels/screens/middle_ellipsis_text.hpp"
#include "app/tunnels/screens/title_row_controls.hpp"

namespace vexo::app::tunnels::screens {
namespace {

const texts::AppLocalizations& detailEnglish() {
  static const auto catalogue = ::vexo::app::testing::testCatalogue();
  return *catalogue;
}

TEST(AdaptiveTwoPartRowRule, StacksWhenTheMainPartNoLongerFitsBesideTheSide) {
  struct Case {
    double widest, available, side, scale;
    common::AdaptiveRowSpacing spacing;
    bool sideBySide;
  };
  for (const Case& c : {
           Case{100, 300, 60, 1.0, common::kMemberRowSpacing, true},   // 300-60-10=230 >= 120
           Case{100, 189, 60, 1.0, common::kMemberRowSpacing, false},  // 119 < 120 (the minimum wins)
           Case{100, 190, 60, 1.0, common::kMemberRowSpacing, true},   // 120 == 120
           Case{400, 300, 60, 1.0, common::kMemberRowSpacing, false},  // text wider than the room
           Case{100, 190, 60, 1.5, common::kMemberRowSpacing, false},  // larger text scale: 180 needed
           Case{0, 8, 0, 1.0, common::kAutoEntryCardSpacing, true},    // no minimum, no text
           Case{170, 400, 0, 1.0, common::kSwitchSnackSpacing, true},  // 206 needed, 388 left
       }) {
    const double main = common::adaptiveMainWidth(c.widest, c.spacing, c.scale);
    EXPECT_EQ(common::adaptiveSideBySide(c.available, c.side, main, c.spacing.gap), c.sideBySide)
        << c.widest << " in " << c.available << " at " << c.scale;
  }
  EXPECT_EQ(common::adaptiveMainWidth(100, common::kMemberRowSpacing, 1.0), 120);  // 100 + 20 extra
  EXPECT_EQ(common::adaptiveMainWidth(10, common::kMemberRowSpacing, 2.0), 240);
}

// Ten pixels a character; lines wrap anywhere.
EllipsisMeasure tenPixelMeasure() {
  EllipsisMeasure m;
  m.lineCount = [](const QString& text, double width) {
    return std::max(1, static_cast<int>(std::ceil(text.size() * 10.0 / width)));
  };
  m.pieceWidth = [](const QString& text) {
    double widest = 0;
    for (const QString& p : text.split(QLatin1Char(' '))) widest = std::max(widest, p.size() * 10.0);
    return widest;
  };
  return m;
}

TEST(MiddleEllipsisRule, ShortensOnlyNamesOfMoreThanEightCharacters) {
  struct Case {
    QString line, name;
    double width;
    QString shown;
  };
  const QString longTail = QStringLiteral(" · switched 5m ago and more");
  for (const Case& c : {
           // Fits: unchanged.
           Case{"now Frankfurt", "Frankfurt", 400, "now Frankfurt"},
           // Eight characters are never shortened, however long the line.
           Case{"now Frankfur" + longTail, "Frankfur", 100, "now Frankfur" + longTail},
           // Nine can be: the largest piece that keeps the line to the limit.
           Case{"now Frankfurt" + longTail, "Frankfurt", 100, "now Frankfur…" + longTail},
           // The shortened name itself stays no wider than the line.
           Case{"now Frankfurt-Main", "Frankfurt-Main", 80, "now Frankfu…"},
           // The name is not in the line: unchanged.
           Case{"now Paris" + longTail, "Frankfurt", 100, "now Paris" + longTail},
           // Too narrow for any piece: the name goes down to "…".
           Case{"now Frankfurt-am-Main-1", "Frankfurt-am-Main-1", 5, "now …"},
       }) {
    EXPECT_EQ(middleEllipsis(c.line, c.name, 2, c.width, tenPixelMeasure()), c.shown) << c.line.toStdString();
  }
}

TEST(MiddleEllipsisRule, CountsUserPerceivedCharacters) {
  // Eight flags are sixteen code units but eight characters: never shortened.
  const QString flags = QString::fromUtf8("🇩🇪🇫🇷🇮🇹🇪🇸🇳🇱🇧🇪🇦🇹🇨🇭");
  const QString line = "now " + flags + " and a very long tail of words";
  EXPECT_EQ(middleEllipsis(line, flags, 1, 50, tenPixelMeasure()), line);
}

using DS = DetailSection;

std::vector<DS> detailOrder(const DetailInputs& in) {
  std::vector<DS> out;
  for (const DetailSectionSlot& s : detailSections(in)) out.push_back(s.section);
  return out;
}

TEST(DetailSectionsRule, FollowTheTunnelsKindAndState) {
  DetailInputs wg{.found = true};
  DetailInputs wgConnected = wg;
  wgConnected.active = wgConnected.connected = wgConnected.hasStats = wgConnected.engineKindKnown = true;
  DetailInputs clashConnected = wgConnected;
  clashConnected.clash = true;
  DetailInputs clashQuiet = clashConnected;
  clashQuiet.showThroughput = clashQuiet.showActivity = false;
  DetailInputs autoConnected = clashConnected;
  autoConnected.automatic = autoConnected.fromSubscription = true;
  DetailInputs autoIdle{.found = true, .clash = true, .automatic = true, .fromSubscription = true};
  DetailInputs subActive{.found = true, .clash = true, .active = true, .fromSubscription = true};
  DetailInputs subProblem = subActive;
  subProblem.serverProblem = true;
  DetailInputs compact = wg;
  compact.compact = true;
  struct Case {
    const char* name;
    DetailInputs in;
    std::vector<DS> sections;
  };
  for (const Case& c : {
           Case{"missing", DetailInputs{}, {DS::notFound}},
           Case{"wireguard idle", wg, {DS::statusCard, DS::routingPreset}},
           Case{"compact", compact, {DS::updateNotice, DS::statusCard, DS::routingPreset}},
           Case{"wireguard connected",
                wgConnected,
                {DS::statusCard, DS::statsTiles, DS::throughputCard, DS::connectionTest, DS::routingPreset}},
           Case{"clash connected",
                clashConnected,
                {DS::multiProxyHint, DS::statusCard, DS::statsTiles, DS::throughputCard, DS::proxyGroups,
                 DS::connectionTest, DS::routingPreset, DS::activityCard}},
           Case{"clash, display switches off",
                clashQuiet,
                {DS::multiProxyHint, DS::statusCard, DS::statsTiles, DS::proxyGroups, DS::connectionTest,
                 DS::routingPreset}},
           Case{"automatic connected",
                autoConnected,
                {DS::multiProxyHint, DS::autoGroupPanel, DS::statusCard, DS::statsTiles, DS::autoUseTiles,
                 DS::throughputCard, DS::autoMemberList, DS::autoEventLog, DS::connectionTest, DS::routingPreset,
                 DS::activityCard}},
           Case{"automatic idle",
                autoIdle,
                {DS::multiProxyHint, DS::autoGroupPanel, DS::statusCard, DS::autoMemberList, DS::routingPreset}},
           Case{"subscription entry running",
                subActive,
                {DS::multiProxyHint, DS::serverTroubleBanner, DS::statusCard, DS::routingPreset}},
           Case{"server problem in the card", subProblem, {DS::multiProxyHint, DS::statusCard, DS::routingPreset}},
       }) {
    EXPECT_EQ(detailOrder(c.in), c.sections) << c.name;
  }
  EXPECT_TRUE(detailPageLive(clashConnected));
  EXPECT_FALSE(detailPageLive(wgConnected));
}

TEST(DetailSectionsRule, GapsComeBeforeTheLaterSectionsOnly) {
  DetailInputs in{.found = true,
                  .compact = true,
                  .clash = true,
                  .active = true,
                  .connected = true,
                  .hasStats = true,
                  .fromSubscription = true,
                  .engineKindKnown = true};
  for (const DetailSectionSlot& s : detailSections(in)) {
    const bool early = s.section == DS::updateNotice || s.section == DS::multiProxyHint ||
                       s.section == DS::serverTroubleBanner || s.section == DS::statusCard;
    EXPECT_EQ(s.gapBefore, early ? 0 : kDetailSectionGap) << static_cast<int>(s.section);
    const bool gapBelow = s.section == DS::updateNotice || s.section == DS::multiProxyHint ||
                          s.section == DS::serverTroubleBanner;
    EXPECT_EQ(s.gapAfter, gapBelow ? kDetailSectionGap : 0) << static_cast<int>(s.section);
  }
}

TEST(AutoUseTilesRule, ShowTheMemberInUseOrADash) {
  EXPECT_EQ(memberInUse(std::string("PROXY-de1")), "PROXY-de1");
  EXPECT_EQ(memberInUse(std::string("server-3")), std::nullopt);
  EXPECT_EQ(memberInUse(std::nullopt), std::nullopt);
  const auto& l = detailEnglish();
  EXPECT_EQ(autoUseTileTexts(l, std::nullopt), (AutoUseTileTexts{"—", "—"}));
  MemberMeasurement pingOnly;
  pingOnly.pingMs = 87;
  EXPECT_EQ(autoUseTileTexts(l, pingOnly), (AutoUseTileTexts{"87 ms", "—"}));
  MemberMeasurement both = pingOnly;
  both.speedBps = 25'000'000;
  EXPECT_EQ(autoUseTileTexts(l, both).speed, speedText(l, 25'000'000.0));
}

TEST(TitleRowControls, ShowTheCataloguesTexts) {
  const auto& l = detailEnglish();
  EXPECT_EQ(engineKindLook(l, bridge::ZaviraBackendKind::clash).text, "Clash");
  EXPECT_EQ(engineKindLook(l, bridge::ZaviraBackendKind::wireguardViaClashRouting),
            (EngineKindLook{EngineKindIcon::branchingRoute, "Clash routing",
                            "WireGuard via Clash routing — preset rules applied"}));
  EXPECT_EQ(engineKindLook(l, bridge::ZaviraBackendKind::proxyViaClashRouting).tooltip,
            "Proxy via Clash routing — preset rules applied");
  const ZaviraEntry entry = WireGuardZaviraEntry{};
  EXPECT_EQ(tunSwitchLook(l, PhaseDisconnecting{entry}), (TunSwitchLook{"Wait for disconnect to finish", false}));
  EXPECT_EQ(tunSwitchLook(l, PhaseConnected{entry}), (TunSwitchLook{"Toggle to reconnect with new TUN setting", true}));
  EXPECT_EQ(tunSwitchLook(l, PhaseIdle{}), (TunSwitchLook{"Capture all traffic via TUN", true}));
  const auto items = systemProxyItems(l);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].label, "Do not change");
  EXPECT_EQ(items[1].label, "Set system proxy");
  EXPECT_EQ(items[2].label, "Clear system proxy");
  EXPECT_EQ(items[1].value, bridge::SystemProxyMode::set);
}

}  // namespace
}  // namespace vexo::app::tunnels::screens
