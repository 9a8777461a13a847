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

namespace vexo::engine::proxy::transport {

// A TLS client stream that can hand over to the stream below: OpenSSL's
// (TlsStream) and our own TLS 1.3 client's.
class SpliceableTls : public stream::ProxyStream {
 public:
  // Plaintext the TLS connection has decrypted and not handed out, then the
  // bytes read from below that no record took yet (after the last record
  // they are the peer's unencrypted bytes and must not be lost).
  virtual std::vector<std::uint8_t> take_buffered() = 0;
  // The stream below, for spliced reads, writes and shutdown. Writes take
  // their turn with the records the TLS stream sends.
  virtual boost::asio::awaitable<IoResult<std::size_t>> raw_read(std::span<std::uint8_t> buf) = 0;
  virtual boost::asio::awaitable<IoResult<void>> raw_write(std::span<const std::uint8_t> data) = 0;
  virtual boost::asio::awaitable<IoResult<void>> raw_flush() = 0;
  virtual boost::asio::awaitable<IoResult<void>> raw_shutdown() = 0;

  // From now on a read opens no record beyond the one it needs: once the
  // splice is asked for, the bytes after the current record are not
  // records. Without this a read hands out every whole record already
  // received, so one read carries many small records.
  void read_one_record_at_a_time() { one_record_per_read_ = true; }

 protected:
  bool one_record_per_read_ = false;
};

class SplicableTlsStream final : public stream::ProxyStream {
 public:
  SplicableTlsStream(std::unique_ptr<SpliceableTls> tls, SpliceSwitches switches);

  // The stream with two new switches, both off.
  static SplicableStream wrap(std::unique_ptr<SpliceableTls> tls);

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<void>> flush() override;
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  std::size_t buffered_bytes() const override;

  stream::OutboundChainPtr chain() const override { return tls_->chain(); }
  stream::StreamHandlePtr shared_handle() const override { return tls_->shared_handle(); }
  bool chain_flag() const override { return tls_->chain_flag(); }

  bool read_spliced() const { return read_spliced_; }
  bool write_spliced() const { return write_spliced_; }
  SpliceableTls& tls() const { return *tls_; }

 private:
  std::unique_ptr<SpliceableTls> tls_;
  std::vector<std::uint8_t> pending_;
  std::size_t pending_at_ = 0;
  SpliceSwitches switches_;
  bool read_spliced_ = false;
  bool write_spliced_ = false;
};

}  // namespace vexo::engine::proxy::transport
