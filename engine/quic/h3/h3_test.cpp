/*
 * Tests the HTTP/3 client and server against each other, against scripted peers and against the
 * ngtcp2 example programs. The H3Pair tests run once over an in-memory connection and once over
 * real QUIC, with connect choosing the transport. The scripted tests write raw HTTP/3 bytes by
 * hand, so that exact error messages can be compared. Tests that need openssl certificates or an
 * outside program skip themselves when those are absent. Most work runs as coroutines on one
 * io_context, which is why counters and vectors are shared without locks; the last test adds a
 * thread and joins it before it reads results.
 */
#include <gtest/gtest.h>
#include <nghttp3/nghttp3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <string>
#include <thread>
#include <vector>

#include "engine/quic/h3/h3_client.hpp"
#include "engine/quic/h3/h3_server.hpp"
#include "engine/quic/h3/memory_quic_test_support.hpp"
#include "engine/quic/quic_test_support.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::quic::h3 {
namespace {

namespace asio = boost::asio;
using memory_quic::make_memory_quic_pair;
using engine::test_support::run;

// The client and server ends of one connection.
struct Ends {
  // Both are null when connect failed, so a test checks them before use.
  QuicConnectionPtr client;
  QuicConnectionPtr server;
};

// The tests of client against server run over an in-memory connection and
// over a real QUIC connection on loopback (ALPN h3).
class H3Pair : public ::testing::TestWithParam<bool> {
 protected:
  // A skip here keeps the test body from running. The in-memory run needs no certificates, so it
  // is not skipped.
  void SetUp() override {
    if (GetParam() && (quic::test_support::certificates() == nullptr || !quic::test_support::test_roots())) {
      GTEST_SKIP() << "openssl could not make the test certificates";
    }
  }

  // Failures on the QUIC path return empty Ends rather than an assertion, which leaves the caller
  // to stop the test.
  asio::awaitable<Ends> connect() {
    if (!GetParam()) {
      auto [client, server] = make_memory_quic_pair(io_.get_executor());
      co_return Ends{client, server};
    }
    const std::vector<std::string> alpn{"h3"};
    listener_ = quic::test_support::listen(io_, quic::test_support::listener_config(alpn));
    if (!listener_) co_return Ends{};
    auto socket = quic::test_support::loopback_socket(io_);
    const UdpEndpoint to = listener_->local_endpoints().front();
    auto config = quic::test_support::client_config("localhost", alpn);
    auto client = co_await QuicConnection::connect(std::move(socket), to, std::move(config));
    if (!client) co_return Ends{};
    // The client's connect has completed by now, so the connection is waiting at the listener to
    // be accepted.
    auto server = co_await listener_->accept();
    if (!server) co_return Ends{};
    co_return Ends{*client, *server};
  }

  // Runs a test's coroutine with its peers on the test's io_context.
  void go(asio::awaitable<void> task) { run(io_, finished(std::move(task)), std::chrono::seconds(60)); }
  // Gives a void task a result, so that run gets true when the task reaches its end. A failed
  // CO_ASSERT inside the task is recorded by gtest, not by this value.
  static asio::awaitable<bool> finished(asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
  }

  // Declared before listener_, so the listener is destroyed first, while the io_context it works
  // on still exists.
  asio::io_context io_;
  std::unique_ptr<QuicListener> listener_;
};

// The suffix makes the two runs tell themselves apart by name, for example
// Transports/H3Pair.ServerResetOfRequestStreamIsReported/Quic.
INSTANTIATE_TEST_SUITE_P(Transports, H3Pair, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Quic" : "Memory"); });

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// An error ends the loop just as the end of the stream does, and what came before it is returned.
// A caller can therefore judge only by the text.
asio::awaitable<std::string> read_all(QuicStream& stream) {
  std::string out;
  std::array<std::uint8_t, 256> buf{};
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n || *n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Answers 233 when all four pseudo-headers arrived as sent, and a bare 404 otherwise, so a garbled
// method or path shows up as a wrong status.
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

// Covers both fates of a client stream on one connection: a request, a raw stream, then another
// request to show that the raw one disturbed nothing.
TEST_P(H3Pair, RequestsAnsweredOnOneConnectionAndRawStreamHandedOff) {
  go([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    Ends ends = co_await connect();
    const QuicConnectionPtr client_conn = ends.client;
    const QuicConnectionPtr server_conn = ends.server;
    CO_ASSERT_TRUE(client_conn && server_conn);
    std::vector<std::pair<std::uint64_t, std::string>> raw;
    H3RawStreamHandler on_raw = [&](std::uint64_t type, QuicStreamPtr stream) {
      // The stream is moved into a shared_ptr because the handler must return at once while the
      // reading goes on. Reading to the end needs the client's shutdown, so the answer is written
      // only after that.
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
    };
    H3RequestHandler on_request = auth_answer;
    auto server = co_await H3Server::start(server_conn, std::move(on_request), std::move(on_raw));
    CO_ASSERT_TRUE(server.has_value());
    auto client = co_await H3Client::start(client_conn);
    CO_ASSERT_TRUE(client.has_value());

    const std::string padding(1500, 'p');
    // The names have upper-case letters on purpose: the echo below is expected in lower case,
    // which shows that the client lowered them.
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
    // 0x44 0x01 is the varint 0x401, and the eight bytes after it are the payload. They reach the
    // server in the same write, so its peek may read past the varint and the stream has to replay
    // them.
    const Bytes opening = {0x44, 0x01, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o', 0xff};
    auto wrote = co_await (*raw_stream)->write(opening);
    CO_ASSERT_TRUE(wrote.has_value());
    auto ended = co_await (*raw_stream)->shutdown();
    CO_ASSERT_TRUE(ended.has_value());
    // The server stores its text before it writes "ok", so once this read returns raw holds the
    // entry and can be checked without waiting.
    EXPECT_EQ(co_await read_all(**raw_stream), "ok");
    CO_ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].first, 0x401u);
    // The length is given because the text begins with a zero byte, at which a plain C string
    // would end.
    EXPECT_EQ(raw[0].second, std::string("\x00\x05hello\xff", 8));

    // The control streams are still up: another request goes through.
    auto second = co_await (*client)->request("GET", "https", "hysteria", "/elsewhere");
    CO_ASSERT_TRUE(second.has_value());
    // The method and path do not match what auth_answer wants, hence 404 and no headers.
    EXPECT_EQ(second->status, 404);
    EXPECT_TRUE(second->headers.empty());
    client_conn->close(0, "");
  }());
}

// The handler asks for a reset, so the client must report an error instead of a response. The code
// 0x10c shows up in the message as decimal 268.
TEST_P(H3Pair, ServerResetOfRequestStreamIsReported) {
  go([&]() -> asio::awaitable<void> {
    Ends ends = co_await connect();
    const QuicConnectionPtr client_conn = ends.client;
    const QuicConnectionPtr server_conn = ends.server;
    CO_ASSERT_TRUE(client_conn && server_conn);
    H3RequestHandler on_request = [](const H3Request&) {
      return H3Answer{200, {}, {}, 0x10c};  // H3_REQUEST_CANCELLED
    };
    auto server = co_await H3Server::start(server_conn, std::move(on_request));
    CO_ASSERT_TRUE(server.has_value());
    auto client = co_await H3Client::start(client_conn);
    CO_ASSERT_TRUE(client.has_value());
    auto answer = co_await (*client)->request("POST", "https", "hysteria", "/auth");
    CO_ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), IoErrorKind::ConnectionReset);
    EXPECT_EQ(answer.error().message(),
              "HTTP/3 request stream was reset by the server (stream reset by peer (code 268))");
    client_conn->close(0, "");
  }());
}

// Starts eight requests at once and echoes each path back in a header, so an answer given to the
// wrong request would show. The 4096-byte bodies make the responses carry data as well.
TEST_P(H3Pair, ConcurrentRequestsEachGetTheirOwnAnswer) {
  go([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    Ends ends = co_await connect();
    CO_ASSERT_TRUE(ends.client && ends.server);
    H3RequestHandler on_request = [](const H3Request& request) {
      return H3Answer{200, {{"path", request.path}}, std::string(4096, 'b'), {}};
    };
    auto server = co_await H3Server::start(ends.server, std::move(on_request));
    CO_ASSERT_TRUE(server.has_value());
    auto client = co_await H3Client::start(ends.client);
    CO_ASSERT_TRUE(client.has_value());
    constexpr int kCount = 8;
    std::vector<std::optional<IoResult<H3Response>>> answers(kCount);
    int pending = kCount;
    // Used as an event, not as a clock: it is set to the far end of time and wakes its waiter only
    // through cancel.
    asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
    for (int i = 0; i < kCount; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            // Held in the coroutine's frame, so the text the request refers to lives until the
            // answer is in.
            const std::string path = "/" + std::to_string(i);
            answers[i] = co_await (*client)->request("GET", "https", "hysteria", path);
            // The last request to finish wakes the waiter. A plain int is enough, since the
            // coroutines share one executor.
            if (--pending == 0) all_done.cancel();
          },
          asio::detached);
    }
    // The count is tested before each wait, so nothing is missed if the requests finish before the
    // wait begins.
    while (pending > 0) {
      auto [ec] = co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    for (int i = 0; i < kCount; ++i) {
      // The optional is empty if a coroutine never stored a result, which differs from a stored
      // error; both fail here.
      CO_ASSERT_TRUE(answers[i] && answers[i]->has_value());
      const H3Headers expected{{"path", "/" + std::to_string(i)}};
      EXPECT_EQ((*answers[i])->headers, expected);
    }
    ends.client->close(0, "");
  }());
}

// The client's tasks hold the connection only while the client lives: with
// the client and the caller's handle gone the connection closes (keep-alive
// PINGs would hold it open past any idle timeout otherwise).
TEST(H3Quic, DroppedClientLetsItsConnectionClose) {
  if (quic::test_support::certificates() == nullptr || !quic::test_support::test_roots()) {
    GTEST_SKIP() << "openssl could not make the test certificates";
  }
  asio::io_context io;
  const std::vector<std::string> alpn{"h3"};
  auto listener = quic::test_support::listen(io, quic::test_support::listener_config(alpn));
  ASSERT_TRUE(listener);
  std::optional<std::string> reason;
  run(
      io,
      [&]() -> asio::awaitable<bool> {
        QuicClientConfig config = quic::test_support::client_config("localhost", alpn);
        // PINGs every 200 ms keep an idle connection alive, so it can end here only if the client
        // side closes it.
        config.transport.keep_alive = std::chrono::milliseconds(200);
        auto socket = quic::test_support::loopback_socket(io);
        const UdpEndpoint to = listener->local_endpoints().front();
        auto conn = co_await QuicConnection::connect(std::move(socket), to, std::move(config));
        CO_REQUIRE(conn.has_value());
        auto server_conn = co_await listener->accept();
        CO_REQUIRE(server_conn.has_value());
        H3RequestHandler on_request = auth_answer;
        auto server = co_await H3Server::start(*server_conn, std::move(on_request));
        CO_REQUIRE(server.has_value());
        auto client = co_await H3Client::start(*conn);
        CO_REQUIRE(client.has_value());
        auto answer = co_await (*client)->request("POST", "https", "hysteria", "/auth");
        CO_REQUIRE(answer.has_value());
        // Both references have to go: the client object first, then the caller's own handle. A
        // client task that still held the connection would keep it open, and the wait below would
        // run into the 60-second limit.
        client->reset();
        conn->reset();
        co_await (*server_conn)->closed();
        // Copied out of the coroutine, so that the checks can run after the loop has ended.
        // "closed by peer" tells a close sent by the client from a timeout.
        reason = (*server_conn)->close_reason();
        co_return true;
      }(),
      std::chrono::seconds(60));
  ASSERT_TRUE(reason.has_value());
  EXPECT_NE(reason->find("closed by peer"), std::string::npos) << *reason;
}

// The hand-off decision: frame types HTTP/3 defines or keeps from HTTP/2
// stay with it; everything else (0x401, reserved and unknown types) is raw.
TEST(H3, FrameTypesThatStayWithHttp3) {
  // The ends of the accepted range are here: 0x00 and 0x09, and 0x0d which stands alone above it.
  for (const std::uint64_t type : {0x00u, 0x01u, 0x02u, 0x04u, 0x07u, 0x09u, 0x0du}) {
    EXPECT_TRUE(is_h3_frame_type(type)) << type;
  }
  // 0x0a and 0x0e lie just past accepted values. 0x21, 0x40 and 0x401 have the reserved form 0x1f
  // * N + 0x21 with N = 0, 1 and 32 (33, 64 and 1025 in decimal). 0x3fff is the largest value a
  // two-byte varint holds.
  for (const std::uint64_t type : {0x0au, 0x0eu, 0x21u, 0x40u, 0x401u, 0x3fffu}) {
    EXPECT_FALSE(is_h3_frame_type(type)) << type;
  }
}

// Each case has one thing wrong, and the message shows which check caught it. The name with a
// space is left out of its message, while "Hysteria-Auth" appears there in lower case because
// lowering comes before the value check.
TEST(H3, RequestHeadersHttp3CannotCarryAreRefused) {
  struct Case {
    std::string path;
    H3Headers headers;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/auth", {{"bad name", "x"}}, "HTTP/3 header name cannot be sent: it is no token"},
      {"/auth", {{"", "x"}}, "HTTP/3 header \"\" cannot be sent: the name is empty"},
      {"/auth",
       {{"Hysteria-Auth", "a\r\nb"}},
       "HTTP/3 header \"hysteria-auth\" cannot be sent: its value holds a control byte"},
      {"", {}, "HTTP/3 header \":path\" cannot be sent: it is empty"},
  };
  for (const auto& c : cases) {
    run([&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      // A fresh connection for each case, so that one refusal cannot influence the next.
      auto [client_conn, server_conn] = make_memory_quic_pair(ex);
      auto client = co_await H3Client::start(client_conn);
      CO_ASSERT_TRUE(client.has_value());
      auto answer = co_await (*client)->request("POST", "https", "hysteria", c.path, c.headers);
      CO_ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().kind(), IoErrorKind::InvalidInput);
      EXPECT_EQ(answer.error().message(), c.message);
      // Refused before anything went out: the connection stays up.
      EXPECT_FALSE(server_conn->close_reason().has_value());
      client_conn->close(0, "");
    }());
  }
}

// A server that answers the request stream (or its control stream) with
// the bytes given, to show the client's reading of broken answers.
TEST(H3, BrokenAnswersGiveClearErrors) {
  // What the server does once it has read the request. Goaway: GOAWAY
  // for streams from 4 on, then `answer`; the message is the next request's.
  enum class Then { Answer, EndControl, ResetControl, Close, Goaway };
  // The control bytes follow the stream type that the script writes itself, and the answer bytes
  // are raw frames: type, length, payload.
  struct Case {
    const char* what;
    Bytes control;  // after the control stream's type byte
    Then then;
    Bytes answer;  // on the request stream, then its end
    std::string message;
  };
  // SETTINGS, empty.
  const Bytes settings = {0x04, 0x00};
  // HEADERS payloads begin with the two-byte QPACK prefix 0x00 0x00, which says that no dynamic
  // table entry is used. 0xd9 after it is static entry 25, ":status: 200". 0xff has its six index
  // bits all set, so the index should go on in a next byte that is not there, and decoding fails.
  // The control stream without settings opens with a GOAWAY (0x07) where SETTINGS must come first.
  const std::vector<Case> cases = {
      {"end without headers", settings, Then::Answer, {}, "HTTP/3 response stream ended without response headers"},
      {"data first", settings, Then::Answer, {0x00, 0x01, 'x'}, "HTTP/3 response did not begin with a HEADERS frame"},
      {"undecodable block",
       settings,
       Then::Answer,
       {0x01, 0x03, 0x00, 0x00, 0xff},
       "HTTP/3 response header block could not be decoded (ERR_QPACK_DECOMPRESSION_FAILED)"},
      // "age: 0" alone: no :status.
      {"no status",
       settings,
       Then::Answer,
       {0x01, 0x05, 0x00, 0x00, 0x52, 0x01, '0'},
       "HTTP/3 response header block is malformed"},
      {"control stream without settings",
       {0x07, 0x01, 0x00},
       Then::Answer,
       {0x01, 0x03, 0x00, 0x00, 0xd9},
       "HTTP/3 control stream error: ERR_H3_MISSING_SETTINGS"},
      {"control stream ended",
       settings,
       Then::EndControl,
       {},
       "HTTP/3 control stream error: the peer closed a critical stream"},
      {"control stream reset",
       settings,
       Then::ResetControl,
       {},
       "HTTP/3 control stream error: the peer closed a critical stream (stream reset by peer (code 0))"},
      {"connection closed", settings, Then::Close, {}, "HTTP/3 connection ended: local close: code 256 gone"},
      {"request after goaway",
       settings,
       Then::Goaway,
       {0x01, 0x03, 0x00, 0x00, 0xd9},
       "HTTP/3 connection is closing: the server takes no new requests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run([&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      auto [client_conn, server_conn] = make_memory_quic_pair(ex);
      auto client = co_await H3Client::start(client_conn);
      CO_ASSERT_TRUE(client.has_value());
      // The scripted server runs beside the client. It refers to c, which outlives it in the cases
      // vector, and holds its own reference to the connection.
      asio::co_spawn(
          ex,
          [&c, conn = server_conn]() -> asio::awaitable<void> {
            auto control = co_await conn->open_uni_stream();
            if (!control) co_return;
            // Stream type 0x00 marks this unidirectional stream as the control stream.
            Bytes opening = {0x00};
            opening.insert(opening.end(), c.control.begin(), c.control.end());
            co_await (*control)->write(opening);
            // A client that gave up already closed the connection.
            auto request = co_await conn->accept_bidi_stream();
            if (!request) co_return;
            // The request is read to its end first, so the client has sent all of it before the
            // answer or the failure arrives.
            co_await read_all(**request);
            switch (c.then) {
              case Then::Goaway: {
                // GOAWAY with a one-byte payload, stream id 4. Client request streams are numbered
                // 0, 4, 8, so the first request (0) is still answered and the next one (4) is
                // refused.
                const Bytes goaway = {0x07, 0x01, 0x04};
                co_await (*control)->write(goaway);
              }
                [[fallthrough]];
              case Then::Answer:
                // With no bytes to send, the shutdown alone ends the stream: that is the case
                // without headers.
                if (!c.answer.empty()) co_await (*request)->write(c.answer);
                co_await (*request)->shutdown();
                break;
              case Then::EndControl:
                co_await (*control)->shutdown();
                break;
              case Then::ResetControl:
                (*control)->reset(0);
                break;
              case Then::Close:
                // NGHTTP3_H3_NO_ERROR is 0x100, which the expected message shows as code 256.
                conn->close(NGHTTP3_H3_NO_ERROR, "gone");
                break;
            }
            // Keeps the control and request streams in scope until the client closes. Letting go
            // of the control stream earlier could end it, and the client would report that instead
            // of the error under test.
            co_await conn->closed();
          },
          asio::detached);
      auto answer = co_await (*client)->request("POST", "https", "hysteria", "/auth");
      // The first request has to succeed here, and only the second one, made after the GOAWAY,
      // gives the message to compare.
      if (c.then == Then::Goaway) {
        CO_ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 200);
        answer = co_await (*client)->request("POST", "https", "hysteria", "/auth");
      }
      CO_ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().message(), c.message);
      client_conn->close(0, "");
    }());
  }
}

// Against ngtcp2's HTTP/3 example server, which serves files.
TEST(H3Gtlsserver, GetAnswersFileAndMissingFile) {
  // Without the program the test is skipped with the reason, not failed.
  auto program = engine::test_support::require_program("gtlsserver", "ngtcp2-server");
  if (!program) GTEST_SKIP() << program.error();
  const auto* certificates = quic::test_support::certificates();
  if (certificates == nullptr || !quic::test_support::test_roots())
    GTEST_SKIP() << "openssl could not make the test certificates";
  engine::test_support::ScratchDir dir("gtlsserver-h3");
  const std::string body = "served over HTTP/3\n";
  engine::test_support::write_text(dir.path() / "hello.txt", body);
  engine::test_support::PeerProcess peer("gtlsserver", dir.path());
  // The port number is chosen before the server starts, because the program takes it as an
  // argument.
  const std::uint16_t port = engine::test_support::free_loopback_port(SOCK_DGRAM);
  auto started = peer.start({*program, "-q", "--htdocs=" + dir.path().string(), "127.0.0.1", std::to_string(port),
                             certificates->key.string(), certificates->cert.string()});
  ASSERT_TRUE(started) << started.error();
  // Waits until the server has the port bound, so that the client's first packets are not lost to
  // a closed port.
  auto bound = peer.wait_udp(port);
  ASSERT_TRUE(bound) << bound.error();

  asio::io_context io;
  // Empty means that the coroutine stopped before this request was answered; a stored error means
  // that the request itself failed. The checks below print the two differently.
  std::optional<IoResult<H3Response>> found, missing;
  run(
      io,
      [&]() -> asio::awaitable<bool> {
        const std::vector<std::string> alpn{"h3"};
        auto socket = quic::test_support::loopback_socket(io);
        const UdpEndpoint to(asio::ip::make_address("127.0.0.1"), port);
        auto config = quic::test_support::client_config("localhost", alpn);
        auto conn = co_await QuicConnection::connect(std::move(socket), to, std::move(config));
        CO_REQUIRE(conn.has_value());
        auto client = co_await H3Client::start(*conn);
        CO_REQUIRE(client.has_value());
        found = co_await (*client)->request("GET", "https", "localhost", "/hello.txt");
        // Sent on the same connection, so it also shows that the first exchange left the client
        // usable.
        missing = co_await (*client)->request("GET", "https", "localhost", "/missing.txt");
        (*conn)->close(0, "");
        co_return true;
      }(),
      std::chrono::seconds(60));
  ASSERT_TRUE(found && found->has_value()) << (found ? found->error().message() : "no answer");
  EXPECT_EQ((*found)->status, 200);
  const H3Headers& headers = (*found)->headers;
  // Looked up by name, since the server may send other fields in any order.
  const auto length = std::find_if(headers.begin(), headers.end(),
                                   [](const H3Header& h) { return h.name == "content-length"; });
  ASSERT_NE(length, headers.end());
  // The body is 19 bytes with its newline, so the header must read "19".
  EXPECT_EQ(length->value, std::to_string(body.size()));
  ASSERT_TRUE(missing && missing->has_value()) << (missing ? missing->error().message() : "no answer");
  EXPECT_EQ((*missing)->status, 404);
}

// The server side against ngtcp2's HTTP/3 example client, which saves
// what it downloads.
TEST(H3Gtlsclient, ServerAnswersItsRequest) {
  auto program = engine::test_support::require_program("gtlsclient", "ngtcp2-client");
  if (!program) GTEST_SKIP() << program.error();
  if (quic::test_support::certificates() == nullptr) GTEST_SKIP() << "openssl could not make the test certificates";
  engine::test_support::ScratchDir dir("gtlsclient-h3");
  asio::io_context io;
  auto listener = quic::test_support::listen(io, quic::test_support::listener_config({"h3"}));
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->local_endpoints().front().port();
  const std::string body = "answered by H3Server\n";
  // Filled on the loop thread and read by the test only after the join below.
  std::vector<H3Request> seen;
  // Held outside the coroutine because the server's tasks end with this handle: a local one would
  // be gone as soon as the coroutine returned.
  std::unique_ptr<H3Server> server;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await listener->accept();
        if (!conn) co_return;
        // Captures body and seen by reference; both are locals of the test and outlive the loop
        // thread.
        H3RequestHandler on_request = [&](const H3Request& request) {
          seen.push_back(request);
          return H3Answer{200, {{"content-length", std::to_string(body.size())}}, body, {}};
        };
        auto started = co_await H3Server::start(*conn, std::move(on_request));
        if (started) server = std::move(*started);
      },
      asio::detached);
  // The io_context needs a thread of its own, because run_program blocks this one until the client
  // exits. The 60-second limit also ends the loop if stop is never reached.
  std::thread loop([&] { io.run_for(std::chrono::seconds(60)); });
  const auto ran = engine::test_support::run_program(
      {*program, "-q", "--exit-on-all-streams-close", "--download=" + dir.path().string(), "127.0.0.1",
       std::to_string(port), "https://localhost:" + std::to_string(port) + "/hello.txt"},
      dir.path(), std::chrono::seconds(60));
  // Stop, then join, then read: after the join nothing else touches seen or the server.
  io.stop();
  loop.join();
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  // Exactly one, so the handler ran once for the one URL asked for.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].scheme, "https");
  EXPECT_EQ(seen[0].path, "/hello.txt");
  // The client saves the download under the last part of the URL path, so comparing the file
  // checks the body as it was received.
  EXPECT_EQ(engine::test_support::read_text(dir.path() / "hello.txt"), body);
}

}  // namespace
}  // namespace vexo::engine::quic::h3
