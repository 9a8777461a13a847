/*
 * Holds one WebSocket to the controller for the length of a run and turns its frames into counters
 * and events. The outer loop of run_connections_stream opens the socket and the inner one reads
 * until an error, then the outer one opens again. Opens, reads and pauses are each raced against
 * the run's cancel token, so a cancel ends the task wherever it waits. Text frames go to
 * parse_connections_frame, which writes the shared TrafficCell first and then builds the tick from
 * it. The pool switch at the end takes no part in the stream: it sets process-wide state from a
 * marker file.
 */
#include "core/clash_adapter/connections_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream_base.hpp>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/app/api/records/controller_answers.hpp"
#include "core/records/state_dir.hpp"
#include "engine/proxy/transport/stream_transport.hpp"

namespace vexo::core::clash_adapter {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace asio::experimental::awaitable_operators;

constexpr log::Logger kLog("vexo_wg_core::clash_adapter");
// Awaits with this token return the error code as a value instead of throwing, so each failure is
// a plain branch at the call.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPoolOffMarker = "connection-pool-off";

asio::awaitable<std::expected<std::unique_ptr<ConnectionsSocket>, IpcError>> connect_connections(std::string pipe_name,
                                                                                                 std::string secret) {
  auto ex = co_await asio::this_coro::executor;
  auto opened = co_await connect_controller_pipe(ex, std::move(pipe_name));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto socket = std::make_unique<ConnectionsSocket>(std::move(*opened));
  // The cap holds for a whole message and must stand before the first read. A larger frame fails
  // that read, and the stream task then treats the stream as lost and reconnects.
  socket->read_message_max(records::kMaxControllerAnswerBytes);
  // Beast draws a fresh random Sec-WebSocket-Key for every handshake, as
  // RFC 6455 asks; a fixed one would let a cache or proxy replay answers.
  socket->set_option(websocket::stream_base::decorator(
      [authorization = control_authorization(secret)](websocket::request_type& request) {
        // The value is captured by copy because the socket keeps the decorator after this
        // coroutine has ended. It is empty when the secret cannot be a header value; the handshake
        // then goes out without the header.
        if (authorization) request.set(boost::beast::http::field::authorization, *authorization);
      }));
  websocket::response_type answer;
  auto [ec] = co_await socket->async_handshake(answer, "localhost", "/connections", kTuple);
  if (ec) {
    if (answer.result_int() != 0) {
      co_return std::unexpected(
          IpcError{fmt::format("websocket handshake: {} (status {})", ec.message(), answer.result_int())});
    }
    co_return std::unexpected(IpcError{fmt::format("websocket handshake: {}", ec.message())});
  }
  co_return socket;
}

// False when the cancellation came first.
asio::awaitable<bool> pause_unless_cancelled(const RunToken& cancel, std::chrono::milliseconds pause) {
  if (cancel.is_cancelled()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  auto wait = cancel.wait();
  auto sleep = timer.async_wait(kTuple);
  // `||` cancels the side that loses, so no timer is left running after a cancel. Index 0 is the
  // token, index 1 the timer.
  auto woke = co_await (std::move(wait) || std::move(sleep));
  co_return woke.index() == 1;
}

// `closed` is a finished close handshake, `eof` a peer that dropped the pipe without one. Both
// choose the quieter log line; the reconnect is the same either way.
bool clean_end(const boost::system::error_code& ec) { return ec == websocket::error::closed || ec == asio::error::eof; }

}  // namespace

asio::awaitable<OpenedConnections> open_connections_socket(std::string pipe_name, std::string secret, RunToken cancel) {
  if (cancel.is_cancelled()) co_return OpenCancelled{};
  auto wait = cancel.wait();
  auto connect = connect_connections(std::move(pipe_name), std::move(secret));
  auto raced = co_await (std::move(wait) || std::move(connect));
  if (raced.index() == 0) co_return OpenCancelled{};
  auto opened = std::get<1>(std::move(raced));
  if (!opened) co_return std::move(opened.error());
  co_return std::move(*opened);
}

void parse_connections_frame(std::string_view frame, TrafficCell& traffic, const EventChannel& events,
                             bool& first_traffic_reported) {
  // Read before anything is stored, so a bad frame leaves the totals of the last good one in the
  // cell.
  auto snapshot = records::read_connection_snapshot(frame);
  if (!snapshot) {
    kLog.warn("clash /connections JSON parse failed — skipping frame", {{"error", snapshot.error()}});
    return;
  }
  // Stored before traffic_stats() reads the cell below, so the tick carries the totals of its own
  // frame.
  traffic.download_total.store(snapshot->download_total);
  traffic.upload_total.store(snapshot->upload_total);
  ConnectionsSnapshot list;
  list.counter = snapshot->memory;
  bool has_traffic = false;
  list.connections.reserve(snapshot->connections.size());
  for (auto& c : snapshot->connections) {
    // One byte in one direction is enough: upload 1 with download 0 counts, 0 and 0 does not.
    if (c.upload != 0 || c.download != 0) has_traffic = true;
    ConnectionInfo info;
    info.id = std::move(c.id);
    info.upload = c.upload;
    info.download = c.download;
    info.chains = std::move(c.chains);
    info.rule = std::move(c.rule);
    info.rule_payload = std::move(c.rule_payload);
    if (c.metadata) {
      info.host = std::move(c.metadata->host);
      info.destination_port = c.metadata->destination_port;
    }
    info.start = std::move(c.start);
    list.connections.push_back(std::move(info));
  }
  ZaviraStats stats = traffic_stats(traffic);
  stats.connections = std::move(list);
  // Sent before first_traffic_at is set, so the tick of the first frame with traffic still shows
  // no last activity, and the handshake event follows that tick in the channel.
  send_event(events, StatsTick{std::move(stats)});
  if (!has_traffic || first_traffic_reported) return;
  first_traffic_reported = true;
  const auto now = SetOnceInstant::Clock::now();
  traffic.first_traffic_at.set(now);
  // A handshake time already in the cell means no event from here, though the first traffic has
  // been recorded by now.
  if (traffic.handshake_at.get()) return;
  // Stays 0 when the run's start is unset or not before now. Otherwise whole milliseconds, rounded
  // down: 1.9 ms gives 1.
  std::uint64_t handshake_ms = 0;
  if (auto started = traffic.run_started_at.get(); started && now > *started) {
    handshake_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *started).count());
  }
  send_event(events, HandshakeCompleted{handshake_ms});
}

asio::awaitable<void> run_connections_stream(StreamInputs inputs) {
  co_await run_connections_stream(std::move(inputs), StreamPauses{});
}

asio::awaitable<void> run_connections_stream(StreamInputs inputs, StreamPauses pauses) {
  // Both flags live outside the loop, so a reconnect neither brings back the strict first open nor
  // reports the handshake a second time.
  bool connected_once = false;
  bool first_traffic_reported = false;
  const RunToken cancel = inputs.cancel;
  for (;;) {
    auto opened = co_await open_connections_socket(inputs.pipe_name, inputs.secret, cancel);
    if (std::holds_alternative<OpenCancelled>(opened)) co_return;
    if (auto* error = std::get_if<IpcError>(&opened)) {
      // Failing before any stream was up ends the task for good; after one success, failed opens
      // are retried without limit until the cancel.
      if (!connected_once) {
        kLog.warn("clash controller WS initial connect failed after successful readiness probe; stats stream silent",
                  {{"error", error->text}});
        co_return;
      }
      kLog.warn("clash controller WS reconnect failed; retrying in 500ms", {{"error", error->text}});
      if (!co_await pause_unless_cancelled(cancel, pauses.after_failed_open)) co_return;
      continue;
    }
    connected_once = true;
    auto socket = std::get<std::unique_ptr<ConnectionsSocket>>(std::move(opened));
    bool delivered = false;
    for (;;) {
      if (cancel.is_cancelled()) co_return;
      // A fresh buffer for each message, since a read appends to what the buffer already holds.
      boost::beast::flat_buffer buffer;
      auto wait = cancel.wait();
      auto read = socket->async_read(buffer, kTuple);
      auto raced = co_await (std::move(wait) || std::move(read));
      if (raced.index() == 0) co_return;
      auto [ec, n] = std::get<1>(raced);
      (void)n;
      if (!ec) {
        // Set before the type check: a binary frame is not parsed, but it still counts as
        // delivered and spares the pause.
        delivered = true;
        if (socket->got_text()) {
          const auto data = buffer.cdata();
          parse_connections_frame(std::string_view(static_cast<const char*>(data.data()), data.size()), *inputs.traffic,
                                  inputs.events, first_traffic_reported);
        }
        continue;
      }
      if (clean_end(ec)) {
        kLog.debug("clash controller WS closed cleanly; reconnecting");
      } else {
        kLog.warn("clash controller WS stream error; reconnecting", {{"error", ec.message()}});
      }
      // Asked once for each lost stream, after a clean close as well as after an error, but not
      // for a failed reopen.
      request_refresh(inputs.refresh, 1);
      break;
    }
    // Closes the old connection before the pause, so that it is not held open while the task
    // sleeps.
    socket.reset();
    // A stream that gave a frame is reopened at once. With the default pause, a controller that
    // upgrades and closes is asked about twice a second.
    if (!delivered && !co_await pause_unless_cancelled(cancel, pauses.after_empty_stream)) co_return;
  }
}

void apply_connection_pool_switch() {
  bool off = false;
  if (auto dir = records::require_client_state_dir()) {
    std::error_code ec;
    // The overload with an error code returns false instead of throwing, so a folder that cannot
    // be looked at leaves pooling on, as does having no state folder.
    off = std::filesystem::exists(*dir / kPoolOffMarker, ec);
  }
  if (off) kLog.warn(fmt::format("connection pool off for this session ({} present)", kPoolOffMarker));
  // Called for both outcomes, so once the marker is removed the next engine start turns pooling on
  // again.
  engine::proxy::transport::set_connection_pool_enabled(!off);
}

}  // namespace vexo::core::clash_adapter
