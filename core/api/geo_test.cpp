// The geo and rule-list functions through the function table, over a state
// folder the tests fill: the texts of their refusals and failures, the
// freshness of a preset's sources, the facts of a stored list, the
// clean-ups, the stored country database and the UI's in-memory one.
// Downloads go only to closed loopback ports.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/api/state_test_support.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/bridge/bridge_contract.hpp"
#include "core/bridge/wire.hpp"
#include "core/bridge/wire_types.hpp"
#include "core/geo_cache/geo_cache.hpp"
#include "core/geo_country/country_db.hpp"
#include "core/preset/storage.hpp"
#include "core/rule_set/normalize.hpp"
#include "core/source_fetch/source_fetch.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/services/geosite/geosite_test_support.hpp"
#include "engine/testing/mmdb_writer.hpp"
#include "engine/testing/nginx_peer.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::bridge {
namespace {

namespace fs = std::filesystem;
namespace gc = core::geo_cache;
using namespace std::chrono_literals;

const FunctionEntry& geo_entry(std::string_view name) {
  for (const auto& e : api_functions())
    if (e.name == name) return e;
  throw std::runtime_error("no entry " + std::string(name));
}

// Decodes `args` for the named function and runs it in its mode: the reply.
Bytes geo_call(std::string_view name, const Bytes& args = {}) {
  const auto& e = geo_entry(name);
  WireReader reader(args);
  Work work = e.decode(reader);
  if (e.mode == Mode::Async) return engine::test_support::run(work.run_async());
  return work.run();
}

struct GeoArgs {
  WireWriter w;
  GeoArgs& text(std::string_view s) { return w.write_text(s), *this; }
  GeoArgs& role(SourceRole r) { return w.write_enum(static_cast<std::int32_t>(r)), *this; }
  GeoArgs& port(std::optional<std::uint16_t> p) {
    w.write_optional(p, [](WireWriter& out, std::uint16_t v) { out.write_u16(v); });
    return *this;
  }
  GeoArgs& bytes(std::string_view b) {
    w.write_bytes({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
    return *this;
  }
  Bytes take() { return w.take(); }
};

// A success reply's value.
template <class T>
T value_of(const Bytes& reply) {
  WireReader r(reply);
  EXPECT_EQ(r.read_u8(), static_cast<std::uint8_t>(ReplyTag::Success));
  return wire_read<T>(r);
}

// A WgError reply of a one-text case: the case and its text.
std::pair<core::records::WgErrorKind, std::string> error_of(const Bytes& reply) {
  WireReader r(reply);
  EXPECT_EQ(r.read_u8(), static_cast<std::uint8_t>(ReplyTag::Error));
  const auto kind = static_cast<core::records::WgErrorKind>(r.read_i32());
  return {kind, r.read_text()};
}

using Kind = core::records::WgErrorKind;

// A fresh state folder per test, downloads without pauses and the geo
// endpoints at their defaults.
class GeoApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = core::api::testing::fresh_api_state_base();
    gc::set_geo_endpoints(gc::default_geo_endpoints());
    auto limits = core::source_fetch::default_fetch_limits();
    limits.retry_pause = 0ms;
    core::source_fetch::set_fetch_limits(limits);
    core::geo_country::unload_country_db();
  }
  void TearDown() override {
    core::source_fetch::set_fetch_limits(core::source_fetch::default_fetch_limits());
    core::geo_country::unload_country_db();
  }
  static gc::PresetRecord preset(std::string name, std::string geoip, std::string geosite,
                                 std::vector<std::string> entries) {
    gc::PresetRecord p;
    p.name = std::move(name);
    p.geoip_url = std::move(geoip);
    p.geosite_url = std::move(geosite);
    for (auto& e : entries) p.rules.push_back({std::move(e), core::records::RuleAction::Proxy});
    return p;
  }
  static void store(const gc::PresetRecord& p) { ASSERT_TRUE(core::preset::save_preset_file(p)); }
  static fs::path slot(std::string_view url) { return *gc::cache_slot_path(url); }
  // A cached file for `url` fetched `age` ago.
  static void cache(std::string_view url, std::string_view bytes, std::chrono::seconds age) {
    fs::create_directories(slot(url).parent_path());
    platform::testing::write_test_file(slot(url), bytes);
    gc::write_fetch_record(url, slot(url), gc::Clock::now() - age);
  }
  static std::string stored_list(std::uint64_t rules, std::uint64_t dropped) {
    std::string text;
    rule_set::write_rule_set_header(text, rules, dropped, rule_set::RuleSetBehavior::Domain);
    for (std::uint64_t i = 0; i < rules; ++i) text += fmt::format("\nsite{}.test", i);
    return text + "\n";
  }
  // An address nothing listens on.
  static std::string closed(std::string_view path) {
    return fmt::format("http://127.0.0.1:{}/{}", engine::test_support::free_loopback_port(), path);
  }
  fs::path base_;
};

TEST_F(GeoApiTest, NothingStoredAnswersEmpty) {
  EXPECT_EQ(value_of<std::uint64_t>(geo_call("refresh_all_geo_cache")), 0u);
  EXPECT_EQ(value_of<std::vector<std::string>>(geo_call("referenced_source_urls")), std::vector<std::string>{});
  EXPECT_EQ(value_of<std::uint64_t>(geo_call("clean_unused_geo_cache")), 0u);
  EXPECT_EQ(value_of<std::uint64_t>(geo_call("clean_retired_geo_slots")), 0u);
  // Never downloaded: absent, not an error.
  EXPECT_EQ(
      value_of<std::optional<RuleSetInfo>>(geo_call("rule_set_info", GeoArgs{}.text("https://l.test/a.txt").take())),
      std::nullopt);
  EXPECT_EQ(error_of(geo_call("stale_sources", GeoArgs{}.text("home").take())),
            std::pair(Kind::PresetParse, std::string("preset home not found")));
}

TEST_F(GeoApiTest, UnreadablePresetsAreListErrors) {
  // A file where the presets folder belongs: the folder cannot be listed.
  const auto dir = *core::preset::presets_dir();
  fs::create_directories(dir.parent_path());
  platform::testing::write_test_file(dir, "not a folder");
  struct Case {
    const char* function;
    Bytes args;
  };
  const Case cases[] = {
      {"refresh_all_geo_cache", {}},
      {"download_source", GeoArgs{}.text("https://l.test/a.txt").role(SourceRole::List).port(std::nullopt).take()},
      {"stale_sources", GeoArgs{}.text("home").take()},
      {"clean_unused_geo_cache", {}},
      {"clean_retired_geo_slots", {}},
      {"referenced_source_urls", {}},
  };
  for (const auto& c : cases) {
    const auto [kind, text] = error_of(geo_call(c.function, c.args));
    EXPECT_EQ(kind, Kind::PresetParse) << c.function;
    EXPECT_TRUE(text.starts_with("list: ") && text.size() > 6) << c.function << ": " << text;
  }
}

TEST_F(GeoApiTest, DownloadRefusalsAndTheirTexts) {
  store(preset("home", "http://127.0.0.1:9/c.mmdb", "http://127.0.0.1:9/site.dat", {"https://l.test/a.txt"}));
  const std::string db = gc::default_geo_endpoints().country_database_url;
  const std::string db_text = "the db-ip geoip is refreshed by its own service, not downloaded here";
  struct Case {
    std::string url;
    SourceRole role;
    std::optional<std::uint16_t> port;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {db, SourceRole::Geoip, std::nullopt, Kind::GeoFetch, db_text},
      {" " + db + "\n", SourceRole::Geosite, 7890, Kind::GeoFetch, db_text},
      {db, SourceRole::List, 7890, Kind::GeoFetch, db_text},
      {db, SourceRole::GeoipDat, std::nullopt, Kind::GeoFetch, db_text},
      {"geosite:cn", SourceRole::List, std::nullopt, Kind::PresetEntryInvalid, "not a list URL"},
      {"http://l.test/a.txt", SourceRole::List, std::nullopt, Kind::PresetEntryInvalid, "list URL must be https"},
  };
  for (const auto& c : cases) {
    const auto reply = geo_call("download_source", GeoArgs{}.text(c.url).role(c.role).port(c.port).take());
    EXPECT_EQ(error_of(reply), std::pair(c.kind, c.text)) << c.url;
  }
  // A list at a stored preset's geo file (https so that it is a list URL).
  store(preset("office", "https://geo.test/c.mmdb", "https://geo.test/site.dat", {}));
  EXPECT_EQ(
      error_of(geo_call("download_source",
                        GeoArgs{}.text("https://geo.test/site.dat").role(SourceRole::List).port(std::nullopt).take())),
      std::pair(Kind::PresetEntryInvalid,
                std::string("the URL is a geo file of a stored preset, not a list: the cache keeps one file per URL")));
}

TEST_F(GeoApiTest, RefreshWhereEverySourceFailsListsEachFailure) {
  const std::string geoip = closed("c.mmdb");
  const std::string geosite = closed("site.dat");
  const std::string list = fmt::format("https://127.0.0.1:{}/a.txt", engine::test_support::free_loopback_port());
  store(preset("home", geoip, geosite, {list}));
  const auto [kind, text] = error_of(geo_call("refresh_all_geo_cache"));
  EXPECT_EQ(kind, Kind::GeoFetch);
  ASSERT_TRUE(text.starts_with("all 3 geo URL(s) failed:\n")) << text;
  const std::string lines = text.substr(std::string_view("all 3 geo URL(s) failed:\n").size());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  // Each line names its source by scheme and host only.
  for (const std::string& url : {geoip, geosite, list}) {
    const std::string shown = url.substr(0, url.find(':', 6)) + "/…: ";
    EXPECT_NE(lines.find(shown), std::string::npos) << shown << " in " << lines;
  }
  EXPECT_EQ(lines.find("c.mmdb"), std::string::npos);
  EXPECT_EQ(lines.find("a.txt"), std::string::npos);
  // The one download of a closed port fails with the download's error.
  const auto [one_kind, one_text] = error_of(
      geo_call("download_source", GeoArgs{}.text(geoip).role(SourceRole::Geoip).port(std::nullopt).take()));
  EXPECT_EQ(one_kind, Kind::GeoFetch) << one_text;
}

// A refresh against nginx-light: the two geo files arrive, the one list
// (nothing listens there) fails and is only logged; the count is 2.
TEST_F(GeoApiTest, RefreshCountsTheSourcesFetched) {
  fs::create_directories(base_ / "nginx-peer");
  engine::test_support::Nginx nginx(base_ / "nginx-peer");
  if (auto started = nginx.start(); !started) GTEST_SKIP() << started.error();
  namespace gs = engine::geosite::test;
  nginx.serve("c.mmdb", engine::test_support::build_mmdb({{"10.0.0.0/8", "RU"}}));
  nginx.serve("site.dat", gs::file_with_domains("ADS", {gs::varint_field(1, 2) + gs::len_field(2, "ads.test")}));
  const std::string list = fmt::format("https://127.0.0.1:{}/a.txt", engine::test_support::free_loopback_port());
  store(preset("home", nginx.http("c.mmdb"), nginx.http("site.dat"), {"geosite:ads", list}));

  EXPECT_EQ(value_of<std::uint64_t>(geo_call("refresh_all_geo_cache")), 2u);
  EXPECT_EQ(value_of<std::vector<StaleSource>>(geo_call("stale_sources", GeoArgs{}.text("home").take())),
            (std::vector<StaleSource>{{list, SourceRole::List, true}}));
  // One source again, directly.
  const Bytes again = geo_call(
      "download_source", GeoArgs{}.text(nginx.http("site.dat")).role(SourceRole::Geosite).port(std::nullopt).take());
  EXPECT_EQ(again, (Bytes{0})) << nginx.error_log();
}

TEST_F(GeoApiTest, StaleSourcesMissingFirstThenOld) {
  const std::string geoip = "https://geo.test/c.mmdb";
  const std::string geosite = "https://geo.test/site.dat";
  const std::string old_list = "https://l.test/old.txt";
  const std::string fresh_list = "https://l.test/fresh.txt";
  const std::string gone_list = "https://l.test/gone.txt";
  store(preset("home", geoip, geosite, {old_list, fresh_list, gone_list}));
  // The geoip file is six days old: within its week.
  cache(geoip, engine::test_support::build_mmdb({{"10.0.0.0/8", "RU"}}), 6 * 24h);
  cache(old_list, stored_list(1, 0), 25h);
  cache(fresh_list, stored_list(1, 0), 1h);
  const auto got = value_of<std::vector<StaleSource>>(geo_call("stale_sources", GeoArgs{}.text("home").take()));
  const std::vector<StaleSource> expected = {{gone_list, SourceRole::List, true}, {old_list, SourceRole::List, false}};
  EXPECT_EQ(got, expected);
}

TEST_F(GeoApiTest, RuleSetInfoOfAStoredList) {
  const std::string list = "https://l.test/ads.txt";
  const std::string text = stored_list(3, 2);
  cache(list, text, 0s);
  const auto got = value_of<std::optional<RuleSetInfo>>(geo_call("rule_set_info", GeoArgs{}.text(list).take()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->format, "text");
  EXPECT_EQ(got->behavior, "domain");
  EXPECT_EQ(got->rules, 3u);
  EXPECT_EQ(got->dropped, 2u);
  EXPECT_EQ(got->size, text.size());
  ASSERT_TRUE(got->fetched_at);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(gc::Clock::now().time_since_epoch()).count();
  EXPECT_LE(*got->fetched_at, static_cast<std::uint64_t>(now));
  // A file whose header cannot be read is absent too.
  cache("https://l.test/broken.txt", "no header here\n", 0s);
  EXPECT_EQ(value_of<std::optional<RuleSetInfo>>(
                geo_call("rule_set_info", GeoArgs{}.text("https://l.test/broken.txt").take())),
            std::nullopt);
}

TEST_F(GeoApiTest, ReferencedUrlsAndCleanUps) {
  const std::string list = "https://l.test/ads.txt";
  store(preset("home", "https://geo.test/c.mmdb", "https://geo.test/site.dat", {list, "geosite:ads"}));
  auto home = preset("work", "https://geo.test/c.mmdb", "https://geo.test/site.dat", {});
  home.geoip_dat_url = "  https://geo.test/ip.dat  ";
  store(home);
  EXPECT_EQ(value_of<std::vector<std::string>>(geo_call("referenced_source_urls")),
            (std::vector<std::string>{"https://geo.test/c.mmdb", "https://geo.test/ip.dat", "https://geo.test/site.dat",
                                      list}));
  cache(list, stored_list(1, 0), 0s);
  cache("https://l.test/unused.txt", stored_list(1, 0), 0s);
  EXPECT_EQ(value_of<std::uint64_t>(geo_call("clean_unused_geo_cache")), 1u);
  EXPECT_TRUE(fs::exists(slot(list)));
  EXPECT_FALSE(fs::exists(slot("https://l.test/unused.txt")));
  EXPECT_EQ(value_of<std::uint64_t>(geo_call("clean_retired_geo_slots")), 0u);
}

TEST_F(GeoApiTest, StoredCountryDatabase) {
  const auto garbage = error_of(geo_call("store_dbip_geoip", GeoArgs{}.bytes("not a database").take()));
  EXPECT_EQ(garbage.first, Kind::GeoCorrupt) << garbage.second;
  const std::string db = engine::test_support::build_mmdb({{"10.0.0.0/8", "RU"}});
  EXPECT_EQ(value_of<std::uint64_t>(geo_call("store_dbip_geoip", GeoArgs{}.bytes(db).take())), db.size());
  EXPECT_EQ(platform::testing::read_test_file(slot(gc::default_geo_endpoints().country_database_url)), db);
}

TEST_F(GeoApiTest, InMemoryCountryDatabase) {
  EXPECT_FALSE(value_of<bool>(geo_call("geo_is_loaded")));
  EXPECT_EQ(value_of<std::uint64_t>(geo_call("geo_db_byte_len")), 0u);
  EXPECT_EQ(value_of<std::optional<CountryInfo>>(geo_call("geo_lookup_country", GeoArgs{}.text("10.0.0.1").take())),
            std::nullopt);

  const std::string db = engine::test_support::build_mmdb(
      {{"10.0.0.0/8", "RU", {}, {}, "Russia"}, {"11.0.0.0/8", "FI"}});
  EXPECT_EQ(value_of<std::uint64_t>(geo_call("geo_load_db", GeoArgs{}.bytes(db).take())), db.size());
  EXPECT_TRUE(value_of<bool>(geo_call("geo_is_loaded")));
  EXPECT_EQ(value_of<std::uint64_t>(geo_call("geo_db_byte_len")), db.size());

  struct Case {
    const char* address;
    std::optional<CountryInfo> info;
  };
  const Case cases[] = {
      {"10.0.0.1", CountryInfo{"RU", "Russia", std::nullopt}},
      {"11.0.0.1", CountryInfo{"FI", "FI", std::nullopt}},
      {" 10.0.0.1", std::nullopt},
      {"2001:db8::1", std::nullopt},  // an IPv4-only database
      {"8.8.8.8", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_of<std::optional<CountryInfo>>(geo_call("geo_lookup_country", GeoArgs{}.text(c.address).take())),
              c.info)
        << c.address;
  }

  // Refused loads fail with a text and keep the first database.
  struct Bad {
    std::string bytes;
    std::string prefix;
  };
  const Bad bad[] = {{"", "mmdb bytes were empty"}, {"not a database", "mmdb parse error: "}};
  for (const auto& b : bad) {
    const Bytes reply = geo_call("geo_load_db", GeoArgs{}.bytes(b.bytes).take());
    WireReader r(reply);
    EXPECT_EQ(r.read_u8(), static_cast<std::uint8_t>(ReplyTag::Error));
    EXPECT_TRUE(r.read_text().starts_with(b.prefix)) << b.prefix;
  }
  EXPECT_EQ(value_of<std::uint64_t>(geo_call("geo_db_byte_len")), db.size());
  EXPECT_EQ(value_of<std::optional<CountryInfo>>(geo_call("geo_lookup_country", GeoArgs{}.text("10.0.0.1").take())),
            (CountryInfo{"RU", "Russia", std::nullopt}));
}

}  // namespace
}  // namespace vexo::bridge
