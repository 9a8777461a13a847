// The VLESS outbound in a running engine, configured from YAML and driven
// by curl through the mixed port to a loopback nginx: straight to Debian's
// v2ray over TCP, TLS, WebSocket and HTTP/2; gRPC through our gun relay and
// XHTTP through our XHTTP server, each relaying to v2ray's plain VLESS
// inbound (v2ray 4.34 has neither); the post-quantum encryption through
// the node oracle, which relays the VLESS bytes inside to v2ray.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/lib/proxy_e2e_test_support.hpp"
#include "engine/proxy/transport/grpc/grpc_test_server.hpp"
#include "engine/proxy/vless/encryption/pq_oracle_server.hpp"
#include "engine/proxy/transport/xhttp/xhttp_test_server.hpp"
#include "engine/proxy/vmess/v2ray_test_support.hpp"

namespace vexo::engine::lib {
namespace {

using proxy::vmess::v2ray_test::kUserId;
using proxy::vmess::v2ray_test::V2rayInbound;
using proxy::vmess::v2ray_test::V2rayServer;
using testing::RelayThread;
using testing::ServerTls;

class VlessEngine : public testing::EngineThroughProxy {
 protected:
  static std::string vless(std::uint16_t port, std::string_view rest = "") {
    return fmt::format("{{name: p, type: vless, server: 127.0.0.1, port: {}, uuid: {}{}{}}}", port, kUserId,
                       rest.empty() ? "" : ", ", rest);
  }

  static V2rayInbound inbound(std::string network = "tcp", bool tls = false) {
    V2rayInbound in;
    in.protocol = "vless";
    in.network = std::move(network);
    in.tls = tls;
    return in;
  }
};

constexpr const char* kTls = "tls: true, servername: localhost, skip-cert-verify: true";

struct VlessDirectCase {
  const char* what;
  V2rayInbound inbound;
  std::string proxy_rest;
};

TEST_F(VlessEngine, StraightToV2ray) {
  V2rayInbound ws = inbound("ws");
  ws.ws_path = "/tunnel";
  V2rayInbound ws_tls = ws;
  ws_tls.tls = true;
  ws_tls.ws_headers = {{"Host", "cdn.example"}};
  V2rayInbound h2 = inbound("http", true);
  h2.alpn = {"h2"};
  h2.http_hosts = {"a.example"};
  h2.http_path = "/h2path";
  const std::vector<VlessDirectCase> cases{
      {"tcp", inbound(), ""},
      {"tls", inbound("tcp", true), kTls},
      {"tls with a client fingerprint", inbound("tcp", true), std::string(kTls) + ", client-fingerprint: chrome"},
      {"ws", ws, "network: ws, ws-opts: {path: /tunnel}"},
      {"ws over tls with a host", ws_tls,
       std::string(kTls) + ", network: ws, ws-opts: {path: /tunnel, headers: {Host: cdn.example}}"},
      {"h2 over tls", h2, std::string(kTls) + ", network: h2, h2-opts: {host: [a.example], path: /h2path}"},
  };
  start_nginx();
  for (const VlessDirectCase& c : cases) {
    SCOPED_TRACE(c.what);
    V2rayServer v2ray;
    if (auto why = v2ray.start(c.inbound); !why.empty()) GTEST_SKIP() << why;
    start_engine(vless(v2ray.port(), c.proxy_rest));
    expect_fetches();
    // v2ray saw the destination, so the bytes went through its inbound.
    EXPECT_NE(test_support::read_text(v2ray.access_log()).find(std::to_string(nginx_.http_port())), std::string::npos)
        << v2ray.log();
    engine_.reset();
  }
}

TEST_F(VlessEngine, GrpcAndXhttpThroughRelays) {
  auto certs = test_support::make_test_certificates(dir_.path());
  if (!certs) GTEST_SKIP() << certs.error();
  const ServerTls tls(*certs);
  RelayThread relays;
  V2rayServer v2ray;
  if (auto why = v2ray.start(inbound()); !why.empty()) GTEST_SKIP() << why;
  using proxy::transport::grpc::GrpcTestServer;
  using proxy::transport::xhttp::XhttpTestServer;
  auto grpc_h2c = GrpcTestServer::start(relays.executor(), {.target_port = v2ray.port()});
  auto grpc_tls = GrpcTestServer::start(relays.executor(), {.target_port = v2ray.port(), .tls = tls.ctx});
  proxy::transport::xhttp::XhttpTestServerOptions xhttp;
  xhttp.base = "/x/";
  xhttp.target_port = v2ray.port();
  auto xhttp_h2c = XhttpTestServer::start(relays.executor(), xhttp);
  xhttp.tls = tls.ctx;
  auto xhttp_tls = XhttpTestServer::start(relays.executor(), xhttp);
  start_nginx();
  const std::string grpc = "network: grpc, grpc-opts: {grpc-service-name: tunnel}";
  const std::vector<std::pair<const char*, std::string>> cases{
      {"grpc over h2c", vless(grpc_h2c->port(), grpc)},
      {"grpc over tls", vless(grpc_tls->port(), std::string(kTls) + ", " + grpc)},
      {"xhttp stream-one over h2c",
       vless(xhttp_h2c->port(), "network: xhttp, xhttp-opts: {path: /x/, mode: stream-one}")},
      {"xhttp packet-up over h2c",
       vless(xhttp_h2c->port(), "network: xhttp, xhttp-opts: {path: /x/, mode: packet-up}")},
      {"xhttp auto over tls",
       vless(xhttp_tls->port(), std::string(kTls) + ", network: xhttp, xhttp-opts: {path: /x/, mode: auto}")},
  };
  for (const auto& [what, proxy] : cases) {
    SCOPED_TRACE(what);
    start_engine(proxy);
    expect_fetches();
    engine_.reset();
  }
  for (const auto& server : {grpc_h2c, grpc_tls}) server->stop();
  for (const auto& server : {xhttp_h2c, xhttp_tls}) server->stop();
  EXPECT_NE(test_support::read_text(v2ray.access_log()).find(std::to_string(nginx_.http_port())), std::string::npos)
      << v2ray.log();
}

TEST_F(VlessEngine, PostQuantumEncryptionThroughTheOracle) {
  V2rayServer v2ray;
  if (auto why = v2ray.start(inbound()); !why.empty()) GTEST_SKIP() << why;
  using proxy::vless::encryption::Appearance;
  using proxy::vless::encryption::test_support::KeyKind;
  using proxy::vless::encryption::test_support::OracleListener;
  const std::vector<OracleListener> listeners{
      {.name = "x25519-native", .kind = KeyKind::X25519, .appearance = Appearance::Native, .target = v2ray.port()},
      {.name = "mlkem-random", .kind = KeyKind::MlKem768, .appearance = Appearance::Random, .target = v2ray.port()},
  };
  proxy::vless::encryption::test_support::PqOracleServer oracle;
  if (auto why = oracle.start(listeners); !why.empty()) GTEST_SKIP() << why;
  start_nginx();
  for (const OracleListener& l : listeners) {
    SCOPED_TRACE(l.name);
    start_engine(vless(oracle.port(l.name), "encryption: " + oracle.descriptor(l.name)));
    expect_fetches();
    engine_.reset();
  }
  EXPECT_NE(test_support::read_text(v2ray.access_log()).find(std::to_string(nginx_.http_port())), std::string::npos)
      << v2ray.log() << oracle.log();
}

}  // namespace
}  // namespace vexo::engine::lib
