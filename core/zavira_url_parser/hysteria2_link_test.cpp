#include "core/zavira_url_parser/hysteria2_link.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/log/log.hpp"
#include "core/zavira_url_parser/share_link_test_support.hpp"

namespace vexo::core::zavira_url_parser {
namespace {

using namespace test;  // NOLINT: the shared test helpers

constexpr std::string_view kPin = "9f91161f43433e49a6de6db680d79f60159f2e4ac9172621a12846428158440b";
constexpr std::string_view kPinWithColons =
    "9F:91:16:1F:43:43:3E:49:A6:DE:6D:B6:80:D7:9F:60:15:9F:2E:4A:C9:17:26:21:A1:28:46:42:81:58:44:0B";
constexpr std::string_view kWarnTarget = "vexo_wg_core::zavira_url_parser::hysteria2";

TEST(Hysteria2Link, GoldenConfiguration) {
  auto config = parse_hysteria2_link(
      "hysteria2://s3cret-auth@hy.example:443,8443-8450/?sni=sni.example&insecure=0&obfs=salamander"
      "&obfs-password=obfs-key&hop-interval=30s&pinSHA256=" +
      std::string(kPinWithColons) + "&alpn=h3&up=100&down=200&security=tls#Berlin");
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(*config, golden_config("- name: PROXY\n"
                                   "  type: hysteria2\n"
                                   "  server: hy.example\n"
                                   "  port: 443\n"
                                   "  password: s3cret-auth\n"
                                   "  sni: sni.example\n"
                                   "  skip-cert-verify: false\n"
                                   "  obfs: salamander\n"
                                   "  obfs-password: obfs-key\n"
                                   "  ports: 443,8443-8450\n"
                                   "  hop-interval: 30\n"
                                   "  client-fingerprint: chrome\n"
                                   "  fingerprint: " +
                                   std::string(kPin) +
                                   "\n"
                                   "  alpn:\n"
                                   "  - h3\n"
                                   "  up: 100\n"
                                   "  down: 200\n"));
}

TEST(Hysteria2Link, BothSchemesGiveTheSameProxy) {
  auto long_form = parse_hysteria2_link("hysteria2://s3cret-auth@hy.example:8443?sni=sni.example");
  auto short_form = parse_hysteria2_link("hy2://s3cret-auth@hy.example:8443?sni=sni.example");
  ASSERT_TRUE(long_form.has_value() && short_form.has_value());
  EXPECT_EQ(*long_form, *short_form);
}

struct Accepted {
  std::string_view what;
  std::string link;
  std::string proxy;              // flow YAML
  std::string_view warning = {};  // the one warning of the hysteria2 target, if any
};

// The keys every case below shares, after which each case lists its own.
std::string proxy(std::string_view server_and_port, std::string_view rest =
                                                        "skip-cert-verify: false, "
                                                        "client-fingerprint: chrome") {
  return fmt::format("{{name: PROXY, type: hysteria2, {}, password: s3cret-auth, {}}}", server_and_port, rest);
}

TEST(Hysteria2Link, AcceptedCases) {
  const std::string pin(kPin);
  const Accepted cases[] = {
      // Port specs.
      {"a port list", "hy2://s3cret-auth@hy.example:443,8443-8450",
       proxy("server: hy.example, port: 443",
             "skip-cert-verify: false, ports: '443,8443-8450', client-fingerprint: chrome")},
      {"all ports", "hy2://s3cret-auth@hy.example:ALL/",
       proxy("server: hy.example, port: 443", "skip-cert-verify: false, ports: 1-65535, client-fingerprint: chrome")},
      {"a star", "hy2://s3cret-auth@hy.example:*",
       proxy("server: hy.example, port: 443", "skip-cert-verify: false, ports: 1-65535, client-fingerprint: chrome")},
      {"a range whose first piece is blank", "hy2://s3cret-auth@hy.example:-20000-30000",
       proxy("server: hy.example, port: 20000",
             "skip-cert-verify: false, ports: -20000-30000, client-fingerprint: chrome")},
      {"no port", "hy2://s3cret-auth@hy.example?sni=sni.example",
       proxy("server: hy.example, port: 443", "sni: sni.example, skip-cert-verify: false, client-fingerprint: chrome")},
      {"mport when the authority has no list", "hy2://s3cret-auth@hy.example:443?mport=1000-2000&ports=3000",
       proxy("server: hy.example, port: 443", "skip-cert-verify: false, ports: 1000-2000, client-fingerprint: chrome")},
      {"the authority's list wins over ports", "hy2://s3cret-auth@hy.example:443,444?ports=3000",
       proxy("server: hy.example, port: 443", "skip-cert-verify: false, ports: '443,444', client-fingerprint: chrome")},
      // An IPv6 server keeps its brackets; the repair step names it as the
      // server name, and the fingerprint goes with an IP server name.
      {"IPv6 host with a range", "hysteria2://s3cret-auth@[2001:db8::1]:443-450",
       proxy("server: '[2001:db8::1]', port: 443", "skip-cert-verify: false, ports: 443-450, sni: '[2001:db8::1]'")},
      // Auth.
      {"user and password joined, percent-decoded", "hy2://user%40x:s3cret-auth@hy.example:443",
       "{name: PROXY, type: hysteria2, server: hy.example, port: 443, password: 'user@x:s3cret-auth', "
       "skip-cert-verify: false, client-fingerprint: chrome}"},
      // insecure.
      {"insecure False", "hy2://s3cret-auth@hy.example:443?insecure=False", proxy("server: hy.example, port: 443")},
      {"insecure 1", "hy2://s3cret-auth@hy.example:443?insecure=1",
       proxy("server: hy.example, port: 443", "skip-cert-verify: true, client-fingerprint: chrome")},
      {"insecure yes", "hy2://s3cret-auth@hy.example:443?insecure=yes",
       proxy("server: hy.example, port: 443", "skip-cert-verify: true, client-fingerprint: chrome")},
      // Every common spelling of "no" keeps the certificate checks on.
      {"insecure no", "hy2://s3cret-auth@hy.example:443?insecure=no", proxy("server: hy.example, port: 443")},
      {"insecure OFF", "hy2://s3cret-auth@hy.example:443?insecure=OFF", proxy("server: hy.example, port: 443")},
      {"insecure n", "hy2://s3cret-auth@hy.example:443?insecure=N", proxy("server: hy.example, port: 443")},
      {"insecure fAlse", "hy2://s3cret-auth@hy.example:443?insecure=fAlse", proxy("server: hy.example, port: 443")},
      // Obfuscation.
      {"obfs none with a password", "hy2://s3cret-auth@hy.example:443?obfs=none&obfs-password=obfs-key",
       proxy("server: hy.example, port: 443")},
      {"obfs in capitals", "hy2://s3cret-auth@hy.example:443?obfs=%20Salamander&obfs-password=obfs-key",
       proxy("server: hy.example, port: 443",
             "skip-cert-verify: false, obfs: salamander, obfs-password: obfs-key, client-fingerprint: chrome")},
      {"gecko with a minimum under the default maximum",
       "hy2://s3cret-auth@hy.example:443?obfs=gecko&obfs-password=obfs-key&minPacketSize=600",
       proxy("server: hy.example, port: 443",
             "skip-cert-verify: false, obfs: gecko, obfs-password: obfs-key, obfs-min-packet-size: 600, "
             "client-fingerprint: chrome")},
      {"gecko sizes, the first name wins",
       "hy2://s3cret-auth@hy.example:443?obfs=gecko&obfs-password=obfs-key&obfs-min-packet-size=100"
       "&obfsMinPacketSize=9999&obfsMaxPacketSize=2048",
       proxy("server: hy.example, port: 443",
             "skip-cert-verify: false, obfs: gecko, obfs-password: obfs-key, obfs-min-packet-size: 100, "
             "obfs-max-packet-size: 2048, client-fingerprint: chrome")},
      {"sizes without gecko are dropped",
       "hy2://s3cret-auth@hy.example:443?obfs=salamander&obfs-password=obfs-key&obfs-max-packet-size=1400",
       proxy("server: hy.example, port: 443",
             "skip-cert-verify: false, obfs: salamander, obfs-password: obfs-key, client-fingerprint: chrome"),
       "hysteria2: obfs-{min,max}-packet-size apply to obfs=gecko only; dropping them"},
      // Pins.
      {"a pin with colons in capitals", "hy2://s3cret-auth@hy.example:443?pinSHA256=" + std::string(kPinWithColons),
       proxy("server: hy.example, port: 443",
             "skip-cert-verify: false, client-fingerprint: chrome, fingerprint: " + pin)},
      {"a chain uses its first pin",
       "hy2://s3cret-auth@hy.example:443?pinSHA256=" + pin +
           ",d9298a10-d1b07358-37dc4bd8-5dac641b-0f3cef27-a47e5d53-a54f2f3f-5b2fcffa",
       proxy("server: hy.example, port: 443",
             "skip-cert-verify: false, client-fingerprint: chrome, fingerprint: " + pin)},
      // Hop intervals.
      {"hop 3 becomes 5", "hy2://s3cret-auth@hy.example:443?hop-interval=3",
       proxy("server: hy.example, port: 443", "skip-cert-verify: false, hop-interval: 5, client-fingerprint: chrome")},
      {"hop 500ms becomes 5", "hy2://s3cret-auth@hy.example:443?hopInterval=500ms",
       proxy("server: hy.example, port: 443", "skip-cert-verify: false, hop-interval: 5, client-fingerprint: chrome")},
      {"hop 2m and a maximum", "hy2://s3cret-auth@hy.example:443?hop-interval=2m&hopIntervalMax=%20300s",
       proxy("server: hy.example, port: 443",
             "skip-cert-verify: false, hop-interval: 120, hop-interval-max: 300, client-fingerprint: chrome")},
      {"hop 10x is dropped, so the maximum is not compared",
       "hy2://s3cret-auth@hy.example:443?hop-interval=10x"
       "&hop-interval-max=7",
       proxy("server: hy.example, port: 443",
             "skip-cert-verify: false, hop-interval-max: 7, client-fingerprint: chrome")},
      // Fingerprint, ALPN, rates.
      {"fp none", "hy2://s3cret-auth@hy.example:443?fp=none",
       proxy("server: hy.example, port: 443", "skip-cert-verify: false")},
      {"fp off", "hy2://s3cret-auth@hy.example:443?fp=off",
       proxy("server: hy.example, port: 443", "skip-cert-verify: false")},
      {"fp firefox", "hy2://s3cret-auth@hy.example:443?fp=%20firefox",
       proxy("server: hy.example, port: 443", "skip-cert-verify: false, client-fingerprint: firefox")},
      {"alpn pieces", "hy2://s3cret-auth@hy.example:443?alpn=h3,%20h3-29,",
       proxy("server: hy.example, port: 443",
             "skip-cert-verify: false, client-fingerprint: chrome, alpn: [h3, h3-29]")},
      {"ech 1", "hy2://s3cret-auth@hy.example:443?ech=1",
       proxy("server: hy.example, port: 443",
             "skip-cert-verify: false, client-fingerprint: chrome, ech-opts: {enable: true}")},
      {"up 100, down 100mbps dropped", "hy2://s3cret-auth@hy.example:443?up=100&down=100mbps",
       proxy("server: hy.example, port: 443", "skip-cert-verify: false, client-fingerprint: chrome, up: 100")},
  };
  log::CaptureSink sink;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sink.clear();
    auto config = parse_hysteria2_link(c.link);
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(round_trip_yaml(*config), yaml_of(c.proxy));
    expect_warning(warnings_of(sink, kWarnTarget, {"s3cret-auth", "obfs-key"}), c.warning);
  }
}

TEST(Hysteria2Link, Refusals) {
  const std::string pin_text =
      "hysteria2: pinSHA256 must be the SHA-256 of the leaf certificate (64 hex chars, `:` / `-` separators allowed; "
      "a `,`-separated chain is accepted and the first entry is used); got ";
  const std::pair<std::string, std::string> cases[] = {
      {"hy2://s3cret-auth@hy.example:,-,", "hysteria2: empty port range"},
      {"hy2://s3cret-auth@[2001:db8::1]: - ", "hysteria2: empty port range"},
      {"hy2://hy.example:443", "hysteria2: missing auth"},
      {"hy2://:s3cret-auth@hy.example:443", "hysteria2: missing auth"},
      {"hy2://s3cret-auth@hy.example:/", "hysteria2: missing port"},
      {"hy2://s3cret-auth@hy.example:443?obfs=XOR",
       "hysteria2: unsupported obfs \"xor\" — this core speaks `salamander` and `gecko`"},
      {"hy2://s3cret-auth@hy.example:443?obfs=salamander",
       "hysteria2: obfs is set but obfs-password is missing — the obfuscation key is what both ends share, so there is "
       "no default"},
      {"hy2://s3cret-auth@hy.example:443?obfs=gecko&obfs-password=%20",
       "hysteria2: obfs is set but obfs-password is missing — the obfuscation key is what both ends share, so there is "
       "no default"},
      // An unreadable size refuses whatever the obfuscation.
      {"hy2://s3cret-auth@hy.example:443?obfs=salamander&obfs-password=obfs-key&obfs-max-packet-size=abc",
       "hysteria2: obfs-max-packet-size must be a byte count, got \"abc\""},
      {"hy2://s3cret-auth@hy.example:443?maxPacketSize=-1",
       "hysteria2: obfs-max-packet-size must be a byte count, got \"-1\""},
      {"hy2://s3cret-auth@hy.example:443?obfsMinPacketSize=1.5",
       "hysteria2: obfs-min-packet-size must be a byte count, got \"1.5\""},
      {"hy2://s3cret-auth@hy.example:443?obfs=gecko&obfs-password=obfs-key&minPacketSize=0",
       "hysteria2: obfs-min-packet-size must be greater than 0"},
      {"hy2://s3cret-auth@hy.example:443?obfs=gecko&obfs-password=obfs-key&minPacketSize=1300",
       "hysteria2: obfs-min-packet-size 1300 exceeds obfs-max-packet-size 1200"},
      {"hy2://s3cret-auth@hy.example:443?obfs=gecko&obfs-password=obfs-key&maxPacketSize=4096",
       "hysteria2: obfs-max-packet-size 4096 exceeds the 2048-byte limit both reference implementations enforce"},
      {"hy2://s3cret-auth@hy.example:443?pinSHA256=abc", pin_text + "3 character(s) in \"abc\""},
      {"hy2://s3cret-auth@hy.example:443?pinSHA256=" + std::string(kPin) + ",zz",
       pin_text + "2 character(s) in \"zz\""},
      {"hy2://s3cret-auth@hy.example:443?pinSHA256=" + std::string(kPin) + ",", pin_text + "0 character(s) in \"\""},
      {"hy2://s3cret-auth@hy.example:443?pinSHA256=%C3%A9" + std::string(kPin.substr(1)),
       pin_text + "64 character(s) in \"é" + std::string(kPin.substr(1)) + "\""},
      {"hy2://s3cret-auth@hy.example:443?hop-interval=30&hop-interval-max=10s",
       "hysteria2: hop-interval-max 10s is below hop-interval 30s"},
  };
  for (const auto& [link, text] : cases) expect_refused(parse_hysteria2_link(link), text, link);

  const std::pair<std::string_view, std::string_view> prefixed[] = {
      {"hy2://s3cret-auth@hy.example:70000", "hysteria2: "},
      {"hy2://s3cret-auth@hy.example:abc-1", "hysteria2: "},
      {"hy2://s3cret-auth@hy.example:443?ech=%21%21", "ech: the core cannot use this ECH config list (not base64: "},
  };
  for (const auto& [link, prefix] : prefixed) {
    expect_refused_with_prefix(parse_hysteria2_link(link), prefix, link, "s3cret-auth");
  }
}

TEST(Hysteria2Link, AuthorityRewrite) {
  struct Case {
    std::string_view link;
    std::string_view rebuilt;
    std::optional<std::string_view> ports;
  };
  const Case cases[] = {
      {" hy2://a@h:443,8443-8450/p?x=1#n ", "hy2://a@h:443/p?x=1#n", "443,8443-8450"},
      {"hy2://a@h", "hy2://a@h:443", std::nullopt},
      {"hy2://a@h:All?x", "hy2://a@h:443?x", "1-65535"},
      {"hy2://a:b@[::1]", "hy2://a:b@[::1]:443", std::nullopt},
      {"hy2://a@[::1]:1000", "hy2://a@[::1]:1000", std::nullopt},
      // Whatever follows the bracket without a colon stays for the URL
      // reader to refuse.
      {"hy2://a@[::1]x", "hy2://a@[::1]x:443", std::nullopt},
      {"hy2://p@ss@h:1 , 2", "hy2://p@ss@h:1", "1 , 2"},
      {"no scheme here", "no scheme here", std::nullopt},
  };
  for (const auto& c : cases) {
    auto rewritten = rewrite_hysteria2_authority(c.link);
    ASSERT_TRUE(rewritten.has_value()) << c.link;
    EXPECT_EQ(rewritten->link, c.rebuilt);
    EXPECT_EQ(rewritten->port_list, c.ports ? std::optional<std::string>(*c.ports) : std::nullopt) << c.link;
  }
}

TEST(Hysteria2Link, HopSeconds) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"3", 5},
      {"500ms", 5},
      {"7999ms", 7},
      {"2m", 120},
      {"30s", 30},
      {" 45 ", 45},
      {"0s", 5},
      {"10x", std::nullopt},
      {"", std::nullopt},
      {"ms", std::nullopt},
      {"1.5s", std::nullopt},
      {"-5", std::nullopt},
      {"999999999999999999m", kMax},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_hop_seconds(text), seconds) << text;
}

TEST(Hysteria2Link, ByteCountsAndPins) {
  EXPECT_EQ(parse_byte_count("obfs-min-packet-size", " 600 "), 600u);
  EXPECT_EQ(parse_byte_count("obfs-min-packet-size", "+600").error(),
            "hysteria2: obfs-min-packet-size must be a byte count, got \"+600\"");
  EXPECT_EQ(check_pin_sha256(kPinWithColons), std::string(kPin));
  EXPECT_FALSE(check_pin_sha256(std::string(kPin) + "00").has_value());
}

}  // namespace
}  // namespace vexo::core::zavira_url_parser
