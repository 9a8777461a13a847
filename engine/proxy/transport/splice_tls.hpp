#pragma once
// SplicableTlsStream: a TLS stream that a protocol (VLESS Vision) can tell,
// once per direction, to stop decrypting or encrypting and pass bytes
// straight to the stream below. The read side first hands out what the TLS
// connection already holds, in order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/proxy/transport/stream_transport.hpp"
#include "engine/proxy/transport/tls_stream.hpp"

namespace vexo::engine::proxy::transport {

class SplicableTlsStream final : public stream::ProxyStream {
 public:
  SplicableTlsStream(std::unique_ptr<TlsStream> tls, SpliceSwitches switches);

  // The stream with two new switches, both off.
  static SplicableStream wrap(std::unique_ptr<TlsStream> tls);

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;

  stream::OutboundChainPtr chain() const override { return tls_->chain(); }
  stream::StreamHandlePtr shared_handle() const override { return tls_->shared_handle(); }
  bool chain_flag() const override { return tls_->chain_flag(); }

  bool read_spliced() const { return read_spliced_; }
  bool write_spliced() const { return write_spliced_; }
  TlsStream& tls() const { return *tls_; }

 private:
  std::unique_ptr<TlsStream> tls_;
  std::vector<std::uint8_t> pending_;
  std::size_t pending_at_ = 0;
  SpliceSwitches switches_;
  bool read_spliced_ = false;
  bool write_spliced_ = false;
};

}  // namespace vexo::engine::proxy::transport
