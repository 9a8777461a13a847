// The connections stream: frames by tables, the task against a real
// engine with traffic through its mixed port, and against a controller the
// test plays (fresh handshake keys, the pause after a stream that gave no
// frame, the refresh asked on every lost stream).

#include "core/clash_adapter/connections_stream.hpp"
#include "core/clash_adapter/supervisor_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "core/clash_adapter/test_engine.hpp"
#include "base/log/log.hpp"
#include "core/records/state_dir.hpp"
#include "engine/proxy/transport/stream_transport.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/echo_peers.hpp"
#include "platform/local_pipe.hpp"

namespace vexo::core::clash_adapter {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using local = asio::local::stream_protocol;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Closes the channel, then pops until it is empty, so what was queued before the close still comes
// out and the loop has an end. Call it last: the channel takes no more events afterwards.
std::vector<ZaviraEvent> drain(const EventChannel& events) {
  std::vector<ZaviraEvent> out;
  events->close();
  asio::io_context io;
  // The lambda captures nothing and gets its data as parameters, because parameters are kept in
  // the coroutine's frame while captures would go with the temporary lambda.
  engine::test_support::run(io, [](EventChannel q, std::vector<ZaviraEvent>* out) -> asio::awaitable<int> {
    while (auto e = co_await q->pop()) out->push_back(std::move(*e));
    co_return 0;
  }(events, &out));
  return out;
}

// Picks the events of one type and keeps their order, so index i is the i-th event of that type.
template <typename T>
std::vector<T> only(const std::vector<ZaviraEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
  }
  return out;
}

// A connection that has moved no bytes: it must give a tick but no handshake. The port is a JSON
// string here and a number in the result.
constexpr std::string_view kIdle =
    R"({"downloadTotal":10,"uploadTotal":20,"memory":3,"connections":[{"id":"a","upload":0,"download":0,)"
    R"("chains":["DIRECT"],"rule":"Match","rulePayload":"","metadata":{"host":"h.test","destinationPort":"443"},)"
    R"("start":"2026-01-01T00:00:00Z"}]})";
// A single uploaded byte makes this frame count as traffic. It has no "metadata" and no "start",
// which covers the fields a frame may leave out.
constexpr std::string_view kBusy =
    R"({"downloadTotal":110,"uploadTotal":120,"memory":4,"connections":[{"id":"b","upload":1,"download":0,)"
    R"("chains":[],"rule":"","rulePayload":""}]})";

// Feeds five frames: one idle, two unreadable, two busy. The three readable ones give a tick each,
// and the first busy one also gives the handshake.
TEST(ConnectionsFrame, FramesBecomeTicksAndOneHandshake) {
  asio::io_context io;
  auto events = make_event_channel(io.get_executor());
  TrafficCell cell;
  cell.run_started_at.set(SetOnceInstant::Clock::now());
  bool reported = false;
  log::CaptureSink logs;
  parse_connections_frame(kIdle, cell, events, reported);
  EXPECT_FALSE(reported);
  // Two ways to fail: valid JSON with a total of the wrong type, then text that is no JSON at all.
  parse_connections_frame("{\"downloadTotal\":\"x\"}", cell, events, reported);
  parse_connections_frame("not json", cell, events, reported);
  EXPECT_TRUE(logs.contains("clash /connections JSON parse failed — skipping frame"));
  // Still the idle frame's total, so the two bad frames have not touched the cell.
  EXPECT_EQ(cell.download_total.load(), 10u);
  parse_connections_frame(kBusy, cell, events, reported);
  parse_connections_frame(kBusy, cell, events, reported);
  EXPECT_TRUE(reported);
  EXPECT_EQ(cell.download_total.load(), 110u);
  EXPECT_EQ(cell.upload_total.load(), 120u);

  // The queue now holds, in order, the idle tick, the first busy tick, the handshake and the
  // second busy tick, which is why index 2 is checked below.
  const auto all = drain(events);
  const auto ticks = only<StatsTick>(all);
  ASSERT_EQ(ticks.size(), 3u);
  EXPECT_EQ(only<HandshakeCompleted>(all).size(), 1u);
  // The handshake comes after the tick of its own frame.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<HandshakeCompleted>(all[2]));

  ConnectionInfo idle{"a", 0, 0, {"DIRECT"}, "Match", "", "h.test", 443, "2026-01-01T00:00:00Z"};
  // "memory":3 arrives as the snapshot's counter, and the list is compared whole, so a field that
  // is dropped or mixed up fails here.
  EXPECT_EQ(ticks[0].stats.connections, (ConnectionsSnapshot{3, {idle}}));
  EXPECT_EQ(ticks[0].stats.rx_bytes, 10u);
  EXPECT_EQ(ticks[0].stats.tx_bytes, 20u);
  EXPECT_FALSE(ticks[1].stats.last_active_secs);  // the frame that saw the first traffic
  EXPECT_TRUE(ticks[2].stats.last_active_secs);
  // Without metadata the host is absent, not an empty string.
  EXPECT_EQ(ticks[2].stats.connections->connections.at(0).host, std::nullopt);
}

// ---- Against a real engine ----

// Sends `hello` through the mixed port's HTTP CONNECT to the echo peer,
// reads it back and keeps the connection open until `done` is cancelled.
asio::awaitable<void> traffic(std::uint16_t mixed, std::uint16_t echo, RunToken done) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  const asio::ip::tcp::endpoint to{asio::ip::make_address("127.0.0.1"), mixed};
  auto [cec] = co_await s.async_connect(to, kTuple);
  // Ending quietly here means no traffic, so no handshake follows and watch_engine keeps waiting
  // until the time limit of its run.
  if (cec) co_return;
  const std::string connect = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", echo);
  co_await asio::async_write(s, asio::buffer(connect), kTuple);
  asio::streambuf head;
  // The proxy's answer has to be complete before the payload goes out. The echo cannot already be
  // in `head`, since nothing has been sent to it yet.
  co_await asio::async_read_until(s, head, "\r\n\r\n", kTuple);
  co_await asio::async_write(s, asio::buffer(std::string_view("hello")), kTuple);
  std::array<char, 5> back{};
  // Reads exactly five bytes, so by now "hello" has crossed the engine once in each direction.
  co_await asio::async_read(s, asio::buffer(back), kTuple);
  // The open connection is what later frames list; closed here, the last tick could come with an
  // empty list.
  co_await done.wait();
}

// Runs the stream and the traffic side by side on one executor and collects events until one tick
// has followed the handshake. Then it cancels both and returns what it saw.
asio::awaitable<std::vector<ZaviraEvent>> watch_engine(StreamInputs inputs, std::uint16_t mixed, std::uint16_t echo) {
  auto ex = co_await asio::this_coro::executor;
  RunToken done;
  // Both handles are copied before `inputs` is moved into the stream task. They refer to the same
  // token and channel, so the cancel below reaches that task.
  RunToken cancel = inputs.cancel;
  EventChannel events = inputs.events;
  asio::co_spawn(ex, run_connections_stream(std::move(inputs)), asio::detached);
  asio::co_spawn(ex, traffic(mixed, echo, done), asio::detached);
  std::vector<ZaviraEvent> seen;
  // One more frame after the handshake: it must not come again.
  int after = -1;
  // -1 means no handshake yet, 0 that it was seen, 1 that a tick came after it. The events tick,
  // tick, handshake, tick take it through -1, -1, 0, 1 and end the loop.
  while (after < 1) {
    auto e = co_await events->pop();
    if (!e) break;
    if (std::holds_alternative<HandshakeCompleted>(*e) && after < 0) after = 0;
    else if (std::holds_alternative<StatsTick>(*e) && after >= 0) ++after;
    seen.push_back(std::move(*e));
  }
  // Both are needed: the first ends the stream task, the second lets the traffic coroutine drop
  // its connection.
  cancel.cancel();
  done.cancel();
  co_return seen;
}

TEST(ConnectionsStream, RealEngineTicksAndOneHandshakeAfterTraffic) {
  VEXO_NEED_TEST_ENGINE(engine);
  asio::io_context io;
  const std::uint16_t echo = engine::test_support::start_tcp_echo(io);
  StreamInputs inputs{engine.pipe,
                      engine.secret,
                      make_event_channel(io.get_executor()),
                      std::make_shared<TrafficCell>(),
                      RunToken(),
                      make_refresh_channel(io.get_executor())};
  inputs.traffic->run_started_at.set(SetOnceInstant::Clock::now());
  // Keeps the cell reachable after `inputs` is moved, for the totals checked at the end.
  auto traffic_cell = inputs.traffic;
  auto seen = engine::test_support::run(io, watch_engine(std::move(inputs), engine.mixed_port, echo),
                                        std::chrono::seconds(20));
  EXPECT_EQ(only<HandshakeCompleted>(seen).size(), 1u);
  const auto ticks = only<StatsTick>(seen);
  // One tick comes with the first traffic and one after it. There may be more, depending on when
  // the connection opens between two frames.
  ASSERT_GE(ticks.size(), 2u);
  EXPECT_TRUE(ticks.back().stats.last_active_secs);
  ASSERT_TRUE(ticks.back().stats.connections);
  EXPECT_FALSE(ticks.back().stats.connections->connections.empty());
  // A lower bound only: "hello" is five bytes each way, and the totals belong to the whole engine,
  // not to this connection.
  EXPECT_GE(traffic_cell->upload_total.load(), 5u);
  EXPECT_GE(traffic_cell->download_total.load(), 5u);
}

// Nothing listens on the name, and no one cancels the token. The task must return by itself; if it
// retried a failed first open, this run would not finish.
TEST(ConnectionsStream, FirstOpenFailingEndsTheTask) {
  asio::io_context io;
  log::CaptureSink logs;
  StreamInputs inputs{fmt::format("\\\\.\\pipe\\vexo-adapter-nothing-{}", ::getpid()),
                      "s",
                      make_event_channel(io.get_executor()),
                      std::make_shared<TrafficCell>(),
                      RunToken(),
                      make_refresh_channel(io.get_executor())};
  engine::test_support::run(io, [](StreamInputs in) -> asio::awaitable<int> {
    co_await run_connections_stream(std::move(in));
    co_return 0;
  }(std::move(inputs)));
  EXPECT_TRUE(logs.contains(
      "clash controller WS initial connect failed after successful readiness probe; stats stream silent"));
}

// ---- Against a controller the test plays ----

struct Upgrade {
  std::string key;
  std::string authorization;
  std::string target;
  // Taken once the upgrade request has been read; the test measures the pause between two opens
  // from these.
  std::chrono::steady_clock::time_point at;
};

// Takes three upgrades: the first gets one frame and a close, the others
// a close at once; then cancels the run.
asio::awaitable<void> play_controller(std::shared_ptr<local::acceptor> acceptor, std::vector<Upgrade>* upgrades,
                                      RunToken cancel) {
  for (int i = 0; i < 3; ++i) {
    auto [aec, socket] = co_await acceptor->async_accept(kTuple);
    if (aec) co_return;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> request;
    // The request is read by hand so that its headers can be kept. async_accept below must then be
    // given the request, as its bytes are no longer in the socket.
    auto [rec, n] = co_await boost::beast::http::async_read(socket, buffer, request, kTuple);
    (void)n;
    if (rec) co_return;
    upgrades->push_back({std::string(request[boost::beast::http::field::sec_websocket_key]),
                         std::string(request[boost::beast::http::field::authorization]), std::string(request.target()),
                         std::chrono::steady_clock::now()});
    websocket::stream<local::socket> ws(std::move(socket));
    auto [wec] = co_await ws.async_accept(request, kTuple);
    if (wec) co_return;
    // A text and a binary frame: the first must become a tick, the second must be passed over
    // without ending the stream.
    if (i == 0) {
      ws.text(true);
      co_await ws.async_write(asio::buffer(kBusy), kTuple);
      ws.binary(true);
      co_await ws.async_write(asio::buffer(std::string_view("\x01\x02")), kTuple);
    }
    co_await ws.async_close(websocket::close_code::normal, kTuple);
    boost::beast::flat_buffer rest;
    co_await ws.async_read(rest, kTuple);  // the client's answer to the close
  }
  // Without this the stream task would pause and open a fourth time, and the test's run would go
  // on.
  cancel.cancel();
}

TEST(ConnectionsStream, FreshKeysAndAPauseAfterAStreamWithoutFrames) {
  const std::string pipe = fmt::format("\\\\.\\pipe\\vexo-adapter-ws-{}", ::getpid());
  auto listener = platform::local_pipes()->create(pipe);
  ASSERT_TRUE(listener) << listener.error().message();
  asio::io_context io;
  // The acceptor takes over the listening descriptor that release() gives up, and the shared
  // pointer keeps it alive for the detached coroutine.
  auto acceptor = std::make_shared<local::acceptor>(io, local(), (*listener)->release());
  StreamInputs inputs{pipe,
                      "s3cret",
                      make_event_channel(io.get_executor()),
                      std::make_shared<TrafficCell>(),
                      RunToken(),
                      make_refresh_channel(io.get_executor())};
  auto events = inputs.events;
  auto refresh = inputs.refresh;
  auto cell = inputs.traffic;
  std::vector<Upgrade> upgrades;
  asio::co_spawn(io, play_controller(acceptor, &upgrades, inputs.cancel), asio::detached);
  // The two pauses differ widely, so a wait of 200 ms can only come from the one after an empty
  // stream.
  const StreamPauses pauses{std::chrono::milliseconds(1), std::chrono::milliseconds(200)};
  engine::test_support::run(io, [](StreamInputs in, StreamPauses p) -> asio::awaitable<int> {
    co_await run_connections_stream(std::move(in), p);
    co_return 0;
  }(std::move(inputs), pauses));

  ASSERT_EQ(upgrades.size(), 3u);
  std::set<std::string> keys;
  for (const auto& u : upgrades) {
    // A key is 16 random bytes in base64: six groups of four characters, 24 in all.
    EXPECT_EQ(u.key.size(), 24u);
    EXPECT_NE(u.key, "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(u.authorization, "Bearer s3cret");
    EXPECT_EQ(u.target, "/connections");
    keys.insert(u.key);
  }
  EXPECT_EQ(keys.size(), 3u);
  // The second stream gave no frame: the third open waited.
  EXPECT_GE(upgrades[2].at - upgrades[1].at, pauses.after_empty_stream);
  // Nothing takes from this channel during the test, so its size counts the requests: one for each
  // of the three streams, though all of them closed cleanly.
  EXPECT_EQ(refresh->size(), 3u);
  EXPECT_EQ(cell->download_total.load(), 110u);
  // The binary frame and the two empty streams add no tick.
  EXPECT_EQ(only<StatsTick>(drain(events)).size(), 1u);
}

// The marker goes into this test executable's own state folder.
TEST(ConnectionPoolSwitch, MarkerFileTurnsPoolingOffForTheRun) {
  test_support::test_state_base();
  auto dir = records::require_client_state_dir();
  ASSERT_TRUE(dir);
  // The marker can only be written once the folder exists, and asking for its path does not show
  // that it does.
  std::filesystem::create_directories(*dir);
  { std::ofstream(*dir / "connection-pool-off").put('\n'); }
  log::CaptureSink logs;
  apply_connection_pool_switch();
  EXPECT_TRUE(logs.contains("connection pool off for this session (connection-pool-off present)"));
  // The argument is the state expected at this point, so asking this way leaves the switch as it
  // was.
  EXPECT_FALSE(engine::proxy::transport::set_connection_pool_enabled(false));
  // The second call must turn pooling back on by itself. Removing the marker also keeps it from
  // acting on later tests that use the same folder.
  std::filesystem::remove(*dir / "connection-pool-off");
  apply_connection_pool_switch();
  EXPECT_TRUE(engine::proxy::transport::set_connection_pool_enabled(true));
}

}  // namespace
}  // namespace vexo::core::clash_adapter
