/*
 * Drives the cache with promises that the tests settle by hand, so each stage between the first
 * ask and the last answer can be looked at. The rig records each call of the cache as a promise,
 * and readsOf lets the queued read start before a test settles it. The tests check what is shown
 * at a stage and, through the started counters, that no work ran twice.
 */
#include "app/tunnels/screens/card_summary_cache.hpp"

#include <gtest/gtest.h>

#include "app/testing/qt_test_app.hpp"

#include <map>
#include <stdexcept>
#include <vector>

namespace vexo::app::tunnels::screens {
namespace {

// Held answers: each call waits until the test settles it.
struct CardCacheRig {
  // By entry id, then by attempt: at(0) is the first read and at(1) the one after a list change.
  std::map<std::string, std::vector<bridge::Promise<std::optional<std::string>>>> reads;
  std::vector<bridge::Promise<EndpointSummary>> lookups;
  std::vector<bridge::Promise<std::int64_t>> counts;
  int changes = 0;
  // Declared after the containers its lambdas fill, so those exist before the cache and are
  // destroyed after it.
  CardSummaryCache cache{[this](const std::string& id) {
                           reads[id].emplace_back();
                           return reads[id].back().future();
                         },
                         [this](const ZaviraEntry&, const std::optional<std::string>&) {
                           lookups.emplace_back();
                           return lookups.back().future();
                         },
                         [this](const std::string&) {
                           counts.emplace_back();
                           return counts.back().future();
                         }};
  CardCacheRig() {
    testing::ensureQtApp();
    QObject::connect(&cache, &CardSummaryCache::changed, [this] { ++changes; });
  }
  // Reads start on a loop turn of their own.
  std::vector<bridge::Promise<std::optional<std::string>>>& readsOf(const std::string& id) {
    // Lets the cache's zero timer fire; before that the list for the id is still empty.
    testing::runPending();
    return reads[id];
  }
};

ZaviraEntry cacheWireGuard() {
  WireGuardZaviraEntry e;
  e.id = "w";
  e.displayName = "Home";
  e.previewEndpoint = "vpn.example.com:51820";
  return e;
}

ZaviraEntry cacheClash() {
  ClashZaviraEntry e;
  e.id = "c";
  e.displayName = "Clash";
  return e;
}

const std::string kCardCacheClashText =
    "proxies:\n  - name: a\n    type: trojan\n    server: t.example.com\n    port: 443\n";

TEST(CardSummaryCacheTest, ATickRebuildReadsAndLooksUpNothingAgain) {
  CardCacheRig r;
  const ZaviraEntry e = cacheClash();
  // Before the read: the entry's own summary, which for Clash is empty.
  EXPECT_EQ(r.cache.summaryFor(e), EndpointSummary{});
  // The count shares the read the summary has queued, which is why the test ends with one read for
  // both.
  EXPECT_EQ(r.cache.proxyCountFor(e), std::nullopt);
  // The store's read may wait in a nested event loop: never inside the
  // caller, which is a widget's build.
  EXPECT_TRUE(r.reads["c"].empty());
  r.readsOf("c").at(0).set_value(kCardCacheClashText);
  EXPECT_EQ(r.changes, 1);
  // This ask starts the lookup and, as its promise is still open, returns the summary made from
  // the text alone.
  const std::optional<EndpointSummary> plain = r.cache.summaryFor(e);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->location, "t.example.com");
  EXPECT_EQ(r.cache.proxyCountFor(e), std::nullopt);
  EndpointSummary german = *plain;
  german.location = "🇩🇪 Germany";
  r.lookups.at(0).set_value(german);
  // The count comes from the promise, not from the text, which lists a single proxy.
  r.counts.at(0).set_value(3);
  // Many rebuilds, as on every statistics tick.
  for (int i = 0; i < 10; ++i) {
    // Both answers are now kept under the same entry and text, so the loop leaves all three
    // counters at 1.
    EXPECT_EQ(r.cache.summaryFor(e), german);
    EXPECT_EQ(r.cache.proxyCountFor(e), 3);
  }
  EXPECT_EQ(r.cache.readsStarted(), 1);
  EXPECT_EQ(r.cache.lookupsStarted(), 1);
  EXPECT_EQ(r.cache.countsStarted(), 1);
}

TEST(CardSummaryCacheTest, AListChangeReadsAgainAndKeepsWhatAnUnchangedTextHad) {
  CardCacheRig r;
  const ZaviraEntry e = cacheClash();
  // This ask only queues the read; the one after the text has come starts the lookup.
  r.cache.summaryFor(e);
  r.readsOf("c").at(0).set_value(kCardCacheClashText);
  r.cache.summaryFor(e);
  EndpointSummary withCountry;
  withCountry.location = "🇩🇪 Germany";
  r.lookups.at(0).set_value(withCountry);

  r.cache.textsMayHaveChanged();
  // While the new read runs, the old summary stays.
  EXPECT_EQ(r.cache.summaryFor(e), withCountry);
  // The ask just above found the entry stale and queued this second read.
  r.readsOf("c").at(1).set_value(kCardCacheClashText);
  // The same text gives the same key, so the country found earlier is still there.
  EXPECT_EQ(r.cache.summaryFor(e), withCountry);
  EXPECT_EQ(r.cache.lookupsStarted(), 1);

  // A changed text is looked up anew.
  r.cache.textsMayHaveChanged();
  r.cache.summaryFor(e);
  // Another server means another key: the record with the old country is dropped as this read
  // settles.
  r.readsOf("c").at(2).set_value(std::string("proxies:\n  - name: b\n    type: vless\n    server: n.example.com\n"));
  // The second lookup is still open, so the location is the new text's own server.
  EXPECT_EQ(r.cache.summaryFor(e)->location, "n.example.com");
  EXPECT_EQ(r.cache.lookupsStarted(), 2);
  EXPECT_EQ(r.cache.readsStarted(), 3);
}

TEST(CardSummaryCacheTest, AFailedReadShowsOnlyWhatTheEntryItselfKnows) {
  CardCacheRig r;
  const ZaviraEntry wg = cacheWireGuard();
  const ZaviraEntry clash = cacheClash();
  r.cache.summaryFor(wg);
  r.cache.summaryFor(clash);
  // The error comes through the future, not as a throw of the read call.
  r.readsOf("w").at(0).set_error(std::make_exception_ptr(std::runtime_error("locked")));
  r.readsOf("c").at(0).set_error(std::make_exception_ptr(std::runtime_error("locked")));
  // These figures need no stored text: the host is that of previewEndpoint without its port 51820.
  const std::optional<EndpointSummary> wgSummary = r.cache.summaryFor(wg);
  ASSERT_TRUE(wgSummary.has_value());
  EXPECT_EQ(wgSummary->cipher, "ChaCha20-Poly1305");
  EXPECT_EQ(wgSummary->location, "vpn.example.com");
  EXPECT_EQ(wgSummary->mtu, 1420);
  EXPECT_EQ(r.cache.summaryFor(clash), EndpointSummary{});
  EXPECT_EQ(r.cache.proxyCountFor(clash), std::nullopt);
  // Without a text there is no record to hold a country or a count, so neither is started.
  EXPECT_EQ(r.cache.lookupsStarted(), 0);
  EXPECT_EQ(r.cache.countsStarted(), 0);
  // A failed read is not retried on every rebuild.
  EXPECT_EQ(r.cache.readsStarted(), 2);
}

}  // namespace
}  // namespace vexo::app::tunnels::screens
