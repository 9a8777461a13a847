#include "core/zavira_url_parser/shadowsocks_link.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/log/log.hpp"
#include "core/zavira_url_parser/share_link_test_support.hpp"

namespace vexo::core::zavira_url_parser {
namespace {

using namespace test;  // NOLINT: the shared test helpers

// The common start of the passwords in the accepted links (s3cret-pass, s3cret@pass,
// s3cret>?~pass, s3cret@pa:ss), so one search finds a leak of any of them.
constexpr std::string_view kPassword = "s3cret";

// Pins the complete text, including key order and what surrounds the proxy. The "#Tokyo" fragment
// leaves no trace: the proxy is named PROXY.
TEST(ShadowsocksLink, GoldenConfiguration) {
  // base64 of "aes-256-gcm:s3cret-pass@ss.example:8388", old form.
  auto config = parse_ss_link("ss://YWVzLTI1Ni1nY206czNjcmV0LXBhc3NAc3MuZXhhbXBsZTo4Mzg4#Tokyo");
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(*config, golden_config("- name: PROXY\n"
                                   "  type: ss\n"
                                   "  server: ss.example\n"
                                   "  port: 8388\n"
                                   "  cipher: aes-256-gcm\n"
                                   "  password: s3cret-pass\n"
                                   "  udp: true\n"));
}

// `what` labels the case in a failure message. `proxy` is parsed and written again before the
// comparison, so its flow style does not matter, but its key order does.
struct Accepted {
  std::string_view what;
  std::string_view link;
  std::string_view proxy;  // flow YAML
};

TEST(ShadowsocksLink, AcceptedForms) {
  // Some rows work as pairs. "Pj9-" in the URL-safe alphabet and "Pj9+" in the standard one are
  // both the bytes ">?~", so the two links must give one password; a "+" turned into a space would
  // break the second. The IPv6 rows differ on purpose: the old form drops the brackets, while
  // SIP002 keeps them and gives the host in lower case.
  const Accepted cases[] = {
      {"old form with a name and spaces around",
       "  ss://YWVzLTI1Ni1nY206czNjcmV0LXBhc3NAc3MuZXhhbXBsZTo4Mzg4#Tokyo%201 \n",
       "{name: PROXY, type: ss, server: ss.example, port: 8388, cipher: aes-256-gcm, password: s3cret-pass, udp: true}"},
      {"old form, IPv6 server in brackets loses them",
       "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzM2NyZXQtcGFzc0BbMjAwMTpkYjg6OjFdOjgzODg=",
       "{name: PROXY, type: ss, server: '2001:db8::1', port: 8388, cipher: chacha20-ietf-poly1305, "
       "password: s3cret-pass, udp: true}"},
      {"old form, padding left off", "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzM2NyZXQtcGFzc0BbMjAwMTpkYjg6OjFdOjgzODg",
       "{name: PROXY, type: ss, server: '2001:db8::1', port: 8388, cipher: chacha20-ietf-poly1305, "
       "password: s3cret-pass, udp: true}"},
      {"old form, the password holds @", "ss://YWVzLTEyOC1nY206czNjcmV0QHBhc3NAc3MuZXhhbXBsZTo0NDM=",
       "{name: PROXY, type: ss, server: ss.example, port: 443, cipher: aes-128-gcm, password: s3cret@pass, udp: true}"},
      {"SIP002, base64 userinfo without padding", "ss://YWVzLTI1Ni1nY206czNjcmV0LXBhc3M@ss.example:8388/#Paris",
       "{name: PROXY, type: ss, server: ss.example, port: 8388, cipher: aes-256-gcm, password: s3cret-pass, udp: true}"},
      {"SIP002, base64 userinfo with padding", "ss://YWVzLTI1Ni1nY206czNjcmV0LXBhc3M=@ss.example:8388",
       "{name: PROXY, type: ss, server: ss.example, port: 8388, cipher: aes-256-gcm, password: s3cret-pass, udp: true}"},
      {"SIP002, URL-safe userinfo", "ss://YWVzLTEyOC1nY206czNjcmV0Pj9-cGFzcw@ss.example:8388",
       "{name: PROXY, type: ss, server: ss.example, port: 8388, cipher: aes-128-gcm, password: 's3cret>?~pass', "
       "udp: true}"},
      {"SIP002, standard userinfo with + stays +", "ss://YWVzLTEyOC1nY206czNjcmV0Pj9+cGFzcw==@ss.example:8388",
       "{name: PROXY, type: ss, server: ss.example, port: 8388, cipher: aes-128-gcm, password: 's3cret>?~pass', "
       "udp: true}"},
      {"SIP002, plain percent-encoded method and password",
       "ss://2022-blake3-aes-128-gcm:s3cret%40pa%3Ass@ss.example:8388",
       "{name: PROXY, type: ss, server: ss.example, port: 8388, cipher: 2022-blake3-aes-128-gcm, "
       "password: 's3cret@pa:ss', udp: true}"},
      {"SIP002 keeps the brackets of an IPv6 host", "ss://YWVzLTI1Ni1nY206czNjcmV0LXBhc3M@[2001:DB8::1]:8388",
       "{name: PROXY, type: ss, server: '[2001:db8::1]', port: 8388, cipher: aes-256-gcm, password: s3cret-pass, "
       "udp: true}"},
      {"SIP002 ignores other parameters", "ss://YWVzLTI1Ni1nY206czNjcmV0LXBhc3M@ss.example:8388?group=x&plugin=",
       "{name: PROXY, type: ss, server: ss.example, port: 8388, cipher: aes-256-gcm, password: s3cret-pass, udp: true}"},
  };
  // Set up before the loop, so that it is in place while the links are read.
  log::CaptureSink sink;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = parse_ss_link(c.link);
    // Stops the test at the first refused link, since the next line reads the configuration.
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(round_trip_yaml(*config), yaml_of(c.proxy));
  }
  // Nothing to warn about, and certainly no password.
  EXPECT_TRUE(warnings_of(sink, "vexo_wg_core::zavira_url_parser", {kPassword}).empty());
  // Wider than the check above, which looks at one target: here no event of any target or level
  // may exist.
  EXPECT_TRUE(sink.events().empty());
}

TEST(ShadowsocksLink, Refusals) {
  // These messages are fixed in full. "bm9jb2xvbg" decodes to "nocolon", which has no ":" to cut
  // at. "_zr-" decodes to the bytes FF 3A FE; it does hold a ":", so it shows that the UTF-8 check
  // comes before the cut.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ss://YWVzLTI1Ni1nY206czNjcmV0LXBhc3NAc3MuZXhhbXBsZTo4Mzg4?plugin=obfs-local%3Bobfs%3Dhttp#n",
       "ss: plugin parameters not supported, please import as clash YAML"},
      {"ss://YWVzLTI1Ni1nY206czNjcmV0LXBhc3M@ss.example:8388/?plugin=v2ray-plugin%3Bmode%3Dwebsocket",
       "ss: plugin parameters not supported, please import as clash YAML"},
      // The old form without a port is not one: the SIP002 reading of the
      // same text has an opaque host and no port.
      {"ss://YWVzLTI1Ni1nY206czNjcmV0LXBhc3NAc3MuZXhhbXBsZQ==", "ss: missing port"},
      {"ss://YWVzLTI1Ni1nY206czNjcmV0LXBhc3M@ss.example", "ss: missing port"},
      {"ss:///", "ss: missing server"},
      {"ss://@ss.example:8388", "ss: missing credentials"},
      {"ss://!!!@ss.example:8388", "ss: bad base64 in userinfo"},
      {"ss://bm9jb2xvbg@ss.example:8388", "ss: malformed method:password"},
      {"ss://_zr-@ss.example:8388", "ss: bad utf8: invalid utf-8 sequence at byte 0"},
  };
  for (const auto& [link, text] : cases) expect_refused(parse_ss_link(link), text, link);

  // Texts that end in a reason of the decoder or the URL reader.
  const std::pair<std::string_view, std::string_view> prefixed[] = {
      {"ss://aes-256-gcm:%FF@ss.example:8388", "ss: bad utf8 in password: "},
      {"ss://%FE:s3cret@ss.example:8388", "ss: bad utf8 in method: "},
      {"ss://%FE@ss.example:8388", "ss: bad utf8 in userinfo: "},
      {"ss://YWVzLTI1Ni1nY206czNjcmV0LXBhc3M@ss.example:99999", "ss: "},
      {"ss://YWVzLTI1Ni1nY206czNjcmV0LXBhc3M@/", "ss: "},
  };
  // Only the start is compared, because the rest is worded by the decoder or the URL reader. The
  // method is unescaped before the password, so "%FE:s3cret" fails on its method, and the message
  // must not repeat the password that stands in the link. Port 99999 is above 65535 and fails in
  // the URL reader already.
  for (const auto& [link, prefix] : prefixed) expect_refused_with_prefix(parse_ss_link(link), prefix, link, kPassword);
}

// Ten characters would need two "=" to fill a group of four; with two, one or none the result is
// the same, because trailing "=" are cut off before decoding.
TEST(ShadowsocksLink, Base64AsLinksWriteIt) {
  EXPECT_EQ(ss_base64_decode("bm9jb2xvbg=="), "nocolon");
  EXPECT_EQ(ss_base64_decode("bm9jb2xvbg="), "nocolon");  // short padding: cut off, read without
  EXPECT_EQ(ss_base64_decode("bm9jb2xvbg"), "nocolon");
  // The helper returns raw bytes, even when they are not UTF-8; its callers check that themselves.
  EXPECT_EQ(ss_base64_decode("_zr-"), std::string("\xff:\xfe"));
  // "/" exists only in the standard alphabet and "-" only in the URL-safe one, so neither reading
  // takes the whole text.
  EXPECT_EQ(ss_base64_decode("/zr-"), std::nullopt);  // the two alphabets mixed
  // White space inside the text is refused; the link readers trim only the ends before they call
  // the helper.
  EXPECT_EQ(ss_base64_decode("bm9j b2xvbg"), std::nullopt);
}

TEST(ShadowsocksLink, BuildProxyGivesTheSameConfiguration) {
  auto built = build_ss_proxy("ss.example", 8388, "aes-256-gcm", "s3cret-pass");
  auto parsed = parse_ss_link("ss://YWVzLTI1Ni1nY206czNjcmV0LXBhc3M@ss.example:8388");
  // Both must hold a value before they are dereferenced below.
  ASSERT_TRUE(built.has_value() && parsed.has_value());
  // Equal as whole texts, so key order and the surrounding sections have to match too.
  EXPECT_EQ(*built, *parsed);
}

}  // namespace
}  // namespace vexo::core::zavira_url_parser
