#include "core/source_fetch/source_fetch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/geo_cache/geo_cache.hpp"

namespace vexo::core::source_fetch {
namespace {

namespace asio = boost::asio;

template <class T>
T run_fetch(asio::awaitable<T> task) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return done.get();
}

PresetGeoLoader presets_with(std::string geosite) {
  return [geosite]() -> std::expected<std::vector<PresetGeoUrls>, std::string> {
    return std::vector<PresetGeoUrls>{{"https://g.example/c.mmdb", geosite, std::nullopt}};
  };
}

// Every refusal comes before any request: none of these hosts exists.
TEST(DownloadSource, RefusesBeforeAnyRequest) {
  asio::io_context pool;
  const auto db = geo_cache::geo_endpoints().country_database_url;
  struct Case {
    const char* name;
    std::string url;
    SourceRole role;
    PresetGeoLoader presets;
    records::WgErrorKind kind;
    std::string text;
  };
  const PresetGeoLoader failing = []() -> std::expected<std::vector<PresetGeoUrls>, std::string> {
    return std::unexpected(std::string("broken folder"));
  };
  const std::vector<Case> cases = {
      {"country database, geo role", " " + db + " ", SourceRole::Geoip, presets_with("x"),
       records::WgErrorKind::GeoFetch, "the db-ip geoip is refreshed by its own service, not downloaded here"},
      {"country database, list role", db, SourceRole::List, presets_with("x"), records::WgErrorKind::GeoFetch,
       "the db-ip geoip is refreshed by its own service, not downloaded here"},
      {"plain-HTTP list", "http://l.invalid/list.txt", SourceRole::List, presets_with("x"),
       records::WgErrorKind::PresetEntryInvalid, "list URL must be https"},
      {"list with credentials", "https://u:p@l.invalid/list.txt", SourceRole::List, presets_with("x"),
       records::WgErrorKind::PresetEntryInvalid, "list URL must not carry credentials"},
      {"a preset's geosite as a list", "https://g.invalid/geosite.dat", SourceRole::List,
       presets_with("https://g.invalid/geosite.dat"), records::WgErrorKind::PresetEntryInvalid,
       "the URL is a geo file of a stored preset, not a list: the cache keeps one file per URL"},
      {"presets unreadable", "https://l.invalid/list.txt", SourceRole::List, failing,
       records::WgErrorKind::PresetParse, "list: broken folder"},
      {"not a list URL", "geosite:cn", SourceRole::List, presets_with("x"), records::WgErrorKind::PresetEntryInvalid,
       "not a list URL"},
  };
  for (const auto& c : cases) {
    auto done = run_fetch(download_source(pool.get_executor(), c.url, c.role, std::nullopt, c.presets));
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().kind(), c.kind) << c.name;
    EXPECT_EQ(done.error().text(), c.text) << c.name;
  }
  auto list_to_geo = run_fetch(download_geo_file(pool.get_executor(), "https://g.invalid/x", SourceRole::List, {}));
  ASSERT_FALSE(list_to_geo);
  EXPECT_EQ(list_to_geo.error().text(), "a list is not a geo file: lists are downloaded as lists");
  auto no_port = run_fetch(fetch_rule_list_once("https://l.invalid/x", std::uint16_t{0}, false));
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().error.text(), "no local proxy port");
  EXPECT_FALSE(no_port.error().retryable);
}

}  // namespace
}  // namespace vexo::core::source_fetch
