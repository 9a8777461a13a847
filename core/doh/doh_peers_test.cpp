// The DNS-over-HTTPS client against real servers on loopback: unbound as
// the resolver (it speaks HTTP/2 only), reached straight and through nginx
// with HTTP/2 on and off, and servers made to fail in each way a lookup
// tells apart.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/doh/doh_query.hpp"
#include "core/doh/doh_resolver.hpp"
#include "core/doh/doh_test_support.hpp"
#include "core/doh/lookup_test_support.hpp"
#include "core/http/http_test_support.hpp"
#include "engine/proxy/transport/tls_test_peer.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/nginx_peer.hpp"
#include "engine/testing/unbound_peer.hpp"

namespace vexo::core::doh {
namespace {

using test::expect_result;
using test::ips;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One line per request of an nginx front: protocol, connection number,
// path, status.
struct Logged {
  std::string protocol;
  std::string connection;
  std::string path;
  std::string status;
};

std::vector<Logged> read_log(const fs::path& file) {
  std::vector<Logged> out;
  std::ifstream in(file);
  Logged line;
  while (in >> line.protocol >> line.connection >> line.path >> line.status) out.push_back(line);
  return out;
}

// nginx writes a request's line once the request is done, which may be a
// moment after the client has its answer.
std::vector<Logged> read_log(const fs::path& file, std::size_t lines) {
  for (int i = 0; i < 100; ++i) {
    auto logged = read_log(file);
    if (logged.size() >= lines) return logged;
    std::this_thread::sleep_for(50ms);
  }
  return read_log(file);
}

class DohPeersTest : public ::testing::Test {
 protected:
  // On a strand of a pool that outlives the lookups: a resolver's HTTP/2
  // connection runs there between them.
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(asio::make_strand(pool_), std::move(task), asio::use_future);
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return future.get();
  }

  void SetUp() override {
    const auto& ca = http::test::system_test_ca();
    if (!ca) GTEST_SKIP() << ca.error();
    unbound_ = std::make_unique<engine::test_support::UnboundPeer>(engine::test_support::UnboundOptions{
        {"secure.test. 60 IN A 203.0.113.50", "secure.test. 60 IN AAAA 2001:db8::50"}, false, true, &pki_});
    if (auto why = unbound_->start(); !why.empty()) GTEST_SKIP() << why;
    unbound_ca_ = scratch_.path() / "unbound-ca.pem";
    pki_.write_ca(unbound_ca_.string());
    for (const bool http2 : {true, false}) {
      auto front = start_front(http2 ? "h2" : "h1", *ca, http2);
      if (!front) GTEST_SKIP() << front.error();
      (http2 ? h2_ : h1_) = std::move(*front);
    }
  }

  // nginx before unbound, with the locations the tests name.
  std::expected<std::unique_ptr<engine::test_support::Nginx>, std::string> start_front(
      const std::string& name, const engine::test_support::TestCertificates& certificates, bool http2) {
    auto front = std::make_unique<engine::test_support::Nginx>(scratch_.path() / name, certificates);
    front->add_http_block_config("log_format doh '$server_protocol $connection $uri $status';");
    front->add_https_config(
        "  access_log " + log_of(name).string() + " doh;\n" +
            "  location = /dns-query { grpc_pass grpcs://127.0.0.1:" + std::to_string(unbound_->https_port()) +
            "; grpc_ssl_verify on; grpc_ssl_name test.vexo.local; grpc_ssl_trusted_certificate " +
            unbound_ca_.string() + "; }\n" +
            "  location = /forbidden/dns-query { return 403; }\n"
            "  location = /moved/dns-query { return 301 /dns-query; }\n"
            "  location = /closed/dns-query { return 444; }\n"
            "  location = /garbage/dns-query { default_type application/dns-message; return 200 'no DNS message'; }",
        http2);
    if (auto started = front->start(); !started) return std::unexpected(started.error());
    return front;
  }

  fs::path log_of(const std::string& name) const { return scratch_.path() / (name + "-access.log"); }

  // The front's endpoints trust the system store (the test CA is in it);
  // unbound's own certificate comes from the PKI of the test.
  DohOptions options(std::vector<std::string> endpoints, engine::tls::TrustedRootsPtr roots = nullptr) const {
    DohOptions out;
    out.endpoints = std::move(endpoints);
    out.limit = 10s;
    out.roots = std::move(roots);
    return out;
  }

  engine::tls::TrustedRootsPtr unbound_roots() const {
    auto roots = engine::tls::TrustedRoots::from_pem_file(unbound_ca_.string());
    EXPECT_TRUE(roots.has_value());
    return roots ? *roots : nullptr;
  }

  LookupResult query(const std::string& endpoint, std::chrono::nanoseconds limit = 10s,
                     engine::tls::TrustedRootsPtr roots = nullptr) {
    auto client = build_doh_http_client(limit, std::move(roots));
    EXPECT_TRUE(client.has_value());
    auto q = make_query("secure.test", Family::V4, 0);
    return run(doh_query(*client, endpoint, *q, limit));
  }

  asio::thread_pool pool_{2};
  engine::proxy::transport::testing::TestPki pki_;
  engine::test_support::ScratchDir scratch_{"doh-peers"};
  fs::path unbound_ca_;
  std::unique_ptr<engine::test_support::UnboundPeer> unbound_;
  std::unique_ptr<engine::test_support::Nginx> h2_;
  std::unique_ptr<engine::test_support::Nginx> h1_;
};

// HTTP/2 where the front offers it, with one connection for every lookup
// of the resolver; HTTP/1.1 where it does not.
TEST_F(DohPeersTest, Http2WhereOfferedAndHttp11Otherwise) {
  struct Case {
    std::string front;
    const engine::test_support::Nginx* nginx;
    std::string protocol;
  };
  for (const Case& c : {Case{"h2", h2_.get(), "HTTP/2.0"}, Case{"h1", h1_.get(), "HTTP/1.1"}}) {
    SCOPED_TRACE(c.front);
    DohResolver resolver(options({c.nginx->https("dns-query")}));
    for (int i = 0; i < 3; ++i) {
      expect_result(run(resolver.resolve("secure.test", Family::V4)), ips({"203.0.113.50"}),
                    unbound_->log() + c.nginx->error_log());
    }
    expect_result(run(resolver.resolve("secure.test", Family::V6)), ips({"2001:db8::50"}), "AAAA");
    const auto logged = read_log(log_of(c.front), 4);
    ASSERT_EQ(logged.size(), 4u);
    std::set<std::string> connections;
    for (const auto& line : logged) {
      EXPECT_EQ(line.protocol, c.protocol);
      EXPECT_EQ(line.status, "200");
      connections.insert(line.connection);
    }
    // The HTTP/2 connection is the resolver's for all its lookups; over
    // HTTP/1.1 each request has a connection of its own.
    EXPECT_EQ(connections.size(), c.protocol == "HTTP/2.0" ? 1u : 4u);
  }
}

// unbound itself takes nothing but HTTP/2.
TEST_F(DohPeersTest, UnboundStraightOverHttp2) {
  const std::string endpoint = "https://127.0.0.1:" + std::to_string(unbound_->https_port()) + "/dns-query";
  DohResolver resolver(options({endpoint}, unbound_roots()));
  expect_result(run(resolver.resolve("secure.test", Family::V4)), ips({"203.0.113.50"}), unbound_->log());
  expect_result(run(resolver.resolve("secure.test", Family::V6)), ips({"2001:db8::50"}), "AAAA");
}

// Each failure kind from a server that fails that way, over both protocols
// where the failure is the server's answer.
TEST_F(DohPeersTest, EachFailureKindFromAServerThatFailsSo) {
  engine::test_support::RefusingLoopbackPort refusing;
  ASSERT_NE(refusing.port(), 0);
  std::uint16_t silent_port = 0;
  const int silent = engine::test_support::loopback_listener(silent_port, 8);  // never accepts, never speaks
  ASSERT_GE(silent, 0);
  auto other = http::test::other_name_certificate(scratch_.path() / "other");
  ASSERT_TRUE(other.has_value()) << other.error();
  engine::test_support::Nginx wrong(scratch_.path() / "wrong", *other);
  ASSERT_TRUE(wrong.start().has_value());

  struct Case {
    std::string label;
    std::string endpoint;
    DohFailure want;
    std::chrono::nanoseconds limit = 10s;
  };
  std::vector<Case> cases = {
      {"the TLS handshake never ends",
       "https://127.0.0.1:" + std::to_string(silent_port) + "/dns-query",
       {DohFailureKind::TimedOut},
       500ms},
      {"a certificate not for the address", wrong.https("dns-query"), {DohFailureKind::TlsFailed}},
      {"a refused connection",
       "https://127.0.0.1:" + std::to_string(refusing.port()) + "/dns-query",
       {DohFailureKind::ConnectFailed}},
  };
  for (const auto* front : {h2_.get(), h1_.get()}) {
    const std::string over = front == h2_.get() ? " over HTTP/2" : " over HTTP/1.1";
    cases.push_back({"status 403" + over, front->https("forbidden/dns-query"), {DohFailureKind::HttpStatus, 403}});
    cases.push_back({"a redirect" + over, front->https("moved/dns-query"), {DohFailureKind::HttpStatus, 301}});
    cases.push_back({"no answer at all" + over, front->https("closed/dns-query"), {DohFailureKind::OtherFailure}});
    cases.push_back(
        {"a body that is no DNS message" + over, front->https("garbage/dns-query"), {DohFailureKind::BadAnswer}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = query(c.endpoint, c.limit);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(doh_failure_of(got.error()), std::optional<DohFailure>(c.want)) << got.error().text;
  }
  ::close(silent);

  // A redirect is not followed: each front saw its four requests only.
  for (const std::string name : {"h2", "h1"}) {
    const auto logged = read_log(log_of(name), 4);
    EXPECT_EQ(logged.size(), 4u) << name;
    for (const auto& line : logged) EXPECT_NE(line.path, "/dns-query") << name;
  }
}

// A body past the cap is a bad answer too, over HTTP/1.1 (the test server)
// as over HTTP/2 (unbound cannot make one).
TEST_F(DohPeersTest, AnOverLongBodyIsABadAnswer) {
  const auto& ca = http::test::system_test_ca();
  fs::create_directories(scratch_.path() / "py");
  test::DohServer server(scratch_.path() / "py", *ca);
  if (auto started = server.start(); !started) GTEST_SKIP() << started.error();
  auto client = build_doh_http_client(10s);
  ASSERT_TRUE(client.has_value());
  auto q = make_query("large.test", Family::V4, 0);
  auto got = run(doh_query(*client, server.endpoint("a"), *q, 10s));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, LookupErrorKind::TooLarge);
  EXPECT_EQ(doh_failure_of(got.error()), std::optional<DohFailure>(DohFailure{DohFailureKind::BadAnswer}));
}

TEST(ClassifyDohHttpError, TakesTheFirstCheckThatHolds) {
  using Step = DohHttpError::Step;
  struct Case {
    std::string label;
    DohHttpError error;
    DohFailureKind want;
  };
  auto error = [](Step step, bool timed_out, bool tls) {
    DohHttpError e;
    e.step = step;
    e.timed_out = timed_out;
    e.tls_library = tls;
    return e;
  };
  const std::vector<Case> cases = {
      {"a time-out while connecting", error(Step::Connect, true, false), DohFailureKind::TimedOut},
      {"a time-out beats TLS", error(Step::Tls, true, true), DohFailureKind::TimedOut},
      {"a refused certificate while connecting", error(Step::Tls, false, true), DohFailureKind::TlsFailed},
      {"a broken record in the body", error(Step::Body, false, true), DohFailureKind::TlsFailed},
      {"a refused connection", error(Step::Connect, false, false), DohFailureKind::ConnectFailed},
      {"the socket lost in the handshake", error(Step::Tls, false, false), DohFailureKind::ConnectFailed},
      {"a body cut short", error(Step::Body, false, false), DohFailureKind::BadAnswer},
      {"no answer head", error(Step::Head, false, false), DohFailureKind::OtherFailure},
      {"the request not written", error(Step::Send, false, false), DohFailureKind::OtherFailure},
      {"no request to make", error(Step::Request, false, false), DohFailureKind::OtherFailure},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_doh_http_error(c.error).kind, c.want) << c.label;
  // The codes are the kinds' own.
  const std::pair<DohFailureKind, int> codes[] = {{DohFailureKind::TimedOut, 1},      {DohFailureKind::TlsFailed, 2},
                                                  {DohFailureKind::ConnectFailed, 3}, {DohFailureKind::HttpStatus, 4},
                                                  {DohFailureKind::OtherFailure, 5},  {DohFailureKind::BadAnswer, 6}};
  for (const auto& [kind, code] : codes) EXPECT_EQ(DohFailure{kind}.code(), code) << doh_failure_name(kind);
}

}  // namespace
}  // namespace vexo::core::doh
