/*
 * Exercises the socket helpers on real kernel sockets and reads the results back from the kernel.
 * Most tests stay on the local host, several of them with a fake pinning service that records
 * calls and can be told to fail; the fixture at the end uses network namespaces and the real Linux
 * pinning service to see which path traffic takes. Coroutines are driven by run_on, which runs the
 * io_context until no work is left. The pinning service and the log level are process-wide, so
 * tests that change them put them back.
 */
#include "engine/session/outbound_interface.hpp"
#include "engine/stream/socket_helpers.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/log/log.hpp"
#include "platform/fake/fake_socket_pinning.hpp"
#include "platform/linux/socket_pinning_linux.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::engine::stream {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using platform::testing::EnterNamespace;
using platform::testing::TwoPathNetwork;

// Asio's make_address throws on malformed text, so a typing error in a test address shows up as a
// failure.
SocketAddr addr(std::string_view ip, std::uint16_t port) {
  return SocketAddr{asio::ip::make_address(std::string(ip)), port};
}

// Runs `task` to its end on `io`, with whatever else `io` has to do.
template <typename T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  // An optional, so that T needs no default constructor; it is filled when the coroutine finishes.
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [](const std::exception_ptr& e) {
        // Rethrown from the completion handler, the exception leaves io.run() and reaches the test
        // instead of being lost.
        if (e) std::rethrow_exception(e);
      });
  // An earlier run() that ran out of work leaves the context stopped, and run() would then return
  // at once without starting the task.
  io.restart();
  // Returns when nothing is pending any more, so other coroutines on `io`, such as echo_once, have
  // to come to an end too or the test hangs.
  io.run();
  return std::move(*out);
}

int int_option(NativeSocket fd, int level, int name) {
  // Starts at -1, so a failed query is not mistaken for an option that is off.
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0) << std::strerror(errno);
  return value;
}

// Made-up interface data: the fake pinning service binds nothing, so neither the addresses nor
// index 7 have to belong to a real adapter.
OutboundInterface iface(std::string name, bool with_v6 = false) {
  OutboundInterface i{std::move(name), std::array<std::uint8_t, 4>{10, 0, 0, 2}, std::nullopt, std::nullopt};
  if (with_v6) i.ipv6 = asio::ip::make_address_v6("fd00::2").to_bytes();
  i.index = 7;
  return i;
}

// Installs a fake pinning service for the test's lifetime.
struct FakePinning {
  // Shared with the installed service, so that the test can set its answers and read its recorded
  // calls.
  std::shared_ptr<platform::FakeSocketPinning> fake = std::make_shared<platform::FakeSocketPinning>();
  FakePinning() { platform::set_socket_pinning(fake); }
  // Uninstalls the fake, so that a later test does not pin through it.
  ~FakePinning() { platform::set_socket_pinning(nullptr); }
};

// One TCP connection accepted on `acceptor`, echoing what it reads until
// the peer ends.
asio::awaitable<void> echo_once(tcp::acceptor& acceptor) {
  // The acceptor is held by reference and must outlive the coroutine.
  auto [ec, peer] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::array<char, 512> buf{};
  for (;;) {
    auto [rec, n] = co_await peer.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // End of stream arrives here as an error too. That is how the echo ends once the client
    // closes, which in turn lets run_on return.
    if (rec) co_return;
    // Sends back only the n bytes just read, not the whole buffer.
    auto [wec, w] = co_await asio::async_write(peer, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

asio::awaitable<std::string> round_trip(tcp::socket& s, std::string text) {
  co_await asio::async_write(s, asio::buffer(text), asio::use_awaitable);
  // Sized in advance, because async_read fills the whole buffer: the echo may arrive in several
  // pieces and is still read completely.
  std::string back(text.size(), '\0');
  co_await asio::async_read(s, asio::buffer(back), asio::use_awaitable);
  co_return back;
}

TEST(SocketHelpers, InterfaceDisplayAndCanonicalAddresses) {
  OutboundInterface full = iface("eth0", true);
  full.mac = "02:00:00:00:00:01";
  EXPECT_EQ(outbound_interface_display(full), "eth0 (v4: 10.0.0.2, v6: fd00::2, index: 7, mac: 02:00:00:00:00:01)");
  // No addresses, no MAC and no index given: the absent values print as None and the index as 0.
  OutboundInterface bare{"wlan0", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(outbound_interface_display(bare), "wlan0 (v4: None, v6: None, index: 0, mac: None)");
  // nullptr selects the pointer overload.
  EXPECT_EQ(outbound_interface_display(nullptr), "None");

  struct Case {
    const char* in;
    std::uint16_t port;
    const char* out;
  };
  // The two mapped addresses lose their prefix; plain IPv6 and plain IPv4 come back unchanged, and
  // the port is kept in all four cases.
  for (const Case& c : {Case{"::ffff:192.0.2.1", 8080, "192.0.2.1"}, Case{"2001:db8::1", 8080, "2001:db8::1"},
                        Case{"192.0.2.1", 8080, "192.0.2.1"}, Case{"::ffff:127.0.0.1", 1, "127.0.0.1"}}) {
    EXPECT_EQ(canonical_socket_addr(addr(c.in, c.port)), addr(c.out, c.port)) << c.in;
  }
}

TEST(SocketHelpers, UdpSocketFamilyAndBinding) {
  FakePinning pinning;
  struct Case {
    const char* what;
    std::optional<SocketAddr> src;
    std::optional<OutboundInterface> iface;
    std::optional<SocketAddr> hint;
    int family;
    const char* bound_ip;
  };
  // Each row gives the source, interface and hint, then the expected family and bound address. The
  // order counts: the checks on calls[0] and calls[1] below refer to the first two rows.
  const std::vector<Case> cases{
      {"iface with IPv6, nothing else", std::nullopt, iface("eth0", true), std::nullopt, AF_INET6, "::"},
      {"iface without IPv6", std::nullopt, iface("eth0"), std::nullopt, AF_INET, "0.0.0.0"},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, AF_INET, "0.0.0.0"},
      {"IPv6 source", addr("::", 0), std::nullopt, std::nullopt, AF_INET6, "::"},
      {"hint wins over the interface", std::nullopt, iface("eth0", true), addr("192.0.2.1", 53), AF_INET, "0.0.0.0"},
      {"hint wins over the source family", addr("::", 0), std::nullopt, addr("192.0.2.1", 53), AF_INET, "0.0.0.0"},
      {"IPv4 source on an IPv6 socket is mapped", addr("127.0.0.1", 0), std::nullopt, addr("::1", 53), AF_INET6,
       "::ffff:127.0.0.1"},
      // The interface's IPv6 address picks the family; the source is mapped.
      {"given IPv4 source", addr("127.0.0.1", 0), iface("eth0", true), std::nullopt, AF_INET6, "::ffff:127.0.0.1"},
      {"given source", addr("127.0.0.1", 0), iface("eth0"), std::nullopt, AF_INET, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto socket = new_udp_socket_std(c.src, c.iface ? &*c.iface : nullptr, c.hint);
    ASSERT_TRUE(socket) << c.what << ": " << socket.error().message();
    EXPECT_EQ(socket->family(), c.family) << c.what;
    auto local = socket->local_addr();
    ASSERT_TRUE(local) << c.what;
    // Compared without canonicalising, so a mapped address must show up in its mapped form.
    EXPECT_EQ(local->ip, asio::ip::make_address(c.bound_ip)) << c.what;
    // The sources given all have port 0, so a non-zero port proves that the socket was really
    // bound.
    EXPECT_NE(local->port, 0) << c.what;
    EXPECT_EQ(int_option(socket->get(), SOL_SOCKET, SO_BROADCAST), 1) << c.what;
    // Only an IPv6 source without a hint goes through create_socket_for, which switches IPv6-only
    // off. With a hint the setting is not touched.
    if (c.src && c.src->ip.is_v6() && !c.hint) {
      EXPECT_EQ(int_option(socket->get(), IPPROTO_IPV6, IPV6_V6ONLY), 0) << c.what << ": dual-stack";
    }
  }
  // Every socket with an interface was pinned as a datagram socket of its family.
  auto calls = pinning.fake->calls();
  // Five of the nine rows carry an interface, and none of their hints is a loopback address, so
  // each of the five is pinned once.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].family, platform::PinFamily::V6);
  EXPECT_EQ(calls[1].family, platform::PinFamily::V4);
  EXPECT_EQ(calls[0].iface, (platform::PinInterface{"eth0", 7, iface("eth0", true).ipv4, iface("eth0", true).ipv6}));
  for (const auto& call : calls) EXPECT_TRUE(call.datagram);

  // An IPv6 source cannot be bound on the IPv4 socket the hint asks for.
  auto mismatch = new_udp_socket_std(addr("2001:db8::5", 0), nullptr, addr("192.0.2.1", 53));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "cannot bind [2001:db8::5]:0 on an IPv4 socket");
}

TEST(SocketHelpers, PinFailuresAreLoggedAndReturned) {
  FakePinning pinning;
  // Lets messages of every level through to the capture; set back to Info at the end because the
  // level is shared with the other tests.
  log::set_max_level(log::Level::Trace);
  log::CaptureSink logs;
  pinning.fake->fail_with(platform::SocketError{"No such device", ENODEV});
  OutboundInterface gone = iface("gone0");

  auto udp_socket = new_udp_socket_std(std::nullopt, &gone, std::nullopt);
  ASSERT_FALSE(udp_socket);
  EXPECT_EQ(udp_socket.error().message(), "No such device");
  // ENODEV is 19 on Linux. The failure is logged twice: with the number by
  // bind_socket_to_interface, then with the call's parameters by new_udp_socket_std.
  EXPECT_TRUE(logs.contains("bind socket to interface failed: No such device, errno: 19"));
  EXPECT_TRUE(logs.contains("failed to bind socket to interface: No such device"));

  asio::io_context io;
  // The pin fails before the connect, so nothing is sent to the test address.
  auto tcp_socket = run_on(io, create_tcp_socket(addr("192.0.2.1", 9), &gone));
  ASSERT_FALSE(tcp_socket);
  EXPECT_EQ(tcp_socket.error().message(), "No such device");

  // A family other than IPv4 and IPv6 never reaches the service.
  auto raw = new_udp_socket_std(std::nullopt, nullptr, std::nullopt);
  ASSERT_TRUE(raw);
  // The descriptor is an ordinary UDP socket; only the family argument is wrong, and that alone
  // must cause the refusal.
  auto odd = pin_socket_to_interface(raw->get(), gone, AF_UNIX);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().error.message(), "unsupported socket family");
  // Without a system error number bind_socket_to_interface would return this error unlogged.
  EXPECT_FALSE(odd.error().os_code);
  log::set_max_level(log::Level::Info);
}

TEST(SocketHelpers, AddressPinnedUdpSocketIsNotBoundAgain) {
  FakePinning pinning;
  // Makes the fake report an address pin, after which the helper takes the socket as bound
  // already.
  pinning.fake->answer_with(platform::PinnedBy::Address);
  OutboundInterface eth = iface("eth0");
  auto socket = new_udp_socket_std(std::nullopt, &eth, std::nullopt);
  ASSERT_TRUE(socket) << socket.error().message();
  // The fake binds nothing, so the helper's own bind would show as a port.
  EXPECT_EQ(socket->local_addr()->port, 0);
}

// Loopback is never pinned: a device-bound socket could not reach it (the
// fake's pin would fail).
TEST(SocketHelpers, TcpStreamToLoopbackEchoWithOptions) {
  FakePinning pinning;
  pinning.fake->fail_with(platform::SocketError{"No such device", ENODEV});
  asio::io_context io;
  auto listener = create_tcp_listener(io.get_executor(), addr("127.0.0.1", 0));
  ASSERT_TRUE(listener) << listener.error().message();
  // The listener asked for port 0, so the port the kernel chose has to be read back.
  const std::uint16_t port = listener->local_endpoint().port();
  // Only queued here; it starts accepting when run_on runs the context.
  asio::co_spawn(io, echo_once(*listener), asio::detached);

  OutboundInterface lo = iface("lo");
  // The coroutine uses the lambda's captures by reference. The lambda is a temporary that lives
  // until the end of this statement, and run_on finishes the coroutine within it.
  auto result = run_on(io, [&]() -> asio::awaitable<std::string> {
    auto stream = co_await new_tcp_stream(addr("127.0.0.1", port), &lo);
    if (!stream) co_return "connect failed: " + stream.error().message();
    EXPECT_EQ(int_option(stream->native_handle(), IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(int_option(stream->native_handle(), SOL_SOCKET, SO_KEEPALIVE), 1);
    // When this coroutine ends, `stream` closes, the echo side reads end of stream, and the
    // context runs out of work.
    co_return co_await round_trip(*stream, "hello over tcp");
  }());
  EXPECT_EQ(result, "hello over tcp");
  // The connection working is one proof, since a pin would have failed; the empty call list shows
  // that the service was not even asked.
  EXPECT_TRUE(pinning.fake->calls().empty());
}

TEST(SocketHelpers, TcpConnectWithoutAnswerTimesOut) {
  asio::io_context io;
  // A listener whose accept queue is full drops further SYNs: the connect
  // hears nothing back.
  tcp::acceptor full(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ::listen(full.native_handle(), 0);
  // The listen() call above lowers the backlog of the acceptor, which is listening already, to 0.
  // Linux then still queues one finished connection.
  const std::uint16_t port = full.local_endpoint().port();
  // Keeps both sockets open until the test ends, so that the accept queue stays full while the
  // real connect is tried.
  std::vector<OwnedSocket> queued;
  // The first connection fills the queue and the second finds it full already.
  for (int i = 0; i < 2; ++i) {
    // Non-blocking: the second of these is left waiting itself.
    queued.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), AF_INET);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(queued.back().get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // 300 ms in place of the default 10 s keeps the test short. The connect is still unanswered when
  // settled_connect looks, so the timer decides the outcome.
  auto result = run_on(io, create_tcp_socket(addr("127.0.0.1", port), nullptr, std::chrono::milliseconds(300)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), session::IoErrorKind::TimedOut);
  EXPECT_EQ(result.error().message(), "timed out");
}

TEST(SocketHelpers, ListenerIsDualStackAndLoopbackClientsAreLetIn) {
  asio::io_context io;
  auto listener = create_tcp_listener(io.get_executor(), addr("::", 0));
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_EQ(int_option(listener->native_handle(), IPPROTO_IPV6, IPV6_V6ONLY), 0);
  EXPECT_EQ(int_option(listener->native_handle(), SOL_SOCKET, SO_REUSEADDR), 1);
  const std::uint16_t port = listener->local_endpoint().port();

  for (const char* client_ip : {"127.0.0.1", "127.0.0.2", "::1"}) {
    tcp::socket client(io);
    client.open(asio::ip::make_address(client_ip).is_v6() ? tcp::v6() : tcp::v4());
    client.bind(tcp::endpoint(asio::ip::make_address(client_ip), 0));
    const char* server_ip = std::string_view(client_ip) == "::1" ? "::1" : "127.0.0.1";
    // A blocking connect can finish before accept() is called, because the kernel completes the
    // handshake for the listening socket.
    client.connect(tcp::endpoint(asio::ip::make_address(server_ip), port));
    tcp::socket accepted = listener->accept();
    auto peer = apply_tcp_options(accepted, false);
    ASSERT_TRUE(peer) << client_ip << ": " << peer.error().message();
    // The client knows itself by its plain IPv4 address while the dual-stack listener sees the
    // mapped form; both must come out the same.
    EXPECT_EQ(*peer, canonical_socket_addr(from_endpoint(client.local_endpoint()))) << client_ip;
    EXPECT_TRUE(peer->ip.is_v4() == (std::string_view(client_ip) != "::1")) << "mapped address made canonical";
    EXPECT_EQ(int_option(accepted.native_handle(), SOL_SOCKET, SO_KEEPALIVE), 1);
    // These were never set on the accepted socket: 10 s idle and 1 s between probes come from the
    // listener by inheritance.
    EXPECT_EQ(int_option(accepted.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(int_option(accepted.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL), 1);
    EXPECT_EQ(int_option(accepted.native_handle(), IPPROTO_TCP, TCP_NODELAY), 1) << client_ip;
  }
}

// A restarted engine listens again at once on a port whose connections it
// closed itself (each left in TIME-WAIT on the listening port).
TEST(SocketHelpers, ListenerBindsAgainOverTimeWaitConnections) {
  asio::io_context io;
  std::uint16_t port = 0;
  {
    // The inner block closes the listener before the port is bound again, leaving only the
    // TIME-WAIT connection on it.
    auto listener = create_tcp_listener(io.get_executor(), addr("127.0.0.1", 0));
    ASSERT_TRUE(listener) << listener.error().message();
    port = listener->local_endpoint().port();
    tcp::socket client(io);
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    tcp::socket accepted = listener->accept();
    // The side that closes first keeps the TIME-WAIT: here the server's.
    accepted.close();
    std::array<char, 1> byte{};
    boost::system::error_code ec;
    (void)client.read_some(asio::buffer(byte), ec);
    // End of file shows that the server's close has reached the client before the client closes
    // its own side, so the order of closing is certain.
    EXPECT_EQ(ec, asio::error::eof);
    client.close();
  }
  // Without the listener's option the port is still held: the case is real.
  tcp::acceptor plain(io);
  // Opened and bound step by step, because Asio's acceptor constructor that takes an endpoint
  // turns address reuse on by default and would hide the conflict.
  plain.open(tcp::v4());
  boost::system::error_code plain_ec;
  plain.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), plain_ec);
  EXPECT_EQ(plain_ec, asio::error::address_in_use);
  plain.close();

  auto again = create_tcp_listener(io.get_executor(), addr("127.0.0.1", port));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->local_endpoint().port(), port);
}

// ---------------------------------------------------------------- in namespaces

class SocketHelpersInNamespaces : public ::testing::Test {
 protected:
  // Skips the test where namespaces cannot be used. Otherwise it builds the network and installs
  // the Linux pinning service in device mode, so the pins in these tests are real.
  void SetUp() override {
    if (auto reason = platform::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
    auto made = TwoPathNetwork::create();
    ASSERT_TRUE(made) << made.error();
    net_.emplace(std::move(*made));
    platform::set_socket_pinning(std::make_shared<platform::LinuxSocketPinning>(platform::LinuxPinMode::Device));
  }
  // GoogleTest also runs this after a skipped SetUp, when no service was installed by it.
  void TearDown() override { platform::set_socket_pinning(nullptr); }

  // Optional because the network can be built only in SetUp, after the check for namespaces.
  std::optional<TwoPathNetwork> net_;
  asio::io_context io_;
};

TEST_F(SocketHelpersInNamespaces, TcpStreamLeavesThroughThePinnedInterface) {
  // Declared outside the block, so that the listener made in the server's namespace can still be
  // used after leaving it.
  std::optional<tcp::acceptor> listener;
  {
    // A socket belongs to the network namespace in which it was created and stays there, so only
    // the creation has to happen inside.
    EnterNamespace in_server(net_->server);
    ASSERT_TRUE(in_server.ok()) << in_server.error();
    auto made = create_tcp_listener(io_.get_executor(), addr(TwoPathNetwork::kServer, 0));
    ASSERT_TRUE(made) << made.error().message();
    listener.emplace(std::move(*made));
  }
  const SocketAddr server = addr(TwoPathNetwork::kServer, listener->local_endpoint().port());
  EnterNamespace in_client(net_->client);
  ASSERT_TRUE(in_client.ok()) << in_client.error();

  OutboundInterface c2{"c2", std::array<std::uint8_t, 4>{10, 201, 2, 1}, std::nullopt, std::nullopt};
  // The unpinned dial shows the path normal routing takes. Without it, arriving from c2 would not
  // prove that the pin made the difference.
  const std::array<const OutboundInterface*, 2> pins{nullptr, &c2};
  for (const OutboundInterface* pin : pins) {
    auto source = run_on(io_, [&]() -> asio::awaitable<std::string> {
      auto stream = co_await new_tcp_stream(server, pin);
      if (!stream) co_return "connect failed: " + stream.error().message();
      // Accepting after the connect has finished works because the connection waits in the
      // listener's queue.
      auto [ec, peer] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return "accept failed";
      co_return peer.remote_endpoint().address().to_string();
    }());
    // The peer address the server sees tells which of the client's two interfaces the connection
    // left through.
    EXPECT_EQ(source, pin ? TwoPathNetwork::kClientC2 : TwoPathNetwork::kClientC1);
  }
}

TEST_F(SocketHelpersInNamespaces, UdpSocketLeavesThroughThePinnedInterface) {
  std::optional<udp::socket> server;
  {
    EnterNamespace in_server(net_->server);
    ASSERT_TRUE(in_server.ok()) << in_server.error();
    server.emplace(io_, udp::endpoint(asio::ip::make_address(TwoPathNetwork::kServer), 0));
  }
  const auto server_endpoint = server->local_endpoint();
  EnterNamespace in_client(net_->client);
  ASSERT_TRUE(in_client.ok()) << in_client.error();

  OutboundInterface c2{"c2", std::array<std::uint8_t, 4>{10, 201, 2, 1}, std::nullopt, std::nullopt};
  // The server's address is the family hint. It is not loopback, so the pin is applied, and with
  // no source given the socket is bound to the wildcard address only.
  auto client = new_udp_socket(io_.get_executor(), std::nullopt, &c2, from_endpoint(server_endpoint));
  ASSERT_TRUE(client) << client.error().message();
  auto source = run_on(io_, [&]() -> asio::awaitable<std::string> {
    std::string ping = "ping";
    // Sending and receiving can follow each other in one coroutine, because the datagram waits in
    // the server's receive buffer.
    co_await client->async_send_to(asio::buffer(ping), server_endpoint, asio::use_awaitable);
    std::array<char, 16> buf{};
    udp::endpoint from;
    co_await server->async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    co_return from.address().to_string();
  }());
  EXPECT_EQ(source, TwoPathNetwork::kClientC2);
}

// A socket pinned to a device cannot reach loopback: one meant for a
// loopback peer stays unpinned, as a TCP stream does.
TEST_F(SocketHelpersInNamespaces, UdpSocketForALoopbackPeerReachesIt) {
  EnterNamespace in_client(net_->client);
  ASSERT_TRUE(in_client.ok()) << in_client.error();
  // Created in the client's namespace too, so both ends share that namespace's loopback.
  udp::socket peer(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto peer_endpoint = peer.local_endpoint();

  OutboundInterface c2{"c2", std::array<std::uint8_t, 4>{10, 201, 2, 1}, std::nullopt, std::nullopt};
  // The same interface as in the test before; only the loopback hint keeps the socket from being
  // pinned.
  auto client = new_udp_socket(io_.get_executor(), std::nullopt, &c2, from_endpoint(peer_endpoint));
  ASSERT_TRUE(client) << client.error().message();
  auto got = run_on(io_, [&]() -> asio::awaitable<std::string> {
    std::string ping = "ping";
    auto [sent_ec, sent] = co_await client->async_send_to(asio::buffer(ping), peer_endpoint,
                                                          asio::as_tuple(asio::use_awaitable));
    if (sent_ec) co_return "send failed: " + sent_ec.message();
    std::array<char, 16> buf{};
    udp::endpoint from;
    // A lost datagram raises no error, so without this limit the receive would wait for ever and
    // the test would hang.
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(5));
    limit.async_wait([&](const boost::system::error_code& ec) {
      // Cancelling the timer also runs this handler, with an error, and then the peer must be left
      // alone. Only a real expiry cancels the receive, which then returns an error.
      if (!ec) peer.cancel();
    });
    auto [ec, n] = co_await peer.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    limit.cancel();
    if (ec) co_return "nothing arrived: " + ec.message();
    co_return std::string(buf.data(), n);
  }());
  EXPECT_EQ(got, "ping");
}

TEST_F(SocketHelpersInNamespaces, LanClientsAreRefusedUnlessAllowed) {
  std::optional<tcp::acceptor> listener;
  {
    EnterNamespace in_server(net_->server);
    ASSERT_TRUE(in_server.ok()) << in_server.error();
    // A wildcard listener, so the local end used in the check is that of each single connection.
    auto made = create_tcp_listener(io_.get_executor(), addr("0.0.0.0", 0));
    ASSERT_TRUE(made) << made.error().message();
    listener.emplace(std::move(*made));
  }
  const std::uint16_t port = listener->local_endpoint().port();
  log::CaptureSink logs;

  struct Case {
    bool from_server_side;  // the client sits on the listener's host
    bool allow_lan;
    bool accepted;
  };
  // In turn: a client from the other host without permission is refused, the same client with
  // allow_lan is let in, and a client on the listener's own host needs no permission.
  for (const Case& c : {Case{false, false, false}, Case{false, true, true}, Case{true, false, true}}) {
    // Each round enters the namespace its client belongs to; the object lasts for that round only.
    std::optional<EnterNamespace> in(std::in_place, c.from_server_side ? net_->server : net_->client);
    ASSERT_TRUE(in->ok());
    tcp::socket client(io_);
    // From the server's side the client dials an address of its own host and gets the same one as
    // its source, so the check sees equal addresses although neither is loopback.
    client.connect(tcp::endpoint(asio::ip::make_address("10.201.1.2"), port));
    // Read after the connect, when the kernel has set the address and port that the refusal must
    // name.
    const auto client_endpoint = client.local_endpoint();
    tcp::socket accepted = listener->accept();
    auto peer = apply_tcp_options(accepted, c.allow_lan);
    EXPECT_EQ(peer.has_value(), c.accepted) << client_endpoint.address().to_string();
    if (!c.accepted) {
      std::string text = "Connection from " + session::to_string(from_endpoint(client_endpoint)) + " is not allowed";
      EXPECT_EQ(peer.error().message(), text);
      // The returned error and the logged warning carry the same text.
      EXPECT_TRUE(logs.contains(text));
    }
  }
}

}  // namespace
}  // namespace vexo::engine::stream
