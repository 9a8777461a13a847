#pragma once
// The one way the core talks to a running engine's controller: one HTTP/1.1
// request per connection over the run's local pipe, with the run's bearer
// secret. On Linux the pipe is an AF_UNIX socket the platform derives from
// the pipe name; the client checks the peer's credentials (this user or
// root) before it sends the secret.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::core::clash_adapter {

struct IpcRequest {
  std::string method = "GET";
  std::string target;                                        // path with query
  std::vector<std::pair<std::string, std::string>> headers;  // "host" etc.
  std::optional<std::string> body;
};

struct IpcResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A transport failure; its text goes after "ipc transport: ".
struct IpcError {
  std::string text;
};

// GET `target` with "host: localhost".
IpcRequest get_request(std::string target);
// `method` `target` with "host: localhost", "content-type: application/json"
// and the body.
IpcRequest json_request(std::string method, std::string target, std::string body);

// Opens the run's pipe as a client: a busy pipe (EAGAIN: the listener's
// backlog is full) is retried every 20 ms until 5 s after the first attempt;
// other errors fail at once. A peer that is neither this user nor root is
// refused before anything is sent. `busy_budget` is for tests.
inline constexpr std::chrono::milliseconds kBusyPipeBudget{5000};
boost::asio::awaitable<std::expected<boost::asio::local::stream_protocol::socket, IpcError>> connect_controller_pipe(
    boost::asio::any_io_executor ex, std::string pipe_name, std::chrono::milliseconds busy_budget = kBusyPipeBudget);

// "Bearer <secret>", or none (logged, without the secret) when that is no
// valid header value.
std::optional<std::string> control_authorization(std::string_view secret);

// Sets "authorization: Bearer <secret>"; a secret that is no valid header
// value is left out (logged), so the controller refuses the request.
void authorize_control_request(std::string_view secret, IpcRequest& request);

// One exchange; no time limit of its own (callers race it).
boost::asio::awaitable<std::expected<IpcResponse, IpcError>> ipc_request(std::string pipe_name, std::string secret,
                                                                         IpcRequest request);

}  // namespace vexo::core::clash_adapter
