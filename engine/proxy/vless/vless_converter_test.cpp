#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "base/encoding/base64.hpp"
#include "base/log/log.hpp"
#include "engine/app/outbound/outbound_loader.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/proxy/transport/fingerprint.hpp"
#include "engine/proxy/vless/vless_outbound.hpp"
#include "engine/proxy/vless/vless_test_support.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/tls/ech_test_support.hpp"

namespace vexo::engine::proxy::vless {
namespace {

using transport::BrowserFingerprint;
using transport::RealityOpt;

OutboundVless record(std::optional<std::string> network = std::nullopt) {
  OutboundVless r;
  r.common.name = "vl";
  r.common.server = "vless.example";
  r.common.port = 443;
  r.uuid = kUserIdText;
  r.network = std::move(network);
  return r;
}

std::string b64(const Bytes& bytes, encoding::Base64Alphabet alphabet, bool pad) {
  return encoding::base64_encode(bytes, alphabet, pad);
}

// 32 bytes whose URL-safe form has '-' and '_' (and the standard one '+'
// and '/').
const Bytes kKey = [] {
  Bytes k(32, 0xfb);
  k[1] = 0xef;
  return k;
}();
const std::string kUrlKey = b64(kKey, encoding::Base64Alphabet::UrlSafe, false);

RealityOpt reality() {
  RealityOpt o;
  o.public_key = kUrlKey;
  o.short_id = "0123abcd";
  return o;
}

struct Case {
  const char* what;
  std::function<void(OutboundVless&)> edit;
  std::string error;  // empty: converts; else the whole text
};

std::vector<Case> cases() {
  using encoding::Base64Alphabet;
  const std::string ech_config = encoding::base64_encode(
      tls::testing::ech_list({tls::testing::ech_config("p.example")}));
  return {
      {"plain", nullptr, ""},
      {"tcp", [](auto& r) { r.network = "tcp"; }, ""},
      {"REALITY even with tls false", [](auto& r) { r.tls = false, r.reality_opts = reality(); }, ""},
      {"REALITY key of 43 URL-safe characters", [](auto& r) { r.reality_opts = reality(); }, ""},
      {"REALITY key in the standard alphabet",
       [](auto& r) {
         r.reality_opts = reality();
         r.reality_opts->public_key = b64(kKey, Base64Alphabet::Standard, false);
       },
       "reality public-key base64: invalid character at offset 0"},
      {"REALITY key padded",
       [](auto& r) {
         r.reality_opts = reality();
         r.reality_opts->public_key = b64(kKey, Base64Alphabet::UrlSafe, true);
       },
       "reality public-key base64: invalid character at offset 43"},
      {"REALITY key of 31 bytes",
       [](auto& r) {
         r.reality_opts = reality();
         r.reality_opts->public_key = b64(Bytes(31, 1), Base64Alphabet::UrlSafe, false);
       },
       "reality public-key must decode to 32 bytes"},
      {"REALITY short id not hex",
       [](auto& r) {
         r.reality_opts = reality();
         r.reality_opts->short_id = "01zz";
       },
       "reality short-id hex: invalid character at offset 2"},
      {"REALITY short id of odd length",
       [](auto& r) {
         r.reality_opts = reality();
         r.reality_opts->short_id = "abc";
       },
       "reality short-id hex: odd number of digits"},
      {"REALITY empty short id", [](auto& r) { r.reality_opts = reality(), r.reality_opts->short_id = ""; }, ""},
      {"REALITY blank pq key",
       [](auto& r) {
         r.reality_opts = reality();
         r.reality_opts->pq_verify_key = "  ";
       },
       "reality pq_verify_key is empty"},
      {"REALITY pq key not base64",
       [](auto& r) {
         r.reality_opts = reality();
         r.reality_opts->pq_verify_key = "ab$c";
       },
       "reality pq_verify_key is not valid base64: invalid character at offset 2"},
      {"REALITY pq key of 10 bytes",
       [](auto& r) {
         r.reality_opts = reality();
         r.reality_opts->pq_verify_key = b64(Bytes(10, 7), Base64Alphabet::Standard, true);
       },
       "reality pq_verify_key has wrong size: expected 1952 bytes (FIPS-204 ML-DSA-65), got 10"},
      {"REALITY pq key of 1952 bytes, URL-safe and padded",
       [](auto& r) {
         r.reality_opts = reality();
         r.reality_opts->pq_verify_key = " " + b64(Bytes(1952, 0xfb), Base64Alphabet::UrlSafe, true) + "\n";
       },
       ""},
      {"REALITY with an ECH configuration",
       [ech_config](auto& r) {
         r.reality_opts = reality();
         r.ech_opts = transport::EchOpts{true, ech_config};
       },
       "vl: `reality-opts` cannot be combined with a real `ech-opts.config`: REALITY authenticates by writing an AEAD "
       "tag over the finished ClientHello into its session_id, while ECH seals the inner hello with that same "
       "session_id as AAD — neither can be computed first. Drop `ech-opts.config` (REALITY already hides the real "
       "SNI behind the `servername` it borrows), or drop `reality-opts` and use plain TLS with ECH."},
      {"REALITY with broken ECH text",
       [](auto& r) {
         r.reality_opts = reality();
         r.ech_opts = transport::EchOpts{true, "%%"};
       },
       "ech config: invalid base64 in ech-opts.config"},
      {"REALITY with ECH disabled",
       [ech_config](auto& r) {
         r.reality_opts = reality();
         r.ech_opts = transport::EchOpts{false, ech_config};
       },
       ""},
      {"TLS with ECH",
       [ech_config](auto& r) {
         r.tls = true, r.ech_opts = transport::EchOpts{true, ech_config};
       },
       ""},
      {"TLS with GREASE ECH",
       [](auto& r) {
         r.tls = true, r.ech_opts = transport::EchOpts{true, std::nullopt};
       },
       ""},
      {"TLS with broken ECH text",
       [](auto& r) {
         r.tls = true, r.ech_opts = transport::EchOpts{true, "%%"};
       },
       "ech config: invalid base64 in ech-opts.config"},
      {"REALITY with GREASE ECH",
       [](auto& r) {
         r.reality_opts = reality();
         r.ech_opts = transport::EchOpts{true, std::nullopt};
       },
       ""},
      {"encryption none", [](auto& r) { r.encryption = " none "; }, ""},
      {"encryption empty", [](auto& r) { r.encryption = ""; }, ""},
      {"encryption descriptor", [](auto& r) { r.encryption = "mlkem768x25519plus.native.1rtt." + kUrlKey; }, ""},
      {"encryption of three parts", [](auto& r) { r.encryption = "mlkem768x25519plus.native.1rtt"; },
       "vless encryption descriptor `mlkem768x25519plus.native.1rtt`: expected at least 4 dot-separated parts, got 3"},
      // Keys are never quoted.
      {"encryption that starts with a key", [](auto& r) { r.encryption = kUrlKey + ".native"; },
       "vless encryption descriptor `….native`: expected at least 4 dot-separated parts, got 2"},
      {"encryption with a short key", [](auto& r) { r.encryption = "mlkem768x25519plus.random.0rtt." + kUrlKey + "A"; },
       "vless encryption descriptor `mlkem768x25519plus.random.0rtt.…`: invalid public key size 33 (expected 32 or "
       "1184)"},
      {"ws without ws-opts", [](auto& r) { r.network = "ws"; }, "ws_opts is required for ws"},
      {"ws", [](auto& r) { r.network = "ws", r.ws_opts = transport::ws::WsOpt{}; }, ""},
      {"h2 without h2-opts", [](auto& r) { r.network = "h2"; }, "h2_opts is required for h2"},
      {"grpc without grpc-opts", [](auto& r) { r.network = "grpc"; }, "grpc_opts is required for grpc"},
      {"grpc", [](auto& r) { r.network = "grpc", r.grpc_opts = transport::grpc::GrpcOpt{}; }, ""},
      {"httpupgrade without options", [](auto& r) { r.network = "httpupgrade"; }, ""},
      {"xhttp without options", [](auto& r) { r.network = "xhttp"; }, ""},
      {"xhttp with an unknown mode",
       [](auto& r) {
         r.network = "xhttp";
         r.xhttp_opts = transport::xhttp::XhttpOpt{};
         r.xhttp_opts->mode = "fast";
       },
       "xhttp mode `fast` is not recognised; expected one of: auto, stream-one, stream-up, stream-down, packet-up"},
      {"quic", [](auto& r) { r.network = "quic"; }, "unsupported network: quic"},
      {"quic over TLS", [](auto& r) { r.network = "quic", r.tls = true; }, "unsupported network: quic"},
      {"http without TLS", [](auto& r) { r.network = "http"; }, "unsupported network: http"},
  };
}

TEST(VlessConverter, RecordsConvertOrGiveTheirTexts) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    auto r = record();
    if (c.edit) c.edit(r);
    auto handler = convert_vless_outbound(r);
    if (c.error.empty()) {
      EXPECT_TRUE(handler.has_value()) << handler.error().display();
    } else {
      ASSERT_FALSE(handler.has_value());
      EXPECT_EQ(handler.error().display(), "invalid config: " + c.error);
    }
  }
}

TEST(VlessConverter, EncryptionGoesToTheHandler) {
  auto r = record();
  r.encryption = " mlkem768x25519plus.xorpub.0rtt." + kUrlKey + " ";
  auto handler = convert_vless_outbound(r);
  ASSERT_TRUE(handler.has_value());
  const auto& encryption = (*handler)->options().encryption;
  ASSERT_TRUE(encryption.has_value());
  EXPECT_EQ(encryption->keys, std::vector<Bytes>{kKey});
  EXPECT_EQ(encryption->appearance, encryption::Appearance::Xorpub);
  EXPECT_EQ((*handler)->debug_text().find(kUrlKey), std::string::npos);
  EXPECT_EQ((*handler)->extra_api_fields().dump(), R"({"server":"vless.example","port":443,"uuid":true})");
  for (const char* none : {"none", ""}) {
    r.encryption = none;
    EXPECT_FALSE((*convert_vless_outbound(r))->options().encryption.has_value()) << none;
  }
  // What the handshake cannot run fails every connect before any dial (a
  // dial would have to look the server's name up).
  r.encryption = "mlkem768x25519plus.native.1rtt." + kUrlKey + "." + kUrlKey;
  auto two_keys = convert_vless_outbound(r);
  ASSERT_TRUE(two_keys.has_value());
  session::Session s;
  s.destination = SocksAddr(boost::asio::ip::make_address("127.0.0.1"), 80);
  auto connected = test_support::run((*two_keys)->connect_stream(s, nullptr));
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().kind(), session::IoErrorKind::InvalidInput);
  EXPECT_EQ(connected.error().message(),
            "vless-pq: multi-key encryption URLs not supported (got 2 keys; only single X25519 / ML-KEM-768 NFS keys "
            "are supported)");
}

TEST(VlessConverter, RealityWarnsAboutSpiderX) {
  log::CaptureSink logs;
  auto r = record();
  r.reality_opts = reality();
  r.reality_opts->spider_x = "/path";
  ASSERT_TRUE(convert_vless_outbound(r).has_value());
  EXPECT_TRUE(logs.contains(
      "vl: the REALITY `spider-x` value (the spx field of share links) is parsed but not applied: this build has no "
      "script engine to run it, so it is ignored"));
}

TEST(VlessConverter, TlsOptionsFollowTheNetwork) {
  struct AlpnCase {
    std::optional<std::string> network;
    std::optional<std::vector<std::string>> alpn;
  };
  const std::vector<AlpnCase> alpn_cases{
      {std::nullopt, std::nullopt},
      {"tcp", std::vector<std::string>{}},
      {"http", std::vector<std::string>{}},
      {"ws", std::vector<std::string>{"http/1.1"}},
      {"httpupgrade", std::vector<std::string>{"http/1.1"}},
      {"h2", std::vector<std::string>{"h2"}},
      {"grpc", std::vector<std::string>{"h2"}},
      {"xhttp", std::vector<std::string>{"h2"}},
  };
  for (const AlpnCase& c : alpn_cases) {
    auto r = record(c.network);
    r.tls = true;
    auto tls = vless_tls_options(r, std::nullopt);
    ASSERT_TRUE(tls.has_value()) << c.network.value_or("(none)");
    EXPECT_EQ(tls->alpn, c.alpn) << c.network.value_or("(none)");
    EXPECT_EQ(tls->server_name, "vless.example");
    EXPECT_FALSE(tls->fingerprint.has_value());
  }
  // Server name: "servername" unless blank, then the ws Host header.
  auto r = record("ws");
  r.ws_opts = transport::ws::WsOpt{};
  r.ws_opts->headers = std::map<std::string, std::string>{{"host", "cdn.example"}};
  r.server_name = " ";
  EXPECT_EQ(vless_tls_options(r, std::nullopt)->server_name, "cdn.example");
  r.server_name = "sni.example";
  EXPECT_EQ(vless_tls_options(r, std::nullopt)->server_name, "sni.example");
}

// "ech-opts" reaches the stock hello and the browser hello alike: a list,
// GREASE, or nothing when it resolves to no ECH.
TEST(VlessConverter, EchOptionsReachBothHellos) {
  using tls::testing::ech_config;
  using tls::testing::ech_list;
  const Bytes good = ech_list({ech_config("public.example")});
  const std::string good_text = b64(good, encoding::Base64Alphabet::Standard, true);
  const std::string unusable = b64(ech_list({ech_config("")}), encoding::Base64Alphabet::Standard, true);
  struct EchCase {
    const char* what;
    std::optional<transport::EchOpts> opts;
    std::optional<tls::EchSetting> want;
  };
  const std::vector<EchCase> ech_cases{
      {"absent", std::nullopt, std::nullopt},
      {"disabled", transport::EchOpts{false, good_text}, std::nullopt},
      {"GREASE", transport::EchOpts{true, std::nullopt}, tls::EchGrease{}},
      {"a list", transport::EchOpts{true, good_text}, tls::EchConfigList{good}},
      {"a list no client can use", transport::EchOpts{true, unusable}, std::nullopt},
  };
  for (const EchCase& c : ech_cases) {
    for (const std::optional<BrowserFingerprint> fingerprint :
         {std::optional<BrowserFingerprint>{}, std::optional{BrowserFingerprint::Firefox152}}) {
      auto r = record("tcp");
      r.tls = true;
      r.ech_opts = c.opts;
      auto tls = vless_tls_options(r, fingerprint);
      ASSERT_TRUE(tls.has_value()) << c.what;
      EXPECT_EQ(tls->ech, c.want) << c.what;
      EXPECT_EQ(tls->fingerprint_ech, c.want) << c.what;
      EXPECT_EQ(tls->fingerprint, fingerprint) << c.what;
    }
  }
}

TEST(VlessConverter, UnknownFingerprintTakesChrome131) {
  log::set_max_level(log::Level::Debug);
  struct FpCase {
    const char* text;
    BrowserFingerprint want;
    std::string log;
  };
  const std::vector<FpCase> fp_cases{
      {"firefox", BrowserFingerprint::Firefox152,
       "client-fingerprint `firefox` parsed as Firefox152 for proxy vl; wired into the TLS client options"},
      {"randomized", BrowserFingerprint::Chrome131,
       "client-fingerprint `randomized` for proxy vl is not implemented; using Chrome131 instead of the TLS "
       "library's default ClientHello, since REALITY needs a browser-like ClientHello and refuses the default one "
       "with IllegalParameter"},
  };
  for (const FpCase& c : fp_cases) {
    log::CaptureSink logs;
    auto r = record("grpc");
    r.client_fingerprint = c.text;
    EXPECT_EQ(vless_client_fingerprint(r), c.want) << c.text;
    EXPECT_TRUE(logs.contains(c.log)) << c.text;
    r.tls = true;
    auto tls = vless_tls_options(r, c.want);
    ASSERT_TRUE(tls.has_value());
    EXPECT_EQ(tls->fingerprint, c.want);
    EXPECT_EQ(tls->fingerprint_alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  }
  EXPECT_EQ(vless_client_fingerprint(record()), std::nullopt);
  log::set_max_level(log::Level::Info);
}

TEST(VlessConverter, HandlerFieldsKeepTheIdSecret) {
  auto r = record();
  r.common.connect_via = "hop";
  r.tls = true;
  auto handler = convert_vless_outbound(r);
  ASSERT_TRUE(handler.has_value());
  const Vless& h = **handler;
  EXPECT_EQ(h.handler_name(), "vl");
  EXPECT_EQ(h.outbound_type(), stream::OutboundType::Vless);
  EXPECT_TRUE(test_support::run(h.support_udp()));  // "udp" absent
  EXPECT_EQ(h.dialer_proxy_name(), std::optional<std::string>("hop"));
  EXPECT_EQ(h.debug_text(), "Vless { name: \"vl\" }");
  const auto fields = h.extra_api_fields();
  EXPECT_EQ(fields.dump(), R"({"server":"vless.example","port":443,"uuid":true,"tls":true})");
  r.udp = false;
  r.tls.reset();
  auto plain = convert_vless_outbound(r);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(test_support::run((*plain)->support_udp()));
  EXPECT_EQ((*plain)->extra_api_fields().dump(), R"({"server":"vless.example","port":443,"uuid":true})");
}

TEST(VlessConverter, TheRegisteredFactoryBuildsTheHandler) {
  proxy::registry::clear_outbound_factories();
  register_protocol();
  std::vector<schema::OutboundDefinition> records;
  records.push_back(schema::common_definition("vless", record()));
  auto broken = record("quic");
  broken.common.name = "broken";
  records.push_back(schema::common_definition("vless", broken));
  const auto handlers = outbound::load_outbound_proxies(records);
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_EQ(handlers[0]->handler_name(), "vl");
  proxy::registry::clear_outbound_factories();
}

}  // namespace
}  // namespace vexo::engine::proxy::vless
