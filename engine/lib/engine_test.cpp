// The engine's life through EngineRuntime: a mixed listener carries HTTP
// CONNECT to a loopback echo server via DIRECT, a REJECT rule refuses, a
// reload switches the rules on the same port without dropping an open
// connection and without ever closing an unchanged listener, failed reloads change nothing and never echo the
// configuration, and shutdown tears down in order and ends the thread.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log/log.hpp"
#include "engine/app/profile/cache_store.hpp"
#include "engine/config/load_config.hpp"
#include "engine/lib/components.hpp"
#include "engine/lib/engine.hpp"
#include "engine/lib/run_engine.hpp"
#include "engine/proxy/tun/tun_test_fakes.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/loopback.hpp"

namespace vexo::engine::lib {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kSecret = "s3cr3t-Wx9q-never-logged";

std::filesystem::path fresh_dir(const std::string& name) {
  const char* base = std::getenv("VEXO_TEST_TMP");
  auto dir = std::filesystem::path(base ? base : ::testing::TempDir()) / ("engine_lib_" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Echoes every byte back, on a thread of its own.
class EchoServer {
 public:
  explicit EchoServer(const char* address = "127.0.0.1")
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), 0)) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, echo(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(tcp::socket s) {
    std::array<char, 512> buf{};
    try {
      for (;;) {
        std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
        co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// A blocking client with a receive time-out, so a refused tunnel fails the
// check instead of hanging the test.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    connected_ = !ec;
    timeval tv{2, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool connected() const { return connected_; }

  // True when the proxy answered 200 to CONNECT.
  bool connect_to(const std::string& host, std::uint16_t port) {
    if (!connected_) return false;
    std::string request = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n\r\n", host, port);
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(request), ec);
    if (ec) return false;
    asio::read_until(socket_, buf_, "\r\n\r\n", ec);
    if (ec) return false;
    std::string head(asio::buffers_begin(buf_.data()), asio::buffers_end(buf_.data()));
    buf_.consume(head.find("\r\n\r\n") + 4);
    return head.starts_with("HTTP/1.1 200") || head.starts_with("HTTP/1.0 200");
  }

  // True when the SOCKS5 server answered success to CONNECT (no
  // authentication) to the address of type `type` (1, 3 or 4) in `address`.
  bool socks_connect_to(std::uint8_t type, const std::string& address, std::uint16_t port) {
    if (!connected_) return false;
    std::string request("\x05\x01\x00\x05\x01\x00", 6);
    request.push_back(static_cast<char>(type));
    if (type == 3) request.push_back(static_cast<char>(address.size()));
    request += address;
    request.push_back(static_cast<char>(port >> 8));
    request.push_back(static_cast<char>(port & 0xff));
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(request), ec);
    if (ec) return false;
    // The method choice, then the head of the reply up to its address type.
    std::array<std::uint8_t, 6> head{};
    asio::read(socket_, asio::buffer(head), ec);
    if (ec || head[0] != 5 || head[1] != 0 || head[3] != 0) return false;
    std::size_t rest = head[5] == 1 ? 4 : head[5] == 4 ? 16 : 0;
    rest += 2;  // the port
    std::vector<std::uint8_t> bound(rest);
    asio::read(socket_, asio::buffer(bound), ec);
    return !ec;
  }

  // True when the text comes back through the tunnel.
  bool echoes(const std::string& text) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(text), ec);
    if (ec) return false;
    std::string got;
    if (buf_.size() > 0) {
      got.assign(asio::buffers_begin(buf_.data()), asio::buffers_end(buf_.data()));
      buf_.consume(buf_.size());
    }
    while (got.size() < text.size()) {
      std::array<char, 256> chunk{};
      std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec) return false;
      got.append(chunk.data(), n);
    }
    return got == text;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  asio::streambuf buf_;
  bool connected_ = false;
};

bool tunnel_works(std::uint16_t proxy, std::uint16_t echo) {
  Client c(proxy);
  return c.connect_to("127.0.0.1", echo) && c.echoes("ping");
}

// Whether one of this process's sockets listens on 127.0.0.1:`port`.
// free_port() lets go of the port it found before the engine binds it, so
// another test process running at the same time (ctest -j) may take the
// same one: its listener then answers our clients, and our engine's bind
// fails. The process's own descriptors tell the two apart.
bool listening_here(std::uint16_t port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) {
      continue;
    }
    if (address.sin_port == htons(port) && address.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) return true;
  }
  return false;
}

// Waits until this process listens on the port; false once a listener of
// another process answers there, or after 10 s.
bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 1000; ++i) {
    if (listening_here(port)) return true;
    if (Client(port).connected() && !listening_here(port)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// An engine started on a port it listens on itself, and the port; a port
// another test process took first is given up for a new one. No engine
// when the start failed (the failure is recorded).
struct OwnPortEngine {
  std::unique_ptr<EngineRuntime> engine;
  std::uint16_t port = 0;
};

template <class MakeConfig>
OwnPortEngine start_on_own_port(MakeConfig make_config, const std::filesystem::path& dir) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::uint16_t port = free_port();
    auto started = EngineRuntime::start(make_config(port), dir);
    if (!started) {
      ADD_FAILURE() << started.error().display();
      return {};
    }
    if (wait_listening(port)) return {std::move(*started), port};
    (*started)->shutdown();
  }
  ADD_FAILURE() << "no port of its own for the engine";
  return {};
}

// `extra` goes before the rules, `extra_rules` (whole lines) at their head.
std::string config_text(std::uint16_t mixed, std::string_view loopback_target, std::string_view extra = "",
                        std::string_view extra_rules = "") {
  return fmt::format(
      "mixed-port: {}\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\n{}"
      "rules:\n{}  - DOMAIN-SUFFIX,blocked.test,REJECT\n  - IP-CIDR,127.0.0.0/8,{}\n  - MATCH,DIRECT\n",
      mixed, extra, extra_rules, loopback_target);
}

config::InternalConfig load(const std::string& text) {
  auto loaded = load_config(config::ConfigText{text});
  EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().display());
  return std::move(loaded).value();
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Threads whose names start with `prefix`: the engine's owner thread and
// its workers ("clash-rt", "clash-rt-1", ...).
std::size_t threads_named_from(std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line.starts_with(prefix)) ++n;
  }
  return n;
}

bool thread_named(std::string_view name) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) return true;
  }
  return false;
}

// The cache store's file writer is a process-wide worker made on first use;
// making it before counting keeps it out of the before/after comparison.
void warm_up_cache_writer() {
  auto dir = fresh_dir("warm_up");
  test_support::run([](std::string path) -> asio::awaitable<void> {
    auto store = profile::load_cache_file(co_await asio::this_coro::executor, path, true);
    co_await store.flush();
    co_await store.close();
  }((dir / "cache.db").string()));
}

bool logged_anywhere(const log::CaptureSink& sink, std::string_view text) {
  for (const auto& e : sink.events()) {
    if (e.message.find(text) != std::string::npos) return true;
    for (const auto& f : e.fields) {
      if (f.value.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

// The position of the first event with exactly this message, or -1.
int position_of(const std::vector<log::Event>& events, std::string_view message, int from = 0) {
  for (int i = from; i < static_cast<int>(events.size()); ++i) {
    if (events[i].message == message) return i;
  }
  return -1;
}

TEST(EngineRuntime, ServesReloadsAndShutsDownInOrder) {
  if (std::getenv("VEXO_TEST_LOG")) log::install_stderr_sink();
  log::set_max_level(log::Level::Debug);
  warm_up_cache_writer();
  log::CaptureSink sink;
  EchoServer echo;
  auto dir = fresh_dir("serve");

  const std::size_t threads_before = thread_count();
  // A dashboard folder outside the working directory (the conversion
  // refuses one in a YAML text, so it is set here) is refused, and the
  // engine starts all the same.
  auto started = start_on_own_port(
      [](std::uint16_t port) {
        auto initial = load(config_text(port, "DIRECT"));
        initial.general.external_ui = "/srv/ui";
        initial.general.external_ui_url = "https://127.0.0.1/ui.zip";
        return initial;
      },
      dir);
  ASSERT_TRUE(started.engine);
  auto& engine = started.engine;
  const std::uint16_t mixed = started.port;
  EXPECT_TRUE(thread_named("clash-rt"));
  // Two loops at start; more only when the work asks, one per core at most.
  EXPECT_EQ(threads_named_from("clash-rt"), 2u);
  EXPECT_TRUE(sink.contains("all components initialized"));
  EXPECT_TRUE(sink.contains("initializing cache store"));
  EXPECT_TRUE(sink.contains("geosite not set, skipping"));
  EXPECT_TRUE(sink.contains(
      "refusing to download dashboard: invalid config: external-ui must be relative to the working directory, got "
      "the absolute path /srv/ui"));

  EXPECT_TRUE(tunnel_works(mixed, echo.port()));
  {
    std::vector<std::unique_ptr<Client>> burst;
    for (int i = 0; i < 24; ++i) {
      burst.push_back(std::make_unique<Client>(mixed));
      ASSERT_TRUE(burst.back()->connect_to("127.0.0.1", echo.port()));
    }
    for (auto& client : burst) EXPECT_TRUE(client->echoes("burst"));
    EXPECT_LE(threads_named_from("clash-rt"), std::max(2u, std::thread::hardware_concurrency()));
  }
  {
    Client refused(mixed);
    EXPECT_FALSE(refused.connect_to("blocked.test", echo.port()) && refused.echoes("ping"));
  }

  // A connection opened before the reload stays alive through it.
  Client open_before(mixed);
  ASSERT_TRUE(open_before.connect_to("127.0.0.1", echo.port()));
  ASSERT_TRUE(open_before.echoes("before"));

  sink.clear();
  auto switched = engine->reload(config::ConfigText{config_text(mixed, "REJECT")});
  ASSERT_TRUE(switched.has_value()) << switched.error();
  EXPECT_TRUE(sink.contains("reloading config"));
  EXPECT_TRUE(sink.contains("all components initialized"));
  ASSERT_TRUE(wait_listening(mixed));
  bool refused_now = false;
  for (int i = 0; i < 100 && !refused_now; ++i) {
    refused_now = !tunnel_works(mixed, echo.port());
    if (!refused_now) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(refused_now) << "the new rules do not apply on the same port";
  EXPECT_TRUE(open_before.echoes("after"));

  // Failed reloads: one that does not parse, one that converts but does not
  // assemble. Neither reply nor log carries the configuration's secret.
  struct Case {
    std::string text;
    std::string log_line;
    std::string reply_part;
  };
  const std::vector<Case> failures{
      {fmt::format("mixed-port: {}\nsecret: \"{}\"\nrules: [ broken\n", mixed, kSecret),
       "failed to reload config: ", "invalid config"},
      {config_text(mixed, "DIRECT", fmt::format("secret: \"{}\"\nmmdb: ../outside.mmdb\n", kSecret)),
       "failed to apply the new config: ",
       "invalid config: mmdb must stay inside the working directory, but ../outside.mmdb escapes it with `..`."},
  };
  for (const auto& c : failures) {
    sink.clear();
    auto failed = engine->reload(config::ConfigText{c.text});
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find(c.reply_part), std::string::npos) << failed.error();
    EXPECT_EQ(failed.error().find(kSecret), std::string::npos);
    EXPECT_FALSE(logged_anywhere(sink, kSecret));
    bool logged = false;
    for (const auto& e : sink.events()) logged |= e.message == c.log_line + failed.error();
    EXPECT_TRUE(logged) << c.log_line;
    // The engine runs on as before: same port, the REJECT rules.
    EXPECT_FALSE(tunnel_works(mixed, echo.port()));
    EXPECT_TRUE(Client(mixed).connected());
  }
  EXPECT_TRUE(open_before.echoes("still"));

  sink.clear();
  engine->shutdown();
  const auto events = sink.events();
  int teardown = position_of(events, "shutdown signal received, tearing down runtime components");
  ASSERT_GE(teardown, 0);
  int tun = position_of(events, "shutting down tun runner", teardown);
  int dns = position_of(events, "Shutting down DNS server", tun);
  int api = position_of(events, "Shutting down API server", dns);
  EXPECT_GT(tun, teardown);
  EXPECT_GT(dns, tun);
  EXPECT_GT(api, dns);
  EXPECT_FALSE(thread_named("clash-rt"));
  EXPECT_EQ(threads_named_from("clash-rt"), 0u);
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_FALSE(listening_here(mixed));
  engine->shutdown();  // idempotent
  EXPECT_TRUE(std::filesystem::exists(dir / "cache.db"));
}

// A configuration whose mixed listener stays as it is while the rules change:
// loopback goes to `loopback_target`, and `blocked` is one more refused name.
std::string rules_changed(std::uint16_t mixed, std::string_view loopback_target, std::string_view blocked) {
  return config_text(mixed, loopback_target, "", fmt::format("  - DOMAIN,{},REJECT\n", blocked));
}

// An engine serving a mixed listener with loopback going DIRECT, and the
// listening socket's inode at the start. The listener is this process's
// own: a port another test process took first is given up for a new one,
// since every client of the test would otherwise talk to that process.
class KeptListener : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_on_own_port([](std::uint16_t port) { return load(config_text(port, "DIRECT")); },
                                     fresh_dir("kept_listener"));
    engine = std::move(started.engine);
    mixed = started.port;
    ASSERT_TRUE(engine);
    inode = test_support::listening_inode(mixed);
    ASSERT_TRUE(inode);
  }
  void TearDown() override {
    if (engine) engine->shutdown();
  }

  EchoServer echo;
  std::uint16_t mixed = 0;
  std::unique_ptr<EngineRuntime> engine;
  std::optional<std::string> inode;
};

// Clients open tunnels one after another on four threads while ten reloads
// are applied, at least a hundred tunnels between two reloads and after the
// last: the listener, unchanged by the reloads, never refuses one.
TEST_F(KeptListener, ReloadsNeverCloseIt) {
  constexpr int kReloads = 10;
  constexpr int kBetween = 100;
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::atomic<int> refused{0};
  std::atomic<int> broken{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      while (!stop.load()) {
        Client c(mixed);
        if (!c.connected()) {
          ++refused;
        } else if (!c.connect_to("127.0.0.1", echo.port()) || !c.echoes("ping")) {
          ++broken;
        }
        ++done;
      }
    });
  }
  auto wait_for_more = [&](int from) {
    while (done.load() < from + kBetween) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  int applied = 0;
  for (int k = 0; k < kReloads; ++k) {
    wait_for_more(done.load());
    auto outcome = engine->reload(config::ConfigText{rules_changed(mixed, "DIRECT", fmt::format("r{}.test", k))});
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    applied += outcome.has_value();
  }
  wait_for_more(done.load());
  stop = true;
  for (auto& c : clients) c.join();

  EXPECT_EQ(applied, kReloads);
  EXPECT_GE(done.load(), (kReloads + 1) * kBetween);
  EXPECT_EQ(refused.load(), 0) << "of " << done.load();
  EXPECT_EQ(broken.load(), 0) << "of " << done.load();
  EXPECT_EQ(test_support::listening_inode(mixed), inode);
}

// A reload that changes a rule and leaves the listener alone: the listening
// socket is the same one, a connection made after the reload follows the new
// rule, one opened before it finishes on the old components.
TEST_F(KeptListener, FollowsTheReloadedRules) {
  log::CaptureSink sink;
  ASSERT_TRUE(tunnel_works(mixed, echo.port()));
  Client open_before(mixed);
  ASSERT_TRUE(open_before.connect_to("127.0.0.1", echo.port()));
  // The proxy answers CONNECT before it routes the connection; an echo
  // shows it routed (by the old rules) before the reload comes.
  ASSERT_TRUE(open_before.echoes("routed"));

  sink.clear();
  auto switched = engine->reload(config::ConfigText{rules_changed(mixed, "REJECT", "other.test")});
  ASSERT_TRUE(switched.has_value()) << switched.error();
  // No waiting: the kept listener was switched before the reload answered.
  {
    Client after(mixed);
    ASSERT_TRUE(after.connected());
    EXPECT_FALSE(after.connect_to("127.0.0.1", echo.port()) && after.echoes("ping"))
        << "the kept listener still follows the old rules";
  }
  EXPECT_TRUE(open_before.echoes("old rules"));
  EXPECT_EQ(test_support::listening_inode(mixed), inode);
  EXPECT_FALSE(sink.contains("Inbound handler MIXED-IN is closed"));
  EXPECT_FALSE(sink.contains(fmt::format("MIXED-IN TCP listening at: 127.0.0.1:{}", mixed)));

  // Back to DIRECT; the port is still the one socket.
  switched = engine->reload(config::ConfigText{config_text(mixed, "DIRECT")});
  ASSERT_TRUE(switched.has_value()) << switched.error();
  EXPECT_TRUE(tunnel_works(mixed, echo.port()));
  EXPECT_EQ(test_support::listening_inode(mixed), inode);
  engine->shutdown();
  EXPECT_FALSE(listening_here(mixed));
}

// An inbound provider's listener stays open across reloads that leave its
// definition alone, as the configured ones do: the same socket, never a
// refused client, and it follows the reloaded rules.
TEST(KeptProviderListener, ReloadsNeverCloseIt) {
  EchoServer echo;
  const auto dir = fresh_dir("kept_provider_listener");
  std::uint16_t provided = 0;
  auto make = [&](std::uint16_t mixed, std::string_view target) {
    return config_text(mixed, target, "inbound-providers:\n  prov: {type: file, path: listeners.yaml}\n");
  };
  OwnPortEngine started;
  for (int attempt = 0; attempt < 10 && !started.engine; ++attempt) {
    provided = free_port();
    std::ofstream(dir / "listeners.yaml")
        << fmt::format("listeners:\n  - {{name: p-mixed, type: mixed, port: {}, listen: 127.0.0.1}}\n", provided);
    started = start_on_own_port([&](std::uint16_t port) { return load(make(port, "DIRECT")); }, dir);
    ASSERT_TRUE(started.engine);
    if (!wait_listening(provided)) {
      started.engine->shutdown();
      started.engine.reset();
    }
  }
  ASSERT_TRUE(started.engine);
  auto& engine = started.engine;
  const auto inode = test_support::listening_inode(provided);
  ASSERT_TRUE(inode);
  ASSERT_TRUE(tunnel_works(provided, echo.port()));

  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread client([&] {
    while (!stop.load()) refused += Client(provided).connected() ? 0 : 1;
  });
  for (int k = 0; k < 5; ++k) {
    auto outcome = engine->reload(config::ConfigText{make(started.port, "DIRECT")});
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
  }
  auto switched = engine->reload(config::ConfigText{make(started.port, "REJECT")});
  ASSERT_TRUE(switched.has_value()) << switched.error();
  stop = true;
  client.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(test_support::listening_inode(provided), inode);
  EXPECT_FALSE(tunnel_works(provided, echo.port())) << "the kept provider listener follows the old rules";
  engine->shutdown();
  EXPECT_FALSE(listening_here(provided));
}

// A reload to a port another socket holds fails with the reason, and the
// old listener serves on; a listener whose port is taken at the start is
// started again once the port is free.
TEST_F(KeptListener, AReloadToATakenPortFailsAndKeepsTheOldListener) {
  log::CaptureSink sink;
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t busy = taken.local_endpoint().port();
  auto moved = engine->reload(config::ConfigText{config_text(busy, "DIRECT")});
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(),
            fmt::format("listen failed: MIXED-IN cannot listen on 127.0.0.1:{}: Address already in use", busy));
  EXPECT_EQ(test_support::listening_inode(mixed), inode);
  EXPECT_TRUE(tunnel_works(mixed, echo.port()));
  EXPECT_FALSE(sink.contains(fmt::format("MIXED-IN TCP listening at: 127.0.0.1:{}", busy)));
  EXPECT_FALSE(sink.contains("Inbound handler MIXED-IN is closed"));
}

TEST(EngineRuntime, AListenerWhosePortIsTakenAtTheStartIsStartedOnceItIsFree) {
  EchoServer echo;
  asio::io_context io;
  auto taken = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = taken->local_endpoint().port();
  log::CaptureSink sink;
  auto started = EngineRuntime::start(load(config_text(port, "DIRECT")), fresh_dir("taken_at_start"));
  ASSERT_TRUE(started.has_value()) << started.error().display();
  for (int i = 0; i < 500 && !sink.contains("inbound listener died: MIXED-IN (Address already in use)"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(sink.contains("inbound listener died: MIXED-IN (Address already in use)"));
  taken.reset();
  ASSERT_TRUE(wait_listening(port));
  EXPECT_TRUE(tunnel_works(port, echo.port()));
  (*started)->shutdown();
  EXPECT_FALSE(listening_here(port));
}

// A reload drops the old component set while connections that a kept
// listener accepted before it may still be inside the old dispatcher, not
// yet routed. Such a connection, routed once its set is gone, still finds
// the set's outbounds: DIRECT reaches the echo server.
TEST(ComponentSet, ItsDispatcherRoutesByItsOutboundsAfterTheSetIsGone) {
  EchoServer echo;
  const auto dir = fresh_dir("outlived_set");
  const std::uint16_t echo_port = echo.port();
  test_support::run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    dispatcher::DispatcherPtr held;
    {
      auto made = co_await create_components(load(config_text(free_port(), "DIRECT")), dir);
      CO_ASSERT_TRUE(made.has_value());
      held = made->dispatcher;
      co_await made->cache_store->close();
    }  // the set goes, as the reload drops the one it replaced

    auto [client, local] = stream::make_memory_stream_pair(ex);
    session::Session session;
    session.network = session::Network::Tcp;
    session.inbound_type = session::Type::HttpConnect;
    session.source = {asio::ip::make_address("127.0.0.1"), 50123};
    session.destination = session::SocksAddr(asio::ip::make_address("127.0.0.1"), echo_port);
    std::vector<std::uint8_t> echoed;
    auto client_side = [&]() -> asio::awaitable<void> {
      const std::string hello = "hello";
      EXPECT_TRUE(co_await client->write(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())));
      std::array<std::uint8_t, 64> buf{};
      while (echoed.size() < hello.size()) {
        auto n = co_await client->read_some(buf);
        if (!n || *n == 0) break;
        echoed.insert(echoed.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      EXPECT_TRUE(co_await client->shutdown());
    };
    co_await (held->dispatch_stream(std::move(session), std::move(local)) && client_side());
    EXPECT_EQ(std::string(echoed.begin(), echoed.end()), "hello") << "the connection was refused or cut";
  }());
}

TEST(EngineRuntime, AssemblyFailureReturnsItsErrorWithoutTeardown) {
  log::set_max_level(log::Level::Debug);
  auto dir = fresh_dir("failure");
  const std::uint16_t mixed = free_port();
  struct Case {
    std::string extra;
    std::string error;
  };
  const std::vector<Case> cases{
      {"geosite: /etc/geosite.dat\n",
       "invalid config: geosite must be relative to the working directory, got the absolute path /etc/geosite.dat"},
      {"asn-mmdb: data/../../asn.mmdb\n",
       "invalid config: asn-mmdb must stay inside the working directory, but data/../../asn.mmdb escapes it with "
       "`..`."},
      {"inbound-providers:\n  extra:\n    type: file\n    path: /etc/inbounds.yaml\n",
       "invalid config: the path of inbound provider extra must be relative to the working directory, got the "
       "absolute path /etc/inbounds.yaml"},
      {"proxy-groups:\n  - {name: auto, type: select, proxies: [nosuch]}\n", "invalid config: proxy nosuch not found"},
      // A missing database whose download address answers nothing.
      {fmt::format("mmdb: Country.mmdb\nmmdb-download-url: http://127.0.0.1:{}/Country.mmdb\n", free_port()),
       "invalid config: mmdb download failed: "},
  };
  for (const auto& c : cases) {
    log::CaptureSink sink;
    auto started = EngineRuntime::start(load(config_text(mixed, "DIRECT", c.extra)), dir);
    ASSERT_FALSE(started.has_value()) << c.extra;
    EXPECT_TRUE(started.error().display().starts_with(c.error)) << started.error().display();
    EXPECT_FALSE(sink.contains("shutdown signal received, tearing down runtime components"));
    EXPECT_FALSE(sink.contains("all components initialized"));
    EXPECT_FALSE(thread_named("clash-rt"));
    EXPECT_EQ(threads_named_from("clash-rt"), 0u);
    EXPECT_FALSE(listening_here(mixed));
  }
}

// An enabled TUN section starts the runner (here on a fake adapter service,
// so no rights are needed) instead of refusing the configuration, and the
// shutdown stops it.
TEST(EngineRuntime, AnEnabledTunStartsTheRunner) {
  log::set_max_level(log::Level::Debug);
  proxy::tun::test_fakes::TunFakes fakes;
  log::CaptureSink sink;
  const std::uint16_t mixed = free_port();
  auto started = EngineRuntime::start(
      load(config_text(mixed, "DIRECT", "tun:\n  enable: true\n  device-id: vexo-test0\n")), fresh_dir("tun"));
  ASSERT_TRUE(started.has_value()) << started.error().display();
  auto opened = [&] { return !fakes.devices->calls().empty(); };
  for (int i = 0; i < 500 && !opened(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(sink.contains("tun device vexo-test0 does not exist, creating."));
  const auto calls = fakes.devices->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].settings.name, "vexo-test0");
  (*started)->shutdown();
  EXPECT_TRUE(sink.contains("shutting down tun runner"));
  EXPECT_FALSE(thread_named("clash-rt"));
  log::set_max_level(log::Level::Info);
}

// A launched run tells its owner how it ended, on the engine thread, once
// every engine thread but the reporting one is gone: the assembly's error,
// or success once its stop signal fires.
TEST(EngineRuntime, LaunchReportsTheRunsEnd) {
  log::set_max_level(log::Level::Debug);
  const std::uint16_t mixed = free_port();
  struct Case {
    std::string extra;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {"proxy-groups:\n  - {name: auto, type: select, proxies: [nosuch]}\n", "invalid config: proxy nosuch not found"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::promise<std::expected<void, EngineError>> ended;
    auto ended_future = ended.get_future();
    std::atomic<int> calls{0};
    stream::StopSignal stop;
    auto engine = EngineRuntime::launch(load(config_text(mixed, "DIRECT", c.extra)), fresh_dir("launch"), stop,
                                        [&](std::expected<void, EngineError> result) {
                                          calls.fetch_add(1);
                                          ended.set_value(std::move(result));
                                        });
    if (!c.error) {
      ASSERT_TRUE(wait_listening(mixed));
      stop.cancel();
    }
    ASSERT_EQ(ended_future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.extra;
    const auto result = ended_future.get();
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value());
    }
    engine->shutdown();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(thread_named("clash-rt"));
    EXPECT_FALSE(listening_here(mixed));
  }
}

TEST(EngineRuntime, CtrlCEndsTheRunLikeTheShutdownSignal) {
  log::set_max_level(log::Level::Debug);
  log::CaptureSink sink;
  const std::uint16_t mixed = free_port();
  auto started = EngineRuntime::start(load(config_text(mixed, "DIRECT")), fresh_dir("interrupt"));
  ASSERT_TRUE(started.has_value()) << started.error().display();
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  for (int i = 0; i < 500 && thread_named("clash-rt"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(thread_named("clash-rt"));
  EXPECT_TRUE(sink.contains("shutdown signal received, tearing down runtime components"));
  EXPECT_TRUE(sink.contains("Shutting down API server"));
  EXPECT_FALSE((*started)->reload(config::ConfigText{config_text(mixed, "DIRECT")}).has_value());
  (*started)->shutdown();
}

asio::awaitable<bool> running_store_owns_file(SharedStatePtr shared) {
  auto guard = co_await shared->lock.read();
  co_return shared->record.cache_store->owns_file();
}

// A reload whose assembly fails after opening its cache store must leave
// the running store the writer of "cache.db".
TEST(RunEngine, FailedReloadAssemblyLeavesTheRunningStoreWriting) {
  log::set_max_level(log::Level::Debug);
  const std::uint16_t mixed = free_port();
  asio::io_context io;
  inbound::StopSignal shutdown;
  std::promise<SharedStatePtr> serving;
  RunHooks hooks;
  hooks.on_serving = [&](const SharedStatePtr& shared) { serving.set_value(shared); };
  auto run = asio::co_spawn(io, run_engine(load(config_text(mixed, "DIRECT")), fresh_dir("store"), shutdown, hooks),
                            asio::use_future);
  std::thread engine([&] { io.run(); });
  auto shared = serving.get_future().get();
  EXPECT_TRUE(asio::co_spawn(io, running_store_owns_file(shared), asio::use_future).get());

  const std::string broken = config_text(mixed, "DIRECT",
                                         "proxy-groups:\n  - {name: auto, type: select, proxies: [nosuch]}\n");
  auto outcome = asio::co_spawn(io, request_reload(shared, config::ConfigText{broken}), asio::use_future).get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "invalid config: proxy nosuch not found");
  EXPECT_TRUE(asio::co_spawn(io, running_store_owns_file(shared), asio::use_future).get());

  shutdown.cancel();
  auto result = run.get();
  EXPECT_TRUE(result.has_value());
  io.stop();
  engine.join();
}

TEST(ConfigPath, StaysInsideTheWorkingDirectory) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases{
      {"Country.mmdb", true},    {"geo/site.dat", true}, {"a..b/c", true}, {"/etc/passwd", false},
      {"\\\\srv\\share", false}, {"C:data", false},      {"../x", false},  {"a/../../x", false},
      {"a\\..\\x", false},       {"..", false},          {"", false}};
  for (const auto& c : cases) {
    auto got = config_path_in("/work/dir", "mmdb", c.name);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(*got, std::filesystem::path("/work/dir") / c.name);
    } else {
      EXPECT_TRUE(got.error().display().starts_with("invalid config: mmdb must ")) << got.error().display();
    }
  }
}

// The program's own data folders take absolute names below them, as they
// are; every other absolute name is refused as before.
TEST(ConfigPath, AbsoluteNamesOnlyInsideTheDataFolders) {
  const std::vector<std::filesystem::path> folders{"/state/geo-cache", "/other/"};
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases{{"/state/geo-cache/0123.dat", true},
                                {"/other/x/y.mmdb", true},
                                {"/state/geo-cache", false},
                                {"/state/geo-cache-2/a.dat", false},
                                {"/state/geo-cache/../secret", false},
                                {"/state/geo-cache/a/../../b", false},
                                {"/etc/passwd", false},
                                {"C:/state/geo-cache/a.dat", false},
                                {"geo/site.dat", true}};
  for (const auto& c : cases) {
    auto got = config_path_in("/work/dir", "mmdb", c.name, folders);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(*got, std::filesystem::path("/work/dir") / c.name);
    } else {
      EXPECT_TRUE(got.error().display().starts_with("invalid config: mmdb must be relative")) << got.error().display();
    }
  }
}

}  // namespace
}  // namespace vexo::engine::lib

namespace vexo::engine::lib {
namespace {

// A RULE-SET rule over a file provider and an inline one decides before
// the rules below it.
// An IPv4-mapped IPv6 destination reaches the IPv4 address, so the IP
// rules written for that address hold for it through every inbound: SOCKS5
// with an IPv6 address or the same text as a name, HTTP CONNECT with the
// bracketed literal. A composite line of a classical rule list is read
// whole, commas of its sub-rules and all.
TEST(EngineRuntime, MappedAddressesMeetTheIpRulesOfEveryInbound) {
  EchoServer open_echo;
  EchoServer guarded("127.0.0.2");
  const std::uint16_t port = guarded.port();
  std::string mapped(16, '\0');
  mapped[10] = mapped[11] = '\xff';
  mapped[12] = 127;
  mapped[15] = 2;
  const std::string providers =
      "rule-providers:\n"
      "  both:\n    type: inline\n    behavior: classical\n"
      "    payload: ['AND,((IP-CIDR,127.0.0.3/32),(NETWORK,TCP))']\n";
  for (const bool by_list : {false, true}) {
    const auto dir = fresh_dir(fmt::format("mapped_{}", by_list));
    const std::string guard = by_list ? "  - RULE-SET,both,REJECT\n  - IP-CIDR,127.0.0.2/32,REJECT\n"
                                      : "  - IP-CIDR,127.0.0.2/32,REJECT\n";
    auto started = start_on_own_port(
        [&](std::uint16_t p) { return load(config_text(p, "DIRECT", by_list ? providers : "", guard)); }, dir);
    ASSERT_TRUE(started.engine);
    const std::uint16_t mixed = started.port;
    EXPECT_TRUE(tunnel_works(mixed, open_echo.port())) << by_list;
    {
      Client c(mixed);
      EXPECT_FALSE(c.connect_to("127.0.0.2", port) && c.echoes("ping")) << by_list;
    }
    {
      Client c(mixed);
      EXPECT_FALSE(c.connect_to("[::ffff:127.0.0.2]", port) && c.echoes("ping")) << "HTTP CONNECT " << by_list;
    }
    {
      Client c(mixed);
      EXPECT_FALSE(c.socks_connect_to(4, mapped, port) && c.echoes("ping")) << "SOCKS5 IPv6 " << by_list;
    }
    {
      Client c(mixed);
      EXPECT_FALSE(c.socks_connect_to(3, "::ffff:127.0.0.2", port) && c.echoes("ping")) << "SOCKS5 name " << by_list;
    }
    {
      // SOCKS5 carries what the rules let through.
      Client c(mixed);
      EXPECT_TRUE(c.socks_connect_to(1, std::string("\x7f\x00\x00\x01", 4), open_echo.port()) && c.echoes("ping"));
    }
    started.engine->shutdown();
  }
}

TEST(EngineRuntime, RuleProvidersFeedRuleSetRules) {
  EchoServer echo;
  for (const auto& [list, tunnels] :
       {std::pair{"# loopback\r\n127.0.0.0/8\r\n", false}, std::pair{"10.0.0.0/8\n", true}}) {
    const auto dir = fresh_dir(fmt::format("rule_providers_{}", tunnels));
    std::filesystem::create_directories(dir / "rules");
    std::ofstream(dir / "rules" / "loop.txt") << list;
    const std::string providers =
        "rule-providers:\n"
        "  loop:\n    type: file\n    behavior: ipcidr\n    format: text\n    path: rules/loop.txt\n"
        "  names:\n    type: inline\n    behavior: domain\n    payload: ['+.inline.test']\n";
    auto started = start_on_own_port(
        [&](std::uint16_t port) { return load(config_text(port, "DIRECT", providers, "  - RULE-SET,loop,REJECT\n")); },
        dir);
    ASSERT_TRUE(started.engine);
    auto engine = std::move(started.engine);
    const std::uint16_t mixed = started.port;
    EXPECT_EQ(tunnel_works(mixed, echo.port()), tunnels) << list;
    engine->shutdown();
  }
}

// The temporaries that a write killed half-way left beside the cache file
// and a provider's file go at the next start once their process is gone;
// a live process's, and names of another shape, stay.
TEST(EngineRuntime, StartRemovesTemporariesOfKilledWrites) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string live = std::to_string(::getpid());
  const std::string hex = "0123456789abcdef";

  const auto dir = fresh_dir("stale_temporaries");
  std::filesystem::create_directories(dir / "rules");
  std::ofstream(dir / "rules" / "loop.txt") << "127.0.0.0/8\n";
  struct Case {
    std::filesystem::path name;
    bool stays;
  };
  const std::vector<Case> cases{
      {dir / ("cache.db." + dead + "." + hex + ".tmp"), false},
      {dir / "rules" / ("loop.txt." + dead + "." + hex + ".tmp"), false},
      {dir / ("cache.db." + live + "." + hex + ".tmp"), true},
      {dir / ("cache.db." + dead + ".0123456789ABCDEF.tmp"), true},
      {dir / ("cache.db." + dead + ".tmp"), true},
      {dir / ("cache.db.x" + dead + "." + hex + ".tmp"), true},
      {dir / ("other.yaml." + dead + "." + hex + ".tmp"), true},
  };
  for (const auto& c : cases) std::ofstream(c.name) << "half";
  const std::string providers =
      "rule-providers:\n  loop:\n    type: file\n    behavior: ipcidr\n    format: text\n    path: rules/loop.txt\n";
  auto started = start_on_own_port(
      [&](std::uint16_t port) { return load(config_text(port, "DIRECT", providers, "  - RULE-SET,loop,DIRECT\n")); },
      dir);
  ASSERT_TRUE(started.engine);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(c.name), c.stays) << c.name;
  started.engine->shutdown();
}

}  // namespace
}  // namespace vexo::engine::lib
