#include "engine/lib/protocols.hpp"
#include "engine/proxy/anytls/anytls_protocol.hpp"
#include "engine/proxy/direct/direct_protocol.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/proxy/reject/reject_protocol.hpp"
#include "engine/proxy/shadowsocks/shadowsocks_protocol.hpp"
#include "engine/proxy/socks/socks_protocol.hpp"
#include "engine/proxy/trojan/trojan_protocol.hpp"
#include "engine/proxy/vless/vless_protocol.hpp"
#include "engine/proxy/vmess/vmess_protocol.hpp"
#include "engine/testing/yaml_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vexo::engine::lib {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace schema;  // NOLINT
using proxy::anytls::OutboundAnytls;
using proxy::direct::OutboundDirect;
using proxy::reject::OutboundReject;
using proxy::shadowsocks::OutboundShadowsocks;
using proxy::socks::OutboundSocks5;
using proxy::trojan::OutboundTrojan;
using proxy::vless::OutboundVless;
using proxy::vmess::OutboundVmess;

// The definitions are read through the kinds the engine registers.
const bool kRegistered = (register_protocols(), true);

using test_support::yaml;

template <class T>
T load(std::string_view text) {
  auto r = read_outbound_definition(yaml(text));
  EXPECT_TRUE(r) << text << "\n" << (r ? "" : r.error().message);
  if (!r || r->as<T>() == nullptr) {
    ADD_FAILURE() << "wrong kind for " << text;
    return T{};
  }
  return *r->as<T>();
}

template <class T>
const T& r_as(const OutboundDefinition& d) {
  static const T none{};
  return d.as<T>() != nullptr ? *d.as<T>() : none;
}

OutboundCommonOpts common(std::string name, std::string server, std::uint16_t port,
                          std::optional<std::string> via = std::nullopt) {
  OutboundCommonOpts c;
  c.name = std::move(name);
  c.server = std::move(server);
  c.port = port;
  c.connect_via = std::move(via);
  return c;
}

TEST(OutboundProxy, TypeNamesFollowTheUnionOrder) {
  const auto types = proxy::registry::outbound_protocol_types();
  ASSERT_EQ(types.size(), 11u);
  EXPECT_EQ(types.front(), "direct");
  EXPECT_EQ(types[8], "wireguard");
  EXPECT_EQ(types.back(), "hysteria2");
}

TEST(OutboundProxy, DirectAndRejectNeedOnlyAName) {
  auto d = read_outbound_definition(yaml("name: out\ntype: direct\nserver: ignored\nport: 1\nudp: true"));
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(r_as<OutboundDirect>(*d).name, "out");
  EXPECT_EQ(d->type(), "direct");
  EXPECT_EQ(d->name(), "out");

  auto r = load<OutboundReject>("type: reject\nname: block");
  EXPECT_EQ(r.name, "block");
}

TEST(OutboundProxy, ShadowsocksDefaultsAndPluginOptions) {
  auto ss = load<OutboundShadowsocks>(
      "name: s\nserver: ss.example\nport: 8388\ncipher: aes-256-gcm\npassword: pw\n"
      "plugin: v2ray-plugin\nplugin-opts: {mode: websocket, tls: true, mux: 4}\ntype: ss");
  EXPECT_EQ(ss.common, common("s", "ss.example", 8388));
  EXPECT_EQ(ss.cipher, "aes-256-gcm");
  EXPECT_EQ(ss.password, "pw");
  EXPECT_TRUE(ss.udp);
  EXPECT_EQ(ss.plugin, "v2ray-plugin");
  ASSERT_TRUE(ss.plugin_opts);
  EXPECT_EQ(ss.plugin_opts->at("mode").scalar_text(), "websocket");
  EXPECT_EQ(ss.plugin_opts->at("mux").scalar_type(), ScalarType::Int);

  auto off = load<OutboundShadowsocks>(
      "type: ss\nname: s\nserver: h\nport: 1\ncipher: c\npassword: '123456'\nudp: false");
  EXPECT_FALSE(off.udp);
  EXPECT_EQ(off.password, "123456");
  EXPECT_FALSE(off.plugin_opts);
}

TEST(OutboundProxy, Socks5DefaultsAndServerNames) {
  auto s = load<OutboundSocks5>("type: socks5\nname: s5\nserver: h\nport: 1080");
  EXPECT_EQ(s.common, common("s5", "h", 1080));
  EXPECT_FALSE(s.tls);
  EXPECT_FALSE(s.skip_cert_verify);
  EXPECT_TRUE(s.udp);
  EXPECT_FALSE(s.username);
  EXPECT_FALSE(s.sni);

  auto blank = load<OutboundSocks5>("type: socks5\nname: s5\nserver: h\nport: 1\nsni: '   '\nusername: u\npassword: p");
  EXPECT_FALSE(blank.sni);
  EXPECT_EQ(blank.username, "u");
  auto kept = load<OutboundSocks5>("type: socks5\nname: s5\nserver: h\nport: 1\nsni: ' h.example '\ntls: true");
  EXPECT_EQ(kept.sni, " h.example ");
  EXPECT_TRUE(kept.tls);
}

TEST(OutboundProxy, AnytlsAndTrojan) {
  auto a = load<OutboundAnytls>(
      "type: anytls\nname: a\nserver: h\nport: 443\npassword: pw\nalpn: [h2, http/1.1]\nsni: s.example\n"
      "skip-cert-verify: true\nfingerprint: ab:cd\nclient-fingerprint: chrome\nudp: true\n"
      "idle-session-check-interval: 30\nidle-session-timeout: 60\nmin-idle-session: 2");
  EXPECT_EQ(a.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(a.sni, "s.example");
  EXPECT_EQ(a.skip_cert_verify, true);
  EXPECT_EQ(a.fingerprint, "ab:cd");
  EXPECT_EQ(a.min_idle_session, 2u);
  auto bare = load<OutboundAnytls>("type: anytls\nname: a\nserver: h\nport: 443\npassword: pw");
  EXPECT_FALSE(bare.udp);
  EXPECT_FALSE(bare.skip_cert_verify);

  // "flow" belongs to vless and is ignored here.
  auto t = load<OutboundTrojan>(
      "type: trojan\nname: t\nserver: h\nport: 443\npassword: pw\nnetwork: ws\nflow: xtls-rprx-vision\n"
      "ws-opts: {path: /ws}\ngrpc-opts: {grpc-service-name: g}\nech-opts: {enable: true}\n"
      "dialer-proxy: hop");
  EXPECT_EQ(t.common, common("t", "h", 443, "hop"));
  EXPECT_EQ(t.network, "ws");
  ASSERT_TRUE(t.ws_opts);
  EXPECT_EQ(t.ws_opts->path, "/ws");
  EXPECT_EQ(t.grpc_opts->grpc_service_name, "g");
  EXPECT_TRUE(t.ech_opts->enable);
  EXPECT_FALSE(t.udp);
}

TEST(OutboundProxy, VmessAliasesAndServerNames) {
  auto v = load<OutboundVmess>(
      "type: vmess\nname: v\nserver: h\nport: 443\nuuid: b831381d-6324-4d53-ad4f-8cda48b30811\nalterId: 0\n"
      "servername: '   '\nnetwork: h2\nh2-opts: {host: [a.example], path: /h2}\nconnect-via: hop");
  EXPECT_EQ(v.alter_id, 0);
  EXPECT_FALSE(v.server_name);
  EXPECT_EQ(v.h2_opts->host, (std::vector<std::string>{"a.example"}));
  EXPECT_EQ(v.common.connect_via, "hop");

  auto spaced = load<OutboundVmess>(
      "type: vmess\nname: v\nserver: h\nport: 443\nuuid: u\nalter-id: 2\nserver-name: ' h.example '\ncipher: auto");
  EXPECT_EQ(spaced.server_name, " h.example ");
  EXPECT_EQ(spaced.alter_id, 2);
  EXPECT_EQ(spaced.cipher, "auto");
}

TEST(OutboundProxy, VlessWithEveryOptionRecord) {
  auto v = load<OutboundVless>(
      "type: vless\nname: l\nserver: h\nport: 443\nuuid: u\ntls: true\nservername: sni.example\n"
      "flow: xtls-rprx-vision\nclient-fingerprint: chrome\nencryption: none\nnetwork: xhttp\n"
      "reality-opts: {public-key: pk, short-id: '01'}\nxhttp-opts: {mode: auto, path: /x}\n"
      "httpupgrade-opts: {path: /u}\nws-opts: [/w, null, null, null]\nech-opts: {}\ngrpc-opts: ~");
  EXPECT_EQ(v.server_name, "sni.example");
  EXPECT_EQ(v.reality_opts->short_id, "01");
  EXPECT_EQ(v.xhttp_opts->mode, "auto");
  EXPECT_EQ(v.httpupgrade_opts->path, "/u");
  EXPECT_EQ(v.ws_opts->path, "/w");
  EXPECT_FALSE(v.ech_opts->enable);
  EXPECT_FALSE(v.grpc_opts);
  EXPECT_EQ(v.flow, "xtls-rprx-vision");
  EXPECT_EQ(v.encryption, "none");
}

struct Refusal {
  const char* what;
  const char* text;
  const char* message;  // a part of the reader's message
};

TEST(OutboundProxy, EntryRefusalsNameTheKey) {
  const Refusal cases[] = {
      {"no type", "name: a", "missing field `type`"},
      {"type letter case", "name: a\ntype: Direct",
       "unknown variant `Direct`, expected one of `direct`, `reject`, `ss`, `socks5`, `anytls`, `trojan`, "
       "`vmess`, `vless`, `wireguard`, `tuic`, `hysteria2`"},
      {"no http outbound", "name: a\ntype: http", "unknown variant `http`"},
      {"hysteria is not hysteria2", "name: a\ntype: hysteria", "unknown variant `hysteria`"},
      {"type a number", "name: a\ntype: 5", "type: invalid type"},
      {"tuic without uuid", "name: a\ntype: tuic\nserver: h\nport: 1", "missing field `uuid`"},
      {"hysteria2 without server", "name: a\ntype: hysteria2", "missing field `server`"},
      {"direct without name", "type: direct", "missing field `name`"},
      {"ss without cipher", "type: ss\nname: a\nserver: h\nport: 1\npassword: p", "missing field `cipher`"},
      {"ss without server", "type: ss\nname: a\nport: 1\ncipher: c\npassword: p", "missing field `server`"},
      {"own keys before common", "type: ss\nname: a\npassword: p", "missing field `cipher`"},
      {"ss without port", "type: ss\nname: a\nserver: h\ncipher: c\npassword: p", "missing field `port`"},
      {"quoted port", "type: ss\nname: a\nserver: h\nport: '443'\ncipher: c\npassword: p", "port: invalid type"},
      {"port too large", "type: ss\nname: a\nserver: h\nport: 65536\ncipher: c\npassword: p", "port:"},
      {"server a number", "type: socks5\nname: a\nserver: 1234\nport: 1", "server: invalid type"},
      {"socks5 udp as text", "type: socks5\nname: a\nserver: h\nport: 1\nudp: yes", "udp: invalid type"},
      {"vmess without alter-id", "type: vmess\nname: a\nserver: h\nport: 1\nuuid: u", "missing field `alter-id`"},
      {"alter-id and alterId", "type: vmess\nname: a\nserver: h\nport: 1\nuuid: u\nalter-id: 0\nalterId: 0",
       "duplicate field `alter-id`"},
      {"connect-via and dialer-proxy", "type: socks5\nname: a\nserver: h\nport: 1\nconnect-via: x\ndialer-proxy: y",
       "duplicate field `connect-via`"},
      {"server-name and servername", "type: vless\nname: a\nserver: h\nport: 1\nuuid: u\nserver-name: x\nservername: y",
       "duplicate field `server-name`"},
      {"alpn as one text", "type: trojan\nname: a\nserver: h\nport: 1\npassword: p\nalpn: h2", "alpn: invalid type"},
      {"h2 host as one text", "type: vmess\nname: a\nserver: h\nport: 1\nuuid: u\nalterId: 0\nh2-opts: {host: x}",
       "h2-opts: host: invalid type"},
      {"reality without short-id", "type: vless\nname: a\nserver: h\nport: 1\nuuid: u\nreality-opts: {public-key: k}",
       "reality-opts: missing field `short-id`"},
      {"ws-opts a scalar", "type: trojan\nname: a\nserver: h\nport: 1\npassword: p\nws-opts: /ws",
       "ws-opts: invalid type"},
      {"idle timeout negative", "type: anytls\nname: a\nserver: h\nport: 1\npassword: p\nidle-session-timeout: -1",
       "idle-session-timeout"},
      {"entry a list", "[a, b]", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = read_outbound_definition(yaml(c.text));
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error().message, HasSubstr(c.message)) << c.what;
    EXPECT_TRUE(r.error().mark.has_value()) << c.what;
  }
}

TEST(OutboundProxy, SecretsNeverAppearInMessages) {
  const char* texts[] = {
      "type: ss\nname: a\nserver: h\nport: 1\ncipher: c\npassword: 918273645",
      "type: trojan\nname: a\nserver: h\nport: 1\npassword: 918273645",
      "type: vless\nname: a\nserver: h\nport: 1\nuuid: 918273645",
  };
  for (const char* text : texts) {
    auto r = read_outbound_definition(yaml(text));
    ASSERT_FALSE(r) << text;
    EXPECT_THAT(r.error().message, HasSubstr("invalid type: an integer, expected a text")) << text;
    EXPECT_THAT(r.error().message, Not(HasSubstr("918273645"))) << text;
  }
}

TEST(OutboundProxy, ParseRefusesAnEntryWithoutATextName) {
  for (const char* text : {"{}", "type: direct", "name: 5\ntype: direct", "name: [a]\ntype: direct",
                           "name: ~\ntype: direct", "[name, a]"}) {
    auto r = parse_outbound_proxy(yaml(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), EngineError::InvalidConfig("missing field `name` in outbound proxy protocol")) << text;
  }
}

TEST(OutboundProxy, ParseNamesTheEntryAndItsPosition) {
  // As in a document: the entry's mapping starts at line 2, column 5.
  auto doc = yaml(
      "proxies:\n"
      "  - name: p1\n"
      "    type: ss\n"
      "    server: h\n"
      "    port: 1\n"
      "    password: hunter2-secret\n");
  const YamlValue& entry = doc.find("proxies")->items().at(0);
  auto r = parse_outbound_proxy(entry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EngineError::InvalidConfig(
                           "invalid config for p1 at line 2, column 5 while parsing p1: missing field `cipher`"));
  EXPECT_THAT(r.error().display(), Not(HasSubstr("hunter2")));

  // A wrong form is placed at the value itself.
  auto bad_port = yaml("name: p2\ntype: socks5\nserver: h\nport: '1080'\n");
  auto r2 = parse_outbound_proxy(bad_port);
  ASSERT_FALSE(r2);
  EXPECT_EQ(
      r2.error().text(),
      "invalid config for p2 at line 4, column 7 while parsing p2: port: invalid type: a text, expected an unsigned 16-bit integer");

  auto unknown = parse_outbound_proxy(yaml("name: p3\ntype: Direct"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(
      unknown.error().text(),
      "invalid config for p3 at line 2, column 7 while parsing p3: type: unknown variant `Direct`, expected one of `direct`, `reject`, `ss`, `socks5`, `anytls`, `trojan`, `vmess`, `vless`, `wireguard`, `tuic`, `hysteria2`");
}

TEST(OutboundProxy, ParseReturnsTheDefinition) {
  auto r = parse_outbound_proxy(yaml("name: hop\ntype: socks5\nserver: 10.0.0.1\nport: 1080\nusername: u"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type(), "socks5");
  EXPECT_EQ(r->name(), "hop");
  EXPECT_EQ(r_as<OutboundSocks5>(*r).common.server, "10.0.0.1");
}

}  // namespace
}  // namespace vexo::engine::lib
