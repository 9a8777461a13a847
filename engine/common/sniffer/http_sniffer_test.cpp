/*
 * Feeds whole and cut request heads to sniff_http_host and compares the complete SniffResult, then
 * checks what routable_host makes of such results. The sniff helper turns text into bytes, and
 * request wraps header lines in a fixed request line and a closing blank line, so a table row can
 * show just the headers. The tests share no state, and a failing row prints its label.
 */
#include "engine/common/sniffer/http_sniffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vexo::engine::sniffer {
namespace {

// Passes on the length of the view instead of looking for a terminator, so NUL bytes in the text
// reach the sniffer.
SniffResult sniff(std::string_view text) {
  return sniff_http_host(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// `headers` must bring the CR LF of its own last line; the one appended here then makes the blank
// line that ends the head.
std::string request(std::string_view headers) { return "GET / HTTP/1.1\r\n" + std::string(headers) + "\r\n"; }

TEST(HttpSniffer, HostForms) {
  struct Case {
    const char* what;
    std::string bytes;
    SniffResult want;
  };
  // A Host line whose value is refused ends the search: "first Host decides" has a good second
  // line that is not tried. A name that does not match exactly, such as "Host " or "X-Host", is
  // passed over instead, and the walk continues.
  const Case cases[] = {
      {"plain", request("Host: example.com\r\n"), SniffResult::found("example.com")},
      {"with port", request("Host: example.com:8080\r\n"), SniffResult::found("example.com")},
      {"empty port", request("Host: example.com:\r\n"), SniffResult::found("example.com")},
      {"capitals, two spaces, port, trailing space", request("HOST:  MiXed.Example.COM:8080 \r\n"),
       SniffResult::found("MiXed.Example.COM")},
      {"lower-case name", request("host: lower.example\r\n"), SniffResult::found("lower.example")},
      {"mixed-case name, tab", request("hOsT:\tmixed.example\t\r\n"), SniffResult::found("mixed.example")},
      {"IPv4 literal with port", request("Host: 192.0.2.1:80\r\n"), SniffResult::found("192.0.2.1")},
      {"Unicode white space trimmed", request("Host: \u00a0u.example\u3000\r\n"), SniffResult::found("u.example")},
      {"empty value", request("Host:\r\n"), SniffResult::found("")},
      {"letters after the colon", request("Host: a:b\r\n"), SniffResult::not_this_protocol()},
      {"two colons", request("Host: a:1:2\r\n"), SniffResult::not_this_protocol()},
      {"bracketed IPv6 with port", request("Host: [2001:db8::1]:8080\r\n"), SniffResult::not_this_protocol()},
      {"bracketed IPv6", request("Host: [::1]\r\n"), SniffResult::not_this_protocol()},
      {"value not UTF-8", request("Host: a\xff\r\n"), SniffResult::not_this_protocol()},
      {"other headers first", request("User-Agent: t\r\nX-Host: no\r\nHosts: no\r\nno colon\r\nHost: h.example\r\n"),
       SniffResult::found("h.example")},
      {"bad bytes in other headers", request("X-A: \xff\xfe\r\nHost: ok.example\r\n"),
       SniffResult::found("ok.example")},
      {"first Host decides", request("Host: a:b\r\nHost: good.example\r\n"), SniffResult::not_this_protocol()},
      {"space before the colon", request("Host : s.example\r\nHost: t.example\r\n"), SniffResult::found("t.example")},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: lf.example\r\n\r\n", SniffResult::found("lf.example")},
      {"no Host", request("Accept: */*\r\n"), SniffResult::not_this_protocol()},
      {"request line is not a header", "GET Host: x\r\n\r\n", SniffResult::not_this_protocol()},
      {"Host after the head", "GET / HTTP/1.1\r\n\r\nHost: body.example\r\n\r\n", SniffResult::not_this_protocol()},
      {"head not ended yet", "GET / HTTP/1.1\r\nHost: x.example\r\n", SniffResult::need_more_data()},
      {"CONNECT", "CONNECT c.example:443 HTTP/1.1\r\nHost: c.example:443\r\n\r\n", SniffResult::found("c.example")},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff(c.bytes), c.want) << c.what;
}

TEST(HttpSniffer, MethodTokens) {
  for (std::string_view method : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "CONNECT", "TRACE"}) {
    std::string head = std::string(method) + " / HTTP/1.1\r\nHost: m.example\r\n\r\n";
    EXPECT_EQ(sniff(head), SniffResult::found("m.example")) << method;
    // Every beginning of the token, its space included, is a valid start.
    for (std::size_t n = 0; n <= method.size(); ++n) {
      // At n = 0 the input is empty; at n = method.size() it is the whole word without its space,
      // which could still turn out to be "GETX".
      EXPECT_EQ(sniff(head.substr(0, n)), SniffResult::need_more_data()) << method << " cut at " << n;
    }
  }
  struct Case {
    const char* what;
    std::string bytes;
  };
  // These match no token and are no beginning of one either, so more data could not help. "PRI"
  // shares its first letter with "POST " but differs at the second. The TLS row gives its length,
  // since a C string would end at the NUL.
  const Case refused[] = {
      {"lower-case method", "get / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"unknown method", "BREW / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"method without space", "GETX / HTTP/1.1\r\n\r\n"},
      {"TLS record", std::string("\x16\x03\x01\x00\x05", 5)},
      {"SSH banner", "SSH-2.0-OpenSSH_9.2\r\n"},
      {"NUL bytes", std::string(8, '\0')},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
  };
  for (const auto& c : refused) EXPECT_EQ(sniff(c.bytes), SniffResult::not_this_protocol()) << c.what;
}

TEST(HttpSniffer, HeadSizeLimit) {
  auto padded = [](std::size_t head_length) {
    // A head of exactly head_length bytes before its CR LF CR LF.
    std::string head = "GET / HTTP/1.1\r\nHost: big.example\r\nX-Pad: ";
    // The fixed part is 42 bytes; a smaller head_length would cut it instead of padding it.
    head.resize(head_length, 'p');
    return head;
  };
  EXPECT_EQ(sniff(padded(16000)), SniffResult::need_more_data());
  EXPECT_EQ(sniff(padded(kMaxHttpHead)), SniffResult::need_more_data());
  EXPECT_EQ(sniff(padded(kMaxHttpHead + 1)), SniffResult::not_this_protocol());
  EXPECT_EQ(sniff(padded(17000)), SniffResult::not_this_protocol());
  // The marker starts at offset 16384 here, the last place where the scan can see all of it; one
  // byte further it falls partly outside the window.
  EXPECT_EQ(sniff(padded(kMaxHttpHead) + "\r\n\r\n"), SniffResult::found("big.example"));
  EXPECT_EQ(sniff(padded(kMaxHttpHead + 1) + "\r\n\r\n"), SniffResult::not_this_protocol());
}

// What a peer may put in a Host header or an SNI that would read
// differently to a resolver than to the rules never comes out as a name to
// route by.
TEST(SniffResult, RoutableHostRefusesNamesTheRulesCannotRead) {
  struct Case {
    const char* what;
    SniffResult result;
    std::optional<std::string> want;
  };
  // A found host that is empty or holds a control byte gives no name, just as the two results
  // without a host do, while a trailing dot is kept. The explicit length 18 carries the NUL and
  // the text after it into the string.
  const Case cases[] = {
      {"a name", SniffResult::found("example.com"), "example.com"},
      {"a trailing dot", SniffResult::found("example.com."), "example.com."},
      {"empty", SniffResult::found(""), std::nullopt},
      {"NUL inside", SniffResult::found(std::string("localhost\0.example", 18)), std::nullopt},
      {"line feed", SniffResult::found("a\nb.example"), std::nullopt},
      {"DEL", SniffResult::found("a\x7f.example"), std::nullopt},
      {"need more", SniffResult::need_more_data(), std::nullopt},
      {"other protocol", SniffResult::not_this_protocol(), std::nullopt},
      {"a sniffed NUL", sniff(request(std::string("Host: localhost\0.example\r\n", 27))), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(routable_host(c.result), c.want) << c.what;
}

}  // namespace
}  // namespace vexo::engine::sniffer
