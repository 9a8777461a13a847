#pragma once
// VlessPqStream: the VLESS encrypted record stream between the carrier's
// stream and the VLESS stream, and vless_pq_handshake, which runs the
// handshake on the carrier's stream and answers it.
//
// A write seals at most 8192 bytes per record; write_vectored takes one
// record's worth and answers how much that was. A read hands out what the
// records below opened. An end of the stream between two records is the
// end of this one; inside a record it is UnexpectedEof.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/proxy/vless/encryption/pq_handshake.hpp"
#include "engine/proxy/vless/encryption/pq_record.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::vless::encryption {

class VlessPqStream final : public stream::ProxyStream {
 public:
  VlessPqStream(stream::ProxyStreamPtr inner, ClientRecords records);

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const stream::ConstBytes> slices) override;
  boost::asio::awaitable<IoResult<void>> flush() override { return inner_->flush(); }
  boost::asio::awaitable<IoResult<void>> shutdown() override { return inner_->shutdown(); }
  std::size_t buffered_bytes() const override { return records_.s2c.plaintext().size(); }

  stream::OutboundChainPtr chain() const override { return inner_->chain(); }
  stream::StreamHandlePtr shared_handle() const override { return inner_->shared_handle(); }
  bool chain_flag() const override { return inner_->chain_flag(); }

  // For tests: both counters moved (close to kMaxNonce).
  void set_nonces(const Nonce& c2s, const Nonce& s2c);

 private:
  // Seals records of `data` into out_ (at most `limit` bytes) and writes
  // them; answers how many bytes they carried.
  boost::asio::awaitable<IoResult<std::size_t>> write_records(std::span<const std::uint8_t> data, std::size_t limit);

  stream::ProxyStreamPtr inner_;
  ClientRecords records_;
  Bytes wire_;
  std::size_t wire_at_ = 0;
  std::size_t wire_end_ = 0;
  Bytes out_;
};

// Writes the ClientHello, reads the server's reply and answers the record
// stream over `inner`; `encryption` must stay until it completes. Errors: those of ClientHandshake; UnexpectedEof "EOF
// reading PART" for an end before the reply is whole; the stream's own.
boost::asio::awaitable<IoResult<std::unique_ptr<VlessPqStream>>> vless_pq_handshake(stream::ProxyStreamPtr inner,
                                                                                    const VlessEncryption& encryption,
                                                                                    HandshakeSettings settings = {});

}  // namespace vexo::engine::proxy::vless::encryption
