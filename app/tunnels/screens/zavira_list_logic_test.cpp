/*
 * Checks the tunnel list's pure functions with hand-built entries and no widgets. The small
 * builders make one entry each, and the fixed list they form feeds the search, section and
 * highlight tests, so a change to that list touches the expected values of all three. Most tests
 * walk a table of inputs and expected ids, comparing ids rather than whole entries. Balancer ids
 * are computed with the same function the builder uses, so no test spells one out.
 */
#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/screens/zavira_list_logic.hpp"

#include <gtest/gtest.h>

#include <QLocale>

#include <memory>

#include "app/texts/app_localizations.hpp"
#include "app/tunnels/auto/auto_entries.hpp"
#include "app/tunnels/store/store_test_support.hpp"

namespace vexo::app::tunnels::screens {
namespace {

using store_testing::atSeconds;

// The catalogue is built on the first call and shared by the later ones; the static pointer owns
// it, so the returned reference stays valid between tests.
const texts::AppLocalizations& listLogicEnglish() {
  static const std::unique_ptr<const texts::AppLocalizations> catalogue(::vexo::app::testing::testCatalogue());
  return *catalogue;
}

// The optional arguments come in the order endpoint, custom name, subscription. Without the last
// one the entry is standalone, which decides the section it lands in.
ZaviraEntry wg(const std::string& id, const std::string& name, std::optional<std::string> endpoint = std::nullopt,
               std::optional<std::string> custom = std::nullopt, std::optional<std::string> sub = std::nullopt) {
  WireGuardZaviraEntry e;
  e.id = id;
  e.displayName = name;
  e.createdAt = atSeconds(1767225600);
  e.previewEndpoint = std::move(endpoint);
  e.customName = std::move(custom);
  e.subscriptionId = std::move(sub);
  return e;
}

ZaviraEntry clash(const std::string& id, const std::string& name, std::vector<std::string> proxies) {
  ClashZaviraEntry e;
  e.id = id;
  e.displayName = name;
  e.createdAt = atSeconds(1767225600);
  e.previewProxyNames = std::move(proxies);
  return e;
}

// The automatic balancer entry of a subscription's server.
ZaviraEntry balancer(const std::string& sub, const std::string& server, const std::string& group,
                     bool removed = false) {
  ClashZaviraEntry e;
  // The id is derived from the subscription and the server, so the tests can compute the id they
  // expect instead of reading it back from the entry.
  e.id = balancerEntryId(sub, server);
  e.displayName = std::string(kAutoEntryDisplayName);
  e.createdAt = atSeconds(1767225600);
  e.subscriptionId = sub;
  e.subscriptionItemKey = std::string(kAutoItemKey);
  // The group names its one server as a member, and its own title differs from that server's name,
  // so a search can hit one of the pair and reach the other through the link.
  e.autoGroup = AutoGroupInfo{AutoGroupKind::balancer, group, 0, {server}};
  // The removal mark lies 3600 seconds after the creation time, so a removed entry is later than
  // its own start.
  if (removed) e.removedFromSubAt = atSeconds(1767229200);
  return e;
}

// Positions matter: the highlight test picks elements 3, 4 and 0 by index, and the section test
// counts four entries in "s1" (two servers and two balancer entries). Add new entries at the end
// and adjust those expectations.
std::vector<ZaviraEntry> sample() {
  return {wg("home", "Home Net", "vpn.example.com:51820"), wg("office", "office", std::nullopt, "Work"),
          clash("cl", "Clash cfg", {"hk-1", "jp-2"}),      wg("srv1", "Tokyo 1", std::nullopt, std::nullopt, "s1"),
          balancer("s1", "srv1", "Balancer Tokyo"),        wg("srv2", "Paris", std::nullopt, std::nullopt, "s1"),
          balancer("s1", "srv2", "Gone Paris", true)};
}

// Keeps the list order, so comparing the result also checks that filtering and grouping do not
// reorder entries.
std::vector<std::string> ids(const std::vector<ZaviraEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(entryId(e));
  return out;
}

struct SearchCase {
  const char* query;
  std::optional<std::string> active;
  std::vector<std::string> expected;
};

// The display name "Home Net" lower-cases to "home net", which contains "home " but not " home";
// that is why the two blank cases differ.
TEST(ZaviraListSearch, MatchesNamesTitlesAndPreviewsWithTheQueryAsTyped) {
  const std::string bal1 = balancerEntryId("s1", "srv1");
  const std::string bal2 = balancerEntryId("s1", "srv2");
  const std::vector<SearchCase> cases = {
      {"", std::nullopt, {"home", "office", "cl", "srv1", bal1, "srv2", bal2}},
      {"home", std::nullopt, {"home"}},
      {"HOME", std::nullopt, {"home"}},
      // Not trimmed: a blank is part of the query.
      {" home", std::nullopt, {}},
      {"home ", std::nullopt, {"home"}},
      // The custom name stands in for the display name.
      {"work", std::nullopt, {"office"}},
      {"office", std::nullopt, {}},
      {"vpn.example", std::nullopt, {"home"}},
      {"jp-2", std::nullopt, {"cl"}},
      {"hk-1,jp", std::nullopt, {"cl"}},
      // Linked pairs: a server keeps its balancer entry and the other way round.
      {"tokyo 1", std::nullopt, {"srv1", bal1}},
      {"balancer tokyo", std::nullopt, {"srv1", bal1}},
      // A removed balancer entry is linked only while it is the active one.
      {"gone paris", std::nullopt, {bal2}},
      {"gone paris", bal2, {"srv2", bal2}},
      {"paris", std::nullopt, {"srv2", bal2}},
      {"nothing here", std::nullopt, {}},
  };
  // One list serves every query, since the filter takes it by const reference and returns copies.
  const auto entries = sample();
  for (const auto& c : cases) {
    EXPECT_EQ(ids(filterZaviraEntries(listLogicEnglish(), entries, QString::fromUtf8(c.query), c.active)), c.expected)
        << "query \"" << c.query << "\"";
  }
}

TEST(ZaviraListSearch, PreviewTextByKind) {
  EXPECT_EQ(entryPreviewText(wg("a", "a", "h:1")), QStringLiteral("h:1"));
  EXPECT_EQ(entryPreviewText(wg("a", "a")), QString());
  EXPECT_EQ(entryPreviewText(clash("c", "c", {"a", "b", "c"})), QStringLiteral("a,b,c"));
  ClashZaviraEntry none;
  EXPECT_EQ(entryPreviewText(none), QString());
}

// All three cases use the unfiltered list, so only the active id varies. "s2" is visible but owned
// by no entry, which separates the visible list from the subscriptions the entries name.
TEST(ZaviraListSections, ConnectedStandaloneAvailableAndEverySubscription) {
  const auto entries = sample();
  struct Case {
    std::optional<std::string> active;
    std::optional<std::string> connected;
    std::vector<std::string> available;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"home", "office", "cl"}},
      {"office", "office", {"home", "cl"}},
      // A subscription's server stays inside its card while connected.
      {"srv1", std::nullopt, {"home", "office", "cl"}},
  };
  for (const auto& c : cases) {
    const auto sections = zaviraListSections(entries, {"s1", "s2"}, c.active);
    EXPECT_EQ(sections.connected ? std::optional(entryId(*sections.connected)) : std::nullopt, c.connected);
    EXPECT_EQ(ids(sections.available), c.available);
    // Asserted rather than expected, because the lines below index both sections and must not run
    // on a shorter list.
    ASSERT_EQ(sections.subscriptions.size(), 2u);
    EXPECT_EQ(sections.subscriptions[0].subscriptionId, "s1");
    EXPECT_EQ(sections.subscriptions[0].entries.size(), 4u);
    // A visible subscription without an entry still has its section.
    EXPECT_EQ(sections.subscriptions[1].subscriptionId, "s2");
    EXPECT_TRUE(sections.subscriptions[1].entries.empty());
  }
  EXPECT_EQ(subscriptionsOfEntries(entries), std::vector<std::string>{"s1"});
}

TEST(ZaviraListHighlight, RouteIdActiveOrFirstEntry) {
  const auto entries = sample();
  const std::string bal1 = balancerEntryId("s1", "srv1");
  // Starts with a server that has a balancer entry, so the fallback to the first entry must still
  // move on to that entry: "srv1" comes first, yet its balancer id is expected.
  std::vector<ZaviraEntry> serverFirst = {entries[3], entries[4], entries[0]};
  struct Case {
    // A pointer lets the cases share the lists declared in this test, which outlive the table.
    const std::vector<ZaviraEntry>* entries;
    bool loaded;
    const char* path;
    std::optional<std::string> active;
    std::optional<std::string> expected;
  };
  const std::vector<ZaviraEntry> none;
  const std::vector<Case> cases = {
      {&entries, true, "/zavira/office", std::nullopt, "office"},
      {&entries, true, "/zavira/office", "home", "office"},
      // A server with a balancer entry highlights the balancer entry...
      {&entries, true, "/zavira/srv1", std::nullopt, bal1},
      // ...unless it is the active tunnel itself.
      {&entries, true, "/zavira/srv1", "srv1", "srv1"},
      // A route id no entry has is dropped once the list has loaded.
      {&entries, true, "/zavira/gone", "cl", "cl"},
      {&entries, false, "/zavira/gone", "cl", "gone"},
      {&entries, true, "/corporate/p1", "home", std::nullopt},
      {&entries, true, "/corporate/p1/settings", "home", std::nullopt},
      {&entries, true, "/corporate/new", std::nullopt, std::nullopt},
      {&entries, true, "/corporate", std::nullopt, "home"},
      {&entries, true, "/tunnels", "cl", "cl"},
      {&serverFirst, true, "/tunnels", std::nullopt, bal1},
      {&none, true, "/", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(highlightedZavira(*c.entries, c.loaded, QString::fromUtf8(c.path), c.active), c.expected)
        << c.path << " active " << c.active.value_or("-");
  }
}

// The third and fifth checks differ only in the availability flag: one corporate connection fills
// the page when available and leaves it empty when not.
TEST(ZaviraListBody, EmptyPanelOnlyWithoutEntriesSubscriptionsAndOfferedProfiles) {
  EXPECT_FALSE(listHasContent(0, 0, 0, true));
  EXPECT_TRUE(listHasContent(1, 0, 0, false));
  EXPECT_TRUE(listHasContent(0, 1, 0, false));
  EXPECT_TRUE(listHasContent(0, 0, 1, true));
  EXPECT_FALSE(listHasContent(0, 0, 1, false));
}

}  // namespace
}  // namespace vexo::app::tunnels::screens
