#include "engine/app/api/handlers/connection_routes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "engine/testing/async_test.hpp"

namespace vexo::engine::api {
namespace {

namespace asio = boost::asio;
using dispatcher::CloseReceiver;
using dispatcher::ConnectionTrackerPtr;
using dispatcher::StatisticsManager;
using std::chrono::seconds;
using std::chrono::steady_clock;
using test_support::run;

// Time that moves only when a stream waits, or when a test's send says it
// took a while.
class FakeClock final : public StreamClock {
 public:
  steady_clock::time_point now() const override { return now_; }
  asio::awaitable<void> wait_until(steady_clock::time_point deadline, const WsSinkPtr&) override {
    if (deadline > now_) now_ = deadline;
    co_return;
  }
  void advance(seconds by) { now_ += by; }
  seconds elapsed() const { return std::chrono::duration_cast<seconds>(now_ - steady_clock::time_point{}); }

 private:
  steady_clock::time_point now_{};
};

// Records frames; closes itself after `close_after` of them, or when told.
class FakeSink final : public WsSink {
 public:
  FakeSink(asio::any_io_executor executor, std::size_t close_after, FakeClock* clock = nullptr,
           seconds send_takes = seconds(0))
      : closed_(std::move(executor), steady_clock::time_point::max()),
        close_after_(close_after),
        clock_(clock),
        send_takes_(send_takes) {}

  asio::awaitable<bool> send_text(std::string text) override {
    if (!open_) co_return false;
    frames.push_back(std::move(text));
    if (clock_) {
      sent_at.push_back(clock_->elapsed().count());
      clock_->advance(send_takes_);
    }
    if (frames.size() >= close_after_) close();
    co_return true;
  }
  asio::awaitable<void> wait_closed() override {
    if (open_) co_await closed_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  bool is_open() const override { return open_; }
  void close() {
    open_ = false;
    closed_.cancel();
  }

  std::vector<std::string> frames;
  std::vector<std::int64_t> sent_at;  // seconds on the fake clock

 private:
  asio::steady_timer closed_;
  std::size_t close_after_;
  FakeClock* clock_;
  seconds send_takes_;
  bool open_ = true;
};

struct Fixture {
  std::shared_ptr<StatisticsManager> statistics = make_statistics();
  ApiStatePtr state = state_over(statistics);

  static std::shared_ptr<StatisticsManager> make_statistics() {
    StatisticsManager::Options options;
    options.memory_probe = [] { return std::uint64_t{777}; };
    return StatisticsManager::create(std::move(options));
  }
  static ApiStatePtr state_over(std::shared_ptr<StatisticsManager> statistics) {
    auto state = std::make_shared<ApiState>();
    state->statistics = std::move(statistics);
    return state;
  }
  std::vector<Route> routes = connection_routes();

  const Route& route(std::string_view pattern) const {
    for (const auto& r : routes) {
      if (r.pattern == pattern) return r;
    }
    throw std::runtime_error("no route " + std::string(pattern));
  }

  HttpResponse call(http::verb method, std::string_view pattern, std::string_view query = "",
                    RouteParams params = {}) const {
    HttpRequest request{method, std::string(pattern), 11};
    return run(route(pattern).http(RouteContext{request, params, state, query}));
  }

  // Runs the route's stream handler on `io` until it returns.
  void stream(asio::io_context& io, std::string_view pattern, std::string_view query, const WsSinkPtr& sink) const {
    const HttpRequest request{http::verb::get, std::string(pattern), 11};
    const RouteParams params;
    run(io, [&]() -> asio::awaitable<bool> {
      const RouteContext ctx{request, params, state, query};
      auto task = route(pattern).ws(ctx, sink);
      co_await std::move(task);
      co_return true;
    }());
  }

  std::pair<ConnectionTrackerPtr, CloseReceiver> track(std::optional<std::string> user = std::nullopt) const {
    session::Session session;
    session.inbound_user = std::move(user);
    auto tracker = statistics->new_tracker(session, std::nullopt, nullptr);
    auto [sender, receiver] = dispatcher::make_close_signal();
    statistics->track(tracker, std::move(sender));
    return {tracker, std::move(receiver)};
  }
};

TEST(ConnectionRoutes, StreamInterval) {
  const struct {
    std::string_view query;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"", 1},
      {"interval=0", 1},
      {"interval=3", 3},
      {"token=abc&interval=5", 5},
      {"interval=86400", 86400},
      {"interval=86401", 86400},
      {"interval=18446744073709551615", 86400},
      {"intervals=3", 1},
      {"interval=abc", std::nullopt},
      {"interval=", std::nullopt},
      {"interval", std::nullopt},
      {"interval=-1", std::nullopt},
      {"interval=+1", std::nullopt},
      {"interval=1.5", std::nullopt},
      {"interval=3a", std::nullopt},
      {"interval=18446744073709551616", std::nullopt},
      {"interval=1&interval=2", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = stream_interval(c.query);
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.query;
    if (got) {
      EXPECT_EQ(got->count(), *c.seconds) << c.query;
    }
  }
}

TEST(ConnectionRoutes, PlainConnectionsAnswerOneSnapshot) {
  Fixture f;
  auto [tracker, close] = f.track(std::string("\xff\xfe"));  // not UTF-8: still a frame
  f.statistics->count_upload(*tracker, 40);

  const HttpResponse answer = f.call(http::verb::get, "/connections", "interval=3");
  EXPECT_EQ(answer.result(), http::status::ok);
  EXPECT_EQ(answer[http::field::content_type], "application/json");
  const auto body = nlohmann::json::parse(answer.body());
  EXPECT_EQ(body["uploadTotal"], 40);
  EXPECT_EQ(body["memory"], 777);
  ASSERT_EQ(body["connections"].size(), 1u);
  EXPECT_EQ(body["connections"][0]["id"], tracker->id.to_string());
  EXPECT_EQ(body["connections"][0]["metadata"]["inboundUser"], "\xef\xbf\xbd\xef\xbf\xbd");

  EXPECT_EQ(f.call(http::verb::get, "/connections", "interval=soon").result(), http::status::bad_request);
}

TEST(ConnectionRoutes, StreamOnlyRoutesRefuseAPlainRequest) {
  Fixture f;
  for (const char* pattern : {"/traffic", "/ws/connections", "/ws/traffic", "/ws/memory"}) {
    EXPECT_EQ(f.call(http::verb::get, pattern).result(), http::status::bad_request) << pattern;
  }
}

TEST(ConnectionRoutes, CloseConnections) {
  Fixture f;
  auto [a, a_close] = f.track();
  auto [b, b_close] = f.track();

  const struct {
    std::string id;
    http::status status;
    std::string body;
  } cases[] = {
      {"not-a-uuid", http::status::bad_request, ""},
      {"0f8fad5b-d9cb-469f-a165-70867728950", http::status::bad_request, ""},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", http::status::ok,
       "connection 0f8fad5b-d9cb-469f-a165-70867728950e closed"},
      {a->id.to_string(), http::status::ok, "connection " + a->id.to_string() + " closed"},
  };
  for (const auto& c : cases) {
    const HttpResponse answer = f.call(http::verb::delete_, "/connections/{id}", "", RouteParams{{{"id", c.id}}});
    EXPECT_EQ(answer.result(), c.status) << c.id;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body(), c.body);
    }
  }
  EXPECT_EQ(a_close.poll(), dispatcher::CloseState::Signalled);
  EXPECT_EQ(b_close.poll(), dispatcher::CloseState::Open);
  EXPECT_EQ(f.statistics->connection_count(), 1u);

  const HttpResponse all = f.call(http::verb::delete_, "/connections");
  EXPECT_EQ(all.result(), http::status::ok);
  EXPECT_EQ(all.body(), "all connections closed");
  EXPECT_EQ(b_close.poll(), dispatcher::CloseState::Signalled);
  EXPECT_EQ(f.statistics->connection_count(), 0u);
}

TEST(ConnectionRoutes, UserStatsCountClosedConnectionsOnce) {
  Fixture f;
  {
    auto [gone, close] = f.track("alice");
    f.statistics->count_upload(*gone, 100);
    f.statistics->untrack(*gone);
  }
  auto [live, close] = f.track("bob");
  f.statistics->count_download(*live, 50);
  auto [anonymous, anonymous_close] = f.track();
  f.statistics->count_upload(*anonymous, 9);

  const HttpResponse first = f.call(http::verb::get, "/user-stats");
  EXPECT_EQ(first.result(), http::status::ok);
  EXPECT_EQ(nlohmann::json::parse(first.body()),
            nlohmann::json::parse(R"({"alice":{"upload":100,"download":0},"bob":{"upload":0,"download":50}})"));
  EXPECT_EQ(f.call(http::verb::get, "/user-stats").body(), "{}");
}

// Frame times on the fake clock: the plain streams wait after each send,
// the "/ws" streams keep their schedule and fire a late tick at once; the
// traffic streams tick each second whatever the interval.
TEST(ConnectionRoutes, StreamSchedules) {
  const struct {
    StreamKind kind;
    std::int64_t interval;
    std::int64_t send_takes;
    std::vector<std::int64_t> sent_at;
  } cases[] = {
      {StreamKind::connections, 3, 0, {0, 3, 6, 9}},
      {StreamKind::connections, 3, 5, {0, 8, 16, 24}},
      {StreamKind::connections, 86400, 0, {0, 86400, 172800, 259200}},
      {StreamKind::ws_connections, 3, 0, {0, 3, 6, 9}},
      {StreamKind::ws_connections, 3, 2, {0, 3, 6, 9}},
      {StreamKind::ws_connections, 3, 5, {0, 5, 10, 15}},
      {StreamKind::ws_memory, 2, 0, {0, 2, 4, 6}},
      {StreamKind::traffic, 3, 0, {0, 1, 2, 3}},
      {StreamKind::ws_traffic, 3, 0, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto clock = std::make_shared<FakeClock>();
    asio::io_context io;
    auto sink = std::make_shared<FakeSink>(io.get_executor(), 4, clock.get(), seconds(c.send_takes));
    run(io, [&]() -> asio::awaitable<bool> {
      auto stream = serve_stream(c.kind, f.statistics, sink, seconds(c.interval), clock);
      co_await std::move(stream);
      co_return true;
    }());
    EXPECT_EQ(sink->sent_at, c.sent_at) << static_cast<int>(c.kind) << " every " << c.interval;
  }
}

TEST(ConnectionRoutes, StreamFrames) {
  Fixture f;
  auto [tracker, close] = f.track();
  f.statistics->count_upload(*tracker, 10);
  f.statistics->count_download(*tracker, 20);
  f.statistics->tick_rates();

  const struct {
    StreamKind kind;
    std::string frame;
  } cases[] = {
      {StreamKind::traffic, R"({"up":10,"down":20})"},
      {StreamKind::ws_traffic, R"({"up":10,"down":20})"},
      {StreamKind::ws_memory, R"({"inuse":777,"oslimit":0})"},
      {StreamKind::connections, connections_frame(*f.statistics)},
      {StreamKind::ws_connections, connections_frame(*f.statistics)},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto sink = std::make_shared<FakeSink>(io.get_executor(), 1);
    run(io, [&]() -> asio::awaitable<bool> {
      auto stream = serve_stream(c.kind, f.statistics, sink, seconds(1), std::make_shared<FakeClock>());
      co_await std::move(stream);
      co_return true;
    }());
    ASSERT_EQ(sink->frames.size(), 1u);
    EXPECT_EQ(sink->frames[0], c.frame);
  }
}

// Closes the sink once the stream has sent a frame and is waiting.
asio::awaitable<void> close_after_first_frame(std::shared_ptr<FakeSink> sink) {
  const auto executor = co_await asio::this_coro::executor;
  while (sink->frames.empty()) co_await asio::post(executor, asio::use_awaitable);
  co_await asio::post(executor, asio::use_awaitable);
  sink->close();
}

// A stream in a day-long wait (the largest interval a client can ask for)
// ends when its sink closes, and lets go of the statistics manager.
TEST(ConnectionRoutes, StreamEndsWhenTheSinkClosesDuringAWait) {
  for (const char* pattern : {"/connections", "/ws/connections", "/ws/memory"}) {
    Fixture f;
    asio::io_context io;
    auto sink = std::make_shared<FakeSink>(io.get_executor(), 1000);
    asio::co_spawn(io, close_after_first_frame(sink), asio::detached);
    f.stream(io, pattern, "interval=18446744073709551615", sink);
    EXPECT_EQ(sink->frames.size(), 1u) << pattern;
    io.restart();
    io.poll();                                          // the close watcher's last step
    EXPECT_EQ(f.statistics.use_count(), 2) << pattern;  // the fixture and its state only
  }
}

TEST(ConnectionRoutes, StreamWithAnUnreadableIntervalSendsNothing) {
  for (const char* pattern : {"/connections", "/ws/connections", "/ws/memory"}) {
    Fixture f;
    asio::io_context io;
    auto sink = std::make_shared<FakeSink>(io.get_executor(), 1);
    f.stream(io, pattern, "interval=soon", sink);
    EXPECT_TRUE(sink->frames.empty()) << pattern;
  }
}

}  // namespace
}  // namespace vexo::engine::api
