/*
 * Checks the tunnel request and the reading of its answer without a network. Fixed inputs go
 * through the request builder, the configuration reader, the DTLS answer reader and the error
 * classifiers, and the results are compared as whole values, so a field set by mistake fails as
 * well as a missing one. Most cases sit in tables whose rows carry a label or a key value that is
 * printed on failure. Tests of log lines install a capture sink before they call the code, since
 * the lines are part of what is checked.
 */
#include "engine/proxy/openconnect/zavira.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "base/log/log.hpp"

namespace vexo::engine::proxy::openconnect {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;

// Fills the first four octets and leaves the others at their default. The host bits must already
// be zero, because the reader masks its networks and the comparison is exact.
session::IpNetwork zavira_test_net(std::array<std::uint8_t, 4> a, std::uint8_t prefix) {
  session::IpNetwork n;
  std::copy(a.begin(), a.end(), n.octets.begin());
  n.prefix = prefix;
  return n;
}

// Replaces the random master secret with the bytes 0, 1, 2 and so on, so its hex form is known in
// advance: "000102" at the start and "2f" at the end for 48 bytes.
DtlsOffer zavira_test_offer(DtlsCipherChoice choice) {
  DtlsOffer offer;
  offer.cipher_choice = std::move(choice);
  for (std::size_t i = 0; i < offer.master_secret.size(); ++i) offer.master_secret[i] = static_cast<std::uint8_t>(i);
  return offer;
}

// Fixes the request byte for byte, including the order of the headers and the empty line at the
// end. Any change to the builder's text has to be made here too.
TEST(ZaviraRequest, ExactTextWithTheDefaultOffer) {
  const auto offer = zavira_test_offer(DtlsCipherDefault{});
  const auto text = build_zavira_request({"vpn.example.com:8443", std::string(kDefaultUserAgent), "desk-7", "ABC123"},
                                         dtls_offer_headers(offer));
  EXPECT_EQ(text,
            "CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\n"
            "Host: vpn.example.com:8443\r\n"
            "User-Agent: AnyConnect Windows 5.1.6.103\r\n"
            "Cookie: webvpn=ABC123\r\n"
            "X-CSTP-Version: 1\r\n"
            "X-CSTP-Hostname: desk-7\r\n"
            "X-CSTP-Base-MTU: 1500\r\n"
            "X-CSTP-MTU: 1406\r\n"
            "X-CSTP-Address-Type: IPv4\r\n"
            "X-DTLS-Master-Secret: "
            "009e604a6e419cd6a010ed980eea3d8a101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f\r\n"
            "X-DTLS-CipherSuite: PSK-NEGOTIATE:OC-DTLS1_2-AES256-GCM:OC-DTLS1_2-AES128-GCM:AES256-SHA:AES128-SHA\r\n"
            "X-DTLS12-CipherSuite: "
            "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-GCM-SHA256\r\n"
            "\r\n");
  // The log form hides the cookie and the master secret.
  const auto redacted = redacted_zavira_request(text);
  EXPECT_EQ(redacted.find("ABC123"), std::string::npos);
  // "000102" is how the secret's hex begins, so finding it would mean that at least the start of
  // the secret was logged.
  EXPECT_EQ(redacted.find("000102"), std::string::npos);
  EXPECT_NE(redacted.find("Cookie: <redacted>\r\n"), std::string::npos);
  // Redaction must leave the harmless lines readable, otherwise the log line would be of no use.
  EXPECT_NE(redacted.find("Host: vpn.example.com:8443\r\n"), std::string::npos);
}

// The offer decides which headers exist at all. A custom list goes into X-DTLS-CipherSuite only,
// so nothing is offered under the DTLS 1.2 header, and an empty custom list acts like "off":
// without a suite to offer, the master secret is not sent either.
TEST(ZaviraRequest, OfferHeadersByChoice) {
  struct Case {
    const char* what;
    DtlsCipherChoice choice;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"default", DtlsCipherDefault{}, {"X-DTLS-Master-Secret", "X-DTLS-CipherSuite", "X-DTLS12-CipherSuite"}},
      {"off", DtlsCipherOff{}, {}},
      {"custom", DtlsCipherCustom{{"AES128-SHA"}}, {"X-DTLS-Master-Secret", "X-DTLS-CipherSuite"}},
      {"empty custom", DtlsCipherCustom{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    // Collects names only, in the order they are sent; the order is part of the comparison.
    for (const auto& [name, value] : dtls_offer_headers(zavira_test_offer(c.choice))) names.push_back(name);
    EXPECT_EQ(names, c.names) << c.what;
  }
  // Index 1 is the suite list, which follows the master secret. The names keep the caller's order
  // and are joined with colons.
  EXPECT_EQ(dtls_offer_headers(zavira_test_offer(DtlsCipherCustom{{"AES128-SHA", "AES256-SHA"}}))[1].second,
            "AES128-SHA:AES256-SHA");
}

// Carriage returns and line feeds are deleted, not replaced, so "agent\r\nX-Evil: 1" becomes the
// single value "agentX-Evil: 1". Left in place, they would end the header early and start a new
// one from the value's own text.
TEST(ZaviraRequest, LineBreaksAreRemovedFromValues) {
  const auto text = build_zavira_request({"gw", "agent\r\nX-Evil: 1", "host\n", "co\rokie"}, {});
  EXPECT_NE(text.find("User-Agent: agentX-Evil: 1\r\n"), std::string::npos);
  EXPECT_NE(text.find("X-CSTP-Hostname: host\r\n"), std::string::npos);
  EXPECT_NE(text.find("Cookie: webvpn=cookie\r\n"), std::string::npos);
  // With no offer headers passed in, the builder must not add DTLS lines by itself.
  EXPECT_EQ(text.find("X-DTLS"), std::string::npos);
}

// Two offers made with the same choice must differ in their secret, as a secret that repeats would
// give separate tunnels the same key material.
TEST(ZaviraRequest, MasterSecretIsNewEachTime) {
  const auto a = build_dtls_offer(DtlsCipherDefault{});
  const auto b = build_dtls_offer(DtlsCipherDefault{});
  EXPECT_NE(a.master_secret, b.master_secret);
}

// Mixes good and unusable entries in one answer. An unusable entry in a list is skipped and the
// rest of the list is kept. Header names match without regard to case, as the lower-case split
// include shows, and repeated headers add up in the order they came.
TEST(ZaviraConfigReader, ReadsEveryField) {
  const ZaviraHeaders headers = {
      {"X-CSTP-Address", "192.168.100.5"},
      {"X-CSTP-Netmask", "255.255.255.0"},
      {"X-CSTP-DNS", "10.10.0.53"},
      {"X-CSTP-DNS", "fd00::53"},
      {"X-CSTP-DNS", "not-an-ip"},
      {"X-CSTP-Split-Include", "10.10.0.0/255.255.0.0"},
      {"x-cstp-split-include", "10.1.2.3/255.255.0.0"},
      {"X-CSTP-Split-Include", "10.1.2.3"},
      {"X-CSTP-Split-Include", "172.16.0.0/12"},
      {"X-CSTP-Split-Exclude", "10.10.99.0/24"},
      {"X-CSTP-Split-Exclude", "10.0.0.0/255.0.255.0"},
      {"X-CSTP-Split-DNS", "corp.example, lab.example ,"},
      {"X-CSTP-Split-DNS", "corp.example"},
      {"X-CSTP-Default-Domain", "corp.example  extra.example,lab.example"},
      {"X-CSTP-Banner", "Welcome to the lab"},
      {"X-CSTP-DPD", "90"},
      {"X-CSTP-Keepalive", "none"},
      {"X-CSTP-Idle-Timeout", "0"},
      {"X-CSTP-Session-Timeout", "soon"},
      {"X-CSTP-Rekey-Time", "172800"},
      {"X-CSTP-MTU", "1399"},
      {"X-CSTP-Address-IP6", "fd00::5/64"},
  };
  const auto config = parse_zavira_config(headers);
  ASSERT_TRUE(config.has_value()) << config.error().text();
  ZaviraConfig expected;
  expected.address = make_address_v4("192.168.100.5");
  expected.netmask = make_address_v4("255.255.255.0");
  // IPv4 and IPv6 name servers are both kept; "not-an-ip" is left out without failing the whole
  // configuration.
  expected.dns = {make_address("10.10.0.53"), make_address("fd00::53")};
  expected.split_include = {zavira_test_net({10, 10, 0, 0}, 16), zavira_test_net({10, 1, 0, 0}, 16),
                            zavira_test_net({172, 16, 0, 0}, 12)};
  expected.split_exclude = {zavira_test_net({10, 10, 99, 0}, 24)};
  // The two split DNS headers give corp, lab and corp again, with duplicates kept and the empty
  // piece after the last comma dropped. Of the default domain's words the first becomes the
  // default; later words are added only if absent, so "extra.example" joins and "lab.example" does
  // not.
  expected.split_dns = {"corp.example", "lab.example", "corp.example", "extra.example"};
  expected.default_domain = "corp.example";
  expected.banner = "Welcome to the lab";
  // Only DPD and the rekey time are set. "none", "0" and "soon" leave the keepalive, idle and
  // session timers empty, and the whole-value comparison confirms it.
  expected.dpd = Seconds(90);
  // The reader keeps the pushed number as it is. The cut to a day happens in apply_gateway_mtu,
  // which the last line of this test checks separately.
  expected.rekey_time = Seconds(172800);
  expected.mtu = 1399;
  // An IPv6 address is only noted as offered; the tunnel address stays the IPv4 one.
  expected.ipv6_offered = true;
  expected.split_include_sent = true;
  EXPECT_EQ(*config, expected);
  EXPECT_EQ(apply_gateway_mtu(*config).rekey_time, Seconds(86400));
}

// Separates what makes a configuration unusable from what is skipped. A missing or unusable
// address, netmask or MTU is an error with an exact text, while bad list entries and timers are
// not.
TEST(ZaviraConfigReader, EdgeCases) {
  struct Case {
    const char* what;
    ZaviraHeaders headers;
    std::optional<std::string> error;
    // Runs only for rows without an error, so those rows must supply a function; rows with an
    // error pass nullptr.
    std::function<void(const ZaviraConfig&)> check;
  };
  const ZaviraHeaders base = {{"X-CSTP-Address", "10.0.0.2"}};
  // Adds headers to a valid address, so a row fails or passes because of its own headers and not
  // for want of an address.
  auto with = [&base](ZaviraHeaders more) {
    auto h = base;
    h.insert(h.end(), more.begin(), more.end());
    return h;
  };
  // Blank addresses count as not sent, so a later usable one is taken; an IPv6 address in that
  // header is an error instead. The MTU is held in 16 bits, so 70000 cannot be stored and is
  // refused, as is a negative number.
  const Case cases[] = {
      {"no address", {}, "the gateway did not push a tunnel address", nullptr},
      {"empty address only", {{"X-CSTP-Address", "  "}}, "the gateway did not push a tunnel address", nullptr},
      {"IPv6 address", {{"X-CSTP-Address", "fd00::1"}}, "unusable X-CSTP-Address header", nullptr},
      {"the second address after an empty one",
       {{"X-CSTP-Address", ""}, {"X-CSTP-Address", "10.0.0.9"}},
       std::nullopt,
       [](const ZaviraConfig& c) { EXPECT_EQ(c.address, make_address_v4("10.0.0.9")); }},
      {"bad netmask", with({{"X-CSTP-Netmask", "255.255.0"}}), "unusable X-CSTP-Netmask header", nullptr},
      {"bad MTU", with({{"X-CSTP-MTU", "70000"}}), "unusable X-CSTP-MTU header", nullptr},
      {"MTU not a number", with({{"X-CSTP-MTU", "-1"}}), "unusable X-CSTP-MTU header", nullptr},
      {"no MTU", base, std::nullopt,
       [](const ZaviraConfig& c) {
         // The value used when the gateway pushes no MTU.
         EXPECT_EQ(c.mtu, 1300);
         EXPECT_FALSE(c.split_include_sent);
         EXPECT_FALSE(c.ipv6_offered);
         EXPECT_FALSE(c.dpd);
       }},
      {"split include sent but unusable", with({{"X-CSTP-Split-Include", "10.1.2.3"}}), std::nullopt,
       [](const ZaviraConfig& c) {
         // The flag records that the header was sent even if no entry could be used. Without it,
         // an empty list would look the same as a gateway that sent no split include.
         EXPECT_TRUE(c.split_include_sent);
         EXPECT_TRUE(c.split_include.empty());
       }},
      {"prefix over 32 and a netmask with holes",
       with({{"X-CSTP-Split-Include", "10.0.0.0/33"},
             {"X-CSTP-Split-Include", "10.0.0.0/255.0.255.0"},
             {"X-CSTP-Split-Include", "0.0.0.0/0"}}),
       std::nullopt,
       [](const ZaviraConfig& c) {
         EXPECT_EQ(c.split_include, std::vector{zavira_test_net({0, 0, 0, 0}, 0)});
       }},
      {"DPD 0 and none", with({{"X-CSTP-DPD", "0"}, {"X-CSTP-Keepalive", "NONE"}}), std::nullopt,
       [](const ZaviraConfig& c) {
         // A timer of 0 means none, just like the word, which is matched without regard to case.
         EXPECT_FALSE(c.dpd);
         EXPECT_FALSE(c.keepalive);
       }},
      {"a domain word already in the split list is not repeated",
       with({{"X-CSTP-Split-DNS", "b.example"}, {"X-CSTP-Default-Domain", "a.example b.example"}}), std::nullopt,
       [](const ZaviraConfig& c) {
         // The first word becomes the default domain and is not added to the split list, even
         // though the list lacks it. "b.example" is there already, so the list stays at one entry.
         EXPECT_EQ(c.default_domain, "a.example");
         EXPECT_EQ(c.split_dns, std::vector<std::string>{"b.example"});
       }},
  };
  for (const auto& c : cases) {
    const auto config = parse_zavira_config(c.headers);
    if (c.error) {
      // A fatal check, since reading the error of a successful result is not allowed.
      ASSERT_FALSE(config.has_value()) << c.what;
      EXPECT_EQ(config.error().text(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(config.has_value()) << c.what << ": " << config.error().text();
      c.check(*config);
    }
  }
}

// Skipping must leave a trace for whoever examines a tunnel with missing routes. Each warning
// names the header and repeats the rejected value.
TEST(ZaviraConfigReader, SkippedEntriesAreWarned) {
  log::CaptureSink logs;
  (void)parse_zavira_config({{"X-CSTP-Address", "10.0.0.2"},
                             {"X-CSTP-Split-Include", "10.1.2.3"},
                             {"X-CSTP-DNS", "dns.example"},
                             {"X-CSTP-DPD", "soon"}});
  EXPECT_TRUE(logs.contains("corporate tunnel: skipping an unusable X-CSTP-Split-Include entry: 10.1.2.3"));
  EXPECT_TRUE(logs.contains("corporate tunnel: skipping a X-CSTP-DNS entry that is not an address: dns.example"));
  EXPECT_TRUE(logs.contains("corporate tunnel: ignoring a X-CSTP-DPD that is not a number of seconds: soon"));
}

// Each row tests an MTU and a keepalive together. An MTU of 400 is too small and is replaced by
// the default 1300, not raised to the minimum; 9000 is cut to 1500; 576 and 1500 pass unchanged. A
// keepalive of 100000 seconds is cut to 86400, and 0 becomes no keepalive.
TEST(ZaviraConfigReader, GatewayMtuAndTimers) {
  struct Case {
    std::uint16_t mtu_in, mtu_out;
    std::optional<Seconds> keepalive_in, keepalive_out;
  };
  const Case cases[] = {
      {400, 1300, Seconds(100000), Seconds(86400)},
      {9000, 1500, Seconds(0), std::nullopt},
      {576, 576, Seconds(20), Seconds(20)},
      {1500, 1500, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ZaviraConfig config;
    config.mtu = c.mtu_in;
    config.keepalive = c.keepalive_in;
    // The idle timeout is far above a day and must come out unchanged, so the cut made for the
    // keepalive does not apply to it.
    config.idle_timeout = Seconds(200000);
    const auto out = apply_gateway_mtu(config);
    EXPECT_EQ(out.mtu, c.mtu_out) << c.mtu_in;
    EXPECT_EQ(out.keepalive, c.keepalive_out) << c.mtu_in;
    EXPECT_EQ(out.idle_timeout, Seconds(200000));
  }
}

// Runs answers against offers and compares the full verdict, including the text of the unusable
// ones. The rows also fix the order of the checks: what was offered is judged before the
// identifiers and the port.
TEST(DtlsAnswerReader, Verdicts) {
  // Identifiers travel as hex, so 32 times "a" is 16 bytes of 0xaa.
  const std::string id16(32, 'a');
  // 66 digits decode to 33 bytes, one more than the longest session id accepted.
  const std::string id33(66, 'b');
  struct Case {
    const char* what;
    DtlsCipherChoice choice;
    ZaviraHeaders headers;
    DtlsVerdict verdict;
  };
  // A complete answer apart from the suite, so rows built with it differ only in the header and
  // the suite name.
  const auto ok_headers = [&](std::string suite_header, std::string suite) {
    return ZaviraHeaders{{suite_header, suite}, {"X-DTLS-Session-ID", id16}, {"X-DTLS-Port", "443"}};
  };
  DtlsAnswer resume12;
  resume12.mode = DtlsModeResume{find_dtls_suite("ECDHE-RSA-AES128-GCM-SHA256"), std::vector<std::uint8_t>(16, 0xaa)};
  resume12.port = 443;
  // Copies the port from the 1.2 answer; only the mode differs.
  DtlsAnswer resume10 = resume12;
  resume10.mode = DtlsModeResume{find_dtls_suite("AES128-SHA"), std::vector<std::uint8_t>(16, 0xaa)};
  DtlsAnswer psk;
  // The PSK answer identifies itself by the app id instead of a session id, and the decoded bytes
  // are kept in the mode.
  psk.mode = DtlsModePsk{std::vector<std::uint8_t>(16, 0xaa)};
  psk.port = 4443;
  psk.mtu = 1400;
  // The gateway pushes 3 seconds in the row below; the interval is raised to the minimum of 10.
  // The keepalive of 100000 is cut to 86400 in the same way.
  psk.dpd = Seconds(10);
  psk.keepalive = Seconds(86400);
  // A suite missing from the table is unusable, while a known suite outside the offer gets a
  // verdict of its own. The two headers are checked against separate lists: OC-DTLS1_2-AES128-GCM
  // is offered under X-DTLS-CipherSuite, so it is refused under X-DTLS12-CipherSuite. The PSK row
  // without an app id or a port still reports "not offered", because that check comes first.
  const Case cases[] = {
      {"nothing offered", DtlsCipherOff{}, ok_headers("X-DTLS12-CipherSuite", "AES128-GCM-SHA256"),
       DtlsNothingOffered{}},
      {"no DTLS headers", DtlsCipherDefault{}, {{"X-CSTP-MTU", "1400"}}, DtlsNoDtls{}},
      {"only a port", DtlsCipherDefault{}, {{"X-DTLS-Port", "443"}}, DtlsUnusable{"no cipher suite"}},
      {"DTLS 1.2 resume", DtlsCipherDefault{}, ok_headers("X-DTLS12-CipherSuite", "ECDHE-RSA-AES128-GCM-SHA256"),
       resume12},
      {"DTLS 1.0 resume", DtlsCipherDefault{}, ok_headers("X-DTLS-CipherSuite", "AES128-SHA"), resume10},
      {"1.2 suite offered only for 1.0", DtlsCipherDefault{},
       ok_headers("X-DTLS12-CipherSuite", "OC-DTLS1_2-AES128-GCM"), DtlsSuiteNotOffered{"OC-DTLS1_2-AES128-GCM"}},
      {"a custom list offers nothing for 1.2", DtlsCipherCustom{{"AES128-SHA"}},
       ok_headers("X-DTLS12-CipherSuite", "AES128-GCM-SHA256"), DtlsSuiteNotOffered{"AES128-GCM-SHA256"}},
      {"unknown suite, cut to 64", DtlsCipherDefault{}, ok_headers("X-DTLS-CipherSuite", std::string(80, 'Z')),
       DtlsUnusable{"a cipher suite we do not speak (" + std::string(64, 'Z') + ")"}},
      {"names compare byte for byte", DtlsCipherDefault{}, ok_headers("X-DTLS-CipherSuite", "aes128-sha"),
       DtlsUnusable{"a cipher suite we do not speak (aes128-sha)"}},
      {"PSK without app id",
       DtlsCipherDefault{},
       {{"X-DTLS-CipherSuite", "PSK-NEGOTIATE"}, {"X-DTLS-Port", "1"}},
       DtlsUnusable{"no X-DTLS-App-ID"}},
      {"PSK not offered",
       DtlsCipherCustom{{"AES128-SHA"}},
       {{"X-DTLS-CipherSuite", "PSK-NEGOTIATE"}},
       DtlsSuiteNotOffered{"PSK-NEGOTIATE"}},
      {"PSK with timers",
       DtlsCipherDefault{},
       {{"x-dtls-ciphersuite", "PSK-NEGOTIATE"},
        {"X-DTLS-App-ID", id16},
        {"X-DTLS-Port", "4443"},
        {"X-DTLS-MTU", "1400"},
        {"X-DTLS-DPD", "3"},
        {"X-DTLS-Keepalive", "100000"},
        {"X-DTLS-Rekey-Method", "None"},
        {"X-DTLS-Rekey-Time", "3600"}},
       psk},
      {"session id too long",
       DtlsCipherDefault{},
       {{"X-DTLS-CipherSuite", "AES128-SHA"}, {"X-DTLS-Session-ID", id33}, {"X-DTLS-Port", "443"}},
       DtlsUnusable{"an unusable X-DTLS-Session-ID"}},
      {"session id odd length",
       DtlsCipherDefault{},
       {{"X-DTLS-CipherSuite", "AES128-SHA"}, {"X-DTLS-Session-ID", id16 + "a"}, {"X-DTLS-Port", "443"}},
       DtlsUnusable{"an unusable X-DTLS-Session-ID"}},
      {"no session id",
       DtlsCipherDefault{},
       {{"X-DTLS-CipherSuite", "AES128-SHA"}, {"X-DTLS-Port", "443"}},
       DtlsUnusable{"no X-DTLS-Session-ID"}},
      {"port zero",
       DtlsCipherDefault{},
       {{"X-DTLS-CipherSuite", "AES128-SHA"}, {"X-DTLS-Session-ID", id16}, {"X-DTLS-Port", "0"}},
       DtlsUnusable{"no usable X-DTLS-Port"}},
      {"port not a number",
       DtlsCipherDefault{},
       {{"X-DTLS-CipherSuite", "AES128-SHA"}, {"X-DTLS-Session-ID", id16}, {"X-DTLS-Port", "x"}},
       DtlsUnusable{"no usable X-DTLS-Port"}},
  };
  for (const auto& c : cases) {
    // The expected answers carry no key material, since this function only reads headers;
    // prepare_dtls adds the key afterwards.
    EXPECT_EQ(parse_dtls_answer("lab", c.headers, zavira_test_offer(c.choice)), c.verdict) << c.what;
  }
}

// The three calls each end in a different verdict, and each verdict must write its own line. In
// the third, AES128-SHA is part of the default offer but not of its DTLS 1.2 list, so it counts as
// not offered there.
TEST(DtlsAnswerReader, VerdictLinesAndTheRaisedInterval) {
  // Lets lines of every level through, so the test does not depend on the level at which a verdict
  // is logged.
  log::set_filter("trace");
  log::CaptureSink logs;
  const auto offer = zavira_test_offer(DtlsCipherDefault{});
  (void)parse_dtls_answer("lab", {}, offer);
  (void)parse_dtls_answer("lab", {{"X-DTLS-Port", "1"}}, offer);
  (void)parse_dtls_answer("lab", {{"X-DTLS12-CipherSuite", "AES128-SHA"}}, offer);
  EXPECT_EQ(clamp_pushed_interval("lab", "X-DTLS-DPD", Seconds(3)), Seconds(10));
  EXPECT_TRUE(logs.contains("corporate tunnel lab: the gateway offers no DTLS"));
  EXPECT_TRUE(logs.contains("corporate tunnel lab: the gateway's DTLS answer is unusable: no cipher suite"));
  EXPECT_TRUE(
      logs.contains("corporate tunnel lab: the gateway chose a DTLS cipher suite that was not offered "
                    "(AES128-SHA); DTLS is not used"));
  EXPECT_TRUE(logs.contains("corporate tunnel lab: the gateway pushed X-DTLS-DPD: 3s, raised to 10s"));
}

// The session id of 64 digits is 32 bytes, the longest accepted. A resumed session needs no TLS
// handle, since its key is the secret sent with the offer; the PSK is exported from the TLS
// session, so with a null handle the same kind of answer becomes unusable.
TEST(DtlsAnswerReader, ResumeTakesTheOfferedSecretAndPskNeedsTheExporter) {
  const auto offer = zavira_test_offer(DtlsCipherDefault{});
  const auto resume = prepare_dtls(
      "lab", offer,
      {{"X-DTLS-CipherSuite", "AES256-SHA"}, {"X-DTLS-Session-ID", std::string(64, 'c')}, {"X-DTLS-Port", "443"}},
      nullptr);
  // Has to be fatal, because std::get on the next line throws for any other verdict.
  ASSERT_TRUE(std::holds_alternative<DtlsAnswer>(resume));
  EXPECT_EQ(std::get<DtlsAnswer>(resume).key_material,
            std::vector<std::uint8_t>(offer.master_secret.begin(), offer.master_secret.end()));
  const auto psk = prepare_dtls(
      "lab", offer,
      {{"X-DTLS-CipherSuite", "PSK-NEGOTIATE"}, {"X-DTLS-App-ID", std::string(64, 'c')}, {"X-DTLS-Port", "443"}},
      nullptr);
  EXPECT_TRUE(std::holds_alternative<DtlsUnusable>(psk));
}

// Covers the stream output of the offer and of the verdict. In a resumed session both hold the
// same secret, so either could reveal it.
TEST(ZaviraDebugForms, HideTheSecrets) {
  const auto offer = zavira_test_offer(DtlsCipherDefault{});
  const auto verdict = prepare_dtls(
      "lab", offer,
      {{"X-DTLS-CipherSuite", "AES256-SHA"}, {"X-DTLS-Session-ID", std::string(64, 'c')}, {"X-DTLS-Port", "443"}},
      nullptr);
  std::ostringstream text;
  text << offer << " " << verdict;
  // Only the first 16 bytes of the secret, which is enough to notice a form that prints it in
  // part.
  const std::string secret_hex = "009e604a6e419cd6a010ed980eea3d8a";
  EXPECT_EQ(text.str().find(secret_hex), std::string::npos) << text.str();
  // The markers must be present too: the missing hex alone would also be explained by a form that
  // does not print the field.
  EXPECT_NE(text.str().find("master_secret: <redacted>"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("key_material: <redacted>"), std::string::npos) << text.str();
}

// In the first 503 row, one space comes from joining status and body and two from the body itself,
// which makes three before "busy"; the line break at the end is trimmed. The second cuts 5000
// bytes to 4096, not counting the status in front. In the last row the invalid byte 0xff becomes
// the three bytes of the replacement character.
TEST(ZaviraRequest, StatusClasses) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::optional<ZaviraRequestError> error;
  };
  using K = ZaviraRequestError::Kind;
  const Case cases[] = {
      {200, "", std::nullopt},
      {401, "", ZaviraRequestError{K::SessionExpired, ""}},
      {403, "", ZaviraRequestError{K::SessionExpired, ""}},
      {404, "", ZaviraRequestError{K::SessionExpired, ""}},
      {503, "  busy\r\n", ZaviraRequestError{K::Retry, "503   busy"}},
      {503, std::string(5000, 'x'), ZaviraRequestError{K::Retry, "503 " + std::string(4096, 'x')}},
      {408, "", ZaviraRequestError{K::Retry, "408"}},
      {429, "slow down", ZaviraRequestError{K::Retry, "429 slow down"}},
      {302, "", ZaviraRequestError{K::Fatal, "302"}},
      {400, "bad\xff", ZaviraRequestError{K::Fatal, "400 bad\xef\xbf\xbd"}},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> body(c.body.begin(), c.body.end());
    EXPECT_EQ(classify_zavira_status(c.status, body), c.error) << c.status;
  }
}

// Pairs each listed sign-in failure with the class the tunnel request gives it. The text must
// start with the name of the original kind, so the detail is not lost when several kinds share one
// class.
TEST(ZaviraRequest, ConnectFailureClasses) {
  using K = SignInError::Kind;
  using R = ZaviraRequestError::Kind;
  const std::pair<K, R> cases[] = {
      {K::Unreachable, R::Retry}, {K::Protocol, R::Retry},       {K::UntrustedCertificate, R::Fatal},
      {K::Rejected, R::Rejected}, {K::PostureScan, R::Rejected}, {K::ClientCertificate, R::Rejected},
  };
  for (const auto& [kind, expected] : cases) {
    const auto error = classify_connect_failure(SignInError::of(kind, "detail"));
    EXPECT_EQ(error.kind, expected) << sign_in_error_kind_text(kind);
    EXPECT_EQ(error.text, std::string(sign_in_error_kind_text(kind)) + ": detail");
  }
}

// Guards the properties of the suite table that other code builds on, not each row.
TEST(DtlsSuites, TableShape) {
  const auto suites = dtls_cipher_suites();
  ASSERT_EQ(suites.size(), 8u);
  EXPECT_EQ(suites[0].id, 0x00A8);
  EXPECT_TRUE(suites[0].psk);
  EXPECT_EQ(find_dtls_suite("AES256-GCM-SHA384")->id, 0x009D);
  // Two names share one id, so lookups have to go by name: the id alone would not tell which of
  // them the gateway chose.
  EXPECT_EQ(find_dtls_suite("OC-DTLS1_2-AES256-GCM")->id, 0x009D);
  EXPECT_EQ(find_dtls_suite("AES128-SHA")->record_version(), 0x0100);
  // In bytes: 256 bits make 32.
  EXPECT_EQ(find_dtls_suite("AES256-SHA")->key_length(), 32u);
  EXPECT_EQ(find_dtls_suite(""), nullptr);
  // The PSK name selects a mode and is not a suite of the table, so the answer reader has to
  // recognise it apart from this lookup.
  EXPECT_EQ(find_dtls_suite(kPskNegotiate), nullptr);
  // Each name we offer must be in the table; otherwise a gateway that picked it would be answered
  // with "a cipher suite we do not speak".
  for (const auto name : kDefaultDtls12Offer) EXPECT_NE(find_dtls_suite(name), nullptr) << name;
}

}  // namespace
}  // namespace vexo::engine::proxy::openconnect
