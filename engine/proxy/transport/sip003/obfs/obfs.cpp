#include "engine/proxy/transport/sip003/obfs/obfs.hpp"

namespace vexo::engine::proxy::transport::sip003::obfs {

namespace asio = boost::asio;

asio::awaitable<IoResult<void>> flush_pending(stream::ProxyStream& inner, PendingWrite& pending) {
  if (!pending.done()) {
    auto wrote = co_await inner.write(std::span<const std::uint8_t>(pending.bytes).subspan(pending.at));
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  }
  pending.bytes.clear();
  pending.at = 0;
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> ObfsStream::flush() {
  auto flushed = co_await flush_pending(*inner_, pending_);
  if (!flushed) co_return flushed;
  co_return co_await inner_->flush();
}

asio::awaitable<IoResult<void>> ObfsStream::shutdown() {
  auto flushed = co_await flush_pending(*inner_, pending_);
  if (!flushed) co_return flushed;
  co_return co_await inner_->shutdown();
}

namespace {

class ObfsTransport final : public StreamTransport {
 public:
  ObfsTransport(ObfsOptions options, std::uint16_t port) : options_(std::move(options)), port_(port) {}

  asio::awaitable<IoResult<ProxyStreamPtr>> proxy_stream(ProxyStreamPtr inner) const override {
    ProxyStreamPtr wrapped;
    if (options_.mode == ObfsMode::Tls) {
      wrapped = std::make_unique<ObfsTlsStream>(std::move(inner), options_.host);
    } else {
      wrapped = std::make_unique<ObfsHttpStream>(std::move(inner), options_.host, port_);
    }
    co_return wrapped;
  }

 private:
  ObfsOptions options_;
  std::uint16_t port_;
};

}  // namespace

StreamTransportPtr make_obfs_transport(ObfsOptions options, std::uint16_t port) {
  return std::make_shared<ObfsTransport>(std::move(options), port);
}

}  // namespace vexo::engine::proxy::transport::sip003::obfs
