// The HTTP/2 client connection against the nghttp2 test server: settings
// and windows, flow control through release, the unread bound, stream
// ends, GOAWAY, the stream limit, close, and calls from other executors.

#include "engine/proxy/transport/h2/h2_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <thread>

#include "engine/proxy/transport/h2/h2_stream.hpp"
#include "engine/proxy/transport/h2/h2_test_server.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::transport::h2 {
namespace {

namespace asio = boost::asio;
using session::IoErrorKind;
using test_support::run;
using Bytes = std::vector<std::uint8_t>;

// The term i / 251 breaks the 256-byte cycle that i * 7 alone would have, so lost, repeated or
// swapped blocks show up in a comparison. Offset 0 gives 0, while offset 256 gives 1792 + 1 =
// 1793, which is 1 in a byte.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return out;
}

// Sets the authority and path and leaves the other fields at the defaults of RequestHead. The
// "plain GET" case below checks that request_head_problem accepts this head.
RequestHead get(std::string path = "/") {
  RequestHead head;
  head.authority = "a.example";
  head.path = std::move(path);
  return head;
}

// Lets every task of the context run until nothing changes `progress`
// for a while: what a peer can push without the other side reading.
template <typename Progress>
asio::awaitable<void> settle(Progress progress) {
  // Posting to the coroutine's own executor puts it behind the handlers already queued there, so
  // each turn lets the other tasks take a step.
  const auto ex = co_await asio::this_coro::executor;
  std::size_t last = progress();
  for (int quiet = 0; quiet < 200;) {
    co_await asio::post(ex, asio::use_awaitable);
    const std::size_t now = progress();
    // Only an unbroken run of 200 quiet turns ends the loop. A change on the 150th sets the count
    // back to zero, because data may pass through several tasks before `progress` moves again.
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
}

// Lets the context's tasks run until `ready()` holds (client-side states
// that no server event announces).
template <typename Ready>
asio::awaitable<void> until(Ready ready) {
  const auto ex = co_await asio::this_coro::executor;
  for (int turn = 0; !ready(); ++turn) {
    // A state that never comes ends the test with an exception after a million turns instead of
    // hanging it.
    if (turn > 1'000'000) throw std::runtime_error("never ready");
    co_await asio::post(ex, asio::use_awaitable);
  }
}

// A server that answers every request with a 200 head and leaves the body
// open; `id` gets the request's stream.
std::function<void(H2TestServer&)> answering_200(std::int32_t* id = nullptr) {
  // The pointer is copied into both closures and written on each request, so the caller's variable
  // has to outlive the server's use of the handler. With null the answer is the same and no id is
  // reported.
  return [id](H2TestServer& s) {
    s.on_request = [id](H2TestServer& srv, H2TestServer::Request& r) {
      if (id) *id = r.id;
      srv.respond(r.id, 200);
    };
  };
}

// Counts what the server has recorded so far, so wait for the frames first. Connection-level
// frames such as GOAWAY are found under stream 0.
std::size_t frames_of(const H2TestServer& server, std::uint8_t type, std::int32_t stream) {
  return static_cast<std::size_t>(std::count_if(server.frames().begin(), server.frames().end(),
                                                [&](const auto& f) { return f.type == type && f.stream == stream; }));
}

TEST(H2Client, AnnouncesItsSettingsAndRaisesTheConnectionWindowByTheDifference) {
  struct Case {
    const char* name;
    ClientSettings settings;
    std::uint32_t initial_window;
    // Empty means that no such frame may be sent: the connection window already starts at 65535,
    // which is all the defaults want.
    std::optional<std::uint32_t> increment;  // WINDOW_UPDATE on stream 0
  };
  const Case cases[] = {
      {"defaults", ClientSettings::defaults(), 65535, std::nullopt},
      // 2^31-1 - 65535: an increment of 2^31-1 would overflow the window.
      {"grpc", ClientSettings::grpc(), 2147483647u, 2147418112u},
      {"xhttp", ClientSettings::xhttp(), 16777216u, 2147418112u},
  };
  for (const auto& c : cases) {
    // The closure is a temporary, and the coroutine reaches `c` through it. Both stay valid
    // because run() is in the same full expression; storing the awaitable and running it later
    // would leave the captures dangling.
    run([&]() -> asio::awaitable<void> {
      auto connect = connect_test_server(c.settings);
      auto t = co_await std::move(connect);
      co_await t.server->wait_until([&] { return !t.server->client_settings().empty(); });
      const auto& s = t.server->client_settings();
      EXPECT_EQ(s.at(NGHTTP2_SETTINGS_ENABLE_PUSH), 0u) << c.name;
      EXPECT_EQ(s.at(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE), c.initial_window) << c.name;
      std::optional<std::uint32_t> increment;
      for (const auto& f : t.server->frames()) {
        if (f.type == NGHTTP2_WINDOW_UPDATE && f.stream == 0) increment = f.value;
      }
      // Compares optionals, so the defaults case fails on an unexpected WINDOW_UPDATE just as the
      // other two fail on a wrong or absent one.
      EXPECT_EQ(increment, c.increment) << c.name;
      // The server took it: a request still goes through.
      t.server->on_request = [](H2TestServer& s, H2TestServer::Request& r) { s.respond(r.id, 200, {}, true); };
      auto open = t.client->open_stream(get());
      auto stream = co_await std::move(open);
      CO_ASSERT_TRUE(stream.has_value());
      auto response = co_await (*stream)->response();
      CO_ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->status, 200) << c.name;
      EXPECT_FALSE(t.server->failure()) << c.name;
      t.client->close();
    }());
  }
}

TEST(H2Client, CreditGoesBackOnlyThroughRelease) {
  run([]() -> asio::awaitable<void> {
    const Bytes body = pattern(200'000);
    // The handlers hold `body` by reference. It is declared before the server's handle `t`, so it
    // is destroyed after it.
    auto connect = connect_test_server(ClientSettings::defaults(), {}, [&](H2TestServer& s) {
      s.on_request = [&](H2TestServer& srv, H2TestServer::Request& r) {
        srv.respond(r.id, 200);
        srv.send(r.id, body, true);
      };
    });
    auto t = co_await std::move(connect);
    auto open = t.client->open_stream(get());
    auto stream = co_await std::move(open);
    CO_ASSERT_TRUE(stream.has_value());
    auto& request = **stream;
    auto response = co_await request.response();
    CO_ASSERT_TRUE(response.has_value());

    // Nothing released: the server stops at the stream's window.
    co_await settle([&] { return t.server->body_bytes_sent(); });
    // Stream and connection windows are both 65535 here, so of the 200,000 bytes exactly 65,535
    // can leave. One more would mean that credit went back without a release.
    EXPECT_EQ(t.server->body_bytes_sent(), 65535u);

    Bytes got;
    for (;;) {
      // Three outcomes are told apart: an error, an empty optional for the end of the body, and a
      // chunk of bytes.
      auto chunk = co_await request.next_data();
      CO_ASSERT_TRUE(chunk.has_value());
      if (!*chunk) break;
      got.insert(got.end(), (*chunk)->begin(), (*chunk)->end());
      // Without this call the server would stay at 65,535 bytes and the next next_data would wait
      // for data that cannot come.
      request.release((*chunk)->size());
    }
    EXPECT_EQ(got, body);
    t.client->close();
  }());
}

TEST(H2Client, UnreadBytesStayBoundedWhileTheReaderLagsThenEverythingArrives) {
  run([]() -> asio::awaitable<void> {
    const Bytes body = pattern(8 * 1024 * 1024);
    ClientSettings settings = ClientSettings::grpc();  // windows of 2^31-1: flow control never holds the server
    // With flow control out of the way, this bound is what makes the client stop reading from the
    // connection.
    settings.max_unread_bytes = 256 * 1024;
    auto connect = connect_test_server(settings, {}, [&](H2TestServer& s) {
      s.on_request = [&](H2TestServer& srv, H2TestServer::Request& r) {
        srv.respond(r.id, 200);
        srv.send(r.id, body, true);
      };
    });
    auto t = co_await std::move(connect);
    auto open = t.client->open_stream(get());
    auto stream = co_await std::move(open);
    CO_ASSERT_TRUE(stream.has_value());

    co_await settle([&] { return t.server->body_bytes_sent(); });
    // The bound, one read of the driver, the memory pipe (16 writes of
    // 16 KiB) and the server's write in flight: far below the body.
    const std::size_t slack = 16 * 1024 + 17 * 16 * 1024 + 64 * 1024;
    // In numbers: 262,144 for the bound plus 16,384 + 278,528 + 65,536 of slack gives 622,592
    // bytes. A quarter of the body is 2,097,152, so the second check still holds with a wide
    // margin if the slack grows a little.
    EXPECT_LE(t.server->body_bytes_sent(), settings.max_unread_bytes + slack);
    EXPECT_LT(t.server->body_bytes_sent(), body.size() / 4);

    // Reading starts only now, after the server has stalled, so the loop also proves that the
    // client takes up receiving again once the reader catches up.
    H2Stream reader(*stream);
    Bytes got;
    Bytes buf(64 * 1024);
    for (;;) {
      auto n = co_await reader.read_some(buf);
      CO_ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    // The size is compared by itself so that a short body reports both numbers; the check of the
    // contents just says true or false.
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
    t.client->close();
  }());
}

// How a response body ends, as the H2Stream adapter reads it.
enum class Ending { EndStream, ResetNoError, ResetCancel, LostConnection, GoAwayThenLost, ProtocolError };

TEST(H2Stream, OnlyEndStreamOrANoErrorResetEndsTheBody) {
  struct Case {
    const char* name;
    Ending ending;
    // True when the read after the first part has to return 0, false when it has to fail.
    bool clean;
  };
  const Case cases[] = {
      {"END_STREAM", Ending::EndStream, true},
      {"RST_STREAM NO_ERROR", Ending::ResetNoError, true},
      {"RST_STREAM CANCEL", Ending::ResetCancel, false},
      {"lost connection", Ending::LostConnection, false},
      {"GOAWAY NO_ERROR, then lost", Ending::GoAwayThenLost, false},
      {"RST_STREAM PROTOCOL_ERROR", Ending::ProtocolError, false},
  };
  for (const auto& c : cases) {
    run([&]() -> asio::awaitable<void> {
      const Bytes part = test_support::text("first part");
      std::int32_t id = 0;
      auto connect = connect_test_server(ClientSettings::defaults(), {}, [&](H2TestServer& s) {
        s.on_request = [&](H2TestServer& srv, H2TestServer::Request& r) {
          id = r.id;
          srv.respond(r.id, 200);
          // END_STREAM travels with the data in the EndStream case alone. In the others the body
          // stays open, so the switch below decides how it ends.
          srv.send(r.id, part, c.ending == Ending::EndStream);
        };
      });
      auto t = co_await std::move(connect);
      auto open = t.client->open_stream(get());
      auto opened = co_await std::move(open);
      CO_ASSERT_TRUE(opened.has_value());
      H2Stream stream(*opened);
      Bytes buf(4096);
      // The first part is read before the ending is triggered. A reset or lost connection sent
      // earlier could overtake the read, and the test would no longer show what follows delivered
      // data.
      auto first = co_await stream.read_some(buf);
      CO_ASSERT_TRUE(first.has_value());
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*first)), part) << c.name;
      switch (c.ending) {
        case Ending::EndStream:
          break;
        case Ending::ResetNoError:
          t.server->reset(id, NGHTTP2_NO_ERROR);
          break;
        case Ending::ResetCancel:
          t.server->reset(id, NGHTTP2_CANCEL);
          break;
        case Ending::ProtocolError:
          t.server->reset(id, NGHTTP2_PROTOCOL_ERROR);
          break;
        case Ending::LostConnection:
          t.server->drop();
          break;
        case Ending::GoAwayThenLost:
          // A GOAWAY with NO_ERROR says nothing about the end of this body. The stream has still
          // seen no END_STREAM when the connection goes, so the read must fail rather than report
          // a short body as complete.
          t.server->goaway(NGHTTP2_NO_ERROR);
          t.server->close_after_output();
          break;
      }
      auto next = co_await stream.read_some(buf);
      if (c.clean) {
        CO_ASSERT_TRUE(next.has_value());
        EXPECT_EQ(*next, 0u) << c.name;
      } else {
        CO_ASSERT_FALSE(next.has_value());
        // The four unclean endings look the same to a user of the byte stream, whatever the HTTP/2
        // code was.
        EXPECT_EQ(next.error().kind(), IoErrorKind::ConnectionReset) << c.name;
        // It stays failed.
        auto again = co_await stream.read_some(buf);
        EXPECT_FALSE(again.has_value()) << c.name;
      }
      t.client->close();
    }());
  }
}

TEST(H2Stream, WritesEverythingAndShutsDownOnce) {
  run([]() -> asio::awaitable<void> {
    const Bytes upload = pattern(300'000);  // over the server's 64 KiB window
    std::int32_t id = 0;
    auto connect = connect_test_server(ClientSettings::defaults(), {}, answering_200(&id));
    auto t = co_await std::move(connect);
    auto open = t.client->open_stream(get());
    auto opened = co_await std::move(open);
    CO_ASSERT_TRUE(opened.has_value());
    H2Stream stream(*opened);
    // One call takes the whole buffer although it is larger than the window, so it has to wait for
    // the server's credit on the way.
    auto wrote = co_await stream.write(upload);
    CO_ASSERT_TRUE(wrote.has_value());
    auto shut = co_await stream.shutdown();
    EXPECT_TRUE(shut.has_value());
    // Repeating the shutdown succeeds and must put nothing more on the wire, which the END_STREAM
    // count below confirms. Flushing is still allowed afterwards, writing is not.
    auto again = co_await stream.shutdown();
    EXPECT_TRUE(again.has_value());
    auto flushed = co_await stream.flush();
    EXPECT_TRUE(flushed.has_value());
    auto late = co_await stream.write(upload);
    EXPECT_FALSE(late.has_value());
    // The request is looked up by an `id` that the handler fills in, and the lookup can give null,
    // hence the test before `ended` is read.
    co_await t.server->wait_until([&] { return t.server->request(id) && t.server->request(id)->ended; });
    EXPECT_TRUE(t.server->request(id)->body == upload);
    // One END_STREAM went, on an empty DATA frame after the body.
    std::size_t ends = 0;
    for (const auto& f : t.server->frames()) {
      if (f.type == NGHTTP2_DATA && (f.flags & NGHTTP2_FLAG_END_STREAM)) ++ends;
    }
    EXPECT_EQ(ends, 1u);
    t.client->close();
  }());
}

TEST(H2Client, GoAwayRefusesWaitingAndNewStreams) {
  run([]() -> asio::awaitable<void> {
    auto connect = connect_test_server(ClientSettings::defaults(), {}, [](H2TestServer& s) {
      // The request is never processed: GOAWAY names stream 0 as the last.
      s.on_request = [](H2TestServer& srv, H2TestServer::Request&) { srv.goaway(NGHTTP2_NO_ERROR, 0); };
    });
    auto t = co_await std::move(connect);
    auto open = t.client->open_stream(get());
    auto opened = co_await std::move(open);
    CO_ASSERT_TRUE(opened.has_value());
    auto response = co_await (*opened)->response();
    CO_ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().is_goaway());
    // This call comes after the GOAWAY was received, so it is turned down from the stored GOAWAY
    // and does not wait for a free slot.
    auto second = t.client->open_stream(get());
    auto refused = co_await std::move(second);
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, H2Error::Kind::GoAway);
    // The end of the connection is reported separately from the stream's error and may come later,
    // so it needs its own wait.
    co_await until([&] { return t.end->has_value(); });
    EXPECT_EQ((*t.end)->kind, ConnectionEnd::Kind::GoAway);
  }());
}

TEST(H2Client, OpenStreamWaitsForTheServersStreamLimit) {
  run([]() -> asio::awaitable<void> {
    H2TestServer::Options options;
    options.max_concurrent_streams = 1;
    auto connect = connect_test_server(ClientSettings::defaults(), options, answering_200());
    auto t = co_await std::move(connect);
    // Before the server's SETTINGS arrive the client goes by its own assumed limit, under which
    // the second stream might open at once.
    co_await t.server->wait_until([&] { return t.client->remote_max_concurrent_streams() == 1; });
    auto open = t.client->open_stream(get());
    auto first = co_await std::move(open);
    CO_ASSERT_TRUE(first.has_value());
    // The detached coroutine writes to these locals by reference. The test waits for second_open
    // before it finishes, which keeps the frame alive long enough.
    bool second_open = false;
    H2RequestStreamPtr second;
    const auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto op = t.client->open_stream(get("/second"));
          auto s = co_await std::move(op);
          if (s) second = *s;
          second_open = true;
        },
        asio::detached);
    co_await settle([&] { return t.server->frames().size(); });
    // The second call must be suspended at this point: a refusal would set the flag as well, with
    // `second` left null.
    EXPECT_FALSE(second_open);
    // Closing the first stream frees the only slot. The waiting call should then go on by itself,
    // without a new open_stream.
    auto reset = co_await (*first)->reset(NGHTTP2_CANCEL);
    EXPECT_TRUE(reset.has_value());
    co_await t.server->wait_until([&] { return second_open; });
    CO_ASSERT_TRUE(second != nullptr);
    auto response = co_await second->response();
    EXPECT_TRUE(response.has_value());
    t.client->close();
  }());
}

TEST(H2Client, ADroppedHandleResetsItsStreamWithCancel) {
  run([]() -> asio::awaitable<void> {
    std::int32_t id = 0;
    auto connect = connect_test_server(ClientSettings::defaults(), {}, answering_200(&id));
    auto t = co_await std::move(connect);
    {
      // The handle is dropped at the end of this block while the body is still open, since
      // answering_200 never ends it. A stream that had already closed would get no reset.
      auto open = t.client->open_stream(get());
      auto opened = co_await std::move(open);
      CO_ASSERT_TRUE(opened.has_value());
      auto response = co_await (*opened)->response();
      CO_ASSERT_TRUE(response.has_value());
    }
    // The request can be dereferenced without a null check because its response has already
    // arrived, so the handler has run and set `id`.
    co_await t.server->wait_until([&] { return t.server->request(id)->reset.has_value(); });
    EXPECT_EQ(*t.server->request(id)->reset, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
    t.client->close();
  }());
}

TEST(H2Client, CloseFailsOpenStreamsAndSendsGoAway) {
  run([]() -> asio::awaitable<void> {
    auto connect = connect_test_server(ClientSettings::defaults(), {}, answering_200());
    auto t = co_await std::move(connect);
    auto open = t.client->open_stream(get());
    auto opened = co_await std::move(open);
    CO_ASSERT_TRUE(opened.has_value());
    auto response = co_await (*opened)->response();
    CO_ASSERT_TRUE(response.has_value());
    // The call is not awaited, and its effect on new work shows at once: is_closed() is true and a
    // ping is refused before any other task has run.
    t.client->close();
    EXPECT_TRUE(t.client->is_closed());
    EXPECT_FALSE(t.client->send_ping());
    // The open body ends with the error kind Closed and not with an empty chunk, so a local close
    // cannot pass for a complete response.
    auto data = co_await (*opened)->next_data();
    CO_ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error().kind, H2Error::Kind::Closed);
    // Both sides are awaited: the client's end may be recorded while the GOAWAY is still on its
    // way to the server, and counting frames then would be too early.
    co_await until([&] { return t.end->has_value() && t.server->ended(); });
    EXPECT_EQ((*t.end)->kind, ConnectionEnd::Kind::Clean);
    EXPECT_EQ(frames_of(*t.server, NGHTTP2_GOAWAY, 0), 1u);
    auto late = t.client->open_stream(get());
    auto refused = co_await std::move(late);
    EXPECT_FALSE(refused.has_value());
  }());
}

TEST(H2Client, EventsReportReceivesSendsAndPongs) {
  run([]() -> asio::awaitable<void> {
    auto connect = connect_test_server();
    auto t = co_await std::move(connect);
    // The callbacks share ownership of their counters, so a call that comes after this coroutine's
    // locals are gone still has something to count in.
    auto receives = std::make_shared<int>(0);
    auto sends = std::make_shared<int>(0);
    auto pongs = std::make_shared<int>(0);
    t.client->set_events(ConnectionEvents{[receives] { ++*receives; }, [sends] { ++*sends; }, [pongs] { ++*pongs; }});
    EXPECT_TRUE(t.client->send_ping());
    co_await t.server->wait_until([&] { return *pongs == 1; });
    // The number of reads and writes depends on how frames are batched, so only "more than none"
    // is checked. One ping was sent, so the number of pongs is exact.
    EXPECT_GT(*receives, 0);
    EXPECT_GT(*sends, 0);
    t.client->close();
  }());
}

TEST(H2Client, ProtocolErrorsOfTheServerEndTheConnection) {
  run([]() -> asio::awaitable<void> {
    auto connect = connect_test_server(ClientSettings::defaults(), {}, [](H2TestServer& s) {
      s.on_request = [](H2TestServer& srv, H2TestServer::Request&) { srv.goaway(NGHTTP2_PROTOCOL_ERROR, 0, "bad"); };
    });
    auto t = co_await std::move(connect);
    auto open = t.client->open_stream(get());
    auto opened = co_await std::move(open);
    CO_ASSERT_TRUE(opened.has_value());
    co_await until([&] { return t.end->has_value(); });
    EXPECT_TRUE((*t.end)->is_error());
    // The text is built from code 1, which h2_error_code_name turns into PROTOCOL_ERROR, followed
    // by the debug data "bad" of the frame.
    EXPECT_EQ((*t.end)->display(), "GOAWAY PROTOCOL_ERROR: bad");
  }());
}

// The engine's shape: the connection on one strand, the proxied
// connection that uses its stream on another, four threads.
TEST(H2Client, CallsFromAnotherStrandHopAndResumeOnTheirOwn) {
  asio::io_context io;
  auto connection_strand = asio::make_strand(io);
  auto user_strand = asio::make_strand(io);
  const Bytes upload = pattern(1 << 20);
  // Written by tasks on different strands and read by the test only after the threads are joined,
  // which makes the writes visible without a lock.
  Bytes echoed;
  bool done = false;
  std::string failure;

  asio::co_spawn(
      connection_strand,
      [&]() -> asio::awaitable<void> {
        // The server echoes the request body into the response body.
        auto connect = connect_test_server(ClientSettings::defaults(), {}, [](H2TestServer& s) {
          s.on_request = [](H2TestServer& srv, H2TestServer::Request& r) { srv.respond(r.id, 200); };
          s.on_data = [](H2TestServer& srv, H2TestServer::Request& r, std::span<const std::uint8_t> d) {
            srv.send(r.id, d);
          };
          // The response ends only once the request has ended, so the reader below gets its 0
          // after the upload's shutdown has reached the server.
          s.on_end = [](H2TestServer& srv, H2TestServer::Request& r) { srv.send(r.id, {}, true); };
        });
        auto t = co_await std::move(connect);
        auto client = t.client;
        // The body runs on the user's strand while this coroutine waits, and use_awaitable brings
        // it back to the connection's strand with the result.
        auto use = asio::co_spawn(
            user_strand,
            [&, client]() -> asio::awaitable<std::string> {
              auto open = client->open_stream(get());
              auto opened = co_await std::move(open);
              if (!opened) co_return opened.error().display();
              H2Stream stream(*opened);
              const auto here = co_await asio::this_coro::executor;
              std::string problem;
              // Writer and reader run side by side, so the echo is taken out while the upload is
              // still going on. Both are on the user's strand and never run at the same moment.
              asio::co_spawn(
                  here,
                  [&]() -> asio::awaitable<void> {
                    auto wrote = co_await stream.write(upload);
                    if (!wrote) problem = wrote.error().display();
                    (void)co_await stream.shutdown();
                  },
                  asio::detached);
              Bytes buf(10'000);
              for (;;) {
                auto n = co_await stream.read_some(buf);
                // Checked after each read, because the client does its work on the connection's
                // strand and has to bring the caller back to its own. With four threads a wrong
                // resume would be a data race.
                if (!user_strand.running_in_this_thread()) co_return "resumed off the caller's strand";
                if (!n) co_return n.error().display();
                if (*n == 0) break;
                echoed.insert(echoed.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
              }
              co_return problem;
            },
            asio::use_awaitable);
        failure = co_await std::move(use);
        client->close();
        done = true;
      },
      asio::detached);

  std::vector<std::thread> threads;
  // The time limit turns a lost wake-up into a failed check of `done` instead of threads that
  // never join.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run_for(std::chrono::seconds(30)); });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(echoed == upload);
}

TEST(H2Client, RequestHeadProblems) {
  struct Case {
    const char* name;
    std::function<void(RequestHead&)> change;
    // Empty for a head that may be sent, otherwise the exact text of the first problem found.
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"plain GET", [](RequestHead&) {}, std::nullopt},
      {"empty path", [](RequestHead& h) { h.path = ""; }, "empty :path"},
      // Assigned from a text: GCC 12 at -O3 reads the literal's copy as overlapping.
      {"relative path", [](RequestHead& h) { h.path = std::string("x"); }, "invalid :path"},
      {"empty authority", [](RequestHead& h) { h.authority = ""; }, "empty :authority"},
      {"upper-case name",
       [](RequestHead& h) {
         h.headers = {{"User-Agent", "x"}};
       },
       "invalid header name"},
      {"space in name",
       [](RequestHead& h) {
         h.headers = {{"a b", "x"}};
       },
       "invalid header name"},
      {"line break in value",
       [](RequestHead& h) {
         // CR LF inside the value would read as a second header line "y: z" if the text were ever
         // written out as HTTP/1.1.
         h.headers = {{"a", "x\r\ny: z"}};
       },
       "invalid value of header a"},
      {"connection header",
       [](RequestHead& h) {
         h.headers = {{"connection", "close"}};
       },
       "connection-specific header connection"},
      {"te: trailers",
       [](RequestHead& h) {
         h.headers = {{"te", "trailers"}};
       },
       std::nullopt},
      {"te: gzip",
       [](RequestHead& h) {
         // "te" is allowed with the single value "trailers", as the case before shows.
         h.headers = {{"te", "gzip"}};
       },
       "connection-specific header te"},
  };
  for (const auto& c : cases) {
    // Each case starts from a valid head and changes one thing, so the reported problem can only
    // come from that change.
    RequestHead head = get();
    c.change(head);
    EXPECT_EQ(request_head_problem(head), c.problem) << c.name;
  }
}

TEST(H2Client, AnUnbuildableRequestIsAnErrorNotAFault) {
  run([]() -> asio::awaitable<void> {
    auto connect = connect_test_server();
    auto t = co_await std::move(connect);
    RequestHead head = get();
    head.path.clear();
    auto open = t.client->open_stream(head);
    auto opened = co_await std::move(open);
    CO_ASSERT_FALSE(opened.has_value());
    // The prefix is added by ClientSession::submit, which checks the head before anything is
    // queued in nghttp2. That is why the connection stays open and usable after the failure.
    EXPECT_EQ(opened.error().display(), "build req: empty :path");
    EXPECT_FALSE(t.client->is_closed());
    t.client->close();
  }());
}

}  // namespace
}  // namespace vexo::engine::proxy::transport::h2
