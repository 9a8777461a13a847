/*
 * Feeds hand-built connections and session infos to `corpRouteGroups`, then builds the route
 * widgets under one root and reads them back by object name and text. The grouping tests pass the
 * catalogue in as an argument. The widgets have no such argument, so the fixture hangs the
 * catalogue on the root before a test builds any of them. Expected strings are the test
 * catalogue's wording, so a changed text there shows up here as well.
 */
#include "app/corporate/corp_route_views.hpp"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

#include "app/corporate/corporate_connection.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::corporate {
namespace {

// Built on the first call and kept for the whole run, so the tests share one catalogue. It is held
// as a `shared_ptr` because `provideLocalizedTexts` is handed shared ownership.
std::shared_ptr<const texts::AppLocalizations> routeViewTexts() {
  static const std::shared_ptr<const texts::AppLocalizations> l = ::vexo::app::testing::testCatalogue();
  return l;
}

std::vector<CorpRouteEntry> numberedEntries(int count) {
  std::vector<CorpRouteEntry> entries;
  for (int i = 1; i <= count; ++i) entries.push_back({QStringLiteral("10.%1.0.0/16").arg(i)});
  return entries;
}

TEST(CorpRouteGroups, OnlyTheUsersOwnWithoutASession) {
  CorporateConnection connection;
  connection.userDomains = {"mine.example"};
  const auto groups = corpRouteGroups(*routeViewTexts(), connection, nullptr);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].key, "domains");
  EXPECT_EQ(groups[0].entries, (std::vector<CorpRouteEntry>{{"mine.example", CorpRouteSource::mine}}));
  // With neither a session nor entries of the user's own there is no group at all, not a list of
  // empty ones.
  EXPECT_TRUE(corpRouteGroups(*routeViewTexts(), CorporateConnection{}, nullptr).empty());
}

TEST(CorpRouteGroups, ASessionGivesFourGroupsWithTheirSources) {
  CorporateConnection connection;
  connection.userNets = {"192.168.9.0/24"};  // the session's lists are what counts
  bridge::CorpConnectedInfo info;
  info.server_subnets = {"10.0.0.0/8"};
  info.user_subnets = {"10.0.0.0/8", "192.168.9.0/24"};
  info.server_domains = {"corp.example"};
  // The shared name stands last here on purpose: the result must still begin with the gateway's
  // corp.example, then mine.example, and end with the gateway's domain.
  info.user_domains = {"mine.example", "corp.example"};
  info.gateway_domain = "vpn.corp.example";
  info.dns_servers = {"10.0.0.53"};
  info.excluded_local = {"192.168.1.0/24"};
  const auto groups = corpRouteGroups(*routeViewTexts(), connection, &info);
  ASSERT_EQ(groups.size(), 4u);
  using S = CorpRouteSource;
  EXPECT_EQ(groups[0].entries, (std::vector<CorpRouteEntry>{{"10.0.0.0/8", S::server}, {"192.168.9.0/24", S::mine}}));
  EXPECT_EQ(groups[1].entries,
            (std::vector<CorpRouteEntry>{
                {"corp.example", S::server}, {"mine.example", S::mine}, {"vpn.corp.example", S::gateway}}));
  EXPECT_EQ(groups[2].title, "Company DNS");
  EXPECT_EQ(groups[2].entries, (std::vector<CorpRouteEntry>{{"10.0.0.53", S::server}}));
  EXPECT_EQ(groups[3].title, "Local network");
  EXPECT_EQ(groups[3].entries, (std::vector<CorpRouteEntry>{{"192.168.1.0/24", S::excluded}}));
  // Nothing pushed: still the four groups, empty.
  const bridge::CorpConnectedInfo bare;
  // What decides is whether a session was passed, not what it holds: a null pointer drops empty
  // groups, an empty info keeps all four.
  EXPECT_EQ(corpRouteGroups(*routeViewTexts(), connection, &bare).size(), 4u);
}

// `app` is declared before `root` because Qt needs its application object before the first widget
// exists. Widgets the tests put on the stack are children of `root`, but they die at the end of
// the test body and leave their parent then, so `root` does not delete them a second time.
class CorpRouteViewsTest : public ::testing::Test {
 protected:
  CorpRouteViewsTest() {
    shell::provideLocalizedTexts(root.get(), routeViewTexts());
    new QVBoxLayout(root.get());
  }
  QApplication& app = app::testing::ensureQtApp();
  std::unique_ptr<QWidget> root = std::make_unique<QWidget>();
};

TEST_F(CorpRouteViewsTest, EightShowAllNineCollapseToEightWithAToggle) {
  // Eight is the limit itself, and only a longer list collapses. The empty `onToggle` does no
  // harm, as there is no button to press.
  CorpRouteList eight(numberedEntries(8), false, {}, root.get());
  EXPECT_EQ(eight.findChildren<QLabel*>("corp-route-text").size(), 8);
  EXPECT_FALSE(eight.findChild<QPushButton*>("corp-route-toggle"));

  int toggled = 0;
  CorpRouteList collapsed(
      numberedEntries(9), false, [&] { ++toggled; }, root.get());
  EXPECT_EQ(collapsed.shownCount(), 8);
  EXPECT_TRUE(collapsed.findChild<QWidget*>("corp-route-10.8.0.0/16"));
  // `findChild` finds hidden widgets too, so this proves the ninth row was never built, not just
  // that it is out of sight.
  EXPECT_FALSE(collapsed.findChild<QWidget*>("corp-route-10.9.0.0/16"));
  auto* toggle = collapsed.findChild<QPushButton*>("corp-route-toggle");
  ASSERT_TRUE(toggle);
  EXPECT_EQ(toggle->text(), "Show all (9)");
  toggle->click();
  // Gives a callback that was queued instead of called directly the chance to run before the count
  // is read.
  QCoreApplication::processEvents();
  EXPECT_EQ(toggled, 1);

  CorpRouteList expanded(numberedEntries(9), true, {}, root.get());
  EXPECT_EQ(expanded.shownCount(), 9);
  EXPECT_EQ(expanded.findChild<QPushButton*>("corp-route-toggle")->text(), "Show less");
}

TEST_F(CorpRouteViewsTest, AnEmptyGroupShowsADashAndNoBadge) {
  CorpRouteList none({}, false, {}, root.get());
  auto* dash = none.findChild<QLabel*>("corp-route-none");
  ASSERT_TRUE(dash);
  EXPECT_EQ(dash->text(), "—");
  EXPECT_FALSE(none.findChild<CorpRouteBadge*>());
}

TEST_F(CorpRouteViewsTest, BadgesNameTheSource) {
  // Has a row for each `CorpRouteSource`; a new source needs one here, or its wording goes
  // unchecked.
  const std::pair<CorpRouteSource, const char*> badges[] = {{CorpRouteSource::server, "server"},
                                                            {CorpRouteSource::mine, "mine"},
                                                            {CorpRouteSource::gateway, "server domain"},
                                                            {CorpRouteSource::excluded, "excluded"}};
  // Each badge is a temporary that lives for one comparison and then drops out of `root`.
  for (const auto& [source, text] : badges) EXPECT_EQ(CorpRouteBadge(source, root.get()).text(), text);
}

TEST_F(CorpRouteViewsTest, CopyingACollapsedListCopiesEveryEntry) {
  CopyListButton copy(numberedEntries(9), root.get());
  // Emptied first, so text left by an earlier test can't pass for the result of this click.
  QGuiApplication::clipboard()->clear();
  copy.click();
  const QStringList lines = QGuiApplication::clipboard()->text().split('\n');
  ASSERT_EQ(lines.size(), 9);
  EXPECT_EQ(lines.front(), "10.1.0.0/16");
  EXPECT_EQ(lines.back(), "10.9.0.0/16");
  EXPECT_EQ(copy.toolTip(), "Copy");
}

TEST_F(CorpRouteViewsTest, TheFullTunnelNoticeFollowsTheChoice) {
  FullZaviraNotice everything(true, root.get());
  FullZaviraNotice usual(false, root.get());
  EXPECT_EQ(everything.findChild<QLabel*>("corp-full-notice-title")->text(), "If the server takes all traffic");
  EXPECT_TRUE(everything.findChild<QLabel*>("corp-full-notice-body")->text().contains("you chose to send everything"));
  EXPECT_TRUE(usual.findChild<QLabel*>("corp-full-notice-body")->text().contains("10/8, 172.16/12, 192.168/16"));
}

}  // namespace
}  // namespace vexo::app::corporate
