#include "engine/proxy/wg/wireguard_setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding/base64.hpp"
#include "base/encoding/hex.hpp"
#include "base/log/log.hpp"

namespace vexo::engine::proxy::wg {
namespace {

using ::testing::HasSubstr;

noise::Key sample_key(std::uint8_t seed) {
  noise::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

std::string b64(const noise::Key& k, bool pad = true) {
  return encoding::base64_encode(k, encoding::Base64Alphabet::Standard, pad);
}

TEST(WireguardSetup, KeyTexts) {
  const noise::Key key = sample_key(3);
  const std::string hex = encoding::hex_encode(key);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bad_b64 = b64(key);
  bad_b64[5] = '-';  // of the URL-safe alphabet, not the standard one
  std::string bad_hex = hex;
  bad_hex[10] = 'g';
  struct Case {
    std::string text;
    std::optional<noise::Key> key;
    const char* error;
  };
  const Case cases[] = {
      {b64(key), key, nullptr},
      {b64(key, false), key, nullptr},
      {hex, key, nullptr},
      {upper, key, nullptr},
      {bad_b64, std::nullopt, "Illegal character in key"},
      {bad_hex, std::nullopt, "Illegal character in key"},
      {b64(key) + "=", std::nullopt, "Illegal key size"},
      {"", std::nullopt, "Illegal key size"},
      // 44 characters that decode, but to 31 bytes.
      {std::string(40, 'A') + "AA==", std::nullopt, "Illegal character in key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_wireguard_key(c.text);
    if (c.key) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.key);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(WireguardSetup, KeepaliveRanges) {
  using R = noise::TimerRange;
  struct Case {
    std::optional<std::string> text;
    std::optional<R> range;
  };
  const Case cases[] = {
      {std::nullopt, R{20, 30}}, {"", R{20, 30}},         {"  ", R{20, 30}}, {"junk", R{20, 30}},  {"9-3", R{20, 30}},
      {"0", std::nullopt},       {" 0-0 ", std::nullopt}, {"25", R{25, 25}}, {"10-15", R{10, 15}}, {"0-5", R{0, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(wireguard_keepalive_range(c.text), c.range) << c.text.value_or("(absent)");
}

TEST(WireguardSetup, ResolversOfTheTunnel) {
  log::CaptureSink capture;
  const std::vector<std::string> entries = {"192.0.2.1",   "198.51.100.2:5353", "[2001:db8::1]:53", "dns.example",
                                            "2001:db8::2", "192.0.2.9:99999",   "[192.0.2.3]:53"};
  auto v4_only = zavira_dns_servers(entries, false);
  ASSERT_EQ(v4_only.size(), 2u);
  EXPECT_EQ(session::to_string(v4_only[0]), "192.0.2.1:53");
  EXPECT_EQ(session::to_string(v4_only[1]), "198.51.100.2:5353");
  EXPECT_TRUE(capture.contains("l3 tunnel dns: skipping [2001:db8::1]:53: the tunnel has no IPv6 address"));
  EXPECT_TRUE(capture.contains("l3 tunnel dns: skipping dns.example: not a resolver address"));
  EXPECT_TRUE(capture.contains("l3 tunnel dns: skipping 192.0.2.9:99999: not a resolver address"));
  EXPECT_TRUE(capture.contains("l3 tunnel dns: skipping [192.0.2.3]:53: not a resolver address"));

  auto both = zavira_dns_servers(entries, true);
  ASSERT_EQ(both.size(), 4u);
  EXPECT_EQ(session::to_string(both[2]), "[2001:db8::1]:53");
  EXPECT_EQ(session::to_string(both[3]), "[2001:db8::2]:53");
}

OutboundWireguard record() {
  OutboundWireguard wg;
  wg.common.name = "wg";
  wg.private_key = b64(sample_key(1));
  wg.public_key = b64(sample_key(2));
  wg.ip = "10.0.0.2/32";
  return wg;
}

TEST(WireguardSetup, TunnelConfigFromTheRecord) {
  auto wg = record();
  wg.pre_shared_key = encoding::hex_encode(sample_key(9));
  wg.reserved_bits = std::vector<std::uint8_t>{1, 2, 3, 4};
  wg.allowed_ips = std::vector<std::string>{"0.0.0.0/0", "::/0"};
  wg.dns = std::vector<std::string>{"10.0.0.1"};
  wg.mtu = 1380;
  auto config = wireguard_tunnel_config(wg);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->peer_public_key, sample_key(2));
  EXPECT_EQ(config->own_public_key, noise::x25519_public_key(sample_key(1)));
  ASSERT_TRUE(config->preshared_key);
  EXPECT_EQ(config->preshared_key->bytes, sample_key(9));
  EXPECT_EQ(config->reserved, (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(config->allowed_ips.size(), 2u);
  EXPECT_EQ(config->persistent_keepalive, (noise::TimerRange{20, 30}));
  EXPECT_TRUE(config->dns_servers.empty()) << "remote-dns-resolve is off";
  EXPECT_FALSE(config->options || config->amnezia);
  EXPECT_EQ(config->mtu, 1380);

  wg.remote_dns_resolve = true;
  wg.reserved_bits = std::vector<std::uint8_t>{1, 2};
  wg.amnezia_wg_option = AmneziaWgOption{};
  wg.amnezia_wg_option->rekey_timeout = "2-4";
  config = wireguard_tunnel_config(wg);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->dns_servers.size(), 1u);
  EXPECT_EQ(config->reserved, (std::array<std::uint8_t, 3>{0, 0, 0})) << "fewer than three give zeros";
  ASSERT_TRUE(config->options && config->amnezia);
  EXPECT_EQ(config->options->rekey_timeout, (noise::TimerRange{2, 4}));
  EXPECT_EQ(config->options->mtu, 1380u);
}

TEST(WireguardSetup, RefusalsOfTheSetUp) {
  struct Case {
    const char* name;
    void (*change)(OutboundWireguard&);
    const char* error;
  };
  const Case cases[] = {
      {"private key", [](OutboundWireguard& w) { w.private_key = "short"; }, "Illegal key size"},
      {"public key", [](OutboundWireguard& w) { w.public_key = std::string(64, 'x'); }, "Illegal character in key"},
      {"preshared key", [](OutboundWireguard& w) { w.pre_shared_key = "x"; }, "Illegal key size"},
      {"allowed network", [](OutboundWireguard& w) { w.allowed_ips = std::vector<std::string>{"10.0.0.0/33"}; },
       "invalid"},
      {"ipv6 that is no address", [](OutboundWireguard& w) { w.ipv6 = "nonsense"; }, "invalid ipv6 address: "},
      {"ipv4 given as ipv6", [](OutboundWireguard& w) { w.ipv6 = "10.0.0.3/32"; },
       "invalid ip address: put an v6 address here"},
      {"amnezia",
       [](OutboundWireguard& w) {
         w.amnezia_wg_option = AmneziaWgOption{};
         w.amnezia_wg_option->random_trailers = true;
       },
       "AmneziaWG config: random-trailers needs H1-H4 set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wg = record();
    c.change(wg);
    auto config = wireguard_tunnel_config(wg);
    ASSERT_FALSE(config);
    EXPECT_THAT(config.error(), HasSubstr(c.error));
    EXPECT_EQ(config.error().find(wg.private_key), std::string::npos) << "no key text in the refusal";
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::wg
