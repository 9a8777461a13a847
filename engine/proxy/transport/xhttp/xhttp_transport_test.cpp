// The XHTTP layer end to end: our XHTTP test server (h2c and TLS) relaying
// each session to a loopback TCP echo peer, reached through the carrier as
// an outbound would: stream-one unpooled and pooled, packet-up, the modes'
// fallbacks, the requests' paths, headers and padding, XMUX pool limits,
// and the errors of refusing and silent servers.

#include "engine/proxy/transport/xhttp/xhttp_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <regex>

#include "base/log/log.hpp"
#include "base/log/log_test_support.hpp"
#include "engine/proxy/transport/h2_pool/h2_pool.hpp"
#include "engine/proxy/transport/tls.hpp"
#include "engine/proxy/transport/tls_test_peer.hpp"
#include "engine/proxy/transport/xhttp/xhttp_test_server.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/echo_peers.hpp"

namespace vexo::engine::proxy::transport::xhttp {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using session::IoErrorKind;
using session::IoResult;
using test_support::run;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;
using Kind = XhttpTestServer::Kind;

Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + seed) % 251);
  return b;
}

const Bytes kMiB = pattern(1024 * 1024);

// Reads until `n` bytes came, the end or an error.
asio::awaitable<IoResult<Bytes>> read_n(stream::ProxyStream& s, std::size_t n) {
  Bytes got;
  Bytes buf(8192);
  while (got.size() < n) {
    auto r = co_await s.read_some(buf);
    if (!r) co_return std::unexpected(r.error());
    if (*r == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  co_return got;
}

// Writes `payload` while reading its echo, as a relay does.
asio::awaitable<IoResult<Bytes>> echo(stream::ProxyStream& s, const Bytes& payload) {
  auto writing = s.write(payload);
  auto reading = read_n(s, payload.size());
  auto both = std::move(writing) && std::move(reading);
  auto [wrote, got] = co_await std::move(both);
  if (!wrote) co_return std::unexpected(wrote.error());
  co_return got;
}

// A TLS server context for "test.vexo.local" that takes only ALPN "h2".
struct ServerTls {
  testing::TestPki pki;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ServerTls() {
    SSL_CTX_use_certificate(ctx, pki.server.get());
    SSL_CTX_use_PrivateKey(ctx, pki.server_key.get());
    testing::select_only_h2(ctx);
  }
  ~ServerTls() { SSL_CTX_free(ctx); }
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;
};

StreamTransportPtr client_tls() {
  TlsClientOptions options;
  options.server_name = "test.vexo.local";
  options.alpn = std::vector<std::string>{"h2"};
  options.skip_cert_verify = true;
  return make_tls_transport(std::move(options));
}

XhttpOptions options_of(XhttpOpt opt) {
  auto built = build_xhttp_options(opt);
  if (!built) throw std::runtime_error(built.error());
  return std::move(*built);
}

class XhttpEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    echo_port_ = test_support::start_tcp_peer(io_, /*echo=*/true, /*record=*/false).port;
    set_connection_pool_enabled(true);
  }
  void TearDown() override {
    if (server_) server_->stop();
    log::set_filter("info");
    set_connection_pool_enabled(true);
  }

  void serve(XhttpTestServerOptions options = {}) {
    if (options.base == "/") options.base = "/x/";
    options.target_port = echo_port_;
    server_ = XhttpTestServer::start(io_.get_executor(), std::move(options));
  }

  // A stream of `transport` through the carrier (its pool when it has one
  // and pooling is on), with TLS below when `tls`.
  asio::awaitable<IoResult<stream::ProxyStreamPtr>> open(const StreamTransportPtr& transport, bool tls = false) {
    auto carrying = transport_carrier(nullptr, nullptr, "127.0.0.1", server_->port(), nullptr,
                                      tls ? client_tls() : nullptr, transport, false);
    auto carried = co_await std::move(carrying);
    if (!carried) co_return std::unexpected(carried.error());
    co_return std::move(carried->stream);
  }

  IoResult<Bytes> round_trip(const StreamTransportPtr& transport, const Bytes& payload, bool tls = false) {
    return run(
        io_,
        [&]() -> asio::awaitable<IoResult<Bytes>> {
          auto opening = open(transport, tls);
          auto opened = co_await std::move(opening);
          if (!opened) co_return std::unexpected(opened.error());
          auto echoed = co_await echo(**opened, payload);
          auto down = co_await (*opened)->shutdown();
          if (!down) co_return std::unexpected(down.error());
          co_return echoed;
        }(),
        std::chrono::seconds(30));
  }

  // Runs what is left (background dials, ending tasks) until `done`, for
  // `limit` at most.
  void settle(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    for (auto i = 0 * limit.count(); i < limit.count() / 10 && !done(); ++i) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
    }
  }

  asio::io_context io_;
  std::uint16_t echo_port_ = 0;
  std::shared_ptr<XhttpTestServer> server_;
};

const std::vector<std::string> kHeaderOrder{"content-type",   "user-agent",     "accept",   "accept-language",
                                            "cache-control",  "pragma",         "priority", "sec-fetch-mode",
                                            "sec-fetch-dest", "sec-fetch-site", "dnt"};

std::vector<std::string> names_of(const std::vector<h2::Header>& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.name);
  return out;
}

TEST_F(XhttpEndToEnd, StreamOneCarriesAMebibyteBothWaysInEveryMode) {
  ServerTls tls;
  struct Case {
    const char* name;
    const char* mode;
    bool pooled;
    bool over_tls;
    const char* warn;  // the fallback WARN, or ""
  };
  const Case cases[] = {
      {"stream-one unpooled over TLS", "stream-one", false, true, ""},
      {"stream-one unpooled over h2c", "stream-one", false, false, ""},
      {"stream-one pooled over TLS", "stream-one", true, true, ""},
      {"auto", "auto", true, true, ""},
      {"stream-up", "stream-up", false, true,
       "xhttp mode stream-up is not yet implemented; falling back to stream-one. See BRIEF.md."},
      {"stream-down", "stream-down", false, false,
       "xhttp mode stream-down is not yet implemented; falling back to stream-one. See BRIEF.md."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XhttpTestServerOptions server_options;
    if (c.over_tls) server_options.tls = tls.ctx;
    serve(server_options);
    log::CaptureSink logs;
    set_connection_pool_enabled(c.pooled);
    auto transport = make_xhttp_transport(
        options_of(XhttpOpt{c.mode, "x", "front.example", std::nullopt, std::nullopt}));
    auto echoed = round_trip(transport, kMiB, c.over_tls);
    ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
    EXPECT_TRUE(*echoed == kMiB);

    const auto posts = server_->seen_of(Kind::StreamOne);
    ASSERT_EQ(posts.size(), 1u);
    const auto& post = *posts[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.authority, "front.example");
    EXPECT_EQ(post.path, "/x/");
    ASSERT_TRUE(post.padding.has_value());
    EXPECT_GE(*post.padding, 550u);
    EXPECT_LE(*post.padding, 1000u);
    EXPECT_EQ(names_of(post.headers), kHeaderOrder);
    EXPECT_EQ(post.body, kMiB.size());
    ASSERT_EQ(server_->connections().size(), 1u);
    EXPECT_EQ(server_->connections()[0].alpn, c.over_tls ? "h2" : "");
    if (*c.warn) {
      EXPECT_TRUE(logs.contains(c.warn));
    } else {
      EXPECT_EQ(log::testing::first_starting(logs, "xhttp mode"), std::nullopt);
    }
    if (transport->pooled()) transport->pooled()->close_idle();
    server_->stop();
    server_.reset();
  }
}

TEST_F(XhttpEndToEnd, UnpooledConnectionsSendTheUnpooledSettings) {
  serve();
  set_connection_pool_enabled(false);
  auto transport = make_xhttp_transport(options_of(XhttpOpt{"stream-one", "/x/", {}, {}, {}}));
  ASSERT_TRUE(round_trip(transport, pattern(100)).has_value());
  const auto& frames = server_->connections()[0].h2->frames();
  const auto& settings = server_->connections()[0].h2->client_settings();
  EXPECT_EQ(settings.at(NGHTTP2_SETTINGS_ENABLE_PUSH), 0u);
  EXPECT_EQ(settings.at(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE), 16777216u);
  const auto update = std::find_if(frames.begin(), frames.end(), [](const h2::H2TestServer::Frame& f) {
    return f.type == NGHTTP2_WINDOW_UPDATE && f.stream == 0;
  });
  ASSERT_NE(update, frames.end());
  EXPECT_EQ(update->value, 16777216u - 65535u);
}

TEST_F(XhttpEndToEnd, PacketUpCarriesAMebibyteWithNumberedPosts) {
  ServerTls tls;
  for (const bool over_tls : {true, false}) {
    SCOPED_TRACE(over_tls ? "TLS" : "h2c");
    XhttpTestServerOptions server_options;
    if (over_tls) server_options.tls = tls.ctx;
    serve(server_options);
    auto transport = make_xhttp_transport(options_of(XhttpOpt{"packet-up", "/x", {}, {}, {}}));
    EXPECT_EQ(transport->pooled(), nullptr);
    auto echoed = round_trip(transport, kMiB, over_tls);
    ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
    EXPECT_TRUE(*echoed == kMiB);

    const auto gets = server_->seen_of(Kind::Download);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0]->authority, "localhost");
    EXPECT_TRUE(std::regex_match(gets[0]->session,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    ASSERT_TRUE(gets[0]->padding.has_value());
    EXPECT_GE(*gets[0]->padding, 550u);
    EXPECT_LE(*gets[0]->padding, 1000u);
    EXPECT_TRUE(gets[0]->headers.empty());

    const auto posts = server_->seen_of(Kind::Upload);
    ASSERT_FALSE(posts.empty());
    std::size_t uploaded = 0;
    for (std::size_t i = 0; i < posts.size(); ++i) {
      EXPECT_EQ(posts[i]->seq, i);
      EXPECT_EQ(posts[i]->session, gets[0]->session);
      EXPECT_EQ(posts[i]->path, "/x/" + gets[0]->session + "/" + std::to_string(i));
      EXPECT_EQ(posts[i]->padding, std::nullopt) << "POSTs are padded only with x-padding-bytes";
      EXPECT_TRUE(posts[i]->headers.empty());
      EXPECT_EQ(posts[i]->connection, gets[0]->connection);
      uploaded += posts[i]->body;
    }
    EXPECT_EQ(uploaded, kMiB.size());
    server_->stop();
    server_.reset();
  }
}

TEST_F(XhttpEndToEnd, PacketUpPostPaddingTakesTheUpperHalfUntilAMillionBytes) {
  serve();
  auto transport = make_xhttp_transport(options_of(XhttpOpt{"packet-up", "/x/", {}, "100-1000", {}}));
  const Bytes payload = pattern(1500000);
  auto echoed = run(io_, [&]() -> asio::awaitable<IoResult<Bytes>> {
    auto opening = open(transport);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error());
    // Writes of 100 KB, each echoed before the next: several POSTs on
    // either side of the million.
    Bytes all;
    for (std::size_t at = 0; at < payload.size(); at += 100000) {
      const Bytes piece(payload.begin() + static_cast<std::ptrdiff_t>(at),
                        payload.begin() + static_cast<std::ptrdiff_t>(at + 100000));
      auto got = co_await echo(**opened, piece);
      if (!got) co_return got;
      all.insert(all.end(), got->begin(), got->end());
    }
    co_return all;
  }());
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_TRUE(*echoed == payload);
  const auto gets = server_->seen_of(Kind::Download);
  ASSERT_EQ(gets.size(), 1u);
  ASSERT_TRUE(gets[0]->padding.has_value());
  EXPECT_GE(*gets[0]->padding, 550u);
  std::size_t uploaded = 0;
  bool upper_seen = false, lower_seen = false;
  for (const auto* post : server_->seen_of(Kind::Upload)) {
    ASSERT_TRUE(post->padding.has_value());
    if (uploaded < 1000000) {
      upper_seen = true;
      EXPECT_GE(*post->padding, 550u) << "seq " << *post->seq;
      EXPECT_LE(*post->padding, 1000u);
    } else {
      lower_seen = true;
      EXPECT_GE(*post->padding, 100u) << "seq " << *post->seq;
      EXPECT_LE(*post->padding, 550u);
    }
    uploaded += post->body;
  }
  EXPECT_TRUE(upper_seen && lower_seen);
}

TEST_F(XhttpEndToEnd, PostAnswerBodiesAreReadAndTheirWindowGivenBack) {
  // 20 answers of 1 MiB each are more than the connection's 16 MiB window:
  // bodies left unread would stall the download.
  XhttpTestServerOptions server_options;
  server_options.upload_answer_body = 1024 * 1024;
  serve(server_options);
  auto transport = make_xhttp_transport(options_of(XhttpOpt{"packet-up", "/x/", {}, {}, {}}));
  auto echoed = run(io_, [&]() -> asio::awaitable<IoResult<Bytes>> {
    auto opening = open(transport);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error());
    for (int i = 0; i < 20; ++i) {
      auto got = co_await echo(**opened, pattern(1000, static_cast<std::uint8_t>(i)));
      if (!got) co_return got;
    }
    co_return co_await echo(**opened, kMiB);
  }());
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_TRUE(*echoed == kMiB);
  EXPECT_GE(server_->seen_of(Kind::Upload).size(), 21u);
}

// ---- XMUX

class XhttpXmuxPool : public XhttpEndToEnd {
 protected:
  std::optional<std::string> hold(const StreamTransportPtr& transport, int n) {
    return run(io_, [&]() -> asio::awaitable<std::optional<std::string>> {
      for (int i = 0; i < n; ++i) {
        auto opening = open(transport);
        auto opened = co_await std::move(opening);
        if (!opened) co_return opened.error().message();
        // The request is open on the server once a byte went both ways.
        auto got = co_await echo(**opened, pattern(10));
        if (!got) co_return got.error().message();
        held_.push_back(std::move(*opened));
      }
      co_return std::nullopt;
    }());
  }
  std::vector<stream::ProxyStreamPtr> held_;
};

TEST_F(XhttpXmuxPool, MaxConcurrencyCapsStreamsPerConnection) {
  serve();
  auto transport = make_xhttp_transport(
      options_of(XhttpOpt{"stream-one", "/x/", {}, {}, R"({"xmux": {"maxConcurrency": 2, "maxConnections": 0}})"}));
  ASSERT_EQ(hold(transport, 5), std::nullopt);
  const auto& connections = server_->connections();
  EXPECT_EQ(connections.size(), 3u);
  for (const auto& c : connections) EXPECT_LE(c.peak, 2u);
}

TEST_F(XhttpXmuxPool, MaxConnectionsDialsTowardsThreeConnections) {
  serve();
  // The default XMUX: maxConnections 3.
  auto transport = make_xhttp_transport(options_of(XhttpOpt{"auto", "/x/", {}, {}, {}}));
  // Each checkout that finds fewer than three usable connections starts a
  // background dial, unless one is pending.
  for (int i = 0; i < 10 && server_->connections().size() < 3; ++i) {
    ASSERT_TRUE(round_trip(transport, pattern(1000)).has_value());
    settle([] { return false; }, std::chrono::milliseconds(100));
  }
  EXPECT_EQ(server_->connections().size(), 3u);
  ASSERT_TRUE(round_trip(transport, pattern(1000)).has_value());
  settle([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(server_->connections().size(), 3u);
}

TEST_F(XhttpXmuxPool, StreamBudgetsRotateConnections) {
  serve();
  auto transport = make_xhttp_transport(options_of(
      XhttpOpt{"stream-one", "/x/", {}, {}, R"({"xmux": {"cMaxReuseTimes": "2-2", "maxConnections": "1"}})"}));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(round_trip(transport, pattern(1000)).has_value()) << i;
  const auto& connections = server_->connections();
  ASSERT_EQ(connections.size(), 3u);
  EXPECT_EQ(connections[0].streams, 2u);
  EXPECT_EQ(connections[1].streams, 2u);
  EXPECT_EQ(connections[2].streams, 1u);
}

TEST_F(XhttpXmuxPool, OneRequestPerConnectionMeansNoPool) {
  serve();
  auto transport = std::dynamic_pointer_cast<const XhttpTransport>(make_xhttp_transport(
      options_of(XhttpOpt{"stream-one", "/x/", {}, {}, R"({"xmux": {"hMaxRequestTimes": "1-2"}})"})));
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->pooled(), nullptr);
  auto refused = run(io_, [&]() -> asio::awaitable<IoResult<PooledStream>> {
    const PoolKey key;  // named (GCC 12)
    const PoolDial dial;
    co_return co_await transport->get(key, dial);
  }());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(refused.error().message(), "xhttp: this mode is not pooled");
  // Each stream then has its connection of its own.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(round_trip(transport, pattern(100)).has_value());
  EXPECT_EQ(server_->connections().size(), 2u);
}

// ---- errors

TEST_F(XhttpEndToEnd, RefusingServers) {
  struct Case {
    const char* name;
    const char* mode;
    bool pooled;
    XhttpTestServerOptions server;
    IoErrorKind kind;
    const char* text;
  };
  XhttpTestServerOptions refuse;
  refuse.stream_one_status = 403;
  XhttpTestServerOptions no_download;
  no_download.download_status = 404;
  const Case cases[] = {
      {"403 unpooled", "stream-one", false, refuse, IoErrorKind::InvalidData,
       R"(xhttp: server returned non-2xx status: 403 (headers: {"x-test": "refused"}))"},
      {"403 pooled, at the first read", "stream-one", true, refuse, IoErrorKind::ConnectionRefused,
       R"(xhttp: server returned non-2xx status: 403 (headers: {"x-test": "refused"}))"},
      {"GET 404", "packet-up", false, no_download, IoErrorKind::InvalidData, "xhttp packet-up: GET returned 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.server);
    set_connection_pool_enabled(c.pooled);
    auto transport = make_xhttp_transport(options_of(XhttpOpt{c.mode, "/x/", {}, {}, {}}));
    // A pooled stream learns the status at its first read.
    auto got = run(io_, [&]() -> asio::awaitable<IoResult<std::size_t>> {
      auto opening = open(transport);
      auto opened = co_await std::move(opening);
      if (!opened) co_return std::unexpected(opened.error());
      Bytes buf(10);
      co_return co_await (*opened)->read_some(buf);
    }());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.text);
    server_->stop();
    server_.reset();
  }
}

TEST_F(XhttpEndToEnd, PacketUpUploadFailuresEndTheUploader) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> failing, silent;
    IoErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"POST seq 3 answered 500", 3, std::nullopt, IoErrorKind::InvalidData,
       "xhttp packet-up: POST seq 3 returned 500"},
      {"POST seq 0 never answered", std::nullopt, 0, IoErrorKind::TimedOut,
       "xhttp packet-up: no response to POST seq 0 within 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XhttpTestServerOptions server_options;
    server_options.failing_post = c.failing;
    server_options.silent_post = c.silent;
    serve(server_options);
    auto options = options_of(XhttpOpt{"packet-up", "/x/", {}, {}, {}});
    options.timing.post_answer_limit = std::chrono::milliseconds(300);
    auto transport = make_xhttp_transport(std::move(options));
    auto outcome = run(io_, [&]() -> asio::awaitable<std::optional<session::IoError>> {
      auto opening = open(transport);
      auto opened = co_await std::move(opening);
      if (!opened) co_return opened.error();
      auto& s = **opened;
      // One POST per write: each echoed before the next.
      for (int i = 0; c.failing && i < 3; ++i) {
        auto got = co_await echo(s, pattern(100));
        EXPECT_TRUE(got.has_value());
      }
      auto last = co_await s.write(pattern(100));
      EXPECT_TRUE(last.has_value());
      // The uploader stops at the failing POST: writes fail from then on.
      session::IoResult<void> later{};
      for (int i = 0; i < 100 && later; ++i) {
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::use_awaitable);
        later = co_await s.write(pattern(10));
      }
      EXPECT_FALSE(later.has_value());
      if (!later) {
        EXPECT_EQ(later.error().kind(), IoErrorKind::BrokenPipe);
        EXPECT_EQ(later.error().message(), "packet-up upload closed");
      }
      auto down = co_await s.shutdown();
      if (down) co_return std::nullopt;
      co_return down.error();
    }());
    ASSERT_TRUE(outcome.has_value()) << "shutdown succeeded";
    EXPECT_EQ(outcome->kind(), c.kind);
    EXPECT_EQ(outcome->message(), c.text);
    server_->stop();
    server_.reset();
  }
}

TEST_F(XhttpEndToEnd, KeepalivePingsEndWithTheirConnection) {
  serve();
  set_connection_pool_enabled(false);
  log::set_filter("vexo_wg_core::xhttp=trace");
  log::CaptureSink logs;
  auto options = options_of(XhttpOpt{"stream-one", "/x/", {}, {}, {}});
  options.timing.ping_min_ms = 20;
  options.timing.ping_max_ms = 40;
  auto transport = make_xhttp_transport(std::move(options));
  run(io_, [&]() -> asio::awaitable<bool> {
    auto opening = open(transport);
    auto opened = co_await std::move(opening);
    EXPECT_TRUE(opened.has_value());
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await pause.async_wait(asio::use_awaitable);
    co_return true;
  }());
  // The stream went at the end of the task, and its connection with it.
  settle([&] { return log::testing::first_starting(logs, "xhttp: H2 PING task exited: ").has_value(); });
  const auto events = logs.events();
  const auto oks = std::count_if(events.begin(), events.end(), [](const log::Event& e) {
    return e.message.starts_with("xhttp: H2 PING/PONG ok, next in ") && e.message.ends_with("ms");
  });
  EXPECT_GE(oks, 3);
  EXPECT_TRUE(log::testing::first_starting(logs, "xhttp: H2 PING task exited: ").has_value());
  const auto& frames = server_->connections()[0].h2->frames();
  EXPECT_GE(std::count_if(frames.begin(), frames.end(),
                          [](const h2::H2TestServer::Frame& f) { return f.type == NGHTTP2_PING; }),
            3);
}

}  // namespace
}  // namespace vexo::engine::proxy::transport::xhttp
