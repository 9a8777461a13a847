#include "core/zavira_url_parser/common/link_url.hpp"

#include <gtest/gtest.h>

namespace vexo::core::zavira_url_parser {
namespace {

struct UrlCase {
  const char* text;
  LinkUrl want;
};

TEST(ParseLinkUrl, Components) {
  const UrlCase cases[] = {
      {"vless://id@example.com:443?type=ws#name",
       {"vless", "id", std::nullopt, "example.com", 443, "", "type=ws", "name"}},
      // Controls and spaces around the link are ignored, tabs and line breaks inside removed.
      {" \t\x01vless://i\td@Example.COM:4\n43/p\r\n ",
       {"vless", "id", std::nullopt, "Example.COM", 443, "/p", std::nullopt, std::nullopt}},
      // The scheme is lower-cased; the host keeps its case and escapes.
      {"TROJAN://pw@H%41st:1", {"trojan", "pw", std::nullopt, "H%41st", 1, "", std::nullopt, std::nullopt}},
      // Bracketed IPv6 keeps its brackets, in the short form.
      {"hysteria2://a@[2001:DB8:0:0:0:0:0:1]:8443",
       {"hysteria2", "a", std::nullopt, "[2001:db8::1]", 8443, "", std::nullopt, std::nullopt}},
      {"ss://x@[::ffff:192.0.2.1]:1",
       {"ss", "x", std::nullopt, "[::ffff:c000:201]", 1, "", std::nullopt, std::nullopt}},
      // Credentials end at the last "@"; the first ":" splits them.
      {"trojan://p@ss:wo:rd@h:2", {"trojan", "p%40ss", "wo%3Ard", "h", 2, "", std::nullopt, std::nullopt}},
      // An empty password is no password; an empty port is no port; leading zeros are fine.
      {"ss://m:@h:", {"ss", "m", std::nullopt, "h", std::nullopt, "", std::nullopt, std::nullopt}},
      {"ss://h:00443", {"ss", "", std::nullopt, "h", 443, "", std::nullopt, std::nullopt}},
      {"tuic://h:0", {"tuic", "", std::nullopt, "h", 0, "", std::nullopt, std::nullopt}},
      {"tuic://h:65535", {"tuic", "", std::nullopt, "h", 65535, "", std::nullopt, std::nullopt}},
      // A "?" ends the credentials too.
      {"vless://a?b@h:1", {"vless", "", std::nullopt, "a", std::nullopt, "", "b@h:1", std::nullopt}},
      // Non-ASCII and spaces are percent-encoded as the Standard's sets say; "%" stays as written.
      {"vless://u\xc3\xa9 @h\xc3\xa9:1/a b?q=\xc3\xa9 \"|#f \xc3\xa9`",
       {"vless", "u%C3%A9%20", std::nullopt, "h%C3%A9", 1, "/a%20b", "q=%C3%A9%20%22|", "f%20%C3%A9%60"}},
      {"vless://h:1?a=%zz+b", {"vless", "", std::nullopt, "h", 1, "", "a=%zz+b", std::nullopt}},
      // Dot segments of the path resolve.
      {"vless://h:1/a/./b/../c/%2e%2E/d", {"vless", "", std::nullopt, "h", 1, "/a/d", std::nullopt, std::nullopt}},
      // No authority: no host.
      {"vmess:abc?x=1", {"vmess", "", std::nullopt, std::nullopt, std::nullopt, "abc", "x=1", std::nullopt}},
      // "." may stand in a scheme: a bare host and port reads as an opaque path.
      {"example.com:443",
       {"example.com", "", std::nullopt, std::nullopt, std::nullopt, "443", std::nullopt, std::nullopt}},
      {"vless://", {"vless", "", std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, std::nullopt}},
      {"vless:///p", {"vless", "", std::nullopt, std::nullopt, std::nullopt, "/p", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto got = parse_link_url(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(got->scheme, c.want.scheme) << c.text;
    EXPECT_EQ(got->username, c.want.username) << c.text;
    EXPECT_EQ(got->password, c.want.password) << c.text;
    EXPECT_EQ(got->host, c.want.host) << c.text;
    EXPECT_EQ(got->port, c.want.port) << c.text;
    EXPECT_EQ(got->path, c.want.path) << c.text;
    EXPECT_EQ(got->query, c.want.query) << c.text;
    EXPECT_EQ(got->fragment, c.want.fragment) << c.text;
  }
}

TEST(ParseLinkUrl, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "relative URL without a base"},
      {"//h:1", "relative URL without a base"},
      {"1vless://h:1", "relative URL without a base"},
      {"vless://id@h:65536", "invalid port number"},
      {"vless://id@h:44x", "invalid port number"},
      {"vless://id@h:-1", "invalid port number"},
      {"hy2://a@h:443,8443-8450", "invalid port number"},
      {"vless://id@", "empty host"},
      {"vless://id@:443", "empty host"},
      {"vless://:443", "empty host"},
      {"vless://id@[::1", "invalid IPv6 address"},
      {"vless://id@[zz::1]:1", "invalid IPv6 address"},
      {"vless://id@h^st:1", "invalid domain character"},
      {"vless://id@h|st:1", "invalid domain character"},
      {"vless://id@a b:1", "invalid domain character"},
  };
  for (const auto& [text, reason] : cases) {
    auto got = parse_link_url(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), reason) << text;
  }
}

TEST(PercentDecode, Forms) {
  EXPECT_EQ(percent_decode("a%2Bb+c"), "a+b+c");
  EXPECT_EQ(percent_decode("%41%zz%4"), "A%zz%4");
  EXPECT_EQ(percent_decode("%C3%A9"), "\xc3\xa9");
  // Invalid sequences become one U+FFFD each (the longest valid start counts as one).
  EXPECT_EQ(percent_decode("%FFa"),
            "\xef\xbf\xbd"
            "a");
  EXPECT_EQ(percent_decode("%E2%82x"),
            "\xef\xbf\xbd"
            "x");
  EXPECT_EQ(percent_decode("%ED%A0%80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate
  EXPECT_EQ(percent_decode_bytes("%FF"), "\xff");

  EXPECT_EQ(percent_decode_utf8("m%3Ap").value(), "m:p");
  auto bad = percent_decode_utf8("ab%FF");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid utf-8 sequence at byte 2");
}

}  // namespace
}  // namespace vexo::core::zavira_url_parser
