/*
 * Runs a real DnsListener on loopback ports and questions it from outside with dig, kdig and plain
 * sockets. The fixture runs the io_context on its own threads, while the test thread starts the
 * listener, waits for a log line that marks the end of start-up, and then blocks on clients. A
 * ScriptedResolver supplies the answers and counts what reached it. Stopping joins the listener,
 * so later lines can check that the ports are free. Tests that need dig or kdig are skipped when
 * the program is not installed.
 */
#include "engine/app/dns/server/dns_listener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <thread>

#include "base/log/log.hpp"
#include "engine/app/dns/server/dns_server_test_support.hpp"
#include "engine/proxy/transport/tls_test_peer.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScriptedResolver;

config::SocketAddress loopback(std::uint16_t port) {
  return config::SocketAddress{session::BindAddress::localhost(), port};
}

// The listener runs on an io_context thread of its own; dig and kdig run
// from the test thread.
class DnsListenerTest : public ::testing::Test {
 protected:
  // threads() is virtual, so the threads are started here and not in a constructor, where an
  // override in a derived fixture would not be called yet.
  void SetUp() override {
    for (int i = 0; i < threads(); ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters. stop() waits on a future that the io threads complete, so they must still
  // be running. Only then is the work guard released, which lets io_.run() return and the threads
  // be joined.
  void TearDown() override {
    if (listener_) stop();
    work_.reset();
    for (auto& thread : threads_) thread.join();
  }
  virtual int threads() const { return 1; }

  // Starts the listener and waits for its start-up to finish.
  void start(config::DnsListenConfig listen, bool enable = true, DnsServerLimits limits = {}) {
    listener_ = std::make_unique<DnsListener>(io_.get_executor(),
                                              DnsListenerSetup{std::move(listen), enable, resolver_, dir_.path()},
                                              DnsListenerOptions{1000ms, limits});
    listener_->run();
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Waits for one of the three lines with which start-up can end. "starting DNS server" is
    // logged after the sockets were opened, so clients may connect once it is seen. After five
    // seconds the wait gives up without failing, and the test's own checks then show the problem.
    while (!logs_.contains("starting DNS server") &&
           !logs_.contains("dns listener: no listen addresses configured, skipping") &&
           !logs_.contains("dns listener is disabled, skipping") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
  }
  void stop() {
    // Blocks until the task has ended, so it must be called from the test thread: on the only io
    // thread it would wait for work that this thread has to do itself.
    listener_->shutdown();
    asio::co_spawn(io_, listener_->join(), asio::use_future).get();
    listener_.reset();
  }

  // One try of one second, so a request that gets no reply soon shows up as "timed out" in the
  // output. If dig is absent the error text is returned in place of output.
  std::string dig(std::uint16_t port, std::vector<std::string> args) {
    auto program = test_support::require_program("dig", "bind9-dnsutils");
    if (!program) return program.error();
    std::vector<std::string> argv = {*program, "@127.0.0.1", "-p", std::to_string(port), "+tries=1", "+time=1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_program(argv, dir_.path(), 10s).out;
  }

  // Compares only the start, because the failure lines end in a reason that comes from the system
  // or a library.
  bool has_line_starting(std::string_view prefix) const {
    for (const auto& event : logs_.events()) {
      if (event.message.starts_with(prefix)) return true;
    }
    return false;
  }

  log::CaptureSink logs_;
  test_support::ScratchDir dir_{"dns-listener"};
  std::shared_ptr<ScriptedResolver> resolver_ = std::make_shared<ScriptedResolver>();
  // Declared before the guard and the listener, so it is destroyed after them: both refer to it,
  // the listener through its timers and strand.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<DnsListener> listener_;
};

// The listener on a pool of threads, as in the engine.
class DnsListenerPoolTest : public DnsListenerTest {
 protected:
  // Four threads run the same io_context, so handlers that are not on a common strand can really
  // overlap.
  int threads() const override { return 4; }
};

// A blocking UDP exchange with a short wait: the reply, or empty.
std::vector<std::uint8_t> udp_exchange(std::uint16_t port, const std::vector<std::uint8_t>& datagram) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // A 300 ms receive limit. When nothing arrives recv returns -1, and the reply is cut to zero
  // bytes, which the tests read as "no answer".
  timeval wait{0, 300'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const sockaddr_in to = test_support::loopback_address(port);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  std::vector<std::uint8_t> reply(4096);
  const ssize_t got = ::recv(fd, reply.data(), reply.size(), 0);
  ::close(fd);
  reply.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return reply;
}

TEST_F(DnsListenerTest, AnswersOverUdpTcpAndTls) {
  if (!test_support::find_program("dig") || !test_support::find_program("kdig")) {
    GTEST_SKIP() << "dig and kdig are needed (apt-get install bind9-dnsutils knot-dnsutils)";
  }
  proxy::transport::testing::TestPki pki;
  pki.write_ca((dir_ / "ca.pem").string());
  pki.write_server((dir_ / "cert.pem").string(), (dir_ / "key.pem").string());
  // UDP and TCP share this number, so it has to be free for both.
  const std::uint16_t port = test_support::free_loopback_port_both();
  const std::uint16_t tls_port = test_support::free_loopback_port();
  config::DnsListenConfig listen;
  listen.udp = loopback(port);
  listen.tcp = loopback(port);
  // The fields are positional, certificate before key. The relative names are found because the
  // fixture passes dir_ as the working folder.
  listen.dot = config::DnsTlsListenOptions{loopback(tls_port), "cert.pem", "key.pem", std::nullopt};
  start(listen);
  ASSERT_TRUE(logs_.contains("DoT dns server listening on: 127.0.0.1:" + std::to_string(tls_port)));

  EXPECT_NE(dig(port, {"+notcp", "www.example", "A"}).find("192.0.2.1"), std::string::npos);
  // Both questions go over one kept-open connection; finding the MX answer shows that the server
  // reads on after its first reply.
  EXPECT_NE(dig(port, {"+tcp", "+keepopen", "www.example", "A", "www.example", "MX"}).find("mail.example"),
            std::string::npos);
  // kdig checks the certificate against the test CA and the host name, so an answer also proves
  // that the configured chain was presented.
  const auto kdig = test_support::run_program(
      {*test_support::find_program("kdig"), "@127.0.0.1", "-p", std::to_string(tls_port), "+tls",
       "+tls-ca=" + (dir_ / "ca.pem").string(), "+tls-hostname=test.vexo.local", "www.example", "A"},
      dir_.path(), 10s);
  EXPECT_NE(kdig.out.find("192.0.2.1"), std::string::npos) << kdig.out << kdig.err;

  // IPv6 off: empty, authoritative, no error.
  const std::string aaaa = dig(port, {"www.example", "AAAA"});
  EXPECT_NE(aaaa.find("status: NOERROR"), std::string::npos) << aaaa;
  EXPECT_NE(aaaa.find("flags: qr aa rd"), std::string::npos) << aaaa;
  EXPECT_NE(aaaa.find("ANSWER: 0"), std::string::npos) << aaaa;

  // Too large for UDP: header and question with TC; dig then asks over TCP.
  const std::string cut = dig(port, {"+ignore", "+notcp", "big.test", "TXT"});
  // +ignore stops dig from retrying over TCP, so the truncated reply itself can be seen. Without
  // it, below, the retry brings all 40 records.
  EXPECT_NE(cut.find(" tc"), std::string::npos) << cut;
  EXPECT_NE(cut.find("ANSWER: 0"), std::string::npos) << cut;
  const std::string retried = dig(port, {"big.test", "TXT"});
  EXPECT_NE(retried.find("ANSWER: 40"), std::string::npos) << retried;

  // Requests that get no answer: NOTIFY, a response, bytes without a
  // readable header; bytes that do not decode with an id get FORMERR.
  const int exchanges = resolver_->exchanges.load();
  EXPECT_NE(dig(port, {"+opcode=notify", "+notcp", "www.example", "SOA"}).find("timed out"), std::string::npos);
  DnsMessage response = testing::query("www.example", rtype::A);
  response.header.qr = true;
  EXPECT_TRUE(udp_exchange(port, *encode_dns_message(response)).empty());
  EXPECT_TRUE(udp_exchange(port, {0x12}).empty());
  // Five bytes are too few for a header, but the first two are a readable id, 0xabcd. The reply is
  // a bare 12-byte header with that id, the response bit (0x80 of byte 2) set and code 1, FORMERR,
  // in the low four bits of byte 3.
  const auto formerr = udp_exchange(port, {0xab, 0xcd, 0x01, 0x00, 0xff});
  ASSERT_EQ(formerr.size(), 12u);
  EXPECT_EQ(formerr[0], 0xab);
  EXPECT_EQ(formerr[1], 0xcd);
  EXPECT_EQ(formerr[2] & 0x80, 0x80);
  EXPECT_EQ(formerr[3] & 0x0f, 1);
  // None of these messages may have reached the resolver, so the count is the one taken before
  // them.
  EXPECT_EQ(resolver_->exchanges.load(), exchanges);
}

TEST_F(DnsListenerTest, FakeIpModeAnswersMxWithOneARecord) {
  if (!test_support::find_program("dig")) GTEST_SKIP() << "dig is needed (apt-get install bind9-dnsutils)";
  // Set before start(), so that the io thread does not read it while it changes.
  resolver_->fake_ip = true;
  const std::uint16_t port = test_support::free_loopback_port(SOCK_DGRAM);
  config::DnsListenConfig listen;
  listen.udp = loopback(port);
  start(listen);
  const std::string out = dig(port, {"+noall", "+answer", "www.example", "MX"});
  // The question was MX, yet the line shows an A record with TTL 60 and the fake address. The tabs
  // are dig's own column layout.
  EXPECT_NE(out.find("www.example.\t\t60\tIN\tA\t198.18.0.7"), std::string::npos) << out;
}

TEST_F(DnsListenerTest, OnlyListenerFailingSkipsTheTask) {
  asio::io_context other;
  // Port 0 lets the system pick a free port. The socket stays open for the whole test, so the
  // listener's bind to the same port must fail.
  asio::ip::udp::socket taken(other, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = taken.local_endpoint().port();
  config::DnsListenConfig listen;
  listen.udp = loopback(port);
  start(listen);
  EXPECT_TRUE(has_line_starting("failed to listen UDP DNS server on 127.0.0.1:" + std::to_string(port) + ": "));
  EXPECT_TRUE(logs_.contains("dns listener: no listen addresses configured, skipping"));
  // Returns without a shutdown(), because the task marks its own end when no listener opened.
  // Otherwise get() would block here.
  asio::co_spawn(io_, listener_->join(), asio::use_future).get();
}

TEST_F(DnsListenerTest, DohWithoutKeyIsLeftOutWhileUdpServes) {
  if (!test_support::find_program("dig")) GTEST_SKIP() << "dig is needed (apt-get install bind9-dnsutils)";
  const std::uint16_t port = test_support::free_loopback_port(SOCK_DGRAM);
  const std::uint16_t doh_port = test_support::free_loopback_port();
  config::DnsListenConfig listen;
  listen.udp = loopback(port);
  // The certificate is named but the key is not, so the identity is refused after the port was
  // bound. The UDP listener has opened by then and keeps the server alive.
  listen.doh = config::DnsTlsListenOptions{loopback(doh_port), "cert.pem", std::nullopt, std::nullopt};
  start(listen);
  EXPECT_TRUE(has_line_starting("failed to listen DoH server on 127.0.0.1:" + std::to_string(doh_port) + ": "));
  EXPECT_NE(dig(port, {"www.example", "A"}).find("192.0.2.1"), std::string::npos);
}

TEST_F(DnsListenerTest, ShutdownClosesTheListenersAndFreesThePorts) {
  const std::uint16_t port = test_support::free_loopback_port_both();
  config::DnsListenConfig listen;
  listen.udp = loopback(port);
  listen.tcp = loopback(port);
  start(listen);
  ASSERT_TRUE(logs_.contains("TCP dns server listening on: 127.0.0.1:" + std::to_string(port)));
  // An idle client connection must not keep the server.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in to = test_support::loopback_address(port);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  // When this returns the ports have to be free already; the binds below do not retry.
  stop();
  ::close(client);
  EXPECT_TRUE(logs_.contains("Shutting down DNS server"));
  EXPECT_TRUE(logs_.contains("dns listener is closed"));
  asio::io_context other;
  const asio::ip::udp::endpoint udp_end(asio::ip::make_address("127.0.0.1"), port);
  asio::ip::udp::socket udp(other);
  udp.open(asio::ip::udp::v4());
  boost::system::error_code ec;
  udp.bind(udp_end, ec);
  EXPECT_FALSE(ec) << ec.message();
  asio::ip::tcp::acceptor tcp(other);
  tcp.open(asio::ip::tcp::v4());
  // The connection closed a moment ago can leave the port in TIME_WAIT, which would refuse a plain
  // bind. A socket still listening there would make the bind fail even with this option.
  tcp.set_option(asio::socket_base::reuse_address(true));
  tcp.bind(asio::ip::tcp::endpoint(udp_end.address(), port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(DnsListenerTest, DisabledDnsRunsNoListener) {
  config::DnsListenConfig listen;
  listen.udp = loopback(test_support::free_loopback_port(SOCK_DGRAM));
  start(listen, /*enable=*/false);
  EXPECT_TRUE(logs_.contains("dns listener is disabled, skipping"));
  // The UDP address is valid, so it is the enable flag alone that keeps the listener from
  // starting.
  EXPECT_FALSE(logs_.contains("starting DNS server"));
}

TEST_F(DnsListenerPoolTest, UdpReceiversOnSeveralThreadsAnswerEveryClientAndCloseTogether) {
  const std::uint16_t port = test_support::free_loopback_port(SOCK_DGRAM);
  config::DnsListenConfig listen;
  listen.udp = loopback(port);
  // Asks for four receivers on the one UDP port, to be run by the pool's four threads.
  start(listen, true, DnsServerLimits{.udp_receivers = 4});
  ASSERT_TRUE(logs_.contains("starting DNS server"));

  // Clients that each send a burst at once, then read every answer.
  constexpr int kClients = 16;
  constexpr int kBurst = 20;
  std::vector<int> clients;
  const sockaddr_in to = test_support::loopback_address(port);
  for (int c = 0; c < kClients; ++c) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The two-second limit keeps a lost reply from hanging the test: the read loop below then
    // stops for that client and the final count comes out short.
    timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    clients.push_back(fd);
    for (int i = 0; i < kBurst; ++i) {
      // The id encodes the sender: client 3 sends 60 to 79, so its sixth query has id 65, and 65 /
      // 20 gives 3 again. With 16 clients of 20 queries the ids run from 0 to 319 without a
      // repeat.
      const auto wire = *encode_dns_message(
          testing::query("www.example", rtype::A, static_cast<std::uint16_t>(c * kBurst + i)));
      ::send(fd, wire.data(), wire.size(), 0);
    }
  }
  std::vector<bool> answered(kClients * kBurst, false);
  // Reading starts after every burst was sent, so requests from different clients are waiting at
  // the server together.
  for (int c = 0; c < kClients; ++c) {
    std::uint8_t reply[512];
    for (int i = 0; i < kBurst; ++i) {
      const ssize_t got = ::recv(clients[static_cast<std::size_t>(c)], reply, sizeof reply, 0);
      if (got <= 0) break;
      auto message = decode_dns_message(std::span(reply, static_cast<std::size_t>(got)));
      ASSERT_TRUE(message);
      ASSERT_EQ(message->answers.size(), 1u);
      const std::size_t id = message->header.id;
      ASSERT_LT(id, answered.size());
      // A reply sent to the wrong client would carry an id from another client's range.
      EXPECT_EQ(id / kBurst, static_cast<std::size_t>(c));
      answered[id] = true;
    }
    ::close(clients[static_cast<std::size_t>(c)]);
  }
  // Each client reads at most 20 replies, so a duplicate would take the place of a missing one and
  // leave its id unmarked.
  EXPECT_EQ(std::ranges::count(answered, true), kClients * kBurst);

  // Every receiver's descriptor is closed when the listener has ended.
  stop();
  asio::io_context other;
  asio::ip::udp::socket udp(other);
  udp.open(asio::ip::udp::v4());
  boost::system::error_code ec;
  // No reuse option is set here, so one receiver socket left open on the port would be enough to
  // make the bind fail.
  udp.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace vexo::engine::dns
