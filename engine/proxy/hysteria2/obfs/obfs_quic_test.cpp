// The layers under a real QUIC connection on loopback: the client on
// gecko over salamander over port hopping, the listener on gecko over
// salamander on three ports. The handshake's long-header packets go split
// and padded, and the connection survives the hops.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/proxy/hysteria2/obfs/gecko.hpp"
#include "engine/proxy/hysteria2/obfs/obfs_test_support.hpp"
#include "engine/proxy/hysteria2/obfs/salamander.hpp"
#include "engine/proxy/hysteria2/obfs/udp_hop.hpp"
#include "engine/quic/quic_test_support.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::hysteria2::obfs {
namespace {

namespace asio = boost::asio;
using test_support::Bytes;
using test_support::ManualClock;

constexpr char kPassword[] = "obfs-test-password";

Bytes stream_pattern(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return out;
}

// Sends `data` on a new stream and reads the echo to its end.
asio::awaitable<std::optional<Bytes>> echo_once(quic::QuicConnection& connection, Bytes data) {
  auto stream = co_await connection.open_bidi_stream();
  if (!stream) co_return std::nullopt;
  auto wrote = co_await (*stream)->write(data);
  if (!wrote) co_return std::nullopt;
  auto ended = co_await (*stream)->shutdown();
  if (!ended) co_return std::nullopt;
  co_return co_await quic::test_support::read_all(**stream);
}

class ObfsQuicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (quic::test_support::certificates() == nullptr || !quic::test_support::test_roots()) {
      GTEST_SKIP() << "openssl could not make the test certificates";
    }
  }
  // A listener on `ports` loopback sockets, each under the server's layers.
  std::vector<std::uint16_t> start_server(std::size_t ports, bool gecko) {
    std::vector<quic::DatagramSocketPtr> sockets;
    for (std::size_t i = 0; i < ports; ++i) {
      auto base = quic::test_support::loopback_socket(io);
      sockets.push_back(gecko ? make_gecko_socket(std::move(base), kPassword, GeckoSizes{})
                              : std::make_unique<Salamander>(std::move(base), kPassword));
    }
    auto listener = quic::QuicListener::bind(std::move(sockets), quic::test_support::listener_config());
    EXPECT_TRUE(listener.has_value());
    if (!listener) return {};
    listener_ = std::move(*listener);
    asio::co_spawn(io, quic::test_support::echo_server(*listener_), asio::detached);
    std::vector<std::uint16_t> out;
    for (const auto& e : listener_->local_endpoints()) out.push_back(e.port());
    return out;
  }

  // The test CA's client to the listener's `port` over `socket`.
  static asio::awaitable<quic::IoResult<quic::QuicConnectionPtr>> dial(quic::DatagramSocketPtr socket,
                                                                       std::uint16_t port) {
    // Locals, not temporaries, in the co_await: GCC 12 may destroy those twice.
    const quic::UdpEndpoint server(asio::ip::make_address("127.0.0.1"), port);
    auto config = quic::test_support::client_config();
    auto connection = co_await quic::QuicConnection::connect(std::move(socket), server, std::move(config));
    EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().message());
    co_return connection;
  }

  asio::io_context io;
  std::unique_ptr<quic::QuicListener> listener_;
};

TEST_F(ObfsQuicTest, StreamsEchoThroughGeckoOverSalamanderAcrossHops) {
  const auto ports = start_server(3, true);
  ASSERT_EQ(ports.size(), 3u);
  ManualClock hop_clock;  // hops when the test says; QUIC keeps real time
  int sockets_made = 0;
  HopSettings settings{
      .server_port = ports[0], .ports = {}, .interval = std::chrono::milliseconds(1000), .interval_max = std::nullopt};
  settings.ports.singles = ports;
  auto hop = UdpHop::create(
      settings,
      [&]() -> quic::IoResult<quic::DatagramSocketPtr> {
        ++sockets_made;
        return quic::test_support::loopback_socket(io);
      },
      system_random(), hop_clock.clock());
  ASSERT_TRUE(hop.has_value());
  auto layered = make_gecko_socket(std::move(*hop), kPassword, GeckoSizes{});

  std::vector<bool> echoed;
  engine::test_support::run(
      io,
      [&]() -> asio::awaitable<bool> {
        auto connection = co_await dial(std::move(layered), ports[0]);
        if (!connection) co_return false;
        for (std::uint8_t round = 0; round < 4; ++round) {
          const Bytes data = stream_pattern(20000 + round * 1000, round);
          const auto back = co_await echo_once(**connection, data);
          echoed.push_back(back && *back == data);
          if (!back) ADD_FAILURE() << "round " << int(round) << ": " << (*connection)->close_reason().value_or("open");
          hop_clock.advance(std::chrono::milliseconds(1001));
        }
        (*connection)->close(0, "done");
        co_return true;
      }(),
      std::chrono::seconds(60));
  EXPECT_EQ(echoed, std::vector<bool>(4, true));
  EXPECT_GE(sockets_made, 4);  // the first and one per hop
}

TEST_F(ObfsQuicTest, SalamanderAloneCarriesAConnection) {
  const auto ports = start_server(1, false);
  ASSERT_EQ(ports.size(), 1u);
  auto layered = std::make_unique<Salamander>(quic::test_support::loopback_socket(io), kPassword);
  bool good = false;
  engine::test_support::run(
      io,
      [&]() -> asio::awaitable<bool> {
        auto connection = co_await dial(std::move(layered), ports[0]);
        if (!connection) co_return false;
        const Bytes data = stream_pattern(100000, 3);
        const auto back = co_await echo_once(**connection, data);
        good = back && *back == data;
        (*connection)->close(0, "done");
        co_return true;
      }(),
      std::chrono::seconds(60));
  EXPECT_TRUE(good);
}

}  // namespace
}  // namespace vexo::engine::proxy::hysteria2::obfs
