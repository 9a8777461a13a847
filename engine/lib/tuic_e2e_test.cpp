// TUIC in a running engine, configured from YAML: the engine's one proxy is
// a TUIC outbound to the loopback test server, which relays to nginx,
// dnsmasq and a UDP echo. curl fetches a file through the mixed port; a DNS
// question goes through the SOCKS5 UDP relay in native and in quic relay;
// packets larger than a datagram leave and come back in fragments; the
// browser hello.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/lib/proxy_e2e_test_support.hpp"
#include "engine/proxy/tuic/tuic_test_server_test_support.hpp"
#include "engine/testing/echo_peers.hpp"

namespace vexo::engine::lib {
namespace {

namespace tuic = proxy::tuic::test_server;

class TuicEngine : public testing::EngineThroughCertifiedServer<tuic::TuicTestServer> {
 protected:
  TuicEngine() : EngineThroughCertifiedServer("tuic-e2e-certs") {}

  void start_server(tuic::ServerSettings settings = {}) {
    EngineThroughCertifiedServer::start_server(std::move(settings));
  }

  std::string entry(const std::string& keys) const {
    return fmt::format(
        "{{name: p, type: tuic, server: 127.0.0.1, port: {}, uuid: {}, password: tuic-test-password, "
        "sni: localhost, skip-cert-verify: true{}}}",
        server_->port(), tuic::kTestUuidText, keys);
  }
};

TEST_F(TuicEngine, CurlAndDnsInEachRelayModeAndWithTheBrowserHello) {
  struct Case {
    std::string name;
    std::string keys;
    std::string carried;  // how the server saw the DNS question come
  };
  const Case cases[] = {
      {"native", "", "native"},
      {"quic", ", udp-relay-mode: quic", "quic"},
      {"chrome", ", client-fingerprint: chrome", "native"},
  };
  start_nginx();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink logs;
    start_server();
    start_engine(entry(c.keys));
    for (const auto& event : logs.events()) {
      EXPECT_EQ(event.message.find("is not available in this build"), std::string::npos) << event.message;
    }
    expect_fetches();
    expect_dns();
    const auto seen = server_->record();
    EXPECT_EQ(seen.connections, 1);
    EXPECT_EQ(seen.authentications, 1);
    EXPECT_EQ(seen.connects.size(), 2u);
    if (!seen.udp_targets.empty()) {
      ASSERT_FALSE(seen.packets.empty());
      EXPECT_TRUE(seen.packets.front().starts_with(c.carried + " ")) << seen.packets.front();
    }
    engine_.reset();
    server_.reset();
  }
}

// An 1800-byte packet to a UDP echo: out in two datagrams, the echo back
// cut by the server at 1000 bytes a datagram; the DNS answer cut at 40.
TEST_F(TuicEngine, PacketsLargerThanADatagramGoAndComeInFragments) {
  // The echo runs on a thread of its own, ended however the test ends.
  struct EchoThread {
    boost::asio::io_context io;
    std::uint16_t port = test_support::start_udp_echo(io);
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~EchoThread() {
      work.reset();
      io.stop();
      thread.join();
    }
  } peers;
  const std::uint16_t echo = peers.port;
  struct Case {
    std::size_t reply_datagram;
    std::size_t size;
  };
  const Case cases[] = {{1000, 1800}, {40, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply_datagram);
    log::CaptureSink logs;
    tuic::ServerSettings settings;
    settings.reply_datagram = c.reply_datagram;
    start_server(settings);
    start_engine(entry(""));
    if (c.size > 0) {
      std::vector<std::uint8_t> payload(c.size);
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
      std::optional<std::vector<std::uint8_t>> back;
      for (int i = 0; i < 5 && !back; ++i) {
        back = proxy::shadowsocks::ss_test::socks5_udp_exchange(mixed_, echo, payload, 2000);
      }
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, payload);
      const auto seen = server_->record();
      ASSERT_GE(seen.packets.size(), 2u);
      EXPECT_EQ(seen.packets[0], fmt::format("native assoc=0 packet=0 fragment=1/2 to=127.0.0.1:{}", echo));
      EXPECT_EQ(seen.packets[1], "native assoc=0 packet=0 fragment=2/2 to=none");
      EXPECT_TRUE(logs.contains("[udp] [0x0000] [from-native] [0x0000] fragment 2/2"));
    } else {
      expect_dns();
      bool cut = false;
      for (const auto& e : logs.events()) {
        if (e.message.find("[from-native]") != std::string::npos &&
            e.message.find("fragment 2/") != std::string::npos) {
          cut = true;
        }
      }
      // Without dnsmasq nothing was asked.
      if (!server_->record().udp_targets.empty()) {
        EXPECT_TRUE(cut);
      }
    }
    engine_.reset();
    server_.reset();
  }
}

}  // namespace
}  // namespace vexo::engine::lib
