/*
 * Runs the refresh with a scripted fetcher in place of real downloads and checks the count, the
 * error text, the log lines and the order of the visits. ScriptedFetcher decides by URL which
 * sources fail and records each source it is asked for. The last test puts preset loaders in front
 * of it to check which sources are chosen.
 */
#include "core/source_fetch/refresh.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>

#include "base/log/log.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::core::source_fetch {
namespace {

namespace asio = boost::asio;
using engine::test_support::run;
using records::WgError;

// Answers each URL as the table says (success when absent) and records the
// order of the visits.
struct ScriptedFetcher {
  // The key is the full URL with its query, just as it stands in the SourceRef.
  std::map<std::string, WgError> failures;
  // Shared by pointer because the fetcher is copied and moved on its way into the refresh; every
  // copy still adds to the one list the test reads.
  std::shared_ptr<std::vector<SourceRef>> visited = std::make_shared<std::vector<SourceRef>>();

  SourceFetcher fetcher() const {
    // The failures are copied when fetcher() is called, so a test has to script them first. The
    // visit is noted at the call, before the answer is awaited.
    return [failures = failures, visited = visited](const SourceRef& source) {
      visited->push_back(source);
      // A default-made value means success, which is what a URL outside the table gets.
      std::expected<void, WgError> answer;
      if (auto it = failures.find(source.url); it != failures.end()) answer = std::unexpected(it->second);
      return answer_now(std::move(answer));
    };
  }
  // The answer is a parameter by value, so the coroutine owns it and needs nothing from the lambda
  // that called it.
  static asio::awaitable<std::expected<void, WgError>> answer_now(std::expected<void, WgError> answer) {
    co_return answer;
  }
};

// The first URL carries a token so that the error text can be checked for leaking it.
const std::vector<SourceRef> kThree = {
    {"https://geo.test/geoip.mmdb?token=secret", SourceRole::Geoip},
    {"https://geo.test/geosite.dat", SourceRole::Geosite},
    {"https://lists.test/ads.txt", SourceRole::List},
};

// The first and last sources fail and the middle one succeeds, so the refresh has to go on after a
// failure and still return 1.
TEST(RefreshSources, SomeFailuresStillSucceed) {
  ScriptedFetcher script;
  script.failures.emplace(kThree[0].url, WgError::GeoFetch("GET returned 503 Service Unavailable"));
  script.failures.emplace(kThree[2].url, WgError::GeoCorrupt("over the 8388608-byte limit"));
  log::CaptureSink sink;
  auto refreshed = run(refresh_sources_now(kThree, script.fetcher()));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(*refreshed, 1u);
  // The failed sources count as visited too, and the order is that of the input.
  EXPECT_EQ(*script.visited, kThree);
  std::size_t failed_lines = 0;
  std::optional<std::string> failed_field;
  for (const auto& e : sink.events()) {
    // The comparison adds 1 or 0, which counts the matching lines.
    failed_lines += e.message == "refresh_all: source failed (continuing)";
    if (e.message != "refresh_all complete") continue;
    for (const auto& f : e.fields) {
      if (f.key == "failed") failed_field = f.value;
    }
  }
  EXPECT_EQ(failed_lines, 2u);
  // 3 sources less 1 success. If the field were missing, the optional would stay empty and the
  // comparison would fail.
  EXPECT_EQ(failed_field, "2");
}

TEST(RefreshSources, EveryFailureListed) {
  // Leaves out the list source, so both remaining sources are scripted to fail.
  const std::vector<SourceRef> two(kThree.begin(), kThree.begin() + 2);
  ScriptedFetcher script;
  script.failures.emplace(two[0].url, WgError::GeoFetch("GET returned 503 Service Unavailable"));
  script.failures.emplace(two[1].url, WgError::GeoCorrupt("not a geosite file: empty or wrong format (12 bytes)"));
  log::CaptureSink sink;
  auto refreshed = run(refresh_sources_now(two, script.fetcher()));
  ASSERT_FALSE(refreshed);
  // The summary is logged even when nothing succeeded.
  EXPECT_TRUE(sink.contains("refresh_all complete"));
  EXPECT_EQ(refreshed.error().kind(), records::WgErrorKind::GeoFetch);
  // The escaped bytes are the UTF-8 ellipsis of a shortened URL. Both sources shorten to the same
  // text, so only the errors tell the two lines apart.
  const std::string expected =
      "all 2 geo URL(s) failed:\n"
      "https://geo.test/\xe2\x80\xa6: " +
      WgError::GeoFetch("GET returned 503 Service Unavailable").display() + "\nhttps://geo.test/\xe2\x80\xa6: " +
      WgError::GeoCorrupt("not a geosite file: empty or wrong format (12 bytes)").display();
  EXPECT_EQ(refreshed.error().text(), expected);
  // The token of a source URL never reaches the text.
  EXPECT_EQ(refreshed.error().text().find("secret"), std::string::npos);
}

TEST(RefreshAllGeoCache, StoredPresetsDecideTheSources) {
  // This context is never run. Its executor is only passed along, because the scripted fetcher
  // replaces the one that would use it.
  asio::io_context blocking;
  ScriptedFetcher script;
  // A default-made result holds an empty list, so this means presets that loaded but name nothing.
  // The refresh then returns 0 and no error.
  const geo_cache::PresetLoader none = [] {
    return std::expected<std::vector<geo_cache::PresetRecord>, std::string>();
  };
  EXPECT_EQ(run(refresh_all_geo_cache(blocking.get_executor(), none, script.fetcher())), 0u);

  const geo_cache::PresetLoader broken = [] {
    return std::expected<std::vector<geo_cache::PresetRecord>, std::string>(std::unexpected("unreadable"));
  };
  auto failed = run(refresh_all_geo_cache(blocking.get_executor(), broken, script.fetcher()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), WgError::PresetParse("list: unreadable"));

  geo_cache::PresetRecord p;
  p.name = "p";
  p.geoip_url = "https://geo.test/geoip.mmdb";
  p.geosite_url = "https://geo.test/geosite.dat";
  // With the two URLs above, this one rule makes three sources; the rule's URL becomes a List
  // source and is visited last.
  p.rules = {{"https://lists.test/ads.txt", records::RuleAction::Block}};
  const geo_cache::PresetLoader one = [p] {
    return std::expected<std::vector<geo_cache::PresetRecord>, std::string>({p});
  };
  EXPECT_EQ(run(refresh_all_geo_cache(blocking.get_executor(), one, script.fetcher())), 3u);
  // The same script served all three refreshes, so a size of 3 also shows that the first two
  // fetched nothing.
  ASSERT_EQ(script.visited->size(), 3u);
  EXPECT_EQ(script.visited->back(), (SourceRef{"https://lists.test/ads.txt", SourceRole::List}));
}

}  // namespace
}  // namespace vexo::core::source_fetch
