/*
 * Runs the Telegram proxy link reader through its three outcomes: a parsed link, a text that is no
 * such link, and a refusal with a fixed text. Tables of cases go through parse_telegram_proxy, and
 * an accepted link is read a second time from its own canonical form to show that the form is
 * stable. Further tests cover the API entry, which rejects inner line breaks and wraps refusals in
 * a WgError, and the query helpers. The tests share two constant strings and no changing state, so
 * their order does not matter.
 */
#include "core/zavira_url_parser/telegram_link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexo::core::zavira_url_parser {
namespace {

using Kind = TelegramProxyKind;

const std::string kHexSecret = "0123456789abcdef0123456789abcdef";  // 32 hex digits
// Already canonical (server, port, secret, nothing to encode), so it serves both as input and as
// the expected `link`. It is built from kHexSecret at start-up in order of definition, so it has
// to stay below it.
const std::string kHexLink = "tg://proxy?server=proxy.example.com&port=443&secret=" + kHexSecret;

// One accepted text and the value expected in each field of the result. The cases are brace lists
// without field names, so the member order binds them: swapping two of the strings here would
// still compile but compare the wrong values.
struct Accepted {
  std::string text;
  Kind kind;
  // Percent-decoded, unlike its copy in `link`: "2001:db8::1" here is "2001%3Adb8%3A%3A1" there.
  std::string server;
  std::uint16_t port;
  // The 100-character cut is expected for fragment names only: a server of 253 bytes on port 443
  // gives a default name of 257 characters.
  std::string name;
  std::string link;
};

// Fragment cleaning treats two groups of characters differently. Tabs, line breaks and the
// ideographic space count as spaces, and a run of them shrinks to one, so "%09Fast%09%0A%0D
// line%0A" gives "Fast line". Other control characters, among them the vertical tab and U+0085,
// vanish without leaving a space, so "a%07b%0Bc%C2%85d%7Fe" gives "abcde". A "%" without two hex
// digits stays, and a byte that is not UTF-8 becomes U+FFFD.
TEST(TelegramProxy, AcceptedLinks) {
  const std::string s = "&secret=" + kHexSecret;
  // Values are decoded and then encoded anew, not copied. In the credentials case "x%25+" is read
  // as "x%+" and written as "x%25%2B", and user comes before pass although the text has them the
  // other way round.
  const std::vector<Accepted> cases = {
      // Canonical order server, port, secret whatever the order written.
      {"tg://proxy?secret=" + kHexSecret + "&port=443&server=proxy.example.com", Kind::mtproto, "proxy.example.com",
       443, "proxy.example.com:443", kHexLink},
      // Web links: "www.", capitals in the host and route, a trailing "/".
      {"https://WWW.T.Me/proxy/?server=proxy.example.com&port=443" + s, Kind::mtproto, "proxy.example.com", 443,
       "proxy.example.com:443", kHexLink},
      {"HTTP://telegram.me/PROXY//?server=proxy.example.com&port=443" + s, Kind::mtproto, "proxy.example.com", 443,
       "proxy.example.com:443", kHexLink},
      {"TG://Proxy?SERVER=proxy.example.com&Port=443&Secret=" + kHexSecret, Kind::mtproto, "proxy.example.com", 443,
       "proxy.example.com:443", kHexLink},
      // base64 secrets: "+" is no space and is written back encoded.
      {"tg://proxy?server=a.example&port=8443&secret=7gAAAAAAAAAAAAAAAAAAAABnb29n+/==", Kind::mtproto, "a.example",
       8443, "a.example:8443", "tg://proxy?server=a.example&port=8443&secret=7gAAAAAAAAAAAAAAAAAAAABnb29n%2B%2F%3D%3D"},
      // Socks without credentials; with credentials that need encoding.
      {"tg://socks?server=10.0.0.1&port=1080", Kind::socks, "10.0.0.1", 1080, "10.0.0.1:1080",
       "tg://socks?server=10.0.0.1&port=1080"},
      {"tg://socks?pass=p%26ss%3D1%23x%25+&user=al%20ice&server=s.example&port=1080", Kind::socks, "s.example", 1080,
       "s.example:1080", "tg://socks?server=s.example&port=1080&user=al%20ice&pass=p%26ss%3D1%23x%25%2B"},
      {"tg://socks?server=s.example&port=1080&user=" + std::string(255, 'u'), Kind::socks, "s.example", 1080,
       "s.example:1080", "tg://socks?server=s.example&port=1080&user=" + std::string(255, 'u')},
      // A socks link takes no secret and a proxy link no credentials.
      {"tg://socks?server=s.example&port=1080&secret=x", Kind::socks, "s.example", 1080, "s.example:1080",
       "tg://socks?server=s.example&port=1080"},
      {"tg://proxy?server=a.example&port=1&user=u&pass=p" + s, Kind::mtproto, "a.example", 1, "a.example:1",
       "tg://proxy?server=a.example&port=1&secret=" + kHexSecret},
      // IPv6: bare addresses get brackets in the name, bracketed ones keep theirs.
      {"tg://proxy?server=2001:db8::1&port=443" + s, Kind::mtproto, "2001:db8::1", 443, "[2001:db8::1]:443",
       "tg://proxy?server=2001%3Adb8%3A%3A1&port=443" + s},
      {"tg://proxy?server=%5B2001:db8::1%5D&port=443" + s, Kind::mtproto, "[2001:db8::1]", 443, "[2001:db8::1]:443",
       "tg://proxy?server=%5B2001%3Adb8%3A%3A1%5D&port=443" + s},
      // Ports: "+", leading zeros and white space around the value.
      {"tg://proxy?server=a.example&port=%2B443" + s, Kind::mtproto, "a.example", 443, "a.example:443",
       "tg://proxy?server=a.example&port=443" + s},
      {"tg://proxy?server=a.example&port=%20065535%09" + s, Kind::mtproto, "a.example", 65535, "a.example:65535",
       "tg://proxy?server=a.example&port=65535" + s},
      // The first occurrence of a parameter counts; pieces without "=" are skipped.
      {"tg://proxy?server&server=a.example&server=b.example&&port=443" + s, Kind::mtproto, "a.example", 443,
       "a.example:443", "tg://proxy?server=a.example&port=443" + s},
      {"tg://proxy?server=" + std::string(253, 'a') + "&port=443" + s, Kind::mtproto, std::string(253, 'a'), 443,
       std::string(253, 'a') + ":443", "tg://proxy?server=" + std::string(253, 'a') + "&port=443" + s},
      // Names from the fragment.
      {kHexLink + "#My%20proxy", Kind::mtproto, "proxy.example.com", 443, "My proxy", kHexLink},
      {kHexLink + "#%20%20 %20", Kind::mtproto, "proxy.example.com", 443, "proxy.example.com:443", kHexLink},
      {kHexLink + "#", Kind::mtproto, "proxy.example.com", 443, "proxy.example.com:443", kHexLink},
      {kHexLink + "#%09Fast%09%0A%0D line%0A", Kind::mtproto, "proxy.example.com", 443, "Fast line", kHexLink},
      {kHexLink + "#a%07b%0Bc%C2%85d%7Fe", Kind::mtproto, "proxy.example.com", 443, "abcde", kHexLink},
      {kHexLink + "#%D0%9F%D1%80%D0%BE%D0%BA%D1%81%D0%B8%E3%80%80x", Kind::mtproto, "proxy.example.com", 443,
       "\xD0\x9F\xD1\x80\xD0\xBE\xD0\xBA\xD1\x81\xD0\xB8 x", kHexLink},
      {kHexLink + "#100%+%FFz", Kind::mtproto, "proxy.example.com", 443, "100%+\xEF\xBF\xBDz", kHexLink},
      {kHexLink + "#" + std::string(150, 'n'), Kind::mtproto, "proxy.example.com", 443, std::string(100, 'n'),
       kHexLink},
      {kHexLink + "#" + std::string(80, 'a') + "%D1%8F" + std::string(69, 'b'), Kind::mtproto, "proxy.example.com", 443,
       std::string(80, 'a') + "\xD1\x8F" + std::string(19, 'b'), kHexLink},  // characters, not bytes
      // White space around the whole text.
      {" \t" + kHexLink + "\n", Kind::mtproto, "proxy.example.com", 443, "proxy.example.com:443", kHexLink},
  };
  for (const auto& c : cases) {
    // A failing ASSERT leaves the whole test, not just this round of the loop, so the trace is
    // what tells which text stopped the table.
    SCOPED_TRACE(c.text);
    const auto got = parse_telegram_proxy(c.text);
    // The result has two layers: the outer one tells a refusal from a value, the inner one a link
    // from no link. Both must be asserted before `**got`, since dereferencing an empty layer is
    // undefined. The error is read only when the assertion fails, which is when it exists.
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_TRUE(got->has_value());
    const TelegramProxyLink& link = **got;
    EXPECT_EQ(link.kind, c.kind);
    EXPECT_EQ(link.server, c.server);
    EXPECT_EQ(link.port, c.port);
    EXPECT_EQ(link.name, c.name);
    EXPECT_EQ(link.link, c.link);
    // The canonical link reads back to itself.
    const auto again = parse_telegram_proxy(link.link);
    // Only `link` is compared after the second read. The canonical form has no fragment, so a name
    // such as "My proxy" does not survive it and would come back as "proxy.example.com:443".
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ((*again)->link, link.link);
  }
}

// Foreign texts must give an empty value and no refusal, so that a caller can go on to try them as
// something else. Many cases carry a good server, port and secret, which leaves the scheme, host
// or route as the only reason. The host has to match as a whole: a subdomain, a longer domain and
// even "t.me:443" are not taken.
TEST(TelegramProxy, NotALink) {
  const std::vector<std::string> texts = {
      "",
      "   ",
      "proxy?server=a.example&port=443&secret=" + kHexSecret,
      "vless://uuid@a.example:443",
      "tg://resolve?domain=somechannel",
      "tg://join?invite=abc",
      "tg://proxyx?server=a.example&port=443",
      "tg:/proxy?server=a.example&port=443",
      "https://example.com/proxy?server=a.example&port=443&secret=" + kHexSecret,
      "https://evil.t.me/proxy?server=a.example&port=443&secret=" + kHexSecret,
      "https://t.me.example.com/proxy?server=a.example&port=443&secret=" + kHexSecret,
      "https://t.me:443/proxy?server=a.example&port=443&secret=" + kHexSecret,
      "ftp://t.me/proxy?server=a.example&port=443&secret=" + kHexSecret,
      "https://t.me",
      "https://t.me/somechannel",
      "https://t.me/joinchat/abc",
      "x tg://proxy?server=a.example&port=443&secret=" + kHexSecret,
  };
  for (const auto& text : texts) {
    const auto got = parse_telegram_proxy(text);
    // Guards the difference between "refused" and "not a link": the outer check fails on a
    // refusal, the next one on a link that was wrongly recognised.
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error();
    EXPECT_FALSE(got->has_value()) << text;
  }
}

// The text is owned because cases are joined at run time; the refusal can be a view because the
// table fills it from string literals, which live as long as the program.
struct Refused {
  std::string text;
  std::string_view refusal;
};

// Several cases sit one step past a limit whose last good value is in the accepted table: 254
// bytes of server against 253, port 65536 against 65535, 256 bytes of user against 255. When a
// limit changes, both tables have to change.
TEST(TelegramProxy, Refusals) {
  const std::string s = "&secret=" + kHexSecret;
  // Stops right after "port=", so a case supplies the port and whatever follows. Adding `s`
  // completes the link and leaves the port as the only fault.
  const std::string p = "tg://proxy?server=a.example&port=";
  // A complete link by itself, as credentials are optional for socks, so the appended user or pass
  // is what causes the refusal.
  const std::string socks = "tg://socks?server=a.example&port=1080";
  // Port cases work on the decoded value. "%2B" is a sign without digits and "%2B%2B1" has two
  // signs, while the single sign of "%2B443" is accepted. "4%2043" becomes "4 43", and trimming
  // does not remove inner space. The 26-digit number must be refused, not wrapped into range.
  const std::vector<Refused> cases = {
      {"tg://proxy", "no server"},
      {"https://t.me/socks", "no server"},
      {"tg://proxy?port=443" + s, "no server"},
      {"tg://proxy?server=%20&port=443" + s, "no server"},
      {"tg://proxy?server=&server=a.example&port=443" + s, "no server"},  // a blank first one counts
      {"tg://proxy?server=a%20b&port=443" + s, "bad server"},
      {"tg://proxy?server=user@a.example&port=443" + s, "bad server"},
      {"tg://proxy?server=a.example/x&port=443" + s, "bad server"},
      {"tg://proxy?server=%D0%B0.example&port=443" + s, "bad server"},
      {"tg://proxy?server=" + std::string(254, 'a') + "&port=443" + s, "bad server"},
      {"tg://proxy?server=a%20b", "bad server"},  // the server is checked before the port
      {"tg://proxy?server=a.example" + s, "no port"},
      {"tg://proxy?server=a.example&port=&port=443" + s, "no port"},
      {p + "0" + s, "bad port"},
      {p + "70000" + s, "bad port"},
      {p + "65536" + s, "bad port"},
      {p + "-1" + s, "bad port"},
      {p + "%2B" + s, "bad port"},
      {p + "%2B%2B1" + s, "bad port"},
      {p + "44a" + s, "bad port"},
      {p + "4%2043" + s, "bad port"},
      {p + "99999999999999999999999999" + s, "bad port"},
      {p + "0x1bb" + s, "bad port"},
      {p + "443", "no secret"},
      {p + "443&secret=%20", "no secret"},
      {p + "443&secret=" + std::string(21, 'a'), "bad secret"},
      {p + "443&secret=" + std::string(1025, 'a'), "bad secret"},
      {p + "443&secret=" + kHexSecret + ".", "bad secret"},
      {p + "443&secret=" + kHexSecret + "%25", "bad secret"},
      {p + "443&secret=" + kHexSecret + "%20x", "bad secret"},
      {socks + "&user=" + std::string(300, 'u'), "bad user"},
      {socks + "&user=" + std::string(256, 'u'), "bad user"},
      {socks + "&user=a%00b", "bad user"},
      {socks + "&user=a%1Bb&pass=" + std::string(300, 'p'), "bad user"},  // user is checked first
      {socks + "&user=ok&pass=a%C2%85b", "bad pass"},
      {socks + "&pass=a%7Fb", "bad pass"},
  };
  for (const auto& c : cases) {
    const auto got = parse_telegram_proxy(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.refusal) << c.text;
  }
}

TEST(TelegramProxy, ApiEntry) {
  // The closing line break is trimmed before the search for line breaks; in the other order a link
  // pasted with its line end would count as two lines.
  auto got = parse_telegram_proxy_link_text("  " + kHexLink + "\r\n");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->link, kHexLink);

  // One link, not a list: a second line makes it no link, even after a valid first one.
  got = parse_telegram_proxy_link_text(kHexLink + "\n" + kHexLink);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  // This carriage return is a raw byte. An escaped "%0D" in a fragment is ordinary input that name
  // cleaning handles.
  got = parse_telegram_proxy_link_text(kHexLink + "#a\rb");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());

  got = parse_telegram_proxy_link_text("tg://msg?text=hi");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());

  // Port 0 parses as a number but lies below the range. Both the error value and its display text
  // are pinned, so a change of the wording shows up here.
  got = parse_telegram_proxy_link_text("tg://proxy?server=a.example&port=0&secret=" + kHexSecret);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), records::WgError::ProtocolUrlParse("bad port"));
  EXPECT_EQ(got.error().display(), "protocol URL parse: bad port");
}

// The "%01" decodes to a control character, which forces a refusal while user and pass both hold
// the password. An error that quoted either value would reveal it in the display or debug text.
TEST(TelegramProxy, RefusalsNeverCarryTheCredentials) {
  const std::string password = "Sup3rSecretPassw0rd";
  auto got = parse_telegram_proxy_link_text("tg://socks?server=a.example&port=1080&user=" + password +
                                            "%01&pass=" + password);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display().find(password), std::string::npos);
  EXPECT_EQ(got.error().debug().find(password), std::string::npos);
}

TEST(TelegramProxy, QueryParam) {
  EXPECT_EQ(query_param("a=1&B=2", "b"), "2");
  EXPECT_EQ(query_param("b&b=x", "b"), "x");            // no "=": skipped
  EXPECT_EQ(query_param("b=&b=x", "b"), std::nullopt);  // blank first: absent
  // "bb" must not match as a prefix of "b". "%41%4a" decodes to "AJ", while "%zz" and the cut-off
  // "%4" are no escapes and stay as they are.
  EXPECT_EQ(query_param("bb=1&b=%41%4a%zz%4", "b"), "AJ%zz%4");
  EXPECT_EQ(query_param("b=a+b", "b"), "a+b");
  EXPECT_EQ(query_param("b=%20x%E3%80%80", "b"), "x");  // trimmed of Unicode white space
  // The piece is split at its first "=", so later ones belong to the value; unescaped base64
  // padding depends on this.
  EXPECT_EQ(query_param("b=x=y", "b"), "x=y");
  EXPECT_EQ(query_param("", "b"), std::nullopt);
}

TEST(TelegramProxy, PercentEncode) {
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode("a b+/:[]%\xFF"), "a%20b%2B%2F%3A%5B%5D%25%FF");
  // The length is given because a plain "\0" literal would end at its first byte and make an empty
  // string.
  EXPECT_EQ(percent_encode(std::string("\0", 1)), "%00");
}

}  // namespace
}  // namespace vexo::core::zavira_url_parser
