// Hysteria2 in a running engine, configured from YAML: the engine's one
// proxy is a Hysteria2 outbound to the loopback test server, which relays
// to nginx and dnsmasq. curl fetches a file through the mixed port; a DNS
// question goes through the SOCKS5 UDP relay, over QUIC datagrams. Each
// obfuscation, the browser hello and port hopping.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/lib/proxy_e2e_test_support.hpp"
#include "engine/proxy/hysteria2/hysteria2_test_server_test_support.hpp"

namespace vexo::engine::lib {
namespace {

namespace hy2 = proxy::hysteria2::test_server;

class Hysteria2Engine : public testing::EngineThroughCertifiedServer<hy2::Hysteria2TestServer> {
 protected:
  Hysteria2Engine() : EngineThroughCertifiedServer("hy2-e2e-certs") {}
};

TEST_F(Hysteria2Engine, CurlAndDnsWithEachObfuscationAndTheBrowserHello) {
  struct Case {
    std::string name;
    std::string obfs;  // the server's
    std::string keys;  // the outbound's
  };
  const Case cases[] = {
      {"no obfs", "", ""},
      {"salamander", "salamander", ", obfs: salamander, obfs-password: hy2-obfs-password"},
      {"gecko", "gecko", ", obfs: gecko, obfs-password: hy2-obfs-password"},
      {"chrome", "", ", client-fingerprint: chrome"},
  };
  start_nginx();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink logs;
    hy2::ServerSettings settings;
    settings.obfs = c.obfs;
    start_server(settings);
    start_engine(
        fmt::format("{{name: p, type: hysteria2, server: 127.0.0.1, port: {}, password: hy2-test-password, "
                    "sni: localhost, skip-cert-verify: true{}}}",
                    server_->port(), c.keys));
    for (const auto& event : logs.events()) {
      EXPECT_EQ(event.message.find("is not available in this build"), std::string::npos) << event.message;
    }
    expect_fetches();
    expect_dns();
    EXPECT_EQ(server_->record().authentications, 1);
    engine_.reset();
    server_.reset();
  }
}

TEST_F(Hysteria2Engine, HoppingEveryHalfSecond) {
  start_nginx();
  // Six ports: a hop picks one at random, so that every hop of a few
  // landing on the same port is too unlikely to matter.
  hy2::ServerSettings settings;
  settings.ports = 6;
  start_server(settings);
  const auto& ports = server_->ports();
  std::string listed;
  for (const auto port : ports) listed += (listed.empty() ? "" : ",") + std::to_string(port);
  start_engine(
      fmt::format("{{name: p, type: hysteria2, server: 127.0.0.1, port: {}, ports: '{}', "
                  "hop-interval: 500ms, password: hy2-test-password, sni: localhost, "
                  "skip-cert-verify: true}}",
                  ports[0], listed));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(fetch(), std::to_string(kFileSize));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  expect_dns();
  const auto seen = server_->record();
  EXPECT_EQ(seen.connections, 1);
  EXPECT_GE(seen.ports_used.size(), 2u);
}

}  // namespace
}  // namespace vexo::engine::lib
