// The group kinds in a running engine, configured from YAML and driven by
// curl through the mixed port. Members are loopback peers: Debian's dante
// (SOCKS5) and v2ray (VMess), ports where nothing listens, and relays of
// this test in front of dante that hold back the server's bytes (the
// delay a URL test measures), refuse connections, and note how much they
// carried. URL tests fetch a file from a loopback nginx.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <unistd.h>
#include <optional>
#include <thread>
#include <vector>

#include "base/log/log.hpp"
#include "engine/app/profile/cache_store.hpp"
#include "engine/services/provider/provider_test_support.hpp"
#include "engine/config/load_config.hpp"
#include "engine/lib/engine.hpp"
#include "engine/lib/proxy_e2e_test_support.hpp"
#include "engine/proxy/shadowsocks/ss_libev_test_support.hpp"
#include "engine/proxy/socks/dante_test_support.hpp"
#include "engine/proxy/vmess/v2ray_test_support.hpp"
#include "engine/stream/network_change.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/echo_peers.hpp"
#include "platform/local_pipe.hpp"

namespace vexo::engine::lib {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using proxy::socks::dante_test::DanteServer;
using proxy::vmess::v2ray_test::V2rayServer;

constexpr std::size_t kBigSize = 200 * 1024;

// Forwards each connection to 127.0.0.1:target on a thread of its own;
// what the server sends back waits `delay_ms` per chunk.
class TcpRelay {
 public:
  explicit TcpRelay(std::uint16_t target)
      : target_(target), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TcpRelay() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Whether one connection carried a whole big download back.
  bool carried_big() const { return largest >= kBigSize; }

  std::atomic<int> delay_ms{0};
  std::atomic<bool> refusing{false};  // accept, then close at once
  std::atomic<std::size_t> largest{0};

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, client] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (refusing) continue;  // the socket closes here
      asio::co_spawn(io_, pipe(std::make_shared<tcp::socket>(std::move(client))), asio::detached);
    }
  }
  asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> client) {
    auto server = std::make_shared<tcp::socket>(io_);
    auto [ec] = co_await server->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(io_, copy(client, server, false), asio::detached);
    co_await copy(server, client, true);
  }
  asio::awaitable<void> copy(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, bool back) {
    std::array<char, 16384> buf{};
    std::size_t total = 0;
    asio::steady_timer timer(io_);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (back && delay_ms > 0) {
        timer.expires_after(std::chrono::milliseconds(delay_ms.load()));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
      total += w;
      if (back && total > largest) largest = total;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::uint16_t target_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

class GroupsEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto started = nginx_.start(); !started) GTEST_SKIP() << started.error();
    nginx_.serve("gen", "");
    nginx_.serve("big", std::string(kBigSize, 'b'));
    if (auto why = dante_.start(DanteServer::Auth::None); !why.empty()) GTEST_SKIP() << why;
    if (!test_support::find_program("curl")) GTEST_SKIP() << "curl is not installed";
  }

  void start_engine(const std::string& body) {
    testing::start_engine_on_mixed_port(body, dir_.path(), mixed_, engine_);
  }

  // Downloads the big file through the engine; true when all of it came.
  bool download() {
    const auto ran = test_support::run_program({*test_support::find_program("curl"), "-sS", "-p", "--max-time", "10",
                                                "-o", "/dev/null", "-w", "%{size_download}", "--proxy",
                                                fmt::format("http://127.0.0.1:{}", mixed_), nginx_.http("big")},
                                               dir_.path());
    return ran.exit_code == 0 && ran.out == std::to_string(kBigSize);
  }

  // Downloads until `done` holds (health checks run every second).
  bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 50; ++i) {
      download();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  static std::string socks(std::string_view name, std::uint16_t port) {
    return fmt::format("  - {{name: {}, type: socks5, server: 127.0.0.1, port: {}}}\n", name, port);
  }
  std::string tested_group(std::string_view type, std::string_view members) const {
    return fmt::format(
        "proxy-groups:\n  - {{name: g, type: {}, proxies: [{}], url: '{}', interval: 1, lazy: false}}\n"
        "rules:\n  - MATCH,g\n",
        type, members, nginx_.http("gen"));
  }

  test_support::ScratchDir dir_{"groups_e2e"};
  provider::test::Nginx nginx_{dir_.path()};
  DanteServer dante_;
  std::uint16_t dead_ = test_support::free_loopback_port();
  std::uint16_t mixed_ = 0;
  std::unique_ptr<EngineRuntime> engine_;
};

TEST_F(GroupsEngine, SelectGroupKeepsTheChosenNameAcrossAProviderReload) {
  TcpRelay b(dante_.port());
  auto members = [&](std::vector<std::pair<std::string, std::uint16_t>> list) {
    std::string text = "proxies:\n";
    for (const auto& [name, port] : list) text += socks(name, port);
    dir_.write("subs.yaml", text);
  };
  members({{"a", dead_}, {"b", b.port()}, {"c", dead_}});
  // The choice of an earlier run, as the cache store keeps it.
  test_support::run([](std::string path) -> asio::awaitable<void> {
    auto store = profile::load_cache_file(co_await asio::this_coro::executor, path, true);
    co_await store.remember_selection("sel", "b");
    co_await store.flush();
    co_await store.close();
  }((dir_ / profile::kCacheFileName).string()));
  log::set_max_level(log::Level::Debug);
  log::CaptureSink logs;
  start_engine(
      "proxy-providers:\n  subs:\n    type: file\n    path: subs.yaml\n    interval: 1\n"
      "    health-check: {enable: false, url: 'http://127.0.0.1/', interval: 0}\n"
      "proxy-groups:\n  - {name: sel, type: select, use: [subs]}\nrules:\n  - MATCH,sel\n");
  ASSERT_TRUE(eventually([&] { return b.carried_big(); }));

  // b moves from the second place to the third; the second is now dead.
  members({{"c", dead_}, {"x", dead_}, {"b", b.port()}, {"a", dead_}});
  bool reloaded = false;
  for (int i = 0; i < 100 && !reloaded; ++i) {
    reloaded = logs.contains("updating 4 proxies for: subs");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(reloaded);
  b.largest = 0;
  EXPECT_TRUE(download());
  EXPECT_TRUE(b.carried_big());
}

TEST_F(GroupsEngine, UrlTestGroupTakesTheFastestAliveMember) {
  TcpRelay slow(dante_.port()), fast(dante_.port());
  slow.delay_ms = 300;
  start_engine("proxies:\n" + socks("slow", slow.port()) + socks("gone", dead_) + socks("fast", fast.port()) +
               tested_group("url-test", "slow, gone, fast"));
  ASSERT_TRUE(eventually([&] { return fast.carried_big(); }));
  slow.largest = 0;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(download());
  EXPECT_FALSE(slow.carried_big());
}

TEST_F(GroupsEngine, FallbackSkipsTheDeadPortAndReturnsToTheFirstWhenItAnswers) {
  TcpRelay first(dante_.port()), last(dante_.port());
  first.refusing = true;
  start_engine("proxies:\n" + socks("first", first.port()) + socks("gone", dead_) + socks("last", last.port()) +
               tested_group("fallback", "first, gone, last"));
  ASSERT_TRUE(eventually([&] { return last.carried_big(); }));
  first.refusing = false;
  EXPECT_TRUE(eventually([&] { return first.carried_big(); }));
}

TEST_F(GroupsEngine, LoadBalanceRoundRobinTakesEveryMemberInTurn) {
  TcpRelay a(dante_.port()), b(dante_.port()), c(dante_.port());
  start_engine("proxies:\n" + socks("a", a.port()) + socks("b", b.port()) + socks("c", c.port()) +
               "proxy-groups:\n  - {name: g, type: load-balance, strategy: round-robin, proxies: [a, b, c], url: '" +
               nginx_.http("gen") + "', interval: 300}\nrules:\n  - MATCH,g\n");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(download());
  EXPECT_TRUE(a.carried_big() && b.carried_big() && c.carried_big());
}

// The automatic group takes only members that claim UDP for a UDP flow; a
// load-balance member claims it and carries the flow through the member it
// picks, as it does for a stream.
TEST_F(GroupsEngine, LoadBalanceCarriesUdpAsAMemberOfTheAutomaticGroup) {
  asio::io_context echo_io;
  auto work = asio::make_work_guard(echo_io);
  const std::uint16_t echo = test_support::start_udp_echo(echo_io);
  std::thread echo_thread([&] { echo_io.run(); });
  const auto udp_socks = [&](std::string_view name) {
    return fmt::format("  - {{name: {}, type: socks5, server: 127.0.0.1, port: {}, udp: true}}\n", name, dante_.port());
  };
  start_engine("proxies:\n" + udp_socks("a") + udp_socks("b") +
               fmt::format("proxy-groups:\n"
                           "  - {{name: lb, type: load-balance, strategy: round-robin, proxies: [a, b], url: '{}', "
                           "interval: 300}}\n"
                           "  - {{name: g, type: vexo-auto, proxies: [lb], url: '{}'}}\n"
                           "rules:\n  - MATCH,g\n",
                           nginx_.http("gen"), nginx_.http("gen")));
  const std::vector<std::uint8_t> ping{'u', 'd', 'p', ' ', 'p', 'i', 'n', 'g'};
  std::optional<std::vector<std::uint8_t>> answer;
  for (int i = 0; i < 5 && !answer; ++i) {
    answer = proxy::shadowsocks::ss_test::socks5_udp_exchange(mixed_, echo, ping, 2000);
  }
  work.reset();
  echo_io.stop();
  echo_thread.join();
  EXPECT_EQ(answer, std::optional(ping));
}

// The smart group retries a connection on another member, and the
// automatic group moves on from a member whose connect fails.
TEST_F(GroupsEngine, SmartAndAutomaticGroupsCarryPastADeadMember) {
  for (std::string_view type : {"smart", "vexo-auto"}) {
    TcpRelay alive(dante_.port());
    start_engine("proxies:\n" + socks("gone", dead_) + socks("alive", alive.port()) +
                 fmt::format("proxy-groups:\n  - {{name: g, type: {}, proxies: [gone, alive], url: '{}'}}\n"
                             "rules:\n  - MATCH,g\n",
                             type, nginx_.http("gen")));
    EXPECT_TRUE(download()) << type;
    EXPECT_TRUE(alive.carried_big()) << type;
    engine_.reset();
  }
}

// URL tests record the network epoch of each result, and the automatic
// group reads only results of the network it is on: a dead member turns
// suspect again on every new network once it is tested there.
TEST_F(GroupsEngine, AutomaticGroupMarksADeadMemberSuspectOnEveryNewNetwork) {
  static std::uint64_t network_id = 0x6e0000;
  const std::string pipe = fmt::format("\\\\.\\pipe\\vexo-groups-e2e-{}", ::getpid());
  const auto endpoint = platform::local_pipes()->endpoint_of(pipe);
  ASSERT_TRUE(endpoint);
  start_engine(fmt::format("secret: groups-e2e\nexternal-controller-ipc: '{}'\n", pipe) + "proxies:\n" +
               socks("alive", dante_.port()) + socks("gone", dead_) + tested_group("vexo-auto", "alive, gone"));
  const auto api = [&](const std::string& path) {
    return test_support::run_program({*test_support::find_program("curl"), "-sS", "--max-time", "5", "--unix-socket",
                                      endpoint->string(), "-H", "Authorization: Bearer groups-e2e",
                                      "http://localhost" + path},
                                     dir_.path());
  };
  // The members' URL tests through the control API's delay route.
  const auto test_members = [&] {
    for (const char* member : {"alive", "gone"}) {
      api(fmt::format("/proxies/{}/delay?timeout=2000&url={}", member, nginx_.http("gen")));
    }
  };
  const auto state_of_gone = [&]() -> std::string {
    const auto ran = api("/proxies/g");
    const auto answer = nlohmann::json::parse(ran.out, nullptr, false);
    if (answer.is_discarded() || !answer.contains("vexo")) return "no answer: " + ran.out;
    for (const auto& member : answer["vexo"]["members"]) {
      if (member["name"] == "gone") return member["state"].get<std::string>();
    }
    return "no member gone";
  };
  for (int changes = 0; changes <= 3; ++changes) {
    if (changes > 0) stream::report_network_change(++network_id);
    test_members();
    std::string state;
    EXPECT_TRUE(eventually([&] { return (state = state_of_gone()) == "suspect"; }))
        << "after " << changes << " network changes: " << state;
  }
}

TEST_F(GroupsEngine, RelayGroupChainsDanteThenV2ray) {
  V2rayServer v2ray;
  if (auto why = v2ray.start(0, false); !why.empty()) GTEST_SKIP() << why;
  TcpRelay hop(dante_.port());
  start_engine("proxies:\n" + socks("hop", hop.port()) +
               fmt::format("  - {{name: vm, type: vmess, server: 127.0.0.1, port: {}, uuid: {}, alterId: 0, "
                           "cipher: auto}}\n",
                           v2ray.port(), proxy::vmess::v2ray_test::kUserId) +
               "proxy-groups:\n  - {name: r, type: relay, proxies: [hop, vm]}\nrules:\n  - MATCH,r\n");
  ASSERT_TRUE(eventually([&] { return hop.carried_big(); }));
  // v2ray was reached through dante and went on to nginx.
  const auto nginx_port = nginx_.http("").substr(std::string("http://127.0.0.1:").size());
  EXPECT_NE(
      test_support::read_text(v2ray.access_log()).find("127.0.0.1:" + nginx_port.substr(0, nginx_port.size() - 1)),
      std::string::npos)
      << test_support::read_text(v2ray.access_log());
}

}  // namespace
}  // namespace vexo::engine::lib
