// The inbound manager with the real dispatcher and protocol handlers:
// curl goes through a mixed, a SOCKS5 and an HTTP listener to a loopback
// HTTP server; a REJECT rule refuses one name; a listener whose port is
// already taken dies with its error while the others keep serving.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/log/log.hpp"
#include "engine/proxy/socks/socks_protocol.hpp"
#include "engine/proxy/http/http_protocol.hpp"
#include "engine/proxy/zavira/zavira_protocol.hpp"
#include "engine/proxy/mixed/mixed_protocol.hpp"
#include "engine/app/dispatcher/dispatcher.hpp"
#include "engine/app/dispatcher/statistics_manager.hpp"
#include "engine/app/inbound/inbound_manager.hpp"
#include "engine/stream/handler_map.hpp"
#include "engine/app/router/router.hpp"
#include "engine/config/rules.hpp"
#include "engine/proxy/direct/direct.hpp"
#include "engine/proxy/inbound/authenticator.hpp"
#include "engine/proxy/reject/reject.hpp"

namespace vexo::engine::inbound {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// An origin that answers every request with "hello from origin".
asio::awaitable<void> serve_origin(tcp::acceptor& acceptor) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(
        acceptor.get_executor(),
        [s = std::move(socket)]() mutable -> asio::awaitable<void> {
          asio::streambuf buf;
          co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::use_awaitable);
          const std::string reply =
              "HTTP/1.1 200 OK\r\nContent-Length: 17\r\nConnection: close\r\n\r\nhello from origin";
          co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
          boost::system::error_code ec;
          s.shutdown(tcp::socket::shutdown_send, ec);
        },
        asio::detached);
  }
}

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// curl's output, or "curl failed (N)".
std::string curl(const std::string& args) {
  std::string cmd = "curl -sS --max-time 5 " + args + " 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  int rc = ::pclose(p);
  if (rc != 0) return fmt::format("curl failed ({})", rc);
  return out;
}

config::CommonInboundOpts common(std::string name, std::uint16_t port) {
  config::CommonInboundOpts c;
  c.name = std::move(name);
  c.listen = session::BindAddress::localhost();
  c.port = port;
  return c;
}

TEST(InboundE2e, CurlThroughMixedSocksAndHttpListeners) {
  if (std::system("curl --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  if (std::getenv("VEXO_TEST_LOG")) log::install_stderr_sink();
  log::CaptureSink sink;

  asio::io_context io;
  tcp::acceptor origin(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t origin_port = origin.local_endpoint().port();
  asio::co_spawn(io, serve_origin(origin), asio::detached);
  // A socket that already holds the port the clashing listener asks for.
  tcp::acceptor squatter(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t taken = squatter.local_endpoint().port();

  // Dispatcher: blocked.test is refused, everything else goes direct.
  router::RouterParams rp;
  rp.rules.push_back(config::parse_rule("DOMAIN-SUFFIX", "blocked.test", "REJECT").value());
  rp.rules.push_back(config::parse_rule("IP-CIDR", "127.0.0.0/8", "DIRECT").value());
  rp.rules.push_back(config::parse_rule("MATCH", "", "DIRECT").value());
  auto handlers = std::make_shared<stream::HandlerMap>();
  handlers->insert(std::make_shared<proxy::direct::Direct>());
  handlers->insert(std::make_shared<proxy::reject::Reject>());
  dispatcher::TcpDispatcherParams params;
  params.outbounds = dispatcher::handler_map_lookup(handlers);
  params.router = router::Router::create(std::move(rp)).value();
  params.statistics = dispatcher::StatisticsManager::create();
  auto tcp_dispatcher = std::make_shared<dispatcher::TcpDispatcher>(std::move(params));
  auto engine_dispatcher =
      std::make_shared<dispatcher::Dispatcher>(tcp_dispatcher, dispatcher::udp_context_for(tcp_dispatcher));
  auto authenticator = std::make_shared<proxy::inbound::PlainAuthenticator>(std::span<const config::AuthUser>{},
                                                                           std::span<const session::IpNetwork>{});

  const std::uint16_t mixed_port = free_port();
  const std::uint16_t socks_port = free_port();
  const std::uint16_t http_port = free_port();
  const std::uint16_t forward_port = free_port();
  proxy::zavira::InboundTunnel forward;
  forward.common = common("FORWARD", forward_port);
  forward.network = {"tcp"};
  forward.target = fmt::format("127.0.0.1:{}", origin_port);
  std::vector<InboundOpts> defs{
      InboundOpts(proxy::mixed::InboundMixed{common("MIXED-IN", mixed_port), true}),
      InboundOpts(proxy::socks::InboundSocks{common("SOCKS-IN", socks_port), true}),
      InboundOpts(proxy::http::InboundHttp{common("HTTP-IN", http_port)}),
      InboundOpts(proxy::http::InboundHttp{common("HTTP-CLASH", taken)}),
      InboundOpts{forward},
  };
  StopSignal run_signal;
  auto manager = InboundManager::create(io.get_executor(), defs, engine_dispatcher, authenticator, run_signal);

  // The engine thread.
  auto work = asio::make_work_guard(io);
  std::thread engine([&] { io.run(); });
  auto on_engine = [&](auto task) { return asio::co_spawn(io, std::move(task), asio::use_future).get(); };

  manager->spawn_start_all_listeners();
  // Wait until the clash has been reported and the others are listening.
  std::vector<InboundEndpoint> listeners;
  for (int i = 0; i < 200; ++i) {
    listeners = on_engine(manager->get_listeners());
    if (sink.contains("MIXED-IN TCP listening at: 127.0.0.1:" + std::to_string(mixed_port)) &&
        listeners.size() == 5 && !listeners[3].active) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string origin_url = fmt::format("http://127.0.0.1:{}/", origin_port);

  EXPECT_EQ(curl(fmt::format("-x http://127.0.0.1:{} {}", mixed_port, origin_url)), "hello from origin");
  EXPECT_EQ(curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", mixed_port, origin_url)), "hello from origin");
  EXPECT_EQ(curl(fmt::format("--socks5-hostname 127.0.0.1:{} {}", socks_port, origin_url)), "hello from origin");
  EXPECT_EQ(curl(fmt::format("-x http://127.0.0.1:{} {}", http_port, origin_url)), "hello from origin");
  // CONNECT through the HTTP listener too.
  EXPECT_EQ(curl(fmt::format("-p -x http://127.0.0.1:{} {}", http_port, origin_url)), "hello from origin");
  // The REJECT rule.
  EXPECT_NE(curl(fmt::format("--socks5-hostname 127.0.0.1:{} http://blocked.test:{}/", socks_port, origin_port)),
            "hello from origin");
  EXPECT_NE(curl(fmt::format("-p -x http://127.0.0.1:{} http://blocked.test:{}/", mixed_port, origin_port)),
            "hello from origin");

  // The port forward carries a plain client to its fixed target.
  EXPECT_EQ(curl(fmt::format("http://127.0.0.1:{}/", forward_port)), "hello from origin");

  ASSERT_EQ(listeners.size(), 5u);
  EXPECT_EQ(listeners[4].type, "tunnel");
  EXPECT_TRUE(listeners[4].active);
  EXPECT_TRUE(listeners[0].active);
  EXPECT_TRUE(listeners[1].active);
  EXPECT_TRUE(listeners[2].active);
  EXPECT_FALSE(listeners[3].active);
  bool died = false;
  for (const auto& e : sink.events()) {
    died |= e.message.starts_with("inbound listener died: HTTP-CLASH (") && e.message.ends_with(")") &&
            e.message.size() > std::string("inbound listener died: HTTP-CLASH ()").size();
  }
  EXPECT_TRUE(died);
  EXPECT_TRUE(sink.contains(fmt::format("HTTP-CLASH TCP listening at: 127.0.0.1:{}", taken)));

  // A port change through the API's path: the mixed listener moves.
  const std::uint16_t moved = free_port();
  EXPECT_TRUE(on_engine(manager->change_ports(InboundPorts{.mixed_port = moved})));
  on_engine(manager->restart_listeners());
  for (int i = 0; i < 200 && !sink.contains(fmt::format("MIXED-IN TCP listening at: 127.0.0.1:{}", moved)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(curl(fmt::format("-x http://127.0.0.1:{} {}", moved, origin_url)), "hello from origin");
  EXPECT_EQ(curl(fmt::format("-x http://127.0.0.1:{} {}", http_port, origin_url)), "hello from origin");

  manager->stop_all_listeners();
  for (int i = 0; i < 200; ++i) {
    auto now = on_engine(manager->get_listeners());
    if (std::none_of(now.begin(), now.end(), [](const InboundEndpoint& e) { return e.active; })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sink.contains("Inbound handler MIXED-IN is closed"));
  EXPECT_NE(curl(fmt::format("-x http://127.0.0.1:{} {}", moved, origin_url)), "hello from origin");

  asio::post(io, [&] {
    origin.close();
    squatter.close();
  });
  work.reset();
  io.stop();
  engine.join();
}

}  // namespace
}  // namespace vexo::engine::inbound
