// TCP over Hysteria2: one QUIC bidirectional stream per connection, the
// request (0x401 and the destination) first, then the server's response,
// then the bytes both ways.

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/proxy/hysteria2/hysteria2_outbound.hpp"
#include "engine/stream/prefixed_stream.hpp"

namespace vexo::engine::proxy::hysteria2 {

namespace asio = boost::asio;
using session::IoErrorKind;

namespace {

constexpr log::Logger kLog("vexo_wg_core::hysteria2");

constexpr std::size_t kResponseReadChunk = 4096;

// The stream handed to the dispatcher: what came behind the response
// first, then the QUIC stream. It holds one use of the connection.
class HystStream final : public stream::ProxyStream {
 public:
  HystStream(quic::QuicStreamPtr stream, Bytes leftover, ConnectionUse use)
      : stream_(std::move(stream)), leftover_(std::move(leftover)), use_(std::move(use)) {}

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (offset_ < leftover_.size()) co_return stream::hand_out_held(leftover_, offset_, buf);
    co_return co_await stream_->read_some(buf);
  }

  asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override {
    auto written = co_await stream_->write(data);
    if (!written) kLog.error("hysteria2 write error: {}", written.error().message());
    co_return written;
  }

  asio::awaitable<IoResult<void>> flush() override { co_return co_await stream_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { co_return co_await stream_->shutdown(); }
  std::size_t buffered_bytes() const override {
    return offset_ < leftover_.size() ? leftover_.size() - offset_ : stream_->buffered_bytes();
  }

 private:
  quic::QuicStreamPtr stream_;
  Bytes leftover_;
  std::size_t offset_ = 0;
  ConnectionUse use_;
};

// The errors after which the connection counts as dead.
bool is_dead_connection_error(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::NotConnected:
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::TimedOut:
    case IoErrorKind::UnexpectedEof:
      return true;
    default:
      return false;
  }
}

std::string closed_suffix(const quic::QuicConnection& quic) {
  auto reason = quic.close_reason();
  return reason ? fmt::format(" (QUIC connection closed: {})", *reason) : std::string();
}

struct Opened {
  quic::QuicStreamPtr stream;
  Bytes leftover;
};

// Steps 2 to 5 of a TCP connect: open, request, response.
asio::awaitable<IoResult<Opened>> open_tcp(AuthedConnection& connection, const session::SocksAddr& destination) {
  auto opened = co_await connection.quic().open_bidi_stream();
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  quic::QuicStreamPtr quic_stream = std::move(*opened);
  const Bytes request = encode_tcp_request(destination);
  if (auto written = co_await quic_stream->write(request); !written)
    co_return std::unexpected(std::move(written.error()));
  if (auto flushed = co_await quic_stream->flush(); !flushed) co_return std::unexpected(std::move(flushed.error()));

  Bytes buffer;
  for (;;) {
    auto response = decode_tcp_response(buffer);
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (response->has_value()) {
      const TcpResponse& got = **response;
      if (got.status != 0) {
        // The server answers only after it tried the destination.
        IoError refused = IoError::other(
            fmt::format("hysteria2 server refused the request: status {}, msg {}", got.status, got.message));
        co_return std::unexpected(std::move(refused.mark_destination_failed()));
      }
      kLog.debug("hysteria2 tcp request success: status: {}, msg: {}", got.status, got.message);
      co_return Opened{std::move(quic_stream), std::move(buffer)};
    }
    const std::size_t had = buffer.size();
    buffer.resize(had + kResponseReadChunk);
    auto n = co_await quic_stream->read_some(std::span(buffer).subspan(had));
    if (!n) {
      co_return std::unexpected(
          IoError(n.error().kind(), fmt::format("hysteria2 response read failed: {}{}", n.error().message(),
                                                closed_suffix(connection.quic()))));
    }
    if (*n == 0) {
      co_return std::unexpected(
          IoError(IoErrorKind::UnexpectedEof,
                  "hysteria2 server closed the stream without a response" + closed_suffix(connection.quic())));
    }
    buffer.resize(had + *n);
  }
}

}  // namespace

asio::awaitable<IoResult<stream::ProxyStreamPtr>> HystClient::connect_stream(
    const session::Session& session, const stream::ResolverPtr& resolver) const {
  auto use = co_await slot_->get_connection(resolver);
  if (!use) co_return std::unexpected(std::move(use.error()));
  auto opened = co_await open_tcp(**use, session.destination);
  if (!opened) {
    if (is_dead_connection_error(opened.error().kind())) co_await slot_->drop_dead(use->get().get());
    co_return std::unexpected(std::move(opened.error()));
  }
  auto inner = std::make_unique<HystStream>(std::move(opened->stream), std::move(opened->leftover), std::move(*use));
  co_return stream::new_chained_stream(std::move(inner), options_.name);
}

}  // namespace vexo::engine::proxy::hysteria2
