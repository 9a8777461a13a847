#include "engine/proxy/wg/wireguard_protocol.hpp"
#include "engine/testing/yaml_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vexo::engine::proxy::wg {
namespace {

using namespace schema;  // NOLINT
using ::testing::HasSubstr;
using ::testing::Not;

using test_support::yaml;

constexpr std::string_view kMinimal =
    "type: wireguard\nname: wg\nserver: 203.0.113.5\nport: 51820\n"
    "private-key: cHJpdmF0ZQ==\npublic-key: cHVibGlj\nip: 10.0.0.2/32\n";

std::string entry(std::string_view extra) { return std::string(kMinimal) + std::string(extra); }

ReadResult<AmneziaWgOption> awg(std::string_view text) { return read_amnezia_wg_option(yaml(text)); }

TEST(Wireguard, MinimalEntryLoads) {
  register_protocol();
  auto r = read_outbound_definition(yaml(kMinimal));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_NE(r->as<OutboundWireguard>(), nullptr);
  const auto& wg = *r->as<OutboundWireguard>();
  EXPECT_EQ(r->name(), "wg");
  EXPECT_EQ(wg.common.server, "203.0.113.5");
  EXPECT_EQ(wg.common.port, 51820);
  EXPECT_EQ(wg.private_key, "cHJpdmF0ZQ==");
  EXPECT_EQ(wg.public_key, "cHVibGlj");
  EXPECT_EQ(wg.ip, "10.0.0.2/32");
  EXPECT_FALSE(wg.pre_shared_key || wg.mtu || wg.udp || wg.ipv6 || wg.remote_dns_resolve || wg.dns || wg.allowed_ips ||
               wg.reserved_bits || wg.persistent_keepalive || wg.amnezia_wg_option);
}

TEST(Wireguard, AllKeysAndForms) {
  auto r = read_outbound_wireguard(yaml(
      entry("preshared-key: cHNr\nmtu: 1280\nudp: true\nipv6: fd00::2/128\nremote-dns-resolve: true\n"
            "dns: [1.1.1.1]\nallowed-ips: ['0.0.0.0/0', '::/0']\nreserved-bits: [1, 2, 3]\npersistent-keepalive: 25\n"
            "unknown-key: ignored\nconnect-via: hop\n")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->pre_shared_key, "cHNr");
  EXPECT_EQ(r->mtu, 1280);
  EXPECT_EQ(r->udp, true);
  EXPECT_EQ(r->ipv6, "fd00::2/128");
  EXPECT_EQ(r->dns, (std::vector<std::string>{"1.1.1.1"}));
  EXPECT_EQ(r->allowed_ips->size(), 2u);
  EXPECT_EQ(r->reserved_bits, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(r->persistent_keepalive, "25");
  EXPECT_EQ(r->common.connect_via, "hop");

  auto text_keepalive = read_outbound_wireguard(yaml(entry("persistent-keepalive: '25'\namnezia-wg-option: ~")));
  ASSERT_TRUE(text_keepalive);
  EXPECT_EQ(text_keepalive->persistent_keepalive, "25");
  EXPECT_FALSE(text_keepalive->amnezia_wg_option);
}

struct Refusal {
  const char* what;
  std::string text;
  const char* message;
};

TEST(Wireguard, EntryRefusals) {
  const Refusal cases[] = {
      {"no private-key", "name: w\nserver: h\nport: 1\npublic-key: k\nip: 10.0.0.2/32", "missing field `private-key`"},
      {"no public-key", "name: w\nserver: h\nport: 1\nprivate-key: k\nip: 10.0.0.2/32", "missing field `public-key`"},
      {"no ip", "name: w\nserver: h\nport: 1\nprivate-key: k\npublic-key: k", "missing field `ip`"},
      {"no server", "name: w\nport: 1\nprivate-key: k\npublic-key: k\nip: 10.0.0.2/32", "missing field `server`"},
      {"both pre-shared keys", entry("pre-shared-key: a\npreshared-key: b"), "duplicate field `pre-shared-key`"},
      {"quoted mtu", entry("mtu: '1280'"), "mtu: invalid type"},
      {"mtu too large", entry("mtu: 65536"), "mtu:"},
      {"ip a number", "name: w\nserver: h\nport: 1\nprivate-key: k\npublic-key: k\nip: 10", "ip: invalid type"},
      {"dns one text", entry("dns: 1.1.1.1"), "dns: invalid type"},
      {"reserved 256", entry("reserved-bits: [1, 256]"), "reserved-bits[1]"},
      {"reserved one text", entry("reserved-bits: '1,2,3'"), "reserved-bits: invalid type"},
      {"keepalive negative", entry("persistent-keepalive: -1"), "persistent-keepalive"},
      {"keepalive fraction", entry("persistent-keepalive: 2.5"), "persistent-keepalive"},
      {"udp as text", entry("udp: 'true'"), "udp: invalid type"},
      {"amnezia junk key", entry("amnezia-wg-option: {jc: 4, junk: 1}"), "amnezia-wg-option: unknown field `junk`"},
  };
  for (const auto& c : cases) {
    auto r = read_outbound_wireguard(yaml(c.text));
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error().message, HasSubstr(c.message)) << c.what;
  }
}

TEST(Wireguard, KeyMaterialStaysOutOfMessages) {
  auto r = read_outbound_wireguard(yaml("name: w\nserver: h\nport: 1\nprivate-key: 31415926535\npublic-key: k\nip: x"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("private-key"));
  EXPECT_THAT(r.error().message, Not(HasSubstr("31415926535")));
}

TEST(Amnezia, EmptyMappingGivesEveryDefault) {
  auto r = awg("{}");
  ASSERT_TRUE(r) << r.error().message;
  const AmneziaWgOption want;
  EXPECT_EQ(*r, want);
  EXPECT_EQ(r->jc, 0u);
  EXPECT_EQ(r->jmin, 50u);
  EXPECT_EQ(r->jmax, 1000u);
  EXPECT_EQ(r->h1, (HeaderRange{0, 1}));
  EXPECT_EQ(r->h4, (HeaderRange{0, 1}));
  EXPECT_FALSE(r->version);
  EXPECT_FALSE(r->random_trailers);
  EXPECT_FALSE(r->disable_cookies);
}

TEST(Amnezia, ValuesLoad) {
  auto partial = awg("jc: 4\njmin: 40");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->jc, 4u);
  EXPECT_EQ(partial->jmin, 40u);
  EXPECT_EQ(partial->jmax, 1000u);

  auto full = awg(
      "jc: 3\njmin: 10\njmax: 5\ns1: 15\ns2: 4294967295\ns3: 1\ns4: 2\nh1: 5\nh2: '5'\nh3: ' 100 - 200 '\n"
      "h4: '+7-+9'\ni1: '<b 0xf6ab>'\ni5: x\nversion: 2\nheader-protection-key: hpk\nrandom-trailers: true\n"
      "content-padding-addition: '8'\nrekey-after-time: '120'\nrekey-timeout: '5'\nreject-after-time: '180'\n"
      "keepalive-timeout: '10'\nmax-handshake-attempts: '20'\ndisable-cookies: true\ni2: ~");
  ASSERT_TRUE(full) << full.error().message;
  // Loading does not relate values to each other.
  EXPECT_EQ(full->jmin, 10u);
  EXPECT_EQ(full->jmax, 5u);
  EXPECT_EQ(full->s2, 4294967295u);
  EXPECT_EQ(full->h1, (HeaderRange{5, 6}));
  EXPECT_EQ(full->h2, (HeaderRange{5, 6}));
  EXPECT_EQ(full->h3, (HeaderRange{100, 201}));
  EXPECT_EQ(full->h4, (HeaderRange{7, 10}));
  EXPECT_EQ(full->i1, "<b 0xf6ab>");
  EXPECT_FALSE(full->i2);
  EXPECT_EQ(full->version, 2);
  EXPECT_EQ(full->rekey_after_time, "120");
  EXPECT_EQ(full->max_handshake_attempts, "20");
  EXPECT_TRUE(full->random_trailers);
  EXPECT_TRUE(full->disable_cookies);

  auto list = awg("[4, 40]");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->jc, 4u);
  EXPECT_EQ(list->jmin, 40u);
  EXPECT_EQ(list->jmax, 1000u);
  auto list_text = awg("[0, 50, 1000, 0, 0, 0, 0, 0, 0, 0, 0, a, null]");
  ASSERT_TRUE(list_text) << list_text.error().message;
  EXPECT_EQ(list_text->i1, "a");
  EXPECT_FALSE(list_text->i2);
}

TEST(Amnezia, HeaderRanges) {
  const struct {
    const char* text;
    std::uint32_t start;
    std::uint32_t end;
  } good[] = {
      {"7", 7, 8},
      {"100-200", 100, 201},
      {" 100 - 200 ", 100, 201},
      {"0", 0, 1},
      {"4294967294", 4294967294u, 4294967295u},
      {"+3", 3, 4},
      {"5-5", 5, 6},
      {"0-4294967294", 0, 4294967295u},
  };
  for (const auto& g : good) {
    auto r = parse_header_range(g.text);
    ASSERT_TRUE(r) << g.text << ": " << r.error().message;
    EXPECT_EQ(*r, (HeaderRange{g.start, g.end})) << g.text;
  }
  const struct {
    const char* text;
    const char* message;
  } bad[] = {
      {"200-100", "range start 200 > end 100"},
      {"4294967295", "range end must be at most 4294967294"},
      {"5-4294967295", "range end must be at most 4294967294"},
      {"4294967296", "number too large"},
      {"-5", "cannot parse integer from empty string"},
      {"abc", "invalid digit"},
      {"1-2-3", "invalid digit"},
      {"", "cannot parse integer from empty string"},
      {"1 0", "invalid digit"},
  };
  for (const auto& b : bad) {
    auto r = parse_header_range(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_THAT(r.error().message, HasSubstr(b.message)) << b.text;
  }
}

TEST(Amnezia, Refusals) {
  const struct {
    const char* what;
    const char* text;
    const char* message;
  } cases[] = {
      {"unknown key junk", "jc: 4\njunk: 1", "unknown field `junk`"},
      {"keys are exact", "J1: 4", "unknown field `J1`"},
      {"no trailing space", "'jc ': 4", "unknown field `jc `"},
      {"no h5", "h5: 1", "unknown field `h5`"},
      {"lists the accepted keys", "h5: 1",
       "expected one of `jc`, `jmin`, `jmax`, `s1`, `s2`, `s3`, `s4`, `h1`, `h2`, `h3`, `h4`, `i1`, `i2`, `i3`, "
       "`i4`, `i5`, `version`, `header-protection-key`, `random-trailers`, `content-padding-addition`, "
       "`rekey-after-time`, `rekey-timeout`, `reject-after-time`, `keepalive-timeout`, "
       "`max-handshake-attempts`, `disable-cookies`"},
      {"jc quoted", "jc: '4'", "jc: invalid type"},
      {"jc beyond 32 bits", "jc: 4294967296", "jc:"},
      {"jmin negative", "jmin: -1", "jmin:"},
      {"s1 fractional", "s1: 1.5", "s1:"},
      {"jc null", "jc: ~", "jc: invalid type: null"},
      {"jmax null", "jmax:", "jmax: invalid type: null"},
      {"h1 null", "h1: null", "h1: invalid type: null"},
      {"flag null", "random-trailers: ~", "random-trailers: invalid type: null"},
      {"flag as text", "disable-cookies: 'true'", "disable-cookies: invalid type"},
      {"version 256", "version: 256", "version:"},
      {"timer as a number", "rekey-after-time: 120", "rekey-after-time: invalid type"},
      {"h1 reversed", "h1: 200-100", "h1: range start 200 > end 100"},
      {"h2 at the top", "h2: 4294967295", "h2: range end must be at most 4294967294"},
      {"h3 negative", "h3: '-5'", "h3:"},
      {"h4 garbage", "h4: abc", "h4: invalid digit"},
      {"h1 negative number", "h1: -5", "h1: invalid type"},
      {"h1 a list", "h1: [1, 2]", "h1: invalid type"},
      {"list null jc", "[~]", "jc: invalid type: null"},
      {"list too long", "[0, 50, 1000, 0, 0, 0, 0, 0, 0, 0, 0, ~, ~, ~, ~, ~, ~, ~, false, ~, ~, ~, ~, ~, ~, false, 1]",
       "invalid length 27"},
      {"a scalar", "4", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = awg(c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error().message, HasSubstr(c.message)) << c.what;
    EXPECT_TRUE(r.error().mark.has_value()) << c.what;
  }
}

TEST(Amnezia, HeaderRangeErrorsPointAtTheValue) {
  auto r = awg("jc: 1\nh1: '9-3'");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().mark);
  EXPECT_EQ(r.error().mark->line, 2u);
  EXPECT_EQ(r.error().mark->column, 5u);
}

OutboundWireguard with_ip(std::string ip, std::optional<std::string> ipv6 = std::nullopt) {
  OutboundWireguard wg;
  wg.ip = std::move(ip);
  wg.ipv6 = std::move(ipv6);
  return wg;
}

TEST(WireguardAddresses, ReadsNetworksAndBareHosts) {
  const struct {
    const char* ip;
    std::optional<std::string> ipv6;
    Ipv4Network want_ip;
    std::optional<Ipv6Network> want_ipv6;
  } cases[] = {
      {"10.0.0.2/32", std::nullopt, {{10, 0, 0, 2}, 32}, std::nullopt},
      {"172.16.1.9/24", std::nullopt, {{172, 16, 1, 9}, 24}, std::nullopt},
      // A bare address is a single host.
      {"10.0.0.2", std::nullopt, {{10, 0, 0, 2}, 32}, std::nullopt},
      {"10.0.0.2",
       "fd00::2",
       {{10, 0, 0, 2}, 32},
       Ipv6Network{{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 128}},
      {"10.0.0.2/32",
       "fd00:1:2::a/64",
       {{10, 0, 0, 2}, 32},
       Ipv6Network{{0xfd, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a}, 64}},
      {"0.0.0.0/0",
       "::ffff:192.0.2.1/128",
       {{0, 0, 0, 0}, 0},
       Ipv6Network{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, 128}},
      {"10.0.0.2",
       "1:2:3:4:5:6:7:8",
       {{10, 0, 0, 2}, 32},
       Ipv6Network{{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}, 128}},
  };
  for (const auto& c : cases) {
    auto r = wireguard_tunnel_addresses(with_ip(c.ip, c.ipv6));
    ASSERT_TRUE(r) << c.ip << ": " << r.error().display();
    EXPECT_EQ(r->ip, c.want_ip) << c.ip;
    EXPECT_EQ(r->ipv6, c.want_ipv6) << c.ip;
  }
}

TEST(WireguardAddresses, Refusals) {
  const struct {
    const char* ip;
    std::optional<std::string> ipv6;
    const char* text;
  } cases[] = {
      {"fd00::2/128", std::nullopt, "invalid ip address: put an v4 address here"},
      {"fd00::2", std::nullopt, "invalid ip address: put an v4 address here"},
      {"10.0.0.2/32", "10.0.0.3/32", "invalid ip address: put an v6 address here"},
      {"10.0.0.2/32", "10.0.0.3", "invalid ip address: put an v6 address here"},
      {"garbage", std::nullopt, "invalid ip address: invalid IP address syntax, garbage"},
      {"10.0.0.256/32", std::nullopt, "invalid ip address: invalid IP address syntax, 10.0.0.256/32"},
      {"010.0.0.2", std::nullopt, "invalid ip address: invalid IP address syntax, 010.0.0.2"},
      {" 10.0.0.2/32", std::nullopt, "invalid ip address: invalid IP address syntax,  10.0.0.2/32"},
      {"10.0.0.2/33", std::nullopt, "invalid ip address: invalid prefix length, 10.0.0.2/33"},
      {"10.0.0.2/", std::nullopt, "invalid ip address: invalid prefix length, 10.0.0.2/"},
      {"10.0.0.2/+8", std::nullopt, "invalid ip address: invalid prefix length, 10.0.0.2/+8"},
      {"", std::nullopt, "invalid ip address: invalid IP address syntax, "},
      {"10.0.0.2/32", "nonsense", "invalid ipv6 address: invalid IP address syntax, nonsense"},
      {"10.0.0.2/32", "fd00::2/129", "invalid ipv6 address: invalid prefix length, fd00::2/129"},
      {"10.0.0.2/32", "fd00::1::2", "invalid ipv6 address: invalid IP address syntax, fd00::1::2"},
      {"10.0.0.2/32", "1:2:3:4:5:6:7:8:9", "invalid ipv6 address: invalid IP address syntax, 1:2:3:4:5:6:7:8:9"},
      {"10.0.0.2/32", "fe80::1%eth0", "invalid ipv6 address: invalid IP address syntax, fe80::1%eth0"},
      {"10.0.0.2/32", "12345::1", "invalid ipv6 address: invalid IP address syntax, 12345::1"},
  };
  for (const auto& c : cases) {
    auto r = wireguard_tunnel_addresses(with_ip(c.ip, c.ipv6));
    ASSERT_FALSE(r) << c.ip;
    EXPECT_EQ(r.error(), EngineError::InvalidConfig(c.text)) << c.ip << " / " << c.ipv6.value_or("-");
  }
}

TEST(WireguardAddresses, LoadedEntryWithBareAddressConverts) {
  auto r = read_outbound_wireguard(
      yaml("name: w\nserver: h\nport: 1\nprivate-key: k\npublic-key: k\nip: 10.0.0.2\nipv6: fd00::2\n"));
  ASSERT_TRUE(r) << r.error().message;
  auto addr = wireguard_tunnel_addresses(*r);
  ASSERT_TRUE(addr) << addr.error().display();
  EXPECT_EQ(addr->ip.prefix, 32);
  EXPECT_EQ(addr->ipv6->prefix, 128);
}

}  // namespace
}  // namespace vexo::engine::proxy::wg
