#include "core/subscription/direct_fetch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http/http_peers_test_support.hpp"
#include "core/http/http_test_support.hpp"
#include "base/log/log.hpp"
#include "core/subscription/failure_log.hpp"
#include "engine/dns/resolver_test_base.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/nginx_peer.hpp"

namespace vexo::core::subscription {
namespace {

using namespace std::chrono_literals;
using engine::test_support::Nginx;
using http::test::ScriptServer;
using Kind = SubscriptionFailureKind;

const DeviceIdentity kIdentity{"Dev1ce-ID-0123456789", "Windows"};

std::expected<SubscriptionHeaders, SubscriptionFailure> fetch(SubscriptionRequest request,
                                                              DirectFetchSettings settings = {}) {
  return engine::test_support::run(fetch_direct(std::move(request), std::move(settings)));
}

SubscriptionFailure failed(SubscriptionRequest request, DirectFetchSettings settings = {}) {
  auto got = fetch(request, std::move(settings));
  EXPECT_FALSE(got.has_value()) << request.url;
  return got ? failure_from_error(WgError::SubscriptionFetch("fetched")) : got.error();
}

// Every name fails as the subscription resolver's lookup failure does.
class NoNames final : public engine::dns::ResolverTestBase {
 public:
  boost::asio::awaitable<engine::dns::ResolveResult> resolve(std::string, bool) override {
    co_return std::unexpected(std::string("lookup failed: no address for the name"));
  }
  boost::asio::awaitable<engine::dns::ResolveResult> resolve_v4(std::string host, bool) override {
    co_return co_await resolve(std::move(host), false);
  }
};

TEST(RequestHeaders, AreCheckedHeaderValues) {
  for (std::string_view good : {"v2rayNG/1.9.5", "a\tb ~", ""}) EXPECT_TRUE(header_value(good).has_value()) << good;
  for (std::string_view bad : {"a\nb", "a\rb", "\x7f", "caf\xc3\xa9"}) {
    auto refused = header_value(bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error(), WgError::SubscriptionFetch("client: not a valid header value"));
  }

  const HeaderList with = {
      {"User-Agent", "ua/1"}, {"Accept", "*/*"}, {"x-hwid", kIdentity.device_id}, {"x-device-os", kIdentity.os}};
  EXPECT_EQ(subscription_request_headers("ua/1", kIdentity).value(), with);
  EXPECT_EQ(subscription_request_headers("ua/1", std::nullopt).value(), HeaderList(with.begin(), with.begin() + 2));
  EXPECT_FALSE(subscription_request_headers("ua\n", std::nullopt).has_value());
}

TEST(DirectFetchFailure, TextsAndKindsOfClientErrors) {
  struct Case {
    http::Error error;
    std::string text;  // of the SubscriptionFetch
    std::string message;
    Kind kind;
  };
  const auto with = [](http::Error error, auto set) {
    set(error);
    return error;
  };
  using http::ErrorKind;
  using http::Step;
  const http::Error refused{Step::Request, ErrorKind::Connect, "error sending request", {"connect failed", "refused"}};
  const std::vector<Case> cases = {
      {with(refused, [](auto& e) { e.os_error = std::make_error_code(std::errc::connection_refused); }),
       "request: error sending request", "request: error sending request: connect failed: refused", Kind::refused},
      {with(refused, [](auto& e) { e.os_error = std::make_error_code(std::errc::network_unreachable); }),
       "request: error sending request", "request: error sending request: connect failed: refused", Kind::dns},
      {with(refused, [](auto& e) { e.lookup_failed = true; }), "request: error sending request",
       "request: error sending request: connect failed: refused", Kind::dns},
      {refused, "request: error sending request", "request: error sending request: connect failed: refused",
       Kind::other},
      // A cause the text before it already holds is left out.
      {{Step::Body, ErrorKind::Read, "read failed", {"read failed", "tls: reset by peer", "reset by peer"}},
       "body: read failed",
       "body: read failed: tls: reset by peer",
       Kind::other},
      {{Step::Request, ErrorKind::TimedOut, "error sending request", {"operation timed out"}},
       "request: error sending request",
       "request: error sending request: operation timed out",
       Kind::timeout},
      {{Step::Request, ErrorKind::Tls, "error sending request", {"TLS handshake failed: x"}},
       "request: error sending request",
       "request: error sending request: TLS handshake failed: x",
       Kind::tls},
      {with(http::Error{Step::Request, ErrorKind::Tls, "error sending request", {"TLS handshake failed: x"}},
            [](auto& e) { e.os_error = std::make_error_code(std::errc::connection_reset); }),
       "request: error sending request", "request: error sending request: TLS handshake failed: x", Kind::refused},
      {with(http::Error{Step::Request, ErrorKind::Tls, "error sending request", {"TLS handshake failed: x"}},
            [](auto& e) { e.certificate_name_mismatch = true; }),
       "request: error sending request", "request: TLS: the certificate is not valid for this host", Kind::tls},
      {{Step::Client, ErrorKind::Build, "failed to build the HTTP client", {"no TLS"}},
       "client: failed to build the HTTP client",
       "client: failed to build the HTTP client: no TLS",
       Kind::other},
      {with(http::Error{Step::Body, ErrorKind::TooLarge, "too large (9 bytes > 5242880 cap)", {}},
            [](auto& e) { e.body_length = 5'242'881; }),
       "body too large (5242881 bytes > 5242880 cap)", "body too large (5242881 bytes > 5242880 cap)", Kind::other},
  };
  for (const auto& c : cases) {
    const auto failure = direct_fetch_failure(c.error);
    EXPECT_EQ(failure.error, WgError::SubscriptionFetch(c.text)) << c.message;
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.kind, c.kind) << c.message;
  }
}

class DirectFetchTest : public http::test::HttpPeersTest {
 protected:
  DirectFetchTest() : HttpPeersTest("direct-fetch") {}
};

TEST_F(DirectFetchTest, SendsTheUserAgentAndTheIdentityOnlyWhenGiven) {
  auto plain = fetch({plain_->url("/headers"), std::nullopt, std::nullopt});
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_NE(plain->body.find("User-Agent: v2rayNG/1.9.5\n"), std::string::npos) << plain->body;
  EXPECT_NE(plain->body.find("Accept: */*\n"), std::string::npos) << plain->body;
  EXPECT_EQ(plain->body.find("x-hwid"), std::string::npos) << plain->body;
  EXPECT_EQ(plain->body.find("x-device-os"), std::string::npos) << plain->body;

  auto identified = fetch({tls_->url("/headers"), "custom/2", kIdentity});
  ASSERT_TRUE(identified.has_value()) << identified.error().message;
  EXPECT_NE(identified->body.find("User-Agent: custom/2\n"), std::string::npos) << identified->body;
  EXPECT_NE(identified->body.find("x-hwid: " + kIdentity.device_id + "\n"), std::string::npos) << identified->body;
  EXPECT_NE(identified->body.find("x-device-os: Windows\n"), std::string::npos) << identified->body;
}

TEST_F(DirectFetchTest, ReadsTheAnswersHeadersAndBody) {
  nginx_->serve("sub.txt", "vless://a@b:1#x\n");
  auto got = fetch({nginx_->https("sub.txt"), std::nullopt, std::nullopt});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->body, "vless://a@b:1#x\n");
  // A groups header far past the usual 64 KiB head.
  auto big = fetch({plain_->url("/big-head/300000"), std::nullopt, std::nullopt});
  ASSERT_TRUE(big.has_value()) << big.error().message;
  EXPECT_EQ(big->server_groups, std::string(300000, 'x'));
}

TEST_F(DirectFetchTest, RefusedInputsFailBeforeConnecting) {
  // Nothing listens there: a connection would fail as refused.
  const std::string url = "http://127.0.0.1:" + std::to_string(engine::test_support::free_loopback_port()) + "/s";
  auto line_feed = failed({url, "ua\nX-Injected: 1", std::nullopt});
  EXPECT_EQ(line_feed.message, "client: not a valid header value");
  EXPECT_EQ(line_feed.kind, Kind::other);
  auto identity = failed({url, std::nullopt, DeviceIdentity{"short", "Windows"}});
  EXPECT_EQ(identity.error, WgError::SubscriptionFetch("invalid device id header"));
  EXPECT_EQ(identity.kind, Kind::other);
}

TEST_F(DirectFetchTest, AStatusOutside2xxIsKindHttp) {
  const std::string url = nginx_->https("missing.txt");
  log::CaptureSink sink;
  auto result = log_fetch_failure(fetch({url, std::nullopt, std::nullopt}), FetchPath::direct, url);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error, WgError::SubscriptionHttpStatus(404));
  EXPECT_EQ(result.error().kind, Kind::http);
  EXPECT_EQ(result.error().status, 404);
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "subscription fetch failed: path=direct kind=http 404: HTTP 404");
}

TEST_F(DirectFetchTest, FailuresGetTheirKind) {
  const auto other_host = http::test::other_name_certificate(dir_ / "other");
  ASSERT_TRUE(other_host.has_value()) << other_host.error();
  std::filesystem::create_directories(dir_ / "other-nginx");
  Nginx other_nginx(dir_ / "other-nginx", *other_host);
  ASSERT_TRUE(other_nginx.start().has_value());
  other_nginx.serve("sub.txt", "x");

  DirectFetchSettings quick;
  quick.time_limit = 300ms;
  DirectFetchSettings no_names;
  no_names.resolver = std::make_shared<NoNames>();
  const auto refused_port = engine::test_support::free_loopback_port();
  struct Case {
    std::string url;
    DirectFetchSettings settings;
    std::string message;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {plain_->url("/silent"), quick, "request: error sending request: operation timed out", Kind::timeout},
      {tls_->url("/silent"), quick, "request: error sending request: operation timed out", Kind::timeout},
      {"http://127.0.0.1:" + std::to_string(refused_port) + "/s",
       {},
       "request: error sending request: connect failed: Connection refused",
       Kind::refused},
      {other_nginx.https("sub.txt"), {}, "request: TLS: the certificate is not valid for this host", Kind::tls},
      {"https://sub.test/s", no_names,
       "request: error sending request: connect failed: lookup failed: no address for the name", Kind::dns},
  };
  for (const auto& c : cases) {
    const auto failure = failed({c.url, std::nullopt, std::nullopt}, c.settings);
    EXPECT_EQ(failure.message, c.message) << c.url;
    EXPECT_EQ(failure.error, WgError::SubscriptionFetch("request: error sending request")) << c.url;
    EXPECT_EQ(failure.kind, c.kind) << c.url;
  }
}

TEST_F(DirectFetchTest, TheBodyIsCappedWhileRead) {
  nginx_->serve("cap.txt", std::string(kBodyCap, 'a'));
  nginx_->serve("over.txt", std::string(kBodyCap + 1, 'a'));
  auto at_cap = fetch({nginx_->http("cap.txt"), std::nullopt, std::nullopt});
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error().message;
  EXPECT_EQ(at_cap->body.size(), kBodyCap);
  auto chunked_at_cap = fetch({plain_->url("/chunked/5242880"), std::nullopt, std::nullopt});
  ASSERT_TRUE(chunked_at_cap.has_value()) << chunked_at_cap.error().message;
  EXPECT_EQ(chunked_at_cap->body.size(), kBodyCap);

  // Announced: refused before reading; chunked and endless: refused one
  // byte past the cap.
  for (const auto& url : {nginx_->https("over.txt"), plain_->url("/chunked/5242881"), plain_->url("/endless")}) {
    const auto failure = failed({url, std::nullopt, std::nullopt});
    EXPECT_EQ(failure.error, WgError::SubscriptionFetch("body too large (5242881 bytes > 5242880 cap)")) << url;
    EXPECT_EQ(failure.message, "body too large (5242881 bytes > 5242880 cap)") << url;
    EXPECT_EQ(failure.kind, Kind::other) << url;
  }
}

TEST_F(DirectFetchTest, RedirectsAreFollowedTenTimesNeverFromHttpsToHttp) {
  auto ten = fetch({plain_->url("/redirect/10"), std::nullopt, std::nullopt});
  ASSERT_TRUE(ten.has_value()) << ten.error().message;
  EXPECT_EQ(ten->body, "ok");

  nginx_->serve("sub.txt", "moved");
  struct Case {
    std::string url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {plain_->url("/redirect/11"), "request: too many redirects"},
      {tls_->redirect_to(nginx_->http("sub.txt")), "request: a redirect from https to http is refused"},
  };
  for (const auto& c : cases) {
    const auto failure = failed({c.url, std::nullopt, std::nullopt});
    EXPECT_EQ(failure.message, c.message) << c.url;
    EXPECT_EQ(failure.error, WgError::SubscriptionFetch(c.message)) << c.url;
    EXPECT_EQ(failure.kind, Kind::other) << c.url;
  }
}

}  // namespace
}  // namespace vexo::core::subscription
