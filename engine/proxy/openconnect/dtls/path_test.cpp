/*
 * Checks the datagram paths that open_datagram_path makes, first over real loopback UDP sockets
 * and then over a test dialer, and ends with the queue that hands packets to the DTLS channel. The
 * path tests build their inputs with direct_inputs, run a coroutine body through run() and expect
 * the true it returns at its end. A direct path binds no known port, so a peer must receive one
 * datagram first and take the sender's address from it before it can answer. Setting a dialer in
 * the inputs turns the same call into a relayed path. The offer tests need no running loop and
 * call their functions directly.
 */
#include "engine/proxy/openconnect/dtls/path.hpp"

#include "engine/proxy/openconnect/dtls/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "engine/proxy/utils/connect_test_support.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::openconnect::dtls {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using test_support::run;

// A peer socket on loopback that the path talks to.
struct PathTestPeer {
  // The socket is opened with the protocol of the given endpoint, so an IPv6 address gives an IPv6
  // socket. Port 0 in the default lets the system pick a free port.
  explicit PathTestPeer(const asio::any_io_executor& ex, udp::endpoint at = {asio::ip::make_address("127.0.0.1"), 0})
      : socket(ex, at.protocol()) {
    // The option has to be set before bind to have an effect on it.
    socket.set_option(asio::socket_base::reuse_address(true));
    socket.bind(at);
  }
  // Asks the socket rather than remembering the requested port, since a request for port 0 ends up
  // on a port the system chose.
  std::uint16_t port() const { return socket.local_endpoint().port(); }
  udp::socket socket;
};

// Fills host and address with the same text, which may be an IP literal or a name. Resolver,
// dialer and interface scope stay at their defaults, and a test that needs one sets it on the
// result.
DatagramPathInputs direct_inputs(std::string address, std::uint16_t port) {
  DatagramPathInputs in;
  in.gateway_host = address;
  // The move comes after the copy into gateway_host; the other way round the host could end up
  // empty.
  in.gateway_address = std::move(address);
  in.port = port;
  return in;
}

// Sends one small datagram out and one oversized datagram back over a direct path.
TEST(DtlsPathTest, DirectPathCarriesDatagramsAndCutsLargeOnesToTheBuffer) {
  const bool ok = run([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    PathTestPeer peer(ex);
    auto opened = co_await open_datagram_path(direct_inputs("127.0.0.1", peer.port()));
    CO_REQUIRE(opened.has_value());
    auto path = std::move(*opened);
    const Bytes hello{1, 2, 3, 4, 5};
    CO_REQUIRE((co_await path->send(hello)).has_value());
    Bytes got(64);
    // Filled by the receive with the path's own address, which the answer further down is sent to.
    udp::endpoint from;
    // With as_tuple an error comes back as a value beside the byte count and is not thrown through
    // the coroutine.
    auto [ec, n] = co_await peer.socket.async_receive_from(asio::buffer(got), from,
                                                           asio::as_tuple(asio::use_awaitable));
    CO_REQUIRE(!ec);
    // Cutting the buffer to the received count makes the comparison check the length as well as
    // the bytes: 64 becomes 5.
    got.resize(n);
    EXPECT_EQ(got, hello);
    // A datagram larger than the buffer counts as a full buffer.
    const Bytes big(100, 0xAB);
    (void)co_await peer.socket.async_send_to(asio::buffer(big), from, asio::as_tuple(asio::use_awaitable));
    // Ten bytes against a datagram of 100, so the receive has to report 10 and neither 100 nor an
    // error.
    Bytes small(10);
    auto cut = co_await path->recv(small);
    CO_REQUIRE(cut.has_value());
    EXPECT_EQ(*cut, 10u);
    EXPECT_EQ(small, Bytes(10, 0xAB));
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

// Finishes without ever suspending, so it wins a race against a wait that has nothing to wake it.
asio::awaitable<void> path_test_at_once() { co_return; }

// What waits on the path, each datagram whole, without waiting.
void path_test_take_waiting(DatagramPath& path, Bytes& buffer, std::vector<Bytes>& received) {
  // try_recv has three outcomes: an empty optional when nothing waits, which ends the loop, an
  // optional holding an error, and an optional holding a byte count.
  while (auto one = path.try_recv(buffer)) {
    // ASSERT_TRUE returns from the enclosing function, which is why this helper has to return
    // void.
    ASSERT_TRUE(one->has_value());
    // Copies just the counted bytes, because the next try_recv writes into the same buffer.
    received.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**one));
  }
}

// The channel waits on a direct path without taking anything and then
// receives what waits into its own buffer: an abandoned wait loses no
// datagram, and what waits comes out in order, each whole.
TEST(DtlsPathTest, DirectPathWaitsWithoutTakingAndGivesWhatWaitsInOrder) {
  const bool ok = run([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    PathTestPeer peer(ex);
    auto opened = co_await open_datagram_path(direct_inputs("127.0.0.1", peer.port()));
    CO_REQUIRE(opened.has_value());
    auto path = std::move(*opened);
    EXPECT_TRUE(path->polls());
    // Larger than the biggest datagram sent below, 1040 bytes, so none is cut.
    Bytes buffer(2048);
    EXPECT_FALSE(path->try_recv(buffer).has_value());  // nothing waits
    // The peer learns the path's address from a first datagram.
    const Bytes first_word{0};
    CO_REQUIRE((co_await path->send(first_word)).has_value());
    Bytes got(16);
    udp::endpoint from;
    auto first = co_await peer.socket.async_receive_from(asio::buffer(got), from, asio::as_tuple(asio::use_awaitable));
    CO_REQUIRE(!std::get<0>(first));
    {
      // A wait that loses a race before anything came, as the channel's
      // waits lose to its queue and its timer.
      using namespace asio::experimental::awaitable_operators;
      // The || operator cancels the side that has not finished and tells the winner by its index:
      // 0 for the wait, 1 for the coroutine that returns at once.
      auto raced = co_await (path->wait_readable() || path_test_at_once());
      EXPECT_EQ(raced.index(), 1u);
    }
    std::vector<Bytes> sent;
    // Sizes run from 1001 to 1040 and each datagram is filled with its own number, so a lost,
    // swapped, cut or joined one makes the final comparison fail.
    for (std::uint8_t i = 1; i <= 40; ++i) sent.push_back(Bytes(1000 + i, i));
    for (const auto& datagram : sent) {
      auto sent_one = co_await peer.socket.async_send_to(asio::buffer(datagram), from,
                                                         asio::as_tuple(asio::use_awaitable));
      CO_REQUIRE(!std::get<0>(sent_one));
    }
    std::vector<Bytes> received;
    // One wakeup may stand for several datagrams, so each wait is followed by taking all that is
    // there. The size check comes before the next wait, as a wait after the fortieth datagram
    // would have nothing to end it.
    while (received.size() < sent.size()) {
      co_await path->wait_readable();
      path_test_take_waiting(*path, buffer, received);
    }
    EXPECT_EQ(received, sent);
    // Nothing is left over, so no datagram was delivered twice.
    EXPECT_FALSE(path->try_recv(buffer).has_value());
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

// The ICMP port-unreachable of a datagram sent while the gateway's port was
// closed comes back as one refused send or receive; neither ends the path.
TEST(DtlsPathTest, RefusedReportsAfterAnUnreachablePortAreIgnored) {
  const bool ok = run([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    std::uint16_t port = 0;
    { port = PathTestPeer(ex).port(); }  // a port nobody listens on any more
    // Opening succeeds with nobody on the port, because UDP has no handshake that would notice.
    auto opened = co_await open_datagram_path(direct_inputs("127.0.0.1", port));
    CO_REQUIRE(opened.has_value());
    auto path = std::move(*opened);
    const Bytes probe{9};
    // The first send goes out; each later one meets the report of the one
    // before and is sent again, up to three times, then counts as sent.
    for (int i = 0; i < 3; ++i) CO_REQUIRE((co_await path->send(probe)).has_value());
    // A gateway back on the port answers; the receive skips the report.
    PathTestPeer back(ex, {asio::ip::make_address("127.0.0.1"), port});
    // The path was opened before this peer existed and still reaches it, since the address and
    // port are the same.
    CO_REQUIRE((co_await path->send(probe)).has_value());
    Bytes got(8);
    udp::endpoint from;
    auto [ec, n] = co_await back.socket.async_receive_from(asio::buffer(got), from,
                                                           asio::as_tuple(asio::use_awaitable));
    CO_REQUIRE(!ec);
    const Bytes answer{7, 7};
    (void)co_await back.socket.async_send_to(asio::buffer(answer), from, asio::as_tuple(asio::use_awaitable));
    Bytes buffer(8);
    // A single call has to return the two-byte answer, even if a refused report is met first.
    auto received = co_await path->recv(buffer);
    CO_REQUIRE(received.has_value());
    EXPECT_EQ(*received, 2u);
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

// Opens a direct path by name, once for each row, with a resolver that knows just that row's
// answer.
TEST(DtlsPathTest, GatewayNamesResolveOrFailWithTheirText) {
  struct Case {
    const char* name;
    // Without a value the name is left out of the resolver's table and no peer is bound.
    std::optional<std::string> answer;  // what the resolver knows
    bool opens;
    // Compared only in rows that open; the failing row returns before it is read.
    bool v6;
  };
  const Case cases[] = {
      {"v6-only.example", "::1", true, true},
      {"v4.example", "127.0.0.1", true, false},
      {"nowhere.example", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ok = run([&]() -> asio::awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      auto resolver = std::make_shared<utils::testing::FakeResolver>();
      // Optional because the failing row has no address to bind a peer to.
      std::optional<PathTestPeer> peer;
      std::uint16_t port = 4433;
      if (c.answer) {
        const auto ip = asio::ip::make_address(*c.answer);
        resolver->table[c.name] = ip;
        // The peer listens on the resolved address itself, so the datagram arrives only if the
        // path used the resolver's answer.
        peer.emplace(ex, udp::endpoint(ip, 0));
        port = peer->port();
      }
      auto in = direct_inputs(c.name, port);
      in.resolver = resolver;
      auto opened = co_await open_datagram_path(in);
      EXPECT_EQ(opened.has_value(), c.opens);
      if (!opened) {
        EXPECT_EQ(opened.error().display(), "the gateway's name has no address");
        EXPECT_EQ(opened.error().kind(), session::IoErrorKind::NotFound);
        co_return true;
      }
      const Bytes one{1};
      CO_REQUIRE((co_await (*opened)->send(one)).has_value());
      Bytes got(4);
      udp::endpoint from;
      auto [ec, n] = co_await peer->socket.async_receive_from(asio::buffer(got), from,
                                                              asio::as_tuple(asio::use_awaitable));
      CO_REQUIRE(!ec);
      EXPECT_EQ(from.address().is_v6(), c.v6);
      co_return true;
    }());
    EXPECT_TRUE(ok);
  }
}

// The direct socket is made while the interface setting is held.
TEST(DtlsPathTest, DirectSocketIsMadeUnderTheInterfaceScope) {
  const bool ok = run([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    PathTestPeer peer(ex);
    int scopes = 0;
    auto in = direct_inputs("127.0.0.1", peer.port());
    // The hook receives the work as a callback and has to call it, here with a null interface. The
    // counter then shows that opening entered the scope exactly once.
    in.interface_scope = [&](const std::function<void(const session::OutboundInterface*)>& body) {
      ++scopes;
      body(nullptr);
    };
    auto opened = co_await open_datagram_path(in);
    CO_REQUIRE(opened.has_value());
    EXPECT_EQ(scopes, 1);
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

// With a dialer set, the path is a UDP session opened through that dialer instead of a socket of
// its own.
TEST(DtlsPathTest, RelayedPathSendsToTheGatewayAndEndsWithItsSession) {
  const bool ok = run([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto dialer = std::make_shared<utils::testing::PipeHandler>(ex, "socks-out");
    DatagramPathInputs in = direct_inputs("gw.example", 443);
    in.dialer = dialer;
    // The resolver's table is empty, so the name can reach the dialer only as a name, not as a
    // resolved address.
    in.resolver = std::make_shared<utils::testing::FakeResolver>();
    auto opened = co_await open_datagram_path(in);
    CO_REQUIRE(opened.has_value());
    CO_REQUIRE(dialer->sessions.size() == 1u);
    EXPECT_EQ(dialer->sessions[0].network, session::Network::Udp);
    // The domain pointer is checked before it is dereferenced in the next step.
    CO_REQUIRE(dialer->sessions[0].destination.domain_name() != nullptr);
    EXPECT_EQ(*dialer->sessions[0].destination.domain_name(), "gw.example");
    EXPECT_EQ(dialer->sessions[0].destination.port(), 443);
    const Bytes record{0x17, 0xFE, 0xFD};
    CO_REQUIRE((co_await (*opened)->send(record)).has_value());
    // The test double's session has already ended.
    Bytes buffer(16);
    auto received = co_await (*opened)->recv(buffer);
    CO_REQUIRE(!received.has_value());
    EXPECT_EQ(received.error().display(), "the outbound closed its datagram session");
    EXPECT_EQ(received.error().kind(), session::IoErrorKind::ConnectionAborted);
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

TEST(DtlsPathTest, RelayedPathOpenFailureIsTheDialersError) {
  const bool ok = run([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto dialer = std::make_shared<utils::testing::PipeHandler>(ex, "socks-out");
    // Set before the path is opened, so that the dialer's attempt fails with this error and its
    // text can be compared with what the caller gets.
    dialer->failure = session::IoError(session::IoErrorKind::ConnectionRefused, "udp relay refused");
    DatagramPathInputs in = direct_inputs("192.0.2.1", 443);
    in.dialer = dialer;
    auto opened = co_await open_datagram_path(in);
    CO_REQUIRE(!opened.has_value());
    EXPECT_EQ(opened.error().display(), "udp relay refused");
    // An IP literal goes to the dialer as an address.
    CO_REQUIRE(dialer->sessions.size() == 1u);
    EXPECT_TRUE(dialer->sessions[0].destination.is_ip());
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace vexo::engine::proxy::openconnect::dtls

namespace vexo::engine::proxy::openconnect::dtls {
namespace {

// One offer: the channel's packet limit, the packet's length, the state of the queue before the
// offer, and whether the packet should be taken.
struct OfferCase {
  const char* name;
  std::uint32_t limit;
  std::size_t length;
  std::size_t already_queued;
  bool closed;
  bool over_dtls;
};

TEST(DtlsOfferTest, PacketsGoOverDtlsOnlyWithinTheLimitAndWhileTheQueueTakesThem) {
  const OfferCase cases[] = {
      {"at the limit", 1280, 1280, 0, false, true},
      {"one byte over", 1280, 1281, 0, false, false},
      {"limit 0", 0, 60, 0, false, false},
      {"511 waiting", 1400, 60, kDtlsQueueCapacity - 1, false, true},
      {"512 waiting", 1400, 60, kDtlsQueueCapacity, false, false},
      {"queue closed", 1400, 60, 0, true, false},
  };
  // Never run here; the queue just needs an executor to be built.
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<DtlsChannelHandle> held = DtlsChannelHandle{
        std::make_shared<DtlsShared>(), std::make_shared<DtlsPacketQueue>(io.get_executor(), kDtlsQueueCapacity), {}};
    held->shared->packet_limit = c.limit;
    for (std::size_t i = 0; i < c.already_queued; ++i) {
      DtlsPacket filler(20, 0);
      // Filling goes through try_push as well, so the full row also checks that the queue accepts
      // packets right up to its capacity.
      ASSERT_TRUE(held->queue->try_push(filler));
    }
    if (c.closed) held->queue->close();
    const Bytes packet(c.length, 0x45);
    EXPECT_EQ(offer_packet_to_dtls(held, packet), c.over_dtls);
    // An accepted packet adds one entry and a refused one leaves the queue as it was.
    EXPECT_EQ(held->queue->size(), c.already_queued + (c.over_dtls ? 1 : 0));
  }
  // Without a channel the offer is refused whatever the packet.
  EXPECT_FALSE(offer_packet_to_dtls(std::nullopt, Bytes(60, 0)));
}

TEST(DtlsOfferTest, DiscardClosesAbortsAndDropsTheChannel) {
  asio::io_context io;
  int aborted = 0;
  auto shared = std::make_shared<DtlsShared>();
  auto queue = std::make_shared<DtlsPacketQueue>(io.get_executor(), kDtlsQueueCapacity);
  // The test keeps its own shared pointers to the state and the queue, so both can still be
  // examined after the handle is gone.
  std::optional<DtlsChannelHandle> held = DtlsChannelHandle{shared, queue, [&] { ++aborted; }};
  shared->packet_limit = 1400;
  discard_dtls_channel(held);
  EXPECT_FALSE(held.has_value());
  EXPECT_EQ(shared->closed.load(), 1);
  EXPECT_EQ(aborted, 1);
  EXPECT_FALSE(queue->is_open());
  discard_dtls_channel(held);  // nothing left to discard
  // The count stays at 1: an emptied handle has no abort callback left to call.
  EXPECT_EQ(aborted, 1);
}

}  // namespace
}  // namespace vexo::engine::proxy::openconnect::dtls
