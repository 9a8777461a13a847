// The h2 network layer: its options and record, the request it sends, its
// errors, and the H2Stream adapter's leftover over a scripted request.

#include "engine/proxy/transport/h2/h2_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <set>

#include "base/log/log.hpp"
#include "engine/proxy/transport/h2/h2_stream.hpp"
#include "engine/proxy/transport/h2/h2_test_server.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::transport::h2 {
namespace {

namespace asio = boost::asio;
using session::IoErrorKind;
using test_support::run;
using Bytes = std::vector<std::uint8_t>;

schema::YamlValue yaml(std::string_view text) {
  auto v = schema::parse_yaml(text);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message);
  return v ? std::move(*v) : schema::YamlValue();
}

TEST(H2Opt, ReadsBothFormsAndRefusesAHostText) {
  EXPECT_EQ(read_h2_opt(yaml("{}")).value(), H2Opt{});
  auto full = read_h2_opt(yaml("host: [a.example]\npath: /h2"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (H2Opt{std::vector<std::string>{"a.example"}, "/h2"}));
  auto list = read_h2_opt(yaml("[[a.example, b.example], null]"));
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->host->size(), 2u);
  auto text = read_h2_opt(yaml("host: a.example"));
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error().message, ::testing::HasSubstr("host: invalid type"));
}

TEST(H2Options, BuiltFromTheRecord) {
  struct Case {
    const char* name;
    H2Opt opt;
    std::vector<std::string> hosts;
    std::string path;  // empty: an error
  };
  const Case cases[] = {
      {"nothing given", H2Opt{}, {"fallback.example"}, "/"},
      {"an empty host list", H2Opt{std::vector<std::string>{}, std::nullopt}, {"fallback.example"}, "/"},
      {"hosts and a path",
       H2Opt{std::vector<std::string>{"a.example", "b.example"}, "/h2"},
       {"a.example", "b.example"},
       "/h2"},
      {"an empty path", H2Opt{std::nullopt, ""}, {"fallback.example"}, "/"},
      {"no leading slash", H2Opt{std::nullopt, "h2"}, {"fallback.example"}, "/h2"},
      {"path and query", H2Opt{std::nullopt, "/a/b?x=1&y=%20"}, {"fallback.example"}, "/a/b?x=1&y=%20"},
      {"a space", H2Opt{std::nullopt, "/a b"}, {}, ""},
      {"a bad escape", H2Opt{std::nullopt, "/a%zz"}, {}, ""},
  };
  for (const auto& c : cases) {
    auto built = build_h2_options(c.opt, "fallback.example");
    if (c.path.empty()) {
      EXPECT_FALSE(built.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(built.has_value()) << c.name << ": " << built.error();
    EXPECT_EQ(built->hosts, c.hosts) << c.name;
    EXPECT_EQ(built->path, c.path) << c.name;
    EXPECT_TRUE(built->headers.empty()) << c.name;
  }
}

// One h2 layer handshake against a test server over a memory pair; the
// server answers `status` and records the request.
struct Connected {
  session::IoResult<stream::ProxyStreamPtr> stream = std::unexpected(session::IoError::other("not run"));
  std::shared_ptr<H2TestServer> server;
};

asio::awaitable<Connected> connect_once(const H2Options& options, int status,
                                        std::function<void(H2TestServer&, H2TestServer::Request&)> answer = {}) {
  const auto ex = co_await asio::this_coro::executor;
  auto [near, far] = stream::make_memory_stream_pair(ex);
  Connected out;
  out.server = H2TestServer::create(ex, std::move(far));
  if (answer) {
    out.server->on_request = std::move(answer);
  } else {
    out.server->on_request = [status](H2TestServer& s, H2TestServer::Request& r) { s.respond(r.id, status); };
  }
  out.server->start();
  auto op = h2_connect(options, std::move(near));
  out.stream = co_await std::move(op);
  co_return out;
}

TEST(H2Transport, EachRequestTakesARandomHostAsItsAuthorityAndNoHostHeader) {
  H2Options options;
  options.hosts = {"one.example", "two.example", "three.example"};
  options.path = "/tunnel?x=1";
  options.headers = {{"Host", "ignored.example"}, {"X-Extra", "yes"}};
  std::multiset<std::string> seen;
  for (int i = 0; i < 60; ++i) {
    run([&]() -> asio::awaitable<void> {
      auto op = connect_once(options, 200);
      auto c = co_await std::move(op);
      CO_ASSERT_TRUE(c.stream.has_value());
      CO_ASSERT_EQ(c.server->requests().size(), 1u);
      const auto& r = c.server->requests().begin()->second;
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.scheme, "https");
      EXPECT_EQ(r.path, "/tunnel?x=1");
      EXPECT_EQ(r.header("host"), nullptr);
      CO_ASSERT_TRUE(r.header("x-extra") != nullptr);
      EXPECT_EQ(*r.header("x-extra"), "yes");
      seen.insert(r.authority);
    }());
  }
  for (const auto& host : seen) EXPECT_THAT(options.hosts, ::testing::Contains(host));
  // 60 draws miss one of three hosts with odds of about 1 in 10^10.
  for (const auto& host : options.hosts) EXPECT_GT(seen.count(host), 0u) << host;
}

TEST(H2Transport, AnyStatusIsAcceptedAndTheBodyFlowsBothWays) {
  run([]() -> asio::awaitable<void> {
    H2Options options;
    options.hosts = {"a.example"};
    std::int32_t id = 0;
    auto op = connect_once(options, 0, [&](H2TestServer& s, H2TestServer::Request& r) {
      id = r.id;
      s.respond(r.id, 404);
      s.send(r.id, test_support::text("from the server"), true);
    });
    auto c = co_await std::move(op);
    CO_ASSERT_TRUE(c.stream.has_value());
    auto& stream = **c.stream;
    const Bytes up = test_support::text("from the client");
    auto wrote = co_await stream.write(up);
    CO_ASSERT_TRUE(wrote.has_value());
    Bytes got;
    Bytes buf(4);
    for (;;) {
      auto n = co_await stream.read_some(buf);
      CO_ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(got, test_support::text("from the server"));
    co_await c.server->wait_until([&] { return c.server->request(id)->body.size() == up.size(); });
    EXPECT_EQ(c.server->request(id)->body, up);
  }());
}

TEST(H2Transport, FailuresAreIoErrors) {
  run([]() -> asio::awaitable<void> {
    H2Options options;
    options.hosts = {"a.example"};
    // Refused by GOAWAY: no I/O error under it, so "h2 io error".
    auto refused = connect_once(options, 0, [](H2TestServer& s, H2TestServer::Request&) { s.goaway(0, 0); });
    auto r = co_await std::move(refused);
    CO_ASSERT_FALSE(r.stream.has_value());
    EXPECT_EQ(r.stream.error(), session::IoError::other("h2 io error"));

    // A header the request cannot carry: no fault, an I/O error.
    options.headers = {{"bad header", "x"}};
    auto unbuildable = connect_once(options, 200);
    auto u = co_await std::move(unbuildable);
    CO_ASSERT_FALSE(u.stream.has_value());
    EXPECT_EQ(u.stream.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(u.stream.error().message(), "build req: invalid header name");
  }());
}

TEST(H2Transport, AConnectionEndingWithAnErrorIsLogged) {
  log::CaptureSink capture;
  run([]() -> asio::awaitable<void> {
    H2Options options;
    options.hosts = {"a.example"};
    auto op = connect_once(options, 200);
    auto c = co_await std::move(op);
    CO_ASSERT_TRUE(c.stream.has_value());
    c.server->goaway(NGHTTP2_INTERNAL_ERROR, -1, "going");
    c.server->close_after_output();
    Bytes buf(16);
    auto n = co_await (*c.stream)->read_some(buf);
    EXPECT_FALSE(n.has_value());
  }());
  EXPECT_TRUE(capture.contains("h2 error: GOAWAY INTERNAL_ERROR: going"));
}

TEST(H2Transport, ACancelledHandshakeLeavesNoConnectionBehind) {
  run([]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    auto [near, far] = stream::make_memory_stream_pair(ex);
    auto server = H2TestServer::create(ex, std::move(far));
    server->start();  // never answers the request
    H2Options options;
    options.hosts = {"a.example"};
    asio::steady_timer deadline(ex, std::chrono::milliseconds(50));
    auto handshake = h2_connect(options, std::move(near));
    auto expiry = deadline.async_wait(asio::use_awaitable);
    auto raced = std::move(handshake) || std::move(expiry);
    auto outcome = co_await std::move(raced);
    EXPECT_EQ(outcome.index(), 1u);
    // The connection below closed: the server read its end.
    co_await server->wait_until([&] { return server->ended(); });
    EXPECT_EQ(server->requests().size(), 1u);
  }());
}

// A request whose body is a list of chunks, counting the credit handed back.
class ScriptedRequest final : public H2RequestStream {
 public:
  std::deque<Bytes> chunks;
  std::vector<std::size_t> released;

  asio::awaitable<H2Result<ResponseHead>> response() override { co_return ResponseHead{200, {}}; }
  asio::awaitable<H2Result<std::optional<Bytes>>> next_data() override {
    if (chunks.empty()) co_return std::optional<Bytes>{};
    Bytes c = std::move(chunks.front());
    chunks.pop_front();
    co_return std::optional<Bytes>(std::move(c));
  }
  void release(std::size_t n) override { released.push_back(n); }
  asio::awaitable<H2Result<std::size_t>> send_some(std::span<const std::uint8_t> data) override {
    co_return data.size();
  }
  asio::awaitable<H2Result<void>> end_stream() override { co_return H2Result<void>{}; }
  asio::awaitable<H2Result<void>> reset(std::uint32_t) override { co_return H2Result<void>{}; }
};

TEST(H2Stream, AChunkLargerThanTheBufferIsDeliveredWithoutFurtherCredit) {
  run([]() -> asio::awaitable<void> {
    auto request = std::make_shared<ScriptedRequest>();
    Bytes chunk(10'000);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i);
    request->chunks = {chunk, Bytes{1, 2, 3}};
    H2Stream stream(request);
    Bytes got;
    Bytes buf(4096);
    std::vector<std::size_t> sizes;
    for (;;) {
      auto n = co_await stream.read_some(buf);
      CO_ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
      sizes.push_back(*n);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      if (got.size() == 4096) {
        // The whole chunk was credited when it was taken.
        EXPECT_EQ(request->released, std::vector<std::size_t>{10'000});
        EXPECT_EQ(stream.buffered_bytes(), 10'000u - 4096u);
      }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1808, 3}));
    EXPECT_EQ(request->released, (std::vector<std::size_t>{10'000, 3}));
    EXPECT_EQ(got.size(), 10'003u);
  }());
}

}  // namespace
}  // namespace vexo::engine::proxy::transport::h2
