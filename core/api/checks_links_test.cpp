#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bridge/api_impl_checks.hpp"
#include "core/bridge/wire.hpp"
#include "base/encoding/base64.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::bridge::api {
namespace {

constexpr std::string_view kUuid = "0f9d8a3e-6b7c-4d2e-9a1b-2c3d4e5f6a7b";
constexpr std::string_view kMtprotoSecret = "dd00112233445566778899aabbccddeeff";
constexpr std::string_view kPrivate = "cHJpdmF0ZWtleXByaXZhdGVrZXlwcml2YXRla2V5MDA=";
constexpr std::string_view kPublic = "cHVibGlja2V5cHVibGlja2V5cHVibGlja2V5cHViMDA=";

std::string base64(std::string_view text) {
  return encoding::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(ParseProtocolUrl, ProxyAndName) {
  const auto parsed = Impl<id::parse_protocol_url>::call("trojan://pass@trojan.example:443?sni=trojan.example#My%20T ");
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(parsed->name, "My T");
  EXPECT_NE(parsed->proxy.find("trojan.example"), std::string::npos);
  EXPECT_NE(parsed->proxy.find("proxies:"), std::string::npos);

  // A VMess link's name comes from its JSON payload, even with a fragment.
  const std::string payload = R"({"v":"2","ps":"from-json","add":"vm.example","port":"443","id":")" +
                              std::string(kUuid) + R"(","aid":"0"})";
  const auto vmess = Impl<id::parse_protocol_url>::call("vmess://" + base64(payload) + "#from-fragment");
  ASSERT_TRUE(vmess) << vmess.error().display();
  EXPECT_EQ(vmess->name, "from-json");
}

TEST(ParseProtocolUrl, RefusedLinks) {
  for (const char* link : {"unknown://x", "vless://", ""}) {
    const auto parsed = Impl<id::parse_protocol_url>::call(link);
    ASSERT_FALSE(parsed) << link;
    EXPECT_EQ(parsed.error().kind(), core::records::WgErrorKind::ProtocolUrlParse) << link;
  }
}

std::string conf_with(std::string_view keepalive_line) {
  return "[Interface]\nPrivateKey = " + std::string(kPrivate) +
         "\nAddress = 10.8.0.2/32, fd00::2/128\nDNS = 1.1.1.1, , 9.9.9.9\n[Peer]\nPublicKey = " + std::string(kPublic) +
         "\nEndpoint = vpn.example.net:51820\nAllowedIPs = 0.0.0.0/0, ::/0\n" + std::string(keepalive_line);
}

TEST(ParseWgConf, Fields) {
  const auto info = Impl<id::parse_wg_conf>::call(conf_with("PersistentKeepalive = 25\n"));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(*info, (WgConfInfo{.private_key = std::string(kPrivate),
                               .public_key = std::string(kPublic),
                               .endpoint = "vpn.example.net:51820",
                               .persistent_keepalive = 25,
                               .allowed_ips = {"0.0.0.0/0", "::/0"},
                               .address = "10.8.0.2/32",
                               .dns = {"1.1.1.1", "9.9.9.9"}}));
  for (const char* off : {"PersistentKeepalive = off\n", ""}) {
    const auto without = Impl<id::parse_wg_conf>::call(conf_with(off));
    ASSERT_TRUE(without) << off;
    EXPECT_EQ(without->persistent_keepalive, std::nullopt) << off;
  }
}

TEST(ParseWgConf, ReaderFaults) {
  const auto missing = Impl<id::parse_wg_conf>::call("[Interface]\nAddress = 10.0.0.2/32\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), core::records::WgErrorKind::InvalidConf);
  const auto outside = Impl<id::parse_wg_conf>::call("PrivateKey = x\n");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "key outside of any section");
}

TEST(ParseTelegramProxyLink, Answers) {
  const auto mtproto = Impl<id::parse_telegram_proxy_link>::call(
      "  tg://proxy?server=tg.example&port=443&secret=" + std::string(kMtprotoSecret) + "#Fast  ");
  ASSERT_TRUE(mtproto && *mtproto);
  EXPECT_EQ((*mtproto)->kind, TelegramProxyKind::mtproto);
  EXPECT_EQ((*mtproto)->server, "tg.example");
  EXPECT_EQ((*mtproto)->port, 443);
  EXPECT_EQ((*mtproto)->name, "Fast");
  EXPECT_NE((*mtproto)->link.find(std::string(kMtprotoSecret)), std::string::npos) << (*mtproto)->link;

  const auto socks = Impl<id::parse_telegram_proxy_link>::call(
      "https://t.me/socks?server=s.example&port=1080&user=u&pass=p%40ss");
  ASSERT_TRUE(socks && *socks);
  EXPECT_EQ((*socks)->kind, TelegramProxyKind::socks);
  EXPECT_TRUE((*socks)->link.starts_with("tg://socks?")) << (*socks)->link;
  const auto no_pass = Impl<id::parse_telegram_proxy_link>::call("tg://socks?server=s.example&port=1080");
  ASSERT_TRUE(no_pass && *no_pass);
  EXPECT_EQ((*no_pass)->link.find("pass="), std::string::npos) << (*no_pass)->link;

  // Two links on two lines are no link; neither is a share link.
  const std::string one = "tg://proxy?server=a.example&port=1&secret=" + std::string(kMtprotoSecret);
  for (const std::string& text : {one + "\n" + one, std::string("vless://x@y.example:443"), std::string()}) {
    const auto none = Impl<id::parse_telegram_proxy_link>::call(text);
    ASSERT_TRUE(none) << text;
    EXPECT_EQ(*none, std::nullopt) << text;
  }

  const auto bad = Impl<id::parse_telegram_proxy_link>::call("tg://proxy?server=a.example&port=0&secret=x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), core::records::WgErrorKind::ProtocolUrlParse);
  EXPECT_EQ(bad.error().text(), "bad port");
}

TEST(ValidateClashYaml, NamesRulesAndPort) {
  const std::string one_proxy =
      "mixed-port: 7890\n"
      "proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1080}\n"
      "rules:\n  - DOMAIN,x.example,a\n  - MATCH,DIRECT\n";
  const auto checked = Impl<id::validate_clash_yaml>::call(one_proxy);
  ASSERT_TRUE(checked) << checked.error().display();
  EXPECT_EQ(*checked, (ClashYamlValidation{{"DIRECT", "REJECT", "a"}, 2, 7890}));

  std::string four = "proxies:\n";
  for (const char* name : {"a", "b", "c", "d"}) {
    four += std::string("  - {name: ") + name + ", type: socks5, server: 127.0.0.1, port: 1080}\n";
  }
  four += "proxy-groups:\n  - {name: g, type: select, proxies: [a, b, c, d]}\nrules:\n  - MATCH,g\n";
  const auto five = Impl<id::validate_clash_yaml>::call(four);
  ASSERT_TRUE(five) << five.error().display();
  EXPECT_EQ(five->outbound_names, (std::vector<std::string>{"DIRECT", "REJECT", "a", "b", "c"}));
  EXPECT_EQ(five->rule_count, 1u);
  EXPECT_EQ(five->mixed_port, std::nullopt);

  // DIRECT is an outbound without any proxy of that name.
  const auto direct = Impl<id::validate_clash_yaml>::call("rules:\n  - MATCH,DIRECT\n");
  ASSERT_TRUE(direct) << direct.error().display();
  EXPECT_EQ(*direct, (ClashYamlValidation{{"DIRECT", "REJECT"}, 1, std::nullopt}));
}

TEST(ValidateClashYaml, Refusals) {
  for (const char* yaml : {"proxies: [unclosed\n", "rules:\n  - MATCH,nowhere\n", "mixed-port: high\n"}) {
    const auto checked = Impl<id::validate_clash_yaml>::call(yaml);
    ASSERT_FALSE(checked) << yaml;
    EXPECT_EQ(checked.error().kind(), core::records::WgErrorKind::Clash) << yaml;
    EXPECT_TRUE(checked.error().text().starts_with("config parse: ")) << checked.error().text();
  }
}

template <class T>
Bytes wire_bytes(const T& value) {
  WireWriter w;
  wire_write(w, value);
  return w.take();
}

TEST(ChecksWireLayout, FieldsInOrder) {
  using engine::test_support::hex;
  // kind as i32, server, port in two bytes, name, link.
  EXPECT_EQ(wire_bytes(TelegramProxyLink{TelegramProxyKind::socks, "s", 1080, "n", ""}),
            hex("01000000 01000000 73 3804 01000000 6e 00000000"));
  // Six presence flags, the first one followed by its text.
  EXPECT_EQ(wire_bytes(ConnectionShape{.protocol = "wg"}), hex("01 02000000 7767 00 00 00 00 00"));
  EXPECT_EQ(wire_bytes(ClashYamlValidation{{"a"}, 2, 7890}), hex("01000000 01000000 61 0200000000000000 01 d21e"));
  EXPECT_EQ(wire_bytes(RedactionTarget{"v", "k"}), hex("01000000 76 01000000 6b"));
}

}  // namespace
}  // namespace vexo::bridge::api
