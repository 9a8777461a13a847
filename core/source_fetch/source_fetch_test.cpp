/*
 * Tests the downloads at three levels: refusals that need no network, attempts against a scripted
 * loopback HTTPS server with or without an in-process engine, and files of real size from nginx.
 * The tests judge by the returned error, the slot's content, the requests the server counted and
 * the captured log events. Server and engine are started once and shared by the fixture's tests,
 * while the state folder is new for each test. The fetch limits and the state base belong to the
 * whole process, so tests set what they need and put the limits back.
 */
#include "core/source_fetch/source_fetch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/geo_cache/geo_cache.hpp"
#include "core/http/http_test_support.hpp"
#include "base/log/log.hpp"
#include "base/log/log_test_support.hpp"
#include "core/records/state_dir.hpp"
#include "engine/lib/engine.hpp"
#include "engine/lib/load.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/services/geosite/geosite_test_support.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/nginx_peer.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::core::source_fetch {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using engine::test_support::run;

// The engine loads the system trust store once per process: the test CA
// goes into it before any test builds a client.
class TestCaFirst : public ::testing::Environment {
 public:
  // The result is dropped here; a missing CA is noticed later, where the tests ask for it again
  // and skip themselves.
  void SetUp() override { (void)http::test::system_test_ca(); }
};
// Registered while statics are initialised, before the tests run. GoogleTest takes ownership of
// the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kTestCaFirst = ::testing::AddGlobalTestEnvironment(new TestCaFirst);

// A loader with one preset whose geosite URL the test chooses; a list at that URL must be refused.
PresetGeoLoader presets_with(std::string geosite) {
  return [geosite]() -> std::expected<std::vector<PresetGeoUrls>, std::string> {
    return std::vector<PresetGeoUrls>{{"https://g.example/c.mmdb", geosite, std::nullopt}};
  };
}

// Every refusal comes before any request: none of these hosts exists.
TEST(DownloadSource, RefusesBeforeAnyRequest) {
  // This context is never run, so a case that handed work to the blocking executor would get no
  // answer from it.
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
  // The first case puts spaces around the URL to cover the trimming. The texts are compared in
  // full, which also shows which of the checks refused: the country database as a list, for
  // instance, stops before the list URL check.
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
      {"presets unreadable", "https://l.invalid/list.txt", SourceRole::List, failing, records::WgErrorKind::PresetParse,
       "list: broken folder"},
      {"not a list URL", "geosite:cn", SourceRole::List, presets_with("x"), records::WgErrorKind::PresetEntryInvalid,
       "not a list URL"},
  };
  for (const auto& c : cases) {
    // A new sink for each case, so the count below covers that case alone.
    log::CaptureSink logs;
    auto done = run(download_source(pool.get_executor(), c.url, c.role, std::nullopt, c.presets));
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().kind(), c.kind) << c.name;
    EXPECT_EQ(done.error().text(), c.text) << c.name;
    // A refusal is logged as a failure of its kind of source, once.
    const std::string_view logged = c.role == SourceRole::List ? "download_rule_set: list failed"
                                                               : "download_source: geo file failed";
    std::size_t lines = 0;
    for (const auto& e : logs.events()) lines += e.message == logged;
    EXPECT_EQ(lines, 1u) << c.name;
  }
  // download_source never sends a list to this function, so its guard is reached only by a direct
  // call.
  auto list_to_geo = run(download_geo_file(pool.get_executor(), "https://g.invalid/x", SourceRole::List, {}));
  ASSERT_FALSE(list_to_geo);
  EXPECT_EQ(list_to_geo.error().text(), "a list is not a geo file: lists are downloaded as lists");
  // Port 0 is a port that was given and differs from nullopt. For a list the failure is final,
  // hence the check of retryable.
  auto no_port = run(fetch_rule_list_once("https://l.invalid/x", std::uint16_t{0}, false));
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().error.text(), "no local proxy port");
  EXPECT_FALSE(no_port.error().retryable);
}

// Downloads from the loopback HTTPS script server, directly or through an
// in-process engine whose rules send the source 127.0.0.2 through the
// select group "PROXY" (of DIRECT) and everything else DIRECT.
class SourceFetchServer : public ::testing::Test {
 protected:
  // What the fixture's tests share. An entry in skip means no server and skips every test of the
  // fixture; no_engine skips just the tests that need the proxy.
  struct Peers {
    std::unique_ptr<engine::test_support::ScratchDir> dir;
    std::unique_ptr<http::test::ScriptServer> server;
    std::unique_ptr<engine::lib::EngineRuntime> engine;
    std::uint16_t mixed_port = 0;
    std::string skip;       // why the server is missing
    std::string no_engine;  // why the engine is missing
  };

  // Built at the first call and never deleted. An early return leaves a partly filled object with
  // the reason in skip or no_engine, so those have to be looked at before the pointers are used.
  static Peers& peers() {
    static Peers* made = [] {
      auto* p = new Peers;
      p->dir = std::make_unique<engine::test_support::ScratchDir>("source_fetch");
      const auto& ca = http::test::system_test_ca();
      if (!ca) {
        p->skip = ca.error();
        return p;
      }
      p->server = std::make_unique<http::test::ScriptServer>(p->dir->path(), *ca);
      if (auto started = p->server->start(); !started) {
        p->skip = started.error();
        return p;
      }
      // The port is chosen first because it has to stand in the configuration text the engine is
      // started with.
      p->mixed_port = engine::test_support::free_loopback_port();
      // Doubled braces are fmt's way to write single ones. PROXY contains only DIRECT, so both
      // routes reach the same loopback server, and the engine's log is what tells them apart. The
      // source rule stands before MATCH, which would otherwise take every connection.
      const std::string text = fmt::format(
          "mixed-port: {}\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\n"
          "proxy-groups:\n  - {{name: PROXY, type: select, proxies: [DIRECT]}}\n"
          "rules:\n  - SRC-IP-CIDR,127.0.0.2/32,PROXY,no-resolve\n  - MATCH,DIRECT\n",
          p->mixed_port);
      auto loaded = engine::lib::load_config(engine::config::ConfigText{text});
      if (!loaded) {
        p->no_engine = loaded.error().display();
        return p;
      }
      auto started = engine::lib::EngineRuntime::start(std::move(*loaded), p->dir->path() / "engine");
      if (!started) {
        p->no_engine = started.error().display();
        return p;
      }
      p->engine = std::move(*started);
      // The peers are never destroyed, so no destructor would stop the engine; this does it at
      // process exit. made is static, which lets the lambda use it without a capture.
      std::atexit([] {
        if (made && made->engine) made->engine->shutdown();
      });
      return p;
    }();
    return *made;
  }

  void SetUp() override {
    // Skipping in SetUp keeps the test body from running; TearDown still runs and just sets the
    // default limits.
    if (!peers().skip.empty()) GTEST_SKIP() << peers().skip;
    state_ = std::make_unique<engine::test_support::ScratchDir>("source_fetch_state");
    // Must come before any slot path is asked for, since the tests expect their slots under this
    // folder.
    records::set_state_base(state_->path());
    auto limits = default_fetch_limits();
    // Replaces the pause of 1.5 s, so tests with a second attempt do not wait for it.
    limits.retry_pause = std::chrono::milliseconds(1);
    set_fetch_limits(limits);
  }
  // The limits outlive the test, so a small body limit set by one would otherwise apply to the
  // next.
  void TearDown() override { set_fetch_limits(default_fetch_limits()); }

  std::uint16_t engine_port() const { return peers().mixed_port; }
  bool have_engine() const { return peers().engine != nullptr; }
  std::string url(std::string_view path) const { return peers().server->url(path); }

  // How often the server saw `path` (path and query).
  static std::size_t requests_of(std::string_view path) {
    // The server's record covers all tests of the fixture, so a test that counts needs a path no
    // other test asks for. The space before the path makes the match start at its first character:
    // /a/list.txt does not count as /list.txt.
    std::size_t n = 0;
    for (const auto& line : peers().server->requests()) {
      if (line.ends_with(std::string(" ").append(path))) ++n;
    }
    return n;
  }

  // Dereferenced without a check, so the URL must be one that has a slot path.
  static fs::path slot_of(std::string_view url) { return *geo_cache::cache_slot_path(url); }

  // The slot's folder holds no temporary file.
  static bool no_temporaries(const fs::path& slot) {
    // With the error code, a folder that does not exist gives an empty range and counts as holding
    // no temporary file.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(slot.parent_path(), ec)) {
      if (entry.path().extension() == ".tmp") return false;
    }
    return true;
  }

  // Plants earlier content in a slot, so a test can show that a failed download leaves it alone.
  static void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  asio::thread_pool pool_{1};  // the blocking work
  std::unique_ptr<engine::test_support::ScratchDir> state_;
};

// No failure text or log event shows the path or query of a source URL.
void expect_no_secret(const log::CaptureSink& logs, const WgError& error, std::string_view name) {
  // The test URLs carry this token in the path and in the query, so finding it in the error, a
  // message or a field value means that part of the URL got out.
  const std::string_view secret = http::test::kSecretToken;
  EXPECT_EQ(error.display().find(secret), std::string::npos) << name << ": " << error.display();
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find(secret), std::string::npos) << name << ": " << e.message;
    for (const auto& f : e.fields) {
      EXPECT_EQ(f.value.find(secret), std::string::npos) << name << ": " << f.key << "=" << f.value;
    }
  }
}

TEST_F(SourceFetchServer, HtmlGeositeIsCorruptAfterOneAttemptAndKeepsTheOldSlot) {
  // The engine is needed although no request should go through the selected server: only with a
  // port given does the count of one request show that the fallback was refused on account of the
  // error kind.
  if (!have_engine()) GTEST_SKIP() << peers().no_engine;
  log::CaptureSink logs;
  const std::string path = fmt::format("/html/{}?token={}", http::test::kSecretToken, http::test::kSecretToken);
  const std::string source = url(path);
  const fs::path slot = slot_of(source);
  put(slot, "old geosite");
  auto done = run(download_geo_file(pool_.get_executor(), source, SourceRole::Geosite, engine_port()));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), records::WgErrorKind::GeoCorrupt);
  // Only the beginning is compared, as the detail in brackets is not part of what this test fixes.
  EXPECT_TRUE(done.error().text().starts_with("not a geosite file: empty or wrong format (")) << done.error().text();
  // Neither a second direct attempt nor one through the selected server.
  EXPECT_EQ(requests_of(path), 1u);
  EXPECT_EQ(content_of(slot), "old geosite");
  EXPECT_TRUE(no_temporaries(slot));
  expect_no_secret(logs, done.error(), "html geosite");
}

TEST_F(SourceFetchServer, ListAnswering503TwiceIsFetchedThroughTheSelectedServer) {
  if (!have_engine()) GTEST_SKIP() << peers().no_engine;
  log::CaptureSink logs;
  const std::string path = "/flaky/2/503/list.txt";
  const std::string source = url(path);
  auto done = run(download_rule_list(pool_.get_executor(), source, engine_port()));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->rules, 2u);
  // Two direct attempts answered with 503 and the one through the selected server.
  EXPECT_EQ(requests_of(path), 3u);
  EXPECT_NE(content_of(slot_of(source)).find("example.org"), std::string::npos);
  EXPECT_TRUE(geo_cache::read_fetch_record(slot_of(source)).has_value());
  // The engine saw one connection from the bound source and routed it by
  // the source rule; the direct attempts came from elsewhere.
  std::size_t bound = 0;
  // The engine runs in this process, so its own log events reach the same sink.
  for (const auto& e : logs.events()) {
    if (e.message.starts_with("matched [TCP] 127.0.0.2:")) {
      ++bound;
      EXPECT_NE(e.message.find("to target PROXY["), std::string::npos) << e.message;
    }
  }
  EXPECT_EQ(bound, 1u);
  // One warning for each direct attempt. The try through the selected server succeeded and so adds
  // none.
  EXPECT_EQ(log::testing::events_with(logs, "rule list download failed").size(), 2u);
}

TEST_F(SourceFetchServer, ListBodyIsCappedAt8388608Bytes) {
  struct Case {
    std::uint64_t size;
    bool accepted;
  };
  // The limit itself and one byte more, the two sides of the comparison in the read loop.
  for (const Case c : {Case{8388608, true}, Case{8388609, false}}) {
    auto done = run(fetch_rule_list_once(url(fmt::format("/chunked/{}", c.size)), std::nullopt, false));
    ASSERT_EQ(done.has_value(), c.accepted) << c.size;
    if (c.accepted) {
      EXPECT_EQ(done->size(), c.size);
    } else {
      EXPECT_EQ(done.error().error.kind(), records::WgErrorKind::GeoCorrupt);
      EXPECT_EQ(done.error().error.text(), "over the 8388608-byte limit");
      EXPECT_FALSE(done.error().retryable);
    }
  }
}

TEST_F(SourceFetchServer, GeoBodyOverTheLimitKeepsTheOldSlotAndLeavesNoTemporary) {
  auto limits = fetch_limits();
  // Starts from the fixture's limits, so the short pause stays. The path below asks for 100001
  // bytes, one more than allowed.
  limits.geo_body_limit = 100000;
  set_fetch_limits(limits);
  const std::string path = "/chunked/100001";
  const std::string source = url(path);
  const fs::path slot = slot_of(source);
  put(slot, "old geosite");
  auto done = run(download_geo_file(pool_.get_executor(), source, SourceRole::Geosite, std::nullopt));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), records::WgErrorKind::GeoCorrupt);
  EXPECT_EQ(done.error().text(), "over the 100000-byte limit");
  // Going over the limit is final, so there is no second attempt.
  EXPECT_EQ(requests_of(path), 1u);
  EXPECT_EQ(content_of(slot), "old geosite");
  EXPECT_TRUE(no_temporaries(slot));
}

TEST_F(SourceFetchServer, FailuresNameNoPathOrQueryOfTheUrl) {
  const std::string secret(http::test::kSecretToken);
  // A port on which nothing is expected to listen, so the request fails at the connection and the
  // error text comes from the client, not from a reply.
  const std::string closed = fmt::format("https://127.0.0.1:{}/{}?token={}", engine::test_support::free_loopback_port(),
                                         secret, secret);
  struct Case {
    const char* name;
    std::string url;
    SourceRole role;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {"geo status", url(fmt::format("/status/404/{}?token={}", secret, secret)), SourceRole::Geoip,
       "GET returned 404"},
      {"list status", url(fmt::format("/status/403/{}?token={}", secret, secret)), SourceRole::List,
       "GET returned 403"},
      {"geo refused", closed, SourceRole::Geosite, "GET failed: "},
      {"list refused", closed, SourceRole::List, "GET failed: "},
  };
  // No presets at all, so the list check refuses nothing on their account and the presets folder
  // is not read.
  const PresetGeoLoader none = []() -> std::expected<std::vector<PresetGeoUrls>, std::string> {
    return std::vector<PresetGeoUrls>{};
  };
  for (const auto& c : cases) {
    log::CaptureSink logs;
    auto done = run(download_source(pool_.get_executor(), c.url, c.role, std::nullopt, none));
    ASSERT_FALSE(done) << c.name;
    EXPECT_TRUE(done.error().text().starts_with(c.starts)) << c.name << ": " << done.error().text();
    // Without any event the search for the token would pass with nothing to look at.
    EXPECT_FALSE(logs.events().empty()) << c.name;
    expect_no_secret(logs, done.error(), c.name);
  }
}

// Files of the sizes the product really downloads, from nginx over HTTPS,
// on a runtime of several threads as the bridge's: a multi-megabyte
// geosite file, a rule list of about 2 MB, and a list one byte over the
// cap, refused with the cap's error.
TEST(SourceFetchNginx, RealSizeFilesArriveWhole) {
  // Not part of the fixture, so this test looks for the CA, sets the state base and puts the
  // limits back by itself.
  const auto& ca = http::test::system_test_ca();
  if (!ca) GTEST_SKIP() << ca.error();
  engine::test_support::ScratchDir dir("source_fetch_nginx");
  fs::create_directories(dir.path() / "nginx");
  engine::test_support::Nginx nginx(dir.path() / "nginx", *ca);
  if (auto started = nginx.start(); !started) GTEST_SKIP() << started.error();
  engine::test_support::ScratchDir state("source_fetch_nginx_state");
  records::set_state_base(state.path());

  namespace gs = engine::geosite::test;
  std::vector<std::string> domains;
  // The names alone come to about 4.9 million bytes (host-249999.ads.test has 20 characters); the
  // field bytes around them carry the file past the 5242880 checked below.
  for (int i = 0; i < 250000; ++i) {
    domains.push_back(gs::varint_field(1, 2) + gs::len_field(2, fmt::format("host-{}.ads.test", i)));
  }
  const std::string geosite = gs::file_with_domains("ADS", domains);
  ASSERT_GT(geosite.size(), 5u << 20);
  nginx.serve("geosite.dat", geosite);
  // Adds whole lines until the size is reached, so the text may be a little longer than asked and
  // ends with a line break.
  const auto list_of = [](std::size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) text += fmt::format("DOMAIN-SUFFIX,host-{}.example\n", i);
    return text;
  };
  const std::string list = list_of(1900000);
  nginx.serve("list.txt", list);
  std::string over = list_of(8388609);
  // Cuts the text to exactly one byte over the cap. The cut may fall inside a line, so the last
  // byte is made a line break again.
  over.resize(8388609);
  over.back() = '\n';
  nginx.serve("over.txt", over);

  // A stalled body fails within these instead of the product's minutes.
  auto limits = default_fetch_limits();
  limits.geo_total = std::chrono::seconds(40);
  limits.geo_read = std::chrono::seconds(10);
  limits.list_total = std::chrono::seconds(20);
  limits.retry_pause = std::chrono::milliseconds(1);
  set_fetch_limits(limits);
  http::test::ThreadedRuntime runtime;
  asio::thread_pool blocking(1);
  // The later rounds store over slots that are already filled, and the trace names the round in a
  // failure.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto geo = runtime.run(
        download_geo_file(blocking.get_executor(), nginx.https("geosite.dat"), SourceRole::Geosite, std::nullopt));
    ASSERT_TRUE(geo) << geo.error().display();
    EXPECT_EQ(*geo, geosite.size());
    auto stored = runtime.run(download_rule_list(blocking.get_executor(), nginx.https("list.txt"), std::nullopt));
    ASSERT_TRUE(stored) << stored.error().display();
    // Each generated line is a rule of its own with a different host, so the number of line breaks
    // is the number of rules expected.
    EXPECT_EQ(stored->rules, static_cast<std::uint64_t>(std::count(list.begin(), list.end(), '\n')));
    // Calls the single attempt, so the error seen is that of the read loop and nothing is stored.
    auto refused = runtime.run(fetch_rule_list_once(nginx.https("over.txt"), std::nullopt, false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error.text(), "over the 8388608-byte limit");
  }
  set_fetch_limits(default_fetch_limits());
  std::ifstream in(*geo_cache::cache_slot_path(nginx.https("geosite.dat")), std::ios::binary);
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data as
  // EXPECT_EQ would.
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == geosite);
}

}  // namespace
}  // namespace vexo::core::source_fetch
