/*
 * Tests the HTTP side of the gateway sign-in from the bytes up. Request writing, cookie handling
 * and header lookups are checked as plain calls, and AnswerReader is fed from memory, so each
 * split, limit and early close can be staged exactly. The last three tests run real TLS handshakes
 * against a loopback server, with trust material from load_custom_ca built on a TestPki. In those
 * tests a stream is bound to the io_context it was opened on, so the context has to outlive it or
 * the stream has to be dropped first.
 */
#include "engine/proxy/openconnect/http.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "engine/dns/system_resolver.hpp"
#include "engine/proxy/direct/direct.hpp"
#include "engine/proxy/transport/tls_test_peer.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::openconnect {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Covers header order, cookie order and path escaping in one exact comparison. In the path the
// space becomes %20 and the bar %7C, while the existing %41 and the query marks ?, = and & pass
// through, so a path that is already escaped is not escaped twice. The jar keeps the position of
// the first set, hence a=3 before b=2.
TEST(GatewayRequestTest, WritesTheExactRequest) {
  CookieJar jar;
  jar.set("a", "1");
  jar.set("b", "2");
  jar.set("a", "3");  // replaced in place
  const auto request = write_gateway_request("vpn.example.com:8443", "AnyConnect Windows 5.1.6.103",
                                             "/my path|x?%41=b&c", jar, bytes_of("x=1"));
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(text_of(*request),
            "POST /my%20path%7Cx?%41=b&c HTTP/1.1\r\n"
            "Host: vpn.example.com:8443\r\n"
            "User-Agent: AnyConnect Windows 5.1.6.103\r\n"
            "Accept: */*\r\n"
            "Accept-Encoding: identity\r\n"
            "Connection: keep-alive\r\n"
            "X-Transcend-Version: 1\r\n"
            "X-Aggregate-Auth: 1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 3\r\n"
            "Cookie: a=3; b=2\r\n"
            "\r\n"
            "x=1");
  // An empty jar leaves the Cookie line out altogether instead of writing one with no value.
  const auto no_cookies = write_gateway_request("h", "ua", "/", CookieJar{}, {});
  ASSERT_TRUE(no_cookies);
  EXPECT_EQ(text_of(*no_cookies).find("Cookie:"), std::string::npos);
  // Bytes from 0x7f up are escaped one at a time, so a two-byte UTF-8 character turns into two
  // escapes, %C3%A9.
  EXPECT_EQ(encode_request_path("/\"<>\\^`{|}\x7f\xc3\xa9"), "/%22%3C%3E%5C%5E%60%7B%7C%7D%7F%C3%A9");
}

// A line break in the host would let a value add a header of its own, so such values are refused
// rather than escaped. The pair c2 85 is U+0085 in UTF-8, a control character although neither of
// its bytes is below 0x20.
TEST(GatewayRequestTest, RefusesBadInputs) {
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"h", "ua", "auth", "the request path does not start with /"},
      {"h\r\nX: y", "ua", "/", "a header value holds a control character"},
      {"h", "ua\x7f", "/", "a header value holds a control character"},
      {"h", "ua\xc2\x85", "/", "a header value holds a control character"},
  };
  for (const auto& [host, agent, path, failure] : cases) {
    const auto request = write_gateway_request(host, agent, path, CookieJar{}, {});
    ASSERT_FALSE(request);
    // Compares the kind along with the text, so a refusal has to be reported as InvalidInput and
    // not as a network failure.
    EXPECT_EQ(request.error(), IoError(session::IoErrorKind::InvalidInput, failure));
  }
}

TEST(CookieTest, SetCookieHeadersChangeTheJar) {
  CookieJar jar;
  // The header name matches in any case. Entries with no equals sign, a blank name or a control
  // character in the name are skipped without disturbing the others, and a header that is not
  // Set-Cookie adds nothing.
  apply_cookie_headers(jar, {{"Set-Cookie", "webvpn=tok1; Secure"},
                             {"set-cookie", "ctx=abc"},
                             {"Set-Cookie", "noequals"},
                             {"Set-Cookie", " =x"},
                             {"Set-Cookie", "bad\x01name=x"},
                             {"X-Other", "z=1"}});
  EXPECT_EQ(jar.cookie_header(), "webvpn=tok1; ctx=abc");
  // A new value for a known name keeps its place in the jar, so webvpn stays ahead of ctx.
  apply_cookie_headers(jar, {{"Set-Cookie", "webvpn=tok2"}});
  EXPECT_EQ(jar.cookie_header(), "webvpn=tok2; ctx=abc");
  // A Max-Age that is not a number is ignored; the cookie stays as if the attribute were absent.
  apply_cookie_headers(jar, {{"Set-Cookie", "ctx=abc; Max-Age=abc"}});
  EXPECT_EQ(jar.get("ctx"), "abc");
  // Max-Age of zero removes the cookie even though a value comes with it, and the attribute is
  // found after others and in lower case.
  apply_cookie_headers(jar, {{"Set-Cookie", "ctx=abc; path=/; max-age=0"}});
  EXPECT_FALSE(jar.get("ctx"));
  // This header has both an empty value and an Expires in the past. With ctx already removed
  // above, dropping webvpn leaves nothing in the jar.
  apply_cookie_headers(jar, {{"Set-Cookie", "webvpn=; expires=Thu, 01 Jan 1970 22:00:00 GMT"}});
  EXPECT_TRUE(jar.empty());
  // A negative Max-Age counts as expired, so a is not kept, while the 60 seconds given to b leave
  // it in place.
  apply_cookie_headers(jar, {{"Set-Cookie", "a=1; Max-Age=-5"}, {"Set-Cookie", "b=2; Max-Age=60"}});
  EXPECT_EQ(jar.cookie_header(), "b=2");
  // The debug text lists names without values, which keeps session tokens out of anything that
  // prints a jar.
  EXPECT_EQ(jar.debug_text(), "CookieJar { names: [b] }");
}

TEST(HeaderTest, FindsHeadersAndTokens) {
  // With the same name present twice in different case, the lookup returns the first entry.
  const HeaderList headers{{"Connection", "Keep-Alive, Close"}, {"connection", "x"}};
  EXPECT_EQ(find_header(headers, "CONNECTION"), "Keep-Alive, Close");
  EXPECT_FALSE(find_header(headers, "Host"));
  // A token has to equal a whole comma-separated item once blanks and case are set aside, so
  // chunkedx does not pass for chunked.
  EXPECT_TRUE(header_has_token("Keep-Alive, Close", "close"));
  EXPECT_TRUE(header_has_token(" chunked ", "chunked"));
  EXPECT_FALSE(header_has_token("gzip, chunkedx", "chunked"));
}

// What one answer reads to: the status, body and keep-alive, or the
// failure's text.
struct AnswerCase {
  std::string name;
  std::vector<std::string> chunks;  // fed one by one, then the end of the stream
  // Status, body and keep_alive are compared only when failure is empty.
  std::uint16_t status = 0;
  std::string body;
  bool keep_alive = false;
  // Empty means that the read must succeed; otherwise the reader must fail with exactly this text.
  std::string failure;
  // False proves that the answer is complete by its own framing: if the reader still wanted bytes
  // after the last chunk, the read would stop at NeedMore and the case would fail.
  bool end_after = true;
};

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Reads like the shell does: poll, feed the next chunk, at last the end.
std::pair<AnswerReader::State, AnswerReader> read_all(const std::vector<std::string>& chunks, bool end_after,
                                                      AnswerLimits limits = kSignInLimits, bool with_body = true) {
  AnswerReader reader(limits, with_body);
  std::size_t next = 0;
  for (;;) {
    // Polls before anything is fed, so a reader with no input has to say NeedMore. This is also
    // how an empty chunk list reaches the end of the stream with nothing read.
    const auto state = reader.poll();
    // Head ends the loop as well as Done and Failed, which is how callers that pass with_body as
    // false get the reader back right after the head. Chunks still waiting at that point are not
    // fed.
    if (state != AnswerReader::State::NeedMore) return {state, std::move(reader)};
    if (next < chunks.size()) {
      const auto bytes = bytes_of(chunks[next++]);
      reader.feed(bytes);
    } else if (end_after) {
      // The loop polls again after this and counts on the reader to settle; a NeedMore after the
      // end of the stream would repeat this branch forever.
      reader.feed_end();
    } else {
      return {state, std::move(reader)};
    }
  }
}

// The limits are tried on both sides where the edge matters: 64 headers or trailers pass and 65
// fail, two 1xx answers are skipped and nine are refused. In the 64-header case, 63 filler lines
// and the Content-Length make up the count. A body of 1048577 bytes is one more than 1 MiB, and
// the chunked case gets there with 0xFFFFF, which is 1048575, plus an announced chunk of 2 whose
// data is not supplied.
TEST(AnswerReaderTest, ReadsAnswersWithinTheLimits) {
  // Holds just the status line and its line end; a case appends its headers and the blank line
  // itself.
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // The framing cases fix an order of precedence. A 204 has no body whatever its Content-Length
  // says, chunked wins over Content-Length (size 1A is 26 bytes, and the extension after the
  // semicolon is dropped), and with neither of them the body runs to the end of the stream, so
  // that connection cannot be kept. HTTP/1.0 or a close token also rules out keeping it, even
  // beside Keep-Alive.
  const std::vector<AnswerCase> cases = {
      {"length", {ok + "Content-Length: 5\r\n\r\nhello"}, 200, "hello", true, "", false},
      {"split everywhere",
       {"HTTP/1.1 2", "00 OK\r\nContent-Le", "ngth: 5\r", "\n\r\nhel", "lo"},
       200,
       "hello",
       true,
       "",
       false},
      {"two 100 continue skipped",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 0\r\n\r\n"},
       200,
       "",
       true,
       "",
       false},
      {"nine 1xx",
       {repeat("HTTP/1.1 100 Continue\r\n\r\n", 9) + ok + "Content-Length: 0\r\n\r\n"},
       0,
       "",
       false,
       "the answer never gets past 1xx"},
      {"chunked beats length",
       {ok + "Transfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n1A;ext=1\r\n" + repeat("z", 26) +
        "\r\n0\r\nX-T: 1\r\n\r\n"},
       200,
       repeat("z", 26),
       true,
       "",
       false},
      {"chunk size not hex",
       {ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"},
       0,
       "",
       false,
       "a chunk size is not a number"},
      {"chunk without its line end",
       {ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nabXY0\r\n\r\n"},
       0,
       "",
       false,
       "a chunk does not end where its size says"},
      {"chunk line too long",
       {ok + "Transfer-Encoding: chunked\r\n\r\n" + repeat("0", 1025)},
       0,
       "",
       false,
       "a chunk line is too long"},
      {"too many trailers",
       {ok + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + repeat("X-T: 1\r\n", 65) + "\r\n"},
       0,
       "",
       false,
       "the answer has too many trailers"},
      {"64 trailers",
       {ok + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + repeat("X-T: 1\r\n", 64) + "\r\n"},
       200,
       "",
       true,
       "",
       false},
      {"204 reads no body", {"HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n"}, 204, "", true, "", false},
      {"http/1.0 never kept", {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, 200, "ok", false, "", false},
      {"close among tokens",
       {ok + "Connection: Keep-Alive, Close\r\nContent-Length: 2\r\n\r\nok"},
       200,
       "ok",
       false,
       "",
       false},
      {"to the end", {ok + "\r\nall of it", " and more"}, 200, "all of it and more", false, ""},
      {"bad length", {ok + "Content-Length: 12a\r\n\r\n"}, 0, "", false, "the answer's Content-Length is not a number"},
      {"length too large",
       {ok + "Content-Length: 1048577\r\n\r\n"},
       0,
       "",
       false,
       "the answer is too large: a login step is at most 1 MiB"},
      {"chunks too large",
       {ok + "Transfer-Encoding: chunked\r\n\r\nFFFFF\r\n" + repeat("a", 0xFFFFF) + "\r\n2\r\n"},
       0,
       "",
       false,
       "the answer is too large: a login step is at most 1 MiB"},
      {"to the end too large",
       {ok + "\r\n" + repeat("a", 1048577)},
       0,
       "",
       false,
       "the answer is too large: a login step is at most 1 MiB"},
      {"not http", {"SSH-2.0-OpenSSH\r\n\r\n"}, 0, "", false, "the answer is not HTTP"},
      {"bad header line", {ok + "no colon here\r\n\r\n"}, 0, "", false, "the answer is not HTTP"},
      {"bare CR in a value", {ok + "Set-Cookie: a=1\rX: y\r\n\r\n"}, 0, "", false, "the answer is not HTTP"},
      {"no status", {"HTTP/1.1\r\n\r\n"}, 0, "", false, "the answer has no status"},
      {"65 headers", {ok + repeat("X-A: 1\r\n", 65) + "\r\n"}, 0, "", false, "the answer has too many headers"},
      {"64 headers", {ok + repeat("X-A: 1\r\n", 63) + "Content-Length: 0\r\n\r\n"}, 200, "", true, "", false},
      {"head too large",
       {ok + "X-A: " + repeat("a", 65536) + "\r\n\r\n"},
       0,
       "",
       false,
       "the answer's head is too large"},
      {"head never ends", {ok + "X-A: " + repeat("a", 65536)}, 0, "", false, "the answer's head is too large"},
      {"closed before answering", {}, 0, "", false, "the gateway closed the connection without answering"},
      {"closed in the head", {"HTTP/1.1 200"}, 0, "", false, "the connection closed in the middle of the answer"},
      {"closed in the body",
       {ok + "Content-Length: 5\r\n\r\nhel"},
       0,
       "",
       false,
       "the connection closed in the middle of the answer"},
      {"closed in a chunk",
       {ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel"},
       0,
       "",
       false,
       "the connection closed in the middle of the answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [state, reader] = read_all(c.chunks, c.end_after);
    if (c.failure.empty()) {
      // The error is read only if the reader failed, because a mismatch can also leave it in
      // NeedMore or Head, where there is no failure to describe.
      ASSERT_EQ(state, AnswerReader::State::Done)
          << (state == AnswerReader::State::Failed ? reader.error().message() : "");
      // The answer is taken out only after Done has been asserted, so the checks below see a
      // complete body.
      const auto answer = reader.take_answer();
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(text_of(answer.body), c.body);
      EXPECT_EQ(answer.keep_alive, c.keep_alive);
    } else {
      ASSERT_EQ(state, AnswerReader::State::Failed);
      EXPECT_EQ(reader.error().message(), c.failure);
    }
  }
}

TEST(AnswerReaderTest, HeadersKeepOrderAndReplaceBadText) {
  // Reads with with_body false, so the reader stops at Head even though this answer gives no
  // length and the stream has not ended.
  auto [state, reader] = read_all({"HTTP/1.1 401 Unauthorized\r\nX-B:  two \r\nx-a: caf\xff\r\n\r\n"}, false,
                                  kSignInLimits, false);
  ASSERT_EQ(state, AnswerReader::State::Head);
  // Order and letter case of the names survive and blanks around a value are trimmed. The lone
  // byte ff is not valid UTF-8 and becomes U+FFFD, the three bytes ef bf bd.
  const HeaderList expected{{"X-B", "two"}, {"x-a", "caf\xef\xbf\xbd"}};
  EXPECT_EQ(reader.head().headers, expected);
  EXPECT_EQ(reader.head().status, 401);
  EXPECT_TRUE(reader.head().http11);
}

TEST(AnswerReaderTest, TunnelHeadKeepsTheBytesAfterIt) {
  const std::string head = "HTTP/1.1 200 CONNECTED\r\nX-CSTP-MTU: 1400\r\n\r\n";
  // The four bytes after the blank line arrive in the same chunk as the head. They already belong
  // to the tunnel, so the reader must hand them back instead of dropping them.
  auto [state, reader] = read_all({head + "\x53\x54\x46\x01"}, false, kZaviraLimits, false);
  ASSERT_EQ(state, AnswerReader::State::Head);
  // The length counts the closing blank line, so it equals the offset of the first tunnel byte.
  EXPECT_EQ(reader.head().head_length, head.size());
  EXPECT_EQ(reader.take_rest(), (std::vector<std::uint8_t>{0x53, 0x54, 0x46, 0x01}));
  // The tunnel's limits: 2,048 headers pass where 64 would not.
  auto [many, big] = read_all({"HTTP/1.1 200 OK\r\n" + repeat("X-CSTP-Split-Include: 10.0.0.0/8\r\n", 2048) + "\r\n"},
                              false, kZaviraLimits, false);
  EXPECT_EQ(many, AnswerReader::State::Head);
}

TEST(AnswerReaderTest, StopsReadingPastTheByteLimit) {
  // A head that keeps coming in small lines: the reader refuses to read on
  // once more than the limit has arrived.
  AnswerReader reader(AnswerLimits{10'000'000, 10'000'000}, true);
  // Both values in AnswerLimits are set far above what is fed here, so the limit on total bytes is
  // the one that ends the loop below.
  const auto line = bytes_of("HTTP/1.1 200 OK\r\n");
  reader.feed(line);
  // A filler is 2048 lines of 8 bytes, 16384 in all, so 64 feeds amount to 1 MiB. The blank line
  // that would finish the head is never sent.
  const auto filler = bytes_of(repeat("X-A: 1\r\n", 2048));
  while (reader.poll() == AnswerReader::State::NeedMore) reader.feed(filler);
  // Polling again after the failure has to give Failed again; the state does not reset.
  ASSERT_EQ(reader.poll(), AnswerReader::State::Failed);
  EXPECT_EQ(reader.error().message(), "the answer is too large: a login step is at most 1 MiB");
  // The count may pass the limit by part of a feed, since a chunk is handed over whole before the
  // next poll can refuse it.
  EXPECT_GT(reader.bytes_read(), kMaxAnswerBytes);
}

// ---- the kept connection, against a loopback TLS server ----

using transport::testing::PeerConnection;
using transport::testing::TestPki;
using transport::testing::TestTlsServer;

// Reads one request (head and Content-Length body); false at the end.
bool read_request(SSL* ssl) {
  // Starts empty on each call, so bytes that arrive beyond the current request are lost. That is
  // enough here because the client waits for an answer before it sends the next request.
  std::string data;
  char buf[4096];
  for (;;) {
    const auto end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto at = data.find("Content-Length: ");
      // The 16 skips the text "Content-Length: " itself. The search is case-sensitive and relies
      // on the spelling write_gateway_request uses; without the header the body counts as empty.
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
      if (data.size() >= end + 4 + length) return true;
    }
    const int n = SSL_read(ssl, buf, sizeof buf);
    // Zero or less covers both a clean close and an error; either way no whole request arrived.
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends an HTTP/1.1 answer with a length and no Connection header, which the client may treat as
// keep-alive. The kept-connection test depends on that.
void answer(SSL* ssl, std::string_view body) {
  const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                           std::string(body);
  SSL_write(ssl, text.data(), static_cast<int>(text.size()));
}

// Sends two requests through one GatewayExchange. The server drops the kept connection on the
// second, and the client may open one fresh connection for it, whether or not that one succeeds.
TEST(SignInExchangeTest, ReopensAKeptConnectionTheGatewayClosedOnce) {
  for (const bool second_answers : {true, false}) {
    SCOPED_TRACE(second_answers ? "the fresh connection answers" : "the fresh connection fails too");
    TestPki pki;
    // Atomic because the server handler blocks in SSL_read while the test's own thread runs the
    // client, and both touch the count.
    std::atomic<int> connections{0};
    TestTlsServer server(pki, {}, [&](PeerConnection& c) {
      const int n = ++connections;
      if (n == 1) {
        // The first request is answered and kept; the next one finds the
        // connection closed.
        if (read_request(c.ssl)) answer(c.ssl, "first");
        // Takes in the second request and returns without answering, so the client meets the
        // failure on a reused connection after sending.
        read_request(c.ssl);
        return;
      }
      // In the failing run the fresh connection also takes the request and gives no answer, which
      // must end the exchange rather than start a third attempt.
      if (read_request(c.ssl) && second_answers) answer(c.ssl, "second");
    });
    auto tls = load_custom_ca(transport::testing::cert_pem(pki.ca.get()), {});
    ASSERT_TRUE(tls);
    // Lives across both requests: the connection kept from the first is stored in it and tried
    // first for the second.
    GatewayExchange exchange;
    exchange.address = GatewayAddress{"127.0.0.1", "/", server.port()};
    exchange.tls = *tls;
    exchange.user_agent = "ua";
    exchange.resolver = std::make_shared<dns::SystemResolver>(false);
    // The lambda is called on the spot and captures by reference. Its closure lives until run
    // returns, so the suspended coroutine can go on using the captures.
    const auto results = test_support::run([&]() -> boost::asio::awaitable<std::vector<SignInResult<GatewayAnswer>>> {
      std::vector<SignInResult<GatewayAnswer>> out;
      for (int i = 0; i < 2; ++i) {
        std::vector<std::uint8_t> body{'x'};
        auto answer = co_await sign_in_request_loop(exchange, "/", body, false);
        out.push_back(std::move(answer));
      }
      // A kept connection belongs to this run's context: it goes with it.
      exchange.connection.reset();
      co_return out;
    }());
    ASSERT_EQ(results.size(), 2u);
    ASSERT_TRUE(results[0]) << results[0].error();
    EXPECT_EQ(text_of(results[0]->body), "first");
    // Exactly two in both runs: one for the first request and the dropped second, one for the
    // retry. A third would mean that the retry repeats.
    EXPECT_EQ(connections.load(), 2);
    if (second_answers) {
      ASSERT_TRUE(results[1]) << results[1].error();
      EXPECT_EQ(text_of(results[1]->body), "second");
    } else {
      ASSERT_FALSE(results[1]);
      EXPECT_EQ(results[1].error().kind, SignInError::Kind::Unreachable) << results[1].error();
      EXPECT_TRUE(results[1].error().text.starts_with("the connection to the gateway failed: ")) << results[1].error();
    }
  }
}

// A server whose certificate is expired and names another host: a listed
// pin accepts it, the CA that issued it does not, and the probe holds the
// pin either way.
TEST(CorpVerifierTest, PinnedCertificateSkipsChainNameAndTime) {
  TestPki pki;
  pki.server = transport::testing::make_cert(pki.server_key.get(), "other.test", pki.ca.get(), pki.ca_key.get(),
                                             "DNS:other.test", false);
  // Moves the validity to a window that opened two hours ago and closed a minute ago.
  X509_gmtime_adj(X509_getm_notBefore(pki.server.get()), -7200);
  X509_gmtime_adj(X509_getm_notAfter(pki.server.get()), -60);
  // Changing the dates breaks the CA's signature, so the certificate is signed again. Without this
  // the CA cases could fail over a bad signature instead of the name and time.
  X509_sign(pki.server.get(), pki.ca_key.get(), EVP_sha256());
  // Computed after the last change to the certificate and before the server starts, so it
  // describes what the server presents.
  const std::string pin = certificate_pin(transport::testing::cert_der(pki.server.get()));
  TestTlsServer server(pki, {}, [](PeerConnection& c) { SSL_shutdown(c.ssl); });
  struct Case {
    std::optional<std::string> ca;
    std::vector<std::string> pins;
    bool trusted;
  };
  // The right pin works with no CA at all. The CA alone refuses the certificate, and a CA with a
  // pin of the right shape (44 base64 characters, as for a 32-byte hash) that does not match
  // refuses it too.
  const std::vector<Case> cases = {
      {std::nullopt, {pin}, true},
      {transport::testing::cert_pem(pki.ca.get()), {}, false},
      {transport::testing::cert_pem(pki.ca.get()), {"pin-sha256:" + std::string(43, 'A') + "="}, false},
  };
  // An opened stream belongs to its context: the context outlives it.
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pins.empty() ? "the CA" : c.pins[0]);
    // Loaded anew for each case, so the pin read from the probe at the end comes from this
    // handshake and not from an earlier one.
    auto tls = load_custom_ca(c.ca, c.pins);
    ASSERT_TRUE(tls);
    const auto opened = test_support::run(io, open_gateway_tls(GatewayAddress{"127.0.0.1", "/", server.port()},
                                                               tls->config, tls->probe,
                                                               std::make_shared<dns::SystemResolver>(false), nullptr));
    EXPECT_EQ(opened.has_value(), c.trusted) << (opened ? std::string("open") : opened.error().text);
    if (!opened) {
      EXPECT_EQ(opened.error().kind, SignInError::Kind::UntrustedCertificate) << opened.error();
      // The refusal carries the pin of the certificate that was presented, so a caller can show or
      // store it without connecting again.
      EXPECT_EQ(opened.error().pin, pin);
    }
    EXPECT_EQ(tls->probe->get(), pin);
  }
}

// Through a dialer the TCP stream is the dialer's (here DIRECT, which
// resolves the name itself); a dialer that cannot connect says so.
TEST(OpenGatewayTest, ConnectsThroughADialer) {
  TestPki pki;
  TestTlsServer server(pki, {}, [](PeerConnection& c) { SSL_shutdown(c.ssl); });
  auto tls = load_custom_ca(transport::testing::cert_pem(pki.ca.get()), {});
  ASSERT_TRUE(tls);
  auto resolver = std::make_shared<dns::SystemResolver>(false);
  auto dialer = std::make_shared<direct::Direct>();
  // The opened stream belongs to its context: the context outlives it.
  boost::asio::io_context io;
  const auto opened = test_support::run(
      io, open_gateway_tls(GatewayAddress{"127.0.0.1", "/", server.port()}, tls->config, tls->probe, resolver, dialer));
  EXPECT_TRUE(opened) << opened.error();
  // A port nobody listens on (the server's, once it is gone).
  std::uint16_t closed_port = 0;
  {
    // Starting a server and letting it go yields a port number that was valid a moment ago and has
    // no listener now.
    TestTlsServer gone(pki, {}, [](PeerConnection&) {});
    closed_port = gone.port();
  }
  // Runs without the outer context, since the dial is expected to fail and leaves no stream that
  // must outlive the run.
  const auto refused = test_support::run(
      open_gateway_tls(GatewayAddress{"127.0.0.1", "/", closed_port}, tls->config, tls->probe, resolver, dialer));
  ASSERT_FALSE(refused);
  // A failed dial is reported as Unreachable, apart from the certificate refusals, because TLS was
  // not reached.
  EXPECT_EQ(refused.error().kind, SignInError::Kind::Unreachable);
  EXPECT_TRUE(refused.error().text.starts_with("cannot connect: ")) << refused.error();
}

}  // namespace
}  // namespace vexo::engine::proxy::openconnect
