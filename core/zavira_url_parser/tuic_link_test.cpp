#include "core/zavira_url_parser/tuic_link.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/log/log.hpp"
#include "core/zavira_url_parser/share_link_test_support.hpp"

namespace vexo::core::zavira_url_parser {
namespace {

using namespace test;  // NOLINT: the shared test helpers

constexpr std::string_view kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kPassword = "s3cret-pass";
constexpr std::string_view kWarnTarget = "vexo_wg_core::zavira_url_parser::tuic";

TEST(TuicLink, GoldenConfiguration) {
  auto config = parse_tuic_link(
      "tuic://B831381D-6324-4D53-AD4F-8CDA48B30811:s3cret-pass@tuic.example:443?congestion_control=BBR"
      "&udp_relay_mode=native&alpn=h3&sni=sni.example&allow_insecure=1&security=tls#Oslo");
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(*config, golden_config("- name: PROXY\n"
                                   "  type: tuic\n"
                                   "  server: tuic.example\n"
                                   "  port: 443\n"
                                   "  uuid: b831381d-6324-4d53-ad4f-8cda48b30811\n"
                                   "  password: s3cret-pass\n"
                                   "  udp: true\n"
                                   "  sni: sni.example\n"
                                   "  alpn:\n"
                                   "  - h3\n"
                                   "  congestion-controller: bbr\n"
                                   "  udp-relay-mode: native\n"
                                   "  skip-cert-verify: true\n"
                                   "  client-fingerprint: chrome\n"));
}

struct Accepted {
  std::string_view what;
  std::string_view link;   // behind "tuic://"
  std::string_view proxy;  // the keys after "udp", flow YAML
  std::string_view warning = {};
};

TEST(TuicLink, AcceptedCases) {
  const Accepted cases[] = {
      {"plain", "b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example:443", "client-fingerprint: chrome"},
      {"user id of 32 digits", "b831381d63244d53ad4f8cda48b30811:s3cret-pass@tuic.example:443",
       "client-fingerprint: chrome"},
      {"user id in braces, spaces around",
       "%20%7Bb831381d-6324-4d53-ad4f-8cda48b30811%7D%20:s3cret-pass@tuic.example:443", "client-fingerprint: chrome"},
      {"congestion reno, relay mode QUIC",
       "b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example:443?congestion-controller=reno&udp-relay-mode=QUIC",
       "congestion-controller: new_reno, udp-relay-mode: quic, client-fingerprint: chrome"},
      {"first spelling of a group wins",
       "b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example:443?congestion-controller=cubic"
       "&congestion_control=new-reno",
       "congestion-controller: new_reno, client-fingerprint: chrome"},
      {"congestion vegas warns",
       "b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example:443?congestion_control=%20Vegas",
       "client-fingerprint: chrome", "tuic: unknown congestion controller \"vegas\"; using the core's default (bbr)"},
      {"relay mode warns", "b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example:443?udp_relay_mode=udp",
       "client-fingerprint: chrome", "tuic: unknown udp_relay_mode \"udp\"; using the core's default (native)"},
      {"sni wins over peer",
       "b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example:443?peer=peer.example&sni=sni.example",
       "sni: sni.example, client-fingerprint: chrome"},
      {"peer alone", "b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example:443?peer=peer.example",
       "sni: peer.example, client-fingerprint: chrome"},
      {"insecure 1", "b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example:443?insecure=1",
       "skip-cert-verify: true, client-fingerprint: chrome"},
      {"insecure 0 writes nothing", "b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example:443?insecure=0",
       "client-fingerprint: chrome"},
      {"the other flags",
       "b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example:443?disable-sni=True"
       "&zero_rtt_handshake=%20t&alpn=h3,spdy/3.1",
       "alpn: [h3, spdy/3.1], disable-sni: true, reduce-rtt: true, client-fingerprint: chrome"},
      {"ech without fp: no fingerprint", "b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example:443?ech=1",
       "ech-opts: {enable: true}"},
      {"ech with fp: fingerprint dropped",
       "b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example:443?ech=true&fp=chrome",
       "ech-opts: {enable: true}",
       "tuic: fp=\"chrome\" dropped — the core's TUIC fingerprinted hello cannot carry a real ECH offer, so the stock "
       "hello is used to keep the server name encrypted"},
      {"ech with fp none: nothing to drop",
       "b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example:443?ech=1&fp=none", "ech-opts: {enable: true}"},
      {"fp safari", "b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example:443?fp=safari",
       "client-fingerprint: safari"},
      {"fp off", "b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example:443?fp=off", ""},
  };
  log::CaptureSink sink;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sink.clear();
    auto config = parse_tuic_link("tuic://" + std::string(c.link));
    ASSERT_TRUE(config.has_value()) << config.error().display();
    std::string proxy = fmt::format(
        "{{name: PROXY, type: tuic, server: tuic.example, port: 443, uuid: {}, password: {}, udp: true{}{}}}", kUuid,
        kPassword, c.proxy.empty() ? "" : ", ", c.proxy);
    EXPECT_EQ(round_trip_yaml(*config), yaml_of(proxy));
    expect_warning(warnings_of(sink, kWarnTarget, {kPassword, kUuid}), c.warning);
  }
}

TEST(TuicLink, IPv6ServerWithoutBrackets) {
  auto config = parse_tuic_link("tuic://b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@[2001:DB8:0::1]:8443");
  ASSERT_TRUE(config.has_value()) << config.error().display();
  // No server name: the repair step drops the fingerprint of an IP server.
  EXPECT_EQ(round_trip_yaml(*config),
            yaml_of("{name: PROXY, type: tuic, server: '2001:db8::1', port: 8443, "
                    "uuid: b831381d-6324-4d53-ad4f-8cda48b30811, password: s3cret-pass, udp: true}"));
}

TEST(TuicLink, Refusals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"tuic://:s3cret-pass@tuic.example:443", "tuic: missing uuid"},
      {"tuic://b831381d-6324-4d53-ad4f-8cda48b30811@tuic.example:443",
       "tuic: no password — a token-only link is TUIC v4, and only TUIC v5 (uuid:password) is supported"},
      {"tuic://b831381d-6324-4d53-ad4f-8cda48b30811:@tuic.example:443",
       "tuic: no password — a token-only link is TUIC v4, and only TUIC v5 (uuid:password) is supported"},
      {"tuic://not-a-uuid:s3cret-pass@tuic.example:443",
       "tuic: uuid \"not-a-uuid\" is not a UUID (invalid character at position 1: expected hex digits and hyphens)"},
      {"tuic://b831381d-6324:s3cret-pass@tuic.example:443",
       "tuic: uuid \"b831381d-6324\" is not a UUID (expected 32 hex digits, found 12)"},
      {"tuic://b831381d6-324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example:443",
       "tuic: uuid \"b831381d6-324-4d53-ad4f-8cda48b30811\" is not a UUID (the hyphens must split the digits into "
       "groups of 8-4-4-4-12)"},
      {"tuic://b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example", "tuic: missing port"},
      {"tuic://b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example:443?insecure=yes",
       "tuic: allow_insecure=\"yes\" is not a boolean (expected 1/0 or true/false)"},
      {"tuic://b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example:443?disable_sni=on",
       "tuic: disable_sni=\"on\" is not a boolean (expected 1/0 or true/false)"},
      {"tuic://b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example:443?zero-rtt-handshake=2&reduce_rtt=%20",
       "tuic: reduce_rtt=\"2\" is not a boolean (expected 1/0 or true/false)"},
  };
  for (const auto& [link, text] : cases) expect_refused(parse_tuic_link(link), text, link);
  const std::pair<std::string_view, std::string_view> prefixed[] = {
      {"tuic://b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example:65536", "tuic: "},
      {"tuic://b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@/", "tuic: "},
      {"tuic://b831381d-6324-4d53-ad4f-8cda48b30811:s3cret-pass@tuic.example:443?ech=%3F%3F",
       "ech: the core cannot use this ECH config list (not base64: "},
  };
  for (const auto& [link, prefix] : prefixed)
    expect_refused_with_prefix(parse_tuic_link(link), prefix, link, kPassword);
}

TEST(TuicLink, StrictBool) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True", " true "}) {
    EXPECT_EQ(parse_strict_bool("disable_sni", yes), true) << yes;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    EXPECT_EQ(parse_strict_bool("disable_sni", no), false) << no;
  }
  EXPECT_EQ(parse_strict_bool("reduce_rtt", "tRue").error(),
            "tuic: reduce_rtt=\"tRue\" is not a boolean (expected 1/0 or true/false)");
}

}  // namespace
}  // namespace vexo::core::zavira_url_parser
