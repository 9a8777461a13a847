/*
 * Drives the VMess reader from link text to the finished proxy or the exact refusal. Payload cases
 * are written as JSON and wrapped in base64 by a helper, while URI cases are written out as links.
 * Link and expectation share a fresh user id through the `$ID` mark, so a test fails if the id is
 * lost or changed on the way. Whole outputs are compared, so an extra key fails a test just as a
 * missing one does.
 */
#include "core/zavira_url_parser/vmess_link.hpp"

#include <gtest/gtest.h>

#include "base/encoding/base64.hpp"
#include "core/zavira_url_parser/share_link_test_support.hpp"

namespace vexo::core::zavira_url_parser {
namespace {

using encoding::Base64Alphabet;
using test::fresh_uuid;
using test::refusal_of;
using test::round_trip;
using test::with_id;

// Must equal the name given to the logger in vmess_link.cpp, because captured messages are picked
// by it.
constexpr std::string_view kVmessTarget = "vexo_wg_core::zavira_url_parser::vmess";
constexpr std::string_view kFpWarning =
    "vmess: ignoring `fp=` — the link asks for no TLS, so there is no ClientHello to shape";
// A std::string rather than a view, because the refusal cases copy it into a std::string member
// and a view does not convert to one implicitly.
const std::string kXhttpRefusal =
    "vmess: transport `xhttp` is not supported by brennor v0.10.0 (supported: tcp / ws / grpc / h2). For xhttp / "
    "httpupgrade / splithttp use a different VPN client until brennor gains support.";

// The encoder takes bytes, so the text is viewed as such without a copy. Alphabet and padding can
// be chosen because the reader accepts the variants alike.
std::string payload_link(std::string_view json, Base64Alphabet alphabet = Base64Alphabet::Standard, bool pad = true) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  return "vmess://" + encoding::base64_encode(bytes, alphabet, pad);
}

TEST(VmessLink, GoldenConfigurationFromAPayload) {
  // The port is sent as the text "443" and comes out as a number. The display name "Display" does
  // not reach the output: the proxy is called PROXY whatever the link says.
  const std::string id = fresh_uuid();
  const auto parsed = parse_vmess_link(payload_link(with_id(
      R"({"v":"2","ps":"Display","add":"example.com","port":"443","id":"$ID","aid":"0","scy":"auto","net":"ws",)"
      R"("type":"none","host":"cdn.example.com","path":"/ws","tls":"tls","sni":"example.com","fp":"chrome"})",
      id)));
  ASSERT_TRUE(parsed) << parsed.error().debug();
  // Compares the text itself, so the order of the keys counts too; moving a call in the builder
  // breaks this check.
  EXPECT_EQ(*parsed, with_id(test::golden_config(R"(- name: PROXY
  type: vmess
  server: example.com
  port: 443
  uuid: $ID
  alterId: 0
  cipher: auto
  udp: true
  tls: true
  client-fingerprint: chrome
  network: ws
  servername: example.com
  ws-opts:
    path: /ws
    headers:
      Host: cdn.example.com
)"),
                             id));
  round_trip(parsed);
}

TEST(VmessLink, UrlSafeUnpaddedPayloadReadsLikeTheStandardOne) {
  const std::string id = fresh_uuid();
  // A run of "~" makes "+" in the standard alphabet wherever it falls; the
  // length is chosen so that the standard form carries padding.
  std::string json = with_id(R"({"ps":"~~~~~~~~~","add":"example.com","port":443,"id":"$ID","net":"tcp"})", id);
  while (json.size() % 3 == 0) json.insert(1, 1, ' ');
  // Base64 turns 3 bytes into 4 characters, so a length divisible by 3 would give no padding. The
  // added space sits right after the opening brace, where JSON ignores it. Three "~" encode as
  // "fn5+", or "fn5-" in the URL-safe alphabet, and nine in a row hold at least two whole groups
  // at any offset.
  const std::string standard = payload_link(json);
  const std::string url_safe = payload_link(json, Base64Alphabet::UrlSafe, false);
  // Checks the samples first: without "=" and "+" in one and "-" in the other, the comparisons
  // below would pass without testing either difference.
  ASSERT_TRUE(standard.ends_with("=") && standard.find('+') != std::string::npos) << standard;
  ASSERT_NE(url_safe.find('-'), std::string::npos) << url_safe;
  const std::string expected = round_trip(parse_vmess_link(standard));
  EXPECT_EQ(expected, with_id(R"({name:"PROXY",type:"vmess",server:"example.com",port:443,uuid:"$ID",alterId:0,)"
                              R"(cipher:"auto",udp:true,network:"tcp"})",
                              id));
  EXPECT_EQ(round_trip(parse_vmess_link(url_safe)), expected);
  EXPECT_EQ(round_trip(parse_vmess_link(payload_link(json, Base64Alphabet::UrlSafe, true))), expected);
  // Covers two things at once: the standard alphabet without padding, and a "#name" that must be
  // cut off before decoding.
  EXPECT_EQ(round_trip(parse_vmess_link(payload_link(json, Base64Alphabet::Standard, false) + "#name")), expected);
}

TEST(VmessLink, AcceptedLinksRoundTripThroughTheEngineLoader) {
  // Ends right after `alterId:`, so each expected text below starts with that number: 4 where the
  // payload has "aid":"4", and 0 where none is given. The URI with `alterId=9` expects 0 as well,
  // since the URI reader does not take that parameter. Its `fp=%20chrome%20` must come out trimmed
  // to "chrome".
  const std::string head = R"({name:"PROXY",type:"vmess",server:"example.com",port:443,uuid:"$ID",alterId:)";
  // A case's link may be a JSON object, sent as a standard base64 payload.
  const test::AcceptedLink cases[] = {
      {"port as text, no aid", R"({"add":"example.com","port":"443","id":"$ID"})",
       R"(0,cipher:"auto",udp:true,network:"tcp"})"},
      {"port as number, aid as text", R"({"add":"example.com","port":443,"id":"$ID","aid":"4"})",
       R"(4,cipher:"auto",udp:true,network:"tcp"})"},
      {"blank texts count as absent",
       R"({"add":"example.com","port":443,"id":"$ID","net":" ","host":"","path":"","tls":"","sni":" ","fp":""})",
       R"(0,cipher:"auto",udp:true,network:"tcp"})"},
      {"payload grpc takes the path as service name",
       R"({"add":"example.com","port":443,"id":"$ID","net":"grpc","path":"svc","tls":"tls"})",
       R"(0,cipher:"auto",udp:true,tls:true,network:"grpc",grpc-opts:{grpc-service-name:"svc"}})"},
      {"payload ws without path and host", R"({"add":"example.com","port":443,"id":"$ID","net":"ws"})",
       R"(0,cipher:"auto",udp:true,network:"ws",ws-opts:{}})"},
      {"payload h2 has no options", R"({"add":"example.com","port":443,"id":"$ID","net":"h2","tls":"tls"})",
       R"(0,cipher:"auto",udp:true,tls:true,network:"h2"})"},
      {"uri with tls, ws and every option",
       "vmess://$ID@example.com:443?type=ws&security=tls&path=/ws&host=cdn.example.com&sni=example.com"
       "&fp=%20chrome%20&allowInsecure=1&alterId=9",
       R"(0,cipher:"auto",udp:true,tls:true,skip-cert-verify:true,client-fingerprint:"chrome",network:"ws",)"
       R"(servername:"example.com",ws-opts:{path:"/ws",headers:{Host:"cdn.example.com"}}})"},
      {"uri grpc path stands in for serviceName", "vmess://$ID@example.com:443?type=grpc&path=svc&security=tls",
       R"(0,cipher:"auto",udp:true,tls:true,network:"grpc",grpc-opts:{grpc-service-name:"svc"}})"},
      {"uri grpc serviceName wins over path",
       "vmess://$ID@example.com:443?type=grpc&path=other&serviceName=svc&security=tls",
       R"(0,cipher:"auto",udp:true,tls:true,network:"grpc",grpc-opts:{grpc-service-name:"svc"}})"},
      {"uri ech with tls", "vmess://$ID@example.com:443?security=tls&ech=true",
       R"(0,cipher:"auto",udp:true,tls:true,ech-opts:{enable:true},network:"tcp"})"},
      {"uri without security is plain", "vmess://$ID@example.com:443?sni=example.com&allowInsecure=1",
       R"(0,cipher:"auto",udp:true,network:"tcp",servername:"example.com"})"},
  };
  // The last function prepares a case's link: text starting with a brace is wrapped as a payload,
  // anything else is passed on as it stands.
  test::expect_round_trips(
      [](const std::string& link) { return parse_vmess_link(link); }, head, cases,
      [](const std::string& input) { return input.starts_with("{") ? payload_link(input) : input; });
}

TEST(VmessLink, FingerprintWithoutTlsIsDroppedWithAWarning) {
  const std::string id = fresh_uuid();
  const std::string expected = with_id(
      R"({name:"PROXY",type:"vmess",server:"example.com",port:443,uuid:"$ID",alterId:0,cipher:"auto",udp:true,)"
      R"(network:"tcp"})",
      id);
  // One link of each form. A blank "tls" and `security=none` both leave the TLS flag false, which
  // is what sends the builder to the warning.
  for (const std::string& link :
       {payload_link(with_id(R"({"add":"example.com","port":443,"id":"$ID","tls":"","fp":"chrome"})", id)),
        with_id("vmess://$ID@example.com:443?fp=chrome&security=none", id)}) {
    SCOPED_TRACE(link);
    // Made anew for each link and before parsing, so the messages of one link cannot count for the
    // next.
    log::CaptureSink logs;
    EXPECT_EQ(round_trip(parse_vmess_link(link)), expected);
    // Compares the whole list, so a warning given twice fails as well as a missing one.
    EXPECT_EQ(test::messages_of(logs, kVmessTarget), std::vector<std::string>{std::string(kFpWarning)});
  }
}

TEST(VmessLink, RefusalsNameWhatIsWrong) {
  const std::string id = fresh_uuid();
  // Valid by itself; the cases below spoil it by one change each, so the refusal can only come
  // from that change.
  const std::string good = payload_link(with_id(R"({"add":"example.com","port":443,"id":"$ID"})", id));
  const struct {
    std::string link;
    std::string refusal;
  } cases[] = {
      {" " + good, "vmess: bad scheme"},
      {"VMESS://" + good.substr(8), "vmess: bad scheme"},
      // A payload that does not read falls to the URI form, which has no
      // user name.
      {good + "\n", "vmess: missing uuid/id"},
      {payload_link("not json at all"), "vmess: missing uuid/id"},
      // A payload that reads as JSON but not as a VMess payload names its
      // own fault.
      {payload_link(with_id(R"({"add":"example.com","port":443.5,"id":"$ID"})", id)), "vmess: port out of range"},
      {payload_link(with_id(R"({"add":"example.com","port":443.0,"id":"$ID"})", id)), "vmess: port out of range"},
      {payload_link(with_id(R"({"add":"example.com","port":-1,"id":"$ID"})", id)), "vmess: port out of range"},
      {payload_link(with_id(R"({"add":"example.com","port":70000,"id":"$ID"})", id)), "vmess: port out of range"},
      {payload_link(with_id(R"({"add":"example.com","port":true,"id":"$ID"})", id)),
       "vmess: port must be number or string"},
      {payload_link(with_id(R"({"add":"example.com","port":null,"id":"$ID"})", id)),
       "vmess: port must be number or string"},
      {payload_link(with_id(R"({"add":"example.com","port":443,"id":"$ID","net":"xhttp"})", id)), kXhttpRefusal},
      {with_id("vmess://example.com:443?security=tls", id), "vmess: missing uuid/id"},
      {with_id("vmess://$ID@example.com", id), "vmess: missing port"},
      {with_id("vmess://$ID@example.com:443?type=xhttp", id), kXhttpRefusal},
      {with_id("vmess://$ID@example.com:443?ech=1", id),
       "vmess: `ech=` needs `security=tls` — ECH encrypts the TLS ClientHello, and this link asks for no TLS at "
       "all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(refusal_of(parse_vmess_link(c.link)), c.refusal);
  }
  // The ECH list is checked before the transport.
  const std::string ech = refusal_of(parse_vmess_link(with_id("vmess://$ID@example.com:443?type=xhttp&ech=!!!", id)));
  // Only the start is compared, because the rest is the base64 decoder's own detail.
  EXPECT_TRUE(ech.starts_with("ech: the core cannot use this ECH config list (not base64: ")) << ech;
  const std::string port = refusal_of(parse_vmess_link(with_id("vmess://$ID@example.com:99999", id)));
  // 99999 does not fit 16 bits. The wording is left open, but the refusal must carry the prefix
  // and must not claim that the port is absent.
  EXPECT_TRUE(port.starts_with("vmess: ") && port != "vmess: missing port") << port;
}

TEST(VmessLink, BuilderTakesEitherFormsInputs) {
  // Fields left unset keep their defaults: tls stays false and the optionals stay empty, so no key
  // for them may show up in the mapping.
  VmessProxyInputs in;
  in.server = "192.0.2.1";
  in.port = 8080;
  in.user_id = fresh_uuid();
  in.alter_id = 2;
  in.network = "grpc";
  in.path = "svc";
  // Passed as a copy, since the user id is still needed for the expectation and for the link
  // below.
  auto built = build_vmess_mapping(in);
  ASSERT_TRUE(built) << built.error().debug();
  EXPECT_EQ(test::compact(*built),
            with_id(R"({name:"PROXY",type:"vmess",server:"192.0.2.1",port:8080,uuid:"$ID",alterId:2,cipher:"auto",)"
                    R"(udp:true,network:"grpc",grpc-opts:{grpc-service-name:"svc"}})",
                    in.user_id));
  auto inputs = vmess_link_inputs(with_id("vmess://$ID@[2001:db8::2]:443?type=ws&host=h&security=tls", in.user_id));
  ASSERT_TRUE(inputs) << inputs.error().debug();
  // The brackets of an IPv6 host are kept in the server text.
  EXPECT_EQ(inputs->server, "[2001:db8::2]");
  // Comparing the optional directly makes an absent host a failed check instead of an invalid
  // dereference.
  EXPECT_EQ(inputs->host, "h");
  EXPECT_TRUE(inputs->tls);
}

}  // namespace
}  // namespace vexo::core::zavira_url_parser
