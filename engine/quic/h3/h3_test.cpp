#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <string>
#include <vector>

#include "engine/quic/h3/h3_client.hpp"
#include "engine/quic/h3/h3_server.hpp"
#include "engine/quic/h3/memory_quic_test_support.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::quic::h3 {
namespace {

namespace asio = boost::asio;
using memory_quic::make_memory_quic_pair;
using engine::test_support::run;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

asio::awaitable<std::string> read_all(QuicStream& stream) {
  std::string out;
  std::array<std::uint8_t, 256> buf{};
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n || *n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

H3Answer auth_answer(const H3Request& request) {
  if (request.method != "POST" || request.scheme != "https" || request.authority != "hysteria" ||
      request.path != "/auth") {
    return H3Answer{404, {}, {}, {}};
  }
  H3Answer answer{233, {{"hysteria-udp", "true"}}, {}, {}};
  // Echo what came, in order, so the test sees names and values as sent.
  for (const auto& h : request.headers) answer.headers.push_back(H3Header{"echo-" + h.name, h.value});
  return answer;
}

TEST(H3, RequestsAnsweredOnOneConnectionAndRawStreamHandedOff) {
  run([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto [client_conn, server_conn] = make_memory_quic_pair(ex);
    std::vector<std::pair<std::uint64_t, std::string>> raw;
    auto server = co_await H3Server::start(server_conn, auth_answer, [&](std::uint64_t type, QuicStreamPtr stream) {
      asio::co_spawn(
          ex,
          [&raw, type, s = std::shared_ptr<QuicStream>(std::move(stream))]() -> asio::awaitable<void> {
            std::string text = co_await read_all(*s);
            raw.emplace_back(type, std::move(text));
            const Bytes answer = bytes_of("ok");
            co_await s->write(answer);
            co_await s->shutdown();
          },
          asio::detached);
    });
    CO_ASSERT_TRUE(server.has_value());
    auto client = co_await H3Client::start(client_conn);
    CO_ASSERT_TRUE(client.has_value());

    const std::string padding(1500, 'p');
    H3Headers sent{{"Hysteria-Auth", "secret"}, {"Hysteria-CC-RX", "0"}, {"Hysteria-Padding", padding}};
    auto auth = co_await (*client)->request("POST", "https", "hysteria", "/auth", sent);
    CO_ASSERT_TRUE(auth.has_value());
    EXPECT_EQ(auth->status, 233);
    const H3Headers expected{{"hysteria-udp", "true"},
                             {"echo-hysteria-auth", "secret"},
                             {"echo-hysteria-cc-rx", "0"},
                             {"echo-hysteria-padding", padding}};
    EXPECT_EQ(auth->headers, expected);

    // A raw stream: the varint 0x401 (two bytes), then bytes of its own
    // that look like nothing HTTP/3 would take.
    auto raw_stream = co_await client_conn->open_bidi_stream();
    CO_ASSERT_TRUE(raw_stream.has_value());
    const Bytes opening = {0x44, 0x01, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o', 0xff};
    auto wrote = co_await (*raw_stream)->write(opening);
    CO_ASSERT_TRUE(wrote.has_value());
    auto ended = co_await (*raw_stream)->shutdown();
    CO_ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(co_await read_all(**raw_stream), "ok");
    CO_ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].first, 0x401u);
    EXPECT_EQ(raw[0].second, std::string("\x00\x05hello\xff", 8));

    // The control streams are still up: another request goes through.
    auto second = co_await (*client)->request("GET", "https", "hysteria", "/elsewhere");
    CO_ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->status, 404);
    EXPECT_TRUE(second->headers.empty());
    client_conn->close(0, "");
  }());
}

TEST(H3, ServerResetOfRequestStreamIsReported) {
  run([]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto [client_conn, server_conn] = make_memory_quic_pair(ex);
    auto server = co_await H3Server::start(server_conn, [](const H3Request&) {
      return H3Answer{200, {}, {}, 0x10c};  // H3_REQUEST_CANCELLED
    });
    CO_ASSERT_TRUE(server.has_value());
    auto client = co_await H3Client::start(client_conn);
    CO_ASSERT_TRUE(client.has_value());
    auto answer = co_await (*client)->request("POST", "https", "hysteria", "/auth");
    CO_ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), IoErrorKind::ConnectionReset);
    EXPECT_EQ(answer.error().message(), "HTTP/3 request stream was reset by the server (stream reset by peer (code 268))");
    client_conn->close(0, "");
  }());
}

TEST(H3, RequestHeadersHttp3CannotCarryAreRefused) {
  struct Case {
    std::string path;
    H3Headers headers;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/auth", {{"bad name", "x"}}, "HTTP/3 header name cannot be sent: it is no token"},
      {"/auth", {{"", "x"}}, "HTTP/3 header \"\" cannot be sent: the name is empty"},
      {"/auth", {{"Hysteria-Auth", "a\r\nb"}}, "HTTP/3 header \"hysteria-auth\" cannot be sent: its value holds a control byte"},
      {"", {}, "HTTP/3 header \":path\" cannot be sent: it is empty"},
  };
  for (const auto& c : cases) {
    run([&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      auto [client_conn, server_conn] = make_memory_quic_pair(ex);
      auto client = co_await H3Client::start(client_conn);
      CO_ASSERT_TRUE(client.has_value());
      auto answer = co_await (*client)->request("POST", "https", "hysteria", c.path, c.headers);
      CO_ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().kind(), IoErrorKind::InvalidInput);
      EXPECT_EQ(answer.error().message(), c.message);
      // Nothing went out: the server side has no request stream.
      EXPECT_FALSE(server_conn->close_reason().has_value());
      client_conn->close(0, "");
    }());
  }
}

// A server that answers the request stream (or its control stream) with
// the bytes given, to show the client's reading of broken answers.
TEST(H3, BrokenAnswersGiveClearErrors) {
  struct Case {
    const char* what;
    Bytes control;  // after the control stream's type byte
    Bytes answer;   // on the request stream, then its end
    std::string message;
  };
  // SETTINGS, empty.
  const Bytes settings = {0x04, 0x00};
  const std::vector<Case> cases = {
      {"end without headers", settings, {}, "HTTP/3 response stream ended without response headers"},
      {"data first", settings, {0x00, 0x01, 'x'}, "HTTP/3 response did not begin with a HEADERS frame"},
      {"undecodable block", settings, {0x01, 0x03, 0x00, 0x00, 0xff},
       "HTTP/3 response header block could not be decoded (ERR_QPACK_DECOMPRESSION_FAILED)"},
      // "age: 0" alone: no :status.
      {"no status", settings, {0x01, 0x05, 0x00, 0x00, 0x52, 0x01, '0'},
       "HTTP/3 response header block is malformed"},
      {"control stream without settings", {0x07, 0x01, 0x00}, {0x01, 0x03, 0x00, 0x00, 0xd9},
       "HTTP/3 control stream error: ERR_H3_MISSING_SETTINGS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run([&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      auto [client_conn, server_conn] = make_memory_quic_pair(ex);
      auto client = co_await H3Client::start(client_conn);
      CO_ASSERT_TRUE(client.has_value());
      asio::co_spawn(
          ex,
          [&c, conn = server_conn]() -> asio::awaitable<void> {
            auto control = co_await conn->open_uni_stream();
            Bytes opening = {0x00};
            opening.insert(opening.end(), c.control.begin(), c.control.end());
            co_await (*control)->write(opening);
            auto request = co_await conn->accept_bidi_stream();
            co_await read_all(**request);
            if (!c.answer.empty()) co_await (*request)->write(c.answer);
            co_await (*request)->shutdown();
            co_await conn->closed();
          },
          asio::detached);
      auto answer = co_await (*client)->request("POST", "https", "hysteria", "/auth");
      CO_ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().message(), c.message);
      client_conn->close(0, "");
    }());
  }
}

}  // namespace
}  // namespace vexo::engine::quic::h3
