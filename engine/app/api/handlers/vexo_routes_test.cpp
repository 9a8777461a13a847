#include "engine/app/api/handlers/vexo_routes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/app/api/records/controller_answers.hpp"
#include "engine/services/provider/provider_test_support.hpp"
#include "engine/dns/system_resolver.hpp"
#include "engine/proxy/direct/builtin.hpp"
#include "engine/proxy/group/select_group.hpp"
#include "engine/proxy/group/vexo_auto/auto_group.hpp"
#include "engine/proxy/socks/dante_test_support.hpp"
#include "engine/proxy/socks/socks_protocol.hpp"
#include "engine/proxy/utils/proxy_connector.hpp"
#include "engine/testing/async_test.hpp"
#include "platform/fake/fake_device_sleep.hpp"

namespace vexo::engine::api {
namespace {

namespace asio = boost::asio;
namespace records = core::records;
using asio::ip::tcp;
using nlohmann::json;
using test_support::run;

HttpHandler route_of(std::string_view path) {
  for (auto& route : vexo_routes()) {
    if (route.pattern == path) return route.http;
  }
  ADD_FAILURE() << "no route " << path;
  return {};
}

HttpResponse call(const ApiStatePtr& state, std::string_view path, const json& body) {
  HttpRequest request{http::verb::post, std::string(path), 11};
  request.set(http::field::content_type, "application/json");
  request.body() = body.dump();
  const RouteParams params;
  return run(route_of(path)(RouteContext{request, params, state, ""}), std::chrono::seconds(60));
}

// An HTTP server on loopback that holds every request a while before its
// 204, and keeps the largest number of requests it held at once.
class HoldingServer {
 public:
  HoldingServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HoldingServer() {
    io_.stop();
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/generate_204";
  }
  int most_at_once() const { return most_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    asio::streambuf head;
    co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::use_awaitable);
    most_ = std::max(most_.load(), ++held_);
    asio::steady_timer hold(io_, std::chrono::milliseconds(150));
    co_await hold.async_wait(asio::use_awaitable);
    --held_;
    const std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  int held_ = 0;  // touched on the server's thread only
  std::atomic<int> most_{0};
};

ApiStatePtr state_with(outbound::OutboundManagerPtr manager = nullptr) {
  auto state = std::make_shared<ApiState>();
  auto resolver = std::make_shared<dns::SystemResolver>(false);
  state->resolver = resolver;
  state->proxy_manager = *proxy_manager::ProxyManager::create(std::nullopt, resolver);
  state->outbound_manager = std::move(manager);
  return state;
}

TEST(VexoDelay, TenDefinitionsAreAnsweredInRequestOrderThreeAtATime) {
  proxy::socks::register_protocol();
  proxy::socks::dante_test::DanteServer dante;
  if (auto why = dante.start(proxy::socks::dante_test::DanteServer::Auth::None); !why.empty()) GTEST_SKIP() << why;
  HoldingServer server;
  const std::uint16_t dead = test_support::free_loopback_port();

  auto socks = [](std::string name, std::uint16_t port) {
    return json{{"name", std::move(name)}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", port}};
  };
  std::vector<json> proxies;
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    names.push_back("p" + std::to_string(i));
    // Every third is dead: those finish first and must still keep their places.
    proxies.push_back(socks(names.back(), i % 3 == 1 ? dead : dante.port()));
  }
  proxies[5] = json{{"name", "p5"}, {"type", "carrier-pigeon"}, {"server", "127.0.0.1"}, {"port", 1}};
  proxies[8] = json{{"name", 8}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", dante.port()}};

  auto state = state_with();
  const auto answer = call(state, "/vexo/delay", json{{"proxies", proxies}, {"url", server.url()}, {"timeout", 5000}});
  ASSERT_EQ(answer.result(), http::status::ok);
  const json results = json::parse(answer.body());
  ASSERT_EQ(results.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const json& entry = results[i];
    EXPECT_EQ(entry["name"], i == 8 ? "" : names[i]);
    EXPECT_EQ(entry.contains("delay"), !entry.contains("error")) << entry.dump();
    if (i == 8) continue;  // a name that is no text: answered, whichever way the parser takes it
    if (i == 5) {
      EXPECT_TRUE(entry["error"].get<std::string>().starts_with("invalid proxy settings: ")) << entry.dump();
    } else if (i % 3 == 1) {
      EXPECT_TRUE(entry.contains("error")) << entry.dump();
    } else {
      ASSERT_TRUE(entry.contains("delay")) << entry.dump();
      EXPECT_GE(entry["delay"].get<std::uint64_t>(), 100u);  // the server held it 150 ms
    }
  }
  EXPECT_LE(server.most_at_once(), 3);
  // The core reads the answer as it was written.
  auto read = records::read_detached_delay_answers(answer.body());
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 10u);
  EXPECT_EQ(read->at(0).name, "p0");
  EXPECT_EQ(read->at(0).delay, results[0]["delay"].get<std::uint64_t>());
  // The engine's own records saw none of it.
  EXPECT_TRUE(state->proxy_manager->delay_history("p0").empty());
}

TEST(VexoDelay, ATimeoutOfZeroIsRefusedAndAnEmptyListAnswersEmpty) {
  auto state = state_with();
  const auto refused = call(state, "/vexo/delay",
                            json{{"proxies", json::array()}, {"url", "http://127.0.0.1:9/"}, {"timeout", 0}});
  EXPECT_EQ(refused.result(), http::status::bad_request);
  EXPECT_EQ(refused.body(), "timeout must be above zero");
  const auto empty = call(state, "/vexo/delay",
                          json{{"proxies", json::array()}, {"url", "http://127.0.0.1:9/"}, {"timeout", 1}});
  EXPECT_EQ(empty.result(), http::status::ok);
  EXPECT_EQ(empty.body(), "[]");
  const auto missing = call(state, "/vexo/delay", json{{"url", "http://127.0.0.1:9/"}, {"timeout", 1}});
  EXPECT_EQ(missing.result(), http::status::unprocessable_entity);
}

// Select groups over the real select group, and the automatic group with
// its checks kept on loopback.
class TestGroups final : public outbound::GroupFactory {
 public:
  asio::awaitable<std::expected<outbound::BuiltGroup, EngineError>> build_group(
      const config::OutboundGroupProtocol& definition, std::vector<stream::ProxyProviderPtr> providers,
      std::optional<std::string> member) override {
    if (const auto* automatic = std::get_if<config::OutboundGroupVexoAuto>(&definition)) {
      proxy::group::vexo_auto::AutoGroupOptions options;
      options.name = automatic->name;
      options.key = "vexo-routes-test-auto";
      options.url = "http://127.0.0.1:9/generate_204";
      proxy::group::vexo_auto::AutoGroupSources sources;
      sources.sleep = std::make_shared<platform::FakeDeviceSleep>();
      sources.network_down = [] { return false; };
      co_return outbound::BuiltGroup{proxy::group::vexo_auto::build_auto_group_handler(
                                         std::move(options), std::move(providers), std::nullopt, std::move(sources)),
                                     nullptr};
    }
    proxy::group::GroupOptions options;
    options.name = config::group_name(definition);
    auto built = co_await proxy::group::SelectGroup::create(options, std::move(providers), std::move(member));
    co_return outbound::BuiltGroup{built, nullptr};
  }
};

outbound::OutboundManagerPtr engine_outbounds() {
  auto inner = config::OutboundGroupSelect{};
  inner.name = "INNER";
  inner.proxies = std::vector<std::string>{"DIRECT"};
  auto outer = config::OutboundGroupSelect{};
  outer.name = "OUTER";
  outer.proxies = std::vector<std::string>{"INNER"};
  auto automatic = config::OutboundGroupVexoAuto{};
  automatic.name = "AUTO";
  automatic.proxies = std::vector<std::string>{"DIRECT"};
  outbound::OutboundManagerInputs inputs;
  inputs.plain_handlers = {proxy::direct::process_direct(), proxy::direct::process_reject()};
  inputs.groups = {inner, outer, automatic};
  inputs.handlers = std::make_shared<stream::HandlerMap>();
  inputs.group_factory = std::make_shared<TestGroups>();
  inputs.make_connector = [](stream::OutboundHandlerPtr proxy) {
    return std::make_shared<proxy::utils::ProxyConnector>(std::move(proxy));
  };
  auto built = run(outbound::new_outbound_manager(std::move(inputs)));
  EXPECT_TRUE(built) << (built ? "" : built.error().display());
  return built ? *built : nullptr;
}

json download(std::string proxy, std::string url, std::uint32_t bytes, std::uint32_t stall_ms = 500,
              std::uint32_t total_ms = 10000) {
  return json{{"proxy", std::move(proxy)},
              {"url", std::move(url)},
              {"bytes", bytes},
              {"stall_ms", stall_ms},
              {"total_ms", total_ms}};
}

json answer_of(const HttpResponse& response) {
  EXPECT_EQ(response.result(), http::status::ok) << response.body();
  return json::parse(response.body(), nullptr, false);
}

class VexoDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = provider::test::fs::path(std::getenv("VEXO_TEST_TMP") ? std::getenv("VEXO_TEST_TMP") : "/tmp") /
           ("vexo_download_" + std::to_string(::getpid()));
    provider::test::fs::remove_all(dir_);
    provider::test::fs::create_directories(dir_);
    nginx_ = std::make_unique<provider::test::Nginx>(dir_);
    if (auto started = nginx_->start(); !started) GTEST_SKIP() << started.error();
    nginx_->serve("big", std::string(200000, 'b'));
    nginx_->serve("small", std::string(300, 's'));
    manager_ = engine_outbounds();
    ASSERT_TRUE(manager_);
    state_ = state_with(manager_);
  }
  void TearDown() override {
    nginx_.reset();
    provider::test::fs::remove_all(dir_);
  }

  provider::test::fs::path dir_;
  std::unique_ptr<provider::test::Nginx> nginx_;
  outbound::OutboundManagerPtr manager_;
  ApiStatePtr state_;
};

TEST_F(VexoDownload, ClassifiesWhatTheServerDoes) {
  provider::test::StallingSource stalls_in_body(dir_, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
  provider::test::StallingSource silent(dir_, "");
  ASSERT_TRUE(stalls_in_body.started()) << stalls_in_body.started().error();
  ASSERT_TRUE(silent.started()) << silent.started().error();

  struct Case {
    std::string name;
    json request;
    json answer;
  };
  auto with_control = download("DIRECT", silent.url(), 100);
  with_control["control_url"] = nginx_->http("small");
  const std::vector<Case> cases = {
      {"passed", download("DIRECT", nginx_->http("big"), 65536),
       json{{"outcome", "passed"}, {"body_bytes", 65536}, {"paused", false}}},
      {"ended short", download("DIRECT", nginx_->http("small"), 1000),
       json{{"outcome", "cut"}, {"body_bytes", 300}, {"paused", false}, {"error", "the body ended short"}}},
      {"stalled", download("DIRECT", stalls_in_body.url(), 1000, 300),
       json{{"outcome", "cut"}, {"body_bytes", 10}, {"paused", false}, {"error", "the body stalled"}}},
      {"slow", download("DIRECT", stalls_in_body.url(), 1000, 300, 300),
       json{{"outcome", "slow"}, {"body_bytes", 10}, {"paused", false}}},
      {"not found", download("DIRECT", nginx_->http("missing"), 100),
       json{{"outcome", "says_nothing"}, {"body_bytes", 0}, {"paused", false}, {"error", "HTTP 404"}}},
      {"no status", download("DIRECT", silent.url(), 100, 300),
       json{{"outcome", "says_nothing"}, {"body_bytes", 0}, {"paused", false}, {"error", "no status"}}},
      {"control answers", with_control,
       json{{"outcome", "cut"}, {"body_bytes", 0}, {"paused", false}, {"error", "no status; the control answered"}}},
      {"refused", download("REJECT", nginx_->http("big"), 100),
       json{{"outcome", "says_nothing"}, {"body_bytes", 0}, {"paused", false}}},
      {"unknown proxy", download("nobody", nginx_->http("big"), 100),
       json{{"outcome", "says_nothing"}, {"body_bytes", 0}, {"paused", false}, {"error", "unknown proxy"}}},
      {"bad scheme", download("DIRECT", "ftp://127.0.0.1/x", 100),
       json{{"outcome", "says_nothing"},
            {"body_bytes", 0},
            {"paused", false},
            {"error", "invalid url: ftp://127.0.0.1/x: scheme"}}},
      // The selector inside the selector picks DIRECT; no "member" for it.
      {"selector chain", download("OUTER", nginx_->http("big"), 1000),
       json{{"outcome", "passed"}, {"body_bytes", 1000}, {"paused", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json got = answer_of(call(state_, "/vexo/download", c.request));
    if (c.name == "refused") {
      ASSERT_TRUE(got.contains("error"));
      got.erase("error");  // REJECT's own text
    }
    EXPECT_EQ(got, c.answer);
  }
}

TEST_F(VexoDownload, TheAutomaticGroupNamesItsMemberAndHearsOfCuts) {
  provider::test::StallingSource stalls(dir_, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
  ASSERT_TRUE(stalls.started()) << stalls.started().error();

  const auto response = call(state_, "/vexo/download", download("AUTO", nginx_->http("big"), 100));
  auto current = answer_of(response);
  EXPECT_EQ(current, (json{{"outcome", "passed"}, {"body_bytes", 100}, {"member", "DIRECT"}, {"paused", false}}));
  EXPECT_EQ(records::read_download_answer(response.body()),
            (records::Answer{records::DownloadOutcome::Passed, 100, "DIRECT", false}));

  auto unknown = download("AUTO", nginx_->http("big"), 100);
  unknown["member"] = "elsewhere";
  EXPECT_EQ(answer_of(call(state_, "/vexo/download", unknown)),
            (json{{"outcome", "says_nothing"}, {"body_bytes", 0}, {"paused", false}, {"error", "unknown member"}}));

  // Two cuts towards two hosts pause the member; without "pause" nothing is counted.
  auto cut = [&](std::string url, bool pause) {
    auto request = download("AUTO", std::move(url), 1000, 300);
    request["member"] = "DIRECT";
    request["pause"] = pause;
    return answer_of(call(state_, "/vexo/download", request));
  };
  const std::string port_and_path = stalls.url().substr(std::string("http://127.0.0.1").size());
  EXPECT_EQ(cut("http://localhost" + port_and_path, false)["paused"], false);
  EXPECT_EQ(cut(stalls.url(), true)["paused"], false);
  const json paused = cut("http://localhost" + port_and_path, true);
  EXPECT_EQ(paused, (json{{"outcome", "cut"},
                          {"body_bytes", 10},
                          {"member", "DIRECT"},
                          {"paused", true},
                          {"error", "the body stalled"}}));
}

// The automatic group's block in "/proxies" is the core's record: it reads,
// and written again from what was read it is the same text.
TEST(VexoBlock, TheCoreReadsTheAutomaticGroupsBlockAsWritten) {
  auto manager = engine_outbounds();
  ASSERT_TRUE(manager);
  const nlohmann::ordered_json listed = run(manager->describe_all_proxies());
  auto proxies = records::read_proxies(listed.dump());
  ASSERT_TRUE(proxies) << proxies.error();
  const auto& entry = proxies->proxies.at("AUTO");
  ASSERT_TRUE(entry.vexo);
  auto block = records::read_auto_group(*entry.vexo);
  ASSERT_TRUE(block) << block.error();
  EXPECT_EQ(block->key, "vexo-routes-test-auto");
  const records::GroupSnapshot states = records::member_states(*block);
  ASSERT_EQ(states.members.size(), 1u);
  EXPECT_EQ(states.members[0].name, "DIRECT");
  EXPECT_NE(states.members[0].state, records::AutoMemberState::Unknown) << block->members[0].state;
  EXPECT_EQ(records::write_group_snapshot(states).dump(), listed["proxies"]["AUTO"]["vexo"].dump());
  EXPECT_FALSE(proxies->proxies.at("INNER").vexo);
}

TEST_F(VexoDownload, RefusesLimitsOutsideTheirRanges) {
  const std::string text = "bytes must be 1..=1048576 and total_ms at least stall_ms > 0";
  for (const auto& request : {download("DIRECT", "x", 0), download("DIRECT", "x", 1048577),
                              download("DIRECT", "x", 1, 0, 10), download("DIRECT", "x", 1, 1000, 999)}) {
    SCOPED_TRACE(request.dump());
    const auto answer = call(state_, "/vexo/download", request);
    EXPECT_EQ(answer.result(), http::status::bad_request);
    EXPECT_EQ(answer.body(), text);
  }
  // The largest count with total_ms equal to stall_ms is accepted.
  const auto largest = answer_of(
      call(state_, "/vexo/download", download("DIRECT", nginx_->http("big"), 1048576, 3000, 3000)));
  EXPECT_EQ(largest["outcome"], "cut");
  EXPECT_EQ(largest["error"], "the body ended short");
}

}  // namespace
}  // namespace vexo::engine::api
