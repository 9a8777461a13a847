// The carrier's dial, layer order, handshake deadline and pooling switch.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log/log.hpp"
#include "engine/proxy/direct/direct_connector.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/proxy/transport/stream_transport.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/proxy/transport/tls_test_peer.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::transport {
namespace {

namespace asio = boost::asio;
using session::IoError;
using session::IoErrorKind;
using std::chrono_literals::operator""ms;

// A loopback port whose connections the kernel completes but nobody ever
// accepts or answers; `listening` false leaves the port closed instead.
class SilentPort {
 public:
  explicit SilentPort(bool listening = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind lets the kernel choose a free one; getsockname then writes the
    // chosen port into the same structure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (listening) {
      ::listen(fd_, 8);
    } else {
      ::close(fd_);
      // With -1 the destructor does not close the number a second time, when it may already belong
      // to another descriptor. The port number stays known after the close, so a test can dial it
      // and be refused.
      fd_ = -1;
    }
  }
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A network layer whose handshake waits for a byte that never comes; or,
// with `stall` false, hands the stream on unchanged.
class TestLayer final : public StreamTransport {
 public:
  explicit TestLayer(bool stall) : stall_(stall) {}
  asio::awaitable<IoResult<ProxyStreamPtr>> proxy_stream(ProxyStreamPtr inner) const override {
    if (stall_) {
      std::array<std::uint8_t, 1> byte{};
      // Normally ends by cancellation at the deadline. A read that does complete, even with zero
      // bytes, becomes an error, so a stalling layer cannot succeed.
      auto got = co_await inner->read_some(byte);
      if (!got) co_return std::unexpected(std::move(got.error()));
      co_return std::unexpected(IoError::other("unexpected byte"));
    }
    co_return inner;
  }

 private:
  bool stall_;
};

// Hands out one end of an in-memory pair and counts its dials.
class MemoryConnector final : public stream::Connector {
 public:
  std::string debug_text() const override { return "MemoryConnector"; }
  asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const stream::ResolverPtr&, const std::string& host,
                                                           std::uint16_t port,
                                                           const stream::InterfacePtr&) const override {
    ++dials;
    last_host = host + ":" + std::to_string(port);
    auto pair = stream::make_memory_stream_pair(co_await asio::this_coro::executor);
    // Keeping the other end here holds the connection open after the dial. A further dial replaces
    // it.
    peer = std::move(pair.second);
    co_return std::move(pair.first);
  }
  asio::awaitable<IoResult<stream::ProxyDatagramPtr>> connect_datagram(const stream::ResolverPtr&,
                                                                       const std::optional<session::SocketAddr>&,
                                                                       const session::SocksAddr&,
                                                                       const stream::InterfacePtr&) const override {
    co_return std::unexpected(IoError::other("no datagrams"));
  }
  // The members are mutable because connect_stream is const and still has to record what it was
  // asked.
  mutable int dials = 0;
  mutable std::string last_host;
  mutable ProxyStreamPtr peer;
};

// What a carried connection came to; the streams themselves end with the
// io_context that made them.
struct Carried {
  bool stream = false;
  bool switches = false;
  bool pooled = false;
};

// Runs one carrier call on its own and reduces the result to flags, so no stream leaves the
// coroutine.
IoResult<Carried> carry(stream::ConnectorPtr connector, std::uint16_t port, StreamTransportPtr tls,
                        StreamTransportPtr network, bool splice, std::chrono::milliseconds deadline) {
  return test_support::run([&]() -> asio::awaitable<IoResult<Carried>> {
    // The host is a literal address, and the resolver is null. A null `connector` makes the
    // carrier use the direct one.
    auto r = co_await transport_carrier(connector, nullptr, "127.0.0.1", port, nullptr, tls, network, splice, deadline);
    // The connector outlives this run, but the stream it keeps belongs to the run's io_context, so
    // it is dropped here. For a null or different connector the cast gives null and nothing
    // happens.
    if (auto* memory = dynamic_cast<const MemoryConnector*>(connector.get())) memory->peer.reset();
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return Carried{r->stream != nullptr, r->switches.has_value(), r->pooled};
  }());
}

TEST(Carrier, StalledHandshakesEndAtTheDeadline) {
  testing::TestPki pki;
  // Holds the connection open without a byte until the client goes.
  testing::TestTlsServer tls_server(pki, {}, [](testing::PeerConnection& c) {
    char byte;
    // Blocks until the client closes, which keeps the connection up after the TLS handshake while
    // the network layer stalls.
    SSL_read(c.ssl, &byte, 1);
  });
  SilentPort silent;
  TlsClientOptions options;
  options.server_name = "test.vexo.local";
  // The second case needs the TLS handshake to complete, so the test server's certificate is not
  // checked.
  options.skip_cert_verify = true;
  auto tls = make_tls_transport(options);
  auto stall = std::make_shared<TestLayer>(true);
  struct Case {
    const char* what;
    std::uint16_t port;
    StreamTransportPtr tls;
    StreamTransportPtr network;
    std::string error;
  };
  // Each case stalls in a different place. The kernel completes the TCP connection to the silent
  // port, so the deadline starts; with TLS the first case never reaches the network layer. The
  // second gets through TLS and stalls after it, and the third has no TLS, so the transport is
  // named from the start.
  const Case cases[] = {
      {"silent server, TLS pending", silent.port(), tls, stall,
       "the TLS handshake did not finish within 0.2 s of the TCP connection"},
      {"TLS done, network layer pending", tls_server.port(), tls, stall,
       "the transport's handshake did not finish within 0.2 s of the TCP connection"},
      {"no TLS, network layer pending", silent.port(), nullptr, stall,
       "the transport's handshake did not finish within 0.2 s of the TCP connection"},
  };
  for (const auto& c : cases) {
    // 200 ms is not a whole number of seconds, hence "0.2 s" in the messages.
    auto r = carry(nullptr, c.port, c.tls, c.network, false, 200ms);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), IoErrorKind::TimedOut) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
  // 1000 ms divides evenly and is printed as "1". With no network layer the stall can only be in
  // TLS.
  auto whole = carry(nullptr, silent.port(), tls, nullptr, false, 1000ms);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(), "the TLS handshake did not finish within 1 s of the TCP connection");
}

// The engine's own deadline, once, as a silent server meets it (this test
// waits the full 15 seconds).
TEST(Carrier, SilentServerMeetsTheEnginesDeadline) {
  // The server sends nothing, so the handshake never gets as far as a certificate and the options
  // need not turn its check off.
  SilentPort silent;
  TlsClientOptions options;
  options.server_name = "test.vexo.local";
  auto r = carry(nullptr, silent.port(), make_tls_transport(options), nullptr, false, kHandshakeDeadline);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(r.error().message(), "the TLS handshake did not finish within 15 s of the TCP connection");
}

TEST(Carrier, DialsThroughTheGivenConnectorOrTheDirectOne) {
  // A port that never answers is enough here: without layers the carrier is done as soon as the
  // TCP connection stands.
  SilentPort silent;
  // No layer: the dialled stream itself, and no switches even when asked.
  auto bare = carry(nullptr, silent.port(), nullptr, nullptr, true, kHandshakeDeadline);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_TRUE(bare->stream);
  // Splicing was asked for, but only a layer in the TLS slot can supply switches.
  EXPECT_FALSE(bare->switches);
  EXPECT_FALSE(bare->pooled);

  SilentPort closed(false);
  // A failed dial returns the connector's own error and does not turn into a timeout.
  auto refused = carry(nullptr, closed.port(), nullptr, nullptr, false, kHandshakeDeadline);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IoErrorKind::ConnectionRefused);

  auto connector = std::make_shared<MemoryConnector>();
  // Nothing listens on 4433 for this test; the memory connector only records the host and port it
  // is given.
  auto passed = carry(connector, 4433, nullptr, std::make_shared<TestLayer>(false), false, kHandshakeDeadline);
  ASSERT_TRUE(passed) << passed.error().message();
  EXPECT_EQ(connector->dials, 1);
  EXPECT_EQ(connector->last_host, "127.0.0.1:4433");
}

// A network layer with a pooled face: its get dials through the carrier's
// dial function and hands the stream out with a probe handle.
class PooledLayer final : public StreamTransport, public PooledTransport {
 public:
  asio::awaitable<IoResult<ProxyStreamPtr>> proxy_stream(ProxyStreamPtr inner) const override {
    // Counts only the ordinary path, since the pooled path goes through get and leaves this
    // handshake out.
    ++handshakes;
    co_return inner;
  }
  const PooledTransport* pooled() const override { return this; }
  asio::awaitable<IoResult<PooledStream>> get(PoolKey key, PoolDial dial) const override {
    // Recorded before the dial, so the key is there to inspect even if dialling fails.
    keys.push_back(key);
    // The carrier's dial function connects and runs the TLS slot, so what comes back is already
    // past TLS.
    auto dialled = co_await dial();
    if (!dialled) co_return std::unexpected(std::move(dialled.error()));
    // The handle is never null, so a probe in the carrier's result shows that it came through
    // here.
    co_return PooledStream{std::move(*dialled), std::make_shared<stream::StreamHandle>()};
  }
  void close_idle() const override {}
  mutable std::vector<PoolKey> keys;
  mutable int handshakes = 0;
};

// Counts the handshakes of the TLS slot.
class CountingLayer final : public StreamTransport {
 public:
  asio::awaitable<IoResult<ProxyStreamPtr>> proxy_stream(ProxyStreamPtr inner) const override {
    ++handshakes;
    co_return inner;
  }
  mutable int handshakes = 0;
};

TEST(Carrier, PooledFaceServesOnlyDefaultDialsWhilePoolingIsOn) {
  SilentPort silent;
  auto iface = std::make_shared<const session::OutboundInterface>(session::OutboundInterface{"lo", {}, {}, {}});
  struct Case {
    const char* what;
    bool explicit_connector;
    bool pooling;
    bool pooled;
  };
  // Pooling needs both a default connector and the switch on; the second and third cases each take
  // one of them away.
  const Case cases[] = {
      {"default connector, pooling on", false, true, true},
      {"explicit connector", true, true, false},
      {"pooling off", false, false, false},
  };
  for (const auto& c : cases) {
    auto layer = std::make_shared<PooledLayer>();
    auto tls = std::make_shared<CountingLayer>();
    auto memory = std::make_shared<MemoryConnector>();
    stream::ConnectorPtr connector = c.explicit_connector ? memory : nullptr;
    // The switch belongs to the whole process, so it has to be put back after the run.
    set_connection_pool_enabled(c.pooling);
    auto r = test_support::run([&]() -> asio::awaitable<IoResult<CarrierResult>> {
      auto carried = co_await transport_carrier(connector, nullptr, "127.0.0.1", silent.port(), iface, tls, layer, true,
                                                kHandshakeDeadline);
      // Does nothing in the cases that never dialled through the memory connector.
      memory->peer.reset();
      // The stream's socket must go before the run's io_context does.
      if (carried) carried->stream.reset();
      co_return carried;
    }());
    // Restored before the assertions, because a failing ASSERT_TRUE leaves the test at once and
    // would otherwise keep pooling off for later tests.
    set_connection_pool_enabled(true);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->pooled, c.pooled) << c.what;
    EXPECT_EQ(r->probe != nullptr, c.pooled) << c.what;
    EXPECT_EQ(layer->keys.size(), c.pooled ? 1u : 0u) << c.what;
    // The pool's dial runs the TLS layer; the network layer's handshake
    // runs only off the pooled path.
    EXPECT_EQ(tls->handshakes, 1) << c.what;
    EXPECT_EQ(layer->handshakes, c.pooled ? 0 : 1) << c.what;
    EXPECT_EQ(memory->dials, c.explicit_connector ? 1 : 0) << c.what;
    if (c.pooled) {
      // Splicing was requested for these runs, yet the pooled path returns no switches.
      EXPECT_FALSE(r->switches) << c.what;
      const PoolKey& key = layer->keys.front();
      // The carrier puts the direct connector in place before it builds the key, so the key holds
      // that address and not null.
      EXPECT_EQ(key.connector, proxy::direct::shared_direct_connector().get());
      EXPECT_EQ(key.interface_name, std::optional<std::string>("lo"));
      ASSERT_TRUE(key.interface_facts);
      EXPECT_TRUE(key.interface_facts->name.empty());
      // The same interface and connector must give an equal key, or a pool would not find its
      // connection again. Leaving out the interface or changing the connector must give a
      // different one, so that connections are not shared across them.
      EXPECT_EQ(key, make_pool_key(iface, proxy::direct::shared_direct_connector()));
      EXPECT_NE(key, make_pool_key(nullptr, proxy::direct::shared_direct_connector()));
      EXPECT_NE(key, make_pool_key(iface, memory));
    }
  }
}

TEST(Carrier, PoolingSwitchLogsOnlyChanges) {
  log::CaptureSink capture;
  // Relies on the switch being on when the test starts: its initial state, which the test above
  // also restores.
  EXPECT_TRUE(connection_pool_enabled());
  EXPECT_TRUE(set_connection_pool_enabled(false));
  // The return value is the earlier setting, so the second call with false gives false. As nothing
  // changed, it must not log.
  EXPECT_FALSE(set_connection_pool_enabled(false));
  EXPECT_FALSE(connection_pool_enabled());
  std::size_t off = 0;
  for (const auto& e : capture.events()) {
    if (e.message == "HTTP/2 connection pool off") {
      ++off;
      EXPECT_EQ(e.level, log::Level::Info);
      EXPECT_EQ(e.target, "vexo_wg_core::carrier");
    }
  }
  // Two calls asked for off, but only the first was a change, so exactly one record is expected.
  EXPECT_EQ(off, 1u);
  // Back on for the rest of this process's tests.
  EXPECT_FALSE(set_connection_pool_enabled(true));
  EXPECT_TRUE(capture.contains("HTTP/2 connection pool on"));
}

}  // namespace
}  // namespace vexo::engine::proxy::transport
