/*
 * Drives the client end to end against loopback peers and checks what it returns or how it fails.
 * Most tests go through fetch(), which runs get_and_read() (create, get, read_body) to its end and
 * hands back a Fetched that owns its data, or through failed(), which wants an error and searches
 * its text for the secret token. The fixture starts nginx for ordinary files and two script
 * servers, one plain and one over TLS, for answers nginx cannot give. Its SetUp makes the test CA
 * before the first TLS client exists, because the system store is loaded once per process. The
 * last tests repeat downloads on an io_context with several threads.
 */
#include "core/http/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/http/http_peers_test_support.hpp"
#include "core/http/http_test_support.hpp"
#include "engine/dns/resolver_test_base.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/nginx_peer.hpp"

namespace vexo::core::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using engine::test_support::Nginx;
using engine::test_support::run;
using test::ScriptServer;

constexpr std::string_view kSecret = test::kSecretToken;

// total_limit and max_body are both required and zero by default, so tests start from these values
// and change single fields. The default cap is 1 << 20 = 1048576 bytes; a test with larger bodies
// has to pass its own.
Options limits(std::chrono::nanoseconds total = 10s, std::uint64_t cap = 1 << 20) {
  Options options;
  options.total_limit = total;
  options.max_body = cap;
  return options;
}

// Holds copies, since the Response and its connection are gone once the coroutine that read them
// ends.
struct Fetched {
  unsigned status = 0;
  std::string reason;
  std::string body;
  std::string final_url;
};

// Takes its parameters by value so that the coroutine frame owns them across suspensions. The
// first step to fail ends the chain, and Error::step tells which one it was. The response stays
// alive in the frame until its body is read, as dropping it closes the connection.
asio::awaitable<std::expected<Fetched, Error>> get_and_read(Options options, Request request) {
  auto client = Client::create(std::move(options));
  if (!client) co_return std::unexpected(client.error());
  auto response = co_await client->get(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  auto body = co_await response->read_body();
  if (!body) co_return std::unexpected(body.error());
  co_return Fetched{response->status(), std::string(response->reason()), std::move(*body), response->final_url()};
}

// One GET and its body on an io_context of its own.
std::expected<Fetched, Error> fetch(std::string url, Options options = limits(),
                                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  // Blocks until the coroutine is done, so the tests themselves stay plain synchronous functions.
  return run(get_and_read(std::move(options), Request{std::move(url), std::move(headers)}));
}

// The failure of a fetch, its text checked for the secret.
Error failed(std::string url, Options options = limits()) {
  auto got = fetch(std::move(url), std::move(options));
  EXPECT_FALSE(got.has_value());
  // The EXPECT above has already marked the test as failed; the empty Error only lets the caller
  // go on without touching an error that is not there.
  if (got) return {};
  // Checks display(), which joins the text and all causes, so a URL quoted at either level is
  // found.
  EXPECT_EQ(got.error().display().find(kSecret), std::string::npos) << got.error().display();
  return got.error();
}

// Puts the token in the query, so that the search in failed() has something to find if an error
// quotes the URL.
std::string secret_path(std::string_view name) { return std::string(name) + "?token=" + std::string(kSecret); }

// Resolves "preset.test" to 127.0.0.1, fails "gone.test" as a lookup
// failure and refuses every other name.
class FixedResolver final : public engine::dns::ResolverTestBase {
 public:
  // Forwards to resolve_v4, so a request counts one lookup whichever of the two the engine calls.
  asio::awaitable<engine::dns::ResolveResult> resolve(std::string host, bool) override {
    co_return co_await resolve_v4(std::move(host), false);
  }
  asio::awaitable<engine::dns::ResolveResult> resolve_v4(std::string host, bool) override {
    ++lookups;
    // The prefix "lookup failed: " is what sets Error::lookup_failed; the text for other names
    // lacks it and must leave the flag false.
    if (host == "gone.test") co_return std::unexpected(std::string("lookup failed: no address"));
    if (host != "preset.test") co_return std::unexpected(std::string("no such name"));
    co_return std::optional<engine::dns::IpAddr>(asio::ip::make_address("127.0.0.1"));
  }
  std::atomic<int> lookups{0};
};

TEST(StandardReason, NamesTheRegisteredCodesOnly) {
  // Besides codes in the usual range without a phrase, 0 and 4040 lie outside three digits and
  // must give the placeholder too.
  const std::vector<std::pair<unsigned, std::string_view>> cases = {
      {200, "OK"},
      {302, "Found"},
      {404, "Not Found"},
      {503, "Service Unavailable"},
      {444, "<unknown status code>"},
      {499, "<unknown status code>"},
      {599, "<unknown status code>"},
      {299, "<unknown status code>"},
      {0, "<unknown status code>"},
      {4040, "<unknown status code>"},
  };
  for (const auto& [status, reason] : cases) EXPECT_EQ(standard_reason(status), reason) << status;
}

TEST(ErrorText, IsItsOwnTextAndItsCauses) {
  // Only the first four fields are given; the facts after them keep their defaults, which neither
  // text uses.
  const Error with_causes{Step::Request, ErrorKind::Connect, "error sending request", {"connect failed", "refused"}};
  EXPECT_EQ(with_causes.display(), "error sending request: connect failed: refused");
  EXPECT_EQ(with_causes.cause_chain(), "connect failed: refused");
  // Without causes cause_chain() falls back to the text, so a caller that shows only the chain
  // never shows an empty string.
  const Error alone{Step::Request, ErrorKind::TooManyRedirects, "too many redirects", {}};
  EXPECT_EQ(alone.display(), "too many redirects");
  EXPECT_EQ(alone.cause_chain(), "too many redirects");
}

// The base class starts the peers before each test and skips it when the CA or a peer cannot be
// had, so the tests use nginx_, plain_ and tls_ without checking them.
class HttpClientTest : public test::HttpPeersTest {
 protected:
  HttpClientTest() : HttpPeersTest("core-http") {}
};

TEST_F(HttpClientTest, GetsOverHttpAndHttpsTrustingTheSystemStore) {
  nginx_->serve("preset.yaml", "name: p\n");
  // The https round passes without any roots in the options: SetUp pointed SSL_CERT_FILE at the
  // test CA.
  for (const auto& url : {nginx_->http("preset.yaml"), nginx_->https("preset.yaml")}) {
    auto got = fetch(url);
    ASSERT_TRUE(got.has_value()) << url << ": " << got.error().display();
    EXPECT_EQ(got->status, 200u);
    EXPECT_EQ(got->reason, "OK");
    EXPECT_EQ(got->body, "name: p\n");
    EXPECT_EQ(got->final_url, url);
  }
  // The fragment is not sent, nor kept in the final URL.
  auto got = fetch(nginx_->https("preset.yaml#part"));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->final_url, nginx_->https("preset.yaml"));
}

TEST_F(HttpClientTest, AnyStatusIsAnAnswerWithTheStandardReason) {
  auto missing = fetch(nginx_->https("missing.yaml"));
  ASSERT_TRUE(missing.has_value()) << missing.error().display();
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(missing->reason, "Not Found");
  // Uses the script because its route answers with whatever code the path names, here one without
  // a standard phrase.
  auto odd = fetch(plain_->url("/status/599"));
  ASSERT_TRUE(odd.has_value()) << odd.error().display();
  EXPECT_EQ(odd->status, 599u);
  EXPECT_EQ(odd->reason, "<unknown status code>");
  EXPECT_EQ(odd->body, "status body");
}

// nginx in a folder of its own serving `certificates`, started.
std::unique_ptr<Nginx> nginx_with(const std::filesystem::path& dir,
                                  const std::expected<test::TestCertificates, std::string>& certificates) {
  // ADD_FAILURE is used because the ASSERT macros need a function returning void. Callers must
  // check for null, which stands for a failure already reported.
  if (!certificates) {
    ADD_FAILURE() << certificates.error();
    return nullptr;
  }
  auto nginx = std::make_unique<Nginx>(dir, *certificates);
  if (auto started = nginx->start(); !started) {
    ADD_FAILURE() << started.error();
    return nullptr;
  }
  nginx->serve("p.yaml", "served");
  return nginx;
}

// The second CA is made in its own folder and never enters the system store, so the same server is
// first refused and then accepted once its CA is given as `roots`.
TEST_F(HttpClientTest, OptionRootsAreTrustedInsteadOfTheSystemStore) {
  std::filesystem::create_directories(dir_ / "own");
  const auto own = engine::test_support::make_test_certificates(dir_ / "own");
  auto nginx = nginx_with(dir_ / "own", own);
  ASSERT_TRUE(nginx);

  auto refused = failed(nginx->https(secret_path("p.yaml")));
  EXPECT_EQ(refused.step, Step::Request);
  EXPECT_EQ(refused.kind, ErrorKind::Tls);
  // The issuer is what fails here, not the name, and no system call failed, so both facts stay
  // unset.
  EXPECT_FALSE(refused.certificate_name_mismatch);
  EXPECT_FALSE(refused.os_error);

  auto options = limits();
  // `own` holds a value at this point: nginx_with returns null without certificates, and the
  // ASSERT_TRUE above would have ended the test.
  options.roots = engine::tls::TrustedRoots::from_pem_file(own->ca).value();
  auto got = fetch(nginx->https("p.yaml"), options);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->body, "served");
}

// The certificate comes from the CA the process trusts, so the chain holds and only the name can
// fail.
TEST_F(HttpClientTest, CertificateForAnotherNameIsRefused) {
  auto nginx = nginx_with(dir_ / "other", test::other_name_certificate(dir_ / "other"));
  ASSERT_TRUE(nginx);
  auto refused = failed(nginx->https(secret_path("p.yaml")));
  EXPECT_EQ(refused.step, Step::Request);
  EXPECT_EQ(refused.kind, ErrorKind::Tls);
  EXPECT_EQ(refused.display(), "error sending request: TLS handshake failed: certificate verify failed (SSL routines)");
  // The text speaks of verification in general; this flag is what tells a wrong name from an
  // untrusted issuer.
  EXPECT_TRUE(refused.certificate_name_mismatch);
}

TEST_F(HttpClientTest, InvalidUrlsAreRefusedWithoutQuotingThem) {
  const std::string secret(kSecret);
  // Each URL carries the token, and the whole text is compared, so nothing of the URL can slip in.
  // The two port cases mark the ends of the range: 99999 is above 65535, and 0 cannot be connected
  // to.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not a url " + secret, "invalid URL syntax"},
      {"/presets/" + secret, "relative URL without a base"},
      {"ftp://127.0.0.1/" + secret, "URL scheme is not allowed"},
      {"http:///" + secret, "empty host"},
      {"https://127.0.0.1:99999/" + secret, "invalid port number"},
      {"http://127.0.0.1:0/" + secret, "invalid port number"},
  };
  for (const auto& [url, cause] : cases) {
    auto error = failed(url);
    EXPECT_EQ(error.step, Step::Request) << url;
    EXPECT_EQ(error.kind, ErrorKind::InvalidUrl) << url;
    EXPECT_EQ(error.display(), "invalid URL: " + cause) << url;
  }
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectFailure) {
  // Nothing listens on the port picked, so the kernel refuses the connect at once and the time
  // limit plays no part.
  const auto port = engine::test_support::free_loopback_port();
  auto error = failed("http://127.0.0.1:" + std::to_string(port) + "/" + secret_path("p.yaml"));
  EXPECT_EQ(error.step, Step::Request);
  EXPECT_EQ(error.kind, ErrorKind::Connect);
  EXPECT_EQ(error.display(), "error sending request: connect failed: Connection refused");
  // Compares an error_code with a portable condition, so it does not depend on the platform's
  // errno number.
  EXPECT_EQ(error.os_error, std::errc::connection_refused);
  EXPECT_FALSE(error.lookup_failed);
}

TEST_F(HttpClientTest, TheResolverOfTheOptionsFindsTheServer) {
  nginx_->serve("p.yaml", "by name");
  auto url = nginx_->http("p.yaml");
  // Swaps only the 9 characters of the address and keeps the port, so the name must be resolved
  // for the request to reach nginx.
  url.replace(url.find("127.0.0.1"), 9, "preset.test");
  auto options = limits();
  auto resolver = std::make_shared<FixedResolver>();
  options.resolver = resolver;
  auto got = fetch(url, options);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->body, "by name");
  // Checked before the loop below, whose requests share this resolver and raise the count further.
  EXPECT_EQ(resolver->lookups, 1);

  // Only the resolver's lookup failure says so.
  for (const auto& [host, lookup_failed] : {std::pair{"gone.test", true}, std::pair{"other.test", false}}) {
    auto error = failed("http://" + std::string(host) + "/" + secret_path("p.yaml"), options);
    EXPECT_EQ(error.kind, ErrorKind::Connect) << host;
    EXPECT_EQ(error.lookup_failed, lookup_failed) << host;
    EXPECT_FALSE(error.os_error) << host;
  }
}

// The script reads the request and then sleeps, so the limit runs out while the client waits for
// the head. That makes the step Request, over TLS as well.
TEST_F(HttpClientTest, SilentServerRunsOutTheTimeLimit) {
  for (const auto& url : {plain_->url("/silent/" + secret_path("p")), tls_->url("/silent/" + secret_path("p"))}) {
    auto error = failed(url, limits(300ms));
    EXPECT_EQ(error.step, Step::Request) << url;
    EXPECT_EQ(error.kind, ErrorKind::TimedOut) << url;
    EXPECT_EQ(error.display(), "error sending request: operation timed out") << url;
  }
}

TEST_F(HttpClientTest, TheTimeLimitCoversTheBody) {
  // The head and 10 of the 100 announced bytes arrive, so get() succeeds and read_body() uses up
  // what is left of the 500 ms. The limit is not started anew for the body, and the step becomes
  // Body.
  auto error = failed(plain_->url("/stall-body"), limits(500ms));
  EXPECT_EQ(error.step, Step::Body);
  EXPECT_EQ(error.kind, ErrorKind::TimedOut);
  EXPECT_EQ(error.display(), "read failed: operation timed out");
}

TEST_F(HttpClientTest, RedirectsAreFollowedWithinTheBudget) {
  // With the default budget of 10, /redirect/10 goes through 9, 8 and so on to 1 and then /ok,
  // which is exactly ten redirects. /redirect/11 needs one more and fails.
  auto ten = fetch(plain_->url("/redirect/10"));
  ASSERT_TRUE(ten.has_value()) << ten.error().display();
  EXPECT_EQ(ten->body, "ok");
  EXPECT_EQ(ten->final_url, plain_->url("/ok"));

  auto eleven = failed(plain_->url("/redirect/11"));
  EXPECT_EQ(eleven.kind, ErrorKind::TooManyRedirects);
  EXPECT_EQ(eleven.display(), "too many redirects");

  auto none = limits();
  // Zero means that no redirect is followed, not that the number is unlimited.
  none.max_redirects = 0;
  EXPECT_EQ(failed(plain_->url("/redirect/1"), none).kind, ErrorKind::TooManyRedirects);
}

TEST_F(HttpClientTest, RedirectsNeverGoFromHttpsToHttp) {
  nginx_->serve("p.yaml", "moved");
  struct Case {
    std::string url;
    std::optional<std::string> refusal;  // none: followed to the body "moved"
  };
  // Going from http to https, or staying on the same scheme, is followed; only the step down from
  // https is refused. The ftp target fails as an invalid URL instead, since the scheme itself is
  // not allowed.
  const std::vector<Case> cases = {
      {plain_->redirect_to(nginx_->https("p.yaml")), std::nullopt},
      {tls_->redirect_to(nginx_->https("p.yaml")), std::nullopt},
      {plain_->redirect_to(nginx_->http("p.yaml")), std::nullopt},
      {tls_->redirect_to(nginx_->http(secret_path("p.yaml"))), "a redirect from https to http is refused"},
      {tls_->redirect_to("ftp://127.0.0.1/p.yaml"), "invalid URL: URL scheme is not allowed"},
  };
  for (const auto& c : cases) {
    if (!c.refusal) {
      auto got = fetch(c.url);
      ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().display();
      EXPECT_EQ(got->body, "moved") << c.url;
      continue;
    }
    auto error = failed(c.url);
    EXPECT_EQ(error.step, Step::Request) << c.url;
    EXPECT_EQ(error.display(), *c.refusal) << c.url;
  }
  // A Location that is no URL leaves the redirect as the answer.
  auto unreadable = fetch(plain_->redirect_to("http://[not-an-address/"));
  ASSERT_TRUE(unreadable.has_value()) << unreadable.error().display();
  EXPECT_EQ(unreadable->status, 302u);
}

TEST_F(HttpClientTest, CredentialsAreNotSentToAnotherOrigin) {
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer abc"}, {"Cookie", "k=v"}, {"X-Device", "d1"}};
  // The Location is relative, so the target keeps scheme, host and port and the credentials go
  // along. The /headers route echoes what the server received.
  auto same = fetch(plain_->redirect_to("/headers"), limits(), headers);
  ASSERT_TRUE(same.has_value()) << same.error().display();
  EXPECT_NE(same->body.find("Authorization: Bearer abc"), std::string::npos) << same->body;
  EXPECT_NE(same->body.find("Cookie: k=v"), std::string::npos) << same->body;
  EXPECT_NE(same->body.find("X-Device: d1"), std::string::npos) << same->body;

  // The TLS script server differs in scheme and port though the address is the same, which makes
  // it another origin. X-Device must still arrive, as only credentials are held back.
  auto other = fetch(plain_->redirect_to(tls_->url("/headers")), limits(), headers);
  ASSERT_TRUE(other.has_value()) << other.error().display();
  EXPECT_EQ(other->body.find("Authorization"), std::string::npos) << other->body;
  EXPECT_EQ(other->body.find("Cookie"), std::string::npos) << other->body;
  EXPECT_NE(other->body.find("X-Device: d1"), std::string::npos) << other->body;
}

TEST_F(HttpClientTest, TheBodyCapHoldsForAnnouncedAndChunkedBodies) {
  nginx_->serve("cap.yaml", std::string(1000, 'a'));
  nginx_->serve("over.yaml", std::string(1001, 'a'));
  // A body of exactly 1000 bytes still fits; 1001 is the first length refused.
  const auto cap = limits(10s, 1000);
  for (const auto& url : {nginx_->http("cap.yaml"), plain_->url("/chunked/1000")}) {
    auto got = fetch(url, cap);
    ASSERT_TRUE(got.has_value()) << url << ": " << got.error().display();
    EXPECT_EQ(got->body.size(), 1000u) << url;
  }
  // Announced: refused before reading; chunked: refused one byte past the
  // cap, an endless body too.
  for (const auto& url : {nginx_->https("over.yaml"), plain_->url("/chunked/70000"), plain_->url("/endless")}) {
    // All three give the same number for different reasons: over.yaml announces 1001, while the
    // chunked bodies announce nothing and are counted only to the first byte past the cap, even
    // when 70000 bytes are on offer.
    auto error = failed(url, cap);
    EXPECT_EQ(error.step, Step::Body) << url;
    EXPECT_EQ(error.kind, ErrorKind::TooLarge) << url;
    EXPECT_EQ(error.display(), "too large (1001 bytes > 1000 cap)") << url;
  }
  nginx_->serve("big.yaml", std::string(70000, 'a'));
  auto announced = failed(nginx_->http("big.yaml"), cap);
  // An announced length is reported as it stands, 70000, unlike the chunked body of the same size
  // above, which stops at 1001.
  EXPECT_EQ(announced.display(), "too large (70000 bytes > 1000 cap)");
  EXPECT_EQ(announced.body_length, 70000u);
}

// A header of 200000 bytes exceeds the default limit and fails while the head is read, so the kind
// is Exchange and not TooLarge, which is for bodies. With max_head at 1048576 the same answer is
// taken.
TEST_F(HttpClientTest, TheHeadLimitIsAnOption) {
  const auto url = plain_->url("/big-head/200000");
  auto refused = failed(url);
  EXPECT_EQ(refused.kind, ErrorKind::Exchange);
  EXPECT_EQ(refused.display(), "error sending request: HTTP request failed: header limit exceeded");
  auto options = limits();
  options.max_head = 1 << 20;
  auto got = fetch(url, options);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->body, "ok");
}

asio::awaitable<std::expected<std::string, Error>> read_twice(std::string url) {
  auto client = Client::create(limits());
  Request request;
  request.url = std::move(url);
  auto response = co_await client->get(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  (void)co_await response->read_body();
  // The first result is dropped on purpose; the second call must return an error rather than an
  // empty body that looks like success.
  co_return co_await response->read_body();
}

TEST_F(HttpClientTest, TheBodyIsReadOnce) {
  auto again = run(read_twice(plain_->url("/ok")));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "read failed: the body was already read");
}

// A body of `size` bytes whose every 64 KiB differs from its neighbours, so
// a lost or repeated piece shows.
std::string generated_body(std::size_t size) {
  std::string out;
  out.reserve(size);
  // Each line is 36 bytes and carries its own number. For size 312 the loop writes 9 lines, 324
  // bytes, and resize cuts the last one short.
  for (std::size_t i = 0; out.size() < size; ++i) out += fmt::format("line {:08} of the generated body\n", i);
  out.resize(size);
  return out;
}

// The body read whole (read_body) or in pieces (read_some).
asio::awaitable<std::expected<std::string, Error>> get_body(Options options, std::string url, bool pieces) {
  auto client = Client::create(std::move(options));
  if (!client) co_return std::unexpected(client.error());
  Request request;
  request.url = std::move(url);
  auto response = co_await client->get(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  if (!pieces) co_return co_await response->read_body();
  std::string body;
  // Must not be empty: read_some returns 0 at the end of the body, and the loop below relies on
  // that to stop.
  std::vector<std::uint8_t> chunk(16 * 1024);
  for (;;) {
    auto got = co_await response->read_some(chunk);
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) co_return body;
    body.append(reinterpret_cast<const char*>(chunk.data()), *got);
  }
}

// The bridge runs the client's callers on an io_context that several
// threads run: every download there must arrive whole, whatever its size,
// however many came before it in the process.
TEST_F(HttpClientTest, BodiesArriveWholeOnARuntimeOfManyThreads) {
  test::ThreadedRuntime runtime;
  // Waits for each download before the next begins, so they run one after another; what varies is
  // which of the runtime's threads resumes the coroutine.
  const auto fetch_there = [&runtime](std::string url, bool pieces, Options options) {
    return runtime.run(get_body(std::move(options), std::move(url), pieces));
  };
  // The largest size is 3 MiB, above the default cap of limits(), hence the 8 MiB cap passed
  // below.
  for (const std::size_t size : {std::size_t{312}, std::size_t{8192}, std::size_t{300000}, std::size_t{3} << 20}) {
    const std::string name = fmt::format("body-{}.txt", size);
    const std::string body = generated_body(size);
    nginx_->serve(name, body);
    for (int round = 0; round < 3; ++round) {
      for (const auto& url : {nginx_->http(name), nginx_->https(name)}) {
        for (const bool pieces : {false, true}) {
          auto got = fetch_there(url, pieces, limits(20s, 8 << 20));
          ASSERT_TRUE(got.has_value()) << url << (pieces ? " in pieces" : " whole") << ", round " << round << ": "
                                       << got.error().display();
          // Compares with EXPECT_TRUE so that a mismatch prints the two sizes instead of megabytes
          // of text.
          EXPECT_TRUE(*got == body) << url << ": " << got->size() << " of " << size << " bytes";
        }
      }
    }
  }
  // A chunked body one byte over the cap, and an endless one, end at the
  // cap with its error.
  for (const auto& url : {plain_->url("/chunked/2000001"), plain_->url("/endless")}) {
    // The script sends 2000001 bytes as 30 chunks of 65536 and one of 33921, so the cap is passed
    // only by the very last byte.
    auto over = fetch_there(url, false, limits(20s, 2000000));
    ASSERT_FALSE(over.has_value()) << url;
    EXPECT_EQ(over.error().display(), "too large (2000001 bytes > 2000000 cap)") << url;
  }
}

}  // namespace
}  // namespace vexo::core::http
