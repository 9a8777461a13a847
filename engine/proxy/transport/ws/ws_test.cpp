// The WebSocket layer: the upgrade request, the handshake and the byte
// stream against our own Beast server on loopback, early data, and the
// failures a server can cause.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/evp.h>

#include "base/encoding/base64.hpp"
#include "engine/proxy/transport/ws/ws_request.hpp"
#include "engine/proxy/transport/ws/ws_test_support.hpp"
#include "engine/proxy/transport/ws/ws_transport.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/nginx_peer.hpp"

namespace vexo::engine::proxy::transport::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using session::IoErrorKind;
using std::chrono_literals::operator""ms;
using stream::ProxyStream;
using ::testing::HasSubstr;
using test::SeenRequest;
using test::ServerSocket;
using test::WsTestServer;
using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

WebSocketOptions options(std::string host, std::uint16_t port, std::string path = "/ws",
                         std::map<std::string, std::string> headers = {}) {
  WebSocketOptions o;
  o.host = std::move(host);
  o.port = port;
  o.path = std::move(path);
  o.headers = std::move(headers);
  return o;
}

const Headers kHandshake = {
    {"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", ""}};

Headers with_handshake(Headers tail) {
  Headers all = kHandshake;
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

TEST(WsRequest, OrderHostRulesAndBrackets) {
  const struct {
    const char* what;
    WebSocketOptions options;
    std::string uri;
    std::string target;
    Headers headers;
  } cases[] = {
      {"path and default Host", options("example.com", 443), "ws://example.com:443/ws", "/ws",
       with_handshake({{"Host", "example.com"}})},
      {"no path", options("example.com", 80, ""), "ws://example.com:80", "/",
       with_handshake({{"Host", "example.com"}})},
      {"a query without a path", options("example.com", 80, "?ed=2048"), "ws://example.com:80?ed=2048", "/?ed=2048",
       with_handshake({{"Host", "example.com"}})},
      {"an empty Host entry is skipped", options("example.com", 80, "/", {{"Host", ""}, {"X-A", "1"}}),
       "ws://example.com:80/", "/", with_handshake({{"X-A", "1"}, {"Host", "example.com"}})},
      {"a configured HOST is the only Host",
       options("1.2.3.4", 80, "/", {{"HOST", "cdn.example"}, {"User-Agent", "u"}}), "ws://1.2.3.4:80/", "/",
       with_handshake({{"HOST", "cdn.example"}, {"User-Agent", "u"}})},
      {"IPv6 literal", options("2001:db8::1", 8080), "ws://[2001:db8::1]:8080/ws", "/ws",
       with_handshake({{"Host", "[2001:db8::1]"}})},
      {"handshake headers are not sent twice",
       options("example.com", 80, "/", {{"connection", "close"}, {"Sec-WebSocket-Key", "x"}, {"Upgrade", "h2c"}}),
       "ws://example.com:80/", "/", with_handshake({{"Host", "example.com"}})},
  };
  for (const auto& c : cases) {
    auto request = build_upgrade_request(c.options);
    ASSERT_TRUE(request) << c.what << ": " << request.error().message();
    EXPECT_EQ(request->uri, c.uri) << c.what;
    EXPECT_EQ(request->target, c.target) << c.what;
    EXPECT_EQ(request->headers, c.headers) << c.what;
    EXPECT_FALSE(request->early_data) << c.what;
  }
}

TEST(WsRequest, EarlyDataHeaderComesLastWithItsPlaceholder) {
  auto o = options("example.com", 443);
  o.max_early_data = 2048;
  o.early_data_header = "Sec-WebSocket-Protocol";
  auto request = build_upgrade_request(o);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->headers.back(), Header("Sec-WebSocket-Protocol", "xxoo"));
  ASSERT_TRUE(request->early_data);
  EXPECT_EQ(*request->early_data, request->headers.size() - 1);

  const std::vector<std::uint8_t> bytes(100, 0xfb);
  set_early_data(*request, bytes);
  const std::string& value = request->headers.back().second;
  EXPECT_EQ(value.size(), 134u);
  EXPECT_EQ(value.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(encoding::base64_decode(value, encoding::Base64Alphabet::UrlSafe, encoding::Base64Padding::Optional),
            bytes);
}

TEST(WsRequest, RefusesWhatCannotGoIntoARequest) {
  auto early = [](std::string name) {
    auto o = options("example.com", 443);
    o.max_early_data = 10;
    o.early_data_header = std::move(name);
    return o;
  };
  const struct {
    const char* what;
    WebSocketOptions options;
    std::string message;
  } cases[] = {
      {"CR LF in a name", options("h", 1, "/", {{"X-A\r\nEvil", "1"}}), "ws: invalid header name \"X-A\\r\\nEvil\""},
      {"space in a name", options("h", 1, "/", {{"X A", "1"}}), "ws: invalid header name \"X A\""},
      {"empty name", options("h", 1, "/", {{"", "1"}}), "ws: invalid header name \"\""},
      {"CR LF in a value", options("h", 1, "/", {{"X-A", "1\r\nInjected: yes"}}),
       "ws: invalid value of header \"X-A\""},
      {"LF alone in a value", options("h", 1, "/", {{"X-A", "1\nx"}}), "ws: invalid value of header \"X-A\""},
      {"NUL in a Host value", options("h", 1, "/", {{"Host", std::string("a\0b", 3)}}),
       "ws: invalid value of header \"Host\""},
      {"space in the path", options("h", 1, "/a b"), "ws: invalid path \"/a b\""},
      {"CR LF in the host", options("h\r\nX: y", 1), "ws: invalid host \"h\\r\\nX: y\""},
      {"early data without a header name", early(""), "ws: max-early-data is 10 but the early-data header has no name"},
      {"early-data header name not a token", early("Sec WebSocket"), "ws: invalid header name \"Sec WebSocket\""},
  };
  for (const auto& c : cases) {
    auto request = build_upgrade_request(c.options);
    ASSERT_FALSE(request) << c.what;
    EXPECT_EQ(request.error().kind(), IoErrorKind::InvalidInput) << c.what;
    EXPECT_EQ(request.error().message(), c.message) << c.what;
  }
}

TEST(WsRequest, ARefusedRequestSendsNothing) {
  boost::asio::io_context io;
  auto result = test_support::run(io, [&]() -> asio::awaitable<std::pair<std::string, std::size_t>> {
    auto [near, far] = stream::make_memory_stream_pair(co_await asio::this_coro::executor);
    auto connect = websocket_connect(options("h", 1, "/", {{"X-A", "1\r\n"}}), std::move(near));
    auto connected = co_await std::move(connect);
    std::string error = connected ? std::string() : connected.error().message();
    // The near end went with the refusal: the far end reads its end at once.
    std::array<std::uint8_t, 16> buf{};
    auto got = co_await far->read_some(buf);
    co_return std::pair{error, got ? *got : 99};
  }());
  EXPECT_EQ(result.first, "ws: invalid value of header \"X-A\"");
  EXPECT_EQ(result.second, 0u);
}

// Dials the server and opens the layer over the connection.
asio::awaitable<IoResult<ProxyStreamPtr>> open(const WsTestServer& server, const WebSocketOptions& o,
                                               std::chrono::milliseconds early_deadline = kEarlyDataDeadline) {
  auto dial = stream::connect_tcp_stream(server.address());
  auto tcp = co_await std::move(dial);
  if (!tcp) co_return std::unexpected(std::move(tcp.error()));
  auto connect = websocket_connect(o, std::move(*tcp), early_deadline);
  co_return co_await std::move(connect);
}

asio::awaitable<IoResult<std::string>> read_text(ProxyStream& s) {
  std::array<std::uint8_t, 256> buf{};
  auto got = co_await s.read_some(buf);
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
}

asio::awaitable<IoResult<void>> write_text(ProxyStream& s, std::string_view text) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  co_return co_await s.write(bytes);
}

TEST(WsStream, HandshakeOnTheWireAndEcho) {
  boost::asio::io_context io;
  WsTestServer server(io);
  auto o = options("example.com", 443, "/ws", {{"User-Agent", "vexo"}});
  auto echoed = test_support::run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto ws = co_await open(server, o);
    if (!ws) co_return std::vector<std::string>{ws.error().message()};
    const std::string large(70000, 'z');
    for (std::string_view message :
         {std::string_view("hello"), std::string_view("second message"), std::string_view(large)}) {
      auto wrote = co_await write_text(**ws, message);
      if (!wrote) co_return std::vector<std::string>{wrote.error().message()};
      std::string back;
      while (back.size() < message.size()) {
        auto got = co_await read_text(**ws);
        if (!got || got->empty()) break;
        back += *got;
      }
      out.push_back(back == message ? "ok" : "differs");
    }
    co_return out;
  }());
  EXPECT_EQ(echoed, (std::vector<std::string>{"ok", "ok", "ok"}));
  ASSERT_EQ(server.requests().size(), 1u);
  const SeenRequest& seen = server.requests()[0];
  EXPECT_EQ(seen.request_line, "GET /ws HTTP/1.1");
  std::vector<std::string> names;
  for (const auto& [name, value] : seen.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key",
                                             "User-Agent", "Host"}));
  EXPECT_EQ(seen.header("Host"), "example.com");
  const auto key = encoding::base64_decode(seen.header("Sec-WebSocket-Key").value_or(""));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 16u);
}

// What the client read, one entry per read: the text, "<end>" for the end
// of the stream, or the error's kind and text.
asio::awaitable<std::vector<std::string>> reads(ProxyStream& s, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    auto got = co_await read_text(s);
    if (!got) {
      out.push_back(std::string(got.error().kind() == IoErrorKind::BrokenPipe ? "BrokenPipe: " : "") +
                    got.error().message());
      break;
    }
    out.push_back(got->empty() ? "<end>" : *got);
  }
  co_return out;
}

TEST(WsStream, WhatTheServerSends) {
  int pongs_seen = 0;
  const struct {
    const char* what;
    test::Script script;
    int reads;
    std::vector<std::string> want;
  } cases[] = {
      {"a ping mid-stream is answered and skipped",
       [&](ServerSocket& ws, const SeenRequest&) -> asio::awaitable<void> {
         co_await test::send_binary(ws, "a");
         const beast::websocket::ping_data nothing;
         co_await ws.async_ping(nothing, asio::use_awaitable);
         co_await test::send_binary(ws, "b");
         // The pong comes before the client's next message.
         int pongs = 0;
         ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
           if (kind == websocket::frame_type::pong) ++pongs;
         });
         auto message = co_await test::next_message(ws);
         pongs_seen = message == "ack" ? pongs : -1;
         co_await test::send_binary(ws, "c");
       },
       3,
       {"a", "b", "c"}},
      {"an empty message is skipped",
       [](ServerSocket& ws, const SeenRequest&) -> asio::awaitable<void> {
         co_await test::send_binary(ws, "");
         co_await test::send_binary(ws, "x");
         co_await test::next_message(ws);
       },
       1,
       {"x"}},
      {"a text message fails the read",
       [](ServerSocket& ws, const SeenRequest&) -> asio::awaitable<void> {
         co_await test::send_binary(ws, "a");
         co_await test::send_text(ws, "text");
         co_await test::next_message(ws);
       },
       2,
       {"a", "ws invalid message type"}},
      {"a close ends the stream, and it stays ended",
       [](ServerSocket& ws, const SeenRequest&) -> asio::awaitable<void> {
         co_await test::send_binary(ws, "a");
         co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
       },
       3,
       {"a", "<end>", "<end>"}},
      {"a broken connection is a broken pipe",
       [](ServerSocket& ws, const SeenRequest&) -> asio::awaitable<void> {
         co_await test::send_binary(ws, "a");
         beast::get_lowest_layer(ws).close();
       },
       2,
       {"a", "BrokenPipe: ws broken pipe"}},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    WsTestServer server(io, c.script);
    auto got = test_support::run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
      const auto o = options("example.com", 80);
      auto ws = co_await open(server, o);
      if (!ws) co_return std::vector<std::string>{ws.error().message()};
      std::vector<std::string> out;
      for (int i = 0; i < c.reads; ++i) {
        auto one = co_await reads(**ws, 1);
        out.insert(out.end(), one.begin(), one.end());
        // The ping case: tell the server the first two messages arrived.
        if (out.size() == 2 && out[1] == "b") (void)co_await write_text(**ws, "ack");
        if (out.back() != "<end>" && out.back().size() > 1) break;
      }
      co_return out;
    }());
    EXPECT_EQ(got, c.want) << c.what;
  }
  EXPECT_EQ(pongs_seen, 1);
}

TEST(WsStream, ShutdownClosesAndTheReadEnds) {
  boost::asio::io_context io;
  std::string server_saw;
  WsTestServer server(io, [&](ServerSocket& ws, const SeenRequest&) -> asio::awaitable<void> {
    server_saw = co_await test::next_message(ws);
    co_await test::send_binary(ws, "reply");
    // Beast answers the client's close inside this read.
    auto after = co_await test::next_message(ws);
    server_saw += after.empty() ? " then close" : " then " + after;
  });
  auto got = test_support::run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    const auto o = options("example.com", 80);
    auto ws = co_await open(server, o);
    if (!ws) co_return std::vector<std::string>{ws.error().message()};
    (void)co_await write_text(**ws, "request");
    auto reply = co_await reads(**ws, 1);
    auto shut = co_await (*ws)->shutdown();
    reply.push_back(shut ? "shut" : shut.error().message());
    auto after = co_await reads(**ws, 1);
    reply.insert(reply.end(), after.begin(), after.end());
    // The server's script ends once it has seen our side end.
    asio::steady_timer wait(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && server_saw.find(" then") == std::string::npos; ++i) {
      wait.expires_after(10ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
    co_return reply;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"reply", "shut", "<end>"}));
  EXPECT_EQ(server_saw, "request then close");
}

TEST(WsStream, ARefusedUpgradeIsAnInvalidResponse) {
  boost::asio::io_context io;
  WsTestServer server(io, test::echo, WsTestServer::Answer::Raw, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  auto error = test_support::run(io, [&]() -> asio::awaitable<std::optional<IoError>> {
    const auto o = options("example.com", 80);
    auto ws = co_await open(server, o);
    if (ws) co_return std::nullopt;
    co_return ws.error();
  }());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(error->message(), "invalid response");
}

WebSocketOptions early_options(std::uint32_t limit = 2048) {
  auto o = options("example.com", 80);
  o.max_early_data = limit;
  o.early_data_header = "Sec-WebSocket-Protocol";
  return o;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The server's side written byte for byte: the upgrade answer with frames
// right behind it in one write (a fragmented message with a ping inside,
// 16- and 64-bit lengths, an empty message, a close), sent in cuts of a
// given size. Answers what the client sent back, unmasked: one
// "<opcode>:<payload size>" per frame.
struct RawPlay {
  std::string body;  // the payload bytes the client should read
  std::vector<std::string> back;
};

std::string server_frame(std::uint8_t first, std::string_view payload) {
  std::string f(1, static_cast<char>(first));
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xffff) {
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int i = 0; i < 8; ++i)
      f += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (56 - 8 * i)) & 0xff);
  }
  return f + std::string(payload);
}

std::string accept_for(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  return encoding::base64_encode(std::span<const std::uint8_t>(digest, len));
}

asio::awaitable<std::vector<std::string>> play_raw(asio::ip::tcp::acceptor& acceptor, std::string frames,
                                                   std::size_t cut) {
  auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return std::vector<std::string>{"accept failed"};
  std::string in;
  auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n",
                                                  asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::vector<std::string>{"no request"};
  const std::size_t at = in.find("Sec-WebSocket-Key: ") + 19;
  const std::string key = in.substr(at, in.find("\r\n", at) - at);
  in.erase(0, n);
  const std::string all =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept_for(key) + "\r\n\r\n" + frames;
  for (std::size_t off = 0; off < all.size(); off += cut) {
    co_await asio::async_write(socket, asio::buffer(all.data() + off, std::min(cut, all.size() - off)),
                               asio::as_tuple(asio::use_awaitable));
  }
  // Everything the client sends until it ends its side.
  for (;;) {
    char chunk[4096];
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    in.append(chunk, got);
  }
  std::vector<std::string> frames_back;
  std::size_t pos = 0;
  while (pos + 6 <= in.size()) {
    const auto opcode = static_cast<std::uint8_t>(in[pos]) & 0x0f;
    std::uint64_t size = static_cast<std::uint8_t>(in[pos + 1]) & 0x7f;
    std::size_t head = 2;
    if (size == 126) {
      size = static_cast<std::uint8_t>(in[pos + 2]) << 8 | static_cast<std::uint8_t>(in[pos + 3]);
      head = 4;
    }
    frames_back.push_back(std::to_string(opcode) + ":" + std::to_string(size));
    pos += head + 4 + size;
  }
  co_return frames_back;
}

TEST(WsStream, FramesInAnyCutAndSeveralInOneRead) {
  const std::string large = pattern(70000);
  const std::string medium = pattern(300);
  const std::string frames = server_frame(0x02, "ab") + server_frame(0x89, "hi") + server_frame(0x80, "cd") +
                             server_frame(0x82, medium) + server_frame(0x82, "") + server_frame(0x82, large) +
                             server_frame(0x82, "e") + server_frame(0x88, "\x03\xe8");
  const std::string want = "abcd" + medium + large + "e";
  for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{1000}, std::size_t{1} << 20}) {
    boost::asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::vector<std::string> back;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { back = co_await play_raw(acceptor, frames, cut); }, asio::detached);
    const session::SocketAddr address(asio::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port());
    struct Seen {
      std::string body;
      std::string end;
      std::size_t first_read = 0;
    };
    auto seen = test_support::run(io, [&]() -> asio::awaitable<Seen> {
      Seen out;
      auto tcp = co_await stream::connect_tcp_stream(address);
      if (!tcp) co_return Seen{{}, tcp.error().message()};
      auto ws = co_await websocket_connect(options("example.com", 80), std::move(*tcp), kEarlyDataDeadline);
      if (!ws) co_return Seen{{}, ws.error().message()};
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto got = co_await (*ws)->read_some(buf);
        if (!got) co_return Seen{out.body, got.error().message(), out.first_read};
        if (*got == 0) break;
        if (out.body.empty()) out.first_read = *got;
        out.body.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
      }
      out.end = "<end>";
      // The server reads until our side ends, which the close's answer does.
      asio::steady_timer wait(co_await asio::this_coro::executor);
      for (int i = 0; i < 500 && back.empty(); ++i) {
        wait.expires_after(10ms);
        co_await wait.async_wait(asio::use_awaitable);
      }
      co_return out;
    }());
    EXPECT_EQ(seen.end, "<end>") << cut;
    EXPECT_TRUE(seen.body == want) << cut << ": " << seen.body.size() << " bytes of " << want.size();
    if (cut == std::size_t{1} << 20) {
      // Written at once, the first messages and the ping between them came
      // in one segment: one read hands out all their payload.
      EXPECT_GE(seen.first_read, 4 + medium.size()) << "one read per frame";
    }
    // The ping's pong, then the answer to the close.
    EXPECT_EQ(back, (std::vector<std::string>{"10:2", "8:2"})) << cut;
  }
}

TEST(WsEarlyData, TheFirstBytesTravelInTheHeader) {
  const struct {
    std::size_t first_write;
    std::size_t in_header;
    std::size_t header_chars;
  } cases[] = {{100, 100, 134}, {4000, 2048, 2731}, {4026, 2048, 2731}, {10, 10, 14}};
  for (const auto& c : cases) {
    boost::asio::io_context io;
    std::string after_upgrade;
    WsTestServer server(io, [&](ServerSocket& ws, const SeenRequest&) -> asio::awaitable<void> {
      after_upgrade = co_await test::next_message(ws);
    });
    const std::string data = pattern(c.first_write);
    auto sent = test_support::run(io, [&]() -> asio::awaitable<std::size_t> {
      const auto o = early_options();
      auto ws = co_await open(server, o);
      if (!ws) co_return 0;
      auto* early = dynamic_cast<WsEarlyDataStream*>(ws->get());
      if (early == nullptr || early->connected()) co_return 0;
      auto wrote = co_await write_text(**ws, data);
      if (!wrote) co_return 0;
      // The rest is a message of its own, or a later one marks the end.
      if (c.first_write <= c.in_header) (void)co_await write_text(**ws, "next");
      // Let the server read before the run ends.
      (void)co_await (*ws)->shutdown();
      co_return early->early_data_sent();
    }());
    EXPECT_EQ(sent, c.in_header) << c.first_write;
    ASSERT_EQ(server.requests().size(), 1u);
    const auto header = server.requests()[0].header("Sec-WebSocket-Protocol").value_or("");
    EXPECT_EQ(header.size(), c.header_chars) << c.first_write;
    const auto decoded = encoding::base64_decode(header, encoding::Base64Alphabet::UrlSafe,
                                                 encoding::Base64Padding::Optional);
    ASSERT_TRUE(decoded) << c.first_write;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), data.substr(0, c.in_header));
    EXPECT_EQ(after_upgrade, c.first_write > c.in_header ? data.substr(c.in_header) : "next");
  }
}

TEST(WsEarlyData, AReadBeforeTheFirstWriteWaitsForTheUpgrade) {
  boost::asio::io_context io;
  WsTestServer server(io, [](ServerSocket& ws, const SeenRequest&) -> asio::awaitable<void> {
    co_await test::send_binary(ws, "welcome");
    co_await test::next_message(ws);
  });
  auto got = test_support::run(io, [&]() -> asio::awaitable<std::string> {
    const auto o = early_options();
    auto ws = co_await open(server, o);
    if (!ws) co_return ws.error().message();
    std::shared_ptr<ProxyStream> shared(std::move(*ws));
    std::optional<std::string> read;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          auto r = co_await read_text(*shared);
          read = r ? *r : r.error().message();
        },
        asio::detached);
    // The read is parked now; the first write makes the upgrade.
    asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
    co_await pause.async_wait(asio::use_awaitable);
    const bool parked = !read.has_value();
    (void)co_await write_text(*shared, "hello");
    while (!read) {
      asio::steady_timer step(co_await asio::this_coro::executor, 1ms);
      co_await step.async_wait(asio::use_awaitable);
    }
    co_return (parked ? "parked, then " : "not parked, then ") + *read;
  }());
  EXPECT_EQ(got, "parked, then welcome");
}

// A relay parks its read before the first write; the part of that write
// beyond the header's share still goes out as the first message and its
// echo comes back to the parked read.
TEST(WsEarlyData, TheRestOfALargeFirstWriteReachesTheServerPastAParkedRead) {
  boost::asio::io_context io;
  WsTestServer server(io);
  const std::string data = pattern(4026);
  auto got = test_support::run(io, [&]() -> asio::awaitable<std::string> {
    const auto o = early_options();
    auto ws = co_await open(server, o);
    if (!ws) co_return ws.error().message();
    std::shared_ptr<ProxyStream> shared(std::move(*ws));
    std::string back;
    std::optional<std::string> ended;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          while (back.size() < data.size() - 2048) {
            auto r = co_await read_text(*shared);
            if (!r) {
              ended = r.error().message();
              co_return;
            }
            if (r->empty()) {
              ended = "<end>";
              co_return;
            }
            back += *r;
          }
          ended = "read";
        },
        asio::detached);
    asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
    co_await pause.async_wait(asio::use_awaitable);
    auto wrote = co_await write_text(*shared, data);
    if (!wrote) co_return "write: " + wrote.error().message();
    while (!ended) {
      asio::steady_timer step(co_await asio::this_coro::executor, 1ms);
      co_await step.async_wait(asio::use_awaitable);
    }
    if (*ended != "read") co_return *ended;
    co_return back == data.substr(2048) ? "echoed" : "differs";
  }());
  EXPECT_EQ(got, "echoed");
}

// A parked read, the first write, a flush and a shutdown of an early-data
// stream whose upgrade fails: each answer's kind and text.
std::vector<std::string> failed_upgrade(WsTestServer& server, boost::asio::io_context& io,
                                        std::chrono::milliseconds deadline) {
  return test_support::run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    const auto o = early_options();
    auto ws = co_await open(server, o, deadline);
    if (!ws) co_return std::vector<std::string>{ws.error().message()};
    std::shared_ptr<ProxyStream> shared(std::move(*ws));
    std::optional<std::string> read;
    auto text = [](const IoError& e) {
      return std::string(e.kind() == IoErrorKind::TimedOut ? "TimedOut: "
                         : e.kind() == IoErrorKind::Other  ? "Other: "
                                                           : "") +
             e.message();
    };
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          auto r = co_await read_text(*shared);
          read = r ? *r : text(r.error());
        },
        asio::detached);
    std::vector<std::string> out;
    auto wrote = co_await write_text(*shared, "hello");
    out.push_back(wrote ? "wrote" : text(wrote.error()));
    while (!read) {
      asio::steady_timer step(co_await asio::this_coro::executor, 1ms);
      co_await step.async_wait(asio::use_awaitable);
    }
    out.push_back(*read);
    auto flushed = co_await shared->flush();
    out.push_back(flushed ? "flushed" : text(flushed.error()));
    auto shut = co_await shared->shutdown();
    out.push_back(shut ? "shut" : text(shut.error()));
    co_return out;
  }());
}

TEST(WsEarlyData, ARefusedUpgradeFailsEveryWaiter) {
  boost::asio::io_context io;
  WsTestServer server(io, test::echo, WsTestServer::Answer::Raw, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  const std::string failed = "Other: msg: websocket early data handshake failed";
  EXPECT_EQ(failed_upgrade(server, io, kEarlyDataDeadline), (std::vector<std::string>(4, failed)));
}

TEST(WsEarlyData, AStalledUpgradeEndsAtItsDeadline) {
  boost::asio::io_context io;
  WsTestServer server(io, test::echo, WsTestServer::Answer::Silent);
  const std::string timed_out =
      "TimedOut: websocket early data handshake did not finish within 0.2 s of the first write";
  EXPECT_EQ(failed_upgrade(server, io, 200ms), (std::vector<std::string>(4, timed_out)));
}

TEST(WsEarlyData, ShutdownBeforeAnyWriteEndsTheStream) {
  boost::asio::io_context io;
  WsTestServer server(io, test::echo, WsTestServer::Answer::Silent);
  auto got = test_support::run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    const auto o = early_options();
    auto ws = co_await open(server, o);
    if (!ws) co_return std::vector<std::string>{ws.error().message()};
    auto flushed = co_await (*ws)->flush();
    auto shut = co_await (*ws)->shutdown();
    auto after = co_await reads(**ws, 1);
    after.insert(after.begin(), {flushed ? "flushed" : "flush failed", shut ? "shut" : shut.error().message()});
    co_return after;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"flushed", "shut", "<end>"}));
  EXPECT_TRUE(server.requests().empty());
}

// nginx as a WebSocket reverse proxy in front of our echo server: a real
// HTTP stack's 101, and the early-data header passed on to the server.
TEST(WsNginx, ThroughAReverseProxy) {
  test_support::ScratchDir dir("ws-nginx");
  boost::asio::io_context io;
  WsTestServer server(io);
  test_support::Nginx nginx(dir.path());
  nginx.add_http_config("  location /ws { proxy_pass http://127.0.0.1:" + std::to_string(server.port()) +
                        "; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;"
                        " proxy_set_header Connection \"upgrade\"; }");
  if (auto started = nginx.start(); !started) GTEST_SKIP() << started.error();

  auto through = [&](WebSocketOptions o) {
    return test_support::run(io, [&]() -> asio::awaitable<std::string> {
      const session::SocketAddr proxy(asio::ip::make_address("127.0.0.1"), nginx.http_port());
      auto dial = stream::connect_tcp_stream(proxy);
      auto tcp = co_await std::move(dial);
      if (!tcp) co_return tcp.error().message();
      auto connect = websocket_connect(o, std::move(*tcp));
      auto ws = co_await std::move(connect);
      if (!ws) co_return ws.error().message();
      const std::string message = pattern(3000);
      auto wrote = co_await write_text(**ws, message);
      if (!wrote) co_return wrote.error().message();
      // Early data: the server echoes only what came after the header.
      const std::size_t sent_early = o.max_early_data > 0 ? std::min<std::size_t>(o.max_early_data, 3000) : 0;
      std::string back;
      while (back.size() < message.size() - sent_early) {
        auto got = co_await read_text(**ws);
        if (!got || got->empty()) break;
        back += *got;
      }
      (void)co_await (*ws)->shutdown();
      co_return back == message.substr(sent_early) ? "echoed" : "differs";
    }());
  };
  EXPECT_EQ(through(options("127.0.0.1", nginx.http_port())), "echoed");
  auto early = early_options(1000);
  early.host = "127.0.0.1";
  early.port = nginx.http_port();
  EXPECT_EQ(through(early), "echoed");

  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].request_line, "GET /ws HTTP/1.1");
  const auto header = server.requests()[1].header("Sec-WebSocket-Protocol").value_or("");
  const auto decoded = encoding::base64_decode(header, encoding::Base64Alphabet::UrlSafe,
                                               encoding::Base64Padding::Optional);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), pattern(1000));
}

TEST(WsTransport, AStalledUpgradeIsTheTransportsHandshake) {
  boost::asio::io_context io;
  WsTestServer server(io, test::echo, WsTestServer::Answer::Silent);
  auto layer = make_ws_transport(options("example.com", 80));
  auto error = test_support::run(io, [&]() -> asio::awaitable<std::optional<IoError>> {
    auto carry = transport_carrier(nullptr, nullptr, "127.0.0.1", server.port(), nullptr, nullptr, layer, false, 200ms);
    auto carried = co_await std::move(carry);
    if (carried) co_return std::nullopt;
    co_return carried.error();
  }());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(error->message(), "the transport's handshake did not finish within 0.2 s of the TCP connection");
}

}  // namespace
}  // namespace vexo::engine::proxy::transport::ws
