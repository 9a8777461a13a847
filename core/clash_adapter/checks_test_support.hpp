#pragma once
// For the checks' tests: the binary's engine with a loopback nginx, and a
// fake controller that answers POST "/vexo/download" from a script and
// keeps the bodies it got.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clash_adapter/check_endpoints.hpp"
#include "core/clash_adapter/test_engine.hpp"
#include "base/log/log.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/nginx_peer.hpp"
#include "engine/testing/peer_process.hpp"
#include "platform/local_pipe.hpp"

namespace vexo::core::clash_adapter::test {

// The fake controller reads no secret.
inline constexpr std::string_view kSecret = "checks-Secret-1";

inline std::string unique_pipe(std::string_view what) {
  static int counter = 0;
  return fmt::format("\\\\.\\pipe\\vexo-checks-{}-{}-{}", what, ::getpid(), ++counter);
}

// Restores the built-in endpoint table when a test ends.
struct EndpointsGuard {
  ~EndpointsGuard() { set_check_endpoints(default_check_endpoints()); }
};

// nginx on loopback and the binary's engine, whose "PROXY" is DIRECT.
class EngineChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& engine = test_engine();
    if (!engine.error.empty()) GTEST_SKIP() << engine.error;
    if (auto started = nginx_.start(); !started) GTEST_SKIP() << started.error();
    nginx_.serve("gen", "");
    pipe_ = engine.pipe;
    secret_ = engine.secret;
    mixed_port_ = engine.mixed_port;
    for (int i = 0; i < 300 && !engine::test_support::port_accepts(mixed_port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // A loopback URL nothing listens on.
  static std::string dead_url() {
    return fmt::format("http://127.0.0.1:{}/gen", engine::test_support::free_loopback_port());
  }

  engine::test_support::ScratchDir dir_{"clash_checks"};
  engine::test_support::Nginx nginx_{dir_.path()};
  EndpointsGuard endpoints_;
  std::string pipe_;
  std::string secret_;
  std::uint16_t mixed_port_ = 0;
};

// The lines of the targets that begin with a prefix, at a level, gathered
// while it lives: the message, then " key=value" per field.
class CapturedLog {
 public:
  CapturedLog(std::string target_prefix, log::Level level)
      : id_(log::add_sink([this, prefix = std::move(target_prefix), level](const log::Event& event) {
          if (event.level != level || !event.target.starts_with(prefix)) return;
          std::string line = event.message;
          for (const auto& field : event.fields) line += fmt::format(" {}={}", field.key, field.value);
          std::lock_guard lock(mutex_);
          lines_.push_back(std::move(line));
        })) {}
  ~CapturedLog() { log::remove_sink(id_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  log::SinkId id_;
};

// Answers each request with the next scripted answer (200 with the body,
// after the delay); 500 once the script is used up.
class FakeController {
 public:
  struct Scripted {
    unsigned status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };

  explicit FakeController(std::vector<Scripted> script) : script_(script.begin(), script.end()) {
    pipe_ = unique_pipe("fake");
    auto listener = platform::local_pipes()->create(pipe_);
    if (!listener) return;
    listener_ = std::move(*listener);
    acceptor_.assign(boost::asio::local::stream_protocol(), listener_->release());
    accept_next();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeController() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    if (thread_.joinable()) thread_.join();
  }

  bool ready() const { return listener_ != nullptr; }
  const std::string& pipe() const { return pipe_; }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  // One connection at a time, served on the io thread.
  void accept_next() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::local::stream_protocol::socket socket) {
      if (ec) return;
      serve(socket);
      accept_next();
    });
  }
  void serve(boost::asio::local::stream_protocol::socket& socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code ec;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    Scripted answer{500, "script used up"};
    {
      std::lock_guard lock(mutex_);
      bodies_.push_back(request.body());
      targets_.push_back(std::string(request.target()));
      if (!script_.empty()) {
        answer = script_.front();
        script_.pop_front();
      }
    }
    std::this_thread::sleep_for(answer.delay);
    http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
    response.set(http::field::content_type, "application/json");
    response.keep_alive(false);
    response.body() = answer.body;
    response.prepare_payload();
    http::write(socket, response, ec);
  }

  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::acceptor acceptor_{io_};
  std::unique_ptr<platform::PipeListener> listener_;
  std::string pipe_;
  mutable std::mutex mutex_;
  std::deque<Scripted> script_;
  std::vector<std::string> bodies_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

}  // namespace vexo::core::clash_adapter::test
