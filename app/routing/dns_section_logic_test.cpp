/*
 * Checks the DNS section's pure functions against hand-built statuses, without creating a widget.
 * Two builders make the statuses: networkStatus fills in a Wi-Fi network decision, and
 * fallbackStatus starts from that and swaps the source. The sentence tests compare with the
 * English texts of the test catalogue, so a change of wording there shows up here. Tables of named
 * cases run under SCOPED_TRACE, which puts the failing case's name in the message.
 */
#include "app/routing/dns_section_logic.hpp"

#include <gtest/gtest.h>

#include <QLocale>

#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::routing {
namespace {

using Strings = std::vector<std::string>;
using bridge::DirectDnsStatus;
using bridge::DirectMode;
using bridge::DirectSource;

// The region lands in note, the field from which directDnsSourceText reads its code. Left empty,
// it matches no country and gives the sentence without a name.
DirectDnsStatus networkStatus(Strings servers, Strings fallback, std::string region = "") {
  DirectDnsStatus s;
  s.mode = DirectMode::network;
  s.servers = std::move(servers);
  s.source = DirectSource{DirectSource::Network{bridge::NetworkKind::wifi}};
  s.fallback = std::move(fallback);
  s.note = std::move(region);
  return s;
}

// Servers and fallback are the same single address because the sentence tests depend on the reason
// and the region, not on the lists.
DirectDnsStatus fallbackStatus(bridge::FallbackReason reason, std::string region) {
  DirectDnsStatus s = networkStatus({"F1"}, {"F1"}, std::move(region));
  s.source = DirectSource{DirectSource::Fallback{reason}};
  return s;
}

class DnsSectionLogicTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one gets its own catalogue.
  std::unique_ptr<texts::AppLocalizations> t = ::vexo::app::testing::testCatalogue();
};

TEST_F(DnsSectionLogicTest, NetworkOwnServersDropTheTrailingFallback) {
  struct Case {
    const char* name;
    DirectDnsStatus status;
    Strings expected;
  };
  // Same lists as a network status that would be cut down to A. With a custom source nothing may
  // be removed, so the case fails if the source check goes missing.
  DirectDnsStatus custom = networkStatus({"A", "F1"}, {"F1"});
  custom.source = DirectSource{DirectSource::Custom{}};
  const Case cases[] = {
      {"A B F1 F2", networkStatus({"A", "B", "F1", "F2"}, {"F1", "F2"}), {"A", "B"}},
      {"own server is a fallback too", networkStatus({"F1", "F2"}, {"F1", "F2"}), {"F1"}},
      {"no fallback", networkStatus({"A", "B"}, {}), {"A", "B"}},
      {"fallback not at the end", networkStatus({"A", "X"}, {"F1"}), {"A", "X"}},
      {"not a network source", custom, {"A", "F1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(networkOwnServers(c.status), c.expected);
  }
}

TEST_F(DnsSectionLogicTest, MatchingStatusSwitchAndCount) {
  // Three servers of which one is the fallback: the network count expected below is 2, which tells
  // a count of own servers from the size of the whole list.
  const DirectDnsStatus status = networkStatus({"A", "B", "F1"}, {"F1"});
  EXPECT_FALSE(matchingDnsStatus(status, DirectMode::custom).has_value());
  EXPECT_TRUE(matchingDnsStatus(status, DirectMode::network).has_value());
  // The one combination that disables the switch comes first. The next three lines change one
  // input each, and each change alone has to enable it again.
  EXPECT_FALSE(networkDnsSwitchEnabled(DirectMode::network, {}, false));
  EXPECT_TRUE(networkDnsSwitchEnabled(DirectMode::network, {}, true));
  EXPECT_TRUE(networkDnsSwitchEnabled(DirectMode::network, {"1.1.1.1"}, false));
  EXPECT_TRUE(networkDnsSwitchEnabled(DirectMode::custom, {}, false));
  EXPECT_EQ(directDnsCount(DirectMode::network, {}, std::nullopt), std::nullopt);
  EXPECT_EQ(directDnsCount(DirectMode::network, {}, status), 2);
  // Custom mode counts its own list even with no status at all.
  EXPECT_EQ(directDnsCount(DirectMode::custom, {"x", "y", "z"}, std::nullopt), 3);
}

TEST_F(DnsSectionLogicTest, SourceSentencesNameTheRegionOnlyForAnExactCode) {
  struct Case {
    const char* name;
    DirectDnsStatus status;
    QString expected;
  };
  // The network sentences are expected with the mark still inside: putting the servers in its
  // place is left to sourceLinePieces.
  const QString mark(kSourceListMark);
  const Case cases[] = {
      {"network, no region", networkStatus({"A"}, {"F"}),
       "Received from the Wi-Fi network. The fallback is asked alongside it: " + mark},
      {"network, Russia", networkStatus({"A"}, {"F"}, "RU"),
       "Received from the Wi-Fi network. The fallback is asked alongside it: " + mark + " (Russia)"},
      {"lower case gives no name", fallbackStatus(bridge::FallbackReason::unreadable, "ru"),
       QString::fromUtf8("The network did not report its DNS — the fallback is in use")},
      {"stubbing, China", fallbackStatus(bridge::FallbackReason::stubbing, "CN"),
       QString::fromUtf8("The network's DNS replaces the addresses of blocked sites — the fallback is in use (China)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(directDnsSourceText(*t, c.status), c.expected);
  }
  // A custom source has to give no sentence at all, not an empty one.
  DirectDnsStatus custom = networkStatus({"A"}, {});
  custom.source = DirectSource{DirectSource::Custom{}};
  EXPECT_FALSE(directDnsSourceText(*t, custom).has_value());
  EXPECT_EQ(networkKindText(*t, bridge::NetworkKind::cellular), QStringLiteral("the mobile network"));
}

TEST_F(DnsSectionLogicTest, TheMarkBecomesTheFallbackList) {
  const QString mark(kSourceListMark);
  // The servers keep the order they were given in; the text on both sides of the mark keeps its
  // spaces.
  EXPECT_EQ(sourceLinePieces("Received: " + mark + " (Russia)", {"9.9.9.9", "1.1.1.1"}),
            (SourceLinePieces{"Received: ", QStringLiteral("9.9.9.9, 1.1.1.1"), " (Russia)"}));
  // A fallback sentence holds no mark: no server list.
  EXPECT_EQ(sourceLinePieces("The fallback is in use", {"9.9.9.9"}),
            (SourceLinePieces{"The fallback is in use", std::nullopt, ""}));
}

TEST_F(DnsSectionLogicTest, TheTrailingActionRuleKeepsTheMinimumTextWidth) {
  struct Case {
    const char* name;
    double available, action, text, minText, scale;
    bool beside;
  };
  // The sums are written as action + gap + remaining text width, so each limit is tested at the
  // exact pixel and one below. At scale 1.5, 637 - 150 - 8 leaves 479, one short of 320 * 1.5 =
  // 480. In the long-text case 900 - 150 - 8 leaves 742: enough for the minimum, too little for
  // the 800 px line.
  const Case cases[] = {
      {"wide, short text", 800, 150, 100, kDnsInfoMinTextWidth, 1.0, true},
      {"320 px left exactly", 150 + 8 + 320, 150, 100, kDnsInfoMinTextWidth, 1.0, true},
      {"one pixel short of 320", 150 + 8 + 319, 150, 100, kDnsInfoMinTextWidth, 1.0, false},
      {"text scale 1.5 needs 480", 150 + 8 + 479, 150, 100, kDnsInfoMinTextWidth, 1.5, false},
      {"long text needs its line", 900, 150, 800, kDnsInfoMinTextWidth, 1.0, false},
      {"notice: 200 px", 90 + 8 + 200, 90, 50, kNoticeMinTextWidth, 1.0, true},
      {"notice: 199 px", 90 + 8 + 199, 90, 50, kNoticeMinTextWidth, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The gap is fixed at 8, the number used in the table's sums; changing one means changing the
    // other. The extra is 0, so its effect is not covered here.
    EXPECT_EQ(trailingActionBeside(c.available, c.action, 8, c.text, 0, c.minText, c.scale), c.beside);
  }
}

TEST_F(DnsSectionLogicTest, TheLanPillIsMixed55PercentTowardBlackInLightOnly) {
  const QColor accent(200, 100, 40);
  // Outside a light theme the colour has to come back unchanged.
  EXPECT_EQ(lanPillForeground(accent, false), accent);
  EXPECT_EQ(lanPillForeground(accent, true), QColor(90, 45, 18));
}

}  // namespace
}  // namespace vexo::app::routing
