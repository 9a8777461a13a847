// The proxy, group and provider routes over a real outbound manager: SOCKS5
// proxies through Debian's dante on loopback, select groups, a file-backed
// proxy provider, the shared proxy manager and the cache store, with the
// URL tests answered by a loopback HTTP server.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "engine/app/api/handlers/provider_routes.hpp"
#include "engine/app/api/handlers/proxy_routes.hpp"
#include "engine/app/outbound/outbound_manager.hpp"
#include "engine/app/profile/cache_store.hpp"
#include "engine/services/http/http_test_support.hpp"
#include "engine/services/provider/vehicle.hpp"
#include "engine/services/proxy_manager/health_checker.hpp"
#include "engine/services/proxy_manager/proxy_manager_test_support.hpp"
#include "engine/services/proxy_manager/proxy_set_provider.hpp"
#include "engine/proxy/group/select_group.hpp"
#include "engine/proxy/socks/dante_test_support.hpp"
#include "engine/stream/handler_map.hpp"

namespace vexo::engine::api {
namespace {

namespace asio = boost::asio;
using proxy::socks::dante_test::DanteServer;
using proxy::socks::dante_test::loopback_socks5;
using stream::OutboundHandlerPtr;
using test_support::run;

// Select groups only, each with the test URL its definition gives.
class SelectFactory final : public outbound::GroupFactory {
 public:
  // std::get throws for any other kind of group, so the fixture may configure select groups only.
  asio::awaitable<std::expected<outbound::BuiltGroup, EngineError>> build_group(
      const config::OutboundGroupProtocol& definition, std::vector<stream::ProxyProviderPtr> providers,
      std::optional<std::string> member) override {
    const auto& select = std::get<config::OutboundGroupSelect>(definition);
    proxy::group::GroupOptions options;
    options.name = select.name;
    options.test_url = select.url;
    auto group = co_await proxy::group::SelectGroup::create(options, std::move(providers), std::move(member));
    // The group is handed over twice: as the outbound itself and inside the control through which
    // a selection reaches it. Both must hold the same object, or a switch would not change the
    // traffic.
    co_return outbound::BuiltGroup{group, std::make_shared<Control>(group)};
  }

 private:
  // Gives the manager a way to switch members without the concrete group type. The shared pointer
  // keeps the group alive as long as the control.
  struct Control final : outbound::SelectorControl {
    explicit Control(std::shared_ptr<proxy::group::SelectGroup> g) : group(std::move(g)) {}
    asio::awaitable<std::expected<void, EngineError>> select(const std::string& member) override {
      co_return co_await group->select(member);
    }
    std::shared_ptr<proxy::group::SelectGroup> group;
  };
};

// Passes the manager's remembered choices to a cache store. The store is held by value while the
// test reads from its own copy, so the check after a PUT relies on copies sharing their contents.
struct StoreSelections final : outbound::SelectionMemory {
  explicit StoreSelections(profile::CacheStore s) : store(std::move(s)) {}
  asio::awaitable<std::optional<std::string>> selected_member(std::string group) override {
    co_return co_await store.selected_member(std::move(group));
  }
  asio::awaitable<void> remember_selection(std::string group, std::string member) override {
    co_await store.remember_selection(std::move(group), std::move(member));
  }
  profile::CacheStore store;
};

// Builds a fresh set-up for each test: a working proxy "a", a failing one "dead", the groups "sel"
// over [dead, a] and "pinned" over [a], and the provider "subs" read from a file. Handlers are
// called directly through call(), with no API server in between, so the matching of real paths is
// not exercised here.
class ProxyRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty text means the server started. Any other text is the reason, and the test is then
    // skipped, not failed.
    if (auto why = dante_.start(DanteServer::Auth::None); !why.empty()) {
      GTEST_SKIP() << "SOCKS5 server not available: " << why;
    }
    // The file must exist before the manager is built, because the provider loads its proxies from
    // it. The provider's relative path is paired with the working directory set below.
    dir_.write("subs.yaml", "proxies:\n  - {name: p1}\n  - {name: p2}\n");
    outbound::OutboundManagerInputs in;
    // "dead" points to a loopback port that was picked as free, so URL tests through it are
    // expected to fail.
    in.plain_handlers = {loopback_socks5("a", dante_.port()),
                         loopback_socks5("dead", test_support::free_loopback_port())};
    config::OutboundGroupSelect sel;
    sel.name = "sel";
    // "dead" comes first so that "sel" starts on it while no choice is stored. The PUT test then
    // has a visible change to make.
    sel.proxies = {{"dead", "a"}};
    config::OutboundGroupSelect pinned;
    pinned.name = "pinned";
    pinned.proxies = {{"a"}};
    // Only "pinned" has its own test URL; "sel" is tested with the URL from the query.
    pinned.url = url("/own");
    in.groups = {sel, pinned};
    in.proxy_names = {"a", "dead"};
    in.working_dir = dir_.path().string();
    config::OutboundFileProvider file;
    file.path = "subs.yaml";
    in.provider_defs.emplace("subs", file);
    in.handlers = std::make_shared<stream::HandlerMap>();
    in.group_factory = std::make_shared<SelectFactory>();
    // The lambda captures the fixture itself, since it needs the server's address, the dante port
    // and the shared proxy manager.
    in.make_provider = [this](const std::string& name, const config::OutboundProxyProviderDef&, const std::string& path,
                              const outbound::HealthCheckSettings&) {
      // The checker starts with no handlers, as the proxies are known only once the file has been
      // read and converted.
      auto checker = std::make_shared<proxy_manager::HealthChecker>(std::vector<OutboundHandlerPtr>{}, url("/check"), 0,
                                                                    false, manager_);
      // Every entry becomes a SOCKS5 proxy on the same dante port, so whatever names the file
      // lists, the proxies work. Each entry must have a "name", because the result of find is used
      // directly.
      auto convert = [port = dante_.port()](std::span<const schema::YamlValue> entries) {
        std::vector<OutboundHandlerPtr> out;
        for (const auto& entry : entries) out.push_back(loopback_socks5(entry.find("name")->scalar_text(), port));
        return std::expected<std::vector<OutboundHandlerPtr>, std::string>(std::move(out));
      };
      return std::expected<stream::ProxyProviderPtr, std::string>(proxy_manager::create_proxy_set_provider(
          name, std::chrono::seconds(0), std::make_shared<provider::FileVehicle>(path), checker, convert));
    };
    in.selections = std::make_shared<StoreSelections>(store_);
    auto built = run(io_, outbound::new_outbound_manager(std::move(in)));
    // The manager is dereferenced below, so a failed build has to stop the set-up here, with its
    // error text.
    ASSERT_TRUE(built) << built.error().display();
    // The provider's first check runs in the background: let it end.
    ASSERT_TRUE(proxy_manager::test::runs_out(io_));
    // The state gets the same proxy manager and store as the fixture, which lets the tests compare
    // an answer with the delay history or the stored choice behind it.
    auto state = std::make_shared<ApiState>();
    state->outbound_manager = *built;
    state->proxy_manager = manager_;
    state->cache_store = std::make_shared<profile::CacheStore>(store_);
    state_ = state;
  }

  std::string url(std::string_view path) const { return server_.base() + std::string(path); }
  // extra is appended as it stands, so it has to begin with "&", as in "&samples=9".
  std::string delay_query(std::string_view extra = "") const {
    return "url=" + url("/generate_204") + "&timeout=5000" + std::string(extra);
  }

  // Finds a route by its pattern text, such as "/proxies/{name}", and takes the path parameters
  // ready-made. The route lists are locals that live until run returns, which the wrapped handlers
  // need. A pattern or verb with no route is recorded as a failure and gives a default answer.
  HttpResponse call(http::verb verb, std::string_view pattern, RouteParams params, std::string query = {},
                    std::string body = {}) {
    auto routes = proxy_routes();
    auto more = provider_routes();
    routes.insert(routes.end(), more.begin(), more.end());
    for (const auto& route : routes) {
      if (route.pattern != pattern ||
          std::find(route.methods.begin(), route.methods.end(), verb) == route.methods.end()) {
        continue;
      }
      HttpRequest request{verb, std::string(pattern), 11};
      request.body() = std::move(body);
      return run(io_, route.http(RouteContext{request, params, state_, query}));
    }
    ADD_FAILURE() << "no route " << pattern;
    return {};
  }
  static nlohmann::json json_of(const HttpResponse& answer) { return nlohmann::json::parse(answer.body()); }
  std::size_t requests(std::string_view path) const {
    std::size_t n = 0;
    // Each match adds 1 to the count. The space after the path keeps a search for "/own" from also
    // counting a longer path that begins the same way.
    for (const auto& head : server_.requests()) n += head.rfind("GET " + std::string(path) + " ", 0) == 0;
    return n;
  }

  DanteServer dante_;
  // Every path gets the same empty 204, so a URL test succeeds wherever it points, and the path
  // serves only to tell the requests apart when they are counted.
  engine::http::test::TestServer server_{
      [](const std::string&) { return engine::http::test::response("204 No Content", ""); }};
  test_support::ScratchDir dir_{"api_proxies"};
  // Must be declared before store_, which is loaded with this context's executor. Members are
  // destroyed in reverse order, so the state and the store go before the context. The scratch
  // directory above likewise outlives the store whose file it holds.
  asio::io_context io_;
  // Copied into the health checker and the API state, while the tests read the delay history from
  // this object. The counts hold only because copies share their records.
  proxy_manager::ProxyManager manager_ = *proxy_manager::ProxyManager::create(std::nullopt, nullptr);
  profile::CacheStore store_ = profile::load_cache_file(
      io_.get_executor(), (dir_ / "cache.db").string(), true,
      profile::CacheStoreOptions{std::chrono::seconds(10), []() -> asio::awaitable<bool> { co_return false; }, {}});
  ApiStatePtr state_;
};

RouteParams name(std::string value) { return RouteParams{{{"name", std::move(value)}}}; }

// Follows one choice to each place it must reach: the group's description, the cache store and the
// traffic, seen as a delay that fails before the switch and succeeds after it.
TEST_F(ProxyRoutesTest, PutSwitchesTheSelectGroupsTrafficAndRemembersTheChoice) {
  auto listed = json_of(call(http::verb::get, "/proxies", {}));
  // "GLOBAL" is not configured in the set-up; the manager adds it to the list by itself.
  for (const char* key : {"a", "dead", "sel", "pinned", "GLOBAL"}) EXPECT_TRUE(listed["proxies"].contains(key)) << key;
  EXPECT_EQ(listed["proxies"]["sel"]["now"], "dead");

  // The group starts on "dead": its delay is the dead member's failure.
  auto before = call(http::verb::get, "/group/{name}/delay", name("sel"), delay_query());
  // The batch is [sel, dead, a] and the current member is "dead", so its failure is reported even
  // though "a" would have passed.
  EXPECT_EQ(before.result(), http::status::bad_request);

  // The unknown member "extra" must be ignored, not refused.
  auto put = call(http::verb::put, "/proxies/{name}", name("sel"), {}, R"({"name": "a", "extra": 1})");
  EXPECT_EQ(put.result(), http::status::accepted);
  EXPECT_EQ(put.body(), "selected proxy a for sel");
  EXPECT_EQ(json_of(call(http::verb::get, "/proxies/{name}", name("sel")))["now"], "a");
  // Read from the store itself, which shows that the choice was kept and not just applied to the
  // running group.
  EXPECT_EQ(run(io_, store_.selected_member("sel")), "a");

  auto after = call(http::verb::get, "/group/{name}/delay", name("sel"), delay_query());
  ASSERT_EQ(after.result(), http::status::ok) << after.body();
  auto body = json_of(after);
  // The group route gives just the delay under the group's name, without the "overall" value of
  // the proxy route.
  ASSERT_EQ(body.size(), 1u);
  EXPECT_TRUE(body["sel"].is_number_unsigned()) << after.body();
}

TEST_F(ProxyRoutesTest, DelaySamplesAndTheGroupsOwnUrl) {
  // A plain proxy: "samples" above 3 means 3 timed requests.
  auto plain = call(http::verb::get, "/proxies/{name}/delay", name("a"), delay_query("&samples=9"));
  ASSERT_EQ(plain.result(), http::status::ok) << plain.body();
  EXPECT_EQ(plain[http::field::connection], "close");
  auto delay = json_of(plain);
  EXPECT_TRUE(delay["delay"].is_number_unsigned() && delay["overall"].is_number_unsigned()) << plain.body();
  // Equality is allowed, since both values are whole numbers and a fast loopback request can make
  // them the same.
  EXPECT_GE(delay["overall"].get<std::uint64_t>(), delay["delay"].get<std::uint64_t>());
  // The provider's checks use "/check", so the requests counted here come from this one call: 9
  // samples cut down to 3.
  EXPECT_EQ(requests("/generate_204"), 3u);

  // A group: its own test URL wins over "url", and each entry of [group,
  // members] is tested once whatever "samples" says.
  auto group = call(http::verb::get, "/proxies/{name}/delay", name("pinned"),
                    "url=http://127.0.0.1:1/unused&timeout=5000&samples=2");
  // The URL in the query names a port where no test server was started, so an OK already shows
  // that the group's own URL was used.
  ASSERT_EQ(group.result(), http::status::ok) << group.body();
  // The batch is [pinned, a], one request each. Applying samples=2 to it would have given 4.
  EXPECT_EQ(requests("/own"), 2u);
  EXPECT_EQ(manager_.delay_history("pinned").size(), 1u);
  EXPECT_EQ(manager_.delay_history("a").size(), 2u) << "the sampled test counts once, the batch once";

  // A failed test: the error of the URL test itself, prefixed on this route.
  auto expected = run(io_, manager_.url_test_sampled(state_->outbound_manager->get_outbound("dead"),
                                                     url("/generate_204"), std::chrono::seconds(5), 1));
  // The error is taken from the manager directly, so the route texts below are compared with the
  // real failure and not with wording fixed in the test.
  ASSERT_FALSE(expected);
  auto failed = call(http::verb::get, "/proxies/{name}/delay", name("dead"), delay_query());
  EXPECT_EQ(failed.result(), http::status::bad_request);
  EXPECT_EQ(failed.body(), "get delay for dead failed with error: " + expected.error());
  EXPECT_EQ(failed[http::field::connection], "close");
  auto through_group = call(http::verb::get, "/group/{name}/delay", name("sel"), delay_query());
  EXPECT_EQ(through_group.result(), http::status::bad_request);
  EXPECT_EQ(through_group.body(), expected.error()) << "the group route gives the error text alone";
}

TEST_F(ProxyRoutesTest, ProvidersListUpdateAndHealthCheck) {
  auto listed = json_of(call(http::verb::get, "/providers/proxies", {}));
  // listed is not const, so a missing key would be added as null and make the checks below fail
  // instead of throwing.
  const auto& subs = listed["providers"]["subs"];
  EXPECT_EQ(subs["type"], "Proxy");
  ASSERT_EQ(subs["proxies"].size(), 2u);
  // The proxies keep the order of the file, so index 1 is "p2".
  EXPECT_EQ(subs["proxies"][1]["name"], "p2");
  EXPECT_EQ(subs["proxies"][1]["type"], "Socks5");
  EXPECT_FALSE(json_of(call(http::verb::get, "/providers/proxies/{provider_name}", {{{"provider_name", "subs"}}}))
                   .contains("proxies"))
      << "the single provider is shown as it describes itself";

  RouteParams p1{{{"provider_name", "subs"}, {"proxy_name", "p1"}}};
  EXPECT_EQ(json_of(call(http::verb::get, "/providers/proxies/{provider_name}/{proxy_name}", p1))["name"], "p1");
  auto timed = call(http::verb::get, "/providers/proxies/{provider_name}/{proxy_name}/healthcheck", p1, delay_query());
  ASSERT_EQ(timed.result(), http::status::ok) << timed.body();
  EXPECT_TRUE(json_of(timed).contains("overall"));
  // This route leaves the Connection header unset, unlike "/proxies/{name}/delay", which answers
  // with "close".
  EXPECT_EQ(timed.count(http::field::connection), 0u);

  // The count is compared with an earlier value because the provider's first check in the set-up
  // may already have tested "p2". "p1" would serve less well, as it was just timed on its own.
  const auto tests_before = proxy_manager::test::tests_of(manager_, "p2");
  auto check = call(http::verb::get, "/providers/proxies/{provider_name}/healthcheck", {{{"provider_name", "subs"}}});
  EXPECT_EQ(check.result(), http::status::accepted);
  EXPECT_EQ(check.body(), "provider healthcheck");
  EXPECT_EQ(proxy_manager::test::tests_of(manager_, "p2"), tests_before + 1) << "the answer waits for the check";

  RouteParams subs_only{{{"provider_name", "subs"}}};
  // The new file drops p1 and p2, and finding "p3" right after the PUT shows that the update had
  // finished when the answer came.
  dir_.write("subs.yaml", "proxies:\n  - {name: p3}\n");
  auto updated = call(http::verb::put, "/providers/proxies/{provider_name}", subs_only);
  EXPECT_EQ(updated.result(), http::status::accepted);
  EXPECT_EQ(updated.body(), "provider update started");
  RouteParams p3{{{"provider_name", "subs"}, {"proxy_name", "p3"}}};
  EXPECT_EQ(call(http::verb::get, "/providers/proxies/{provider_name}/{proxy_name}", p3).result(), http::status::ok)
      << "the answer comes after the update";

  // Valid YAML without a "proxies" list: the update fails inside the provider, and the route puts
  // its own prefix with the provider's name before that error.
  dir_.write("subs.yaml", "nothing: here\n");
  auto broken = call(http::verb::put, "/providers/proxies/{provider_name}", subs_only);
  EXPECT_EQ(broken.result(), http::status::internal_server_error);
  EXPECT_EQ(broken.body(), "update proxy provider subs failed with error: subs: proxies is empty");
}

// Runs a table of requests that must be turned down, each with its exact status and text. All
// share one state, so the last check can show that none of them moved the selection.
TEST_F(ProxyRoutesTest, Refusals) {
  struct Case {
    http::verb verb;
    const char* pattern;
    RouteParams params;
    std::string query;
    std::string body;
    http::status status;
    std::string text;
  };
  // A valid query, so that in the cases using it the refusal can come only from the name.
  const std::string ok_query = delay_query();
  // The cases cover unknown names, outbounds of the wrong kind, unknown members and bad queries. A
  // timeout of 70000 is over 65535, the top of its 16-bit type. The proxy "a" exists in the engine
  // but not in "subs", which shows that the provider routes look only inside the provider.
  const Case cases[] = {
      {http::verb::get, "/proxies/{name}", name("no such"), "", "", http::status::not_found, "proxy no such not found"},
      {http::verb::put, "/proxies/{name}", name("nope"), "", R"({"name":"a"})", http::status::not_found,
       "proxy nope not found"},
      {http::verb::get, "/proxies/{name}/delay", name("nope"), ok_query, "", http::status::not_found,
       "proxy nope not found"},
      {http::verb::get, "/group/{name}/delay", name("nope"), ok_query, "", http::status::not_found,
       "group nope not found"},
      {http::verb::get, "/group/{name}/delay", name("a"), ok_query, "", http::status::not_found,
       "proxy a is not a group"},
      {http::verb::put, "/proxies/{name}", name("a"), "", R"({"name":"dead"})", http::status::not_found,
       "proxy a is not a Select"},
      {http::verb::put, "/proxies/{name}", name("sel"), "", R"({"name":"zzz"})", http::status::bad_request,
       "select zzz for sel failed with error: proxy zzz not found"},
      {http::verb::get, "/proxies/{name}/delay", name("a"), "url=x", "", http::status::bad_request,
       "Failed to deserialize query string: missing field `timeout`"},
      {http::verb::get, "/group/{name}/delay", name("sel"), "url=x&timeout=70000", "", http::status::bad_request,
       "Failed to deserialize query string: timeout: number too large to fit in target type"},
      {http::verb::get,
       "/providers/proxies/{provider_name}",
       {{{"provider_name", "nope"}}},
       "",
       "",
       http::status::not_found,
       "proxy provider nope not found"},
      {http::verb::put,
       "/providers/proxies/{provider_name}",
       {{{"provider_name", "nope"}}},
       "",
       "",
       http::status::not_found,
       "proxy provider nope not found"},
      {http::verb::get,
       "/providers/proxies/{provider_name}/{proxy_name}",
       {{{"provider_name", "subs"}, {"proxy_name", "a"}}},
       "",
       "",
       http::status::not_found,
       "proxy a not found in provider subs"},
      {http::verb::get,
       "/providers/proxies/{provider_name}/{proxy_name}/healthcheck",
       {{{"provider_name", "subs"}, {"proxy_name", "p1"}}},
       "timeout=10",
       "",
       http::status::bad_request,
       "Failed to deserialize query string: missing field `url`"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.verb, c.pattern, c.params, c.query, c.body);
    EXPECT_EQ(answer.result(), c.status) << c.pattern << " " << c.text;
    EXPECT_EQ(answer.body(), c.text) << c.pattern;
  }
  EXPECT_EQ(json_of(call(http::verb::get, "/proxies/{name}", name("sel")))["now"], "dead") << "refusals change nothing";
}

}  // namespace
}  // namespace vexo::engine::api
