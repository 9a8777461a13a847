#pragma once
// For the delay tests: an HTTP server on loopback that answers every
// request with 204 after `pause`, one thread per connection, and counts
// the requests it got and the most it held at once.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vexo::core::clash_adapter::test_support {

class NoContentServer {
 public:
  explicit NoContentServer(std::chrono::milliseconds pause) : pause_(pause) {
    namespace asio = boost::asio;
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept(); });
  }
  ~NoContentServer() {
    namespace asio = boost::asio;
    stopping_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
    std::lock_guard lock(sessions_mutex_);
    for (auto& t : sessions_) t.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/generate_204", port_); }
  // Requests answered or being answered.
  int requests() const { return requests_; }
  // The most requests held at one moment.
  int most_at_once() const { return most_; }

 private:
  void accept() {
    namespace asio = boost::asio;
    while (!stopping_) {
      auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(sessions_mutex_);
      sessions_.emplace_back([this, socket] { serve(*socket); });
    }
  }
  void serve(boost::asio::ip::tcp::socket& socket) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    asio::streambuf head;
    while (asio::read_until(socket, head, "\r\n\r\n", ec) && !ec) {
      head.consume(head.size());
      ++requests_;
      const int now = ++held_;
      int seen = most_;
      while (now > seen && !most_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(pause_);
      --held_;
      asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n")), ec);
      if (ec) return;
    }
  }
  std::chrono::milliseconds pause_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> held_{0};
  std::atomic<int> most_{0};
  std::thread thread_;
  std::mutex sessions_mutex_;
  std::vector<std::thread> sessions_;
};

}  // namespace vexo::core::clash_adapter::test_support
