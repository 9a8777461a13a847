// One health check of a url-test-style member set: 200 SOCKS5 outbounds,
// all through one dante, towards a loopback HTTP server that holds each
// answer back 10 to 200 ms at random. Every probe is in flight at once,
// so the check should take about as long as the slowest answer: target at
// most 1.5 times the slowest delay. The same check with members that go
// straight to the server (DIRECT) shows what the SOCKS5 hop adds. Two rounds warm
// each set up (dante forks its children then); five are measured.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/services/proxy_manager/health_checker.hpp"
#include "engine/services/proxy_manager/proxy_manager.hpp"
#include "engine/services/http/http_test_support.hpp"
#include "engine/proxy/socks/dante_test_support.hpp"
#include "engine/proxy/socks/socks5_outbound.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace vexo::engine;

constexpr int kMembers = 200;
constexpr int kRounds = 5;
// dante forks its pool of children during the first bursts.
constexpr int kWarmUp = 2;
constexpr double kTarget = 1.5;
constexpr int kMinDelayMs = 10;
constexpr int kMaxDelayMs = 200;

// Answers every request head with 204 after a random delay, on a thread
// of its own; remembers the longest delay it gave since the last reset.
class DelayingServer {
 public:
  DelayingServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DelayingServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int take_slowest() { return slowest_.exchange(0); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, answer(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> answer(tcp::socket socket) {
    std::string head;
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // One thread runs the server, so the generator needs no lock.
    const int delay = std::uniform_int_distribution<int>(kMinDelayMs, kMaxDelayMs)(random_);
    for (int seen = slowest_.load(); delay > seen && !slowest_.compare_exchange_weak(seen, delay);) {
    }
    asio::steady_timer timer(io_, std::chrono::milliseconds(delay));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)co_await asio::async_write(socket, asio::buffer(kAnswer), asio::as_tuple(asio::use_awaitable));
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::mt19937 random_{20260101};
  std::atomic<int> slowest_{0};
  std::thread thread_;
};

struct Round {
  double wall_ms;
  int slowest_ms;
  int answered;
};

Round check_once(const proxy_manager::HealthChecker& checker, const proxy_manager::ProxyManager& manager,
                 const std::vector<stream::OutboundHandlerPtr>& members, DelayingServer& server) {
  asio::io_context io;
  server.take_slowest();
  const auto start = Clock::now();
  asio::co_spawn(io, checker.run_health_check(), asio::detached);
  io.run();
  Round out{std::chrono::duration<double, std::milli>(Clock::now() - start).count(), server.take_slowest(), 0};
  for (const auto& m : members) {
    if (manager.last_delay(m->handler_name())) ++out.answered;
  }
  return out;
}

void print(const char* label, const Round& r, bool within) {
  std::printf("%-10s %10.1f %12d %8.2f %9d %s\n", label, r.wall_ms, r.slowest_ms,
              r.slowest_ms > 0 ? r.wall_ms / r.slowest_ms : 0.0, r.answered, within ? "ok" : "OVER TARGET");
}

}  // namespace

int main() {
  proxy::socks::dante_test::DanteServer dante;
  if (auto why = dante.start(proxy::socks::dante_test::DanteServer::Auth::None); !why.empty()) {
    std::fprintf(stderr, "dante not available: %s\n", why.c_str());
    return 1;
  }
  DelayingServer server;
  auto manager = proxy_manager::ProxyManager::create(std::nullopt, nullptr);
  if (!manager) {
    std::fprintf(stderr, "proxy manager: %s\n", manager.error().c_str());
    return 1;
  }
  std::vector<stream::OutboundHandlerPtr> members;
  for (int i = 0; i < kMembers; ++i) {
    proxy::socks::Socks5Options options;
    options.name = "socks-" + std::to_string(i);
    options.server = "127.0.0.1";
    options.port = dante.port();
    members.push_back(std::make_shared<proxy::socks::Socks5>(std::move(options)));
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/generate_204";
  proxy_manager::HealthChecker checker(members, url, 0, false, *manager);
  std::vector<stream::OutboundHandlerPtr> direct_members;
  for (int i = 0; i < kMembers; ++i) {
    direct_members.push_back(std::make_shared<http::test::CountingOutbound>("direct-" + std::to_string(i)));
  }
  proxy_manager::HealthChecker direct_checker(direct_members, url, 0, false, *manager);

  std::printf("%d members, answers delayed %d-%d ms at random, all probes at once\n", kMembers, kMinDelayMs,
              kMaxDelayMs);
  std::printf("%-10s %10s %12s %8s %9s\n", "round", "wall ms", "slowest ms", "ratio", "answered");
  const auto within = [](const Round& r) { return r.answered == kMembers && r.wall_ms <= kTarget * r.slowest_ms; };
  bool all_within = true;
  double worst = 0;
  for (const bool through_dante : {false, true}) {
    const auto& set = through_dante ? members : direct_members;
    const auto& check = through_dante ? checker : direct_checker;
    for (int round = -kWarmUp; round < kRounds; ++round) {
      const Round r = check_once(check, *manager, set, server);
      const std::string label = std::string(through_dante ? "dante " : "direct ") +
                                (round < 0 ? "w" + std::to_string(round + kWarmUp + 1) : std::to_string(round + 1));
      if (through_dante && round >= 0) {
        all_within = all_within && within(r);
        worst = std::max(worst, r.wall_ms / r.slowest_ms);
      }
      print(label.c_str(), r, round < 0 || within(r));
    }
  }
  std::printf("through dante, worst measured round: %.2f x the slowest delay (target at most %.1f): %s\n", worst,
              kTarget, all_within ? "met" : "missed");
  return all_within ? 0 : 2;
}
