/*
 * Drives the SOCKS5 inbound from outside over real loopback sockets, with hand-built bytes and
 * through curl. A Listener couples the inbound with a RelayDispatcher that records sessions, flows
 * and packets, and runs on the fixture's engine context. The test thread meanwhile plays the
 * client, its neighbours and the remote peer with blocking sockets that wait in poll. Tests
 * compare the bytes that come back, then the dispatcher's records and the captured log lines.
 * Effects that show nowhere on the wire are awaited with eventually, because the engine works
 * concurrently with the test thread.
 */
#include "engine/proxy/socks/socks5_inbound.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.hpp"
#include "engine/config/listeners.hpp"
#include "engine/config/rules.hpp"
#include "engine/proxy/inbound/inbound_test_support.hpp"
#include "engine/proxy/inbound/relay_dispatcher_test_support.hpp"
#include "engine/proxy/socks/socks5.hpp"
#include "engine/stream/socket_helpers.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/dnsmasq_peer.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"
#include "platform/unique_fd.hpp"

namespace vexo::engine::proxy::socks {
namespace {

using Fd = platform::UniqueFd;

using namespace inbound::test_support;

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using stream::ProxyDatagram;
using stream::ProxyStream;
using stream::UdpPacket;

// High byte first, as SOCKS and DNS carry their numbers: 80 becomes 00 50. The second cast drops
// the upper byte.
Bytes be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

SocketAddr loopback(std::uint16_t port) { return SocketAddr{asio::ip::make_address("127.0.0.1"), port}; }

// Binds port 0 so that the system picks a port, and releases it on return. The number serves both
// for a listener opened soon after and as a port where nothing answers.
std::uint16_t free_tcp_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Polls `done` for up to three seconds.
bool eventually(const std::function<bool()>& done) {
  // 600 rounds of 5 ms make up the three seconds. The condition is called many times, so it must
  // be free of side effects.
  for (int i = 0; i < 600 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Asked once more, so that a condition which comes true during the last sleep still counts.
  return done();
}

// ------------------------------------------------------- blocking clients
// The clients run on the test thread with plain sockets and poll limits, so
// that no test can hang on a peer that stays silent.

using Fd = platform::UniqueFd;

// Takes a dotted IPv4 literal and a port in host order; htons turns the port into network order
// for the socket calls.
sockaddr_in sockaddr_of(const char* ip, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sin.sin_addr);
  return sin;
}

// The local port, chosen by the system when a socket is bound to port 0 or connected. It can be
// asked only while the descriptor is open, so tests read it before they reset the Fd.
std::uint16_t port_of(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof(sin);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  return ntohs(sin.sin_port);
}

// Connects to 127.0.0.1:port, retrying while the listener is being set up.
Fd tcp_connect(std::uint16_t port) {
  // Up to 200 tries 10 ms apart, about two seconds. The listener is started on another context, so
  // the first tries may be refused. A new socket is made for each try because a socket whose
  // connect failed cannot portably be reused.
  for (int i = 0; i < 200; ++i) {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in to = sockaddr_of("127.0.0.1", port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An empty Fd tells the caller that no try succeeded; callers test get() >= 0.
  return Fd();
}

bool send_all(int fd, const Bytes& data) { return vexo::engine::test_support::send_all(fd, data.data(), data.size()); }

// Poll also reports a descriptor whose peer closed or reset, so true means that recv will not
// block, not that data is there. A timeout (0) and a poll error (-1) both give false.
bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// Reads `n` bytes; none when the peer closes first or stays silent.
std::optional<Bytes> read_exactly(int fd, std::size_t n) {
  Bytes out(n);
  std::size_t done = 0;
  while (done < n) {
    if (!readable(fd, 3000)) return std::nullopt;
    // TCP may deliver the bytes in pieces, so each recv goes on at `done`. The 3 s limit applies
    // to every piece, not to the whole read.
    const ssize_t got = ::recv(fd, out.data() + done, n - done, 0);
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return out;
}

struct UntilEnd {
  Bytes data;
  bool closed = false;  // the end of the stream (or a reset) came
};

// Collects everything up to the close. If the peer stays silent for 3 s the loop ends with
// `closed` still false, so a test can tell a connection left open from one that ended, and the
// data read so far is kept in both cases.
UntilEnd read_until_end(int fd) {
  UntilEnd out;
  std::array<std::uint8_t, 512> buf{};
  while (readable(fd, 3000)) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.data.insert(out.data.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

// True while the peer neither sent anything nor closed.
bool still_open(int fd) { return !readable(fd, 50); }

// The address bound here becomes the source of the datagrams, which the relay compares with its
// client. The result is empty if the bind fails, as it may for an address the machine does not
// have.
Fd udp_socket(const char* ip) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  const sockaddr_in at = sockaddr_of(ip, 0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0) return Fd();
  return fd;
}

// The socket stays unconnected, so one client can reach several ports and take answers from any. A
// failed send is not reported; it shows as a datagram missing at the receiver.
void udp_send(int fd, const Bytes& data, std::uint16_t port) {
  const sockaddr_in to = sockaddr_of("127.0.0.1", port);
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

struct Datagram {
  Bytes data;
  std::uint16_t from_port = 0;
};

std::optional<Datagram> udp_recv(int fd, int timeout_ms = 3000) {
  if (!readable(fd, timeout_ms)) return std::nullopt;
  Datagram out;
  // Larger than any UDP payload over IPv4 (65507 bytes), so nothing is cut off; the vector is then
  // shrunk to the length received.
  out.data.resize(65536);
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  const ssize_t n = ::recvfrom(fd, out.data.data(), out.data.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  out.data.resize(static_cast<std::size_t>(n));
  out.from_port = ntohs(from.sin_port);
  return out;
}

// The header of a datagram to or from 127.0.0.1:port.
Bytes udp_header(std::uint16_t port, std::uint8_t frag = 0) {
  // Ten bytes: two reserved, FRAG, address type 0x01, four of address, two of port. Port 53 gives
  // 00 00 00 01 7f 00 00 01 00 35. A FRAG other than 0 builds a datagram that the relay must
  // refuse.
  return cat({hex("00 00"), Bytes{frag}, hex("01 7f 00 00 01"), be16(port)});
}

// ------------------------------------------------------- engine side

using stream::ProxyDatagram;
using stream::ProxyStream;
using stream::UdpPacket;

// Several tests spell this user's sign-in by hand, with 05 before the name and 06 before the
// password, so a change of either text must be carried over to those bytes.
AuthenticatorPtr alice_only() {
  const std::vector<config::AuthUser> users{{"alice", "s3cret"}};
  return std::make_shared<inbound::PlainAuthenticator>(users, std::span<const session::IpNetwork>{});
}

// A Socks5Inbound listening on a free loopback port, its accept loop on `io`.
struct Listener {
  Listener(asio::io_context& io, AuthenticatorPtr authenticator, std::optional<std::uint32_t> mark = 9,
           inbound::ClientDeadlines deadlines = {})
      : port(free_tcp_port()),
        inbound(std::make_shared<Socks5Inbound>(mark, loopback(port), dispatcher, std::move(authenticator), false)) {
    // Set before the accept loop is spawned: the loop runs on the engine's context and could
    // otherwise take a connection under the old limits.
    inbound->set_client_deadlines(deadlines);
    asio::co_spawn(io, inbound->listen_tcp(), asio::detached);
  }

  // Members are initialized in the order declared here, and building `inbound` uses both `port`
  // and `dispatcher`, so it has to stay last.
  std::uint16_t port;
  std::shared_ptr<RelayDispatcher> dispatcher = std::make_shared<RelayDispatcher>();
  std::shared_ptr<Socks5Inbound> inbound;
};

// Answers every request on 127.0.0.1 with a fixed body and closes.
asio::awaitable<void> http_responder(std::shared_ptr<tcp::acceptor> acceptor) {
  // Serves one connection after another until accepting fails. The shared pointer held by the
  // coroutine keeps the acceptor open while it waits.
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string request;
    std::array<char, 1024> buf{};
    // The blank line that ends the request may come in a later read, so the text is gathered until
    // it is found. The 8192-byte limit stops a request that lacks it from growing on.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
      auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      request.append(buf.data(), n);
    }
    const std::string body = "hello through socks";
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(response),
                                                     asio::as_tuple(asio::use_awaitable));
    (void)wec;
    (void)written;
    boost::system::error_code sec;
    // Sends the end of the stream after the body, which lets a client that reads until the close
    // finish.
    socket.shutdown(tcp::socket::shutdown_send, sec);
  }
}

// A status of -1 means that the command could not be started or did not exit normally, so it
// cannot be mistaken for an exit code.
struct CommandResult {
  std::string output;
  int status = -1;
};

// Runs through the shell with stderr joined to the output. A failed test can thus print curl's own
// error, and an exact match of the output also shows that no error text was written.
CommandResult run_command(const std::string& command) {
  CommandResult out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), pipe) != nullptr) out.output += buf.data();
  const int status = ::pclose(pipe);
  // pclose returns a wait status, not the exit code: on Linux an exit with 1 arrives as 256 and
  // has to be unpacked.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

class Socks5InboundTest : public ::testing::Test {
 protected:
  // Some of the lines the tests look for are written at trace level. TearDown sets the level to
  // Info so that later tests in the same process do not run with trace output.
  void SetUp() override { log::set_max_level(log::Level::Trace); }
  void TearDown() override { log::set_max_level(log::Level::Info); }

  // For lines whose end varies, such as one that closes with the system's error text.
  bool logged_starting_with(std::string_view prefix) const {
    for (const auto& e : logs_.events()) {
      if (e.message.starts_with(prefix)) return true;
    }
    return false;
  }

  // Declared before engine_ and so destroyed after it; the sink is still there while the engine
  // side is taken down.
  log::CaptureSink logs_;
  IoThread engine_;
};

// ------------------------------------------------------- TCP through curl

TEST_F(Socks5InboundTest, CurlFetchesThroughConnectWithAndWithoutAuthentication) {
  // Doubles as a probe: the shell itself gives a non-zero status when the program is missing.
  if (run_command("curl --version").status != 0) GTEST_SKIP() << "curl is not installed";
  auto acceptor = std::make_shared<tcp::acceptor>(engine_.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t http_port = acceptor->local_endpoint().port();
  asio::co_spawn(engine_.io(), http_responder(acceptor), asio::detached);

  Listener open(engine_.io(), std::make_shared<NoAuth>());
  Listener guarded(engine_.io(), alice_only());
  // Waits until both listeners accept, since curl is run just once per case. These connections
  // close at the end of the statement without a greeting, so they leave no stream in the
  // dispatchers' counts.
  ASSERT_TRUE(tcp_connect(open.port).get() >= 0 && tcp_connect(guarded.port).get() >= 0);

  struct Case {
    std::string_view name;
    const Listener* listener;
    std::string proxy_user;  // empty: no credentials
    bool fetched;
  };
  const std::vector<Case> cases{
      {"no authentication", &open, "", true},
      {"right password", &guarded, "alice:s3cret", true},
      {"wrong password refused", &guarded, "alice:wrong", false},
      {"credentials required", &guarded, "", false},
  };
  for (const auto& c : cases) {
    // The three guarded cases share one dispatcher, so growth is checked instead of a total: the
    // right password takes its count from 0 to 1, and the two refused cases leave it there.
    const std::size_t before = c.listener->dispatcher->streams().size();
    // With --socks5-hostname curl hands the name to the proxy unresolved, which is why the
    // destination below is the domain "localhost" and not an IP. --noproxy overrides environment
    // settings that might let this host go around the proxy.
    std::string command = "curl -sS --max-time 5 --noproxy '' --socks5-hostname 127.0.0.1:" +
                          std::to_string(c.listener->port);
    if (!c.proxy_user.empty()) command += " --proxy-user " + c.proxy_user;
    command += " http://localhost:" + std::to_string(http_port) + "/index.html";
    const CommandResult result = run_command(command);
    if (c.fetched) {
      EXPECT_EQ(result.status, 0) << c.name << ": " << result.output;
      EXPECT_EQ(result.output, "hello through socks") << c.name;
      ASSERT_EQ(c.listener->dispatcher->streams().size(), before + 1) << c.name;
      const session::Session s = c.listener->dispatcher->streams().back();
      EXPECT_EQ(s.network, session::Network::Tcp) << c.name;
      EXPECT_EQ(s.inbound_type, session::Type::Socks5) << c.name;
      EXPECT_EQ(s.source.ip, asio::ip::make_address("127.0.0.1")) << c.name;
      EXPECT_NE(s.source.port, 0) << c.name;
      EXPECT_EQ(s.so_mark, 9u) << c.name;
      EXPECT_EQ(s.destination, *SocksAddr::domain("localhost", http_port)) << c.name;
    } else {
      EXPECT_NE(result.status, 0) << c.name << ": " << result.output;
      EXPECT_EQ(result.output.find("hello through socks"), std::string::npos) << c.name;
      // A refused client must not reach the dispatcher at all; a missing page alone would not show
      // that.
      EXPECT_EQ(c.listener->dispatcher->streams().size(), before) << c.name;
    }
  }
  // Secrets never reach the log.
  for (const auto& e : logs_.events()) EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
}

// ------------------------------------------------------- byte-level TCP

TEST_F(Socks5InboundTest, AnswersRequestsExactly) {
  Listener listener(engine_.io(), std::make_shared<NoAuth>());
  const std::uint16_t closed_port = free_tcp_port();
  // The CONNECT reply names the local address of the control connection, which is the listener's
  // own address and port, not that of an outbound socket.
  const Bytes bound = cat({hex("01 7f 00 00 01"), be16(listener.port)});
  struct Case {
    std::string_view name;
    Bytes sent;
    Bytes answer;  // followed by the end of the stream
  };
  const std::vector<Case> cases{
      {"no methods: no answer", hex("05 00"), {}},
      {"BIND refused", hex("05 01 00 05 02 00 01 7f 00 00 01 00 50"), hex("05 00 05 07 00 01 00 00 00 00 00 00")},
      {"unknown command refused", hex("05 01 00 05 09 00 01 7f 00 00 01 00 50"),
       hex("05 00 05 07 00 01 00 00 00 00 00 00")},
      {"CONNECT answered before the unreachable destination closes it",
       cat({hex("05 01 00 05 01 00 01 7f 00 00 01"), be16(closed_port)}), cat({hex("05 00 05 00 00"), bound})},
  };
  for (const auto& c : cases) {
    Fd fd = tcp_connect(listener.port);
    ASSERT_GE(fd.get(), 0) << c.name;
    ASSERT_TRUE(send_all(fd.get(), c.sent)) << c.name;
    // Reading to the close means that the comparison also catches any byte sent after the expected
    // answer.
    const UntilEnd got = read_until_end(fd.get());
    EXPECT_EQ(got.data, c.answer) << c.name;
    EXPECT_TRUE(got.closed) << c.name;
  }
  // Only the CONNECT case reaches the dispatcher, so its session is the one at index 0 and
  // supplies the client's port.
  EXPECT_TRUE(logs_.contains("Got a CONNECT request from 127.0.0.1:" +
                             std::to_string(listener.dispatcher->streams().at(0).source.port)));
}

// A client that does not wait for the answers sends its greeting, sign-in,
// request and first data in one write; the handshake reads them together,
// and the data must still reach the destination whole and first.
TEST_F(Socks5InboundTest, DataSentWithTheRequestReachesTheDestination) {
  auto acceptor = std::make_shared<tcp::acceptor>(engine_.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t http_port = acceptor->local_endpoint().port();
  asio::co_spawn(engine_.io(), http_responder(acceptor), asio::detached);
  Listener open(engine_.io(), std::make_shared<NoAuth>());
  Listener guarded(engine_.io(), alice_only());
  const std::string get = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // The page request follows the two port bytes directly, so the handshake may read it along with
  // the address and has to hand it on as early data.
  const Bytes request = cat({hex("05 01 00 01 7f 00 00 01"), be16(http_port), Bytes(get.begin(), get.end())});
  const Bytes sign_in = cat(
      {hex("01 05"), Bytes{'a', 'l', 'i', 'c', 'e'}, hex("06"), Bytes{'s', '3', 'c', 'r', 'e', 't'}});
  struct Case {
    std::string_view name;
    const Listener* listener;
    Bytes sent;
    std::size_t answers;  // bytes of the SOCKS5 answers before the page
  };
  // The answers are 2 bytes for the chosen method and 10 for the reply (three fixed bytes, the
  // address type, four of address, two of port). The sign-in adds its 2-byte status, which makes
  // 14 instead of 12.
  const std::vector<Case> cases{
      {"no authentication", &open, cat({hex("05 01 00"), request}), 2 + 10},
      {"username and password", &guarded, cat({hex("05 01 02"), sign_in, request}), 2 + 2 + 10},
  };
  for (const auto& c : cases) {
    Fd fd = tcp_connect(c.listener->port);
    ASSERT_GE(fd.get(), 0) << c.name;
    ASSERT_TRUE(send_all(fd.get(), c.sent)) << c.name;
    const UntilEnd got = read_until_end(fd.get());
    // Also guards the iterator arithmetic below, which would run past the end of a shorter answer.
    ASSERT_GT(got.data.size(), c.answers) << c.name;
    const std::string page(got.data.begin() + static_cast<std::ptrdiff_t>(c.answers), got.data.end());
    // The responder stops reading at the blank line that ends the early data, so a lost or
    // reordered start would show as a missing or late page.
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << c.name << ": " << page;
    EXPECT_TRUE(page.ends_with("hello through socks")) << c.name << ": " << page;
  }
}

TEST_F(Socks5InboundTest, ListenerRefusesUdpAndLogsItsStop) {
  std::optional<Listener> listener(std::in_place, engine_.io(), std::make_shared<NoAuth>());
  const std::uint16_t port = listener->port;
  // The UDP side is awaited here directly, while the TCP accept loop of the same inbound runs on
  // the engine's context.
  auto r = test_support::run(listener->inbound->listen_udp());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "UDP is not supported");
  // Gives up the test's reference to the inbound. The stop line is looked for without waiting, so
  // it has to be written by the time this returns.
  listener->inbound.reset();
  EXPECT_TRUE(logs_.contains("SOCKS5 inbound listener on 127.0.0.1:" + std::to_string(port) + " stopped"));
}

// ------------------------------------------------------- UDP ASSOCIATE

struct Association {
  // Owns the connection that keeps the association alive: when this struct goes out of scope, the
  // association ends with it.
  Fd control;
  std::uint16_t relay_port = 0;
};

// Greets without authentication and asks for a UDP association, naming
// `requested` (SOCKS address form) as the client's source.
std::optional<Association> associate(std::uint16_t listener_port,
                                     const Bytes& requested = hex("01 00 00 00 00 00 00")) {
  Association a;
  a.control = tcp_connect(listener_port);
  // Sends the greeting 05 01 00 and the request head 05 03 00 together, followed by the address
  // form. The method choice is not awaited, so this works just with a listener that accepts
  // clients without authentication.
  if (a.control.get() < 0 || !send_all(a.control.get(), cat({hex("05 01 00 05 03 00"), requested}))) {
    return std::nullopt;
  }
  auto reply = read_exactly(a.control.get(), 12);
  if (!reply) return std::nullopt;
  const Bytes head(reply->begin(), reply->begin() + 10);
  if (head != hex("05 00 05 00 00 01 7f 00 00 01")) return std::nullopt;
  a.relay_port = static_cast<std::uint16_t>((*reply)[10] << 8 | (*reply)[11]);
  if (a.relay_port == 0) return std::nullopt;
  return a;
}

// dnsmasq on 127.0.0.1 that answers vexo.test with 10.1.2.3 and nothing else.
class Dnsmasq : public test_support::DnsmasqPeer {
 public:
  // query() is called before the base class is built, which is why it must be static.
  Dnsmasq() : DnsmasqPeer({"--address=/vexo.test/10.1.2.3"}, query()) {}
  // An A query for vexo.test, id 0x5a5a, recursion desired.
  static Bytes query() {
    // The 12-byte DNS header holds the id, the flags 01 00 (recursion desired) and one question.
    // The name follows as labels with their lengths, 04 vexo 04 test, ended by 00, then type A and
    // class IN.
    return cat({hex("5a 5a 01 00 00 01 00 00 00 00 00 00"), hex("04"), text("vexo"), hex("04"), text("test"),
                hex("00 00 01 00 01")});
  }
};

TEST_F(Socks5InboundTest, DnsQueryThroughUdpAssociateComesBack) {
  Dnsmasq dns;
  if (dns.port() == 0) GTEST_SKIP() << "dnsmasq is not available: " << dns.why();
  // A mark other than the default 9, so that the check on the flow shows this value was carried
  // over to the UDP session.
  Listener listener(engine_.io(), std::make_shared<NoAuth>(), 77);
  auto association = associate(listener.port);
  ASSERT_TRUE(association);

  Fd client = udp_socket("127.0.0.1");
  udp_send(client.get(), cat({udp_header(dns.port()), Dnsmasq::query()}), association->relay_port);
  auto reply = udp_recv(client.get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->from_port, association->relay_port);
  const Bytes header = udp_header(dns.port());
  // The 10-byte SOCKS header and the 12-byte DNS header must be there before the fixed offsets
  // below are read.
  ASSERT_GT(reply->data.size(), header.size() + 12);
  // The answer's header names the DNS server as the sender, which makes it equal to the header of
  // the query that named it as the destination.
  EXPECT_EQ(Bytes(reply->data.begin(), reply->data.begin() + 10), header);
  const Bytes answer(reply->data.begin() + 10, reply->data.end());
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 2), hex("5a 5a"));
  EXPECT_EQ(Bytes(answer.begin() + 6, answer.begin() + 8), hex("00 01"));  // one answer
  // The address record comes last in this answer, so its four bytes are the end of the message: 0a
  // 01 02 03 is 10.1.2.3.
  EXPECT_EQ(Bytes(answer.end() - 4, answer.end()), hex("0a 01 02 03"));

  const auto flows = listener.dispatcher->flows();
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].network, session::Network::Udp);
  EXPECT_EQ(flows[0].inbound_type, session::Type::Socks5);
  EXPECT_EQ(flows[0].so_mark, 77u);
  const auto packets = listener.dispatcher->packets();
  ASSERT_EQ(packets.size(), 1u);
  // The source is the client's UDP socket, whose port differs from that of the control connection
  // named in the log line below.
  EXPECT_EQ(packets[0].src_addr, SocksAddr(loopback(port_of(client.get()))));
  EXPECT_EQ(packets[0].dst_addr, SocksAddr(loopback(dns.port())));
  EXPECT_TRUE(logs_.contains(
      "Got a UDP_ASSOCIATE request from 127.0.0.1:" + std::to_string(port_of(association->control.get())) +
      ", UDP assigned at 127.0.0.1:" + std::to_string(association->relay_port)));

  // Closing the control connection is what ends the flow. The relay learns of it on the engine's
  // side, hence the wait.
  association->control.reset();
  EXPECT_TRUE(eventually([&] { return listener.dispatcher->flows_closed() == 1; }));
}

std::size_t count_starting_with(const log::CaptureSink& logs, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& e : logs.events()) n += e.message.starts_with(prefix) ? 1 : 0;
  return n;
}

TEST_F(Socks5InboundTest, AssociationTakesOnlyItsClientAndOutlivesMalformedDatagrams) {
  Listener listener(engine_.io(), std::make_shared<NoAuth>());
  // The ways a client can end its association: a byte on the control connection, an orderly close,
  // or a reset, which the inbound reads as an error and logs differently.
  enum class End { Byte, Close, Reset };
  struct Case {
    std::string_view name;
    Bytes bad;  // dropped, from anyone
    End end;
    std::string_view log;  // a prefix of the line the end logs
  };
  // Each datagram breaks one rule of the header: a fragment, too short to hold FRAG, address type
  // 09, two of four IPv4 bytes, a name of length 0, and a 3-byte name with 00 in its middle. The
  // relay must count all of them as malformed and keep running.
  const std::vector<Case> cases{
      {"FRAG 1, then a byte", cat({udp_header(53, 0x01), text("x")}), End::Byte, "UDP association finished, closing"},
      {"two bytes, then close", hex("00 00"), End::Close, "UDP association finished, closing"},
      {"bad address type, then reset", hex("00 00 00 09 01 02"), End::Reset, "SOCKS client closed connection: "},
      {"address cut short", hex("00 00 00 01 7f 00"), End::Byte, "UDP association finished, closing"},
      {"empty name", cat({hex("00 00 00 03 00 00 35"), text("x")}), End::Close, "UDP association finished, closing"},
      {"name with a NUL", cat({hex("00 00 00 03 03"), text("a"), hex("00"), text("b"), be16(53), text("x")}), End::Byte,
       "UDP association finished, closing"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The counts of log lines below are meant for this round alone, while the listener and its
    // dispatcher are shared by all rounds.
    logs_.clear();
    auto association = associate(listener.port);
    ASSERT_TRUE(association) << c.name;
    Fd client = udp_socket("127.0.0.1");
    Fd neighbour = udp_socket("127.0.0.1");  // another program of the client's machine
    Fd stranger = udp_socket("127.0.0.2");
    Fd remote = udp_socket("127.0.0.1");
    ASSERT_GE(stranger.get(), 0) << "127.0.0.2 must be usable on loopback";
    const std::uint16_t remote_port = port_of(remote.get());
    const auto datagram = [&](std::string_view payload) { return cat({udp_header(remote_port), text(payload)}); };

    // The client's first datagram takes the association's port; the answer
    // comes back.
    udp_send(client.get(), datagram("ping"), association->relay_port);
    auto forwarded = udp_recv(remote.get());
    ASSERT_TRUE(forwarded) << c.name;
    EXPECT_EQ(forwarded->data, text("ping")) << c.name;
    // The datagram's sender port belongs to the dispatcher's outgoing socket, so the answer goes
    // back there and not to the relay port.
    udp_send(remote.get(), text("pong"), forwarded->from_port);
    auto back = udp_recv(client.get());
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->data, cat({udp_header(remote_port), text("pong")})) << c.name;

    // Nothing from another port or IP, good or bad, and no bad datagram of
    // the client is taken; the client's next good one still is. The relay
    // keeps the order, so anything taken would arrive first.
    udp_send(neighbour.get(), datagram("from the neighbour"), association->relay_port);
    udp_send(stranger.get(), datagram("from the stranger"), association->relay_port);
    // Malformed datagrams from the wrong senders count as foreign, not as malformed. With the two
    // good ones above that makes the 4 from other senders in the summary line, and the client's
    // own bad one is the 1 malformed.
    udp_send(neighbour.get(), c.bad, association->relay_port);
    udp_send(stranger.get(), c.bad, association->relay_port);
    udp_send(client.get(), c.bad, association->relay_port);
    udp_send(client.get(), datagram("ping again"), association->relay_port);
    forwarded = udp_recv(remote.get());
    ASSERT_TRUE(forwarded) << c.name;
    EXPECT_EQ(forwarded->data, text("ping again")) << c.name;
    const auto packets = listener.dispatcher->packets();
    // Every round adds "ping" and "ping again" and nothing else, so the third round (i = 2) ends
    // with 6 packets.
    ASSERT_EQ(packets.size(), 2 * (i + 1)) << c.name;
    EXPECT_EQ(packets.back().src_addr, SocksAddr(loopback(port_of(client.get())))) << c.name;
    EXPECT_TRUE(still_open(association->control.get())) << c.name;
    // The i flows of earlier rounds have ended; one more would mean that a bad datagram had ended
    // the current flow's receive.
    EXPECT_EQ(listener.dispatcher->receives_ended(), static_cast<int>(i)) << c.name;
    EXPECT_EQ(listener.dispatcher->flows_closed(), static_cast<int>(i)) << c.name;

    // One debug line for each kind of drop.
    const std::string relay = "SOCKS5 UDP relay 127.0.0.1:" + std::to_string(association->relay_port);
    const std::string client_text = "127.0.0.1:" + std::to_string(port_of(client.get()));
    EXPECT_TRUE(logs_.contains(relay + " drops datagrams from 127.0.0.1:" + std::to_string(port_of(neighbour.get())) +
                               ": only its client " + client_text + " may send, further drops not logged"))
        << c.name;
    // Four foreign datagrams give one line, naming the neighbour because it sent first; the
    // stranger's drops are counted silently.
    EXPECT_EQ(count_starting_with(logs_, relay + " drops datagrams from "), 1u) << c.name;
    EXPECT_EQ(count_starting_with(logs_, relay + " drops a malformed datagram from " + client_text + " ("), 1u)
        << c.name;

    switch (c.end) {
      case End::Byte:
        ASSERT_TRUE(send_all(association->control.get(), hex("00"))) << c.name;
        EXPECT_TRUE(read_until_end(association->control.get()).closed) << c.name;
        break;
      case End::Close:
        ::shutdown(association->control.get(), SHUT_WR);
        // Only the sending side was shut down, so the client can still read and see the inbound
        // close the connection in return.
        EXPECT_TRUE(read_until_end(association->control.get()).closed) << c.name;
        break;
      case End::Reset: {
        // Lingering for zero seconds makes the close send a reset instead of an orderly end, so
        // the inbound's pending read fails with an error. That path logs the "SOCKS client closed
        // connection" line.
        linger hard{1, 0};
        ::setsockopt(association->control.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        association->control.reset();
        break;
      }
    }
    EXPECT_TRUE(eventually([&] { return listener.dispatcher->flows_closed() == static_cast<int>(i + 1); })) << c.name;
    EXPECT_TRUE(eventually([&] { return logged_starting_with(c.log); })) << c.name;
    EXPECT_TRUE(eventually([&] {
      // The summary is written when the relay ends, after the flow was told to stop, so it is
      // awaited.
      return logs_.contains(relay + " dropped 4 datagrams from other senders and 1 malformed ones");
    })) << c.name;
    // Nothing came through after the association ended.
    EXPECT_EQ(listener.dispatcher->packets().size(), 2 * (i + 1)) << c.name;
  }
}

TEST_F(Socks5InboundTest, AssociationTakesTheSourceItsRequestNamed) {
  Listener listener(engine_.io(), std::make_shared<NoAuth>());
  struct Case {
    std::string_view name;
    // A function, because the port to name is known only once the round's client socket is bound.
    std::function<Bytes(std::uint16_t client_port)> requested;
    bool neighbour_taken;  // the neighbour, sending first, takes the association
  };
  const std::vector<Case> cases{
      {"all zeros: the first sender's port", [](std::uint16_t) { return hex("01 00 00 00 00 00 00"); }, true},
      {"the client's address and port",
       [](std::uint16_t port) {
         // Naming its own address and port ties the association to the client from the start, so
         // the neighbour cannot take it by sending first.
         return cat({hex("01 7f 00 00 01"), be16(port)});
       },
       false},
      {"unspecified address, the client's port",
       [](std::uint16_t port) {
         return cat({hex("01 00 00 00 00"), be16(port)});
       },
       false},
      {"IPv6 unspecified, the client's port",
       [](std::uint16_t port) {
         // Type 04 with sixteen zero bytes. On an IPv4 connection too it counts as an unspecified
         // address, and the port that follows still ties the association to the client.
         return cat({hex("04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), be16(port)});
       },
       false},
      // What a client behind address translation names says nothing of
      // its outside form.
      {"another address",
       [](std::uint16_t port) {
         return cat({hex("01 0a 09 09 09"), be16(port)});
       },
       true},
  };
  for (const auto& c : cases) {
    Fd client = udp_socket("127.0.0.1");
    Fd neighbour = udp_socket("127.0.0.1");
    Fd remote = udp_socket("127.0.0.1");
    const std::uint16_t remote_port = port_of(remote.get());
    // The client is bound before this call, since the request may have to name its port.
    auto association = associate(listener.port, c.requested(port_of(client.get())));
    ASSERT_TRUE(association) << c.name;
    const auto datagram = [&](std::string_view payload) { return cat({udp_header(remote_port), text(payload)}); };
    // The neighbour sends first on purpose: it gets the association if the request left the sender
    // open, and is dropped if the request named the client.
    udp_send(neighbour.get(), datagram("neighbour"), association->relay_port);
    udp_send(client.get(), datagram("client"), association->relay_port);
    udp_send(neighbour.get(), datagram("neighbour again"), association->relay_port);
    udp_send(client.get(), datagram("client again"), association->relay_port);
    // Of the four datagrams just two may arrive, both from the same sender. The relay keeps their
    // order, so a wrongly accepted one would take one of these two places.
    auto first = udp_recv(remote.get());
    auto second = udp_recv(remote.get());
    ASSERT_TRUE(first && second) << c.name;
    if (c.neighbour_taken) {
      EXPECT_EQ(first->data, text("neighbour")) << c.name;
      EXPECT_EQ(second->data, text("neighbour again")) << c.name;
    } else {
      EXPECT_EQ(first->data, text("client")) << c.name;
      EXPECT_EQ(second->data, text("client again")) << c.name;
    }
  }
}

TEST_F(Socks5InboundTest, ControlConnectionClosesWhenTheAssociationEnds) {
  Dnsmasq dns;
  if (dns.port() == 0) GTEST_SKIP() << "dnsmasq is not available: " << dns.why();
  Listener listener(engine_.io(), std::make_shared<NoAuth>());
  auto association = associate(listener.port);
  ASSERT_TRUE(association);
  Fd client = udp_socket("127.0.0.1");
  udp_send(client.get(), cat({udp_header(dns.port()), Dnsmasq::query()}), association->relay_port);
  // The answer shows that the flow is running before it is ended below.
  ASSERT_TRUE(udp_recv(client.get()));
  EXPECT_TRUE(still_open(association->control.get()));

  // Ends the flow from the dispatcher's side while the client does nothing. The inbound waits for
  // this alongside its read on the control connection, and whichever comes first ends the
  // association.
  listener.dispatcher->end_flows();
  const UntilEnd got = read_until_end(association->control.get());
  EXPECT_TRUE(got.closed);
  // The client learns of the end by the close alone; no further SOCKS message is sent.
  EXPECT_TRUE(got.data.empty());
  EXPECT_TRUE(eventually([&] { return listener.dispatcher->flows_closed() == 1; }));
  // Needs no wait: the inbound logs this line before it lets go of the connection, and the close
  // has already been seen.
  EXPECT_TRUE(logs_.contains("UDP association of 127.0.0.1:" + std::to_string(port_of(association->control.get())) +
                             " at 127.0.0.1:" + std::to_string(association->relay_port) +
                             " ended, closing its control connection"));
}

// ------------------------------------------------------- authentication

TEST_F(Socks5InboundTest, RefusedClientsAreLoggedOncePerAddress) {
  Listener listener(engine_.io(), alice_only());
  // An ASSERT inside the lambda leaves the lambda and not the test, so later attempts still run
  // after a failed one.
  const auto attempt = [&](const Bytes& sent, const Bytes& answer) {
    Fd fd = tcp_connect(listener.port);
    ASSERT_GE(fd.get(), 0);
    ASSERT_TRUE(send_all(fd.get(), sent));
    const UntilEnd got = read_until_end(fd.get());
    EXPECT_EQ(got.data, answer);
    EXPECT_TRUE(got.closed);
  };
  // 05 02 chooses username/password, and 01 01 is the sign-in status for a failure. A wrong
  // password and an unknown user get the same bytes.
  const Bytes refused = hex("05 02 01 01");
  attempt(cat({hex("05 01 02 01 05"), text("alice"), hex("07"), text("guess-1")}), refused);
  attempt(cat({hex("05 01 02 01 03"), text("bob"), hex("07"), text("guess-2")}), refused);
  // The client offers just 00, so no method fits and the answer is 05 ff.
  attempt(hex("05 01 00"), hex("05 ff"));  // no credentials offered
  EXPECT_TRUE(eventually([&] { return count_starting_with(logs_, "SOCKS5 ") > 0; }));
  EXPECT_EQ(count_starting_with(logs_, "SOCKS5 authentication failed"), 1u);
  EXPECT_TRUE(logs_.contains("SOCKS5 authentication failed from 127.0.0.1 for user: alice"));
  EXPECT_EQ(count_starting_with(logs_, "SOCKS5 client offered"), 0u);
  // Both guessed passwords hold this text, so one search shows that neither was logged.
  for (const auto& e : logs_.events()) EXPECT_EQ(e.message.find("guess-"), std::string::npos) << e.message;
  EXPECT_TRUE(listener.dispatcher->streams().empty());
}

// ------------------------------------------------------- deadlines

TEST_F(Socks5InboundTest, HandshakeThatStallsIsClosedQuietly) {
  // 150 ms stands in for the standard 30 s.
  Listener listener(engine_.io(), alice_only(), 9, short_deadlines(150, 150));
  struct Case {
    std::string_view name;
    Bytes sent;
    Bytes answer;  // before the close
  };
  // Each case stops at a later step. 05 02 announces two methods and sends none; 05 01 02 gets its
  // method choice but no sign-in follows; the last request ends after the first address byte, 7f.
  // The answers sent until then must arrive before the close.
  const std::vector<Case> cases{
      {"nothing sent", {}, {}},
      {"greeting cut short", hex("05 02"), {}},
      {"stalls in authentication", hex("05 01 02"), hex("05 02")},
      {"authenticated, no request", cat({hex("05 01 02 01 05"), text("alice"), hex("06"), text("s3cret")}),
       hex("05 02 01 00")},
      {"request cut short",
       cat({hex("05 01 02 01 05"), text("alice"), hex("06"), text("s3cret"), hex("05 01 00 01 7f")}),
       hex("05 02 01 00")},
  };
  for (const auto& c : cases) {
    logs_.clear();
    Fd fd = tcp_connect(listener.port);
    ASSERT_GE(fd.get(), 0) << c.name;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(send_all(fd.get(), c.sent)) << c.name;
    const UntilEnd got = read_until_end(fd.get());
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(got.data, c.answer) << c.name;
    EXPECT_TRUE(got.closed) << c.name;
    // Generous against the 150 ms limit, for slow machines, yet below the 3 s after which the read
    // would give up.
    EXPECT_LT(took, std::chrono::milliseconds(2000)) << c.name;
    const std::string line = "closing SOCKS5 connection from 127.0.0.1:" + std::to_string(port_of(fd.get())) +
                             ": handshake not finished within 150 ms";
    EXPECT_TRUE(eventually([&] { return logs_.contains(line); })) << c.name;
    // In this ordering Debug and the more detailed Trace are the highest levels, so nothing at
    // Info or above may be logged for a stalled client.
    for (const auto& e : logs_.events()) EXPECT_GE(e.level, log::Level::Debug) << c.name << ": " << e.message;
  }
  EXPECT_TRUE(listener.dispatcher->streams().empty());
  EXPECT_TRUE(listener.dispatcher->flows().empty());

  // The deadline ends with the handshake: an association may stay silent
  // for longer.
  Listener open(engine_.io(), std::make_shared<NoAuth>(), 9, short_deadlines(150, 150));
  auto association = associate(open.port);
  ASSERT_TRUE(association);
  // Twice the limit of 150 ms: a deadline still armed after the handshake would have closed the
  // control connection by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(still_open(association->control.get()));
}

}  // namespace
}  // namespace vexo::engine::proxy::socks
