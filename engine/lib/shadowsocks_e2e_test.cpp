// Shadowsocks in a running engine, configured from YAML: the outbound
// (curl through the mixed port to a loopback nginx, and a DNS question
// through its SOCKS5 UDP relay to dnsmasq) against Debian's ss-server, alone
// and behind obfs-server; the listener ("listeners:") serving ss-local.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "engine/lib/proxy_e2e_test_support.hpp"
#include "engine/proxy/shadowsocks/ss_libev_test_support.hpp"
#include "engine/testing/dnsmasq_peer.hpp"

namespace vexo::engine::lib {
namespace {

namespace ss_test = proxy::shadowsocks::ss_test;

class ShadowsocksEngine : public testing::EngineThroughProxy {};

TEST_F(ShadowsocksEngine, OutboundToSsServer) {
  struct Case {
    const char* cipher;
    std::string obfs;  // obfs-server's mode in front of ss-server
    std::string rest;  // of the proxy's entry
  };
  const std::vector<Case> cases{
      {"aes-128-gcm", "", ""},
      {"aes-256-gcm", "", ""},
      {"chacha20-ietf-poly1305", "", ""},
      {"xchacha20-ietf-poly1305", "", ""},
      {"rc4-md5", "", ""},
      {"aes-128-gcm", "http", ", plugin: obfs, plugin-opts: {mode: http, host: cdn.example}"},
      {"chacha20-ietf-poly1305", "tls", ", plugin: obfs, plugin-opts: {mode: tls, host: cdn.example}"},
  };
  // Without dnsmasq the UDP part is left out.
  const test_support::DnsmasqPeer dns({ss_test::kDnsmasqRecord}, ss_test::dns_question());
  start_nginx();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.cipher, c.obfs));
    ss_test::SsServer server;
    ss_test::SsServerOptions options;
    options.cipher = c.cipher;
    options.udp = c.obfs.empty();
    if (!c.obfs.empty()) {
      options.plugin = "obfs-server";
      options.plugin_opts = "obfs=" + c.obfs;
    }
    if (auto why = server.start(options); !why.empty()) GTEST_SKIP() << why;
    start_engine(fmt::format("{{name: p, type: ss, server: 127.0.0.1, port: {}, cipher: {}, password: {}, "
                             "udp: true{}}}",
                             server.port(), c.cipher, ss_test::kPassword, c.rest));
    expect_fetches();
    if (options.udp && dns.port() != 0) {
      std::optional<std::vector<std::uint8_t>> answer;
      for (int i = 0; i < 5 && !answer; ++i) {
        answer = ss_test::socks5_udp_exchange(mixed_, dns.port(), ss_test::dns_question(), 2000);
      }
      EXPECT_TRUE(ss_test::answers_dns_question(answer)) << server.log();
    }
    engine_.reset();
  }
}

TEST_F(ShadowsocksEngine, ListenerServesSsLocal) {
  start_nginx();
  const std::uint16_t port = test_support::free_loopback_port_both();
  log::CaptureSink logs;
  start_engine_with(fmt::format("listeners:\n  - {{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: {}, "
                                "cipher: aes-256-gcm, password: {}}}\nrules:\n  - MATCH,DIRECT\n",
                                port, ss_test::kPassword));
  for (const auto& event : logs.events()) {
    EXPECT_EQ(event.message.find("is not available in this build"), std::string::npos) << event.message;
  }
  ss_test::SsLocal local;
  if (auto why = local.start(port, "aes-256-gcm", ss_test::kPassword, false); !why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(fetch(fmt::format("socks5h://127.0.0.1:{}", local.socks_port())), std::to_string(kFileSize))
      << local.log();
}

}  // namespace
}  // namespace vexo::engine::lib
