// The assembly's geosite step: a configuration with GEOSITE rules gets its
// data file read and decoded, and its rules route by it.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "engine/app/profile/cache_store.hpp"
#include "engine/app/router/test_support.hpp"
#include "engine/services/geosite/geosite_test_support.hpp"
#include "engine/services/http/http_test_support.hpp"
#include "engine/lib/components.hpp"
#include "engine/lib/load.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::lib {
namespace {

namespace asio = boost::asio;

// The directory is emptied before use, so a geosite.dat left by an earlier run can't stand in for
// the one a test writes or expects to be absent. Each test needs its own name, because a second
// call with the same name wipes the first one's files.
std::filesystem::path fresh_dir(const std::string& name) {
  const char* base = std::getenv("VEXO_TEST_TMP");
  auto dir = std::filesystem::path(base ? base : ::testing::TempDir()) / ("engine_lib_geosite_" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// `extra` lands between two top-level keys, so it must be whole lines, each ending in a newline.
// The doubled braces are fmt escapes for the single braces of YAML.
std::string config_with(std::string_view extra) {
  return fmt::format(
      "mode: rule\n{}proxy-groups:\n  - {{name: ALT, type: select, proxies: [DIRECT]}}\n"
      "rules:\n  - GEOSITE,ads,REJECT\n  - GEOSITE,!ads@mark,ALT\n  - MATCH,DIRECT\n",
      extra);
}

// The target of each host, through the assembled router.
std::expected<std::vector<std::string>, EngineError> routes(const std::string& text, std::filesystem::path dir,
                                                            std::vector<std::string> hosts) {
  auto loaded = lib::load_config(config::ConfigText{text});
  if (!loaded) return std::unexpected(loaded.error());
  return test_support::run(
      [](config::InternalConfig config, std::filesystem::path dir,
         std::vector<std::string> hosts) -> asio::awaitable<std::expected<std::vector<std::string>, EngineError>> {
        // The configuration, directory and hosts come in as parameters, not captures, so they live
        // in the coroutine's own frame across every suspension.
        auto set = co_await create_components(std::move(config), std::move(dir));
        if (!set) co_return std::unexpected(set.error());
        std::vector<std::string> targets;
        for (const std::string& host : hosts) {
          auto session = router::testing::to_name(host);
          auto answer = co_await set->router->match_route(session);
          targets.emplace_back(answer.target);
        }
        co_await set->cache_store->close();
        co_return targets;
      }(std::move(*loaded), std::move(dir), std::move(hosts)));
}

TEST(GeositeStep, RulesRouteByTheDataFile) {
  using namespace geosite;
  GeoSiteList list;
  // The category is stored as "ADS" while the rules ask for "ads", so the lookup has to bridge the
  // case. Only the ads.example entry carries "mark", which makes ads@mark a subset of ads.
  list.entry.push_back({"ADS",
                        {{0, "tracker", {}},
                         {1, "^banner[0-9]+\\.example$", {}},
                         {2, "ads.example", {{"mark", true}}},
                         {3, "exact.example", {}}}});
  auto dir = fresh_dir("routes");
  http::test::write_file(dir / "geosite.dat", test::encode(list));
  // The address is never asked: the file is there and nothing forces it.
  const std::string text = config_with("geosite: geosite.dat\ngeosite-download-url: http://127.0.0.1:9/x.dat\n");
  auto targets = routes(text, dir,
                        {"x.ads.example", "ads.example", "mytracker.net", "banner7.example", "exact.example",
                         "sub.exact.example", "other.example"});
  ASSERT_TRUE(targets) << targets.error().display();
  // The first five hosts each hit an ads entry. sub.exact.example does not, since type 3 takes the
  // whole name only, whereas type 2 also takes x.ads.example. Both misses lie outside ads@mark
  // too, so the negated rule sends them to ALT and neither gets as far as MATCH.
  const std::vector<std::string> want = {"REJECT", "REJECT", "REJECT", "REJECT", "REJECT", "ALT", "ALT"};
  EXPECT_EQ(*targets, want);
}

// The three cases share one directory and their order matters: the download is tried only while
// geosite.dat is absent, so that case runs before the file is written.
TEST(GeositeStep, FailuresEndTheAssembly) {
  auto dir = fresh_dir("failures");
  asio::io_context io;
  // Port 0 lets the system pick a free port. It is read before the close, and afterwards nothing
  // listens there, so the download fails without leaving the machine.
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto dead = closed.local_endpoint().port();
  closed.close();
  const std::string url = fmt::format("geosite-download-url: http://127.0.0.1:{}/geosite.dat\n", dead);

  auto missing = routes(config_with("geosite: geosite.dat\n" + url), dir, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("invalid config: geosite download failed: "))
      << missing.error().display();
  EXPECT_FALSE(std::filesystem::exists(dir / "geosite.dat"));

  // The second byte, 0x7f, announces 127 bytes and none follow. The file exists, so the error
  // comes from decoding even though the dead address is still configured.
  http::test::write_file(dir / "geosite.dat", "\x0a\x7f");
  auto damaged = routes(config_with("geosite: geosite.dat\n" + url), dir, {});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().display(),
            "invalid config: geosite decode failed: GeoSiteList.entry: length 127 past the end of the data");

  // An unknown category names itself.
  http::test::write_file(dir / "geosite.dat", "");
  auto unknown = routes(config_with("geosite: geosite.dat\n"), dir, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "invalid config: geosite matcher, country code ads not found");
}

}  // namespace
}  // namespace vexo::engine::lib
