#include "core/subscription/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/subscription/link_list.hpp"

namespace vexo::core::subscription {
namespace {

constexpr std::string_view kUuid = "0f9d8a3e-6b7c-4d2e-9a1b-2c3d4e5f6a7b";

std::string vless(std::string_view tag, std::string_view server = "v.example") {
  return fmt::format(R"({{"type":"vless","tag":"{}","server":"{}","server_port":443,"uuid":"{}",
                         "tls":{{"enabled":true,"server_name":"{}"}}}})",
                     tag, server, kUuid, server);
}

std::string xray_trojan(std::string_view tag, std::string_view server) {
  return fmt::format(
      R"({{"protocol":"trojan","tag":"{}","settings":{{"servers":[{{"address":"{}","port":443,"password":"pw"}}]}}}})",
      tag, server);
}

// The one link of a configuration holding `outbound`, or "error: " and the
// skipped entry's message.
std::string link_of(std::string_view outbound) {
  const auto read = read_json_subscription(fmt::format(R"({{"outbounds":[{}]}})", outbound));
  if (!read) return "(nothing)";
  if (read->items.size() == 1 && read->skipped.empty()) {
    if (const auto* link = std::get_if<std::string>(&read->items.front())) return *link;
  }
  if (read->items.empty() && read->skipped.size() == 1) return "error: " + read->skipped.front().message;
  return "(unexpected shape)";
}

std::vector<std::string> fragments(const std::vector<std::string>& links) {
  std::vector<std::string> out;
  for (const std::string& link : links) out.push_back(link.substr(link.find('#') + 1));
  return out;
}

TEST(JsonSubscription, ConfigurationsBecomeLinksAndBalancers) {
  // One proxy beside the built-in outbounds: a plain link, and the built-ins
  // are no refusals.
  const auto single = read_json_subscription(fmt::format(
      R"({{"outbounds":[{},{{"type":"direct","tag":"direct"}},{{"type":"block","tag":"block"}},{{"tag":"no kind"}}]}})",
      vless("de-1")));
  ASSERT_TRUE(single);
  ASSERT_EQ(single->items.size(), 1u);
  EXPECT_TRUE(single->skipped.empty());
  EXPECT_EQ(std::get<std::string>(single->items.front()),
            fmt::format("vless://{}@v.example:443?type=tcp&security=tls&sni=v%2Eexample#de%2D1", kUuid));

  // Remarks name the balancer and its members.
  const auto remarks = read_json_subscription(
      fmt::format(R"({{"remarks":"  Provider X ","outbounds":[{},{{"type":"selector","tag":"select"}},{},{}]}})",
                  vless("a"), vless("b", "w.example"), vless("c", "x.example")));
  ASSERT_TRUE(remarks);
  ASSERT_EQ(remarks->items.size(), 1u);
  const auto& balancer = std::get<JsonBalancer>(remarks->items.front());
  EXPECT_EQ(balancer.name, "Provider X");
  EXPECT_EQ(fragments(balancer.links),
            (std::vector<std::string>{"Provider%20X", "Provider%20X%20%232", "Provider%20X%20%233"}));

  // Without remarks: "Balancer", members by tag, "server" without one.
  const auto tags = read_json_subscription(fmt::format(
      R"({{"remarks":"   ","outbounds":[{},{},{{"type":"trojan","server":"t.example","server_port":443,"password":"pw"}}]}})",
      vless("de-1"), vless("de-2")));
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->items.size(), 1u);
  const auto& unnamed = std::get<JsonBalancer>(tags->items.front());
  EXPECT_EQ(unnamed.name, "Balancer");
  EXPECT_EQ(fragments(unnamed.links), (std::vector<std::string>{"de%2D1", "de%2D2", "server"}));
}

TEST(JsonSubscription, XrayArrayGivesOneItemPerConfiguration) {
  std::string body = "[";
  for (int i = 1; i <= 5; ++i) {
    body += fmt::format(R"({{"remarks":"Node {}","outbounds":[{},{{"protocol":"freedom","tag":"direct"}}]}},)", i,
                        xray_trojan("proxy", fmt::format("n{}.example", i)));
  }
  body += R"({"remarks":"no outbounds here"}, 7])";
  const auto read = read_json_subscription(body);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->skipped.empty());
  std::vector<std::string> links;
  for (const JsonItem& item : read->items) links.push_back(std::get<std::string>(item));
  ASSERT_EQ(links.size(), 5u);
  EXPECT_EQ(links[0], "trojan://pw@n1.example:443?type=tcp#Node%201");
  EXPECT_EQ(links[4], "trojan://pw@n5.example:443?type=tcp#Node%205");
}

TEST(JsonSubscription, BodiesWithoutConfigurationsGiveNothing) {
  for (std::string_view body : {"", "not json", "{", "7", R"("text")", "null", "[]", "{}", R"({"outbounds":{}})",
                                R"([{"outbounds":"x"},{"inbounds":[]}])", R"({"outbounds":[]} trailing)"}) {
    EXPECT_EQ(read_json_subscription(body).has_value(), false) << body;
  }
  // A configuration without proxies reads, with nothing in it.
  const auto empty = read_json_subscription(R"({"outbounds":[{"type":"direct"}]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_TRUE(empty->skipped.empty());
  // Nesting past the reader's bound is no configuration; it must not cost
  // the stack of anything that walks the document.
  const std::string deep =
      R"({"outbounds":[{"protocol":"hysteria2","settings":{"address":"h","port":1},)"
      R"("streamSettings":{"hysteriaSettings":{"auth":"a"},"finalmask":{"udp":[{"type":"salamander",)"
      R"("settings":{"packetSize":)" +
      std::string(100000, '[') + std::string(100000, ']') + "}}]}}}]}";
  EXPECT_FALSE(read_json_subscription(deep));
  // A key given twice keeps its later value.
  const auto twice = read_json_subscription(R"({"outbounds":7,"outbounds":[]})");
  EXPECT_TRUE(twice);
}

TEST(JsonSubscription, RefusedOutboundsAreSkippedWithKindAndTag) {
  const std::string long_tag(70, 't');
  const auto read = read_json_subscription(fmt::format(
      R"({{"outbounds":[
           {{"type":"trojan","tag":"tr-1","server":"t.example","server_port":443,"password":"pa/ss"}},
           {{"type":"wireguard","tag":"wg","server":"w.example","server_port":51820}},
           {{"type":"anytls","tag":"{}","server":"a.example","server_port":443}},
           {{"protocol":"vmess","settings":{{}}}},
           {}]}})",
      long_tag, vless("ok")));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->items.size(), 1u);
  const std::vector<SkippedEntry> expected{
      {"tr-1", "trojan/tr-1: sing-box trojan: password has URL-unsafe characters; cannot reconstruct URI", "parse", ""},
      {"wg", "wireguard/wg: sing-box: unsupported type `wireguard`", "parse", ""},
      {std::string(60, 't'), "anytls/" + std::string(53, 't') + ": sing-box: unsupported type `anytls`", "parse", ""},
      {"server", "vmess/: xray vmess: missing settings.vnext", "parse", ""},
  };
  EXPECT_EQ(read->skipped, expected);
}

TEST(JsonSubscription, SingboxOutboundLinks) {
  struct Case {
    std::string outbound;
    std::string expected;
  };
  const Case cases[] = {
      {fmt::format(
           R"({{"type":"vless","tag":"r","server":"r.example","server_port":443,"uuid":"{}","flow":"xtls-rprx-vision",
                       "tls":{{"enabled":true,"server_name":"sni.example","insecure":true,"utls":{{"fingerprint":"chrome"}},
                               "reality":{{"enabled":true,"public_key":"PBK","short_id":""}}}}}})",
           kUuid),
       fmt::format("vless://{}@r.example:443?type=tcp&security=reality&flow=xtls%2Drprx%2Dvision&sni=sni%2Eexample&"
                   "fp=chrome&pbk=PBK#r",
                   kUuid)},
      {fmt::format(
           R"({{"type":"vless","tag":"w","server":"w.example","server_port":80,"uuid":"{}","tls":{{"enabled":true,"insecure":true}},
                       "transport":{{"type":"ws","path":"/ws","headers":{{"Host":"h.example"}}}}}})",
           kUuid),
       fmt::format("vless://{}@w.example:80?type=ws&security=tls&allowInsecure=1&path=%2Fws&host=h%2Eexample#w",
                   kUuid)},
      {R"({"type":"vless","tag":"x","server":"x","server_port":1})", "error: vless/x: sing-box vless: missing uuid"},
      {R"({"type":"vless","tag":"x","server_port":1})", "error: vless/x: sing-box vless: missing server"},
      {fmt::format(R"({{"type":"vmess","tag":"m","server":"m.example","server_port":443,"uuid":"{}",
                       "tls":{{"enabled":true,"server_name":"m.example","ech":{{"config":["-----BEGIN ECH CONFIGS-----","AEX+DQ==","-----END ECH CONFIGS-----"]}}}},
                       "transport":{{"type":"grpc","service_name":"svc"}}}})",
                   kUuid),
       fmt::format(
           "vmess://{}@m.example:443?type=grpc&security=tls&sni=m%2Eexample&ech=AEX%2BDQ%3D%3D&serviceName=svc#m",
           kUuid)},
      {fmt::format(
           R"({{"type":"vmess","tag":"m","server":"m","server_port":1,"uuid":"{}","tls":{{"enabled":true,"reality":{{"enabled":true}}}}}})",
           kUuid),
       "error: vmess/m: sing-box vmess: REALITY is not supported for vmess"},
      {fmt::format(
           R"({{"type":"vmess","tag":"m","server":"m.example","server_port":80,"uuid":"{}","tls":{{"server_name":"ignored"}}}})",
           kUuid),
       fmt::format("vmess://{}@m.example:80?type=tcp#m", kUuid)},
      {R"({"type":"trojan","tag":"t","server":"t.example","server_port":443,"password":"Pass-1",
          "tls":{"enabled":true,"server_name":"t.example","insecure":true},"transport":{"type":"httpupgrade","path":"/u","host":"u.example"}})",
       "trojan://Pass-1@t.example:443?type=httpupgrade&sni=t%2Eexample&allowInsecure=1&path=%2Fu&host=u%2Eexample#t"},
      {R"({"type":"trojan","tag":"t","server":"t","server_port":1})",
       "error: trojan/t: sing-box trojan: missing password"},
      {R"({"type":"shadowsocks","tag":"s","server":"s.example","server_port":8388,"method":"chacha20-ietf-poly1305","password":"p>?~s"})",
       "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwPj9-cw@s.example:8388#s"},
      {R"({"type":"shadowsocks","tag":"s","server":"s","server_port":1,"password":"p"})",
       "error: shadowsocks/s: sing-box ss: missing method"},
      {R"({"type":"shadowsocks","tag":"s","server":"s","server_port":1,"method":"m"})",
       "error: shadowsocks/s: sing-box ss: missing password"},
      {R"({"type":"hysteria2","tag":"h","server":"h.example","server_port":443,"password":"Auth1",
          "server_ports":["20000:30000", 7, "40000:40010"],"hop_interval":"30s",
          "tls":{"enabled":true,"insecure":false,"server_name":"h.example","alpn":["h3"]}})",
       "hysteria2://Auth1@h.example:443?sni=h%2Eexample&alpn=h3&insecure=0&mport=20000%2D30000%2C40000%2D40010&"
       "hop-interval=30s#h"},
      {R"({"type":"hysteria2","tag":"h","server":"h.example","server_port":443,"password":"Auth1","up_mbps":50,"down_mbps":-1,
          "obfs":{"type":"gecko","password":"op","gecko_min_packet_size":20,"max_packet_size":40,"gecko_max_packet_size":90},
          "tls":{"utls":{"fingerprint":"chrome"},"ech":{"config":"AEX+"}}})",
       "hysteria2://Auth1@h.example:443?obfs=gecko&obfs-password=op&obfs-min-packet-size=20&obfs-max-packet-size=40&"
       "fp=chrome&ech=AEX%2B&up=50#h"},
      {R"({"type":"hysteria2","tag":"h","server":"h.example","server_port":443,"password":"Auth1"})",
       "hysteria2://Auth1@h.example:443#h"},
      {R"({"type":"hysteria2","tag":"h","server":"h","server_port":1,"password":"a:b"})",
       "error: hysteria2/h: sing-box hysteria2: auth has URL-unsafe characters; cannot reconstruct URI"},
      {R"({"type":"hysteria2","tag":"h","server":"h","server_port":1})",
       "error: hysteria2/h: sing-box hysteria2: missing password"},
      {fmt::format(R"({{"type":"tuic","tag":"u","server":"u.example","server_port":443,"uuid":"{}","password":"p@ss:1",
                       "congestion_control":"bbr","udp_relay_mode":"native","tls":{{"server_name":"u.example","insecure":true,"alpn":["h3"]}}}})",
                   kUuid),
       "tuic://0f9d8a3e%2D6b7c%2D4d2e%2D9a1b%2D2c3d4e5f6a7b:p%40ss%3A1@u.example:443?sni=u%2Eexample&alpn=h3&"
       "congestion_control=bbr&udp_relay_mode=native&allow_insecure=1#u"},
      {fmt::format(R"({{"type":"tuic","tag":"u","server":"u","server_port":1,"uuid":"{}"}})", kUuid),
       "error: tuic/u: sing-box tuic: missing password (only TUIC v5 is supported)"},
      {R"({"type":"tuic","tag":"u","server":"u","server_port":1})", "error: tuic/u: sing-box tuic: missing uuid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(link_of(c.outbound), c.expected) << c.outbound;
  }
}

TEST(JsonSubscription, WrittenLinksAreReadByTheLinkList) {
  const auto read = read_json_subscription(fmt::format(
      R"({{"remarks":"Mix","outbounds":[
           {},
           {{"type":"vmess","server":"m.example","server_port":443,"uuid":"{}","tls":{{"enabled":true,"server_name":"m.example"}},
             "transport":{{"type":"ws","path":"/ws"}}}},
           {{"type":"trojan","server":"t.example","server_port":443,"password":"Pass-1","tls":{{"enabled":true}}}},
           {{"type":"shadowsocks","server":"s.example","server_port":8388,"method":"aes-256-gcm","password":"p>?~s"}},
           {{"type":"hysteria2","server":"h.example","server_port":443,"password":"Auth1","server_ports":["20000:30000"],
             "obfs":{{"type":"salamander","password":"op"}},"tls":{{"enabled":true,"insecure":false}}}},
           {{"type":"tuic","server":"u.example","server_port":443,"uuid":"{}","password":"p@ss","tls":{{"server_name":"u.example"}}}}]}})",
      vless("v"), kUuid, kUuid));
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->skipped.empty());
  const auto& balancer = std::get<JsonBalancer>(read->items.at(0));
  ASSERT_EQ(balancer.links.size(), 6u);
  const LinkListResult result = parse_uri_list(balancer.links);
  for (const SkippedEntry& skipped : result.skipped) ADD_FAILURE() << skipped.name << ": " << skipped.message;
  std::vector<std::string> names;
  for (const SubscriptionEntry& entry : result.entries) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Mix", "Mix #2", "Mix #3", "Mix #4", "Mix #5", "Mix #6"}));
}

}  // namespace
}  // namespace vexo::core::subscription
