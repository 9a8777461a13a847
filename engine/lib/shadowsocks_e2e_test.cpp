// Shadowsocks in a running engine, configured from YAML: the outbound
// (curl through the mixed port to a loopback nginx, and a DNS question
// through its SOCKS5 UDP relay to dnsmasq) against Debian's ss-server, alone
// and behind obfs-server or ss-v2ray-plugin; the listener ("listeners:")
// serving ss-local.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/lib/proxy_e2e_test_support.hpp"
#include "engine/proxy/shadowsocks/ss_libev_test_support.hpp"
#include "engine/testing/dnsmasq_peer.hpp"

namespace vexo::engine::lib {
namespace {

namespace ss_test = proxy::shadowsocks::ss_test;

class ShadowsocksEngine : public testing::EngineThroughProxy {};

TEST_F(ShadowsocksEngine, OutboundToSsServer) {
  test_support::ScratchDir certs_dir{"ss-e2e-certs"};
  auto certs = test_support::make_test_certificates(certs_dir.path());
  ASSERT_TRUE(certs) << certs.error();
  struct Case {
    const char* cipher;
    std::string plugin;  // the server side ss-server starts in front of itself
    std::string plugin_opts;
    std::string rest;  // of the proxy's entry
  };
  const std::vector<Case> cases{
      {"aes-128-gcm", "", "", ""},
      {"aes-256-gcm", "", "", ""},
      {"chacha20-ietf-poly1305", "", "", ""},
      {"xchacha20-ietf-poly1305", "", "", ""},
      {"rc4-md5", "", "", ""},
      {"aes-128-gcm", "obfs-server", "obfs=http", ", plugin: obfs, plugin-opts: {mode: http, host: cdn.example}"},
      {"chacha20-ietf-poly1305", "obfs-server", "obfs=tls",
       ", plugin: obfs, plugin-opts: {mode: tls, host: cdn.example}"},
      {"aes-128-gcm", "ss-v2ray-plugin", "server;path=/ws;host=localhost",
       ", plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: localhost, path: /ws}"},
      {"chacha20-ietf-poly1305", "ss-v2ray-plugin",
       fmt::format("server;tls;path=/ws;host=localhost;cert={};key={}", certs->cert.string(), certs->key.string()),
       ", plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: true, host: localhost, path: /ws, "
       "skip-cert-verify: true}"},
  };
  // Without dnsmasq the UDP part is left out.
  const test_support::DnsmasqPeer dns({ss_test::kDnsmasqRecord}, ss_test::dns_question());
  start_nginx();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.cipher, c.plugin, c.plugin_opts));
    ss_test::SsServer server;
    ss_test::SsServerOptions options;
    options.cipher = c.cipher;
    // The plugins carry TCP only.
    options.udp = c.plugin.empty();
    options.plugin = c.plugin;
    options.plugin_opts = c.plugin_opts;
    if (auto why = server.start(options); !why.empty()) GTEST_SKIP() << why;
    start_engine(
        fmt::format("{{name: p, type: ss, server: 127.0.0.1, port: {}, cipher: {}, password: {}, "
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
  start_engine_with(
      fmt::format("listeners:\n  - {{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: {}, "
                  "cipher: aes-256-gcm, password: {}}}\nrules:\n  - MATCH,DIRECT\n",
                  port, ss_test::kPassword));
  for (const auto& event : logs.events()) {
    EXPECT_EQ(event.message.find("is not available in this build"), std::string::npos) << event.message;
  }
  ss_test::SsLocal local;
  if (auto why = local.start(port, "aes-256-gcm", ss_test::kPassword, false); !why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(fetch(fmt::format("socks5h://127.0.0.1:{}", local.socks_port())), std::to_string(kFileSize)) << local.log();
}

}  // namespace
}  // namespace vexo::engine::lib
