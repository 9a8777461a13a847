#include "engine/config/quic_outbound.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vexo::engine::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

YamlValue yaml(std::string_view text) {
  auto v = parse_yaml(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message);
  return v ? std::move(*v) : YamlValue();
}

constexpr std::string_view kUuid = "2DD61D93-75D8-4DA4-AC0E-6AECE7EAC365";
constexpr std::string_view kTuicBase =
    "type: tuic\nname: t\nserver: tuic.example\nport: 443\nuuid: 2DD61D93-75D8-4DA4-AC0E-6AECE7EAC365\n"
    "password: s3cret-pass\n";
constexpr std::string_view kHy2Base =
    "type: hysteria2\nname: h\nserver: hy.example\nport: 8443\npassword: s3cret-pass\nskip-cert-verify: false\n";

ReadResult<OutboundTuic> tuic(std::string_view extra) {
  return read_outbound_tuic(yaml(fmt::format("{}{}", kTuicBase, extra)));
}
ReadResult<OutboundHysteria2> hy2(std::string_view extra) {
  return read_outbound_hysteria2(yaml(fmt::format("{}{}", kHy2Base, extra)));
}

TEST(Uuid, Forms) {
  auto want = parse_uuid("2dd61d93-75d8-4da4-ac0e-6aece7eac365");
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(want->to_string(), "2dd61d93-75d8-4da4-ac0e-6aece7eac365");
  EXPECT_EQ(want->bytes[0], 0x2d);
  EXPECT_EQ(want->bytes[15], 0x65);
  for (std::string_view same : {"2DD61D93-75D8-4DA4-AC0E-6AECE7EAC365", "2dd61d9375d84da4ac0e6aece7eac365",
                                "{2dd61d93-75d8-4da4-ac0e-6aece7eac365}",
                                "urn:uuid:2dd61d93-75d8-4da4-ac0e-6aece7eac365"}) {
    EXPECT_EQ(parse_uuid(same), want) << same;
  }
  for (std::string_view bad : {"", "2dd61d93-75d8-4da4-ac0e-6aece7eac36", "2dd61d93-75d8-4da4-ac0e-6aece7eac365a",
                               "2dd61d9375d8-4da4-ac0e-6aece7eac365-", "2dd61d93_75d8_4da4_ac0e_6aece7eac365",
                               "gdd61d93-75d8-4da4-ac0e-6aece7eac365", "{2dd61d93-75d8-4da4-ac0e-6aece7eac365",
                               " 2dd61d93-75d8-4da4-ac0e-6aece7eac365", "2dd61d93-75d8-4da4-ac0e-6aece7eac36\n"}) {
    EXPECT_FALSE(parse_uuid(bad).has_value()) << bad;
  }
}

TEST(TuicOutbound, MinimalEntryLeavesEverythingElseAbsent) {
  // "udp" is no tuic key: ignored like any unknown key.
  auto got = tuic("udp: true\n");
  ASSERT_TRUE(got.has_value()) << format_read_error(got.error());
  OutboundTuic want;
  want.common.name = "t";
  want.common.server = "tuic.example";
  want.common.port = 443;
  want.uuid = *parse_uuid(kUuid);
  want.password = "s3cret-pass";
  EXPECT_EQ(*got, want);
  EXPECT_FALSE(got->zero_rtt());
}

TEST(TuicOutbound, EveryKey) {
  auto got = tuic(R"(ip: 192.0.2.1
heartbeat-interval: 3000
alpn: [h3, h3-29]
disable-sni: true
reduce-rtt: false
request-timeout: 8000
udp-relay-mode: quic
congestion-controller: bbr
max-udp-relay-packet-size: 1500
fast-open: true
skip-cert-verify: true
max-open-stream: 100
sni: ' tuic.example '
gc-interval: 3
gc-lifetime: 15
send-window: 8388608
receive-window: 4194304
ech-opts: {enable: true, config: AEX+DQ==}
client-fingerprint: chrome
dialer-proxy: other
)");
  ASSERT_TRUE(got.has_value()) << format_read_error(got.error());
  EXPECT_EQ(got->common.connect_via, "other");
  EXPECT_EQ(got->ip, "192.0.2.1");
  EXPECT_EQ(got->heartbeat_interval, 3000u);
  EXPECT_EQ(got->alpn, (std::vector<std::string>{"h3", "h3-29"}));
  EXPECT_EQ(got->disable_sni, true);
  EXPECT_EQ(got->request_timeout, 8000u);
  EXPECT_EQ(got->udp_relay_mode, "quic");
  EXPECT_EQ(got->congestion_controller, "bbr");
  EXPECT_EQ(got->max_udp_relay_packet_size, 1500u);
  EXPECT_EQ(got->skip_cert_verify, true);
  EXPECT_EQ(got->max_open_stream, 100u);
  EXPECT_EQ(got->sni, " tuic.example ");  // kept as written
  EXPECT_EQ(got->gc_interval, 3u);
  EXPECT_EQ(got->gc_lifetime, 15u);
  EXPECT_EQ(got->send_window, 8388608u);
  EXPECT_EQ(got->receive_window, 4194304u);
  EXPECT_EQ(got->ech_opts, (EchOpts{true, "AEX+DQ=="}));
  EXPECT_EQ(got->client_fingerprint, "chrome");
  // "fast-open" alone asks for 0-RTT.
  EXPECT_TRUE(got->zero_rtt());
  EXPECT_TRUE(tuic("reduce-rtt: true\n")->zero_rtt());
}

TEST(TuicOutbound, BlankSniIsAbsent) {
  for (std::string_view sni : {"'   '", "''", "\"\\t\""}) {
    auto got = tuic(fmt::format("sni: {}\n", sni));
    ASSERT_TRUE(got.has_value()) << sni;
    EXPECT_FALSE(got->sni.has_value()) << sni;
  }
}

struct Refusal {
  std::string_view text;
  std::string_view says;
};

TEST(TuicOutbound, Refusals) {
  const Refusal cases[] = {
      {"type: tuic\nname: t\nserver: s\nport: 1\npassword: p\n", "missing field `uuid`"},
      {"type: tuic\nname: t\nserver: s\nport: 1\nuuid: 2dd61d93-75d8-4da4-ac0e-6aece7eac365\n",
       "missing field `password`"},
      {"type: tuic\nserver: s\nport: 1\nuuid: 2dd61d93-75d8-4da4-ac0e-6aece7eac365\npassword: p\n",
       "missing field `name`"},
      {"type: tuic\nname: t\nport: 1\nuuid: 2dd61d93-75d8-4da4-ac0e-6aece7eac365\npassword: p\n",
       "missing field `server`"},
      {"type: tuic\nname: t\nserver: s\nuuid: 2dd61d93-75d8-4da4-ac0e-6aece7eac365\npassword: p\n",
       "missing field `port`"},
      // Own keys are tested before the common ones.
      {"type: tuic\nport: 1\n", "missing field `uuid`"},
      // A wrong value is reported before a missing key.
      {"type: tuic\nname: t\nheartbeat-interval: '3000'\n", "heartbeat-interval: invalid type: a text"},
      {"type: tuic\nname: t\nserver: s\nport: '443'\nuuid: 2dd61d93-75d8-4da4-ac0e-6aece7eac365\npassword: p\n",
       "port: invalid type: a text"},
      {"type: tuic\nname: t\nserver: s\nport: 70000\nuuid: 2dd61d93-75d8-4da4-ac0e-6aece7eac365\npassword: p\n",
       "port: invalid value"},
      {"type: tuic\nname: t\nserver: s\nport: 1\nuuid: not-a-uuid\npassword: p\n", "uuid: invalid value"},
      {"type: tuic\nname: t\nserver: s\nport: 1\nuuid: 2dd61d93-75d8-4da4-ac0e-6aece7eac365\npassword: 1234\n",
       "password: invalid type: an integer, expected a text"},
      {"type: tuic\nname: t\nserver: s\nport: 1\nuuid: 2dd61d93-75d8-4da4-ac0e-6aece7eac365\npassword: p\n"
       "alpn: h3\n",
       "alpn: invalid type: a text, expected a sequence"},
      {"type: tuic\nname: t\nserver: s\nport: 1\nuuid: 2dd61d93-75d8-4da4-ac0e-6aece7eac365\npassword: p\n"
       "reduce-rtt: 'yes'\n",
       "reduce-rtt: invalid type: a text, expected a flag"},
      {"type: tuic\nname: t\nserver: s\nport: 1\nuuid: 2dd61d93-75d8-4da4-ac0e-6aece7eac365\npassword: p\n"
       "connect-via: a\ndialer-proxy: b\n",
       "duplicate field `connect-via`"},
      {"[tuic, t]", "invalid type: a sequence"},
  };
  for (const auto& c : cases) {
    auto got = read_outbound_tuic(yaml(c.text));
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_THAT(got.error().message, HasSubstr(c.says)) << c.text;
    EXPECT_TRUE(got.error().mark.has_value()) << c.text;
  }
}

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

TEST(QuicOutbound, MessagesNeverQuoteSecrets) {
  // Values of the wrong form, and a user id that is no UUID: the message
  // names the key and the form, never the value.
  const std::string_view tuic_entries[] = {
      "{name: t, server: s, port: 1, uuid: 2dd61d93-75d8-4da4-ac0e-6aece7eac365, password: 918273645}",
      "{name: t, server: s, port: 1, uuid: 918273645-not-a-uuid, password: p}",
      "{name: t, server: s, port: 1, uuid: 918273645, password: p}",
      "{name: t, server: s, port: 1, uuid: [918273645], password: p}",
  };
  for (auto text : tuic_entries) {
    auto got = read_outbound_tuic(yaml(text));
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_THAT(format_read_error(got.error()), Not(HasSubstr("918273645"))) << text;
  }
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
}  // namespace vexo::engine::config
