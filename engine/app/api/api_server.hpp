#pragma once
// The control API server of one engine configuration: ApiRunner serves the
// route table over the local pipe endpoint only (never TCP), guarded by the
// bearer secret, with HTTP/1.1 keep-alive and WebSocket upgrades.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "engine/app/api/api_route.hpp"
#include "engine/app/inbound/stop_signal.hpp"

namespace vexo::engine::api {

// The configuration's controller keys.
struct ApiSettings {
  // A TCP listen address: accepted, never served.
  std::optional<std::string> external_controller;
  // The pipe path "\\.\pipe\NAME" (also given as external-controller-pipe).
  std::optional<std::string> external_controller_ipc;
  // The dashboard folder, relative to the state's working folder.
  std::optional<std::string> external_ui;
  std::optional<std::string> secret;
};

// Limits of one request.
inline constexpr std::size_t kMaxRequestHead = 16 * 1024;
inline constexpr std::size_t kMaxRequestBody = 8 * 1024 * 1024;
// A request (head and body) must arrive whole within this time of the
// connection's last answer or its start; the connection is closed otherwise.
inline constexpr std::chrono::seconds kRequestReadDeadline{10};

// 32 random bytes as 64 lower-case hex digits.
std::string generate_secret();

// The wait before the next attempt to create the endpoint: 200 ms times the
// attempt, at most 30 s; and its short form ("200ms", "1s", "1.2s").
std::chrono::milliseconds pipe_retry_delay(std::uint32_t attempt);
std::string short_duration(std::chrono::milliseconds delay);
// The log line of a failed creation attempt: a warning, or an error on
// every tenth attempt.
struct RetryLine {
  log::Level level;
  std::string text;
};
RetryLine pipe_retry_line(std::uint32_t attempt, std::string_view error);

// What the server's connections serve (in api_server.cpp).
struct ServerCell;

class ApiRunner {
 public:
  // Runs on `executor`; `cancel` is the runner's token (shutdown cancels
  // it, and so does its parent's cancellation).
  ApiRunner(boost::asio::any_io_executor executor, ApiSettings settings, ApiStatePtr state, std::vector<Route> routes,
            inbound::StopSignal cancel);
  ApiRunner(const ApiRunner&) = delete;
  ApiRunner& operator=(const ApiRunner&) = delete;

  // Completes the secret and spawns the server task; returns at once.
  void run();
  // Serves the requests read from now on with `state` and these settings,
  // the endpoint staying open; WebSocket streams of the former state end.
  // False (nothing changed) when the endpoint would differ or the server
  // never ran or is stopping. On the runner's executor.
  bool replace(ApiSettings settings, ApiStatePtr state);
  // Cancels the token; returns at once.
  void shutdown();
  // Completes when the server task has ended (at once when none runs).
  boost::asio::awaitable<void> join();

 private:
  boost::asio::any_io_executor executor_;
  ApiSettings settings_;
  ApiStatePtr state_;
  std::vector<Route> routes_;
  inbound::StopSignal cancel_;
  std::mutex mutex_;
  // Cancelled when the running task has ended; empty until run().
  std::optional<inbound::StopSignal> task_;
  std::shared_ptr<ServerCell> cell_;
};

}  // namespace vexo::engine::api
