// TCP over TUIC: one QUIC bidirectional stream per connection, the Connect
// command with the destination first, then the bytes both ways. No answer
// comes from the server; the payload follows the command directly.

#include <boost/asio/awaitable.hpp>

#include "base/log/log.hpp"
#include "engine/proxy/tuic/codec/tuic_codec.hpp"
#include "engine/proxy/tuic/tuic_outbound.hpp"

namespace vexo::engine::proxy::tuic {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::tuic");

// The stream handed to the dispatcher. While it exists it counts as an
// open TCP relay of its connection, which keeps the heartbeat going.
class TuicStream final : public stream::ProxyStream {
 public:
  TuicStream(quic::QuicStreamPtr stream, TuicConnectionPtr connection)
      : stream_(std::move(stream)), connection_(std::move(connection)) {
    connection_->add_tcp_relay();
  }
  ~TuicStream() override { connection_->remove_tcp_relay(); }
  TuicStream(const TuicStream&) = delete;
  TuicStream& operator=(const TuicStream&) = delete;

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    co_return co_await stream_->read_some(buf);
  }
  asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override {
    co_return co_await stream_->write(data);
  }
  asio::awaitable<IoResult<void>> flush() override { co_return co_await stream_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { co_return co_await stream_->shutdown(); }
  std::size_t buffered_bytes() const override { return stream_->buffered_bytes(); }

 private:
  quic::QuicStreamPtr stream_;
  TuicConnectionPtr connection_;
};

asio::awaitable<IoResult<quic::QuicStreamPtr>> open_connect(TuicConnection& connection, const codec::Address& address) {
  auto opened = co_await connection.quic().open_bidi_stream();
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const codec::Bytes command = codec::encode_connect(address);
  if (auto written = co_await (*opened)->write(command); !written)
    co_return std::unexpected(std::move(written.error()));
  co_return std::move(*opened);
}

}  // namespace

asio::awaitable<IoResult<stream::ProxyStreamPtr>> Tuic::connect_stream(const session::Session& session,
                                                                       const stream::ResolverPtr& resolver) const {
  const session::SocksAddr destination = session.destination;
  auto connection = co_await connection_for(session, resolver);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  const codec::Address address = codec::Address::from_socks(destination);
  const std::string text = codec::to_string(address);
  kLog.info("[tcp] {}", text);
  auto opened = co_await open_connect(**connection, address);
  if (!opened) {
    kLog.warn("[tcp] failed initializing relay to {}: {}", text, opened.error().message());
    kLog.error("{}", opened.error().message());
    co_return std::unexpected(IoError(opened.error().kind(), opened.error().message()));
  }
  auto inner = std::make_unique<TuicStream>(std::move(*opened), std::move(*connection));
  co_return stream::new_chained_stream(std::move(inner), options_.name);
}

}  // namespace vexo::engine::proxy::tuic
