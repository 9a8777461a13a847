// The inbound manager with the real dispatcher and protocol handlers:
// curl goes through a mixed, a SOCKS5 and an HTTP listener to a loopback
// HTTP server; a REJECT rule refuses one name; a listener whose port is
// already taken dies with its error while the others keep serving. Hand-
// written clients send the destinations curl cannot: a NUL inside a name,
// an empty name, control bytes.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include <sys/socket.h>

#include "base/log/log.hpp"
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
#include "engine/dns/resolver_test_base.hpp"

namespace vexo::engine::inbound {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// An origin that answers every request with "hello from origin" and counts
// the connections it accepts.
asio::awaitable<void> serve_origin(tcp::acceptor& acceptor, std::atomic<int>* accepts = nullptr) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    if (accepts != nullptr) ++*accepts;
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

// The real dispatcher with DIRECT and REJECT; `resolver` null: the system's.
std::shared_ptr<dispatcher::Dispatcher> make_dispatcher(router::RouterParams rules, stream::ResolverPtr resolver) {
  auto handlers = std::make_shared<stream::HandlerMap>();
  handlers->insert(std::make_shared<proxy::direct::Direct>());
  handlers->insert(std::make_shared<proxy::reject::Reject>());
  dispatcher::TcpDispatcherParams params;
  params.outbounds = dispatcher::handler_map_lookup(handlers);
  params.router = router::Router::create(std::move(rules)).value();
  params.resolver = std::move(resolver);
  params.statistics = dispatcher::StatisticsManager::create();
  auto tcp_dispatcher = std::make_shared<dispatcher::TcpDispatcher>(std::move(params));
  return std::make_shared<dispatcher::Dispatcher>(tcp_dispatcher, dispatcher::udp_context_for(tcp_dispatcher));
}

// Every name resolves to the loopback origin, so a name that slipped past
// its rule would be seen there.
class LoopbackResolver final : public dns::ResolverTestBase {
 public:
  asio::awaitable<dns::ResolveResult> resolve(std::string, bool) override {
    co_return std::optional<session::IpAddr>(asio::ip::make_address("127.0.0.1"));
  }
  asio::awaitable<dns::ResolveResult> resolve_v4(std::string host, bool enhanced) override {
    return resolve(std::move(host), enhanced);
  }
};

// A blocking client socket that gives up reading after 5 s.
struct Client {
  asio::io_context io;
  tcp::socket socket{io};

  explicit Client(std::uint16_t port) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval limit{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
  }
  // Up to `n` bytes; fewer at the end of the stream.
  std::string read(std::size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    const std::size_t got = asio::read(socket, asio::buffer(out), ec);
    out.resize(got);
    return out;
  }
  std::string read_to_end() {
    std::string out;
    std::array<char, 1024> buf{};
    for (;;) {
      boost::system::error_code ec;
      const std::size_t got = socket.read_some(asio::buffer(buf), ec);
      out.append(buf.data(), got);
      if (ec) return out;
    }
  }
};

const std::string kOriginRequest = "GET / HTTP/1.1\r\nHost: origin\r\n\r\n";

struct Attempt {
  std::string answer;    // the SOCKS5 reply code in hex, or the HTTP status code
  bool reached = false;  // the origin's answer came back
};

Attempt via_socks5(std::uint16_t port, const std::string& host, std::uint16_t dest_port) {
  Client c(port);
  c.send(std::string("\x05\x01\x00", 3));
  if (c.read(2) != std::string("\x05\x00", 2)) return {"no method", false};
  std::string request("\x05\x01\x00", 3);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec && ip.is_v6()) {
    request += '\x04';
    const auto b = ip.to_v6().to_bytes();
    request.append(b.begin(), b.end());
  } else if (!ec) {
    request += '\x01';
    const auto b = ip.to_v4().to_bytes();
    request.append(b.begin(), b.end());
  } else {
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  }
  request += static_cast<char>(dest_port >> 8);
  request += static_cast<char>(dest_port & 0xFF);
  c.send(request);
  const std::string reply = c.read(10);
  if (reply.size() < 2) return {"closed", false};
  Attempt a{fmt::format("{:02x}", static_cast<unsigned char>(reply[1])), false};
  if (reply[1] != 0) {
    a.reached = !c.read_to_end().empty();  // nothing follows a refusal
    return a;
  }
  c.send(kOriginRequest);
  a.reached = c.read_to_end().find("hello from origin") != std::string::npos;
  return a;
}

std::string authority(const std::string& host, std::uint16_t port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

Attempt via_http_connect(std::uint16_t port, const std::string& host, std::uint16_t dest_port) {
  Client c(port);
  c.send(fmt::format("CONNECT {} HTTP/1.1\r\n\r\n", authority(host, dest_port)));
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const std::string byte = c.read(1);
    if (byte.empty()) break;
    head += byte;
  }
  Attempt a{head.substr(9, 3), false};
  if (a.answer != "200") return a;
  c.send(kOriginRequest);
  a.reached = c.read_to_end().find("hello from origin") != std::string::npos;
  return a;
}

Attempt via_http_forward(std::uint16_t port, const std::string& host, std::uint16_t dest_port) {
  Client c(port);
  c.send(
      fmt::format("GET http://{}/ HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n", authority(host, dest_port)));
  const std::string answer = c.read_to_end();
  return {answer.substr(9, 3), answer.find("hello from origin") != std::string::npos};
}

TEST(InboundE2e, HostileDestinationsPassNoRejectRule) {
  if (std::getenv("VEXO_TEST_LOG")) log::install_stderr_sink();
  log::CaptureSink sink;

  asio::io_context io;
  tcp::acceptor origin(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t origin_port = origin.local_endpoint().port();
  std::atomic<int> origin_accepts{0};
  asio::co_spawn(io, serve_origin(origin, &origin_accepts), asio::detached);

  router::RouterParams rp;
  rp.rules.push_back(config::parse_rule("DOMAIN", "localhost", "REJECT").value());
  rp.rules.push_back(config::parse_rule("DOMAIN-SUFFIX", "blocked.test", "REJECT").value());
  rp.rules.push_back(config::parse_rule("DOMAIN-KEYWORD", "forbidden", "REJECT").value());
  rp.rules.push_back(config::parse_rule("DOMAIN-REGEX", "^evil[0-9]+\\.test$", "REJECT").value());
  rp.rules.push_back(config::parse_rule("MATCH", "", "DIRECT").value());
  auto engine_dispatcher = make_dispatcher(std::move(rp), std::make_shared<LoopbackResolver>());
  auto authenticator = std::make_shared<proxy::inbound::PlainAuthenticator>(std::span<const config::AuthUser>{},
                                                                            std::span<const session::IpNetwork>{});
  const std::uint16_t mixed_port = free_port();
  const std::uint16_t socks_port = free_port();
  const std::uint16_t http_port = free_port();
  std::vector<InboundOpts> defs{
      InboundOpts(proxy::mixed::InboundMixed{common("MIXED-IN", mixed_port), true}),
      InboundOpts(proxy::socks::InboundSocks{common("SOCKS-IN", socks_port), true}),
      InboundOpts(proxy::http::InboundHttp{common("HTTP-IN", http_port)}),
  };
  StopSignal run_signal;
  auto manager = InboundManager::create(io.get_executor(), defs, engine_dispatcher, authenticator, run_signal);
  auto work = asio::make_work_guard(io);
  std::thread engine([&] { io.run(); });
  manager->spawn_start_all_listeners();
  for (int i = 0; i < 200 && !sink.contains(fmt::format("HTTP-IN TCP listening at: 127.0.0.1:{}", http_port)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  enum class Fate { Reached, RuleRejected, Refused };
  struct Case {
    std::string what;
    std::string host;
    Fate fate;
  };
  // 255 bytes, the longest name the SOCKS form holds.
  std::string longest = ".blocked.test";
  while (longest.size() < 255) longest.insert(0, longest.size() % 64 == 63 ? "." : "a");
  std::string longest_dotted = longest.substr(1) + ".";
  const std::vector<Case> cases{
      {"an allowed name", "allowed.test", Fate::Reached},
      {"NUL inside", std::string("localhost\0.example", 18), Fate::Refused},
      {"NUL at the end", std::string("x.blocked.test\0", 15), Fate::Refused},
      {"empty", "", Fate::Refused},
      {"a line feed", "evil1.test\n", Fate::Refused},
      {"an escape byte", "x\x1b.blocked.test", Fate::Refused},
      {"DEL", "allowed\x7f.test", Fate::Refused},
      {"trailing dot, DOMAIN", "localhost.", Fate::RuleRejected},
      {"trailing dot, DOMAIN-SUFFIX", "x.blocked.test.", Fate::RuleRejected},
      {"trailing dot, DOMAIN-KEYWORD", "a.forbidden.test.", Fate::RuleRejected},
      {"trailing dot, DOMAIN-REGEX", "evil7.test.", Fate::RuleRejected},
      {"upper case and a trailing dot", "LOCALHOST.", Fate::RuleRejected},
      {"255 bytes", longest, Fate::RuleRejected},
      {"255 bytes with a trailing dot", longest_dotted, Fate::RuleRejected},
      // An address is no name: no name rule applies and nothing refuses it.
      {"IPv4-mapped IPv6", "::ffff:127.0.0.1", Fate::Reached},
  };
  ASSERT_EQ(longest.size(), 255u);
  ASSERT_EQ(longest_dotted.size(), 255u);

  struct Inbound {
    std::string name;
    std::function<Attempt(const std::string&)> attempt;
    std::string accepted, refused;
  };
  const std::vector<Inbound> inbounds{
      {"SOCKS5", [&](const std::string& h) { return via_socks5(socks_port, h, origin_port); }, "00", "01"},
      {"mixed SOCKS5", [&](const std::string& h) { return via_socks5(mixed_port, h, origin_port); }, "00", "01"},
      {"HTTP CONNECT", [&](const std::string& h) { return via_http_connect(http_port, h, origin_port); }, "200", "400"},
      {"mixed HTTP CONNECT", [&](const std::string& h) { return via_http_connect(mixed_port, h, origin_port); }, "200",
       "400"},
      {"HTTP forward", [&](const std::string& h) { return via_http_forward(http_port, h, origin_port); }, "", "400"},
  };
  for (const auto& inbound : inbounds) {
    for (const auto& c : cases) {
      const std::string label = inbound.name + ", " + c.what;
      const int before = origin_accepts.load();
      const Attempt got = inbound.attempt(c.host);
      EXPECT_EQ(got.reached, c.fate == Fate::Reached) << label;
      if (c.fate == Fate::Refused) {
        EXPECT_EQ(got.answer, inbound.refused) << label;
      } else if (!inbound.accepted.empty()) {
        EXPECT_EQ(got.answer, inbound.accepted) << label;
      }
      if (c.fate != Fate::Reached) {
        EXPECT_EQ(origin_accepts.load(), before) << label;
      }
    }
  }
  // No peer-given name reaches a log line raw.
  for (const auto& e : sink.events()) EXPECT_EQ(e.message.find('\n'), std::string::npos) << e.message;

  manager->stop_all_listeners();
  asio::post(io, [&] { origin.close(); });
  work.reset();
  io.stop();
  engine.join();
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
  auto engine_dispatcher = make_dispatcher(std::move(rp), nullptr);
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
  // Wait until the clash has been reported and the others are listening:
  // the listeners start side by side, so each is asked for.
  std::vector<InboundEndpoint> listeners;
  for (int i = 0; i < 200; ++i) {
    listeners = on_engine(manager->get_listeners());
    if (sink.contains("MIXED-IN TCP listening at: 127.0.0.1:" + std::to_string(mixed_port)) && listeners.size() == 5 &&
        listeners[0].active && listeners[1].active && listeners[2].active && !listeners[3].active &&
        listeners[4].active) {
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

// A port forward that serves only UDP runs as long as its datagram side
// does: it carries datagrams both ways and is neither reported dead nor
// shown inactive until the listeners are stopped.
TEST(InboundE2e, UdpOnlyPortForwardKeepsServing) {
  using asio::ip::udp;
  if (std::getenv("VEXO_TEST_LOG")) log::install_stderr_sink();
  log::CaptureSink sink;
  const auto loopback = asio::ip::make_address("127.0.0.1");

  asio::io_context io;
  udp::socket echo(io, udp::endpoint(loopback, 0));
  asio::co_spawn(
      io,
      [&echo]() -> asio::awaitable<void> {
        std::array<char, 2048> buf{};
        for (;;) {
          udp::endpoint from;
          const auto n = co_await echo.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
          co_await echo.async_send_to(asio::buffer(buf.data(), n), from, asio::use_awaitable);
        }
      },
      asio::detached);
  std::uint16_t forward_port = 0;
  {
    udp::socket probe(io, udp::endpoint(loopback, 0));
    forward_port = probe.local_endpoint().port();
  }

  proxy::zavira::InboundTunnel forward;
  forward.common = common("DNS-FORWARD", forward_port);
  forward.network = {"udp"};
  forward.target = fmt::format("127.0.0.1:{}", echo.local_endpoint().port());
  const std::vector<InboundOpts> defs{InboundOpts{forward}};
  router::RouterParams rp;
  rp.rules.push_back(config::parse_rule("MATCH", "", "DIRECT").value());
  StopSignal run_signal;
  auto manager = InboundManager::create(io.get_executor(), defs, make_dispatcher(std::move(rp), nullptr), nullptr,
                                        run_signal);

  auto work = asio::make_work_guard(io);
  std::thread engine([&] { io.run(); });
  auto on_engine = [&](auto task) { return asio::co_spawn(io, std::move(task), asio::use_future).get(); };
  manager->spawn_start_all_listeners();

  // The client waits a bounded while for each answer and sends again, so a
  // datagram sent before the tunnel bound its port is not waited for.
  asio::io_context client_io;
  udp::socket client(client_io, udp::endpoint(loopback, 0));
  const std::string question = "a datagram through the forward";
  const udp::endpoint tunnel(loopback, forward_port);
  std::string answer;
  for (int i = 0; i < 50 && answer.empty(); ++i) {
    client.send_to(asio::buffer(question), tunnel);
    std::array<char, 2048> buf{};
    udp::endpoint from;
    client.async_receive_from(asio::buffer(buf), from, [&](boost::system::error_code ec, std::size_t n) {
      if (!ec && from == tunnel) answer.assign(buf.data(), n);
    });
    client_io.run_for(std::chrono::milliseconds(100));
    client.cancel();
    client_io.run();
    client_io.restart();
  }
  EXPECT_EQ(answer, question);
  const auto listeners = on_engine(manager->get_listeners());
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_TRUE(listeners[0].active);
  for (const auto& e : sink.events()) EXPECT_FALSE(e.message.starts_with("inbound listener died:")) << e.message;

  manager->stop_all_listeners();
  for (int i = 0; i < 200 && on_engine(manager->get_listeners())[0].active; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sink.contains("Inbound handler DNS-FORWARD is closed"));

  asio::post(io, [&] { echo.close(); });
  work.reset();
  io.stop();
  engine.join();
}

}  // namespace
}  // namespace vexo::engine::inbound
