// The gRPC transport: gun messages and their decoder, the options and the
// request, GrpcStream against the nghttp2 test server (status, GOAWAY,
// resets, the half-close), the unpooled layer through the relaying test
// server to a TCP echo server, and calls sharing a pooled connection.

#include "engine/proxy/transport/grpc/grpc_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include "base/log/log.hpp"
#include "base/log/log_test_support.hpp"
#include "engine/proxy/transport/grpc/grpc_stream.hpp"
#include "engine/proxy/transport/grpc/grpc_test_server.hpp"
#include "engine/proxy/transport/grpc/gun.hpp"
#include "engine/proxy/transport/h2/h2_test_server.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/echo_peers.hpp"

namespace vexo::engine::proxy::transport::grpc {
namespace {

namespace asio = boost::asio;
using session::IoErrorKind;
using test_support::cat;
using test_support::hex;
using test_support::run;
using test_support::text;
using Bytes = std::vector<std::uint8_t>;

Bytes filled(std::size_t n, std::uint8_t v = 0xab) { return Bytes(n, v); }

// ---- messages

TEST(Gun, EncodesOneMessage) {
  const Bytes five = text("hello");
  EXPECT_EQ(encode_gun_message(five), cat({hex("00 00000007 0a 05"), five}));
  const Bytes two_hundred = filled(200);
  const Bytes message = encode_gun_message(two_hundred);
  EXPECT_EQ(Bytes(message.begin(), message.begin() + 8), hex("00 000000cb 0a c801"));
  EXPECT_EQ(message.size(), 8u + 200u);
  EXPECT_EQ(encode_gun_message({}), hex("00 00000002 0a 00"));
}

// Decodes `chunks` one after the other with reads of at most `room` bytes.
std::expected<Bytes, std::string> decode_all(const std::vector<Bytes>& chunks, std::size_t room = 4096) {
  GunDecoder decoder;
  Bytes out;
  for (const auto& chunk : chunks) {
    std::span<const std::uint8_t> rest(chunk);
    while (!rest.empty()) {
      auto step = decoder.step(rest, room);
      if (!step) return std::unexpected(step.error());
      out.insert(out.end(), step->payload.begin(), step->payload.end());
      rest = rest.subspan(step->consumed);
    }
  }
  if (!decoder.at_message_boundary()) return std::unexpected(std::string("ends inside a message"));
  return out;
}

TEST(Gun, DecoderTable) {
  const Bytes hello = encode_gun_message(text("hello"));
  const Bytes world = encode_gun_message(text("world"));
  const Bytes big = encode_gun_message(filled(300, 7));
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    std::optional<Bytes> payload;  // none: a decoding error
    std::size_t room = 4096;
  };
  const Case cases[] = {
      {"one message", {hello}, text("hello")},
      {"split over chunks",
       {Bytes(hello.begin(), hello.begin() + 3), Bytes(hello.begin() + 3, hello.begin() + 7),
        Bytes(hello.begin() + 7, hello.end())},
       text("hello")},
      {"split inside a two-byte varint",
       {Bytes(big.begin(), big.begin() + 7), Bytes(big.begin() + 7, big.end())},
       filled(300, 7)},
      {"two messages in one chunk", {cat({hello, world})}, text("helloworld")},
      {"small reads", {cat({hello, world})}, text("helloworld"), 3},
      {"zero-length message", {cat({hex("00 00000000"), hello})}, text("hello")},
      {"empty payload field", {cat({encode_gun_message({}), world})}, text("world")},
      {"other fields skipped",
       {cat({hex("00 00000011 08 9601  0a 03 616263  12 02 7878  1d 01020304"), world})},
       text("abcworld")},
      {"varint over 10 bytes", {hex("00 0000000c 0a ffffffffffffffffffff01")}, std::nullopt},
      {"field longer than its message", {hex("00 00000003 0a 05 61")}, std::nullopt},
      {"compressed message", {hex("01 00000002 0a 00")}, std::nullopt},
      {"unknown wire type", {hex("00 00000002 0b 00")}, std::nullopt},
      {"cut inside a message", {Bytes(hello.begin(), hello.begin() + 8)}, std::nullopt},
      // A length near 4 GiB asks for nothing up front: the decoder only
      // walks the bytes it is given.
      {"huge length, cut short", {hex("00 ffffffff 0a ffffffff0f 6162")}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_all(c.chunks, c.room);
    if (c.payload) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.payload) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

// ---- options and request

TEST(GrpcOpt, ReadsBothForms) {
  auto yaml = [](std::string_view t) { return schema::parse_yaml(t).value(); };
  EXPECT_EQ(read_grpc_opt(yaml("{}")).value(), GrpcOpt{});
  EXPECT_EQ(read_grpc_opt(yaml("grpc-service-name: svc")).value().grpc_service_name, "svc");
  EXPECT_EQ(read_grpc_opt(yaml("[svc]")).value().grpc_service_name, "svc");
  auto long_list = read_grpc_opt(yaml("[a, b]"));
  ASSERT_FALSE(long_list);
  EXPECT_THAT(long_list.error().message, ::testing::HasSubstr("invalid length 2"));
}

TEST(GrpcOptions, PathsAndHosts) {
  struct Case {
    const char* name;
    std::optional<std::string> service;
    std::optional<std::string> host;
    std::string want_host;
    std::optional<std::string> want_path;
  };
  const Case cases[] = {
      {"no service", std::nullopt, "h.example", "h.example", "//Tun"},
      {"empty service", "", std::nullopt, "fallback.example", "//Tun"},
      {"slash service", "/", "", "fallback.example", "//Tun"},
      {"named service", "my.Service", "h.example", "h.example", "/my.Service/Tun"},
      {"nested service", "a/b", std::nullopt, "fallback.example", "/a/b/Tun"},
      {"a space", "a b", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto built = build_grpc_options(GrpcOpt{c.service}, c.host, "fallback.example");
    if (!c.want_path) {
      EXPECT_FALSE(built.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(built.has_value()) << c.name << ": " << built.error();
    EXPECT_EQ(built->host, c.want_host) << c.name;
    EXPECT_EQ(built->path, *c.want_path) << c.name;
    EXPECT_EQ(built->service_name, c.service.value_or("")) << c.name;
  }
}

// ---- GrpcStream against the test server

// A gRPC call to a test server over a memory pair, through grpc_connect.
struct Call {
  std::shared_ptr<h2::H2TestServer> server;
  stream::ProxyStreamPtr stream;
  std::int32_t id = 0;
};

asio::awaitable<Call> open_call(std::function<void(h2::H2TestServer&, h2::H2TestServer::Request&)> answer) {
  const auto ex = co_await asio::this_coro::executor;
  auto [near, far] = stream::make_memory_stream_pair(ex);
  Call out;
  out.server = h2::H2TestServer::create(ex, std::move(far));
  out.server->on_request = std::move(answer);
  out.server->start();
  const GrpcOptions options{"grpc.example", "svc", "/svc/Tun"};
  auto op = grpc_connect(options, std::move(near));
  auto made = co_await std::move(op);
  if (!made) throw std::runtime_error(made.error().display());
  out.stream = std::move(*made);
  co_await out.server->wait_until([&] { return !out.server->requests().empty(); });
  out.id = out.server->requests().begin()->first;
  co_return out;
}

void respond_ok(h2::H2TestServer& s, h2::H2TestServer::Request& r) {
  s.respond(r.id, 200, {{"content-type", "application/grpc"}});
}

asio::awaitable<session::IoResult<Bytes>> read_all(stream::ProxyStream& s) {
  Bytes out;
  Bytes buf(1000);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

class GrpcStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_filter("vexo_wg_core::grpc=debug"); }
  void TearDown() override { log::set_filter("info"); }
  log::CaptureSink logs;
};

TEST_F(GrpcStreamTest, SendsTheCallHeadAndOneMessagePerWrite) {
  run([]() -> asio::awaitable<void> {
    auto op = open_call(respond_ok);
    auto call = co_await std::move(op);
    const auto& r = call.server->requests().begin()->second;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.scheme, "https");
    EXPECT_EQ(r.authority, "grpc.example");
    EXPECT_EQ(r.path, "/svc/Tun");
    CO_ASSERT_TRUE(r.header("content-type") != nullptr);
    EXPECT_EQ(*r.header("content-type"), "application/grpc");
    CO_ASSERT_TRUE(r.header("user-agent") != nullptr);
    EXPECT_EQ(*r.header("user-agent"), "grpc-go/1.56.0");

    const Bytes a = text("hello");
    const Bytes b = filled(200);
    auto w1 = co_await call.stream->write(a);
    auto w2 = co_await call.stream->write(b);
    CO_ASSERT_TRUE(w1.has_value() && w2.has_value());
    const Bytes want = cat({encode_gun_message(a), encode_gun_message(b)});
    co_await call.server->wait_until([&] { return call.server->request(call.id)->body.size() >= want.size(); });
    EXPECT_EQ(call.server->request(call.id)->body, want);

    // Shutdown is a half-close (END_STREAM, no reset): what the server
    // sends afterwards still arrives.
    auto shut = co_await call.stream->shutdown();
    EXPECT_TRUE(shut.has_value());
    co_await call.server->wait_until([&] {
      for (const auto& f : call.server->frames()) {
        if (f.type == NGHTTP2_DATA && (f.flags & NGHTTP2_FLAG_END_STREAM)) return true;
      }
      return false;
    });
    EXPECT_FALSE(call.server->request(call.id)->reset.has_value());
    call.server->send(call.id, encode_gun_message(text("after")));
    Bytes buf(16);
    auto n = co_await call.stream->read_some(buf);
    CO_ASSERT_TRUE(n.has_value());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), text("after"));
    auto late = co_await call.stream->write(a);
    EXPECT_FALSE(late.has_value());
  }());
}

TEST_F(GrpcStreamTest, ReadsPayloadsAcrossMessagesAndSkipsEmptyOnes) {
  run([]() -> asio::awaitable<void> {
    auto op = open_call([](h2::H2TestServer& s, h2::H2TestServer::Request& r) {
      respond_ok(s, r);
      const Bytes hello = encode_gun_message(text("hello"));
      // An empty message first: it must not read as the end.
      s.send(r.id, cat({encode_gun_message({}), Bytes(hello.begin(), hello.begin() + 4)}));
      s.send(r.id, cat({Bytes(hello.begin() + 4, hello.end()), encode_gun_message(text(" world"))}));
      s.trailers(r.id, {{"grpc-status", "0"}});
    });
    auto call = co_await std::move(op);
    Bytes buf(100);
    auto first = co_await call.stream->read_some(buf);
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_GT(*first, 0u);
    auto rest = co_await read_all(*call.stream);
    CO_ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(cat({Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*first)), *rest}), text("hello world"));
  }());
}

TEST_F(GrpcStreamTest, HowServerEndingsRead) {
  enum class Act { Status503, GoAwayFirst, ResetNoError, ResetCancel, CutMessage, LostConnection };
  struct Case {
    const char* name;
    Act act;
    std::optional<IoErrorKind> error;  // none: data, then a clean end
    const char* message;               // the error's text, or a part of it
    const char* log;                   // the DEBUG line's start
  };
  const Case cases[] = {
      {"503", Act::Status503, IoErrorKind::ConnectionRefused, "grpc server answered 503",
       "grpc handshake refused: 503"},
      {"GOAWAY before the response", Act::GoAwayFirst, IoErrorKind::ConnectionReset, "GOAWAY",
       "grpc stream refused by GOAWAY: "},
      {"RST_STREAM NO_ERROR", Act::ResetNoError, std::nullopt, "", "grpc stream closed by the server: "},
      {"RST_STREAM CANCEL", Act::ResetCancel, IoErrorKind::ConnectionReset, "CANCEL", "grpc stream error: "},
      {"END_STREAM inside a message", Act::CutMessage, IoErrorKind::UnexpectedEof, "grpc stream ended inside a message",
       ""},
      {"lost connection", Act::LostConnection, IoErrorKind::ConnectionReset, "", "grpc stream error: "},
  };
  for (const auto& c : cases) {
    logs.clear();
    run([&]() -> asio::awaitable<void> {
      auto op = open_call([&](h2::H2TestServer& s, h2::H2TestServer::Request& r) {
        switch (c.act) {
          case Act::Status503:
            s.respond(r.id, 503, {}, true);
            break;
          case Act::GoAwayFirst:
            s.goaway(NGHTTP2_NO_ERROR, 0);
            break;
          case Act::ResetNoError:
          case Act::ResetCancel:
          case Act::LostConnection:
            respond_ok(s, r);
            s.send(r.id, encode_gun_message(text("data")));
            break;
          case Act::CutMessage: {
            respond_ok(s, r);
            const Bytes m = encode_gun_message(text("data"));
            s.send(r.id, Bytes(m.begin(), m.end() - 1), true);
            break;
          }
        }
      });
      auto call = co_await std::move(op);
      Bytes buf(100);
      if (c.act == Act::ResetNoError || c.act == Act::ResetCancel || c.act == Act::LostConnection) {
        auto first = co_await call.stream->read_some(buf);
        CO_ASSERT_TRUE(first.has_value());
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*first)), text("data")) << c.name;
        if (c.act == Act::LostConnection) call.server->drop();
        else call.server->reset(call.id, c.act == Act::ResetNoError ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
      }
      if (c.act == Act::CutMessage) {
        // The payload streams out as it comes: what arrived of it first.
        auto first = co_await call.stream->read_some(buf);
        CO_ASSERT_TRUE(first.has_value());
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*first)), text("dat"));
      }
      auto got = co_await call.stream->read_some(buf);
      if (!c.error) {
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, 0u) << c.name;
      } else {
        EXPECT_FALSE(got.has_value()) << c.name;
        if (got.has_value()) co_return;
        EXPECT_EQ(got.error().kind(), *c.error) << c.name << ": " << got.error().message();
        EXPECT_THAT(got.error().message(), ::testing::HasSubstr(c.message)) << c.name;
        auto again = co_await call.stream->read_some(buf);
        EXPECT_FALSE(again.has_value()) << c.name;
      }
    }());
    if (*c.log) {
      EXPECT_TRUE(log::testing::first_starting(logs, c.log).has_value()) << c.name;
    }
  }
}

// ---- the unpooled layer through the relaying server

TEST(GrpcTransport, RelaysThroughTheTestServerToATcpEchoServer) {
  for (const bool lazy_head : {false, true}) {
    asio::io_context io;
    auto echo = test_support::start_tcp_peer(io, /*echo=*/true);
    GrpcTestServerOptions options;
    options.target_port = echo.port;
    options.head_with_first_message = lazy_head;
    auto server = GrpcTestServer::start(io.get_executor(), options);
    const Bytes upload = [] {
      Bytes b(300'000);
      for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i % 253);
      return b;
    }();
    auto echoed = run(io, [&]() -> asio::awaitable<session::IoResult<Bytes>> {
      const session::SocketAddr addr{asio::ip::address_v4::loopback(), server->port()};
      auto dial = stream::connect_tcp_stream(addr);
      auto tcp = co_await std::move(dial);
      if (!tcp) co_return std::unexpected(tcp.error());
      auto transport = make_grpc_transport(build_grpc_options(GrpcOpt{"tunnel"}, "relay.example", "x").value());
      auto wrap = transport->proxy_stream(std::move(*tcp));
      auto wrapped = co_await std::move(wrap);
      if (!wrapped) co_return std::unexpected(wrapped.error());
      auto& s = **wrapped;
      // The server answers nothing before it hears from the client: the
      // layer must not wait for the response head.
      auto wrote = co_await s.write(upload);
      if (!wrote) co_return std::unexpected(wrote.error());
      Bytes got;
      Bytes buf(8192);
      while (got.size() < upload.size()) {
        auto n = co_await s.read_some(buf);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      co_return got;
    }());
    ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
    EXPECT_TRUE(*echoed == upload) << "lazy head " << lazy_head;
    EXPECT_EQ(server->paths(), std::vector<std::string>{"/tunnel/Tun"});
    server->stop();
  }
}

// ---- the pooled face

TEST(GrpcTransport, PooledCallsShareOneConnectionUnpooledOnesHaveTheirOwn) {
  asio::io_context io;
  auto echo = test_support::start_tcp_peer(io, /*echo=*/true);
  GrpcTestServerOptions options;
  options.target_port = echo.port;
  auto server = GrpcTestServer::start(io.get_executor(), options);
  auto transport = make_grpc_transport(build_grpc_options(GrpcOpt{"tunnel"}, "relay.example", "x").value());
  ASSERT_NE(transport->pooled(), nullptr);
  const session::SocketAddr addr{asio::ip::address_v4::loopback(), server->port()};
  PoolDial dial = [addr]() -> asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> {
    co_return co_await stream::connect_tcp_stream(addr);
  };
  const Bytes payload = filled(5000, 0x5a);
  for (int round = 0; round < 6; ++round) {
    // Rounds 3 to 5 without the pool: a connection of their own each.
    const bool pooled = round < 3;
    auto echoed = run(io, [&]() -> asio::awaitable<session::IoResult<Bytes>> {
      stream::ProxyStreamPtr owned;
      if (pooled) {
        auto get = transport->pooled()->get(PoolKey{}, dial);
        auto got_stream = co_await std::move(get);
        if (!got_stream) co_return std::unexpected(got_stream.error());
        owned = std::move(got_stream->stream);
      } else {
        auto tcp = co_await dial();
        if (!tcp) co_return std::unexpected(tcp.error());
        auto wrap = transport->proxy_stream(std::move(*tcp));
        auto wrapped = co_await std::move(wrap);
        if (!wrapped) co_return std::unexpected(wrapped.error());
        owned = std::move(*wrapped);
      }
      auto& s = *owned;
      auto wrote = co_await s.write(payload);
      if (!wrote) co_return std::unexpected(wrote.error());
      Bytes got;
      Bytes buf(8192);
      while (got.size() < payload.size()) {
        auto n = co_await s.read_some(buf);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      auto down = co_await s.shutdown();
      if (!down) co_return std::unexpected(down.error());
      co_return got;
    }());
    ASSERT_TRUE(echoed.has_value()) << "round " << round << ": " << echoed.error().message();
    EXPECT_TRUE(*echoed == payload) << "round " << round;
  }
  EXPECT_EQ(server->connections().size(), 4u);
  transport->pooled()->close_idle();
  server->stop();
}

TEST(GrpcTransport, AConnectionEndingWithAnErrorIsLoggedAtDebug) {
  log::set_filter("vexo_wg_core::grpc=debug");
  log::CaptureSink logs;
  run([]() -> asio::awaitable<void> {
    auto op = open_call([](h2::H2TestServer& s, h2::H2TestServer::Request& r) {
      respond_ok(s, r);
      s.goaway(NGHTTP2_ENHANCE_YOUR_CALM, -1, "calm");
      s.close_after_output();
    });
    auto call = co_await std::move(op);
    Bytes buf(10);
    auto got = co_await call.stream->read_some(buf);
    EXPECT_FALSE(got.has_value());
  }());
  log::set_filter("info");
  EXPECT_TRUE(logs.contains("grpc connection closed: GOAWAY ENHANCE_YOUR_CALM: calm"));
}

}  // namespace
}  // namespace vexo::engine::proxy::transport::grpc
