/*
 * Runs download_preset against local servers and compares the body, or the exact text of a failure
 * in the request, the status or the body. Files come from nginx, while a plain and a TLS scripted
 * server play the odd behaviours such as silence, endless bodies and redirects. Most failing URLs
 * carry a secret token, and the shared failure helper checks that it stays out of the error.
 */
#include "core/preset/download.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/http/http_peers_test_support.hpp"
#include "core/http/http_test_support.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/nginx_peer.hpp"

namespace vexo::core::preset {
namespace {

using namespace std::chrono_literals;
using core::http::test::kSecretToken;
using core::http::test::ScriptServer;
using engine::test_support::Nginx;
using engine::test_support::run;
using records::WgErrorKind;

// Drives the coroutine to its end, so the tests can stay synchronous. Limits left out mean the
// real 15 seconds.
std::expected<std::string, records::WgError> download(std::string url, DownloadLimits limits = {}) {
  return run(download_preset(std::move(url), limits));
}

// The PresetFetch text of a failed download; it never shows the URL's
// path or query.
std::string failure(std::string url, DownloadLimits limits = {}) {
  // On an unexpected success the empty string is returned before error() is touched, and the
  // caller's comparison then fails as well.
  auto got = download(std::move(url), limits);
  EXPECT_FALSE(got.has_value());
  if (got) return {};
  EXPECT_EQ(got.error().kind(), WgErrorKind::PresetFetch);
  const std::string& text = got.error().text();
  EXPECT_EQ(text.find(kSecretToken), std::string::npos) << text;
  EXPECT_EQ(text.find("presets/"), std::string::npos) << text;
  return text;
}

// A path under "presets/" with the secret token in it and in the query.
std::string secret(std::string_view name) {
  // With the token in both places, a text that drops only the query is still caught. There is no
  // leading slash, so callers add one where they need it.
  return "presets/" + std::string(kSecretToken) + "/" + std::string(name) + "?token=" + std::string(kSecretToken);
}

class DownloadPresetTest : public http::test::HttpPeersTest {
 protected:
  DownloadPresetTest() : HttpPeersTest("preset-download") {}

  void SetUp() override {
    HttpPeersTest::SetUp();
    // A skip in the base SetUp returns only from that function, so this one has to stop by itself
    // before it uses nginx_.
    if (IsSkipped()) return;
    std::filesystem::create_directories(nginx_->root() / "presets" / kSecretToken);
  }

  // Serves `body` at secret(name) and answers its path below the root.
  std::string serve(std::string_view name, std::string_view body) {
    // The file lies at the path without the query, while the returned value includes it. This path
    // must match the one secret() builds.
    const std::string path = "presets/" + std::string(kSecretToken) + "/" + std::string(name);
    nginx_->serve(path, body);
    return secret(name);
  }
};

TEST_F(DownloadPresetTest, ReturnsTheBodyOverHttpAndHttps) {
  // The Cyrillic name shows that bytes beyond ASCII come back unchanged.
  const std::string text = "name: Мой пресет\nrules: []\n";
  const auto path = serve("p.yaml", text);
  for (const auto& url : {nginx_->http(path), nginx_->https(path)}) {
    auto got = download(url);
    ASSERT_TRUE(got.has_value()) << url << ": " << got.error().display();
    EXPECT_EQ(*got, text) << url;
  }
}

TEST_F(DownloadPresetTest, AStatusOutsideSuccessNamesTheHostOnly) {
  // The host is printed without port, path or query. 302 lies outside 200 to 299, so it takes the
  // same branch as 404 and 500.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {nginx_->http(secret("missing.yaml")), "HTTP 404 Not Found from 127.0.0.1"},
      {nginx_->https(secret("missing.yaml")), "HTTP 404 Not Found from 127.0.0.1"},
      {plain_->url("/status/500/" + secret("p")), "HTTP 500 Internal Server Error from 127.0.0.1"},
      {tls_->url("/status/599/" + secret("p")), "HTTP 599 <unknown status code> from 127.0.0.1"},
      // A redirect without a Location is the answer.
      {plain_->url("/status/302/" + secret("p")), "HTTP 302 Found from 127.0.0.1"},
  };
  for (const auto& [url, text] : cases) EXPECT_EQ(failure(url), text) << url;
}

TEST_F(DownloadPresetTest, ASilentServerEndsInARequestFailureAtTheTimeLimit) {
  // No response arrives, so the failure comes from get() and carries "request: ". With a stalled
  // body get() has already succeeded, and the same limit then shows up under "body: ".
  EXPECT_EQ(failure(plain_->url("/silent/" + secret("p")), DownloadLimits{500ms}), "request: operation timed out");
  EXPECT_EQ(failure(tls_->url("/silent/" + secret("p")), DownloadLimits{500ms}), "request: operation timed out");
  // The time limit holds for the body too.
  EXPECT_EQ(failure(plain_->url("/stall-body/" + secret("p")), DownloadLimits{500ms}),
            "body: read failed: operation timed out");
}

TEST_F(DownloadPresetTest, TheRealTimeLimitEndsASilentServer) {
  // This waits for the real limit, so the test takes about 15 seconds.
  auto got = download(plain_->url("/silent/" + secret("p")), DownloadLimits{});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text().starts_with("request: ")) << got.error().text();
}

TEST_F(DownloadPresetTest, RedirectsAreFollowedAndTheFinalStatusDecides) {
  auto followed = download(plain_->url("/redirect/3/" + secret("p")));
  ASSERT_TRUE(followed.has_value()) << followed.error().display();
  EXPECT_EQ(*followed, "ok");

  const auto path = serve("moved.yaml", "name: moved\n");
  auto upgraded = download(plain_->redirect_to(nginx_->https(path)));
  ASSERT_TRUE(upgraded.has_value()) << upgraded.error().display();
  EXPECT_EQ(*upgraded, "name: moved\n");

  // The host in the text is taken from the URL first asked for, not from the redirect's target;
  // here both are 127.0.0.1.
  EXPECT_EQ(failure(tls_->redirect_to(nginx_->https(secret("gone.yaml")))), "HTTP 404 Not Found from 127.0.0.1");
  EXPECT_EQ(failure(plain_->url("/redirect/11/" + secret("p"))), "request: too many redirects");
}

TEST_F(DownloadPresetTest, ARedirectFromHttpsToHttpIsRefused) {
  // The file does exist at the target, so the failure can only come from the refused step down to
  // http.
  const auto path = serve("p.yaml", "name: p\n");
  EXPECT_EQ(failure(tls_->redirect_to(nginx_->http(path))), "request: a redirect from https to http is refused");
}

TEST_F(DownloadPresetTest, ABodyPastTheCapIsRefused) {
  // The cap is inclusive: exactly 5 * 1024 * 1024 = 5242880 bytes still pass, with an announced
  // length as well as chunked.
  const auto at_cap = serve("at-cap.yaml", std::string(kMaxPresetDownloadBody, 'a'));
  const auto over = serve("over.yaml", std::string(6 * 1024 * 1024, 'a'));
  for (const auto& url : {nginx_->https(at_cap), plain_->url("/chunked/5242880")}) {
    auto got = download(url);
    ASSERT_TRUE(got.has_value()) << url << ": " << got.error().display();
    EXPECT_EQ(got->size(), kMaxPresetDownloadBody) << url;
  }
  // An announced length is refused before reading; a chunked body once it
  // passes the cap.
  EXPECT_EQ(failure(nginx_->https(over)), "body: too large (6291456 bytes > 5242880 cap)");
  // The count is the cap plus one and not the full 6291456, because reading stops once the cap is
  // passed. That also ends the endless body long before the time limit.
  EXPECT_EQ(failure(plain_->url("/chunked/6291456/" + secret("p"))), "body: too large (5242881 bytes > 5242880 cap)");
  EXPECT_EQ(failure(tls_->url("/endless/" + secret("p"))), "body: too large (5242881 bytes > 5242880 cap)");
}

TEST_F(DownloadPresetTest, ACertificateForAnotherNameIsRefused) {
  auto other = http::test::other_name_certificate(dir_ / "other");
  ASSERT_TRUE(other.has_value()) << other.error();
  // This server has a directory of its own, apart from the fixture's files. Nothing is served at
  // p.yaml, which does not matter since the handshake fails before a request is sent.
  Nginx nginx(dir_ / "other", *other);
  ASSERT_TRUE(nginx.start().has_value());
  EXPECT_EQ(failure(nginx.https(secret("p.yaml"))),
            "request: TLS handshake failed: certificate verify failed (SSL routines)");
}

TEST_F(DownloadPresetTest, UnusableUrlsAndRefusedConnectionsAreRequestFailures) {
  // Nothing listens on a port that was just found free, so the connection is refused at once.
  const std::string port = std::to_string(engine::test_support::free_loopback_port());
  // The first three fail on the URL itself: secret() alone has no scheme and counts as relative,
  // ftp is not allowed, and three slashes leave the host empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {secret("p.yaml"), "request: relative URL without a base"},
      {"ftp://127.0.0.1/" + secret("p.yaml"), "request: URL scheme is not allowed"},
      {"https:///" + secret("p.yaml"), "request: empty host"},
      {"http://127.0.0.1:" + port + "/" + secret("p.yaml"), "request: connect failed: Connection refused"},
  };
  for (const auto& [url, text] : cases) EXPECT_EQ(failure(url), text) << url;
}

}  // namespace
}  // namespace vexo::core::preset
