#pragma once
// Loopback peers for the download tests: a small blocking HTTP/1.1 server
// (optionally over TLS) on a thread of its own, a test CA with a server
// certificate made by the openssl tool, and a counting outbound over DIRECT.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/proxy/direct/builtin.hpp"
#include "engine/stream/outbound_handler.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::http::test {

namespace asio = boost::asio;
using asio::ip::tcp;

inline std::string read_file(const std::filesystem::path& path) { return test_support::read_text(path); }

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  test_support::write_text(path, content);
}

inline std::filesystem::path fresh_dir(const std::string& name) {
  const char* base = std::getenv("VEXO_TEST_TMP");
  std::filesystem::path dir = std::filesystem::path(base ? base : "/tmp") /
                              ("http_" + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string response(std::string_view status, std::string_view body, std::string_view extra = {}) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// Answers each connection's request head with the route's bytes, then closes.
class TestServer {
 public:
  // target ("/path?query") → the raw answer.
  using Route = std::function<std::string(const std::string& target)>;

  explicit TestServer(Route route, asio::ssl::context* tls = nullptr)
      : route_(std::move(route)), tls_(tls), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { run(); });
  }
  ~TestServer() {
    stopping_ = true;
    boost::system::error_code ignored;
    asio::io_context io;
    tcp::socket wake(io);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ignored);
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string base() const { return "http" + std::string(tls_ ? "s" : "") + "://127.0.0.1:" + std::to_string(port()); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void run() {
    while (true) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      if (tls_) {
        asio::ssl::stream<tcp::socket&> stream(socket, *tls_);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) serve(stream);
      } else {
        serve(socket);
      }
      socket.close(ec);
    }
  }

  template <typename Stream>
  void serve(Stream& stream) {
    std::string head;
    boost::system::error_code ec;
    asio::read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec) return;
    head.resize(head.find("\r\n\r\n") + 4);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
    }
    const auto first = head.find(' ');
    const auto second = head.find(' ', first + 1);
    const std::string target = head.substr(first + 1, second - first - 1);
    const std::string answer = route_(target);
    asio::write(stream, asio::buffer(answer), ec);
  }

  Route route_;
  asio::ssl::context* tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A test CA and a server certificate for 127.0.0.1 and localhost, made with
// the openssl tool in `dir`: ca.pem, c.pem (certificate), k.pem (key), and
// other.pem, the same key certified for "other.test" only.
inline bool make_test_certificates(const std::filesystem::path& dir) {
  auto made = test_support::make_test_certificates(dir);
  return made && test_support::reissue_test_certificate(*made, dir, "other.pem", "DNS:other.test").has_value();
}

// An outbound named `name` that counts its connects and goes DIRECT.
class CountingOutbound : public stream::OutboundHandler {
 public:
  explicit CountingOutbound(std::string name) : name_(std::move(name)) {}
  std::string_view handler_name() const override { return name_; }
  stream::OutboundType outbound_type() const override { return stream::OutboundType::Socks5; }
  asio::awaitable<bool> support_udp() const override { co_return false; }
  asio::awaitable<session::IoResult<stream::ProxyStreamPtr>> connect_stream(
      const session::Session& session, const stream::ResolverPtr& resolver) const override {
    ++connects;
    co_return co_await proxy::direct::process_direct()->connect_stream(session, resolver);
  }
  asio::awaitable<session::IoResult<stream::ProxyDatagramPtr>> connect_datagram(
      const session::Session&, const stream::ResolverPtr&) const override {
    co_return std::unexpected(session::IoError::other("no udp"));
  }
  asio::awaitable<stream::ConnectorSupport> support_connector() const override {
    co_return stream::ConnectorSupport::None;
  }
  mutable std::atomic<int> connects{0};

 private:
  std::string name_;
};

}  // namespace vexo::engine::http::test
