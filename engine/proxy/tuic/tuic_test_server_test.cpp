// The TUIC test server against a bare client written in this test on the
// QUIC layer: the token check with the TLS exporter, Connect relayed to a
// TCP echo, Packet relayed in native and quic relay with fragmented
// replies, Dissociate and Heartbeat recorded, and the scripted commands
// towards the client.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/proxy/tuic/tuic_test_server_test_support.hpp"
#include "engine/quic/quic_test_support.hpp"
#include "engine/testing/echo_peers.hpp"

namespace vexo::engine::proxy::tuic::test_server {
namespace {

using quic::QuicConnection;

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    io.stop();
  });
  io.run_for(std::chrono::seconds(60));
  io.restart();
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("task did not finish");
  return std::move(*result);
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls `done` every 20 ms for up to 20 s.
template <typename F>
asio::awaitable<bool> eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) co_return true;
    co_await pause(std::chrono::milliseconds(20));
  }
  co_return done();
}

class TuicServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (quic::test_support::certificates() == nullptr) GTEST_SKIP() << "openssl is not installed";
  }

  void start(ServerSettings settings = {}) {
    server_ = std::make_unique<TuicTestServer>(*quic::test_support::certificates(), std::move(settings));
    ASSERT_TRUE(server_->ok()) << server_->why();
  }

  asio::awaitable<quic::QuicConnectionPtr> dial() {
    std::vector<std::string> alpn{"h3"};
    auto config = quic::test_support::client_config("localhost", std::move(alpn));
    auto conn = co_await QuicConnection::connect(
        quic::test_support::loopback_socket(io_),
        quic::UdpEndpoint(asio::ip::make_address("127.0.0.1"), server_->port()), std::move(config));
    if (!conn) throw std::runtime_error(conn.error().message());
    co_return *conn;
  }

  // The client's Authenticate with this UUID and password.
  static asio::awaitable<void> authenticate(quic::QuicConnection& conn, std::span<const std::uint8_t> uuid,
                                            std::string_view password) {
    const std::string label(uuid.begin(), uuid.end());
    auto token = conn.export_keying_material(
        label, std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()), 32);
    if (!token) throw std::runtime_error(token.error().message());
    co_await send_uni(conn, encode_authenticate(uuid, *token));
  }

  static asio::awaitable<void> send_uni(quic::QuicConnection& conn, const Bytes& bytes) {
    auto s = co_await conn.open_uni_stream();
    if (!s) throw std::runtime_error(s.error().message());
    (void)co_await (*s)->write(bytes);
    (void)co_await (*s)->shutdown();
    co_await pause(std::chrono::milliseconds(50));
  }

  asio::io_context io_;
  std::unique_ptr<TuicTestServer> server_;
};

TEST_F(TuicServer, ChecksTheTokenWithItsOwnExporter) {
  struct Case {
    const char* name;
    bool other_uuid;
    std::string password;
    bool accepted;
  };
  const Case cases[] = {
      {"right UUID and password", false, "tuic-test-password", true},
      {"wrong password", false, "not-the-password", false},
      {"wrong UUID", true, "tuic-test-password", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    const auto reason = run(io_, [&]() -> asio::awaitable<std::optional<std::string>> {
      auto conn = co_await dial();
      auto uuid = kTestUuid;
      if (c.other_uuid) uuid[0] ^= 0x01;
      co_await authenticate(*conn, uuid, c.password);
      co_await eventually([&] { return conn->close_reason().has_value() || server_->record().authentications > 0; });
      co_return conn->close_reason();
    }());
    const auto seen = server_->record();
    EXPECT_EQ(seen.connections, 1);
    EXPECT_EQ(seen.authentications, c.accepted ? 1 : 0);
    EXPECT_EQ(seen.refused_authentications, c.accepted ? 0 : 1);
    EXPECT_EQ(reason.has_value(), !c.accepted) << reason.value_or("");
    server_.reset();
  }
}

TEST_F(TuicServer, RelaysConnectToTheTarget) {
  const std::uint16_t echo = engine::test_support::start_tcp_echo(io_);
  struct Case {
    const char* name;
    WireAddress address;
    std::string text;
  };
  const Case cases[] = {
      {"IPv4",
       {WireAddress::Kind::Ip, {}, asio::ip::make_address("127.0.0.1"), echo},
       fmt::format("127.0.0.1:{}", echo)},
      {"domain", WireAddress::of_domain("localhost", echo), fmt::format("localhost:{}", echo)},
  };
  start();
  run(io_, [&]() -> asio::awaitable<int> {
    auto conn = co_await dial();
    // The Connect goes first: the server holds it until the Authenticate.
    for (const auto& c : cases) {
      auto s = co_await conn->open_bidi_stream();
      if (!s) throw std::runtime_error(s.error().message());
      Bytes request = encode_connect(c.address);
      const std::string hello = std::string("hello over ") + c.name;
      request.insert(request.end(), hello.begin(), hello.end());
      (void)co_await (*s)->write(request);
      if (&c == &cases[0]) co_await authenticate(*conn, kTestUuid, "tuic-test-password");
      Bytes back(hello.size());
      std::size_t got = 0;
      while (got < back.size()) {
        auto n = co_await (*s)->read_some(std::span(back).subspan(got));
        if (!n || *n == 0) break;
        got += *n;
      }
      EXPECT_EQ(std::string(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(got)), hello) << c.name;
    }
    co_return 0;
  }());
  const auto seen = server_->record();
  ASSERT_EQ(seen.connects.size(), 2u);
  EXPECT_EQ(seen.connects[0], cases[0].text);
  EXPECT_EQ(seen.connects[1], cases[1].text);
}

TEST_F(TuicServer, RelaysPacketsBothWaysInEachModeWithFragmentedReplies) {
  const std::uint16_t echo = engine::test_support::start_udp_echo(io_);
  struct Case {
    const char* name;
    bool quic_mode;
    std::size_t size;
    std::size_t reply_fragments;
  };
  // Replies are cut at 500 bytes a datagram: 460 fit one, 1400 need three.
  const Case cases[] = {
      {"native small", false, 460, 1},
      {"native large", false, 1400, 3},
      {"quic small", true, 460, 1},
      {"quic large", true, 1400, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSettings settings;
    settings.reply_datagram = 500;
    start(settings);
    const WireAddress to{WireAddress::Kind::Ip, {}, asio::ip::make_address("127.0.0.1"), echo};
    const auto replies = run(io_, [&]() -> asio::awaitable<std::vector<WirePacket>> {
      auto conn = co_await dial();
      co_await authenticate(*conn, kTestUuid, "tuic-test-password");
      Bytes payload(c.size);
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
      // Sent in two fragments of our own, whatever the mode.
      const auto fragments = fragment_packet(7, 40, to, payload, 10 + 7 + (c.size + 1) / 2);
      EXPECT_EQ(fragments.size(), 2u);
      for (const auto& f : fragments) {
        if (c.quic_mode) {
          co_await send_uni(*conn, f);
        } else {
          EXPECT_TRUE(conn->send_datagram(f).has_value());
        }
      }
      std::vector<WirePacket> out;
      for (std::size_t i = 0; i < c.reply_fragments; ++i) {
        std::shared_ptr<stream::ProxyStream> source;
        if (c.quic_mode) {
          auto s = co_await conn->accept_uni_stream();
          if (!s) break;
          source = std::move(*s);
        } else {
          auto d = co_await conn->read_datagram();
          if (!d) break;
          EXPECT_LE(d->size(), 500u);
          source = std::make_shared<MemoryStream>(std::move(*d));
        }
        StreamReader reader(*source);
        auto head = co_await reader.exact(2);
        EXPECT_TRUE(head && (*head)[1] == static_cast<std::uint8_t>(Command::Packet));
        auto p = co_await reader.packet_body();
        if (p) out.push_back(std::move(*p));
      }
      co_return out;
    }());
    ASSERT_EQ(replies.size(), c.reply_fragments);
    Bytes back;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].assoc, 7);
      EXPECT_EQ(replies[i].total, c.reply_fragments);
      EXPECT_EQ(replies[i].fragment, i);
      EXPECT_EQ(replies[i].address.text(), i == 0 ? to.text() : "none");
      back.insert(back.end(), replies[i].payload.begin(), replies[i].payload.end());
    }
    EXPECT_EQ(back.size(), c.size);
    const auto seen = server_->record();
    const std::string mode = c.quic_mode ? "quic" : "native";
    ASSERT_EQ(seen.packets.size(), 2u);
    EXPECT_EQ(seen.packets[0], fmt::format("{} assoc=7 packet=40 fragment=1/2 to={}", mode, to.text()));
    EXPECT_EQ(seen.packets[1], fmt::format("{} assoc=7 packet=40 fragment=2/2 to=none", mode));
    EXPECT_EQ(seen.udp_targets, std::vector<std::string>{to.text()});
    server_.reset();
  }
}

TEST_F(TuicServer, RecordsDissociateAndHeartbeatAndScriptsCommandsTowardsTheClient) {
  start();
  run(io_, [&]() -> asio::awaitable<int> {
    auto conn = co_await dial();
    co_await authenticate(*conn, kTestUuid, "tuic-test-password");
    EXPECT_TRUE(conn->send_datagram(encode_heartbeat()).has_value());
    EXPECT_TRUE(conn->send_datagram(encode_heartbeat()).has_value());
    co_await send_uni(*conn, encode_dissociate(0x0102));
    co_await eventually([&] { return server_->record().heartbeats == 2; });

    EXPECT_TRUE(server_->send_datagram(encode_heartbeat()));
    auto d = co_await conn->read_datagram();
    EXPECT_TRUE(d && *d == encode_heartbeat());
    const Bytes connect = encode_connect(WireAddress::of_domain("example.test", 80));
    EXPECT_TRUE(server_->open_bidi(connect));
    auto bidi = co_await conn->accept_bidi_stream();
    EXPECT_TRUE(bidi.has_value());
    if (bidi) {
      StreamReader reader(**bidi);
      auto got = co_await reader.exact(connect.size());
      EXPECT_TRUE(got && *got == connect);
    }
    const Bytes packet = encode_packet({3, 9, 1, 0, WireAddress::of_domain("x.test", 53), Bytes{1, 2, 3}});
    EXPECT_TRUE(server_->open_uni(packet));
    auto uni = co_await conn->accept_uni_stream();
    EXPECT_TRUE(uni.has_value());
    if (uni) {
      auto all = co_await quic::test_support::read_all(**uni);
      EXPECT_TRUE(all && *all == packet);
    }
    co_return 0;
  }());
  const auto seen = server_->record();
  EXPECT_EQ(seen.heartbeats, 2);
  EXPECT_EQ(seen.dissociates, std::vector<std::uint16_t>{0x0102});
  EXPECT_TRUE(seen.unexpected.empty());
}

}  // namespace
}  // namespace vexo::engine::proxy::tuic::test_server
