#include "core/subscription/link_list.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/config/wg_keys_test_support.hpp"
#include "base/encoding/base64.hpp"
#include "core/subscription/entry_names.hpp"
#include "core/zavira_url_parser/share_link.hpp"

namespace vexo::core::subscription {
namespace {

std::string base64(std::string_view text, encoding::Base64Alphabet alphabet = encoding::Base64Alphabet::Standard,
                   bool pad = true) {
  return encoding::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), alphabet,
                                 pad);
}

std::string vmess_payload(std::string_view ps_member) {
  return "vmess://" +
         base64(fmt::format(
             R"({{"v":"2",{}"add":"vm.example","port":"443","id":"0f9d8a3e-6b7c-4d2e-9a1b-2c3d4e5f6a7b","aid":"0"}})",
             ps_member));
}

std::string wg_conf(std::string_view jc = "4") {
  using namespace config::test_keys;  // NOLINT: the fixture keys
  return fmt::format(
      "[Interface]\nPrivateKey = {}\nAddress = 10.8.0.2/32\nJc = {}\n\n# Frankfurt 2\n[Peer]\nPublicKey = {}\n"
      "Endpoint = vpn.example.net:51820\nAllowedIPs = 0.0.0.0/0\n",
      kPrivate, jc, kPublic);
}

std::string shown(const std::vector<SkippedEntry>& skipped) {
  std::string out;
  for (const SkippedEntry& entry : skipped) {
    out += fmt::format("{{{:?}, {:?}, {:?}, {:?}}}\n", entry.name, entry.message, entry.code, entry.subject);
  }
  return out;
}

constexpr std::string_view kUuid = "0f9d8a3e-6b7c-4d2e-9a1b-2c3d4e5f6a7b";

TEST(LinkDisplayName, FirstRuleThatGivesAName) {
  struct Case {
    std::string link;
    std::string name;
  };
  const Case cases[] = {
      // The VMess payload's "ps" comes first, even before a fragment.
      {vmess_payload(R"("ps":"  Tokyo 1 ",)") + "#fragment", "Tokyo 1"},
      {vmess_payload(R"("ps":"   ",)") + "#fragment", "fragment"},
      {vmess_payload(""), "vmess"},
      {"vmess://not-base64!#Osaka", "Osaka"},
      {fmt::format("vless://{}@de.example:443?security=tls#%F0%9F%87%A9%F0%9F%87%AA%20Berlin", kUuid),
       "\U0001F1E9\U0001F1EA Berlin"},
      {"  trojan://pass@tr.example:443#  Paris  \r\n", "Paris"},
      {"trojan://pass@tr.example:443#DE%20%40channel", "DE @channel"},
      // A blank fragment names nothing; the server part does.
      {"trojan://pass@tr.example:443/path?sni=x#   ", "tr.example:443"},
      {"ss://user:pa@ss@ss.example:8388?plugin=x", "ss.example:8388"},
      {"hy2://auth@[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"trojan://pass@localhost", "trojan"},
      {"socks5://gateway", "socks5"},
      {"just some words", ""},
      {"", ""},
      {"vpn://" + base64(wg_conf()), "Frankfurt 2"},
      {"vpn://" + base64(wg_conf()) + "#Own%20name", "Own name"},
      {"vpn://!!!", "vpn"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(link_display_name(c.link), c.name) << c.link;
  }
}

struct LinkListTest : testing::Test {
  static LinkListResult read(std::vector<std::string> lines) { return parse_uri_list(lines); }
};

TEST_F(LinkListTest, EntryCarriesLineNameConfigurationAndEndpointKey) {
  const std::string line = fmt::format("vless://{}@de.example:443?security=tls&sni=de.example#Berlin%201", kUuid);
  const LinkListResult result = read({line});
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_TRUE(result.skipped.empty());
  EXPECT_TRUE(result.notices.empty());
  const SubscriptionEntry& entry = result.entries.front();
  EXPECT_EQ(entry.link, line);
  EXPECT_EQ(entry.name, "Berlin 1");
  EXPECT_EQ(entry.proxy_yaml, zavira_url_parser::parse_share_link(line).value());
  EXPECT_EQ(entry.endpoint_key, single_proxy_endpoint_key(entry.proxy_yaml).value());
  EXPECT_EQ(entry.endpoint_key.size(), 32u);

  // The fragment is only a name: the same server keeps its key.
  const LinkListResult renamed = read(
      {fmt::format("vless://{}@de.example:443?security=tls&sni=de.example#Other", kUuid)});
  ASSERT_EQ(renamed.entries.size(), 1u);
  EXPECT_EQ(renamed.entries.front().endpoint_key, entry.endpoint_key);
  const LinkListResult other_port = read(
      {fmt::format("vless://{}@de.example:8443?security=tls&sni=de.example#Berlin%201", kUuid)});
  ASSERT_EQ(other_port.entries.size(), 1u);
  EXPECT_NE(other_port.entries.front().endpoint_key, entry.endpoint_key);
}

TEST_F(LinkListTest, RefusalsAndDroppedLines) {
  const std::string long_name(70, 'n');
  const std::string long_scheme(70, 's');
  const LinkListResult result = read({
      "socks5://user@gw.example:1080#Gateway",
      long_scheme + "://x.example#" + long_name,
      "VLESS://u@x.example:443",
      "not a link at all",
      "vless://@x.example:443#No%20user",
      "vpn://" + base64(wg_conf("-1")),
      "trojan://pass@stub.example:443?sni=fake_ip_for_sub_link#Stub",
      "ss://not-even-parsed?sni=fake_ip_for_sub_link#Stub%202",
      "trojan://pass@tr.example:443#%E5%89%A9%E4%BD%99%E6%B5%81%E9%87%8F%EF%BC%9A10GB",
      "trojan://pass@127.0.0.1:443#Looks%20fine",
  });
  EXPECT_TRUE(result.entries.empty());
  const std::vector<SkippedEntry> expected{
      {"Gateway", "unsupported scheme: socks5", "unsupported_scheme", "socks5"},
      {std::string(60, 'n'), "unsupported scheme: " + long_scheme, "unsupported_scheme", std::string(60, 's')},
      {"x.example:443", "unsupported scheme: VLESS", "unsupported_scheme", "VLESS"},
      {"", "unsupported scheme: ?", "unsupported_scheme", "?"},
      {"No user", "parse: " + zavira_url_parser::parse_share_link("vless://@x.example:443").error().text(), "parse",
       ""},
      {"Frankfurt 2",
       "parse: " + zavira_url_parser::parse_share_link("vpn://" + base64(wg_conf("-1"))).error().display(), "parse",
       ""},
  };
  EXPECT_EQ(result.skipped, expected) << shown(result.skipped);
  EXPECT_TRUE(result.skipped[4].message.starts_with("parse: vless: ")) << result.skipped[4].message;
  EXPECT_TRUE(result.skipped[5].message.starts_with("parse: Invalid .conf at line 4: ")) << result.skipped[5].message;
  const std::vector<std::string> notices{"Stub", "Stub 2", "剩余流量：10GB", "Looks fine"};
  EXPECT_EQ(result.notices, notices);
}

TEST_F(LinkListTest, EveryShareLinkSchemeIsTried) {
  using namespace config::test_keys;  // NOLINT: the fixture keys
  const std::string wg = fmt::format("{}@198.51.100.7:51820?publickey={}&address=10.8.0.2/32", kPrivateInLink,
                                     "uKC%2B1h%2BMr6bOmiChZRmMgYirBViKHyvtY18L9dLJulQ%3D");
  const LinkListResult result = read({
      fmt::format("vless://{}@a.example:443?security=tls#a", kUuid),
      vmess_payload(R"("ps":"b",)"),
      "ss://" + base64("aes-256-gcm:secret") + "@c.example:8388#c",
      "trojan://pass@d.example:443#d",
      "hysteria2://pass@e.example:443#e",
      "hy2://pass@f.example:443#f",
      fmt::format("tuic://{}:pass@g.example:443#g", kUuid),
      "wireguard://" + wg + "#h",
      "wg://" + wg + "#i",
      "vpn://" + base64(wg_conf()),
  });
  EXPECT_TRUE(result.skipped.empty()) << (result.skipped.empty() ? "" : result.skipped.front().message);
  std::vector<std::string> names;
  for (const SubscriptionEntry& entry : result.entries) {
    names.push_back(entry.name);
    // The key comes from the proxy as built; it must be the key of the
    // configuration as written.
    EXPECT_EQ(entry.endpoint_key, single_proxy_endpoint_key(entry.proxy_yaml)) << entry.name;
    EXPECT_EQ(entry.proxy_yaml, zavira_url_parser::parse_share_link(entry.link).value_or("")) << entry.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "Frankfurt 2"}));
}

}  // namespace
}  // namespace vexo::core::subscription
