/*
 * Checks the redaction entry points by comparing whole results for fixed inputs. The configuration
 * tests go through small wrappers around the bridge's Impl calls, while the log line test calls
 * redact_log_line directly. Most tests are tables of cases run in one loop, with the input printed
 * on failure, so a new case is usually one more row. Target lists are mostly compared as vectors,
 * which makes the order of discovery part of what is checked. No test depends on another or on
 * shared changing state.
 */
#include "core/api/redaction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge/api_impl_checks.hpp"

namespace vexo::bridge::api {
namespace {

// Takes a list because duplicates are dropped across all texts of one call; a single text is
// passed as a list of one.
std::vector<RedactionTarget> targets(std::vector<std::string> configs) {
  return Impl<id::extract_redaction_targets>::call(std::move(configs));
}

ConnectionShape shape(std::string config) { return Impl<id::extract_connection_shape>::call(std::move(config)); }

std::optional<std::string> endpoint_key(std::string config) {
  return Impl<id::proxy_endpoint_key>::call(std::move(config));
}

// Shared by the YAML and the share link tests, which both expect it back unchanged as a "uuid"
// target.
constexpr const char* kUuid = "0f9d8a3e-6b7c-4d2e-9a1b-2c3d4e5f6a7b";

// Builds a list with one proxy whose server names can be made equal or different. The reality keys
// sit one level deeper, so the walk has to descend to find them.
std::string reality_yaml(std::string server, std::string servername) {
  return "proxies:\n"
         "  - name: r\n"
         "    type: vless\n"
         "    server: " +
         server +
         "\n"
         "    port: 443\n"
         "    uuid: " +
         kUuid +
         "\n"
         "    servername: " +
         servername +
         "\n"
         "    reality-opts:\n"
         "      public-key: pUbLiCkEyAbCdEf\n"
         "      short-id: 5e3a91\n";
}

// The expected order is that of the lines in the YAML. Name, type and port are missing from it, as
// their keys are not in the table of secret keys.
TEST(RedactionTargets, ProxyYamlInDiscoveryOrder) {
  EXPECT_EQ(targets({reality_yaml("r.example", "sni.example")}),
            (std::vector<RedactionTarget>{{"r.example", "server"},
                                          {kUuid, "uuid"},
                                          {"sni.example", "server"},
                                          {"pUbLiCkEyAbCdEf", "key"},
                                          {"5e3a91", "short-id"}}));
  // The same host under "server" and "servername" is one target.
  const auto same = targets({reality_yaml("r.example", "r.example")});
  // Five values less one duplicate. ASSERT rather than EXPECT, because the next lines index into
  // the vector.
  ASSERT_EQ(same.size(), 4u);
  EXPECT_EQ(same[0], (RedactionTarget{"r.example", "server"}));
  // The key moves up from index 3 to 2, since the repeated server name no longer takes a place.
  EXPECT_EQ(same[2], (RedactionTarget{"pUbLiCkEyAbCdEf", "key"}));
}

// The empty and the blank text between the two documents add nothing and do not disturb the list.
// "shared.example" comes back under another key in the last text and is dropped, while its
// neighbour "other.example" is kept.
TEST(RedactionTargets, DuplicatesAcrossTexts) {
  EXPECT_EQ(targets({"server: shared.example\n", "", "  ", "host: shared.example\nsni: other.example\n"}),
            (std::vector<RedactionTarget>{{"shared.example", "server"}, {"other.example", "server"}}));
}

// Each row is a separate call, so values seen in one row cannot hide those of another.
TEST(RedactionTargets, FilterOfCandidates) {
  struct Case {
    const char* yaml;
    std::vector<RedactionTarget> expected;
  };
  // "abc" has three bytes, one under the limit. The quotes around 'true' make it text, so it is
  // the check for literal words that drops it, not its YAML type. The padded server shows that the
  // trimmed value is recorded. The last row does not parse and must give an empty list, not an
  // error.
  const Case cases[] = {
      // Short, literal words and digits-only values of the other kinds.
      {"server: abc\n", {}},
      {"password: 'true'\n", {}},
      {"uuid: none\nserver: auto\n", {}},
      {"path: '12345'\nshort-id: '998877'\n", {}},
      {"server: '  padded.example  '\n", {{"padded.example", "server"}}},
      // A numeric password or key stays secret, quoted or read as a number.
      {"password: '12345678'\n", {{"12345678", "password"}}},
      {"password: 87654321\n", {{"87654321", "password"}}},
      {"psk: 20242025\n", {{"20242025", "key"}}},
      // Other numbers, flags and nulls are never recorded.
      {"server: 1234567\nuuid: true\nhost: ~\n", {}},
      // A mapping or list below a secret key passes its kind down; an
      // unknown key below keeps it.
      {"ws-opts:\n  path: /ws-path\n  headers:\n    Host: cdn.example\n",
       {{"/ws-path", "path"}, {"cdn.example", "server"}}},
      {"host:\n  nested:\n    - deep.example\n", {{"deep.example", "server"}}},
      {"name: visible\ntype: vless\nport: 443\n", {}},
      {"obfs-password: s3cr3tobfs\nspider-x: /spx\ngrpc-service-name: svcname\n",
       {{"s3cr3tobfs", "password"}, {"/spx", "path"}, {"svcname", "path"}}},
      {"{\"server\": \"json.example\", \"uuid\": \"u-u-i-d\"}", {{"json.example", "server"}, {"u-u-i-d", "uuid"}}},
      {"not: [valid", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(targets({c.yaml}), c.expected) << c.yaml;
}

// Each address has to appear whole as "sub-url", followed by its host alone as "server", without
// user, port or brackets.
TEST(RedactionTargets, SubscriptionAddress) {
  struct Case {
    const char* url;
    const char* server;  // nullptr: none
  };
  // The rows cover the ways a host can end or begin: a bracketed IPv6 address, a path straight
  // after the host, a port followed by a fragment, and several "@" signs of which only the last
  // before the path counts. In the final row "ab" has two bytes, so only the whole address
  // remains.
  const Case cases[] = {
      {"https://user:pw@[2001:db8::7]:8443/sub/path?token=x", "2001:db8::7"},
      {"https://sub.example.org/api/v1?t=1", "sub.example.org"},
      {"http://me@host.example:8080#frag", "host.example"},
      {"https://a@b@last.example/x@y", "last.example"},
      {"https://ab:99/p", nullptr},  // the host is too short to mask
  };
  for (const Case& c : cases) {
    std::vector<RedactionTarget> expected{{c.url, "sub-url"}};
    // The host is expected second, because the whole address is added before it is taken apart.
    if (c.server != nullptr) expected.push_back({c.server, "server"});
    EXPECT_EQ(targets({c.url}), expected) << c.url;
  }
}

// Covers keys with and without blanks around "=", a trailing comment, and two peers, the second
// with an IPv6 endpoint.
TEST(RedactionTargets, WireGuardText) {
  const std::string conf =
      "[Interface]\n"
      "PrivateKey = cHFqouR8HSjqsROokTEdbWBtJZoncpv7QUJmv0U0CSU=\n"
      "Address = 10.8.0.2/32\n"
      "[Peer]\n"
      "PublicKey = cHVibGlja2V5cHVibGlja2V5cHVibGlja2V5cHViMDA=\n"
      "PresharedKey=cHJlc2hhcmVka2V5cHJlc2hhcmVka2V5cHJlc2hhcjA=\n"
      "Endpoint = vpn.example.net:51820  # home\n"
      "AllowedIPs = 0.0.0.0/0\n"
      "[Peer]\n"
      "Endpoint = [2001:db8::9]:51820\n";
  // Each endpoint gives two neighbouring entries, with and without the port, and the IPv6 host
  // loses its brackets. The comment "# home" is not part of the value. Address and AllowedIPs are
  // not listed as secret and must be absent.
  EXPECT_EQ(targets({conf}), (std::vector<RedactionTarget>{
                                 {"cHFqouR8HSjqsROokTEdbWBtJZoncpv7QUJmv0U0CSU=", "key"},
                                 {"cHVibGlja2V5cHVibGlja2V5cHVibGlja2V5cHViMDA=", "key"},
                                 {"cHJlc2hhcmVka2V5cHJlc2hhcmVka2V5cHJlc2hhcjA=", "key"},
                                 {"vpn.example.net:51820", "server"},
                                 {"vpn.example.net", "server"},
                                 {"[2001:db8::9]:51820", "server"},
                                 {"2001:db8::9", "server"},
                             }));
}

// A link is expected both as one whole target and as the separate values of the proxy read from
// it.
TEST(RedactionTargets, ShareLinkAndItsProxy) {
  const std::string link = std::string("vless://") + kUuid +
                           "@vl.example:443?security=reality&sni=front.example&pbk=pubKeyValue1&sid=ab12cd&"
                           "type=ws&path=%2Fwspath#name";
  // The blanks around the link must not reach the recorded value, which is compared with the bare
  // link below.
  const auto found = targets({"  " + link + "  "});
  // Stops the test here if the list is empty, since front() on an empty vector is undefined.
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front(), (RedactionTarget{link, "link"}));
  // These are looked up one by one, so the test does not fix the order of the proxy's fields or
  // forbid further targets. The path is expected decoded: "%2Fwspath" becomes "/wspath".
  for (const RedactionTarget& expected : std::vector<RedactionTarget>{{"vl.example", "server"},
                                                                      {kUuid, "uuid"},
                                                                      {"front.example", "server"},
                                                                      {"pubKeyValue1", "key"},
                                                                      {"ab12cd", "short-id"},
                                                                      {"/wspath", "path"}}) {
    EXPECT_NE(std::find(found.begin(), found.end(), expected), found.end()) << expected.value;
  }
  // A link the reader refuses is still masked whole.
  EXPECT_EQ(targets({"vless://broken"}), (std::vector<RedactionTarget>{{"vless://broken", "link"}}));
  // The prefixes are case-sensitive: this is YAML text, a plain scalar.
  EXPECT_TRUE(targets({"VLESS://x@y.example:1"}).empty());
}

// Fields not named in an expected shape stay empty, and the comparison covers them too, so an
// unexpected extra value fails the row.
TEST(ConnectionShape, OfEachForm) {
  struct Case {
    std::string config;
    ConnectionShape expected;
  };
  // The first rows must give an empty shape or, for the WireGuard text, the protocol alone. The
  // rows for single types check the defaults, including a mapping with no type and one whose type
  // is a number: both have no protocol but still get "tcp" and "none". The quoted tls value does
  // not switch TLS on, and the empty alpn list gives no alpn. In the last row reality wins over
  // "tls: true", and the second proxy is ignored.
  const Case cases[] = {
      {"", {}},
      {"   \n", {}},
      {"[Interface]\nPrivateKey = x\n", {.protocol = "wireguard"}},
      {"not yaml: [", {}},
      {"proxies: []\n", {}},
      {"proxies:\n  - just-a-text\n", {}},
      {"vless://broken", {}},
      {"trojan://pass@trojan.example:443?sni=trojan.example#t",
       {.protocol = "trojan", .transport = "tcp", .security = "tls"}},
      {"proxies:\n  - {type: hysteria2, server: h.example}\n",
       {.protocol = "hysteria2", .transport = "quic", .security = "tls"}},
      {"proxies:\n  - {type: hysteria}\n", {.protocol = "hysteria", .transport = "quic", .security = "none"}},
      {"proxies:\n  - {type: tuic}\n", {.protocol = "tuic", .transport = "quic", .security = "tls"}},
      {"proxies:\n  - {type: wireguard}\n", {.protocol = "wireguard", .transport = "udp", .security = "none"}},
      {"proxies:\n  - {type: anytls}\n", {.protocol = "anytls", .transport = "tcp", .security = "tls"}},
      {"proxies:\n  - {type: ss}\n", {.protocol = "ss", .transport = "tcp", .security = "none"}},
      {"proxies:\n  - {name: x}\n", {.transport = "tcp", .security = "none"}},
      {"proxies:\n  - {type: 5}\n", {.transport = "tcp", .security = "none"}},
      {"proxies:\n  - {type: vmess, network: ws, tls: true, alpn: [h2, http/1.1]}\n",
       {.protocol = "vmess", .transport = "ws", .security = "tls", .alpn = "h2,http/1.1"}},
      {"proxies:\n  - {type: vmess, tls: 'true', alpn: []}\n",
       {.protocol = "vmess", .transport = "tcp", .security = "none"}},
      {"proxies:\n"
       "  - {type: vless, network: grpc, tls: true, reality-opts: {public-key: k}, client-fingerprint: chrome,"
       " flow: xtls-rprx-vision, alpn: h2}\n"
       "  - {type: trojan}\n",
       {.protocol = "vless",
        .transport = "grpc",
        .security = "reality",
        .client_fingerprint = "chrome",
        .flow = "xtls-rprx-vision",
        .alpn = "h2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(shape(c.config), c.expected) << c.config;
}

// Compares keys with each other and checks their form, but fixes no literal key, so a different
// way of deriving them would pass as long as equal endpoints stay equal.
TEST(ProxyEndpointKey, SameEndpointSameKey) {
  const std::string one = "proxies:\n  - {name: a, type: VLESS, server: Srv.Example, port: 443, uuid: u1}\n";
  const auto key = endpoint_key(one);
  // Must hold before the key is dereferenced below.
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Name and transport options do not count; letter case of server and type neither.
  EXPECT_EQ(
      endpoint_key("proxies:\n  - {name: b, type: vless, server: srv.example, port: 443, uuid: u1, network: ws}\n"),
      key);
  // The reverse direction: changing only the uuid, and below only the port from 443 to 444, must
  // give another key. Both inputs use the lower-case spelling, which the comparison above has
  // shown to be neutral.
  EXPECT_NE(endpoint_key("proxies:\n  - {name: a, type: vless, server: srv.example, port: 443, uuid: u2}\n"), key);
  EXPECT_NE(endpoint_key("proxies:\n  - {name: a, type: vless, server: srv.example, port: 444, uuid: u1}\n"), key);
  // A port-hopping range leaves the port out.
  EXPECT_EQ(endpoint_key("proxies:\n  - {type: hysteria2, server: h.example, port: 443, ports: 1000-2000}\n"),
            endpoint_key("proxies:\n  - {type: hysteria2, server: h.example, port: 9, ports: 3-4}\n"));
}

// Unlike the connection shape, which takes the first proxy, the key exists only if the choice is
// unambiguous: two proxies give none, just as an empty list does.
TEST(ProxyEndpointKey, NoneUnlessExactlyOneMapping) {
  // The rows fail for different reasons: no text, broken YAML, an empty list, an entry that is not
  // a mapping, "proxies" that is not a list, and one proxy too many.
  for (const char* config : {"", "not: [yaml", "proxies: []\n", "proxies:\n  - text\n", "proxies: {a: 1}\n",
                             "proxies:\n  - {type: ss, server: a.example}\n  - {type: ss, server: b.example}\n"}) {
    EXPECT_EQ(endpoint_key(config), std::nullopt) << config;
  }
}

}  // namespace
}  // namespace vexo::bridge::api

namespace vexo::core::api {
namespace {

// Compares the complete line, so text around the value, the letter case of the marker and the
// quotes must all survive.
TEST(RedactLogLine, MasksSecretValues) {
  struct Case {
    const char* line;
    const char* expected;  // nullptr: unchanged
  };
  // The rows with nullptr include markers without a value, such as a header followed only by
  // blanks and the empty quoted secret: there is nothing to replace, so the line counts as
  // unchanged. The unclosed quote is masked up to the end, and no closing quote is added. In the
  // escaped row the inner quote must not end the value, or the rest of the secret would stay
  // visible.
  const Case cases[] = {
      {"INFO vexo_wg_core::api: nothing secret here", nullptr},
      {"", nullptr},
      {"DEBUG corp: X-DTLS-Master-Secret: 0A1B2C3D4E more words",
       "DEBUG corp: X-DTLS-Master-Secret: <redacted> more words"},
      {"x-dtls-master-secret:\t  abc", "x-dtls-master-secret:\t  <redacted>"},
      {"x-dtls-master-secret:   ", nullptr},
      {"Cookie: webvpn=ABCDEF@123;path=/", "Cookie: webvpn=<redacted>;path=/"},
      {"WEBVPN=s1,webvpn=s2 end", "WEBVPN=<redacted>,webvpn=<redacted> end"},
      {"set webvpn=\"quoted\" and webvpn=", "set webvpn=\"<redacted>\" and webvpn="},
      {"Cookie: webvpn=\"a b;c\"; path=/", "Cookie: webvpn=\"<redacted>\"; path=/"},
      {"X-DTLS-Master-Secret: \"0A1B\" x", "X-DTLS-Master-Secret: \"<redacted>\" x"},
      {"a webvpn=x\\y", "a webvpn=<redacted>\\y"},
      // Credential fields of a formatted event, in any letter case.
      {"INFO t: lan proxy user=u password=hunter2 port=8080", "INFO t: lan proxy user=u password=<redacted> port=8080"},
      {"INFO t: started secret=0123456789abcdef", "INFO t: started secret=<redacted>"},
      {"WARN t: bad PrivateKey=cHJpdmF0ZQ== x", "WARN t: bad PrivateKey=<redacted> x"},
      {"WARN t: private_key=k1 preshared_key=k2 obfs-password=k3",
       "WARN t: private_key=<redacted> preshared_key=<redacted> obfs-password=<redacted>"},
      {"INFO t: secret=\"two words\" next=1", "INFO t: secret=\"<redacted>\" next=1"},
      {"INFO t: secret=\"esc\\\"aped\" next", "INFO t: secret=\"<redacted>\" next"},
      {"INFO t: secret=\"open to the end", "INFO t: secret=\"<redacted>"},
      {"INFO t: secret=\"\" kept", nullptr},
      // Only whole field names count; other keys stay.
      {"INFO t: nosecret=visible key=auto-1 password_hint=visible", nullptr},
  };
  for (const Case& c : cases) {
    const auto got = redact_log_line(c.line);
    // Kept apart from the other branch, because an unchanged line has to be reported as nullopt
    // and not as a copy of the input.
    if (c.expected == nullptr) {
      EXPECT_EQ(got, std::nullopt) << c.line;
    } else {
      EXPECT_EQ(got, std::optional<std::string>(c.expected)) << c.line;
    }
  }
}

}  // namespace
}  // namespace vexo::core::api
