/*
 * Checks the JSON-to-share-link conversion by exact text, so parameter order, percent-encoding and
 * refusal wording are all pinned. Small builders paste raw JSON fragments into an outbound, a
 * table runner converts each one under a fixed name, and the link or the refusal is compared as
 * one string. Later tests call the parameter helpers directly with edge values. The last test
 * feeds generated links to the share-link parser, so that writer and reader have to agree. The
 * tests share nothing but constants and pure functions, so their order does not matter.
 */
#include "core/subscription/json_links.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/zavira_url_parser/share_link.hpp"

namespace vexo::core::subscription {
namespace {

// Json::parse throws on malformed text, so a typo in a test fragment shows up as an exception in
// that test and not as a converter refusal.
Json json(std::string_view text) { return Json::parse(text); }

// Folds both results into one string, which lets a table hold links and refusals in the same
// column. A refusal "xray vless: missing id" becomes "error: xray vless: missing id".
std::string outcome(const std::expected<std::string, std::string>& result) {
  return result ? *result : "error: " + result.error();
}

// A bare "settings" member without outer braces, so it is valid JSON only after with() has wrapped
// it. Its user carries a flow, which is why the VLESS links built from it contain
// flow=xtls%2Drprx%2Dvision.
constexpr std::string_view kVnext =
    R"("settings":{"vnext":[{"address":"x.example","port":443,"users":[{"id":"U1","flow":"xtls-rprx-vision"}]}]})";
// Holds both a password and a method, so one fragment serves trojan, which puts only the password
// in its link, and shadowsocks, which needs both.
constexpr std::string_view kServers =
    R"("settings":{"servers":[{"address":"t.example","port":443,"password":"Secret-1","method":"aes-128-gcm"}]})";

// One table row. The label is printed when the comparison fails, so it should tell the row apart
// from its neighbours.
struct Case {
  std::string_view label;
  std::string outbound;
  std::string expected;  // the link, or "error: " and the refusal
};

// Pastes the parts together without escaping. `settings` must be a non-empty member list, since
// the comma before it is always written and the parser rejects a trailing one. An empty `stream`
// leaves "streamSettings" out altogether, while "{}" gives a present but empty object. Example:
// with("vmess", "\"settings\":{}") gives {"protocol":"vmess","settings":{}}.
std::string with(std::string_view protocol, std::string_view settings, std::string_view stream = "") {
  std::string out = "{\"protocol\":\"" + std::string(protocol) + "\"," + std::string(settings);
  if (!stream.empty()) out += ",\"streamSettings\":" + std::string(stream);
  return out + "}";
}

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports all failing rows. The display
// name is fixed, hence the "#name" at the end of the expected links.
void run(std::span<const Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(json_outbound_to_proxy(json(c.outbound), "name")), c.expected) << c.label;
  }
}

// The expected order is type, security, then encryption or flow, then the TLS or REALITY values,
// then the transport values. A missing "network" reads as tcp and a missing "security" as none,
// and both are still written out. Empty texts such as "shortId":"" add no pair. The refusal rows
// also fix the order of the checks: a server entry with neither address nor users is reported for
// its address, and one with a bad port and no users for its port.
TEST(XrayOutboundLink, Vless) {
  // In the first row both settings objects are present, so the path "/sp" shows that
  // "splithttpSettings" was read although the link says type=xhttp. A host list contributes its
  // first item, here h1.example, while a plain text host is taken whole.
  const Case cases[] = {
      {"splithttp is xhttp, read from its own settings",
       with(
           "vless", kVnext,
           R"({"network":"splithttp","security":"tls","splithttpSettings":{"mode":"auto","path":"/sp","host":["h1.example","h2"]},
                "xhttpSettings":{"path":"/not-this"},
                "tlsSettings":{"serverName":"sni.example","fingerprint":"firefox","allowInsecure":true}})"),
       "vless://U1@x.example:443?type=xhttp&security=tls&flow=xtls%2Drprx%2Dvision&sni=sni%2Eexample&fp=firefox&"
       "allowInsecure=1&mode=auto&path=%2Fsp&host=h1%2Eexample#name"},
      {"xhttp host as a text",
       with("vless", kVnext, R"({"network":"xhttp","xhttpSettings":{"path":"/x","host":"hx"}})"),
       "vless://U1@x.example:443?type=xhttp&security=none&flow=xtls%2Drprx%2Dvision&path=%2Fx&host=hx#name"},
      {"reality with an empty fingerprint is chrome",
       with("vless", kVnext,
            R"({"security":"reality","realitySettings":{"serverName":"r.example","publicKey":"PBK","shortId":"ab",
                "fingerprint":"","spiderX":"/"}})"),
       "vless://U1@x.example:443?type=tcp&security=reality&flow=xtls%2Drprx%2Dvision&sni=r%2Eexample&pbk=PBK&sid=ab&"
       "fp=chrome&spx=%2F#name"},
      {"reality without a fingerprint has no fp",
       with("vless", kVnext, R"({"security":"reality","realitySettings":{"publicKey":"PBK","shortId":""}})"),
       "vless://U1@x.example:443?type=tcp&security=reality&flow=xtls%2Drprx%2Dvision&pbk=PBK#name"},
      {"encryption other than none, ws",
       with(
           "vless",
           R"("settings":{"vnext":[{"address":"x.example","port":80,"users":[{"id":"U1","encryption":"mlkem768x25519plus"}]}]})",
           R"({"network":"ws","wsSettings":{"path":"/ws","headers":{"Host":"w.example"}}})"),
       "vless://U1@x.example:80?type=ws&security=none&encryption=mlkem768x25519plus&path=%2Fws&host=w%2Eexample#name"},
      {"grpc and httpupgrade", with("vless", kVnext, R"({"network":"grpc","grpcSettings":{"serviceName":"svc"}})"),
       "vless://U1@x.example:443?type=grpc&security=none&flow=xtls%2Drprx%2Dvision&serviceName=svc#name"},
      {"httpupgrade",
       with("vless", kVnext, R"({"network":"httpupgrade","httpupgradeSettings":{"path":"/u","host":"u"}})"),
       "vless://U1@x.example:443?type=httpupgrade&security=none&flow=xtls%2Drprx%2Dvision&path=%2Fu&host=u#name"},
      {"no vnext", with("vless", R"("settings":{"vnext":[]})"), "error: xray vless: missing settings.vnext"},
      {"no address", with("vless", R"("settings":{"vnext":[{"port":1}]})"), "error: xray vless: missing address"},
      {"port as text", with("vless", R"("settings":{"vnext":[{"address":"a","port":"443"}]})"),
       "error: xray vless: missing port"},
      {"negative port", with("vless", R"("settings":{"vnext":[{"address":"a","port":-1}]})"),
       "error: xray vless: missing port"},
      {"no users", with("vless", R"("settings":{"vnext":[{"address":"a","port":1,"users":[]}]})"),
       "error: xray vless: missing users"},
      {"no id", with("vless", R"("settings":{"vnext":[{"address":"a","port":1,"users":[{"flow":""}]}]})"),
       "error: xray vless: missing id"},
  };
  run(cases);
}

// The protocols differ where one might expect shared behaviour. An empty fingerprint gives no fp
// for vmess, whereas VLESS with REALITY turns it into chrome. A vmess server without users is
// refused for the missing id, not for missing users. Trojan writes no security parameter and takes
// its sni from "tlsSettings" even when "security" is reality. A trojan password stands unencoded
// before "@", so one holding "/" or "@" is refused instead of giving a link that would split in
// the wrong place.
TEST(XrayOutboundLink, VmessTrojanShadowsocks) {
  // The shadowsocks row encodes "chacha20-ietf-poly1305:p>?~s", 28 bytes, as 38 characters with
  // the two "=" left off. The bytes ">?~" become "Pj9-", where standard base64 would end in "+",
  // so the row would catch the wrong alphabet. Its ws stream settings leave no trace in the link.
  // A "protocol" that is not a text is reported as an empty name between the backquotes.
  const Case cases[] = {
      {"vmess over tls keeps the fingerprint as written",
       with("vmess", kVnext,
            R"({"network":"ws","security":"tls","wsSettings":{"path":"/v"},
                "tlsSettings":{"serverName":"v.example","fingerprint":"","echConfigList":"AEX+DQ=="}})"),
       "vmess://U1@x.example:443?type=ws&security=tls&sni=v%2Eexample&ech=AEX%2BDQ%3D%3D&path=%2Fv#name"},
      {"vmess REALITY", with("vmess", kVnext, R"({"security":"reality"})"),
       "error: xray vmess: REALITY is not supported for vmess"},
      {"vmess without users", with("vmess", R"("settings":{"vnext":[{"address":"a","port":1}]})"),
       "error: xray vmess: missing id"},
      {"vmess without vnext", with("vmess", R"("settings":{})"), "error: xray vmess: missing settings.vnext"},
      {"trojan takes tlsSettings whatever the security",
       with("trojan", kServers,
            R"({"network":"grpc","security":"reality","realitySettings":{"serverName":"r.example"},
                "tlsSettings":{"serverName":"t.example","fingerprint":"chrome","allowInsecure":true},
                "grpcSettings":{"serviceName":"g"}})"),
       "trojan://Secret-1@t.example:443?type=grpc&sni=t%2Eexample&fp=chrome&allowInsecure=1&serviceName=g#name"},
      {"trojan password with a slash",
       with("trojan", R"("settings":{"servers":[{"address":"t","port":1,"password":"pa/ss"}]})"),
       "error: xray trojan: password has URL-unsafe characters; cannot reconstruct URI"},
      {"trojan password with an at sign",
       with("trojan", R"("settings":{"servers":[{"address":"t","port":1,"password":"p@ss"}]})"),
       "error: xray trojan: password has URL-unsafe characters; cannot reconstruct URI"},
      {"trojan without password", with("trojan", R"("settings":{"servers":[{"address":"t","port":1}]})"),
       "error: xray trojan: missing password"},
      {"trojan without servers", with("trojan", R"("settings":{"servers":{}})"),
       "error: xray trojan: missing settings.servers"},
      {"shadowsocks: url-safe base64 without padding, no query",
       with(
           "shadowsocks",
           R"("settings":{"servers":[{"address":"s.example","port":8388,"method":"chacha20-ietf-poly1305","password":"p>?~s"}]})",
           R"({"network":"ws"})"),
       "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwPj9-cw@s.example:8388#name"},
      {"shadowsocks without method",
       with("shadowsocks", R"("settings":{"servers":[{"address":"s","port":1,"password":"p"}]})"),
       "error: xray ss: missing method"},
      {"shadowsocks without password",
       with("shadowsocks", R"("settings":{"servers":[{"address":"s","port":1,"method":"m"}]})"),
       "error: xray ss: missing password"},
      {"freedom", R"({"protocol":"freedom"})", "error: xray: unsupported protocol `freedom`"},
      {"wireguard", R"({"protocol":"wireguard","settings":{}})", "error: xray: unsupported protocol `wireguard`"},
      {"no protocol text", R"({"protocol":7})", "error: xray: unsupported protocol ``"},
  };
  run(cases);
}

// The name is encoded per UTF-8 byte, so one Cyrillic letter becomes two escapes ("М" is %D0%9C).
// The space and the "#" inside the name are escaped too, which leaves a single raw "#" in the link
// as the fragment separator.
TEST(XrayOutboundLink, DisplayNameIsPercentEncodedByteByByte) {
  const auto link = json_outbound_to_proxy(json(with("trojan", kServers)), "Мой сервер #1");
  // Has to stop the test on a refusal, because dereferencing an expected that holds an error is
  // undefined behaviour.
  ASSERT_TRUE(link);
  EXPECT_EQ(
      *link,
      "trojan://Secret-1@t.example:443?type=tcp#%D0%9C%D0%BE%D0%B9%20%D1%81%D0%B5%D1%80%D0%B2%D0%B5%D1%80%20%231");
}

// `settings_rest` lands inside the settings object right after the port, so when not empty it must
// start with a comma: ,"version":1 gives "port":443,"version":1. Address and port are always valid
// here, so the rows that test missing settings or a missing port build their outbound without this
// helper.
std::string hysteria(std::string_view stream, std::string_view settings_rest = "") {
  return with("hysteria2", R"("settings":{"address":"h.example","port":443)" + std::string(settings_rest) + "}",
              stream);
}

// Stream settings with a usable auth and the given items as the UDP mask list. Since the auth is
// present, a refusal in these rows comes from the masks and not from "missing auth".
std::string masks(std::string_view items) {
  return R"({"hysteriaSettings":{"auth":"A1"},"finalmask":{"udp":[)" + std::string(items) + "]}}";
}

// A pin replaces the insecure parameter: without one the link says insecure=0, with one it carries
// pinSHA256 and no insecure at all. From ",aa11,bb22" the empty piece is skipped and aa11 is used.
// When the stream settings give no auth, the first client is tried before the first user, and
// "auth" is preferred to "password". A version other than 2 is refused whether it stands in the
// settings or in the stream settings, even if the other place says 2.
TEST(XrayOutboundLink, Hysteria2) {
  // A packet size turns salamander into gecko: "40-20" is sorted to min 20 and max 40, 30 gives 30
  // for both, and null counts as absent. A hop interval "5-10" gives hop-interval=5 and
  // hop-interval-max=10, a single 30 gives no max, and 0 gives neither. The udphop mode is a
  // comma-separated list in which each word is checked, so "intervalRemote,Sometimes" is refused
  // for its second word. Mask types and modes match regardless of case. When the mask yields no
  // ports, "quicParams" supplies them.
  const Case cases[] = {
      {"no pin: insecure 0 first", hysteria(R"({"hysteriaSettings":{"auth":"A1"},
                    "tlsSettings":{"serverName":"h.example","alpn":["h3",1,"h3-29"],"fingerprint":"chrome","echConfigList":"E"}})"),
       "hysteria2://A1@h.example:443?sni=h%2Eexample&alpn=h3%2Ch3%2D29&insecure=0&fp=chrome&ech=E#name"},
      {"first of two pins", hysteria(R"({"hysteriaSettings":{"password":"P2"},
                    "tlsSettings":{"fingerprint":"chrome","pinnedPeerCertSha256":",aa11,bb22"}})"),
       "hysteria2://P2@h.example:443?fp=chrome&pinSHA256=aa11#name"},
      {"auth from the first client", hysteria("{}", R"(,"clients":[{"password":"C1"}],"users":[{"auth":"U1"}])"),
       "hysteria2://C1@h.example:443?insecure=0#name"},
      {"auth from users when clients is empty", hysteria("", R"(,"clients":[],"users":[{"auth":"U1","password":"X"}])"),
       "hysteria2://U1@h.example:443?insecure=0#name"},
      {"no auth", hysteria("", R"(,"clients":[{"auth":5}])"), "error: xray hysteria: missing auth"},
      {"unsafe auth", hysteria(R"({"hysteriaSettings":{"auth":"a b"}})"),
       "error: xray hysteria2: auth has URL-unsafe characters; cannot reconstruct URI"},
      {"version 1", hysteria(R"({"hysteriaSettings":{"auth":"A1","version":2}})", R"(,"version":1)"),
       "error: xray hysteria: version 1 is not hysteria2"},
      {"version in the stream settings",
       hysteria(R"({"hysteriaSettings":{"auth":"A1","version":3}})", R"(,"version":2)"),
       "error: xray hysteria: version 3 is not hysteria2"},
      {"no settings", R"({"protocol":"hysteria"})", "error: xray hysteria: missing settings"},
      {"no port", with("hysteria", R"("settings":{"address":"h"})"), "error: xray hysteria: missing port"},
      {"salamander without packet size",
       hysteria(masks(R"({"type":"Salamander","settings":{"password":"obfs-pw","packetSize":null}})")),
       "hysteria2://A1@h.example:443?insecure=0&obfs=salamander&obfs-password=obfs%2Dpw#name"},
      {"salamander with a packet size range is gecko",
       hysteria(masks(R"({"type":"salamander","settings":{"packetSize":"40-20","password":"pw"}})")),
       "hysteria2://A1@h.example:443?insecure=0&obfs=gecko&obfs-min-packet-size=20&obfs-max-packet-size=40&"
       "obfs-password=pw#name"},
      {"salamander with one packet size", hysteria(masks(R"({"type":"salamander","settings":{"packetSize":30}})")),
       "hysteria2://A1@h.example:443?insecure=0&obfs=gecko&obfs-min-packet-size=30&obfs-max-packet-size=30#name"},
      {"salamander packet size big", hysteria(masks(R"({"type":"salamander","settings":{"packetSize":"big"}})")),
       "error: xray hysteria2: salamander `packetSize` must be a number or an \"a-b\" range, got \"big\""},
      {"salamander packet size list", hysteria(masks(R"({"type":"salamander","settings":{"packetSize":[1, 2]}})")),
       "error: xray hysteria2: salamander `packetSize` must be a number or an \"a-b\" range, got [1,2]"},
      {"udphop intervalRemote with a range interval",
       hysteria(masks(
           R"({"type":"udphop","settings":{"mode":"intervalRemote","remotePorts":"20000-30000","interval":"5-10"}})")),
       "hysteria2://A1@h.example:443?insecure=0&mport=20000%2D30000&hop-interval=5&hop-interval-max=10#name"},
      {"udphop interval 0 gives no hop interval",
       hysteria(masks(
           R"({"type":"udphop","settings":{"mode":"intervalRemote","remotePorts":[20000,"20010-20020"],"interval":0}})")),
       "hysteria2://A1@h.example:443?insecure=0&mport=20000%2C20010%2D20020#name"},
      {"udphop intervalLocal hops on the server port",
       hysteria(masks(R"({"type":"udphop","settings":{"mode":"IntervalLocal","interval":30}})")),
       "hysteria2://A1@h.example:443?insecure=0&mport=443&hop-interval=30#name"},
      {"udphop intervalRemote without ports sets nothing; quicParams fill in",
       hysteria(
           R"({"hysteriaSettings":{"auth":"A1"},"finalmask":{"udp":[{"type":"udphop","settings":{"mode":"intervalRemote"}}]},
                    "quicParams":{"udpHop":{"ports":"3000-3100","interval":"15"}}})"),
       "hysteria2://A1@h.example:443?insecure=0&mport=3000%2D3100&hop-interval=15#name"},
      {"quicParams hop ports without masks",
       hysteria(R"({"hysteriaSettings":{"auth":"A1"},"quicParams":{"udpHop":{"ports":[5000,""]}}})"),
       "hysteria2://A1@h.example:443?insecure=0&mport=5000#name"},
      {"udphop unknown mode", hysteria(masks(R"({"type":"udphop","settings":{"mode":"intervalRemote,Sometimes"}})")),
       "error: xray hysteria2: udphop mode \"Sometimes\" is not one Xray defines (intervalLocal, intervalRemote, "
       "perConnRemote)"},
      {"udphop without mode", hysteria(masks(R"({"type":"udphop"})")),
       "error: xray hysteria2: udphop mode \"\" is not one Xray defines (intervalLocal, intervalRemote, perConnRemote)"},
      {"udphop address hopping",
       hysteria(masks(
           R"({"type":"udphop","settings":{"mode":"intervalRemote","remotePorts":"1-2","remoteIPs":["192.0.2.1"]}})")),
       "error: xray hysteria2: udphop `remoteIPs` (address hopping) is not supported by this client"},
      {"udphop perConnRemote alone",
       hysteria(masks(R"({"type":"udphop","settings":{"mode":"perConnRemote","remotePorts":"1-2"}})")),
       "error: xray hysteria2: udphop `perConnRemote` without `intervalRemote` (one random port per connection, never "
       "rotated) is not supported by this client"},
      {"udphop perConnRemote with intervalRemote",
       hysteria(masks(R"({"type":"udphop","settings":{"mode":"perConnRemote,intervalRemote","remotePorts":"1-2"}})")),
       "hysteria2://A1@h.example:443?insecure=0&mport=1%2D2#name"},
      {"unknown UDP mask", hysteria(masks(R"({"type":"XDNS"})")),
       "error: xray hysteria2: UDP mask `XDNS` is not supported by this client"},
  };
  run(cases);
}

// These helpers treat wrong input as absence: they return none instead of throwing, and the caller
// decides whether that is a refusal or just a parameter left out.
TEST(JsonLinkParameters, RangesPortsAndFingerprints) {
  EXPECT_EQ(parse_number_range(json("7")), (NumberRange{7, 7}));
  // A reversed range is sorted, not rejected, so callers can rely on low <= high.
  EXPECT_EQ(parse_number_range(json(R"("9-3")")), (NumberRange{3, 9}));
  EXPECT_EQ(parse_number_range(json(R"("12")")), (NumberRange{12, 12}));
  // Signs, spaces, open ends and a third part are all rejected, so the whole text has to match.
  // The last value has 20 digits and exceeds the 64-bit maximum 18446744073709551615; it must give
  // none and not wrap around.
  for (std::string_view bad : {R"("")", R"("-3")", R"("3-")", R"("1-2-3")", R"(" 1")", R"("+1")", "-1", "1.5", "null",
                               "[1]", R"("99999999999999999999")"}) {
    EXPECT_EQ(parse_number_range(json(bad)), std::nullopt) << bad;
  }
  // A nested list is flattened by the same rule: [1, 2] contributes "1,2". The object and the
  // empty text contribute nothing and leave no stray comma behind.
  EXPECT_EQ(ports_text(json(R"([443, "8000-9000", [1, 2], {}, ""])")), "443,8000-9000,1,2");
  // Nothing to join gives none and not an empty text, so a caller can test presence alone before
  // adding a ports parameter.
  EXPECT_EQ(ports_text(json(R"([])")), std::nullopt);
  EXPECT_EQ(ports_text(json(R"("")")), std::nullopt);
  EXPECT_EQ(ports_text(json("true")), std::nullopt);

  // Kept in a named variable because json_at returns a pointer into the object it is given; the
  // pointer must not outlive it.
  const Json fp = json(R"({"empty":"","set":"safari","number":1})");
  EXPECT_EQ(fingerprint_param(json_at(fp, {"empty"})), "chrome");
  EXPECT_EQ(fingerprint_param(json_at(fp, {"set"})), "safari");
  EXPECT_EQ(fingerprint_param(json_at(fp, {"number"})), std::nullopt);
  // The missing key makes json_at return a null pointer, which fingerprint_param has to accept. An
  // absent value stays none, unlike the empty text above, which becomes chrome.
  EXPECT_EQ(fingerprint_param(json_at(fp, {"absent"})), std::nullopt);

  EXPECT_TRUE(is_url_unreserved("Az09-._~"));
  // The empty text is refused because a link needs something in its user part. "a%41" is refused
  // as well: a raw "%" would be read back as the start of an escape.
  for (std::string_view unsafe : {"", "a/b", "a@b", "a b", "a%41", "é"}) EXPECT_FALSE(is_url_unreserved(unsafe));
  // Stricter than URL rules require: "-", ".", "_" and "~" are escaped too, which explains the %2D
  // and %2E throughout the expected links. "é" is two bytes in UTF-8 and gives two escapes.
  EXPECT_EQ(percent_encode_all("a-b.c_d~e/é"), "a%2Db%2Ec%5Fd%7Ee%2F%C3%A9");

  // Covers the ways a path can fail: the last value is not a text ("n"), a step goes through a
  // text ("c" then "d"), or a step goes into a list. Lists are not searched, so "l" then "x" gives
  // none although an item has that key.
  const Json nested = json(R"({"a":{"b":{"c":"text","n":1}},"l":[{"x":1}]})");
  EXPECT_EQ(json_text_at(nested, {"a", "b", "c"}), "text");
  EXPECT_EQ(json_text_at(nested, {"a", "b", "n"}), std::nullopt);
  EXPECT_EQ(json_text_at(nested, {"a", "b", "c", "d"}), std::nullopt);
  EXPECT_EQ(json_text_at(nested, {"l", "x"}), std::nullopt);
}

TEST(JsonLinkParameters, SingboxTransportAndEch) {
  // Takes the network from the same outbound that supplies the parameters, so the two cannot
  // disagree within a check. The result is an owned string, so the local JSON may go away on
  // return.
  const auto params = [](std::string_view outbound) {
    const Json value = json(outbound);
    LinkQuery query;
    singbox_transport_params(value, singbox_network(value), query);
    return query_text(query);
  };
  EXPECT_EQ(params(R"({"transport":{"type":"grpc","service_name":"svc"}})"), "serviceName=svc");
  EXPECT_EQ(params(R"({"transport":{"type":"ws","path":"/w","headers":{"Host":"h"}}})"), "path=%2Fw&host=h");
  // The host in the headers is a fallback for httpupgrade, used here because the transport has no
  // "host" key of its own.
  EXPECT_EQ(params(R"({"transport":{"type":"httpupgrade","path":"/u","headers":{"Host":"from-headers"}}})"),
            "path=%2Fu&host=from%2Dheaders");
  // A "host" key that is there wins, even when it gives nothing.
  EXPECT_EQ(params(R"({"transport":{"type":"httpupgrade","host":"","headers":{"Host":"from-headers"}}})"), "");
  // A transport outside the three handled ones adds no pair, even if it has a path, and this is
  // not reported as an error.
  EXPECT_EQ(params(R"({"transport":{"type":"quic","path":"/q"}})"), "");
  EXPECT_EQ(singbox_network(json("{}")), "tcp");

  EXPECT_EQ(singbox_security(json(R"({"tls":{"enabled":true,"reality":{"enabled":true}}})")), "reality");
  // Both "enabled" flags must be the JSON value true. The text "true" leaves REALITY off and the
  // result falls back to tls.
  EXPECT_EQ(singbox_security(json(R"({"tls":{"enabled":true,"reality":{"enabled":"true"}}})")), "tls");
  // The number 1 does not switch TLS on, and without TLS the REALITY flag is not considered, so
  // the result is none.
  EXPECT_EQ(singbox_security(json(R"({"tls":{"enabled":1,"reality":{"enabled":true}}})")), "none");

  // The CRLF endings, the blank line and both marker lines vanish, and "AEX+" and "DQ==" join into
  // one unbroken base64 text.
  EXPECT_EQ(
      singbox_ech_param(json(
          R"({"tls":{"ech":{"config":"-----BEGIN ECH CONFIGS-----\r\nAEX+\r\n\r\nDQ==\n-----END ECH CONFIGS-----"}}})")),
      "AEX+DQ==");
  // In the list form the non-text item 7 is skipped without failing the whole value, and the short
  // "-----END" still counts as a marker.
  EXPECT_EQ(singbox_ech_param(
                json(R"({"tls":{"ech":{"config":["-----BEGIN ECH CONFIGS-----","AEX+",7,"DQ==","-----END"]}}})")),
            "AEX+DQ==");
  // With the marker and the empty line gone nothing is left, so the result is none and no empty
  // ech parameter can arise.
  EXPECT_EQ(singbox_ech_param(json(R"({"tls":{"ech":{"config":["-----BEGIN-----",""]}}})")), std::nullopt);
  EXPECT_EQ(singbox_ech_param(json(R"({"tls":{"ech":{"config":1}}})")), std::nullopt);

  EXPECT_EQ(singbox_server_port(json(R"({"server_port":1})"), "vless").error(), "sing-box vless: missing server");
  // A port written as a text counts as missing; it is not converted. The type passed in appears in
  // the message, which tells the user which kind of outbound was refused.
  EXPECT_EQ(singbox_server_port(json(R"({"server":"s","server_port":"1"})"), "tuic").error(),
            "sing-box tuic: missing server_port");
  EXPECT_EQ(singbox_server_port(json(R"({"server":"s","server_port":8443})"), "tuic")->port, 8443u);
}

// Exact text comparison cannot show that the parser accepts what the converter writes, so this
// test joins the two. It checks acceptance only; the parsed fields are not compared.
TEST(XrayOutboundLink, LinksReadBackThroughTheShareLinkParser) {
  // Hides the file-level constant of the same name within this test. The id has UUID form here and
  // there is no flow, while kServers is still the shared one.
  constexpr std::string_view kVnext =
      R"("settings":{"vnext":[{"address":"x.example","port":443,"users":[{"id":"0f9d8a3e-6b7c-4d2e-9a1b-2c3d4e5f6a7b"}]}]})";
  const std::string outbounds[] = {
      with("vless", kVnext,
           R"({"network":"ws","security":"tls","wsSettings":{"path":"/ws"},"tlsSettings":{"serverName":"x.example"}})"),
      with(
          "vless", kVnext,
          R"({"security":"reality","realitySettings":{"serverName":"r.example","publicKey":"SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc","shortId":"ab","fingerprint":""}})"),
      with("vmess", kVnext, R"({"network":"grpc","security":"tls","grpcSettings":{"serviceName":"g"}})"),
      with("trojan", kServers, R"({"tlsSettings":{"serverName":"t.example"}})"),
      with("shadowsocks", kServers),
      hysteria(
          masks(R"({"type":"udphop","settings":{"mode":"intervalRemote","remotePorts":"20000-30000","interval":"5-10"}},
                       {"type":"salamander","settings":{"password":"pw"}})")),
  };
  for (const std::string& outbound : outbounds) {
    // The "#" and the space in the name would break the fragment if they were not escaped, so each
    // link also exercises the name encoding.
    const auto link = json_outbound_to_proxy(json(outbound), "Мой #1");
    ASSERT_TRUE(link) << link.error();
    const auto config = zavira_url_parser::parse_share_link(*link);
    // The streamed message is evaluated only when the check fails. That matters because error()
    // may be called only on an expected that holds an error.
    EXPECT_TRUE(config) << *link << ": " << config.error().display();
  }
}

}  // namespace
}  // namespace vexo::core::subscription
