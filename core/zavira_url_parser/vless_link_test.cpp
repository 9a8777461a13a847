#include "core/zavira_url_parser/vless_link.hpp"

#include <gtest/gtest.h>

#include "core/zavira_url_parser/share_link_test_support.hpp"

namespace vexo::core::zavira_url_parser {
namespace {

using test::fresh_uuid;
using test::refusal_of;
using test::round_trip;
using test::with_id;

constexpr std::string_view kVlessTarget = "vexo_wg_core::zavira_url_parser::vless";
constexpr std::string_view kRealityEchWarning =
    "vless: dropping `ech=` — REALITY already conceals the SNI, and the core cannot seal an ECH offer over "
    "REALITY's session_id";
constexpr const char* kPbk = "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc";

TEST(VlessLink, GoldenConfigurationKeepsTheKeyOrder) {
  const std::string id = fresh_uuid();
  const auto parsed = parse_vless_link(with_id(
      "vless://$ID@example.com:8443?type=ws&security=tls&allowInsecure=true&flow=xtls-rprx-vision&sni=example.com"
      "&fp=firefox&encryption=none&ech=1&path=%2Fws&host=cdn.example.com&unknown=1#display",
      id));
  ASSERT_TRUE(parsed) << parsed.error().debug();
  EXPECT_EQ(*parsed, with_id(test::golden_config(R"(- name: PROXY
  type: vless
  server: example.com
  port: 8443
  uuid: $ID
  udp: true
  tls: true
  skip-cert-verify: true
  flow: xtls-rprx-vision
  network: ws
  servername: example.com
  client-fingerprint: firefox
  encryption: none
  ech-opts:
    enable: true
  ws-opts:
    path: /ws
    headers:
      Host: cdn.example.com
)"),
                             id));
  round_trip(parsed);
}

TEST(VlessLink, AcceptedLinksRoundTripThroughTheEngineLoader) {
  const std::string pre = R"({name:"PROXY",type:"vless",server:"example.com",port:443,uuid:"$ID",udp:true,)";
  const test::AcceptedLink cases[] = {
      {"no type is tcp without options", "vless://$ID@example.com:443", R"(network:"tcp"})"},
      {"spaces and a line break around the link", "  vless://$ID@example.com:443\r\n", R"(network:"tcp"})"},
      {"splithttp is xhttp", "vless://$ID@example.com:443?type=splithttp&security=tls&path=%2Fx",
       R"(tls:true,network:"xhttp",xhttp-opts:{path:"/x"}})"},
      {"xhttp without parameters still has options", "vless://$ID@example.com:443?type=splithttp",
       R"(network:"xhttp",xhttp-opts:{}})"},
      {"reality without fp is chrome, without sid an empty short id",
       "vless://$ID@example.com:443?security=reality&pbk=PBK&sni=www.example.org&flow=xtls-rprx-vision",
       R"(tls:true,flow:"xtls-rprx-vision",network:"tcp",servername:"www.example.org",client-fingerprint:"chrome",)"
       R"(reality-opts:{public-key:"PBK",short-id:""}})"},
      {"reality keeps sid, spx decoded twice and pqv",
       "vless://$ID@example.com:443?security=reality&pbk=PBK&sid=ab12&spx=%252Fsearch&pqv=PQV&fp=safari",
       R"(tls:true,network:"tcp",client-fingerprint:"safari",)"
       R"(reality-opts:{public-key:"PBK",short-id:"ab12",spider-x:"/search",pq-verify-key:"PQV"}})"},
      {"tls without fp has no fingerprint", "vless://$ID@example.com:443?security=tls&sni=example.com",
       R"(tls:true,network:"tcp",servername:"example.com"})"},
      {"a blank fp is chrome with tls",
       "vless://$ID@example.com:443?security=tls&fp=", R"(tls:true,network:"tcp",client-fingerprint:"chrome"})"},
      {"a blank fp is chrome with reality", "vless://$ID@example.com:443?security=reality&pbk=PBK&fp=%20",
       R"(tls:true,network:"tcp",client-fingerprint:"chrome",reality-opts:{public-key:"PBK",short-id:""}})"},
      {"allowInsecure counts with tls", "vless://$ID@example.com:443?security=tls&allowInsecure=1",
       R"(tls:true,skip-cert-verify:true,network:"tcp"})"},
      {"allowInsecure is ignored with reality", "vless://$ID@example.com:443?security=reality&pbk=PBK&allowInsecure=1",
       R"(tls:true,network:"tcp",client-fingerprint:"chrome",reality-opts:{public-key:"PBK",short-id:""}})"},
      {"another security gives no tls", "vless://$ID@example.com:443?security=none&sni=example.com",
       R"(network:"tcp",servername:"example.com"})"},
      {"ws path decoded twice", "vless://$ID@example.com:443?type=ws&path=%252F&host=cdn.example.com",
       R"(network:"ws",ws-opts:{path:"/",headers:{Host:"cdn.example.com"}}})"},
      {"ws without path and host", "vless://$ID@example.com:443?type=ws", R"(network:"ws",ws-opts:{}})"},
      {"grpc service name", "vless://$ID@example.com:443?type=grpc&serviceName=svc&path=/ignored",
       R"(network:"grpc",grpc-opts:{grpc-service-name:"svc"}})"},
      {"grpc without a service name", "vless://$ID@example.com:443?type=grpc", R"(network:"grpc",grpc-opts:{}})"},
      {"h2 has no options", "vless://$ID@example.com:443?type=h2&path=/p&host=h", R"(network:"h2"})"},
      {"httpupgrade", "vless://$ID@example.com:443?type=httpupgrade&path=/u&host=up.example.com",
       R"(network:"httpupgrade",httpupgrade-opts:{path:"/u",host:"up.example.com"}})"},
      {"xhttp with every option; a padding number in extra becomes a text",
       "vless://$ID@example.com:443?type=xhttp&mode=auto&path=/x&host=x.example.com&x_padding_bytes=100-1000"
       "&xPaddingBytes=5&extra=%7B%22xPaddingBytes%22%3A100%7D",
       R"(network:"xhttp",xhttp-opts:{mode:"auto",path:"/x",host:"x.example.com",x-padding-bytes:"100-1000",)"
       R"(extra:"{"xPaddingBytes":"100"}"}})"},
      {"the dashed padding name wins over the camel-case one",
       "vless://$ID@example.com:443?type=xhttp&xPaddingBytes=9&x-padding-bytes=7",
       R"(network:"xhttp",xhttp-opts:{x-padding-bytes:"7"}})"},
      {"an extra that is not JSON passes as it came", "vless://$ID@example.com:443?type=xhttp&extra=not-json",
       R"(network:"xhttp",xhttp-opts:{extra:"not-json"}})"},
      {"an extra without padding numbers keeps its text",
       "vless://$ID@example.com:443?type=xhttp&extra=%7B%22a%22%3A%20%5B1%5D%7D",
       R"(network:"xhttp",xhttp-opts:{extra:"{"a": [1]}"}})"},
      {"a form-encoded extra is read with its plus signs as spaces",
       "vless://$ID@example.com:443?type=xhttp&extra=%7B%22scMaxEachPostBytes%22:+1000,+%22b%22:+%22c+d%22%7D",
       R"(network:"xhttp",xhttp-opts:{extra:"{"b":"c d","scMaxEachPostBytes":"1000"}"}})"},
      {"unknown parameters are ignored", "vless://$ID@example.com:443?headerType=none&foo=bar&encryption=none",
       R"(network:"tcp",encryption:"none"})"},
  };
  test::expect_round_trips([](const std::string& link) { return parse_vless_link(link); }, pre, cases);
}

TEST(VlessLink, Ipv6ServerKeepsItsBracketsAndAServerNameKeepsTheFingerprint) {
  const std::string id = fresh_uuid();
  EXPECT_EQ(
      round_trip(parse_vless_link(with_id("vless://$ID@[2001:db8::1]:443?security=tls&sni=example.com&fp=chrome", id))),
      with_id(R"({name:"PROXY",type:"vless",server:"[2001:db8::1]",port:443,uuid:"$ID",udp:true,tls:true,)"
              R"(network:"tcp",servername:"example.com",client-fingerprint:"chrome"})",
              id));
  // Without a server name the TLS name is the IP address, and the repair
  // step drops the fingerprint.
  EXPECT_EQ(round_trip(parse_vless_link(with_id("vless://$ID@192.0.2.7:443?security=tls&fp=chrome", id))),
            with_id(R"({name:"PROXY",type:"vless",server:"192.0.2.7",port:443,uuid:"$ID",udp:true,tls:true,)"
                    R"(network:"tcp"})",
                    id));
}

TEST(VlessLink, RefusalsNameWhatIsWrong) {
  const std::string id = fresh_uuid();
  const std::string kcp =
      "vless: transport `kcp` is not supported by tarnwick (supported: tcp / ws / grpc / h2 / xhttp / httpupgrade). "
      "For mekya use a different VPN client.";
  const std::string no_pbk = "vless: REALITY link has no `pbk` (the server's public key)";
  const struct {
    const char* link;
    std::string refusal;
  } cases[] = {
      {"vless://example.com:443", "vless: missing uuid"},
      {"vless://$ID@example.com", "vless: missing port"},
      {"vless://$ID@example.com:443?type=kcp", kcp},
      {"vless://$ID@example.com:443?type=kcp&security=reality", kcp},
      {"vless://$ID@example.com:443?type=quic&security=tls",
       "vless: transport `quic` is not supported by tarnwick (supported: tcp / ws / grpc / h2 / xhttp / "
       "httpupgrade). For mekya use a different VPN client."},
      {"vless://$ID@example.com:443?security=reality&sni=example.com", no_pbk},
      {"vless://$ID@example.com:443?security=reality&ech=!!!", no_pbk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(refusal_of(parse_vless_link(with_id(c.link, id))), c.refusal);
  }
  // The URL parser's own reason follows the scheme.
  const std::string bad_port = refusal_of(parse_vless_link(with_id("vless://$ID@example.com:70000", id)));
  EXPECT_TRUE(bad_port.starts_with("vless: ") && bad_port != "vless: missing port") << bad_port;
  // An ECH list that is not base64 refuses a TLS link.
  const std::string ech = refusal_of(parse_vless_link(with_id("vless://$ID@example.com:443?security=tls&ech=!!!", id)));
  EXPECT_TRUE(ech.starts_with("ech: the core cannot use this ECH config list (not base64: ")) << ech;
  EXPECT_TRUE(ech.ends_with(")")) << ech;
}

TEST(VlessLink, EchWithRealityIsDroppedWithAWarning) {
  const std::string id = fresh_uuid();
  const std::string base = "vless://$ID@example.com:443?security=reality&pbk=" + std::string(kPbk);
  const std::string expected = with_id(
      R"({name:"PROXY",type:"vless",server:"example.com",port:443,uuid:"$ID",udp:true,tls:true,network:"tcp",)"
      R"(client-fingerprint:"chrome",reality-opts:{public-key:")" +
          std::string(kPbk) + R"(",short-id:""}})",
      id);
  for (const char* ech : {"&ech=1", "&ech=AAAA-not-a-list"}) {
    SCOPED_TRACE(ech);
    log::CaptureSink logs;
    EXPECT_EQ(round_trip(parse_vless_link(with_id(base + ech, id))), expected);
    EXPECT_EQ(test::messages_of(logs, kVlessTarget), std::vector<std::string>{std::string(kRealityEchWarning)});
  }
  log::CaptureSink logs;
  EXPECT_EQ(round_trip(parse_vless_link(with_id(base + "&ech=0", id))), expected);
  EXPECT_TRUE(test::messages_of(logs, kVlessTarget).empty());
}

TEST(VlessLink, MappingLevelIsTheMappingBeforeRepair) {
  const std::string id = fresh_uuid();
  auto proxy = vless_proxy_mapping(with_id("vless://$ID@192.0.2.7:443?security=tls&fp=chrome", id));
  ASSERT_TRUE(proxy) << proxy.error().debug();
  EXPECT_EQ(test::compact(*proxy),
            with_id(R"({name:"PROXY",type:"vless",server:"192.0.2.7",port:443,uuid:"$ID",udp:true,tls:true,)"
                    R"(network:"tcp",client-fingerprint:"chrome"})",
                    id));
}

}  // namespace
}  // namespace vexo::core::zavira_url_parser
