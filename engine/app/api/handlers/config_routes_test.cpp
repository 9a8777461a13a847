/*
 * Tests the settings routes by calling their handlers directly, without a socket or a server. The
 * helper call looks a route up in config_routes, builds the request and copies the response into
 * an Answer. Engine supplies the ApiState behind it, with fake listeners and a reload function
 * that records its arguments and returns a preset outcome. A test starts an Engine, makes its
 * calls and stops it inside one run, then checks the answer and what changed in the components.
 * The larger tests are tables of cases, and each case gets a fresh Engine so that no change
 * carries over.
 */
#include "engine/app/api/handlers/config_routes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "engine/app/inbound/fake_inbounds_test_support.hpp"
#include "engine/dns/system_resolver.hpp"
#include "engine/proxy/inbound/authenticator.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/peer_process.hpp"
#include "platform/fake/fake_network_interfaces.hpp"

namespace vexo::engine::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using inbound::testing::FakeRecord;
using inbound::testing::mixed_def;
using inbound::testing::settle;
using inbound::testing::socks_def;
using inbound::testing::ss_def;
using test_support::run;

// The parts of a response that the tests compare, copied out so that they outlast the coroutine
// and its response. A status of 0 means that no route was found.
struct Answer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// Calls the handler of the route `verb` `target` ("path?query") as the
// server would after its content-type fix.
// Arguments that GCC 12 cannot destroy twice: no class temporaries in the
// co_await expression.
asio::awaitable<Answer> call(http::verb verb, std::string_view target, std::string_view body, const char* content_type,
                             const std::shared_ptr<ApiState>& engine) {
  // Converts to the pointer type the context takes, and holds a share of the state for as long as
  // the handler runs.
  const ApiStatePtr state = engine;
  const auto routes = config_routes();
  // With "/configs?force=true" the path is "/configs" and the query "force=true". Without a "?"
  // the find gives npos, so substr(0, npos) takes the whole target and the query is empty.
  const auto q = target.find('?');
  const std::string path(target.substr(0, q));
  const std::string query(q == std::string::npos ? "" : target.substr(q + 1));
  HttpRequest request{verb, target, 11};
  // A null content type leaves the header out altogether, which is how the 415 cases are made.
  if (content_type) request.set(http::field::content_type, content_type);
  request.body() = std::string(body);
  // Sets the length header from the body, so it has to follow the assignment of the body.
  request.prepare_payload();
  const RouteParams params;
  for (const auto& route : routes) {
    // Both the pattern and the method must match, since three rows share the pattern "/configs".
    if (route.pattern != path || std::find(route.methods.begin(), route.methods.end(), verb) == route.methods.end()) {
      continue;
    }
    // The request, parameters, state and query are locals of this coroutine, so they stay alive
    // until the awaited handler has answered.
    const RouteContext context{request, params, state, query};
    HttpResponse response = co_await route.http(context);
    co_return Answer{response.result_int(), std::string(response[http::field::content_type]), response.body()};
  }
  // Marks the test as failed but still returns, so the caller goes on with an empty Answer.
  ADD_FAILURE() << "no route " << target;
  co_return Answer{};
}

// Named empty lists to pass to Engine::start, so that the co_await expression needs no temporary
// vector.
const std::vector<inbound::InboundOpts> kNoListeners;
const std::vector<std::array<std::string, 3>> kNoRules;

// The content types expected of JSON answers and of refusals.
constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";

// An engine of fake listeners over a real inbound manager, dispatcher,
// router and resolver; the reload records what it was given.
struct Engine {
  // Handed to the fake listener factories in start.
  std::shared_ptr<FakeRecord> record = std::make_shared<FakeRecord>();
  inbound::StopSignal run_signal;
  std::shared_ptr<ApiState> state = std::make_shared<ApiState>();
  // One entry for each call of the reload function, in call order: the source and the force flag.
  std::vector<std::pair<config::ConfigSource, bool>> reloads;
  // What the reload function returns. The default value is success; a test that wants a failure
  // sets it before its request.
  std::expected<void, std::string> reload_outcome;

  // Fills the state and starts the listeners. It must run before a request that needs the
  // components, and the Engine must stay where it is afterwards, because the reload function keeps
  // a pointer to it.
  asio::awaitable<void> start(const std::vector<inbound::InboundOpts>& defs,
                              const std::vector<std::array<std::string, 3>>& rules = kNoRules) {
    // The inbound manager is built on the executor of the running test, so start has to be awaited
    // inside run.
    auto executor = co_await asio::this_coro::executor;
    const session::Credential user{"lan", "hunter2"};
    auto authenticator = std::make_shared<proxy::inbound::PlainAuthenticator>(std::span(&user, 1),
                                                                              std::span<const session::IpNetwork>{});
    state->inbound_manager = inbound::InboundManager::create(executor, defs, nullptr, authenticator, run_signal,
                                                             inbound::testing::fake_factories(record));
    router::RouterParams router_params;
    for (const auto& [kind, payload, target] : rules) {
      // A rule that does not parse makes value() throw, so a mistake in a test's table shows up
      // here and not as a missing rule later.
      router_params.rules.push_back(config::parse_rule(kind, payload, target).value());
    }
    state->router = router::Router::create(std::move(router_params)).value();
    dispatcher::TcpDispatcherParams params;
    // The dispatcher and the "/rules" handler share this one router.
    params.router = state->router;
    params.statistics = dispatcher::StatisticsManager::create();
    auto tcp = std::make_shared<dispatcher::TcpDispatcher>(std::move(params));
    state->dispatcher = std::make_shared<dispatcher::Dispatcher>(tcp, dispatcher::udp_context_for(tcp));
    // IPv6 starts switched off and the log level at Info. The tests rely on both to tell a changed
    // setting from an untouched one.
    state->resolver = std::make_shared<dns::SystemResolver>(false);
    state->general = std::make_shared<inbound::GeneralSettings>(config::LogLevel::Info);
    // The captured pointer lives in the lambda object, not in the coroutine frame. Storing the
    // lambda in the state keeps it alive while the handler awaits the result.
    state->reload = [this](config::ConfigSource source,
                           bool force) -> asio::awaitable<std::expected<void, std::string>> {
      reloads.emplace_back(std::move(source), force);
      co_return reload_outcome;
    };
    // Settling after the start lets the listeners come up before the test's first request; one
    // test expects them to be reported as active.
    co_await state->inbound_manager->start_all_listeners();
    co_await settle();
  }
  // Needs a finished start, which creates the manager it uses. Await it in the same run, before
  // the Engine goes out of scope.
  asio::awaitable<void> stop() {
    state->inbound_manager->stop_all_listeners();
    co_await settle();
  }
};

// Uses a bare ApiState without any component, which works because these three handlers do not look
// at their context.
TEST(ConfigRoutes, VersionGreetingAndMemory) {
  auto state = std::make_shared<ApiState>();
  run([&]() -> asio::awaitable<void> {
    auto version = co_await call(http::verb::get, "/version", "", nullptr, state);
    EXPECT_EQ(version.status, 200u);
    EXPECT_EQ(version.content_type, kJson);
    // Compares the whole text, so the order of the members is fixed as well as their values.
    EXPECT_EQ(version.body, R"({"version":"0.10.2","meta":false})");

    auto hello = co_await call(http::verb::get, "/", "", nullptr, state);
    EXPECT_EQ(hello.status, 200u);
    auto greeting = nlohmann::json::parse(hello.body);
    // The greeting must be the sole member and a text, but its wording is left open.
    EXPECT_EQ(greeting.size(), 1u);
    EXPECT_TRUE(greeting["hello"].is_string());

    auto memory = co_await call(http::verb::get, "/memory", "", nullptr, state);
    auto m = nlohmann::json::parse(memory.body);
    EXPECT_EQ(memory.content_type, kJson);
    // Also rules out the 0 that the handler reports when the memory cannot be read.
    EXPECT_GT(m["inuse"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(m["oslimit"], 0);
  }());
}

// Rules must be listed in the order they were given, with their kinds renamed for the API:
// "DOMAIN-SUFFIX" is reported as "DomainSuffix" and "IP-CIDR" as "IPCIDR".
TEST(ConfigRoutes, RulesInRuleOrder) {
  Engine engine;
  run([&]() -> asio::awaitable<void> {
    const std::vector<std::array<std::string, 3>> lines{
        {"DOMAIN-SUFFIX", "shop.test", "PROXY"}, {"IP-CIDR", "10.0.0.0/8", "DIRECT"}, {"MATCH", "", "REJECT"}};
    co_await engine.start(kNoListeners, lines);
    auto answer = co_await call(http::verb::get, "/rules", "", nullptr, engine.state);
    EXPECT_EQ(answer.status, 200u);
    auto rules = nlohmann::json::parse(answer.body)["rules"];
    // The plain ASSERT macros use a return statement, which a coroutine does not allow, so the
    // coroutine form is needed here.
    CO_ASSERT_EQ(rules.size(), 3u);
    // This comparison ignores the order of members within a rule but not the order of the rules in
    // the array.
    const nlohmann::json expected = nlohmann::json::parse(R"([
      {"type": "DomainSuffix", "payload": "shop.test", "proxy": "PROXY", "size": 0},
      {"type": "IPCIDR", "payload": "10.0.0.0/8", "proxy": "DIRECT", "size": 0},
      {"type": "Match", "payload": "", "proxy": "REJECT", "size": 0}])");
    EXPECT_EQ(rules, expected);
    co_await engine.stop();
  }());
  // A router without rules must give an empty array, not null and not a missing member.
  Engine empty;
  run([&]() -> asio::awaitable<void> {
    co_await empty.start(kNoListeners);
    EXPECT_EQ((co_await call(http::verb::get, "/rules", "", nullptr, empty.state)).body, R"({"rules":[]})");
    co_await empty.stop();
  }());
}

// Only the listed members, so neither the inbound users' passwords nor the
// secret can appear; LAN addresses without loopback and link-local ones.
TEST(ConfigRoutes, GetConfigsHasExactlyTheListedMembers) {
  // Stands in for the machine's adapters, so that the expected addresses do not depend on where
  // the test runs.
  auto fake = std::make_shared<platform::FakeNetworkInterfaces>();
  auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return platform::AdapterAddress{platform::IpBytes::v4_of({a, b, c, d})};
  };
  struct Case {
    bool allow_lan;
    std::vector<platform::AdapterAddress> addresses;
    const char* lan_ips;  // nullptr: no member
  };
  const Case cases[] = {
      {false, {v4(192, 168, 1, 2)}, nullptr},
      {true, {v4(127, 0, 0, 1), v4(169, 254, 10, 1)}, "[]"},
      {true, {v4(192, 168, 1, 2), v4(10, 0, 0, 7), v4(192, 168, 1, 2)}, R"(["10.0.0.7","192.168.1.2"])"},
  };
  for (const auto& c : cases) {
    // The one fake is refilled for each case and set before the request, since "lan-ips" is drawn
    // from it.
    fake->set_adapters({platform::Adapter{"eth0", std::nullopt, 2, c.addresses}});
    platform::set_network_interfaces(fake);
    Engine engine;
    Answer answer;
    run([&]() -> asio::awaitable<void> {
      // The same password is used for this inbound user and for the authenticator made in start,
      // so the one search below covers both.
      const std::vector<config::InboundUser> users{{"alice", "hunter2"}};
      const std::vector<inbound::InboundOpts> defs{mixed_def("MIXED-IN", 7890, c.allow_lan),
                                                   ss_def("SS-IN", 7300, users)};
      co_await engine.start(defs);
      // Changed after the start, so the answer can match only if it reads the components as they
      // are now and not as they were created.
      engine.state->resolver->set_ipv6(true);
      engine.state->general->set_log_level(config::LogLevel::Debug);
      engine.state->dns_listen = inbound::DnsListenInfo{};
      engine.state->dns_listen->udp = "127.0.0.1:1053";
      engine.state->dns_listen->doh = "[::1]:443";
      answer = co_await call(http::verb::get, "/configs", "", nullptr, engine.state);
      co_await engine.stop();
    }());
    platform::set_network_interfaces(nullptr);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.content_type, kJson);
    EXPECT_EQ(answer.body.find("hunter2"), std::string::npos);
    // The ordered type keeps members as they stand in the text; the plain one would sort them by
    // name and hide a change of order.
    auto body = nlohmann::ordered_json::parse(answer.body);
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> expected{"port", "socks-port", "redir-port", "tproxy-port", "mixed-port", "bind-address",
                                      "mode", "log-level",  "ipv6",       "allow-lan",   "listeners"};
    // "lan-ips" belongs between "listeners" and "dns-listen", so it is added before the last key.
    if (c.allow_lan) expected.push_back("lan-ips");
    expected.push_back("dns-listen");
    EXPECT_EQ(keys, expected);
    if (c.lan_ips) {
      EXPECT_EQ(body["lan-ips"].dump(), c.lan_ips);
    }
    EXPECT_EQ(body["mixed-port"], 7890);
    // No listener here serves the plain "port", yet the member stays, with a null value.
    EXPECT_TRUE(body["port"].is_null());
    EXPECT_EQ(body["mode"], "rule");
    EXPECT_EQ(body["log-level"], "debug");
    EXPECT_EQ(body["ipv6"], true);
    EXPECT_EQ(body["dns-listen"].dump(), R"({"udp":"127.0.0.1:1053","doh":"[::1]:443"})");
    EXPECT_EQ(body["listeners"].dump(), R"([{"name":"MIXED-IN","type":"mixed","port":7890,"active":true},)"
                                        R"({"name":"SS-IN","type":"shadowsocks","port":7300,"active":true}])");
  }
}

// Besides the answer, a case states the mode, the SOCKS port and whether the SOCKS listener was
// restarted, so a refused request is also checked for having changed nothing.
TEST(ConfigRoutes, PatchConfigs) {
  struct Case {
    const char* content_type;
    const char* body;
    unsigned status;
    const char* text;  // the whole body, or its start for reader refusals
    bool allow_lan;    // of the listeners before the request
    config::RunMode mode;
    std::uint16_t socks;
    bool restart;
    const char* log_line;  // nullptr: none expected
  };
  using config::RunMode;
  // The first five are refused, and those that also ask for the global mode must leave it at Rule:
  // a wrong "socks-port" or "bind-address" stops the whole request. Allowing LAN where it is
  // already allowed is accepted without a restart. Moving the SOCKS port from 7100 to 7101
  // restarts that listener and leaves the mixed one alone.
  const Case cases[] = {
      {nullptr, R"({"mode": "global"})", 415, "Expected request with `Content-Type: application/json`", false,
       RunMode::Rule, 7100, false, nullptr},
      {kJson, R"({"mode": )", 400, "Failed to parse the request body as JSON", false, RunMode::Rule, 7100, false,
       nullptr},
      {kJson, R"({"socks-port": "7101", "mode": "global"})", 422, "Failed to deserialize the JSON body", false,
       RunMode::Rule, 7100, false, nullptr},
      {kJson, R"({"mode": "fast"})", 422, "Failed to deserialize the JSON body", false, RunMode::Rule, 7100, false,
       nullptr},
      {kJson, R"({"bind-address": "lan", "mode": "global"})", 400, "invalid bind address: lan", false, RunMode::Rule,
       7100, false, nullptr},
      {kJson, R"({"allow-lan": true})", 202, "", true, RunMode::Rule, 7100, false, nullptr},
      {kJson, R"({"socks-port": 7101})", 202, "", false, RunMode::Rule, 7101, true,
       "Port for listener 'MIXED-IN' is not changed"},
      {kJson, R"({"mode": "Global", "ipv6": true, "log-level": "warn"})", 202, "", false, RunMode::Global, 7100, false,
       "run mode switched to global"},
  };
  for (const auto& c : cases) {
    Engine engine;
    // Created before the engine starts, so the log lines of the whole case can be searched
    // afterwards.
    log::CaptureSink sink;
    Answer answer;
    bool ipv6 = false;
    config::LogLevel level{};
    run([&]() -> asio::awaitable<void> {
      auto mixed = mixed_def("MIXED-IN", 7890, c.allow_lan);
      auto socks = socks_def("SOCKS-IN", 7100);
      // Both listeners begin with the case's value, so the "allow-lan" request finds nothing to
      // change in either.
      socks.common().allow_lan = c.allow_lan;
      const std::vector<inbound::InboundOpts> defs{mixed, socks};
      co_await engine.start(defs);
      answer = co_await call(http::verb::patch, "/configs", c.body, c.content_type, engine.state);
      // Gives listener work begun by the request time to finish before the ports are read.
      co_await settle();
      EXPECT_EQ((co_await engine.state->inbound_manager->get_ports()).socks_port, c.socks) << c.body;
      // No case asks for another mixed port, so it must be 7890 throughout, also when the SOCKS
      // listener restarts.
      EXPECT_EQ((co_await engine.state->inbound_manager->get_ports()).mixed_port, 7890) << c.body;
      ipv6 = engine.state->resolver->ipv6();
      level = engine.state->general->log_level();
      co_await engine.stop();
    }());
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_TRUE(answer.body.starts_with(c.text)) << c.body << ": " << answer.body;
    if (c.status != 202) {
      EXPECT_EQ(answer.content_type, kText) << c.body;
    }
    // The prefix check above passes for any body when the expected text is empty, so an accepted
    // request needs this check of its own.
    if (c.status == 202) {
      EXPECT_TRUE(answer.body.empty()) << c.body;
    }
    EXPECT_EQ(engine.state->dispatcher->run_mode(), c.mode) << c.body;
    // The search runs after engine.stop(), so it holds only while stopping all the listeners does
    // not write this same line.
    EXPECT_EQ(sink.contains("Shutting down inbound handler: SOCKS-IN"), c.restart) << c.body;
    if (c.log_line) {
      EXPECT_TRUE(sink.contains(c.log_line)) << c.body;
    }
    // The one case that ends in the global mode also sets "ipv6" and "log-level", so the mode
    // tells which values to expect for all three.
    const bool full = c.mode == RunMode::Global;
    EXPECT_EQ(ipv6, full) << c.body;
    EXPECT_EQ(level, full ? config::LogLevel::Warning : config::LogLevel::Info) << c.body;
  }
}

// Covers which source a PUT selects, which requests are refused before the reload, and how the
// reload's outcome becomes a status.
TEST(ConfigRoutes, PutConfigs) {
  const test_support::ScratchDir scratch("put_configs");
  const fs::path dir = scratch.path();
  fs::create_directories(dir / "sub");
  // The file that cases with started_from_file name as the engine's own configuration.
  test_support::write_text(dir / "start.yaml", "mode: rule\n");
  // A link in the folder that leads out of it.
  fs::create_directory_symlink("/etc", dir / "out");
  test_support::write_text(dir / "sub" / "next.yaml", "mode: global\n");
  using Source = std::variant<std::monostate, fs::path, std::string>;  // file or text
  // `outcome` is what the recorded reload returns. A case whose reload fails still names a source,
  // because the reload was called; monostate is for requests refused before that point.
  struct Case {
    const char* target;
    const char* content_type;
    std::string body;
    bool started_from_file;
    std::expected<void, std::string> outcome;
    unsigned status;
    std::string text;  // the whole body, or its start for reader refusals
    Source source;     // monostate: no reload
  };
  // Must match the handler's message word for word, including where its joined pieces meet.
  const std::string in_memory =
      "no config file to reload: this instance was started from a configuration supplied in memory, so there is "
      "nothing on disk to re-read";
  const std::expected<void, std::string> ok{};
  // A blank path, here a space and a tab, selects the startup file, or is refused when the engine
  // has none. The payload is used even beside a path to a missing file. Names that leave the
  // folder are refused, whether absolute, through ".." or through the link. An ordinary reload
  // error gives 400 with a prefix, while the two constants come back unchanged with 500.
  const Case cases[] = {
      {"/configs", kJson, "{}", true, ok, 400, "no path or payload provided", {}},
      {"/configs", kJson, R"({"path": ""})", false, ok, 400, in_memory, {}},
      {"/configs", kJson, R"({"path": " \t"})", true, ok, 204, "", dir / "start.yaml"},
      {"/configs", kJson, R"({"path": "sub/next.yaml"})", false, ok, 204, "", dir / "sub" / "next.yaml"},
      {"/configs",
       kJson,
       R"({"path": "missing.yaml"})",
       true,
       ok,
       400,
       "config file " + (dir / "missing.yaml").string() + " not found",
       {}},
      // Only a file of the working folder: by a relative or an absolute name.
      {"/configs", kJson, "{\"path\": \"" + (dir / "sub" / "next.yaml").string() + "\"}", false, ok, 204, "",
       dir / "sub" / "next.yaml"},
      {"/configs", kJson, R"({"path": "/dev/zero"})", true, ok, 400, "config file /dev/zero is outside", {}},
      {"/configs", kJson, R"({"path": "/etc/passwd"})", true, ok, 400, "config file /etc/passwd is outside", {}},
      {"/configs",
       kJson,
       R"({"path": "../start.yaml"})",
       true,
       ok,
       400,
       "config file " + (dir / ".." / "start.yaml").string() + " is outside",
       {}},
      {"/configs",
       kJson,
       R"({"path": "out/start.yaml"})",
       true,
       ok,
       400,
       "config file " + (dir / "out" / "start.yaml").string() + " is outside",
       {}},
      {"/configs", kJson, R"({"path": "missing.yaml", "payload": "mode: direct\n"})", false, ok, 204, "",
       std::string("mode: direct\n")},
      {"/configs?force=true", kJson, R"({"payload": "a"})", false, ok, 204, "", std::string("a")},
      {"/configs?force=false", kJson, R"({"payload": "a"})", false, ok, 204, "", std::string("a")},
      {"/configs?force=yes", kJson, R"({"payload": "a"})", false, ok, 400, "Failed to deserialize query string", {}},
      {"/configs", kJson, R"({"payload": "a"})", false, std::unexpected(std::string("invalid config: mode")), 400,
       "config was not applied: invalid config: mode", std::string("a")},
      {"/configs", kJson, R"({"payload": "a"})", false, std::unexpected(std::string(kReloadNotSignalled)), 500,
       std::string(kReloadNotSignalled), std::string("a")},
      {"/configs", kJson, R"({"payload": "a"})", false, std::unexpected(std::string(kReloadNoOutcome)), 500,
       std::string(kReloadNoOutcome), std::string("a")},
      {"/configs", nullptr, R"({"payload": "a"})", false, ok, 415, "Expected request with", {}},
      {"/configs", kJson, R"({"payload": 5})", false, ok, 422, "Failed to deserialize the JSON body", {}},
      {"/configs", kJson, R"(["a"])", false, ok, 422, "Failed to deserialize the JSON body", {}},
      // The refusal of a broken body never quotes it: it may hold the secret.
      {"/configs",
       kJson,
       "{\"payload\": \"secret: s3cr3t\n",
       false,
       ok,
       400,
       "Failed to parse the request body as JSON",
       {}},
  };
  for (const auto& c : cases) {
    Engine engine;
    engine.state->working_dir = dir;
    // Left relative on purpose: the expected source is the full path, so the handler has to join
    // it to the working folder.
    if (c.started_from_file) engine.state->config_file = fs::path("start.yaml");
    // Set before the request, since the reload function reads it when it is called.
    engine.reload_outcome = c.outcome;
    Answer answer;
    run([&]() -> asio::awaitable<void> {
      co_await engine.start(kNoListeners);
      answer = co_await call(http::verb::put, c.target, c.body, c.content_type, engine.state);
      co_await engine.stop();
    }());
    EXPECT_EQ(answer.status, c.status) << c.target << " " << c.body;
    EXPECT_TRUE(answer.body.starts_with(c.text)) << c.body << ": " << answer.body;
    if (c.status == 204) {
      EXPECT_TRUE(answer.body.empty()) << c.body;
    }
    // Every refusal is plain text, whether it comes from the body reader, the path checks or the
    // reload.
    if (c.status != 204) {
      EXPECT_EQ(answer.content_type, kText) << c.body;
    }
    // Checked for every case, though the text occurs in the broken body alone.
    EXPECT_EQ(answer.body.find("s3cr3t"), std::string::npos);
    // A refused request must not have reached the reload function at all.
    if (std::holds_alternative<std::monostate>(c.source)) {
      EXPECT_TRUE(engine.reloads.empty()) << c.body;
      continue;
    }
    // Recorded by hand instead of with ASSERT, which would leave the test and skip the remaining
    // cases. It also guards the front() below against an empty list.
    if (engine.reloads.size() != 1u) {
      ADD_FAILURE() << c.body << ": " << engine.reloads.size() << " reloads";
      continue;
    }
    const auto& given = engine.reloads.front().first;
    // The expected type selects the comparison: a path must arrive as a ConfigFile with the full
    // name, a text as a ConfigText with its content unchanged. The type is asserted first, because
    // std::get throws on a mismatch.
    if (const auto* file = std::get_if<fs::path>(&c.source)) {
      ASSERT_TRUE(std::holds_alternative<config::ConfigFile>(given)) << c.body;
      EXPECT_EQ(std::get<config::ConfigFile>(given).path, *file) << c.body;
    } else {
      ASSERT_TRUE(std::holds_alternative<config::ConfigText>(given)) << c.body;
      EXPECT_EQ(std::get<config::ConfigText>(given).text, std::get<std::string>(c.source)) << c.body;
    }
  }
}

}  // namespace
}  // namespace vexo::engine::api
