// The HTTP upgrade layer: the request text, the response reader's rules and
// cap, the bytes that come with the response, and nginx as a real server
// in front of a raw 101 peer of ours.

#include "engine/proxy/transport/httpupgrade/httpupgrade.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/proxy/transport/httpupgrade/httpupgrade_opts.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/fuzz_support.hpp"
#include "engine/testing/nginx_peer.hpp"

namespace vexo::engine::proxy::transport::httpupgrade {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using session::IoErrorKind;
using stream::ProxyStream;

HttpUpgradeOptions options(std::string path, std::string host, std::map<std::string, std::string> headers = {}) {
  HttpUpgradeOptions o;
  o.server = "server.example";
  o.path = std::move(path);
  o.host = std::move(host);
  o.headers = std::move(headers);
  o.port = 443;
  return o;
}

TEST(HttpUpgradeRequest, Text) {
  const struct {
    const char* what;
    HttpUpgradeOptions options;
    std::string text;
  } cases[] = {
      {"path, host and a header", options("/up", "cdn.example", {{"User-Agent", "vexo"}}),
       "GET /up HTTP/1.1\r\nHost: cdn.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "User-Agent: vexo\r\n\r\n"},
      {"an empty path asks for /", options("", "h.example"),
       "GET / HTTP/1.1\r\nHost: h.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"},
      {"a configured Host, Connection or Upgrade is not sent again",
       options("/", "h.example",
               {{"Host", "other.example"}, {"CONNECTION", "close"}, {"upgrade", "h2c"}, {"X-A", "1"}}),
       "GET / HTTP/1.1\r\nHost: h.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nX-A: 1\r\n\r\n"},
      {"an IPv6 literal host in brackets", options("/u", "2001:db8::2"),
       "GET /u HTTP/1.1\r\nHost: [2001:db8::2]\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"},
      {"a host with its port stays as it is", options("/u", "h.example:8443"),
       "GET /u HTTP/1.1\r\nHost: h.example:8443\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto text = build_http_upgrade_request(c.options);
    ASSERT_TRUE(text) << c.what << ": " << text.error().message();
    EXPECT_EQ(*text, c.text) << c.what;
  }
}

TEST(HttpUpgradeRequest, RefusesWhatCannotGoIntoARequest) {
  const struct {
    const char* what;
    HttpUpgradeOptions options;
    std::string message;
  } cases[] = {
      {"CR LF in a value", options("/", "h", {{"X-A", "1\r\nInjected: 1"}}),
       "httpupgrade: invalid value of header \"X-A\""},
      {"CR LF in a name", options("/", "h", {{"X-A\r\n", "1"}}), "httpupgrade: invalid header name \"X-A\\r\\n\""},
      {"a colon in a name", options("/", "h", {{"X:A", "1"}}), "httpupgrade: invalid header name \"X:A\""},
      {"CR LF in a skipped Host value", options("/", "h", {{"Host", "a\r\nb"}}),
       "httpupgrade: invalid value of header \"Host\""},
      {"CR LF in the host", options("/", "h\r\nX: 1"), "httpupgrade: invalid host \"h\\r\\nX: 1\""},
      {"a space in the path", options("/a b", "h"), "httpupgrade: invalid path \"/a b\""},
  };
  for (const auto& c : cases) {
    auto text = build_http_upgrade_request(c.options);
    ASSERT_FALSE(text) << c.what;
    EXPECT_EQ(text.error().kind(), IoErrorKind::InvalidInput) << c.what;
    EXPECT_EQ(text.error().message(), c.message) << c.what;
  }
}

TEST(HttpUpgradeOpts, ReadAndBuild) {
  auto yaml = [](std::string_view text) { return schema::parse_yaml(text).value(); };
  auto record = read_http_upgrade_opt(yaml("path: /u\nhost: h.example\nheaders: {A: b}"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->host, "h.example");
  EXPECT_EQ(read_http_upgrade_opt(yaml("{}")).value(), HttpUpgradeOpt{});
  EXPECT_FALSE(read_http_upgrade_opt(yaml("[/u, h]")));

  HttpUpgradeOptions want;
  want.server = "server.example";
  want.path = "/u";
  want.host = "h.example";
  want.headers = {{"A", "b"}};
  want.port = 8080;
  EXPECT_EQ(build_http_upgrade_options(*record, "server.example", 8080), want);

  // Without a path "/"; an empty one stays empty; without a host the server.
  const auto bare = build_http_upgrade_options(HttpUpgradeOpt{}, "server.example", 80);
  EXPECT_EQ(bare.path, "/");
  EXPECT_EQ(bare.host, "server.example");
  EXPECT_TRUE(bare.headers.empty());
  HttpUpgradeOpt empty_path;
  empty_path.path = "";
  EXPECT_EQ(build_http_upgrade_options(empty_path, "s", 80).path, "");
}

// The reader over a server that sends `response` in pieces of `cut` bytes
// (0: at once) and then ends: the bytes after the head, or the error's kind
// and text.
std::string read_response(std::string response, std::uint8_t cut = 0) {
  asio::io_context io;
  auto peer = fuzz_support::scripted_stream(io, fuzz_support::Bytes(response.begin(), response.end()),
                                            fuzz_support::Bytes{cut});
  return test_support::run(io, [&]() -> asio::awaitable<std::string> {
    auto read = co_await read_http_upgrade_response(*peer);
    if (read) co_return "ok: " + std::string(read->begin(), read->end());
    const char* kind = read.error().kind() == IoErrorKind::UnexpectedEof ? "UnexpectedEof: "
                       : read.error().kind() == IoErrorKind::InvalidData ? "InvalidData: "
                                                                         : "other: ";
    co_return kind + read.error().message();
  }());
}

TEST(HttpUpgradeResponse, Rules) {
  const std::string missing = "InvalidData: httpupgrade: response missing Connection: upgrade or Upgrade: websocket";
  const struct {
    const char* what;
    std::string response;
    std::uint8_t cut;
    std::string want;
  } cases[] = {
      {"keep-alive, Upgrade and WebSocket",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n\r\n", 0, "ok: "},
      {"HTTP/1.0, odd spacing and case, one byte a read",
       "HTTP/1.0 101 OK\r\nupgrade:  websocket \r\nCONNECTION:Upgrade\r\nX: y\r\n\r\n", 1, "ok: "},
      {"101 and data in one packet",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\nfirst bytes", 0,
       "ok: first bytes"},
      {"upgrade to websocket and h2c",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket, h2c\r\n\r\n", 0, missing},
      {"no Connection header", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", 0, missing},
      {"not a 101", "HTTP/1.1 200 OK\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n", 0,
       "InvalidData: httpupgrade: expected `101 Switching Protocols`, got: HTTP/1.1 200 OK"},
      {"a longer code", "HTTP/1.1 1010 Odd\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n", 0,
       "InvalidData: httpupgrade: expected `101 Switching Protocols`, got: HTTP/1.1 1010 Odd"},
      {"control bytes of the status line are shown escaped", "HTTP/1.1 500 \x1b[31mred\r\n\r\n", 0,
       "InvalidData: httpupgrade: expected `101 Switching Protocols`, got: HTTP/1.1 500 \\x1b[31mred"},
      {"an empty first line", "\r\n\r\n", 0, "InvalidData: httpupgrade: empty response"},
      {"not UTF-8", "HTTP/1.1 101 \xff\r\n\r\n", 0, "InvalidData: httpupgrade: response not utf-8"},
      {"early end", "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n", 7,
       "UnexpectedEof: httpupgrade: server closed connection during handshake"},
      {"nothing at all", "", 0, "UnexpectedEof: httpupgrade: server closed connection during handshake"},
      {"headers that never end", "HTTP/1.1 101 Switching Protocols\r\nX-Pad: " + std::string(9000, 'a'), 0,
       "InvalidData: httpupgrade: response headers exceed 8 KB"},
      {"a head just under the cap",
       "HTTP/1.1 101 S\r\nConnection: upgrade\r\nUpgrade: websocket\r\nX: " + std::string(8100, 'a') + "\r\n\r\n", 0,
       "ok: "},
  };
  for (const auto& c : cases) EXPECT_EQ(read_response(c.response, c.cut), c.want) << c.what;
}

// A server whose head never ends: it has a byte for every read, and
// counts what it was asked for.
class EndlessHead final : public ProxyStream {
 public:
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    largest_ask = std::max(largest_ask, buf.size());
    std::fill(buf.begin(), buf.end(), 'a');
    handed_out += buf.size();
    co_return buf.size();
  }
  asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t>) override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  std::size_t largest_ask = 0;
  std::size_t handed_out = 0;
};

TEST(HttpUpgradeResponse, TheCapBoundsWhatIsRead) {
  EndlessHead server;
  auto read = test_support::run([&]() -> asio::awaitable<IoResult<std::vector<std::uint8_t>>> {
    co_return co_await read_http_upgrade_response(server);
  }());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "httpupgrade: response headers exceed 8 KB");
  EXPECT_EQ(server.largest_ask, kReadStep);
  EXPECT_GT(server.handed_out, kMaxResponseHead);
  EXPECT_LE(server.handed_out, kMaxResponseHead + kReadStep);
}

// Reads the request, answers 101 with 100 bytes in the same write, then
// echoes one read.
asio::awaitable<void> upgrade_peer(std::shared_ptr<ProxyStream> server, std::string& request, bool& done) {
  std::array<std::uint8_t, 1024> buf{};
  while (request.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await server->read_some(buf);
    if (!n || *n == 0) break;
    request.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n" +
                             std::string(100, 'x');
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
  (void)co_await server->write(bytes);
  auto n = co_await server->read_some(buf);
  if (n && *n > 0) (void)co_await server->write(std::span<const std::uint8_t>(buf.data(), *n));
  done = true;
}

TEST(HttpUpgradeStream, LeftoverFirstThenTheStreamBelow) {
  asio::io_context io;
  std::string request;
  bool peer_done = false;
  auto got = test_support::run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    auto [near, far] = stream::make_memory_stream_pair(co_await asio::this_coro::executor);
    asio::co_spawn(co_await asio::this_coro::executor,
                   upgrade_peer(std::shared_ptr<ProxyStream>(std::move(far)), request, peer_done), asio::detached);
    const auto o = options("/up", "h.example");
    auto connect = httpupgrade_connect(o, std::move(near));
    auto up = co_await std::move(connect);
    if (!up) co_return std::vector<std::string>{up.error().message()};
    std::vector<std::string> out;
    out.push_back(dynamic_cast<HttpUpgradeStream*>(up->get()) ? "leftover stream" : "plain stream");
    out.push_back(std::to_string((*up)->buffered_bytes()));
    std::array<std::uint8_t, 64> buf{};
    std::size_t first = 0;
    while (first < 100) {
      auto n = co_await (*up)->read_some(buf);
      if (!n || *n == 0) break;
      first += *n;
    }
    out.push_back(std::to_string(first));
    const std::string ping = "ping";
    (void)co_await (*up)->write(std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()));
    auto n = co_await (*up)->read_some(buf);
    out.push_back(n ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)) : n.error().message());
    while (!peer_done) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"leftover stream", "100", "100", "ping"}));
  EXPECT_EQ(request, "GET /up HTTP/1.1\r\nHost: h.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
}

// A raw upgrade peer: answers a request with 101 and then echoes.
class RawUpgradePeer {
 public:
  explicit RawUpgradePeer(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const std::string& request() const { return request_; }

 private:
  asio::awaitable<void> serve() {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string in;
    auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n",
                                                    asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    request_ = in.substr(0, n);
    in.erase(0, n);
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    std::array<char, 4096> buf{};
    for (;;) {
      auto [e, got] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (e) co_return;
      auto [we, wrote] = co_await asio::async_write(socket, asio::buffer(buf.data(), got),
                                                    asio::as_tuple(asio::use_awaitable));
      if (we) co_return;
    }
  }

  tcp::acceptor acceptor_;
  std::string request_;
};

asio::awaitable<IoResult<ProxyStreamPtr>> dial_and_upgrade(std::uint16_t port, std::string path) {
  const session::SocketAddr address(asio::ip::make_address("127.0.0.1"), port);
  auto dial = stream::connect_tcp_stream(address);
  auto tcp = co_await std::move(dial);
  if (!tcp) co_return std::unexpected(std::move(tcp.error()));
  auto connect = httpupgrade_connect(options(std::move(path), "127.0.0.1"), std::move(*tcp));
  co_return co_await std::move(connect);
}

TEST(HttpUpgradeNginx, AMissingPathAndAProxiedUpgrade) {
  test_support::ScratchDir dir("httpupgrade-nginx");
  asio::io_context io;
  RawUpgradePeer peer(io);
  test_support::Nginx nginx(dir.path());
  nginx.add_http_config("  location /up { proxy_pass http://127.0.0.1:" + std::to_string(peer.port()) +
                        "; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;"
                        " proxy_set_header Connection \"upgrade\"; }");
  if (auto started = nginx.start(); !started) GTEST_SKIP() << started.error();

  auto missing = test_support::run(io, [&]() -> asio::awaitable<std::string> {
    auto dial = dial_and_upgrade(nginx.http_port(), "/missing");
    auto up = co_await std::move(dial);
    co_return up ? "upgraded" : up.error().message();
  }());
  EXPECT_EQ(missing, "httpupgrade: expected `101 Switching Protocols`, got: HTTP/1.1 404 Not Found");

  auto echoed = test_support::run(io, [&]() -> asio::awaitable<std::string> {
    auto dial = dial_and_upgrade(nginx.http_port(), "/up");
    auto up = co_await std::move(dial);
    if (!up) co_return up.error().message();
    const std::string hello = "hello through nginx";
    auto wrote = co_await (*up)->write(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
    if (!wrote) co_return wrote.error().message();
    std::string back;
    std::array<std::uint8_t, 256> buf{};
    while (back.size() < hello.size()) {
      auto n = co_await (*up)->read_some(buf);
      if (!n || *n == 0) break;
      back.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return back;
  }());
  EXPECT_EQ(echoed, "hello through nginx");
  EXPECT_THAT(peer.request(), ::testing::StartsWith("GET /up HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace vexo::engine::proxy::transport::httpupgrade
