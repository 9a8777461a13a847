// The stream transports in a running engine: VMess and Trojan outbounds
// over WebSocket, HTTP/2 and gRPC, configured from YAML and driven by curl
// through the mixed port, towards Debian's v2ray as the server. v2ray 4.34
// has no gRPC: there our own gun server (over h2c or TLS) relays each call
// to v2ray's plain TCP inbound of the same protocol. Every fetch goes to a
// loopback nginx, which also fronts a WebSocket inbound as a reverse proxy.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/lib/proxy_e2e_test_support.hpp"
#include "engine/proxy/transport/grpc/grpc_test_server.hpp"
#include "engine/proxy/vmess/v2ray_test_support.hpp"

namespace vexo::engine::lib {
namespace {

using proxy::vmess::v2ray_test::kTrojanPassword;
using proxy::vmess::v2ray_test::kUserId;
using proxy::vmess::v2ray_test::V2rayInbound;
using proxy::vmess::v2ray_test::V2rayServer;
using testing::RelayThread;
using testing::ServerTls;

class TransportsEngine : public testing::EngineThroughProxy {
 protected:
  static std::string vmess(std::uint16_t port, std::string_view rest) {
    return fmt::format("{{name: p, type: vmess, server: 127.0.0.1, port: {}, uuid: {}, alter-id: 0, cipher: auto, {}}}",
                       port, kUserId, rest);
  }
  static std::string trojan(std::uint16_t port, std::string_view rest) {
    return fmt::format(
        "{{name: p, type: trojan, server: 127.0.0.1, port: {}, password: {}, sni: localhost, "
        "skip-cert-verify: true, {}}}",
        port, kTrojanPassword, rest);
  }
};

// WebSocket and HTTP/2 straight to v2ray.
struct DirectCase {
  const char* what;
  V2rayInbound inbound;
  std::string proxy_rest;  // the proxy entry after its server, port and credentials
};

std::vector<DirectCase> direct_cases() {
  V2rayInbound ws;
  ws.network = "ws";
  ws.ws_path = "/tunnel";
  V2rayInbound ws_tls = ws;
  ws_tls.tls = true;
  ws_tls.ws_headers = {{"Host", "cdn.example"}};
  V2rayInbound h2;
  h2.network = "http";
  h2.tls = true;
  h2.alpn = {"h2"};
  h2.http_hosts = {"a.example", "b.example", "c.example"};
  h2.http_path = "/h2path";
  V2rayInbound h2c = h2;
  h2c.tls = false;
  h2c.alpn.clear();
  V2rayInbound trojan_ws = ws;
  trojan_ws.protocol = "trojan";
  trojan_ws.tls = true;
  return {
      {"vmess ws", ws, "network: ws, ws-opts: {path: /tunnel}"},
      {"vmess ws over tls with path and host", ws_tls,
       "network: ws, tls: true, servername: localhost, skip-cert-verify: true, "
       "ws-opts: {path: /tunnel, headers: {Host: cdn.example}}"},
      {"vmess h2 over tls, a random host of three", h2,
       "network: h2, tls: true, servername: localhost, skip-cert-verify: true, "
       "h2-opts: {host: [a.example, b.example, c.example], path: /h2path}"},
      {"vmess h2c", h2c, "network: h2, h2-opts: {host: [a.example, b.example, c.example], path: /h2path}"},
      {"trojan ws", trojan_ws, "network: ws, ws-opts: {path: /tunnel}"},
  };
}

TEST_F(TransportsEngine, WebSocketAndHttp2ToV2ray) {
  start_nginx();
  for (const DirectCase& c : direct_cases()) {
    SCOPED_TRACE(c.what);
    V2rayServer v2ray;
    if (auto why = v2ray.start(c.inbound); !why.empty()) GTEST_SKIP() << why;
    const bool is_trojan = c.inbound.protocol == "trojan";
    start_engine(is_trojan ? trojan(v2ray.port(), c.proxy_rest) : vmess(v2ray.port(), c.proxy_rest));
    expect_fetches();
    // v2ray saw the destination, so the bytes went through its inbound.
    EXPECT_NE(test_support::read_text(v2ray.access_log()).find(std::to_string(nginx_.http_port())), std::string::npos)
        << v2ray.log();
    engine_.reset();
  }
}

TEST_F(TransportsEngine, WebSocketThroughNginxAsReverseProxy) {
  V2rayServer v2ray;
  V2rayInbound ws;
  ws.network = "ws";
  ws.ws_path = "/behind";
  if (auto why = v2ray.start(ws); !why.empty()) GTEST_SKIP() << why;
  start_nginx([&](test_support::Nginx& nginx) {
    nginx.add_http_config(
        fmt::format("  location /behind {{ proxy_pass http://127.0.0.1:{}; proxy_http_version 1.1;"
                    " proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection \"upgrade\"; }}",
                    v2ray.port()));
  });
  start_engine(vmess(nginx_.http_port(), "network: ws, ws-opts: {path: /behind}"));
  expect_fetches();
}

// gRPC: our gun server relays each call to v2ray's plain TCP inbound of
// the same protocol, over h2c or TLS.
TEST_F(TransportsEngine, GrpcThroughAGunRelayToV2ray) {
  auto certs = test_support::make_test_certificates(dir_.path());
  if (!certs) GTEST_SKIP() << certs.error();
  const ServerTls tls(*certs);
  RelayThread relays;
  V2rayServer vmess_server, trojan_server;
  V2rayInbound trojan_tcp;
  trojan_tcp.protocol = "trojan";
  if (auto why = vmess_server.start(V2rayInbound{}); !why.empty()) GTEST_SKIP() << why;
  if (auto why = trojan_server.start(trojan_tcp); !why.empty()) GTEST_SKIP() << why;
  using proxy::transport::grpc::GrpcTestServer;
  auto vmess_h2c = GrpcTestServer::start(relays.executor(), {.target_port = vmess_server.port()});
  auto vmess_tls = GrpcTestServer::start(relays.executor(), {.target_port = vmess_server.port(), .tls = tls.ctx});
  auto trojan_tls = GrpcTestServer::start(relays.executor(), {.target_port = trojan_server.port(), .tls = tls.ctx});
  // nginx as the TLS and gRPC front of the h2c relay, as servers are often run.
  nginx_.add_https_config(fmt::format("  location /tunnel/ {{ grpc_pass grpc://127.0.0.1:{}; }}", vmess_h2c->port()),
                          /*http2=*/true);
  start_nginx();
  const std::string grpc = "network: grpc, grpc-opts: {grpc-service-name: tunnel}";
  const std::vector<std::pair<const char*, std::string>> cases{
      {"vmess grpc over tls behind nginx",
       vmess(nginx_.https_port(), "tls: true, servername: localhost, skip-cert-verify: true, " + grpc)},
      {"vmess grpc over h2c", vmess(vmess_h2c->port(), grpc)},
      {"vmess grpc over tls",
       vmess(vmess_tls->port(), "tls: true, servername: localhost, skip-cert-verify: true, " + grpc)},
      {"trojan grpc over tls", trojan(trojan_tls->port(), grpc)},
  };
  for (const auto& [what, proxy] : cases) {
    SCOPED_TRACE(what);
    start_engine(proxy);
    expect_fetches();
    engine_.reset();
  }
  // Each engine's two fetches rode on one pooled connection.
  EXPECT_EQ(vmess_h2c->connections().size(), 3u);  // two of them nginx's
  EXPECT_EQ(vmess_tls->connections().size(), 1u);
  EXPECT_EQ(trojan_tls->connections().size(), 1u);
}

}  // namespace
}  // namespace vexo::engine::lib
