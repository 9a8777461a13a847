// The XHTTP stream pieces against the nghttp2 test server over a memory
// pair: the upload's DATA piece sizes, how response heads and body endings
// read, and the unpooled stream-one opening.

#include "engine/proxy/transport/xhttp/xhttp_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include "engine/proxy/transport/h2/h2_test_server.hpp"
#include "engine/proxy/transport/xhttp/xhttp_transport.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::transport::xhttp {
namespace {

namespace asio = boost::asio;
using session::IoErrorKind;
using session::IoResult;
using test_support::run;
using test_support::text;
using Bytes = std::vector<std::uint8_t>;

h2::RequestHead post_head() {
  h2::RequestHead head;
  head.method = "POST";
  head.authority = "a.example";
  head.path = "/x/";
  return head;
}

// A stream-one request on a test connection whose server answers with
// `answer`; the reader waits for the head itself.
struct Opened {
  h2::TestConnection connection;
  std::unique_ptr<XhttpStream> stream;
  std::int32_t id = 0;
};

asio::awaitable<Opened> open_request(std::function<void(h2::H2TestServer&, h2::H2TestServer::Request&)> answer) {
  h2::H2TestServerOptions server_options;
  server_options.initial_window_size = 1024 * 1024;
  auto connecting = h2::connect_test_server(unpooled_client_settings(), server_options,
                                            [answer](h2::H2TestServer& s) { s.on_request = answer; });
  Opened out;
  out.connection = co_await std::move(connecting);
  auto opening = out.connection.client->open_stream(post_head());
  auto opened = co_await std::move(opening);
  if (!opened) throw std::runtime_error(opened.error().display());
  // The stream owns its connection: dropping it ends the test's tasks.
  out.stream = std::make_unique<XhttpStream>(std::move(*opened), false, nullptr, out.connection.client);
  auto& server = *out.connection.server;
  co_await server.wait_until([&] { return !server.requests().empty(); });
  out.id = server.requests().begin()->first;
  co_return out;
}

asio::awaitable<IoResult<Bytes>> read_all(stream::ProxyStream& s, std::size_t room) {
  Bytes out;
  Bytes buf(room);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(XhttpStream, UploadGoesOutInPiecesOfEightToSixteenKiB) {
  run([]() -> asio::awaitable<void> {
    auto opening = open_request([](h2::H2TestServer& s, h2::H2TestServer::Request& r) { s.respond(r.id, 200); });
    auto opened = co_await std::move(opening);
    const Bytes payload(100000, 0x61);
    auto wrote = co_await opened.stream->write(payload);
    CO_ASSERT_TRUE(wrote.has_value());
    auto& server = *opened.connection.server;
    co_await server.wait_until([&] { return server.request(opened.id)->body.size() == payload.size(); });
    std::vector<std::size_t> sizes;
    for (const auto& f : server.frames()) {
      if (f.type == NGHTTP2_DATA && f.stream == opened.id && f.length > 0) sizes.push_back(f.length);
    }
    CO_ASSERT_TRUE(sizes.size() >= 7u);
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
      EXPECT_GE(sizes[i], kMinUploadChunk) << i;
      EXPECT_LE(sizes[i], kMaxUploadChunk) << i;
    }
    EXPECT_LE(sizes.back(), kMaxUploadChunk);
    // The piece sizes are drawn, not fixed.
    EXPECT_GT(std::set<std::size_t>(sizes.begin(), sizes.end() - 1).size(), 1u);

    auto shut = co_await opened.stream->shutdown();
    EXPECT_TRUE(shut.has_value());
    auto again = co_await opened.stream->shutdown();
    EXPECT_TRUE(again.has_value());
    co_await server.wait_until([&] { return server.request(opened.id)->ended; });
    auto late = co_await opened.stream->write(text("x"));
    EXPECT_FALSE(late.has_value());
  }());
}

TEST(XhttpStream, HowResponsesRead) {
  enum class Act { Forbidden, NoContent, EmptyFrameMidBody, ResetNoError, ResetCancel, Lost };
  struct Case {
    const char* name;
    Act act;
    std::optional<Bytes> body;  // none: the read fails
    IoErrorKind kind = IoErrorKind::Other;
    const char* text = "";
  };
  const Case cases[] = {
      {"403", Act::Forbidden, std::nullopt, IoErrorKind::ConnectionRefused,
       R"(xhttp: server returned non-2xx status: 403 (headers: {"server": "t\"1"}))"},
      {"204 without a body", Act::NoContent, Bytes{}},
      {"an empty DATA frame is no end", Act::EmptyFrameMidBody, text("abcd")},
      {"RST_STREAM NO_ERROR ends it", Act::ResetNoError, text("ab")},
      {"RST_STREAM CANCEL fails it", Act::ResetCancel, std::nullopt, IoErrorKind::ConnectionReset, ""},
      {"a lost connection fails it", Act::Lost, std::nullopt, IoErrorKind::ConnectionReset, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      auto opening = open_request([&](h2::H2TestServer& s, h2::H2TestServer::Request& r) {
        switch (c.act) {
          case Act::Forbidden:
            s.respond(r.id, 403, {{"server", "t\"1"}}, true);
            break;
          case Act::NoContent:
            s.respond(r.id, 204, {}, true);
            break;
          case Act::EmptyFrameMidBody:
            s.respond(r.id, 200);
            s.send(r.id, text("ab"));
            s.send_empty_frame(r.id);
            s.send(r.id, text("cd"), true);
            break;
          case Act::ResetNoError:
          case Act::ResetCancel:
          case Act::Lost:
            s.respond(r.id, 200);
            s.send(r.id, text("ab"));
            break;
        }
      });
      auto opened = co_await std::move(opening);
      auto& server = *opened.connection.server;
      if (c.act == Act::ResetNoError || c.act == Act::ResetCancel || c.act == Act::Lost) {
        Bytes two(2);
        auto first = co_await opened.stream->read_some(two);
        CO_ASSERT_TRUE(first.has_value());
        if (c.act == Act::Lost) server.drop();
        else server.reset(opened.id, c.act == Act::ResetNoError ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
        if (c.act == Act::ResetNoError) {
          auto rest = co_await read_all(*opened.stream, 1);
          CO_ASSERT_TRUE(rest.has_value());
          EXPECT_TRUE(rest->empty());
          co_return;
        }
      }
      if (c.act == Act::EmptyFrameMidBody) {
        auto got = co_await read_all(*opened.stream, 1);
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, *c.body);
        co_return;
      }
      auto got = co_await read_all(*opened.stream, 3);
      if (c.body) {
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, *c.body);
      } else {
        CO_ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), c.kind);
        if (*c.text) {
          EXPECT_EQ(got.error().message(), c.text);
        }
        auto again = co_await read_all(*opened.stream, 3);
        EXPECT_FALSE(again.has_value());
      }
    }());
  }
}

TEST(XhttpStream, ALargeChunkIsHandedOutOverSeveralReads) {
  run([]() -> asio::awaitable<void> {
    const Bytes body(10000, 0x7a);
    auto opening = open_request([&](h2::H2TestServer& s, h2::H2TestServer::Request& r) {
      s.respond(r.id, 200);
      s.send(r.id, body, true);
    });
    auto opened = co_await std::move(opening);
    Bytes buf(1000);
    auto first = co_await opened.stream->read_some(buf);
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 1000u);
    EXPECT_GT(opened.stream->buffered_bytes(), 0u);
    auto rest = co_await read_all(*opened.stream, 1000);
    CO_ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(rest->size() + 1000, body.size());
  }());
}

TEST(XhttpStreamOne, AcceptsA204AndRefusesA403WithInvalidData) {
  for (const int status : {204, 403}) {
    SCOPED_TRACE(status);
    auto got = run([status]() -> asio::awaitable<IoResult<Bytes>> {
      const auto ex = co_await asio::this_coro::executor;
      auto [near, far] = stream::make_memory_stream_pair(ex);
      auto server = h2::H2TestServer::create(ex, std::move(far));
      server->on_request = [status](h2::H2TestServer& s, h2::H2TestServer::Request& r) {
        s.respond(r.id, status, {}, true);
      };
      server->start();
      XhttpOptions options;
      options.random = h2_pool::make_random_source();
      auto opening = xhttp_stream_one(options, std::move(near));
      auto opened = co_await std::move(opening);
      if (!opened) co_return std::unexpected(opened.error());
      co_return co_await read_all(**opened, 100);
    }());
    if (status == 204) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), IoErrorKind::InvalidData);
      EXPECT_EQ(got.error().message(), "xhttp: server returned non-2xx status: 403 (headers: {})");
    }
  }
}

TEST(XhttpStreamOne, HostsAndPathsThatMakeNoRequestAreInvalidData) {
  for (const char* host : {"bad host", "a\r\nb"}) {
    auto got = run([host]() -> asio::awaitable<IoResult<stream::ProxyStreamPtr>> {
      const auto ex = co_await asio::this_coro::executor;
      auto [near, far] = stream::make_memory_stream_pair(ex);
      XhttpOptions options;
      options.host = host;
      options.random = h2_pool::make_random_source();
      co_return co_await xhttp_stream_one(options, std::move(near));
    }());
    ASSERT_FALSE(got.has_value()) << host;
    EXPECT_EQ(got.error().kind(), IoErrorKind::InvalidData);
    EXPECT_THAT(got.error().message(), ::testing::StartsWith("build req: "));
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::transport::xhttp
