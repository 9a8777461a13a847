#include "engine/proxy/tuic/tuic_protocol.hpp"
#include "engine/testing/yaml_test.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vexo::engine::proxy::tuic {
namespace {

using namespace schema;  // NOLINT
using ::testing::HasSubstr;
using ::testing::Not;
using transport::EchOpts;

using test_support::yaml;

constexpr std::string_view kUuid = "2DD61D93-75D8-4DA4-AC0E-6AECE7EAC365";
constexpr std::string_view kTuicBase =
    "type: tuic\nname: t\nserver: tuic.example\nport: 443\nuuid: 2DD61D93-75D8-4DA4-AC0E-6AECE7EAC365\n"
    "password: s3cret-pass\n";

ReadResult<OutboundTuic> tuic(std::string_view extra) {
  return read_outbound_tuic(yaml(fmt::format("{}{}", kTuicBase, extra)));
}

TEST(TuicOutbound, MinimalEntryLeavesEverythingElseAbsent) {
  // "udp" is no tuic key: ignored like any unknown key.
  auto got = tuic("udp: true\n");
  ASSERT_TRUE(got.has_value()) << format_read_error(got.error());
  OutboundTuic want;
  want.common.name = "t";
  want.common.server = "tuic.example";
  want.common.port = 443;
  want.uuid = *encoding::parse_uuid(kUuid);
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

TEST(TuicOutbound, MessagesNeverQuoteSecrets) {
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
}

}  // namespace
}  // namespace vexo::engine::proxy::tuic
