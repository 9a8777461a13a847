#pragma once
// The live connections, the transfer rate, the memory in use and the
// per-user traffic: as one JSON answer or as WebSocket streams of JSON text
// frames; and closing connections on request.
//
// Every stream holds the statistics manager of the configuration it started
// under, so it ends as soon as its sink closes (the client went away, or
// the runner shut down for a reload or the engine's end), even in the
// middle of a wait: a stream never keeps a replaced manager alive.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/app/api/api_route.hpp"

namespace vexo::engine::api {

// The longest wait between frames a client can ask for. "interval" may be
// any 64-bit count of seconds, which no timer's duration holds.
inline constexpr std::chrono::seconds kMaxStreamInterval{86400};

// The "interval" parameter of a stream's query: 1 s when absent or 0, at
// most kMaxStreamInterval; none when the value is not a whole number of
// seconds that fits 64 bits. Other parameters ("token") are ignored.
std::optional<std::chrono::seconds> stream_interval(std::string_view query);

// The time source and waits of the streams. Tests give their own to run a
// stream without waiting.
class StreamClock {
 public:
  virtual ~StreamClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Completes at `deadline`, or as soon as `sink` has closed.
  virtual boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline,
                                                  const WsSinkPtr& sink) = 0;
};

enum class StreamKind : std::uint8_t {
  connections,     // "/connections": a snapshot, then the interval after the send
  traffic,         // "/traffic": the rates, then 1 s after the send
  ws_connections,  // "/ws/connections": a snapshot per tick of the interval
  ws_traffic,      // "/ws/traffic": the rates per 1 s tick
  ws_memory,       // "/ws/memory": the memory in use per tick of the interval
};

// Sends the frames of one stream until a send fails or the sink closes.
// Ticks of the "/ws" streams are kept on a fixed schedule from the first
// frame; a tick missed while a send was slow fires at once. A null clock
// is the steady clock with a timer on the calling coroutine's executor.
boost::asio::awaitable<void> serve_stream(StreamKind kind, dispatcher::StatisticsManagerPtr statistics, WsSinkPtr sink,
                                          std::chrono::seconds interval, std::shared_ptr<StreamClock> clock = nullptr);

// One "/connections" frame: the manager's snapshot as JSON text. Texts of
// the sessions that are not UTF-8 are shown with replacement characters, so
// building a frame cannot fail.
std::string connections_frame(const dispatcher::StatisticsManager& statistics);

// GET "/traffic", GET "/user-stats", GET and DELETE "/connections", DELETE
// "/connections/{id}", and the streams of "/connections", "/traffic",
// "/ws/connections", "/ws/traffic" and "/ws/memory".
std::vector<Route> connection_routes();

}  // namespace vexo::engine::api
