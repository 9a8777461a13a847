// The socket runtime's sessions and UDP socket over an in-memory datagram
// channel, and the client's connect limit, failed connect task and
// reconnect after a dead connection, over fake transports.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <stdexcept>

#include "base/log/log.hpp"
#include "engine/app/dns/client/build_clients.hpp"
#include "engine/app/dns/client/client_test_support.hpp"
#include "engine/app/dns/client/dns_client.hpp"
#include "engine/app/dns/client/socket_runtime.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using client_test::query;
using session::SocksAddr;

// Hands out the packets it was given, then ends.
class QueuedDatagram final : public stream::ProxyDatagram {
 public:
  // `sent` is borrowed and has to outlive the datagram; with null, sent packets are dropped and
  // still reported as sent.
  explicit QueuedDatagram(std::deque<stream::UdpPacket> incoming, std::vector<stream::UdpPacket>* sent = nullptr)
      : incoming_(std::move(incoming)), sent_(sent) {}
  asio::awaitable<std::optional<stream::UdpPacket>> recv_from() override {
    // An empty queue gives the end on each further call, so a test can ask for it more than once.
    if (incoming_.empty()) co_return std::nullopt;
    auto packet = std::move(incoming_.front());
    incoming_.pop_front();
    co_return packet;
  }
  asio::awaitable<session::IoResult<void>> send_to(stream::UdpPacket packet) override {
    if (sent_) sent_->push_back(std::move(packet));
    co_return session::IoResult<void>{};
  }
  asio::awaitable<session::IoResult<void>> close() override { co_return session::IoResult<void>{}; }

 private:
  std::deque<stream::UdpPacket> incoming_;
  std::vector<stream::UdpPacket>* sent_;
};

// make_address throws on a malformed literal, so a typing error in a test fails it at once.
SocketAddr addr(const char* ip, std::uint16_t port) { return SocketAddr{asio::ip::make_address(ip), port}; }

// One socket goes through three cases in queue order: an oversized payload, a packet whose source
// is a domain name, and the end of the outbound. The second is an error of that packet alone, as
// the socket can still be read after it.
TEST(DnsProxySocket, ReceivesCutToTheBufferAndRefusesNamedSourcesAndTheEnd) {
  std::deque<stream::UdpPacket> incoming;
  incoming.push_back({std::vector<std::uint8_t>(600, 7), SocksAddr(addr("192.0.2.1", 53)), SocksAddr()});
  incoming.push_back({std::vector<std::uint8_t>(20, 1), *SocksAddr::domain("dns.example", 53), SocksAddr()});
  DnsProxySocket socket(std::make_unique<QueuedDatagram>(std::move(incoming)));
  test_support::run([&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(512);
    auto first = co_await socket.recv_from(buf);
    CO_ASSERT_TRUE(first.has_value());
    // Of the 600 bytes, 512 fit the buffer. The other 88 are dropped and not kept for the next
    // receive, which already gives the second packet.
    EXPECT_EQ(first->first, 512u);
    EXPECT_EQ(first->second, addr("192.0.2.1", 53));
    auto named = co_await socket.recv_from(buf);
    CO_ASSERT_FALSE(named.has_value());
    EXPECT_EQ(named.error().message(), "packet source addr can't be a domain for dns proxy");
    // Asked twice, because the end has to be a lasting state and not an error that is reported
    // once.
    for (int i = 0; i < 2; ++i) {
      auto ended = co_await socket.recv_from(buf);
      CO_ASSERT_FALSE(ended.has_value());
      EXPECT_EQ(ended.error().message(), "dns proxy outbound is closed");
    }
  }());
}

TEST(DnsProxySocket, SendsFromTheUnspecifiedAddressOfTheTargetsFamily) {
  std::vector<stream::UdpPacket> sent;
  DnsProxySocket socket(std::make_unique<QueuedDatagram>(std::deque<stream::UdpPacket>{}, &sent));
  const std::vector<std::uint8_t> bytes(33, 9);
  // The target is IPv6, so the source has to be [::]:0; an IPv4 wildcard would be of the wrong
  // family.
  auto n = test_support::run(socket.send_to(bytes, addr("2001:db8::1", 53)));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 33u);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(session::socks_addr_display(sent[0].src_addr), "[::]:0");
  EXPECT_EQ(session::socks_addr_display(sent[0].dst_addr), "[2001:db8::1]:53");
  EXPECT_EQ(sent[0].data, bytes);
}

// The runtime keeps a pointer to the fallback slot and reads it for each session, so a change of
// the default interface reaches the next socket without a new runtime.
TEST(DnsSocketRuntime, EachSocketTakesTheDefaultInterfaceAsItIsThen) {
  net::OutboundInterfaceSlot fallback;
  DnsSocketRuntime runtime(InterfaceChoice{nullptr, &fallback}, 7u, nullptr, nullptr);
  const auto before = runtime.session_for(session::Network::Udp, addr("192.0.2.1", 53));
  // Stored after the runtime was built and after the first session: `before` keeps its null
  // interface, while `after` has to see the new one.
  fallback.store(session::OutboundInterface{.name = "eth-new"});
  const auto after = runtime.session_for(session::Network::Tcp, addr("2001:db8::1", 853));
  EXPECT_EQ(before.iface, nullptr);
  ASSERT_NE(after.iface, nullptr);
  EXPECT_EQ(after.iface->name, "eth-new");
  EXPECT_EQ(session::to_string(before.source), "0.0.0.0:0");
  EXPECT_EQ(session::to_string(after.source), "[::]:0");
  EXPECT_EQ(after.inbound_type, session::Type::Ignore);
  EXPECT_EQ(after.so_mark, 7u);
  // A fixed interface wins over the fallback, which still holds "eth-new" at this point.
  auto fixed = std::make_shared<const session::OutboundInterface>(session::OutboundInterface{.name = "wan0"});
  DnsSocketRuntime pinned(InterfaceChoice{fixed, &fallback}, std::nullopt, nullptr, nullptr);
  EXPECT_EQ(pinned.session_for(session::Network::Udp, addr("192.0.2.1", 53)).iface->name, "wan0");
}

// ---------------------------------------------------------------- DnsClient over fake transports

// Answers with the query itself, or fails each query with `failure`.
class EchoConnection final : public DnsConnection {
 public:
  // With a `failure`, each query gets a copy of it, so the connection fails the same way however
  // often it is asked.
  explicit EchoConnection(std::optional<QueryFailure> failure = std::nullopt) : failure_(std::move(failure)) {}
  asio::awaitable<std::expected<DnsMessage, QueryFailure>> query(DnsMessage message) override {
    if (failure_) co_return std::unexpected(*failure_);
    message.header.qr = true;
    co_return message;
  }
  // A failed query leaves this true; only close() ends the connection. A reconnect in these tests
  // therefore comes from the kind of the failure, and alive() being false proves that somebody
  // called close().
  bool alive() const override { return !closed_; }
  std::string end_reason() const override { return "the connection closed"; }
  void close() override { closed_ = true; }

 private:
  std::optional<QueryFailure> failure_;
  bool closed_ = false;
};

std::shared_ptr<DnsClient> fake_client(TransportConnect connect, std::chrono::nanoseconds limit = 10s) {
  DnsClient::Identity identity{"192.0.2.1", 53, config::DnsNetMode::Udp, "Default", "DIRECT", "UDP: 192.0.2.1:53 "};
  return std::make_shared<DnsClient>(identity, std::nullopt, std::move(connect), limit);
}

// The two cases fail in different ways, one by the clock and one by an exception, but both have to
// reach the query as an error text and leave the slot in its back-off.
TEST(DnsClientConnect, AnAttemptOverTheLimitOrOneThatThrowsIsHeldBack) {
  struct Case {
    TransportConnect connect;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[]() -> asio::awaitable<std::expected<DnsConnectionPtr, std::string>> {
         // The timer runs 10 s against a limit of 0.2 s, so the attempt is cut off; "too late"
         // would appear as the error only if the limit did not work.
         asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
         co_await timer.async_wait(asio::use_awaitable);
         co_return std::unexpected("too late");
       },
       "connect did not finish within 0.2 s"},
      {[]() -> asio::awaitable<std::expected<DnsConnectionPtr, std::string>> {
         throw std::runtime_error("boom");
         // Not reached, but it makes the lambda a coroutine. Without it the exception would leave
         // the call itself and not the awaited task.
         co_return std::unexpected("unreached");
       },
       "the dns connect task failed: boom"},
  };
  for (const auto& c : cases) {
    // A new client for each case: the first failure leaves its slot held back, which would change
    // what the next query meets.
    auto client = fake_client(c.connect, 200ms);
    asio::io_context io;
    auto answer = test_support::run(io, client->exchange(query("a.vexo.test")));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(client->slot().state_name(), "HeldBack");
  }
}

// The query gives up at 0.1 s while the connect goes on to 0.3 s. The connection that then arrives
// has no taker, so it has to be closed or it would stay open.
TEST(DnsClientConnect, AConnectionThatComesAfterTheLimitIsClosed) {
  auto connection = std::make_shared<EchoConnection>();
  auto client = fake_client(
      [connection]() -> asio::awaitable<std::expected<DnsConnectionPtr, std::string>> {
        // Deaf to the attempt's cancellation, as some outbounds are.
        asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
        // The wait is bound to a signal that nobody emits, in place of the slot it would inherit,
        // so cancelling the attempt does not reach the timer and it runs its full 300 ms.
        asio::cancellation_signal own;
        co_await timer.async_wait(asio::bind_cancellation_slot(own.slot(), asio::as_tuple(asio::use_awaitable)));
        co_return connection;
      },
      100ms);
  asio::io_context io;
  auto answer = test_support::run(io, client->exchange(query("a.vexo.test")));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "connect did not finish within 0.1 s");
  // An io_context that has stopped returns from run_for at once until it is restarted. The extra
  // second lets the connect, still due at 0.3 s, come to its end.
  io.restart();
  io.run_for(1s);
  EXPECT_FALSE(connection->alive());
}

// The two halves differ only in the failure kind: Closed leads to a second connect and a repeated
// query, Busy goes back to the caller as it is.
TEST(DnsClientConnect, AConnectionWhoseTasksAreGoneIsReplacedAndTheQuerySentAgain) {
  log::CaptureSink capture;
  int connects = 0;
  auto client = fake_client([&connects]() -> asio::awaitable<std::expected<DnsConnectionPtr, std::string>> {
    ++connects;
    // Only the first connection fails its queries; the second echoes them, so the answer can only
    // have come over the replacement.
    if (connects == 1) {
      co_return std::make_shared<EchoConnection>(QueryFailure{QueryFailureKind::Closed, "receiver was canceled"});
    }
    co_return std::make_shared<EchoConnection>();
  });
  asio::io_context io;
  // The third argument is an id of 0, which the client has to replace with one of its own.
  auto answer = test_support::run(io, client->exchange(query("a.vexo.test", rtype::A, 0)));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_NE(answer->header.id, 0);  // a query without an id gets one
  EXPECT_EQ(connects, 2);
  // The epoch in this line is that of the new attempt; the connection that failed had epoch 0.
  EXPECT_TRUE(
      capture.contains("dns client background task is finished, likely connection closed, restarting a new one: "
                       "client=UDP#192.0.2.1:53 epoch=1 reason=a query on it failed: receiver was canceled"));
  // A busy connection is not retried over the same one.
  int busy_connects = 0;
  auto busy = fake_client([&busy_connects]() -> asio::awaitable<std::expected<DnsConnectionPtr, std::string>> {
    ++busy_connects;
    co_return std::make_shared<EchoConnection>(QueryFailure{QueryFailureKind::Busy, "the connection is busy"});
  });
  auto refused = test_support::run(io, busy->exchange(query("a.vexo.test")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the connection is busy");
  // One connect in all: the busy connection was not given up for a new one.
  EXPECT_EQ(busy_connects, 1);
}

}  // namespace
}  // namespace vexo::engine::dns

namespace vexo::engine::dns {
namespace {

// Of the three entries only the middle one can be built: the first is a host name with no resolver
// to look it up, the third a DHCP entry on an interface that does not exist.
TEST(BuildDnsClients, SkipsEntriesThatCannotBeBuiltWithAWarning) {
  log::CaptureSink capture;
  std::vector<config::NameServer> servers = {
      client_test::name_server(config::DnsNetMode::Udp, 53, std::nullopt, "dns.example"),
      client_test::name_server(config::DnsNetMode::DoT, 853),
      client_test::name_server(config::DnsNetMode::Dhcp, 0, std::nullopt, "vexo-no-such0"),
  };
  asio::io_context io;
  // The null argument is the default resolver, and it is what makes the first entry fail.
  auto clients = test_support::run(io, build_dns_clients(servers, nullptr, std::make_shared<stream::HandlerMap>(), {}));
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]->id(), "DoT#127.0.0.1:853");
  std::vector<std::string> warnings;
  // The capture holds lines of other levels too, so the warnings are picked out before they are
  // counted.
  for (const auto& event : capture.events()) {
    if (event.level == log::Level::Warn) warnings.push_back(event.message);
  }
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "initializing DNS client " + servers[0].to_string() +
                             " with error unable to resolve DNS hostname dns.example without a default resolver");
  // The second warning belongs to servers[2], as the DoT entry between the two gave none.
  EXPECT_EQ(warnings[1],
            "initializing DNS client " + servers[2].to_string() + " with error can not find interface: vexo-no-such0");
}

}  // namespace
}  // namespace vexo::engine::dns
