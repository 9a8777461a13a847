/*
 * Checks trojan links from the text to the finished configuration, and in one place the mapping
 * before the repair step. Accepted configurations are also passed through round_trip, whose
 * compact result is compared with the expected mapping. Passwords are mostly fresh per run and put
 * in place of "$ID" in both the link and the expectation, which also lets the tests search logs
 * and errors for them.
 */
#include "core/zavira_url_parser/trojan_link.hpp"

#include <gtest/gtest.h>

#include "core/zavira_url_parser/share_link_test_support.hpp"

namespace vexo::core::zavira_url_parser {
namespace {

using test::fresh_uuid;
using test::refusal_of;
using test::round_trip;
using test::with_id;

// Log target under which the repair step reports what it dropped; the test of the IP server
// filters by it.
constexpr std::string_view kHealTarget = "vexo_wg_core::zavira_url_parser::heal";

// "$ID" in these links is the password: a fresh one per run.
TEST(TrojanLink, GoldenConfigurationKeepsTheKeyOrder) {
  const std::string password = fresh_uuid();
  const auto parsed = parse_trojan_link(
      with_id("trojan://$ID@example.com:443?security=tls&sni=example.com&type=ws&path=%252Fws&host=cdn.example.com"
              "&allowInsecure=1&fp=chrome&ech=1&serviceName=ignored#display",
              password));
  ASSERT_TRUE(parsed) << parsed.error().debug();
  EXPECT_EQ(*parsed, with_id(test::golden_config(R"(- name: PROXY
  type: trojan
  server: example.com
  port: 443
  password: $ID
  udp: true
  sni: example.com
  skip-cert-verify: true
  client-fingerprint: chrome
  ech-opts:
    enable: true
  network: ws
  ws-opts:
    path: /ws
    headers:
      Host: cdn.example.com
)"),
                             password));
  round_trip(parsed);
}

TEST(TrojanLink, AcceptedLinksRoundTripThroughTheEngineLoader) {
  // Common start of the expected mappings. It ends in a comma and leaves the brace open, so each
  // case supplies the remaining keys and the closing brace.
  const std::string head = R"({name:"PROXY",type:"trojan",server:"example.com",port:443,password:"$ID",udp:true,)";
  const test::AcceptedLink cases[] = {
      {"no type is tcp", "trojan://$ID@example.com:443", R"(network:"tcp"})"},
      {"any type is taken, kcp without options", "trojan://$ID@example.com:443?type=kcp&path=/p", R"(network:"kcp"})"},
      {"grpc service name", "trojan://$ID@example.com:443?type=grpc&serviceName=svc&sni=example.com",
       R"(sni:"example.com",network:"grpc",grpc-opts:{grpc-service-name:"svc"}})"},
      {"grpc without a service name", "trojan://$ID@example.com:443?type=grpc", R"(network:"grpc",grpc-opts:{}})"},
      {"ws without path and host", "trojan://$ID@example.com:443?type=ws", R"(network:"ws",ws-opts:{}})"},
      {"security is not read", "trojan://$ID@example.com:443?security=none&fp=%20firefox",
       R"(client-fingerprint:"firefox",network:"tcp"})"},
      {"allowInsecure yes is false", "trojan://$ID@example.com:443?allowInsecure=yes", R"(network:"tcp"})"},
      {"allowInsecure True is true", "trojan://$ID@example.com:443?allowInsecure=True",
       R"(skip-cert-verify:true,network:"tcp"})"},
      {"ech 0 gives no options", "trojan://$ID@example.com:443?ech=0", R"(network:"tcp"})"},
  };
  test::expect_round_trips([](const std::string& link) { return parse_trojan_link(link); }, head, cases);
}

TEST(TrojanLink, IpServerWithoutSniLosesTheFingerprint) {
  const std::string password = fresh_uuid();
  // Has to exist before the link is parsed, since the repair message is logged during parsing.
  log::CaptureSink logs;
  EXPECT_EQ(round_trip(parse_trojan_link(with_id("trojan://$ID@192.0.2.9:443?fp=chrome", password))),
            with_id(R"({name:"PROXY",type:"trojan",server:"192.0.2.9",port:443,password:"$ID",udp:true,)"
                    R"(network:"tcp"})",
                    password));
  // Exactly one message is expected, and it may name the dropped fingerprint but not the password.
  const auto heal = test::messages_of(logs, kHealTarget);
  ASSERT_EQ(heal.size(), 1u);
  EXPECT_TRUE(heal[0].starts_with("client-fingerprint \"chrome\" dropped")) << heal[0];
  EXPECT_FALSE(test::logs_mention(logs, password));
  // The mapping before the repair still has it.
  auto proxy = trojan_proxy_mapping(with_id("trojan://$ID@192.0.2.9:443?fp=chrome", password));
  ASSERT_TRUE(proxy);
  EXPECT_EQ(test::compact(*proxy),
            with_id(R"({name:"PROXY",type:"trojan",server:"192.0.2.9",port:443,password:"$ID",udp:true,)"
                    R"(client-fingerprint:"chrome",network:"tcp"})",
                    password));
}

TEST(TrojanLink, PercentEncodedPasswordIsDecoded) {
  // "@", ":" and "/" cannot stand in a user name, so links carry them
  // escaped; the server checks the password itself.
  EXPECT_EQ(round_trip(parse_trojan_link("trojan://p%40ss%3Aw%2Frd%20x@example.com:443")),
            R"({name:"PROXY",type:"trojan",server:"example.com",port:443,password:"p@ss:w/rd x",udp:true,)"
            R"(network:"tcp"})");
  // An escape that is not UTF-8 leaves the name as written.
  EXPECT_EQ(round_trip(parse_trojan_link("trojan://ab%FFcd@example.com:443")),
            R"({name:"PROXY",type:"trojan",server:"example.com",port:443,password:"ab%FFcd",udp:true,)"
            R"(network:"tcp"})");
}

// Covers a missing user name, a port left out and a port left empty after the colon; the last two
// must read the same. The links hold "$ID" and are completed inside the loop, so the trace shows
// the link without the password.
TEST(TrojanLink, RefusalsNameWhatIsWrong) {
  const std::string password = fresh_uuid();
  const struct {
    const char* link;
    const char* refusal;
  } cases[] = {
      {"trojan://example.com:443", "trojan: missing password"},
      {"trojan://$ID@example.com", "trojan: missing port"},
      {"trojan://$ID@example.com:?sni=example.com", "trojan: missing port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(refusal_of(parse_trojan_link(with_id(c.link, password))), c.refusal);
  }
  // 65536 is one past the largest port. Only the prefix is fixed, along with the demand that an
  // out-of-range port is not reported as a missing one.
  const std::string port = refusal_of(parse_trojan_link(with_id("trojan://$ID@example.com:65536", password)));
  EXPECT_TRUE(port.starts_with("trojan: ") && port != "trojan: missing port") << port;
  // An unusable ECH value refuses the whole link and does not just drop the option. The text after
  // "not base64: " is left open, and the password must not be in it.
  const std::string ech = refusal_of(parse_trojan_link(with_id("trojan://$ID@example.com:443?ech=%%%", password)));
  EXPECT_TRUE(ech.starts_with("ech: the core cannot use this ECH config list (not base64: ")) << ech;
  EXPECT_EQ(ech.find(password), std::string::npos);
}

}  // namespace
}  // namespace vexo::core::zavira_url_parser
