#pragma once
// For the QUIC tests (header-only): the test CA's certificate for
// "localhost", loopback UDP sockets, a listener with that certificate and
// a client configuration that trusts it, and an echo of every stream.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/quic/quic_connection.hpp"
#include "engine/quic/quic_listener.hpp"
#include "engine/quic/quic_tls_gnutls.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/peer_process.hpp"
#include "engine/tls/verifier.hpp"

namespace vexo::engine::quic::test_support {

// A test server's context and the thread that runs it. stop_serving() runs
// `close_all` on the context, lets the closes go out, ends the thread and
// then destroys the tasks still parked: they hold the listener's
// connections, so they go while the caller's listener is still there.
class ServerContext : public boost::asio::io_context {
 public:
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop_serving(std::function<void()> close_all) {
    if (thread_.joinable()) {
      boost::asio::post(*this, std::move(close_all));
      work_.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stop();
      thread_.join();
    }
    shutdown();
  }

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{get_executor()};
  std::thread thread_;
};

using engine::test_support::TestCertificates;

// Runs `task` on `io` (with the test's listener and peers) until it ends,
// a minute at most; its exception is rethrown.
inline boost::asio::awaitable<bool> ran_to_end(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}
inline void run_to_end(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  engine::test_support::run(io, ran_to_end(std::move(task)), std::chrono::seconds(60));
}

// The certificates of one test binary, made once; null without openssl.
inline const TestCertificates* certificates() {
  static engine::test_support::ScratchDir dir{"quic-certs"};
  static const auto made = engine::test_support::make_test_certificates(dir.path());
  return made ? &*made : nullptr;
}

inline tls::TrustedRootsPtr test_roots() {
  static const auto roots = tls::TrustedRoots::from_pem_file(certificates()->ca);
  return roots ? *roots : nullptr;
}

inline DatagramSocketPtr loopback_socket(boost::asio::io_context& io) {
  boost::asio::ip::udp::socket socket(io, UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return make_udp_datagram_socket(std::move(socket));
}

inline std::vector<std::string> test_alpn() { return {"vexo-test"}; }

// A socket layer that hands everything to the one below; a test layer
// overrides what it watches or changes.
class ForwardingSocket : public DatagramSocket {
 public:
  explicit ForwardingSocket(DatagramSocketPtr inner) : inner_(std::move(inner)) {}
  IoResult<void> send_to(const UdpEndpoint& to, std::span<const std::uint8_t> data) override {
    return inner_->send_to(to, data);
  }
  IoResult<std::size_t> try_receive(std::span<RecvSlot> slots) override { return inner_->try_receive(slots); }
  boost::asio::awaitable<IoResult<void>> wait_readable() override { return inner_->wait_readable(); }
  IoResult<UdpEndpoint> local_endpoint() const override { return inner_->local_endpoint(); }
  bool may_fragment() const override { return inner_->may_fragment(); }
  void close() override { inner_->close(); }
  boost::asio::any_io_executor get_executor() const override { return inner_->get_executor(); }

 protected:
  DatagramSocketPtr inner_;
};

inline QuicListenerConfig listener_config(std::vector<std::string> alpn = test_alpn()) {
  QuicListenerConfig config;
  config.alpn = std::move(alpn);
  auto tls = make_gnutls_server_tls(engine::test_support::read_text(certificates()->cert),
                                    engine::test_support::read_text(certificates()->key));
  if (tls) config.tls = std::move(*tls);
  return config;
}

inline std::unique_ptr<QuicListener> listen(boost::asio::io_context& io,
                                            QuicListenerConfig config = listener_config()) {
  std::vector<DatagramSocketPtr> sockets;
  sockets.push_back(loopback_socket(io));
  auto listener = QuicListener::bind(std::move(sockets), std::move(config));
  return listener ? std::move(*listener) : nullptr;
}

// Trusts the test CA and checks "localhost" (or `name`).
inline QuicClientConfig client_config(std::string name = std::string("localhost"),
                                      std::vector<std::string> alpn = test_alpn(),
                                      std::optional<std::string> fingerprint = std::nullopt, bool skip = false) {
  QuicClientConfig config;
  config.server_name = std::move(name);
  config.alpn = std::move(alpn);
  config.tls = make_gnutls_client_tls(tls::make_default_tls_verifier(std::move(fingerprint), skip, test_roots()));
  return config;
}

// Reads a stream to its end; none on an error.
inline boost::asio::awaitable<std::optional<Bytes>> read_all(QuicStream& stream) {
  Bytes out;
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n) co_return std::nullopt;
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Sends back what each stream brings, then ends it.
inline boost::asio::awaitable<void> echo_stream(QuicStreamPtr stream) {
  std::vector<std::uint8_t> buf(32768);
  for (;;) {
    auto n = co_await stream->read_some(buf);
    if (!n) co_return;
    if (*n == 0) break;
    auto written = co_await stream->write(std::span(buf.data(), *n));
    if (!written) co_return;
  }
  (void)co_await stream->shutdown();
  // Hold the stream until the peer has it all: dropping it early is fine
  // too (the FIN is out), this only keeps the test's picture simple.
  std::vector<std::uint8_t> none(1);
  (void)co_await stream->read_some(none);
}

inline boost::asio::awaitable<void> echo_connection(QuicConnectionPtr connection) {
  for (;;) {
    auto stream = co_await connection->accept_bidi_stream();
    if (!stream) co_return;
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, echo_stream(std::move(*stream)), boost::asio::detached);
  }
}

// Accepts connections and echoes their streams; the connections stay
// with the task until the listener closes.
inline boost::asio::awaitable<void> echo_server(QuicListener& listener) {
  for (;;) {
    auto connection = co_await listener.accept();
    if (!connection) co_return;
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, echo_connection(std::move(*connection)), boost::asio::detached);
  }
}

// Relays `stream` and the connected `target` both ways, `early` (bytes the
// stream brought after its request) first; each direction ends by itself
// (the stream's FIN, the socket's send side).
inline boost::asio::awaitable<void> relay_to_tcp(std::shared_ptr<QuicStream> stream,
                                                 std::shared_ptr<boost::asio::ip::tcp::socket> target,
                                                 Bytes early = {}) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  if (!early.empty())
    co_await asio::async_write(*target, asio::buffer(early), asio::redirect_error(asio::use_awaitable, ec));
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      executor,
      [stream, target]() -> asio::awaitable<void> {
        Bytes chunk(65536);
        for (;;) {
          boost::system::error_code e;
          const std::size_t n = co_await target->async_read_some(asio::buffer(chunk),
                                                                 asio::redirect_error(asio::use_awaitable, e));
          if (e || n == 0) break;
          if (!co_await stream->write(std::span(chunk.data(), n))) break;
        }
        co_await stream->shutdown();
      },
      asio::detached);
  Bytes chunk(65536);
  for (;;) {
    auto n = co_await stream->read_some(chunk);
    if (!n || *n == 0) break;
    co_await asio::async_write(*target, asio::buffer(chunk.data(), *n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  target->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace vexo::engine::quic::test_support
