// Encrypted Client Hello in a running engine: VMess, VLESS and Trojan
// outbounds over TLS with "ech-opts", configured from YAML and driven by
// curl through the mixed port. Our ECH test server takes the TLS, opens the
// inner hello and relays the stream to Debian's v2ray (a plain TCP inbound
// of the same protocol); every fetch goes to a loopback nginx. The server
// records both hellos, so the tests see what went in the clear.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.hpp"
#include "engine/lib/proxy_e2e_test_support.hpp"
#include "engine/proxy/transport/tls_test_peer.hpp"
#include "engine/proxy/vmess/v2ray_test_support.hpp"
#include "engine/tls13/ech_test_server_test_support.hpp"

namespace vexo::engine::lib {
namespace {

using proxy::vmess::v2ray_test::kTrojanPassword;
using proxy::vmess::v2ray_test::kUserId;
using proxy::vmess::v2ray_test::V2rayInbound;
using proxy::vmess::v2ray_test::V2rayServer;
using tls13::testing::EchSeen;
using tls13::testing::EchServerMode;
using tls13::testing::EchServerOptions;
using tls13::testing::EchServerSetup;
using tls13::testing::EchServerSetupPtr;
using tls13::testing::EchTestServer;

constexpr const char* kInnerName = "inner.vexo.local";
constexpr const char* kPublicName = "public.vexo.local";

struct Protocol {
  const char* name;
  // Its own keys: the credential, TLS and the server name.
  std::string keys;
  // The outbound entry for a server on `port`; `tls` is its TLS, server
  // name and "ech-opts" keys.
  std::string entry(std::uint16_t port, std::string_view tls) const {
    return fmt::format("{{name: p, type: {}, server: 127.0.0.1, port: {}, {}, skip-cert-verify: true, {}}}", name, port,
                       keys, tls);
  }
};

const std::vector<Protocol>& protocols() {
  static const std::vector<Protocol> all{
      {"vmess", fmt::format("uuid: {}, alter-id: 0, cipher: auto, tls: true, servername: {}", kUserId, kInnerName)},
      {"vless", fmt::format("uuid: {}, tls: true, servername: {}", kUserId, kInnerName)},
      {"trojan", fmt::format("password: {}, sni: {}", kTrojanPassword, kInnerName)},
  };
  return all;
}

// The stock hello and every TCP browser profile with an ECH slot.
struct HelloCase {
  const char* what;
  const char* option;  // the "client-fingerprint" key, or empty
};
constexpr HelloCase kHellos[] = {
    {"stock hello", ""},
    {"Chrome131", "client-fingerprint: chrome, "},
    {"ChromeAndroid149", "client-fingerprint: android, "},
    {"Edge150", "client-fingerprint: edge, "},
    {"Firefox152", "client-fingerprint: firefox, "},
};

class EchEngine : public testing::EngineThroughProxy {
 protected:
  EchServerSetupPtr setup(EchServerMode mode = EchServerMode::Accept, bool send_retry_configs = true) const {
    EchServerOptions options;
    options.inner_name = kInnerName;
    options.public_name = kPublicName;
    options.mode = mode;
    options.send_retry_configs = send_retry_configs;
    options.ca = pki_.ca.get();
    options.ca_key = pki_.ca_key.get();
    return EchServerSetup::create(std::move(options));
  }

  static std::string ech_option(const EchServerSetup& setup) {
    return fmt::format("ech-opts: {{enable: true, config: '{}'}}", setup.config_list_base64());
  }

  // A plain inbound of `protocol` on v2ray, or why there is none.
  static std::string start_v2ray(V2rayServer& v2ray, std::string_view protocol) {
    V2rayInbound inbound;
    inbound.protocol = std::string(protocol);
    return v2ray.start(inbound);
  }

  // The engine with `protocol`'s outbound to `server` and `tls` keys: both
  // fetches come through; then what the server saw of each connection.
  std::vector<EchSeen> fetched_through(const EchTestServer& server, const Protocol& protocol, const std::string& tls) {
    start_engine(protocol.entry(server.port(), tls));
    expect_fetches();
    engine_.reset();
    return server.seen();
  }

  // Whether the engine logged a line holding `text`.
  static bool logged(const log::CaptureSink& logs, std::string_view text) {
    for (const auto& event : logs.events()) {
      if (event.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  proxy::transport::testing::TestPki pki_;
};

// A real offer: the server opens the inner hello and answers it; only the
// public name went in the clear.
TEST_F(EchEngine, EveryProtocolAndHelloSendsTheServerNameSealed) {
  start_nginx();
  for (const Protocol& protocol : protocols()) {
    V2rayServer v2ray;
    if (auto why = start_v2ray(v2ray, protocol.name); !why.empty()) GTEST_SKIP() << why;
    for (const HelloCase& hello : kHellos) {
      SCOPED_TRACE(fmt::format("{}, {}", protocol.name, hello.what));
      EchTestServer server(setup(), v2ray.port());
      const std::vector<EchSeen> seen = fetched_through(server, protocol,
                                                        std::string(hello.option) + ech_option(server.setup()));
      ASSERT_FALSE(seen.empty());
      for (const EchSeen& s : seen) {
        EXPECT_TRUE(s.handshake_ok) << s.failure;
        EXPECT_TRUE(s.ech_accepted);
        EXPECT_EQ(s.outer_sni, kPublicName);
        EXPECT_EQ(s.inner_sni, kInnerName);
      }
    }
  }
}

// GREASE ECH: the server cannot open it and answers the outer hello, which
// carries the real name; the connection goes on as without ECH.
TEST_F(EchEngine, GreaseEchGoesOnWithTheOuterHello) {
  start_nginx();
  const Protocol& vless = protocols()[1];
  V2rayServer v2ray;
  if (auto why = start_v2ray(v2ray, vless.name); !why.empty()) GTEST_SKIP() << why;
  for (const HelloCase& hello : {kHellos[0], kHellos[1]}) {
    SCOPED_TRACE(hello.what);
    EchTestServer server(setup(), v2ray.port());
    const std::vector<EchSeen> seen = fetched_through(server, vless,
                                                      std::string(hello.option) + "ech-opts: {enable: true}");
    ASSERT_FALSE(seen.empty());
    for (const EchSeen& s : seen) {
      EXPECT_TRUE(s.handshake_ok) << s.failure;
      EXPECT_TRUE(s.ech_offered);
      EXPECT_FALSE(s.ech_accepted);
      EXPECT_EQ(s.outer_sni, kInnerName);
    }
  }
}

// A server that cannot open the offer (its key rotated): the connection
// fails with the client's text, never going on as the public name.
TEST_F(EchEngine, RejectedOfferFailsWithTheClientsText) {
  start_nginx();
  const Protocol& vmess = protocols()[0];
  V2rayServer v2ray;
  if (auto why = start_v2ray(v2ray, vmess.name); !why.empty()) GTEST_SKIP() << why;
  struct Rejection {
    bool send_retry_configs;
    const char* text;
  };
  const Rejection rejections[] = {
      {true, "the server rejected ECH and sent retry configurations"},
      {false, "the server rejected ECH and sent no retry configurations"},
  };
  for (const Rejection& rejection : rejections) {
    for (const HelloCase& hello : {kHellos[0], kHellos[4]}) {
      SCOPED_TRACE(fmt::format("{}, {}", rejection.text, hello.what));
      log::CaptureSink logs;
      EchTestServer server(setup(EchServerMode::WrongKey, rejection.send_retry_configs), v2ray.port());
      start_engine(vmess.entry(server.port(), std::string(hello.option) + ech_option(server.setup())));
      EXPECT_NE(fetch(), std::to_string(kFileSize)) << "the file came through";
      engine_.reset();
      EXPECT_TRUE(logged(logs, rejection.text));
      for (const EchSeen& s : server.seen()) {
        EXPECT_FALSE(s.handshake_ok);
        EXPECT_FALSE(s.ech_accepted);
        EXPECT_EQ(s.outer_sni, kPublicName);
        EXPECT_EQ(s.retry_configs_sent, rejection.send_retry_configs);
      }
    }
  }
}

// Ios26 has no ECH slot: a real configuration fails the connection before
// anything is sent, GREASE leaves the hello as it is.
TEST_F(EchEngine, Ios26CannotCarryARealOffer) {
  start_nginx();
  const Protocol& trojan = protocols()[2];
  V2rayServer v2ray;
  if (auto why = start_v2ray(v2ray, trojan.name); !why.empty()) GTEST_SKIP() << why;
  {
    log::CaptureSink logs;
    EchTestServer server(setup(), v2ray.port());
    start_engine(trojan.entry(server.port(), "client-fingerprint: ios, " + ech_option(server.setup())));
    EXPECT_NE(fetch(), std::to_string(kFileSize)) << "the file came through";
    engine_.reset();
    EXPECT_TRUE(logged(logs,
                       "the selected uTLS fingerprint has no encrypted_client_hello extension, so it cannot "
                       "carry an ECH offer"));
    for (const EchSeen& s : server.seen()) EXPECT_FALSE(s.ech_offered);
  }
  EchTestServer server(setup(), v2ray.port());
  for (const EchSeen& s : fetched_through(server, trojan, "client-fingerprint: ios, ech-opts: {enable: true}")) {
    EXPECT_TRUE(s.handshake_ok) << s.failure;
    EXPECT_FALSE(s.ech_offered);
    EXPECT_EQ(s.outer_sni, kInnerName);
  }
}

}  // namespace
}  // namespace vexo::engine::lib
