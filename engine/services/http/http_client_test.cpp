/*
 * Tests the download client end to end against servers on the loopback address, with small pure
 * checks of URL option parsing and redaction before that. Most cases pass a URL to the download
 * helper, which runs the coroutine to its result, and then compare the destination file, the error
 * and the requests the server recorded. Handlers choose an answer from the request target, so the
 * path in a URL selects the behaviour under test. Outbound routing is observed through counting or
 * stalling handlers placed in a handler map. The HTTPS cases share a fixture that makes
 * certificates in a fresh folder and skips when it cannot.
 */
#include "engine/services/http/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/log/log.hpp"
#include "engine/services/http/http_test_support.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::http {
namespace {

namespace asio = boost::asio;
using test::CountingOutbound;
using test::fresh_dir;
using test::read_file;
using test::response;
using test::TestServer;
using test::write_file;
using test_support::run;

EngineHTTPClientPtr make_client(stream::HandlerMapPtr map = nullptr,
                                std::optional<std::chrono::nanoseconds> timeout = {}) {
  auto client = create_download_client(nullptr, std::move(map), timeout);
  // A fatal ASSERT cannot be used in a function that returns a value, hence EXPECT.
  EXPECT_TRUE(client.has_value());
  return *client;
}

// Goes through download_to_file, so a "_clash_outbound" item in the URL's fragment is honoured and
// the budget is 10 redirects. It blocks until the result is there, which is why a client passed by
// reference, even a temporary one, lives long enough.
IoResult<void> download(const EngineHTTPClient& client, std::string url, std::filesystem::path dest) {
  return run(download_to_file(std::move(url), client, std::move(dest)));
}

// Leftovers of a download in `dir` other than `keep`.
std::vector<std::string> other_files(const std::filesystem::path& dir, const std::string& keep) {
  std::vector<std::string> out;
  // The listing is not recursive. That suffices because the temporary file of a download is a
  // sibling of its destination, so an abandoned one would show up here.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename() != keep) out.push_back(entry.path().filename().string());
  }
  return out;
}

TEST(UrlOption, ReadsFragmentItems) {
  struct Case {
    std::string url;
    std::string key;
    std::optional<std::string> want;
  };
  // Each row fixes one parsing rule. A query is not a fragment, so "?force=true" gives none. An
  // item splits at its first "=", so "a=b=c" gives "b=c". The fragment starts at the first "#" and
  // a later one is plain text, so "x=1#a=2" gives "1#a=2".
  const std::vector<Case> cases = {
      {"http://h/x#_clash_outbound=hk&force=true", "_clash_outbound", "hk"},
      {"http://h/x#_clash_outbound=hk&force=true", "force", "true"},
      {"http://h/x?force=true", "force", std::nullopt},
      {"http://h/x#force&a=1", "force", std::nullopt},
      {"http://h/x#a=1&a=2", "a", "2"},
      {"http://h/x#a=b=c", "a", "b=c"},
      {"http://h/x#x=1#a=2", "x", "1#a=2"},
      {"http://h/x#", "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_option(c.url, c.key), c.want) << c.url << " " << c.key;
}

TEST(RedactUrl, HidesUserinfoAndQueryValues) {
  // "token=abc" keeps its key and becomes "token=***", while the bare item "x" has no key to keep
  // and is replaced whole. The fragment stays readable, outbound name included.
  EXPECT_EQ(redact_url("https://user:pw@h.example/p?token=abc&x#_clash_outbound=a"),
            "https://***@h.example/p?token=***&***#_clash_outbound=a");
  // The colon before a port must not be taken for the one inside userinfo: with no "@" the URL
  // comes back unchanged.
  EXPECT_EQ(redact_url("http://127.0.0.1:80/a/b"), "http://127.0.0.1:80/a/b");
  // Query values are hidden even when the text has no scheme or host.
  EXPECT_EQ(redact_url("/relative?k=v"), "/relative?k=***");
}

TEST(Download, WritesBodyAndSendsPlainRequest) {
  // Large enough that the body should not fit one read, so the loop that copies the body to the
  // file is exercised as well.
  const std::string big(200000, 'z');
  TestServer server([&](const std::string& target) {
    if (target == "/file") return response("200 OK", "hello body");
    if (target == "/chunked") {
      // Two chunks of 5 and 6 bytes, then the zero chunk that ends the body; joined they give
      // "hello world", with the framing removed.
      return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    }
    // Neither a length nor chunking is announced, so the end of the connection is what marks the
    // end of the body.
    if (target == "/close") return "HTTP/1.0 200 OK\r\n\r\n" + big;
    return response("404 Not Found", "");
  });
  auto dir = fresh_dir("plain");
  auto client = make_client();
  ASSERT_TRUE(download(*client, server.base() + "/file", dir / "a.bin"));
  EXPECT_EQ(read_file(dir / "a.bin"), "hello body");
  // The same destination is used three times, so the later downloads also show that an existing
  // file is replaced, not appended to.
  ASSERT_TRUE(download(*client, server.base() + "/chunked", dir / "a.bin"));
  EXPECT_EQ(read_file(dir / "a.bin"), "hello world");
  ASSERT_TRUE(download(*client, server.base() + "/close", dir / "a.bin"));
  EXPECT_EQ(read_file(dir / "a.bin"), big);
  EXPECT_TRUE(other_files(dir, "a.bin").empty());

  const auto head = server.requests().at(0);
  EXPECT_TRUE(head.starts_with("GET /file HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("User-Agent: torvane/0.10.2\r\n"), std::string::npos) << head;
  // The host name alone, even with an explicit port.
  EXPECT_NE(head.find("Host: 127.0.0.1\r\n"), std::string::npos) << head;
}

TEST(Download, FailuresLeaveTheDestinationAlone) {
  TestServer server([&](const std::string& target) {
    if (target == "/missing") return response("404 Not Found", "gone");
    // Announces 100 bytes and sends 10. The early end must count as a failure, or a truncated file
    // would replace a good one.
    if (target == "/short") return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    if (target == "/nolocation") return response("302 Found", "");
    if (target == "/relative") return response("302 Found", "", "Location: /elsewhere\r\n");
    // 70000 bytes in one header exceed the 64 KiB (65536 bytes) allowed for a response head.
    if (target == "/bighead") return "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
    return response("500 Internal Server Error", "");
  });
  auto dir = fresh_dir("fail");
  write_file(dir / "keep.bin", "old content");
  auto client = make_client();
  const std::string base = server.base();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/missing", "data download failed: 404 Not Found"},
      {"/nolocation", "failed to download from " + base + "/nolocation"},
      // Followed against the URL: the answer there fails.
      {"/relative", "data download failed: 500 Internal Server Error"},
  };
  for (const auto& [path, want] : cases) {
    auto r = download(*client, base + path, dir / "keep.bin");
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), want);
  }
  // For these two the failure alone is checked; the wording of the error is left open.
  EXPECT_FALSE(download(*client, base + "/short", dir / "keep.bin"));
  EXPECT_FALSE(download(*client, base + "/bighead", dir / "keep.bin"));
  // Checked once after all five failures: the old content has to survive each of them.
  EXPECT_EQ(read_file(dir / "keep.bin"), "old content");
  EXPECT_TRUE(other_files(dir, "keep.bin").empty());
}

TEST(Download, OversizedBodyKeepsTheOldFile) {
  const std::string body(5000, 'x');
  TestServer server([&](const std::string& target) {
    if (target == "/chunked") {
      // The chunk size is hexadecimal: 1388 is 5000, the length of `body`. No total length is
      // announced in this form, so the limit has to be noticed while the chunks are read.
      return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + body + "\r\n0\r\n\r\n";
    }
    return response("200 OK", body);
  });
  auto dir = fresh_dir("cap");
  write_file(dir / "keep.bin", "old content");
  auto client = make_client();
  for (const char* path : {"/sized", "/chunked"}) {
    // The body is one byte over the limit of 4999. The redirect budget of 0 does no harm, since
    // the first answer is already final.
    auto r = run(download_with_redirects(server.base() + path, *client, dir / "keep.bin", std::nullopt, 0, 4999));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), "response body exceeds 4999 bytes") << path;
  }
  EXPECT_EQ(read_file(dir / "keep.bin"), "old content");
  EXPECT_TRUE(other_files(dir, "keep.bin").empty());
  // The limit is inclusive: a body of exactly 5000 bytes passes a limit of 5000.
  ASSERT_TRUE(run(download_with_redirects(server.base() + "/sized", *client, dir / "keep.bin", std::nullopt, 0, 5000)));
  EXPECT_EQ(read_file(dir / "keep.bin"), body);
  EXPECT_EQ(kMaxDownloadBody, 64u * 1024 * 1024);
}

// python3 as a server that reads the request and then goes silent: before
// the head ("head"), or after ten of the hundred body bytes it announced
// ("body"). The connection stays open.
constexpr const char* kStallingServer = R"(
import socket, sys
port, mode = int(sys.argv[1]), sys.argv[2]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(16)
held = []
while True:
    c, _ = s.accept()
    held.append(c)
    if not c.recv(65536):
        continue
    if mode == "body":
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
)";

TEST(Download, StalledServerFailsAfterTheIdleLimit) {
  const auto python = test_support::find_program("python3");
  if (!python) GTEST_SKIP() << "python3 is missing";
  auto dir = fresh_dir("stall");
  write_file(dir / "server.py", kStallingServer);
  write_file(dir / "keep.bin", "old content");
  DownloadClientOptions options;
  // Short, so the test need not wait out the default of 30 seconds. make_client has no parameter
  // for this limit, so the client is created from options here.
  options.idle_timeout = std::chrono::milliseconds(200);
  auto client = create_download_client(nullptr, nullptr, options);
  ASSERT_TRUE(client);
  // The idle limit has to cover both waits: for the response head, and for the rest of a body that
  // stopped after 10 of 100 bytes.
  for (const char* mode : {"head", "body"}) {
    const std::uint16_t port = test_support::free_loopback_port();
    test_support::PeerProcess server(std::string("stall-") + mode, dir);
    // The arguments after the script follow the order in which it reads them: port first, then
    // mode.
    auto listening = server.start_listening({*python, (dir / "server.py").string(), std::to_string(port), mode}, port);
    ASSERT_TRUE(listening) << listening.error();
    auto r = download(**client, "http://127.0.0.1:" + std::to_string(port) + "/x", dir / "keep.bin");
    ASSERT_FALSE(r) << mode;
    EXPECT_EQ(r.error().kind(), IoErrorKind::TimedOut) << mode << ": " << r.error().message();
    // The limit is reported in seconds, so 200 ms reads as "0.2 s".
    EXPECT_NE(r.error().message().find("no data from the server for 0.2 s"), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(read_file(dir / "keep.bin"), "old content");
}

TEST(Download, RedirectBudget) {
  // The handler needs the server's own address, which is known only once the server exists. The
  // pointer is filled right after construction and must be set before the first request, because
  // the handler dereferences it.
  TestServer* self = nullptr;
  TestServer server([&](const std::string& target) {
    // "/r/N" redirects to "/r/N-1"; "/r/0" answers.
    const int n = std::stoi(target.substr(3));
    if (n == 0) return response("200 OK", "end");
    return response("302 Found", "", "Location: " + self->base() + "/r/" + std::to_string(n - 1) + "\r\n");
  });
  self = &server;
  auto dir = fresh_dir("redirect");
  auto client = make_client();
  ASSERT_TRUE(download(*client, server.base() + "/r/10", dir / "out"));
  EXPECT_EQ(read_file(dir / "out"), "end");
  // Ten redirects, from "/r/10" down to "/r/1", plus the final answer of "/r/0" make 11 requests,
  // so a budget of 10 is used up exactly.
  EXPECT_EQ(server.requests().size(), 11u);

  auto r = download(*client, server.base() + "/r/11", dir / "other");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too many redirects, max redirects reached");
  // The second run also sends 11 requests, "/r/11" down to "/r/1". The redirect in the last answer
  // would be the eleventh, so "/r/0" is not requested and the total is 11 + 11 = 22.
  EXPECT_EQ(server.requests().size(), 22u);
  EXPECT_FALSE(std::filesystem::exists(dir / "other"));
}

// A Location without a scheme is read against the URL that answered:
// an absolute path, a relative one and one with a host but no scheme.
TEST(Download, RelativeRedirectsAreResolved) {
  TestServer* self = nullptr;
  TestServer server([&](const std::string& target) {
    if (target == "/start") return response("302 Found", "", "Location: /rel1/1\r\n");
    // Relative to "/rel1/1", "two?x=1" replaces the last path segment and brings its own query,
    // giving "/rel1/two?x=1".
    if (target == "/rel1/1") return response("301 Moved Permanently", "", "Location: two?x=1\r\n");
    if (target == "/rel1/two?x=1") {
      // The host and port come from the Location, and the scheme from the URL that answered, here
      // http.
      return response("307 Temporary Redirect", "",
                      "Location: //127.0.0.1:" + std::to_string(self->port()) + "/end\r\n");
    }
    if (target == "/end") return response("200 OK", "arrived");
    return response("404 Not Found", "no such path");
  });
  self = &server;
  auto dir = fresh_dir("relative-redirect");
  auto client = make_client();
  auto done = download(*client, server.base() + "/start", dir / "out");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(read_file(dir / "out"), "arrived");
  // One request for each of the four paths; a wrongly resolved step would have ended at the 404.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(Download, OutboundChoice) {
  TestServer server([&](const std::string&) { return response("200 OK", "via"); });
  auto map = std::make_shared<stream::HandlerMap>();
  auto counter = std::make_shared<CountingOutbound>("hk");
  map->insert(counter);
  auto client = make_client(map);
  auto dir = fresh_dir("outbound");

  ASSERT_TRUE(download(*client, server.base() + "/p?q=1#_clash_outbound=hk&force=true", dir / "a"));
  // Shows that the request really went through "hk". The request line checked next shows that the
  // query is sent and the fragment is not.
  EXPECT_EQ(counter->connects, 1);
  EXPECT_TRUE(server.requests().at(0).starts_with("GET /p?q=1 HTTP/1.1\r\n"));

  // DIRECT needs no entry in the table, nor a table at all.
  ASSERT_TRUE(download(*client, server.base() + "/p#_clash_outbound=DIRECT", dir / "a"));
  ASSERT_TRUE(download(*make_client(), server.base() + "/p#_clash_outbound=DIRECT", dir / "a"));
  EXPECT_EQ(counter->connects, 1);

  // Installed just before the failing downloads, so the count below covers their warnings.
  log::CaptureSink logs;
  for (int i = 0; i < 3; ++i) {
    auto r = download(*client, server.base() + "/p#_clash_outbound=x", dir / "a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "outbound `x` is not loaded");
    EXPECT_EQ(r.error().kind(), IoErrorKind::NotFound);
  }
  const auto events = logs.events();
  const auto warnings = std::count_if(events.begin(), events.end(), [](const log::Event& e) {
    return e.level == log::Level::Warn &&
           e.message.starts_with("a download is routed to outbound `x`, which is not loaded");
  });
  // Three failed downloads, one warning: a repeated attempt with the same missing outbound must
  // not fill the log, though each still returns its error.
  EXPECT_EQ(warnings, 1);
  // One request through "hk" and two through DIRECT. The three with the missing outbound sent
  // nothing, so there is no silent fallback to DIRECT.
  EXPECT_EQ(server.requests().size(), 3u);

  // Refused before any connection.
  auto ftp = download(*client, "ftp://127.0.0.1/file#_clash_outbound=hk", dir / "a");
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message(), "unsupported scheme: ftp");
  EXPECT_EQ(ftp.error().kind(), IoErrorKind::InvalidInput);
  // Still 1 although the ftp URL names "hk": the scheme is rejected before the outbound is asked
  // to connect.
  EXPECT_EQ(counter->connects, 1);
}

// Never connects: the connect timeout has to end the request.
class StallingOutbound : public CountingOutbound {
 public:
  StallingOutbound() : CountingOutbound("stall") {}
  asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream(const session::Session&,
                                                                            const stream::ResolverPtr&) const override {
    // An hour is far beyond the 100 ms connect limit of the test, so the wait has to be cut short
    // from outside for the test to finish.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::unexpected(session::IoError::other("unreachable"));
  }
};

TEST(Download, ConnectTimeout) {
  auto map = std::make_shared<stream::HandlerMap>();
  map->insert(std::make_shared<StallingOutbound>());
  auto client = make_client(map, std::chrono::milliseconds(100));
  // The port does not matter, since the stalling outbound opens no socket.
  auto r = download(*client, "http://127.0.0.1:9/x#_clash_outbound=stall", fresh_dir("timeout") / "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::TimedOut);
}

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("tls");
    // A skip in SetUp also keeps the test body from running, so the tests may rely on the
    // certificate files being there.
    if (!test::make_test_certificates(dir_)) GTEST_SKIP() << "the openssl tool is missing or failed";
  }
  // A client that trusts the test CA (or, with `trust` false, only roots
  // that do not include it). The trusted file is read at creation.
  EngineHTTPClientPtr client(bool trust) {
    DownloadClientOptions options;
    // The false branch uses a new, empty certificate store. It trusts nothing, so the server's
    // certificate cannot be verified with it.
    options.roots = trust ? tls::TrustedRoots::from_pem_file(dir_ / "ca.pem").value()
                          : std::make_shared<const tls::TrustedRoots>(X509_STORE_new());
    auto c = create_download_client(nullptr, nullptr, std::move(options));
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  std::filesystem::path dir_;
};

// openssl s_server serving files of a folder over TLS.
class SServer {
 public:
  SServer(const std::filesystem::path& root, const std::filesystem::path& certs) : process_("s_server", certs) {
    port_ = test_support::free_loopback_port();
    const auto openssl = test_support::find_program("openssl").value_or("openssl");
    test_support::PeerOptions in_root;
    // With -WWW, s_server looks up the requested path relative to its working directory, so that
    // directory must be the folder with the files to serve.
    in_root.cwd = root;
    auto listening = process_.start_listening({openssl, "s_server", "-WWW", "-http_server_binmode", "-quiet", "-accept",
                                               "127.0.0.1:" + std::to_string(port_), "-cert",
                                               (certs / "c.pem").string(), "-key", (certs / "k.pem").string()},
                                              port_, in_root);
    EXPECT_TRUE(listening) << listening.error();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  test_support::PeerProcess process_;
  std::uint16_t port_ = 0;
};

TEST_F(HttpsTest, DownloadsFromTrustedServerOnly) {
  auto root = dir_ / "www";
  std::filesystem::create_directories(root);
  std::string payload(300000, '\0');
  // The cast keeps the low byte of i * 7. As 7 is odd, 256 steps run through all 256 byte values,
  // zero and line breaks included, so any text conversion or cut at a zero byte would be noticed.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  write_file(root / "data.bin", payload);
  SServer server(root, dir_);

  auto trusted = client(true);
  auto ok = download(*trusted, server.base() + "/data.bin", dir_ / "got.bin");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(read_file(dir_ / "got.bin"), payload);

  write_file(dir_ / "keep.bin", "old");
  auto untrusted = client(false);
  // Same server and file as the download that just succeeded; only the client's roots differ, so
  // the failure comes from verification.
  auto bad = download(*untrusted, server.base() + "/data.bin", dir_ / "keep.bin");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("TLS handshake failed")) << bad.error().message();
  EXPECT_EQ(read_file(dir_ / "keep.bin"), "old");
}

TEST_F(HttpsTest, CertificateForAnotherNameFails) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file((dir_ / "other.pem").string());
  tls.use_private_key_file((dir_ / "k.pem").string(), asio::ssl::context::pem);
  // The server is given a pointer to `tls`, which is declared first and therefore destroyed after
  // it.
  TestServer secure([&](const std::string&) { return response("200 OK", "secure"); }, &tls);
  // The client trusts the test CA here, so this differs from the untrusted case above: the subject
  // is a certificate made out for another name.
  auto r = download(*client(true), secure.base() + "/x", dir_ / "a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("TLS handshake failed")) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
}

TEST_F(HttpsTest, RedirectDowngradeRefused) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file((dir_ / "c.pem").string());
  tls.use_private_key_file((dir_ / "k.pem").string(), asio::ssl::context::pem);
  // Declared before `secure`, whose handler refers to it for its address. It also records whether
  // a downgraded request ever arrives.
  TestServer plain([&](const std::string&) { return response("200 OK", "plain"); });
  TestServer secure(
      [&](const std::string& target) {
        if (target == "/down") return response("302 Found", "", "Location: " + plain.base() + "/x\r\n");
        // Inherits https from the answering URL, so the client attempts a TLS handshake with a
        // server that speaks plain http, and that fails.
        if (target == "/rel")
          return response("301 Moved Permanently", "",
                          "Location: //127.0.0.1:" + std::to_string(plain.port()) + "/y\r\n");
        return response("200 OK", "secure");
      },
      &tls);
  auto c = client(true);
  auto r = download(*c, secure.base() + "/down", dir_ / "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to follow a redirect from " + secure.base() + "/down to " + plain.base() +
                                     "/x: https must not be downgraded to http");
  // The refusal comes before the redirect is followed: no request reached the plain server.
  EXPECT_TRUE(plain.requests().empty());
  // A location without a scheme keeps the https of the URL it came from:
  // it never reaches the plain server over http.
  EXPECT_FALSE(download(*c, secure.base() + "/rel", dir_ / "a"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
  // http → https is followed.
  TestServer up([&](const std::string&) { return response("302 Found", "", "Location: " + secure.base() + "/s\r\n"); });
  // The upgrade goes from `up` over http to "/s" on the TLS server, whose default answer is
  // "secure". Only the direction from https to http is refused.
  ASSERT_TRUE(download(*c, up.base() + "/go", dir_ / "a"));
  EXPECT_EQ(read_file(dir_ / "a"), "secure");
}

}  // namespace
}  // namespace vexo::engine::http
