// The outbound against the Hysteria2 test server on loopback: real QUIC,
// real HTTP/3 authentication, TCP and UDP relayed to echo peers, with each
// obfuscation, with hopping, with the browser hello, with Encrypted Client
// Hello on either hello, and with the server playing each fault the client
// must name.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <string_view>

#include "base/log/log.hpp"
#include "base/log/log_test_support.hpp"
#include "engine/proxy/hysteria2/hysteria2_fake_quic_test_support.hpp"
#include "engine/proxy/hysteria2/hysteria2_outbound.hpp"
#include "engine/proxy/hysteria2/hysteria2_test_server_test_support.hpp"
#include "engine/quic/ech_hello_table_test_support.hpp"
#include "engine/stream/network_change.hpp"
#include "engine/testing/echo_peers.hpp"
#include "engine/testing/peer_process.hpp"
#include "engine/testing/yaml_test.hpp"

namespace vexo::engine::proxy::hysteria2 {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using test_server::AuthScript;
using test_server::Hysteria2TestServer;
using test_server::ServerSettings;
using test_server::TcpScript;

const engine::test_support::TestCertificates* certificates() {
  static engine::test_support::ScratchDir dir{"hy2-certs"};
  static const auto made = engine::test_support::make_test_certificates(dir.path());
  return made ? &*made : nullptr;
}

class Hysteria2Server : public ::testing::Test {
 protected:
  void SetUp() override {
    if (certificates() == nullptr) GTEST_SKIP() << "openssl is not installed: no test certificates";
  }

  // A server with `settings` and a client with `extra` keys for it.
  bool start(ServerSettings settings, const std::string& extra = "") {
    server_ = std::make_unique<Hysteria2TestServer>(*certificates(), settings);
    if (!server_->ok()) {
      ADD_FAILURE() << "test server: " << server_->why();
      return false;
    }
    const std::string text = fmt::format(
        "{{name: hy, type: hysteria2, server: 127.0.0.1, port: {}, password: {}, sni: localhost, "
        "skip-cert-verify: true{}}}",
        server_->port(), settings.password, extra);
    auto record = read_outbound_hysteria2(engine::test_support::yaml(text));
    if (!record) {
      ADD_FAILURE() << schema::format_read_error(record.error());
      return false;
    }
    auto client = convert_hysteria2_outbound(*record);
    if (!client) {
      ADD_FAILURE() << client.error().text();
      return false;
    }
    client_ = *client;
    return true;
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return fake_quic::run_until_done(io_, std::move(task), std::chrono::seconds(60));
  }

  // One TCP round trip through the outbound to the echo peer: what came
  // back, or the error.
  asio::awaitable<std::string> tcp_echo(std::string text) {
    session::Session s;
    s.destination = session::SocksAddr(asio::ip::make_address("127.0.0.1"), tcp_echo_);
    auto stream = co_await client_->connect_stream(s, nullptr);
    if (!stream) co_return stream.error().message();
    const Bytes out(text.begin(), text.end());
    if (auto w = co_await (*stream)->write(out); !w) co_return w.error().message();
    if (auto f = co_await (*stream)->flush(); !f) co_return f.error().message();
    std::string back;
    Bytes buf(4096);
    while (back.size() < text.size()) {
      auto n = co_await (*stream)->read_some(buf);
      if (!n) co_return n.error().message();
      if (*n == 0) break;
      back.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return back;
  }

  // One UDP packet of `size` bytes to the echo peer and its echo back.
  asio::awaitable<std::string> udp_echo(std::size_t size) {
    session::Session s;
    s.network = session::Network::Udp;
    auto datagram = co_await client_->connect_datagram(s, nullptr);
    if (!datagram) co_return datagram.error().message();
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    const session::SocksAddr to(asio::ip::make_address("127.0.0.1"), udp_echo_);
    stream::UdpPacket packet{data, {}, to, std::nullopt};
    if (auto sent = co_await (*datagram)->send_to(std::move(packet)); !sent) co_return sent.error().message();
    auto got = co_await (*datagram)->recv_from();
    if (!got) co_return std::string("session ended");
    if (got->data == data && got->src_addr == to) co_return std::string("echoed");
    co_return fmt::format("wrong echo: {} bytes", got->data.size());
  }

  asio::io_context io_;
  std::uint16_t tcp_echo_ = engine::test_support::start_tcp_echo(io_);
  std::uint16_t udp_echo_ = engine::test_support::start_udp_echo(io_);
  std::unique_ptr<Hysteria2TestServer> server_;
  std::shared_ptr<HystClient> client_;
};

TEST_F(Hysteria2Server, TcpAndUdpWithEachObfuscation) {
  struct Case {
    std::string obfs;
    std::string extra;
  };
  const Case cases[] = {
      {"", ""},
      {"salamander", ", obfs: salamander, obfs-password: hy2-obfs-password"},
      {"gecko", ", obfs: gecko, obfs-password: hy2-obfs-password"},
  };
  for (const auto& c : cases) {
    ServerSettings settings;
    settings.obfs = c.obfs;
    settings.reply_datagram = 700;  // 1800-byte replies come in three fragments
    ASSERT_TRUE(start(settings, c.extra)) << c.obfs;
    EXPECT_EQ(run(tcp_echo("ping over hysteria2")), "ping over hysteria2") << c.obfs;
    EXPECT_EQ(run(udp_echo(1800)), "echoed") << c.obfs;
    EXPECT_EQ(run(udp_echo(0)), "echoed") << c.obfs;
    const auto record = server_->record();
    EXPECT_EQ(record.connections, 1) << c.obfs;
    EXPECT_EQ(record.authentications, 1) << c.obfs;
    client_.reset();
    server_.reset();
  }
}

TEST_F(Hysteria2Server, AuthenticationTexts) {
  struct Case {
    AuthScript script;
    std::string says;  // empty: connects
  };
  const Case cases[] = {
      {AuthScript::Status200, "connect to 127.0.0.1:{} failed: auth failed: response status code 200"},
      {AuthScript::NoUdpHeader, "connect to 127.0.0.1:{} failed: auth failed: missing Hysteria-UDP header"},
      {AuthScript::RxUpperAuto, ""},
      {AuthScript::UdpUpperTrue, "invalid Hysteria-UDP header"},
  };
  for (const auto& c : cases) {
    ServerSettings settings;
    settings.auth = c.script;
    ASSERT_TRUE(start(settings));
    const std::string got = run(tcp_echo("x"));
    if (c.says.empty()) {
      EXPECT_EQ(got, "x");
    } else {
      EXPECT_THAT(got, HasSubstr(fmt::format(fmt::runtime(c.says), server_->port())));
    }
    client_.reset();
    server_.reset();
  }
}

TEST_F(Hysteria2Server, StreamTextsAndTheConnectionTheyKeep) {
  ServerSettings settings;
  settings.tcp = TcpScript::Refuse;
  ASSERT_TRUE(start(settings));
  EXPECT_EQ(run(tcp_echo("x")), "hysteria2 server refused the request: status 1, msg refused by the test server");
  server_->set_tcp(TcpScript::LongMessage);
  EXPECT_EQ(run(tcp_echo("x")), "hysteria2: message length 2049 over the 2048 cap");
  server_->set_tcp(TcpScript::Relay);
  EXPECT_EQ(run(tcp_echo("y")), "y");
  // Neither refusal cost the connection.
  EXPECT_EQ(server_->record().connections, 1);
  EXPECT_EQ(server_->record().authentications, 1);
}

TEST_F(Hysteria2Server, TwoStreamsAtOnceShareOneConnectionAndOneAuthentication) {
  ASSERT_TRUE(start(ServerSettings{}));
  auto task = [&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await (tcp_echo("first") && tcp_echo("second"));
    co_return a + "+" + b;
  };
  EXPECT_EQ(run(task()), "first+second");
  EXPECT_EQ(server_->record().connections, 1);
  EXPECT_EQ(server_->record().authentications, 1);
}

TEST_F(Hysteria2Server, NetworkChangeGivesANewConnectionWhileTheOldStreamLives) {
  ASSERT_TRUE(start(ServerSettings{}));
  auto task = [&]() -> asio::awaitable<std::string> {
    session::Session s;
    s.destination = session::SocksAddr(asio::ip::make_address("127.0.0.1"), tcp_echo_);
    auto old_stream = co_await client_->connect_stream(s, nullptr);
    if (!old_stream) co_return old_stream.error().message();
    stream::report_network_change(stream::network_epoch() + 7);
    const std::string fresh = co_await tcp_echo("fresh");
    // The old stream still carries bytes.
    const Bytes out{'o', 'l', 'd'};
    co_await (*old_stream)->write(out);
    Bytes buf(16);
    auto n = co_await (*old_stream)->read_some(buf);
    if (!n) co_return n.error().message();
    co_return fresh + "+" + std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  };
  EXPECT_EQ(run(task()), "fresh+old");
  EXPECT_EQ(server_->record().connections, 2);
}

TEST_F(Hysteria2Server, HoppingKeepsTheConnectionAcrossPorts) {
  // Six ports: a hop picks one at random, so that every hop of a few
  // landing on the same port is too unlikely to matter.
  ServerSettings settings;
  settings.ports = 6;
  server_ = std::make_unique<Hysteria2TestServer>(*certificates(), settings);
  ASSERT_TRUE(server_->ok()) << server_->why();
  std::string listed;
  for (const auto port : server_->ports()) listed += (listed.empty() ? "" : ",") + std::to_string(port);
  const std::string text = fmt::format(
      "{{name: hy, type: hysteria2, server: 127.0.0.1, port: {}, ports: '{}', hop-interval: 500ms, "
      "password: hy2-test-password, sni: localhost, skip-cert-verify: true}}",
      server_->port(), listed);
  auto record = read_outbound_hysteria2(engine::test_support::yaml(text));
  ASSERT_TRUE(record.has_value());
  auto client = convert_hysteria2_outbound(*record);
  ASSERT_TRUE(client.has_value()) << client.error().text();
  client_ = *client;
  auto task = [&]() -> asio::awaitable<int> {
    int echoed = 0;
    for (int round = 0; round < 10; ++round) {
      if (co_await tcp_echo(fmt::format("round {}", round)) == fmt::format("round {}", round)) ++echoed;
      asio::steady_timer timer(io_, std::chrono::milliseconds(300));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return echoed;
  };
  EXPECT_EQ(run(task()), 10);
  const auto seen = server_->record();
  EXPECT_EQ(seen.connections, 1);
  EXPECT_GE(seen.ports_used.size(), 2u);
}

TEST_F(Hysteria2Server, BrowserHello) {
  ASSERT_TRUE(start(ServerSettings{}, ", client-fingerprint: chrome"));
  EXPECT_EQ(client_->options().hello, QuicHello::Browser);
  EXPECT_EQ(run(tcp_echo("through chrome's hello")), "through chrome's hello");
  EXPECT_EQ(run(udp_echo(300)), "echoed");
}

// The ECH table of the QUIC outbounds, on either hello.
TEST_F(Hysteria2Server, EncryptedClientHelloOnEitherHello) {
  quic::testing::expect_ech_on_either_hello({
      .start =
          [&](quic::QuicTlsFactory tls, const std::string& extra) {
            ServerSettings settings;
            settings.tls = std::move(tls);
            return start(settings, extra);
          },
      .tcp_echo = [&](std::string text) { return run(tcp_echo(std::move(text))); },
      .udp_echo = [&] { return run(udp_echo(300)); },
      .authentications = [&] { return server_->record().authentications; },
      .stop =
          [&] {
            client_.reset();
            server_.reset();
          },
  });
}

TEST_F(Hysteria2Server, SecretsStayOutOfTheLogs) {
  log::CaptureSink logs;
  log::set_max_level(log::Level::Trace);
  ServerSettings settings;
  settings.obfs = "salamander";
  ASSERT_TRUE(start(settings, ", obfs: salamander, obfs-password: hy2-obfs-password"));
  EXPECT_EQ(run(tcp_echo("z")), "z");
  // The server saw the password; no line of ours shows it, the logged
  // request headers included.
  EXPECT_TRUE(
      log::testing::first_starting(logs, "hysteria2 auth request: POST https://hysteria/auth, Hysteria-Auth: ***"));
  const auto seen = server_->record();
  EXPECT_THAT(seen.auth_headers, ::testing::Contains("hysteria-auth: hy2-test-password"));
  for (const auto& event : logs.events()) {
    EXPECT_EQ(event.message.find("hy2-test-password"), std::string::npos) << event.message;
    EXPECT_EQ(event.message.find("hy2-obfs-password"), std::string::npos) << event.message;
    for (const auto& field : event.fields) EXPECT_EQ(field.value.find("hy2-test-password"), std::string::npos);
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::hysteria2
