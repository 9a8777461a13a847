#include "engine/proxy/hysteria2/hysteria2_protocol.hpp"
#include "engine/testing/yaml_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vexo::engine::proxy::hysteria2 {
namespace {

using namespace schema;  // NOLINT
using ::testing::HasSubstr;
using ::testing::Not;
using transport::EchOpts;

using test_support::yaml;

constexpr std::string_view kHy2Base =
    "type: hysteria2\nname: h\nserver: hy.example\nport: 8443\npassword: s3cret-pass\nskip-cert-verify: false\n";

ReadResult<OutboundHysteria2> hy2(std::string_view extra) {
  return read_outbound_hysteria2(yaml(fmt::format("{}{}", kHy2Base, extra)));
}

struct Refusal {
  std::string_view text;
  std::string_view says;
};

TEST(Hysteria2Outbound, SkipCertVerifyIsRequired) {
  auto without = read_outbound_hysteria2(
      yaml("type: hysteria2\nname: h\nserver: hy.example\nport: 8443\npassword: s3cret-pass\n"));
  ASSERT_FALSE(without.has_value());
  EXPECT_THAT(without.error().message, HasSubstr("missing field `skip-cert-verify`"));

  // "dialer-proxy" and "udp" are no hysteria2 keys: ignored.
  auto got = hy2("dialer-proxy: other\nudp: true\n");
  ASSERT_TRUE(got.has_value()) << format_read_error(got.error());
  OutboundHysteria2 want;
  want.name = "h";
  want.server = "hy.example";
  want.port = 8443;
  want.password = "s3cret-pass";
  want.skip_cert_verify = false;
  EXPECT_EQ(*got, want);
}

TEST(Hysteria2Outbound, EveryKey) {
  auto got = hy2(R"(ports: 20000-30000
hop-interval: 30
hop-interval-max: '60'
obfs: gecko
obfs-password: obfs-secret
obfs-min-packet-size: 100
obfs-max-packet-size: 1200
alpn: [h3]
up: 100
down: 500
sni: hy.example
ca: /etc/ca.pem
ca-str: "-----BEGIN CERTIFICATE-----"
fingerprint: ab:cd
udp-mtu: 1400
disable-mtu-discovery: true
cwnd: 32
ech-opts: {enable: true}
client-fingerprint: firefox
)");
  ASSERT_TRUE(got.has_value()) << format_read_error(got.error());
  EXPECT_EQ(got->ports, "20000-30000");
  EXPECT_EQ(got->hop_interval, "30");
  EXPECT_EQ(got->hop_interval_max, "60");
  EXPECT_EQ(got->obfs, Hysteria2Obfs::Gecko);
  EXPECT_EQ(got->obfs_password, "obfs-secret");
  EXPECT_EQ(got->obfs_min_packet_size, 100u);
  EXPECT_EQ(got->obfs_max_packet_size, 1200u);
  EXPECT_EQ(got->alpn, std::vector<std::string>{"h3"});
  EXPECT_EQ(got->up, 100u);
  EXPECT_EQ(got->down, 500u);
  EXPECT_EQ(got->sni, "hy.example");
  EXPECT_EQ(got->ca, "/etc/ca.pem");
  EXPECT_EQ(got->ca_str, "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(got->fingerprint, "ab:cd");
  EXPECT_EQ(got->udp_mtu, 1400u);
  EXPECT_EQ(got->disable_mtu_discovery, true);
  EXPECT_EQ(got->cwnd, 32u);
  EXPECT_EQ(got->ech_opts, (EchOpts{true, std::nullopt}));
  EXPECT_EQ(got->client_fingerprint, "firefox");
}

TEST(Hysteria2Outbound, ValueForms) {
  struct Case {
    std::string_view extra;  // appended to a loading entry
    std::optional<std::string> hop_interval;
    std::optional<std::string> ports;
  };
  const Case cases[] = {
      // An integer and the same digits as text read the same.
      {"hop-interval: 30\n", "30", std::nullopt},
      {"hop-interval: '30'\n", "30", std::nullopt},
      // Text is kept exactly; the outbound reads it.
      {"hop-interval: 10-30s\n", "10-30s", std::nullopt},
      {"hop-interval: ' 5 '\n", " 5 ", std::nullopt},
      {"hop-interval: 0x10\n", "16", std::nullopt},
      {"hop-interval: ~\n", std::nullopt, std::nullopt},
      {"ports: '443'\n", std::nullopt, "443"},
      {"ports: 443,8443-8450\n", std::nullopt, "443,8443-8450"},
      {"ports: 20000-30000\n", std::nullopt, "20000-30000"},
  };
  for (const auto& c : cases) {
    auto got = hy2(c.extra);
    ASSERT_TRUE(got.has_value()) << c.extra << format_read_error(got.error());
    EXPECT_EQ(got->hop_interval, c.hop_interval) << c.extra;
    EXPECT_EQ(got->ports, c.ports) << c.extra;
  }
  EXPECT_EQ(hy2("obfs: salamander\n")->obfs, Hysteria2Obfs::Salamander);
  EXPECT_EQ(hy2("hop-interval-max: 90\n")->hop_interval_max, "90");
  EXPECT_FALSE(hy2("sni: '  '\n")->sni.has_value());
  EXPECT_EQ(hy2("udp-mtu: 4294967295\n")->udp_mtu, 4294967295u);
}

TEST(Hysteria2Outbound, Refusals) {
  const Refusal cases[] = {
      {"obfs: Salamander\n", "obfs: unknown variant `Salamander`, expected `salamander` or `gecko`"},
      {"obfs: 1\n", "obfs: invalid type: an integer"},
      {"up: 100 mbps\n", "up: invalid type: a text"},
      {"down: '500'\n", "down: invalid type: a text"},
      {"up: -1\n", "up: invalid value"},
      {"udp-mtu: 4294967296\n", "udp-mtu: invalid value"},
      {"hop-interval: -5\n", "hop-interval: invalid type: a negative integer"},
      {"hop-interval: 1.5\n", "hop-interval: invalid type: a fractional number"},
      {"hop-interval-max: true\n", "hop-interval-max: invalid type: a flag"},
      {"ports: 443\n", "ports: invalid type: an integer, expected a text"},
      {"alpn: h3\n", "alpn: invalid type: a text"},
      {"cwnd: 1.5\n", "cwnd"},
      {"disable-mtu-discovery: 1\n", "disable-mtu-discovery"},
      {"ech-opts: yes-please\n", "ech-opts"},
  };
  for (const auto& c : cases) {
    auto got = hy2(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_THAT(got.error().message, HasSubstr(c.says)) << c.text;
    EXPECT_TRUE(got.error().mark.has_value()) << c.text;
  }

  // Whole entries: required keys in field order, wrong values first.
  const Refusal entries[] = {
      {"{type: hysteria2}", "missing field `name`"},
      {"{name: h, password: p, skip-cert-verify: true}", "missing field `server`"},
      {"{name: h, server: s, password: p, skip-cert-verify: true}", "missing field `port`"},
      {"{name: h, server: s, port: 1, skip-cert-verify: true}", "missing field `password`"},
      {"{name: h, server: s, port: 1, password: p}", "missing field `skip-cert-verify`"},
      {"{server: s, port: 1, password: p, skip-cert-verify: true}", "missing field `name`"},
      {"{password: p, up: fast}", "up: invalid type: a text"},
      {"{name: h, server: s, port: '443', password: p, skip-cert-verify: true}", "port: invalid type: a text"},
      {"{name: h, server: s, port: 1, password: p, skip-cert-verify: 'false'}", "skip-cert-verify: invalid type"},
      {"{name: 7, server: s, port: 1, password: p, skip-cert-verify: true}", "name: invalid type: an integer"},
      {"[h, s, 1]", "invalid type: a sequence"},
  };
  for (const auto& c : entries) {
    auto got = read_outbound_hysteria2(yaml(c.text));
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_THAT(got.error().message, HasSubstr(c.says)) << c.text;
  }
}

TEST(Hysteria2Outbound, MessagesNeverQuoteSecrets) {
  // Values of the wrong form, and a user id that is no UUID: the message
  // names the key and the form, never the value.
  const std::string_view hy2_entries[] = {
      "{name: h, server: s, port: 1, password: 918273645, skip-cert-verify: true}",
      "{name: h, server: s, port: 1, password: p, obfs-password: 918273645, skip-cert-verify: true}",
      "{name: h, server: s, port: 1, password: p, obfs-password: 918273645.5, skip-cert-verify: true}",
      "{name: h, server: s, port: 1, password: {k: 918273645}, skip-cert-verify: true}",
  };
  for (auto text : hy2_entries) {
    auto got = read_outbound_hysteria2(yaml(text));
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_THAT(format_read_error(got.error()), Not(HasSubstr("918273645"))) << text;
  }
}


}  // namespace
}  // namespace vexo::engine::proxy::hysteria2
