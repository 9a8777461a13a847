#include "engine/schema/inbound_definition.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "engine/lib/protocols.hpp"
#include "engine/proxy/http/http_protocol.hpp"
#include "engine/proxy/shadowsocks/shadowsocks_protocol.hpp"

namespace vexo::engine::lib {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace schema;  // NOLINT
using proxy::shadowsocks::InboundShadowsocks;
using session::BindAddress;

// The listeners are read through the kinds the engine registers.
const bool kRegistered = (register_protocols(), true);

YamlValue parse_ok(std::string_view text) {
  auto v = parse_yaml(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : format_read_error(v.error()));
  if (!v) return {};
  auto merged = expand_merge_keys(*v);
  EXPECT_TRUE(merged.has_value());
  return std::move(*v);
}

InboundOpts listener_ok(std::string_view yaml) {
  auto opts = parse_inbound_listener(parse_ok(yaml));
  EXPECT_TRUE(opts.has_value()) << yaml << ": " << (opts ? "" : opts.error().display());
  return opts ? std::move(*opts) : InboundOpts(proxy::http::InboundHttp{});
}

TEST(Listener, ReadsEveryKindWithDefaultsAndAliases) {
  struct Case {
    std::string yaml;
    InboundKind kind;
    std::string debug;
  };
  const Case cases[] = {
      // "udp" is no key of http: ignored.
      {"{name: h, type: http, listen: '*', port: 7890, udp: false}", InboundKind::Http,
       R"(http { name: "h", listen: 0.0.0.0, allow-lan: false, port: 7890, fw-mark: none })"},
      {"{name: s, type: socks, listen: 127.0.0.1, port: 1080}", InboundKind::Socks,
       R"(socks { name: "s", listen: 127.0.0.1, allow-lan: false, port: 1080, fw-mark: none, udp: true })"},
      {"{name: m, type: mixed, listen: '::', port: 0, allow-lan: true, fw-mark: 4294967295, udp: false}",
       InboundKind::Mixed,
       R"(mixed { name: "m", listen: ::, allow-lan: true, port: 0, fw-mark: 4294967295, udp: false })"},
      {"{name: t, type: tunnel, listen: localhost, port: 5353, network: [tcp, udp], target: '1.1.1.1:53'}",
       InboundKind::Tunnel,
       R"(tunnel { name: "t", listen: 127.0.0.1, allow-lan: false, port: 5353, fw-mark: none, network: ["tcp", "udp"], target: "1.1.1.1:53" })"},
      // The older kind name reads as the same kind and is shown as "tunnel".
      {"{name: t, type: zavira, listen: localhost, port: 5353, network: [udp], target: '1.1.1.1:53'}",
       InboundKind::Tunnel,
       R"(tunnel { name: "t", listen: 127.0.0.1, allow-lan: false, port: 5353, fw-mark: none, network: ["udp"], target: "1.1.1.1:53" })"},
      {"{name: ss, type: shadowsocks, listen: 0.0.0.0, port: 8388, cipher: aes-256-gcm, password: pw}",
       InboundKind::Shadowsocks,
       R"(shadowsocks { name: "ss", listen: 0.0.0.0, allow-lan: false, port: 8388, fw-mark: none, udp: true, cipher: "aes-256-gcm", password: ***, users: [] })"},
      {"{name: ss, type: shadowsocks, listen: 0.0.0.0, port: 8388, cipher: c, password: pw, "
       "users: [{name: a, password: pa}, [b, pb]]}",
       InboundKind::Shadowsocks,
       R"(shadowsocks { name: "ss", listen: 0.0.0.0, allow-lan: false, port: 8388, fw-mark: none, udp: true, cipher: "c", password: ***, users: [{ name: "a", password: *** }, { name: "b", password: *** }] })"},
      {"{name: at, type: anytls, listen: 0.0.0.0, port: 443, password: pw, certificate: ./c.pem, "
       "private-key: ./k.pem, fallback: '127.0.0.1:80'}",
       InboundKind::Anytls,
       R"(anytls { name: "at", listen: 0.0.0.0, allow-lan: false, port: 443, fw-mark: none, password: ***, certificate: "./c.pem", private-key: ***, users: [], fallback: "127.0.0.1:80" })"},
      {"{name: at, type: anytls, listen: 0.0.0.0, port: 443, password: pw}", InboundKind::Anytls,
       R"(anytls { name: "at", listen: 0.0.0.0, allow-lan: false, port: 443, fw-mark: none, password: ***, certificate: none, private-key: none, users: [], fallback: none })"},
  };
  for (const auto& c : cases) {
    auto opts = listener_ok(c.yaml);
    EXPECT_EQ(opts.kind(), c.kind) << c.yaml;
    EXPECT_EQ(debug_string(opts), c.debug) << c.yaml;
  }
  EXPECT_EQ(inbound_kind_text(InboundKind::Tunnel), "tunnel");
}

TEST(Listener, UsersInBothForms) {
  auto opts = listener_ok(
      "name: ss\ntype: shadowsocks\nlisten: 0.0.0.0\nport: 8388\ncipher: c\npassword: p\n"
      "users:\n  - {name: a, password: pa}\n  - [b, pb]\n");
  ASSERT_NE(opts.as<InboundShadowsocks>(), nullptr);
  const auto& ss = *opts.as<InboundShadowsocks>();
  EXPECT_EQ(ss.users, (std::vector<InboundUser>{{"a", "pa"}, {"b", "pb"}}));
}

TEST(Listener, DebugFormNeverShowsSecrets) {
  auto ss = listener_ok(
      "{name: ss, type: shadowsocks, listen: 0.0.0.0, port: 1, cipher: c, password: secret-one, "
      "users: [[u, secret-two]]}");
  auto at = listener_ok(
      "{name: at, type: anytls, listen: 0.0.0.0, port: 2, password: secret-three, "
      "certificate: \"-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n"
      "-----BEGIN PRIVATE KEY-----\\nsecret-four\\n\", private-key: secret-five, users: [[v, secret-six]]}");
  for (const auto& text : {debug_string(ss), debug_string(at)}) {
    EXPECT_THAT(text, Not(HasSubstr("secret"))) << text;
  }
  EXPECT_THAT(debug_string(at), HasSubstr("certificate: <inline PEM>"));
}

TEST(Listener, ReaderErrorsNameTheKey) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  const Case cases[] = {
      {"{name: h, type: http, port: 1}", "missing field `listen`"},
      {"{name: h, type: http, listen: '*'}", "missing field `port`"},
      // Unlike the top-level port keys, a listener port is a number only.
      {"{name: h, type: http, listen: '*', port: '7890'}", "port: "},
      {"{name: h, type: http, listen: '*', port: 65536}", "port: "},
      {"{name: h, type: http, listen: '[::1]', port: 1}", "Invalid BindAddress value [::1]"},
      {"{name: h, type: http, listen: '*', port: 1, fw-mark: -1}", "fw-mark: "},
      {"{name: h, type: http, listen: '*', port: 1, allow-lan: yes}", "allow-lan: "},
      {"{name: h, listen: '*', port: 1}", "missing field `type`"},
      {"{name: h, type: Tunnel, listen: '*', port: 1}",
       "unknown variant `Tunnel`, expected one of `http`, `socks`, `mixed`, `tunnel`, `shadowsocks`, `anytls`"},
      {"{name: t, type: tunnel, listen: '*', port: 1, network: [tcp]}", "missing field `target`"},
      {"{name: t, type: tunnel, listen: '*', port: 1, network: tcp, target: x}", "network: "},
      {"{name: s, type: shadowsocks, listen: '*', port: 1, password: p}", "missing field `cipher`"},
      {"{name: s, type: shadowsocks, listen: '*', port: 1, cipher: c, password: p, users: [{name: a}]}",
       "missing field `password`"},
      {"{name: s, type: shadowsocks, listen: '*', port: 1, cipher: c, password: p, users: [[a]]}", "`password`"},
      {"{name: s, type: shadowsocks, listen: '*', port: 1, cipher: c, password: p, users: [[a, b, c]]}",
       "invalid length 3"},
      {"{name: s, type: anytls, listen: '*', port: 1}", "missing field `password`"},
      {"{name: s, type: socks, listen: '*', port: 1, udp: 1}", "udp: "},
  };
  for (const auto& c : cases) {
    auto opts = read_inbound_opts(parse_ok(c.yaml));
    ASSERT_FALSE(opts.has_value()) << c.yaml;
    EXPECT_THAT(opts.error().message, HasSubstr(c.message)) << c.yaml;
  }
}

TEST(Listener, ConversionReaderTexts) {
  struct Case {
    std::string yaml;
    std::string text;
  };
  const Case cases[] = {
      {"{type: http, listen: '*', port: 1}", "missing field `name` in inbound listener"},
      {"{name: 7, type: http, listen: '*', port: 1}", "missing field `name` in inbound listener"},
      {"name: h\ntype: http\nlisten: '*'\nport: '1'\n",
       "invalid config for h at line 4, column 7 while parsing h: port: invalid type: a text, expected an unsigned 16-bit integer"},
  };
  for (const auto& c : cases) {
    auto opts = parse_inbound_listener(parse_ok(c.yaml));
    ASSERT_FALSE(opts.has_value()) << c.yaml;
    EXPECT_EQ(opts.error(), EngineError::InvalidConfig(c.text)) << c.yaml;
  }
}

TEST(Listener, EqualityLeavesOutUsersOnly) {
  const std::string ss = "{name: ss, type: shadowsocks, listen: 0.0.0.0, port: 1, cipher: c, password: p";
  const std::string at = "{name: at, type: anytls, listen: 0.0.0.0, port: 2, password: p";
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {ss + ", users: [[a, x1]]}", ss + ", users: [[b, x2], [c, x3]]}", true},
      {at + ", users: [[a, x1]]}", at + "}", true},
      {ss + "}", ss + ", udp: false}", false},
      {ss + "}", "{name: ss, type: shadowsocks, listen: 0.0.0.0, port: 1, cipher: c, password: q}", false},
      {at + "}", at + ", fallback: x}", false},
      {at + "}", at + ", private-key: k}", false},
      {"{name: a, type: http, listen: '*', port: 1}", "{name: b, type: http, listen: '*', port: 1}", false},
      {"{name: a, type: http, listen: '*', port: 1}", "{name: a, type: http, listen: '::', port: 1}", false},
      {"{name: a, type: http, listen: '*', port: 1}", "{name: a, type: http, listen: '*', port: 1, fw-mark: 0}", false},
      {"{name: a, type: socks, listen: '*', port: 1}", "{name: a, type: mixed, listen: '*', port: 1}", false},
      {"{name: t, type: tunnel, listen: '*', port: 1, network: [tcp], target: x}",
       "{name: t, type: zavira, listen: '*', port: 1, network: [tcp], target: x}", true},
      {"{name: t, type: tunnel, listen: '*', port: 1, network: [tcp], target: x}",
       "{name: t, type: tunnel, listen: '*', port: 1, network: [udp], target: x}", false},
  };
  for (const auto& c : cases) {
    auto a = listener_ok(c.a);
    auto b = listener_ok(c.b);
    EXPECT_EQ(a == b, c.equal) << c.a << " vs " << c.b;
    if (c.equal) {
      EXPECT_EQ(hash_value(a), hash_value(b)) << c.a;
    }
  }
}

TEST(Listener, SetDropsDuplicatesAndPortListenersMeetEntries) {
  std::unordered_set<InboundOpts> set;
  set.insert(listener_ok("{name: ss, type: shadowsocks, listen: 0.0.0.0, port: 1, cipher: c, password: p}"));
  EXPECT_FALSE(set.insert(listener_ok("{name: ss, type: shadowsocks, listen: 0.0.0.0, port: 1, cipher: c, "
                                      "password: p, users: [[a, b]]}"))
                   .second);

  // "port: 7890" implies the listener that this entry spells out.
  auto http = port_listener(InboundKind::Http, 7890, BindAddress::any_v4(), false, std::nullopt);
  ASSERT_TRUE(http.has_value());
  EXPECT_TRUE(set.insert(listener_ok("{name: HTTP-IN, type: http, listen: '*', port: 7890}")).second);
  EXPECT_FALSE(set.insert(*http).second);

  auto socks = port_listener(InboundKind::Socks, 7891, BindAddress::localhost(), true, 9u);
  ASSERT_TRUE(socks.has_value());
  EXPECT_EQ(debug_string(*socks),
            R"(socks { name: "SOCKS-IN", listen: 127.0.0.1, allow-lan: true, port: 7891, fw-mark: 9, udp: true })");
  EXPECT_EQ(port_listener(InboundKind::Mixed, 1, BindAddress::any_v4(), false, {})->common().name, "MIXED-IN");
  EXPECT_EQ(port_listener(InboundKind::Tunnel, 1, BindAddress::any_v4(), false, {}), std::nullopt);
}

}  // namespace
}  // namespace vexo::engine::lib
