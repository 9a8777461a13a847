#include "engine/app/api/handlers/connection_routes.hpp"

#include "engine/app/api/api_router.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/log/log.hpp"
#include "engine/app/dispatcher/statistics_json.hpp"

namespace vexo::engine::api {

namespace asio = boost::asio;
using std::chrono::seconds;
using std::chrono::steady_clock;

namespace {

constexpr log::Logger kLog("vexo_wg_core::api");

// Invalid UTF-8 in a session's texts (a sniffed host, say) becomes U+FFFD
// instead of failing the frame: a frame that could not be built would be
// retried at once and never succeed.
template <typename Json>
std::string frame_text(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string traffic_frame(const dispatcher::StatisticsManager& statistics) {
  const dispatcher::TrafficRate rate = statistics.traffic_now();
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["up"] = rate.upload;
  body["down"] = rate.download;
  return frame_text(body);
}

std::string memory_frame(const dispatcher::StatisticsManager& statistics) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["inuse"] = statistics.memory_in_use();
  body["oslimit"] = 0;
  return frame_text(body);
}

HttpResponse text_answer(http::status status, std::string text) {
  HttpResponse answer = plain_answer(status, std::move(text));
  answer.set(http::field::content_type, "text/plain; charset=utf-8");
  return answer;
}

HttpResponse bad_interval() {
  return plain_answer(http::status::bad_request, "invalid query: interval must be a whole number of seconds");
}

// The steady clock, with one timer per stream. A watcher task cancels the
// timer when the sink closes, so a stream in a long wait ends with its
// sink instead of at its next frame.
class SteadyStreamClock final : public StreamClock {
 public:
  explicit SteadyStreamClock(asio::any_io_executor executor)
      : timer_(std::make_shared<asio::steady_timer>(std::move(executor))) {}

  steady_clock::time_point now() const override { return steady_clock::now(); }

  asio::awaitable<void> wait_until(steady_clock::time_point deadline, const WsSinkPtr& sink) override {
    if (!watching_) {
      watching_ = true;
      asio::co_spawn(timer_->get_executor(), watch(sink, timer_), asio::detached);
    }
    // Checked after the watcher is set up and with no suspension before the
    // wait starts: a close is either seen here or cancels the wait.
    if (!sink->is_open() || deadline <= steady_clock::now()) co_return;
    timer_->expires_at(deadline);
    co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  static asio::awaitable<void> watch(WsSinkPtr sink, std::shared_ptr<asio::steady_timer> timer) {
    co_await sink->wait_closed();
    timer->cancel();
  }

  std::shared_ptr<asio::steady_timer> timer_;
  bool watching_ = false;
};

struct StreamShape {
  std::string (*frame)(const dispatcher::StatisticsManager&);
  bool fixed_schedule;  // ticks from the first frame, or a wait after each send
  bool fixed_interval;  // always 1 s, whatever the query says
  log::Level send_failure_level;
  const char* send_failure_text;
};

StreamShape shape_of(StreamKind kind) {
  switch (kind) {
    case StreamKind::connections:
      return {connections_frame, false, false, log::Level::Debug, "ws send error: "};
    case StreamKind::traffic:
      return {traffic_frame, false, true, log::Level::Warn, "ws send error: "};
    case StreamKind::ws_connections:
      return {connections_frame, true, false, log::Level::Debug, "ws connection closed with error: "};
    case StreamKind::ws_traffic:
      return {traffic_frame, true, true, log::Level::Debug, "ws connection closed with error: "};
    case StreamKind::ws_memory:
      break;
  }
  return {memory_frame, true, false, log::Level::Debug, "ws connection closed with error: "};
}

// ---------------------------------------------------------------- handlers

asio::awaitable<HttpResponse> connections_http(RouteContext ctx) {
  const auto& statistics = ctx.state->statistics;
  if (ctx.request.method() == http::verb::delete_) {
    statistics->close_all_connections();
    co_return text_answer(http::status::ok, "all connections closed");
  }
  if (!stream_interval(ctx.query)) co_return bad_interval();
  HttpResponse answer = plain_answer(http::status::ok, connections_frame(*statistics));
  answer.set(http::field::content_type, "application/json");
  co_return answer;
}

asio::awaitable<HttpResponse> close_connection(RouteContext ctx) {
  const std::string* text = ctx.params.get("id");
  const auto id = text ? dispatcher::ConnectionId::parse(*text) : std::nullopt;
  if (!id) co_return plain_answer(http::status::bad_request, "invalid connection id: expected a UUID");
  // The close runs on its own, so the answer does not wait for the table's
  // lock behind a snapshot being taken.
  // The executor is awaited apart: GCC 12 may destroy a temporary of a
  // co_await expression (the lambda) twice.
  const auto executor = co_await asio::this_coro::executor;
  asio::post(executor, [statistics = ctx.state->statistics, id = *id] { statistics->close_connection(id); });
  co_return text_answer(http::status::ok, "connection " + id->to_string() + " closed");
}

asio::awaitable<HttpResponse> user_stats(RouteContext ctx) {
  const auto stats = ctx.state->statistics->get_user_stats();
  HttpResponse answer = plain_answer(http::status::ok, frame_text(dispatcher::user_stats_json(stats)));
  answer.set(http::field::content_type, "application/json");
  co_return answer;
}

// A WebSocket-only route asked without the upgrade: the handshake's refusal.
asio::awaitable<HttpResponse> upgrade_required(RouteContext) {
  co_return plain_answer(http::status::bad_request, "websocket upgrade expected");
}

// The upgrade of a stream whose "interval" cannot be read is refused with
// the plain request's 400 before the handshake.
std::optional<HttpResponse> interval_refusal(const RouteContext& ctx) {
  if (stream_interval(ctx.query)) return std::nullopt;
  return bad_interval();
}

template <StreamKind kind>
asio::awaitable<void> stream_handler(RouteContext ctx, WsSinkPtr sink) {
  // The traffic streams take no query; the others were refused before the
  // handshake when theirs cannot be read.
  const auto interval = shape_of(kind).fixed_interval ? std::optional(seconds(1)) : stream_interval(ctx.query);
  if (!interval) {
    kLog.debug("ws stream refused: interval must be a whole number of seconds");
    co_return;
  }
  auto stream = serve_stream(kind, ctx.state->statistics, std::move(sink), *interval);
  co_await std::move(stream);
}

}  // namespace

// ---------------------------------------------------------------- interval

std::optional<seconds> stream_interval(std::string_view query) {
  const auto given = query_values(query, "interval");
  if (given.empty()) return seconds(1);
  if (given.size() > 1) return std::nullopt;  // given twice
  const std::string& value = given.front();
  std::uint64_t count = 0;
  const char* end = value.data() + value.size();
  const auto [ptr, ec] = std::from_chars(value.data(), end, count);
  if (value.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  if (count == 0) return seconds(1);
  if (count > static_cast<std::uint64_t>(kMaxStreamInterval.count())) return kMaxStreamInterval;
  return seconds(static_cast<seconds::rep>(count));
}

// ---------------------------------------------------------------- streams

std::string connections_frame(const dispatcher::StatisticsManager& statistics) {
  return frame_text(dispatcher::snapshot_json(statistics.statistics_snapshot()));
}

asio::awaitable<void> serve_stream(StreamKind kind, dispatcher::StatisticsManagerPtr statistics, WsSinkPtr sink,
                                   seconds interval, std::shared_ptr<StreamClock> clock) {
  const StreamShape shape = shape_of(kind);
  if (shape.fixed_interval) interval = seconds(1);
  if (!clock) {
    const auto executor = co_await asio::this_coro::executor;
    clock = std::make_shared<SteadyStreamClock>(executor);
  }

  steady_clock::time_point tick = clock->now();
  for (;;) {
    if (shape.fixed_schedule) {
      co_await clock->wait_until(tick, sink);
      if (!sink->is_open()) co_return;
    }
    // Named before the co_await: GCC 12 may destroy a temporary of the
    // expression twice.
    std::string text = shape.frame(*statistics);
    const bool sent = co_await sink->send_text(std::move(text));
    if (!sent) {
      if (kLog.enabled(shape.send_failure_level)) {
        log::emit(shape.send_failure_level, kLog.target(),
                  std::string(shape.send_failure_text) + "the WebSocket has closed");
      }
      co_return;
    }
    const steady_clock::time_point now = clock->now();
    if (shape.fixed_schedule) {
      tick = std::max(tick + interval, now);
    } else {
      co_await clock->wait_until(now + interval, sink);
      if (!sink->is_open()) co_return;
    }
  }
}

// ---------------------------------------------------------------- routes

std::vector<Route> connection_routes() {
  using http::verb;
  std::vector<Route> routes;
  routes.push_back({{verb::get, verb::delete_},
                    "/connections",
                    connections_http,
                    stream_handler<StreamKind::connections>,
                    interval_refusal});
  routes.push_back({{verb::delete_}, "/connections/{id}", close_connection, nullptr});
  routes.push_back({{verb::get}, "/traffic", upgrade_required, stream_handler<StreamKind::traffic>});
  routes.push_back({{verb::get}, "/user-stats", user_stats, nullptr});
  routes.push_back(
      {{verb::get}, "/ws/connections", upgrade_required, stream_handler<StreamKind::ws_connections>, interval_refusal});
  routes.push_back({{verb::get}, "/ws/traffic", upgrade_required, stream_handler<StreamKind::ws_traffic>});
  routes.push_back({{verb::get}, "/ws/memory", upgrade_required, stream_handler<StreamKind::ws_memory>});
  return routes;
}

}  // namespace vexo::engine::api
