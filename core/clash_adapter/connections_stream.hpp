#pragma once
// The run's WebSocket on the controller's "/connections": every frame
// becomes the traffic cell's totals, a `statsTick`, and once per run a
// `handshakeCompleted` when the first connection with traffic shows up.
// Also the process-wide connection-pool switch set at every engine start
// (declared in run_parts.hpp).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/clash_adapter/controller_client.hpp"
#include "core/clash_adapter/run_parts.hpp"
#include "core/clash_adapter/run_types.hpp"

namespace vexo::core::clash_adapter {

using ConnectionsSocket = boost::beast::websocket::stream<boost::asio::local::stream_protocol::socket>;

struct OpenCancelled {};
using OpenedConnections = std::variant<std::unique_ptr<ConnectionsSocket>, IpcError, OpenCancelled>;

// Opens the pipe and upgrades it on "/connections" (Host "localhost", the
// bearer secret in "Authorization", a fresh random Sec-WebSocket-Key),
// racing `cancel`, which is looked at first.
boost::asio::awaitable<OpenedConnections> open_connections_socket(std::string pipe_name, std::string secret,
                                                                  RunToken cancel);

// One text frame: the totals into the cell, a `statsTick`, and the
// `handshakeCompleted` of the first frame with traffic (`first_traffic_reported`
// is the task's flag). A frame that does not read is skipped with a warning.
void parse_connections_frame(std::string_view frame, TrafficCell& traffic, const EventChannel& events,
                             bool& first_traffic_reported);

// The pauses of the stream task: before an open after a failed reopen, and
// before an open after a stream that ended without a single frame (a
// controller that takes the upgrade and closes at once would otherwise be
// asked again in a tight loop).
struct StreamPauses {
  std::chrono::milliseconds after_failed_open{500};
  std::chrono::milliseconds after_empty_stream{500};
};
boost::asio::awaitable<void> run_connections_stream(StreamInputs inputs, StreamPauses pauses);

}  // namespace vexo::core::clash_adapter
