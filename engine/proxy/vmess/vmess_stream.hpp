#pragma once
// The VMess body: after the request header the connection carries chunks
// of a 2-byte length and a body sealed with the connection's cipher (or
// plain with security "none"). VmessStream checks the server's response
// header on its first read, then turns chunks into a byte stream and
// writes into chunks.
//
// An empty chunk is how a VMess peer ends its direction, so a zero-byte
// write never produces one: it sends nothing and succeeds.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/stream/proxy_stream.hpp"
#include "engine/proxy/vmess/vmess_header.hpp"

namespace vexo::engine::proxy::vmess {

inline constexpr std::size_t kMaxSealedPayload = 16368;  // L stays at most 0x4000 with the tag
inline constexpr std::size_t kMaxPlainPayload = 16384;
inline constexpr std::size_t kMaxReadChunk = 17408;
inline constexpr std::size_t kTagBytes = 16;

// One direction's body cipher: the nonce is the chunk counter (big-endian,
// wrapping at 65536) followed by bytes 2..11 of the direction's IV.
class VmessAeadCipher {
 public:
  // `security` 3 or 4; `key` is the direction's 16-byte key (ChaCha20 uses
  // MD5(k) || MD5(MD5(k))).
  VmessAeadCipher(std::uint8_t security, const Bytes16& key, const Bytes16& iv);

  void seal(std::span<std::uint8_t> text, std::span<std::uint8_t> tag);
  IoResult<void> open(std::span<std::uint8_t> text, std::span<const std::uint8_t> tag);
  std::uint16_t count() const { return count_; }

 private:
  std::array<std::uint8_t, 12> next_nonce();

  std::uint8_t security_;
  std::vector<std::uint8_t> key_;
  Bytes16 iv_;
  std::uint16_t count_ = 0;
};

class VmessStream final : public stream::ProxyStream {
 public:
  VmessStream(stream::ProxyStreamPtr inner, const VmessSessionKeys& keys);

  // Payload of at most one chunk per call; 0 once the server sent its empty
  // chunk (its end of stream).
  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  // All of `data`, split into chunks; nothing at all for an empty `data`.
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  // One chunk from the front of `data`; answers the bytes it took (0 and no
  // chunk for an empty `data`).
  boost::asio::awaitable<IoResult<std::size_t>> write_chunk(std::span<const std::uint8_t> data);
  boost::asio::awaitable<IoResult<void>> flush() override;
  // No terminating chunk; the inner stream's shutdown.
  boost::asio::awaitable<IoResult<void>> shutdown() override;

  stream::OutboundChainPtr chain() const override { return inner_->chain(); }
  stream::StreamHandlePtr shared_handle() const override { return inner_->shared_handle(); }
  bool chain_flag() const override { return inner_->chain_flag(); }

  std::size_t max_payload() const { return write_cipher_ ? kMaxSealedPayload : kMaxPlainPayload; }

 private:
  enum class ReadState { ResponseHeader, AeadResponseBody, ChunkLength, ChunkBody, Deliver, Ended };

  // Makes `read_buffer_` hold at least n unconsumed bytes.
  boost::asio::awaitable<IoResult<void>> fill(std::size_t n);
  std::span<std::uint8_t> take(std::size_t n);

  stream::ProxyStreamPtr inner_;
  std::vector<std::uint8_t> read_buffer_;
  std::size_t read_pos_ = 0;
  std::vector<std::uint8_t> write_buffer_;
  ReadState read_state_ = ReadState::ResponseHeader;
  std::size_t chunk_remaining_ = 0;
  std::vector<std::uint8_t> chunk_;  // the opened payload being delivered
  std::size_t chunk_pos_ = 0;
  std::optional<VmessAeadCipher> write_cipher_;
  std::optional<VmessAeadCipher> read_cipher_;
  VmessSessionKeys keys_;
  std::optional<IoError> broken_;
};

}  // namespace vexo::engine::proxy::vmess
