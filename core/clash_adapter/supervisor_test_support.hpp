#pragma once
// Test support for the supervisor and the tunnel start: a fake engine whose
// "controller" is a small HTTP server on the run's pipe answering by path
// (or never), the core runtime and blocking pool of a test, the run's
// events read until it ends, and a state folder of the test's own.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clash_adapter/run_types.hpp"
#include "core/clash_adapter/supervisor.hpp"
#include "core/records/state_dir.hpp"
#include "platform/local_pipe.hpp"

namespace vexo::core::clash_adapter::test_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// A status and body for a request target; none keeps the request waiting
// for ever.
struct Reply {
  unsigned status = 200;
  std::string body = "{}";
};
using Replies = std::function<std::optional<Reply>(const std::string& target)>;

// An HTTP/1.1 server on a local pipe, on a thread of its own, until stop().
class PipeServer {
 public:
  PipeServer(const std::string& pipe, Replies replies) : replies_(std::move(replies)) {
    auto listener = platform::local_pipes()->create(pipe);
    if (!listener) throw std::runtime_error("pipe: " + listener.error().message());
    listener_ = std::move(*listener);
    acceptor_.assign(asio::local::stream_protocol(), listener_->release());
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PipeServer() { stop(); }
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    io_.stop();
    thread_.join();
    listener_.reset();
  }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::local::stream_protocol::socket socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(socket, buffer, request, asio::use_awaitable);
    const std::string target(request.target());
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(target);
    }
    auto reply = replies_(target);
    if (!reply) {
      // Silent: the connection stays open and unanswered.
      asio::steady_timer forever(io_, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
      co_return;
    }
    http::response<http::string_body> response{static_cast<http::status>(reply->status), 11};
    response.set(http::field::content_type, "application/json");
    response.body() = reply->body;
    response.prepare_payload();
    co_await http::async_write(socket, response, asio::use_awaitable);
  }

  Replies replies_;
  asio::io_context io_;
  asio::local::stream_protocol::acceptor acceptor_{io_};
  std::unique_ptr<platform::PipeListener> listener_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
};

// An engine thread that serves the fake controller until its stop signal
// fires, runs `on_stop` (when set) on its thread, then reports a clean end.
class FakeEngineThread final : public EngineThread {
 public:
  FakeEngineThread(EngineStart start, EngineExitHandler on_exit, const Replies& replies,
                   std::function<void()> on_stop = {})
      : server_(start.pipe_name, replies) {
    thread_ = std::thread([stop = start.stop, on_exit = std::move(on_exit), on_stop = std::move(on_stop)] {
      asio::io_context io;
      asio::co_spawn(io, stop.wait(), asio::detached);
      io.run();
      if (on_stop) on_stop();
      on_exit({});
    });
  }
  ~FakeEngineThread() override { join(); }
  std::optional<std::string> join() override {
    if (thread_.joinable()) thread_.join();
    server_.stop();
    return std::nullopt;
  }
  const PipeServer& server() const { return server_; }

 private:
  PipeServer server_;
  std::thread thread_;
};

class FakeEngine final : public EngineLauncher {
 public:
  explicit FakeEngine(Replies replies) : replies_(std::move(replies)) {}
  std::expected<std::unique_ptr<EngineThread>, std::string> launch(EngineStart start,
                                                                   EngineExitHandler on_exit) override {
    ++launches_;
    {
      std::lock_guard lock(mutex_);
      secrets_.push_back(start.secret);
    }
    return std::make_unique<FakeEngineThread>(std::move(start), std::move(on_exit), replies_, on_stop);
  }
  // Run on the engine's thread once its stop signal has fired.
  std::function<void()> on_stop;
  int launches() const { return launches_.load(); }
  std::vector<std::string> secrets() const {
    std::lock_guard lock(mutex_);
    return secrets_;
  }

 private:
  Replies replies_;
  std::atomic<int> launches_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> secrets_;
};

// Installs a launcher and timings for one test; the defaults come back
// after it.
class EngineSeams {
 public:
  EngineSeams(std::shared_ptr<EngineLauncher> launcher, SupervisorTimings timings) {
    set_engine_launcher(std::move(launcher));
    set_supervisor_timings(timings);
  }
  ~EngineSeams() {
    set_engine_launcher(nullptr);
    set_supervisor_timings({});
  }
};

// Short limits for tests that do not measure them.
inline SupervisorTimings quick_timings() {
  SupervisorTimings t;
  t.readiness = std::chrono::milliseconds(3000);
  t.readiness_retry = std::chrono::milliseconds(50);
  t.verify_pause = std::chrono::milliseconds(20);
  t.verify_request = std::chrono::milliseconds(300);
  t.exit_wait = std::chrono::milliseconds(3000);
  return t;
}

// The core runtime and blocking pool of a test.
struct TestRuntime {
  asio::thread_pool core{2};
  asio::thread_pool blocking{2};
  AdapterRuntime runtime() { return AdapterRuntime{core.get_executor(), blocking.get_executor()}; }
  asio::any_io_executor strand() { return asio::make_strand(core.get_executor()); }
  ~TestRuntime() {
    core.join();
    blocking.join();
  }

  // Runs `task` on a strand of the core runtime and waits for its result.
  template <typename T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto future = asio::co_spawn(strand(), std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return future.get();
  }
};

inline asio::awaitable<std::vector<ZaviraEvent>> read_until_disconnected(EventChannel events) {
  std::vector<ZaviraEvent> seen;
  for (;;) {
    auto next = co_await events->pop();
    if (!next) co_return seen;
    seen.push_back(*next);
    if (const auto* state = std::get_if<StateChanged>(&*next); state && state->state == ZaviraState::Disconnected) {
      co_return seen;
    }
  }
}

// The states and error texts of a run's events, in order: "connecting",
// "connected", "disconnected", "error: <text>".
inline std::vector<std::string> event_lines(const std::vector<ZaviraEvent>& events) {
  std::vector<std::string> lines;
  for (const auto& event : events) {
    if (const auto* state = std::get_if<StateChanged>(&event)) {
      static const char* const kNames[] = {"connecting", "connected", "disconnecting", "disconnected"};
      lines.emplace_back(kNames[static_cast<int>(state->state)]);
    } else if (const auto* error = std::get_if<RunError>(&event)) {
      lines.push_back("error: " + error->text);
    }
  }
  return lines;
}

// A state folder of this test executable's own (the first call decides).
inline std::filesystem::path test_state_base() {
  static const std::filesystem::path base = [] {
    auto dir = std::filesystem::temp_directory_path() / ("vexo-adapter-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    records::set_state_base(dir);
    return dir;
  }();
  return base;
}

}  // namespace vexo::core::clash_adapter::test_support
