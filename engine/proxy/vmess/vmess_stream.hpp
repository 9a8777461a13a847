#pragma once
// The VMess body: after the request header the connection carries chunks
// of a 2-byte length and a body sealed with the connection's cipher (or
// plain with security "none"). VmessStream checks the server's response
// header on its first read, then turns chunks into a byte stream and
// writes into chunks.
//
// An empty chunk is how a VMess peer ends its direction, so a zero-byte
// write never produces one: it sends nothing and succeeds.
//
// Reading takes from the stream below as much as the read buffer holds and
// opens chunks straight into the caller's buffer; only a chunk larger than
// what the caller has room for is opened in place and handed out in parts.
// Writing seals several chunks into one buffer and writes them at once.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/crypto/aead.hpp"
#include "engine/proxy/vmess/vmess_header.hpp"
#include "engine/stream/burst_buffer.hpp"
#include "engine/stream/lazy_handshake.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::vmess {

inline constexpr std::size_t kMaxSealedPayload = 16368;  // L stays at most 0x4000 with the tag
inline constexpr std::size_t kMaxPlainPayload = 16384;
inline constexpr std::size_t kMaxReadChunk = 17408;
inline constexpr std::size_t kTagBytes = 16;
// Bytes taken from the stream below per read while data streams in (the
// largest response header fits, and so do several chunks), and the most
// chunks sealed into one write (a relay's 64 KiB write goes out whole).
inline constexpr std::size_t kReadBufferBytes = 64 * 1024 + kTagBytes;
inline constexpr std::size_t kChunksPerWrite = 8;

// One direction's body cipher: the nonce is the chunk counter (big-endian,
// wrapping at 65536) followed by bytes 2..11 of the direction's IV. The
// cipher context is set up once with the key; each chunk only gives it the
// next nonce. A failure of the crypto library is an error of the call.
class VmessAeadCipher {
 public:
  // `security` 3 or 4; `key` is the direction's 16-byte key (ChaCha20 uses
  // MD5(k) || MD5(MD5(k))).
  VmessAeadCipher(std::uint8_t security, const Bytes16& key, const Bytes16& iv);

  // In place: `tag` gets the 16-byte tag.
  IoResult<void> seal(std::span<std::uint8_t> text, std::span<std::uint8_t> tag);
  // From `in` to `out` (in.size() bytes; the two do not overlap unless equal).
  IoResult<void> seal(std::span<const std::uint8_t> in, std::uint8_t* out, std::span<std::uint8_t> tag);
  // In place; "aead::Error" when the tag does not match.
  IoResult<void> open(std::span<std::uint8_t> text, std::span<const std::uint8_t> tag);
  IoResult<void> open(std::span<const std::uint8_t> in, std::uint8_t* out, std::span<const std::uint8_t> tag);
  std::uint16_t count() const { return count_; }

 private:
  // The next chunk's nonce.
  std::array<std::uint8_t, 12> next_nonce();

  std::optional<crypto::AeadKey> key_;
  Bytes16 iv_;
  std::uint16_t count_ = 0;
};

class VmessStream final : public stream::ProxyStream {
 public:
  VmessStream(stream::ProxyStreamPtr inner, const VmessSessionKeys& keys);
  // A handshake still open ends as failed.
  ~VmessStream() override;

  // The payload of as many chunks as fit in `buf` (at least one byte; it
  // waits for the stream below only while it has nothing to hand out); 0
  // once the server sent its empty chunk (its end of stream).
  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  // The payload of at most one chunk (a datagram on a UDP stream).
  boost::asio::awaitable<IoResult<std::size_t>> read_chunk(std::span<std::uint8_t> buf);
  // All of `data`, split into chunks; nothing at all for an empty `data`.
  boost::asio::awaitable<IoResult<void>> write(std::span<const std::uint8_t> data) override;
  // One chunk from the front of `data`; answers the bytes it took (0 and no
  // chunk for an empty `data`).
  boost::asio::awaitable<IoResult<std::size_t>> write_chunk(std::span<const std::uint8_t> data);
  boost::asio::awaitable<IoResult<void>> flush() override;
  // No terminating chunk; the inner stream's shutdown.
  boost::asio::awaitable<IoResult<void>> shutdown() override;
  // Payload that complete chunks already read from below hold.
  std::size_t buffered_bytes() const override;

  stream::OutboundChainPtr chain() const override { return inner_->chain(); }
  stream::StreamHandlePtr shared_handle() const override { return inner_->shared_handle(); }
  bool chain_flag() const override { return inner_->chain_flag(); }
  // The server's response header arrives with the first read: the
  // handshake completes there.
  stream::LazyHandshakePtr lazy_handshake() const override { return handshake_; }

  std::size_t max_payload() const { return write_cipher_ ? kMaxSealedPayload : kMaxPlainPayload; }

 private:
  enum class ReadState { ResponseHeader, AeadResponseBody, ChunkLength, ChunkBody, Deliver, Ended };

  boost::asio::awaitable<IoResult<std::size_t>> read_payload(std::span<std::uint8_t> buf, bool one_chunk);
  // Makes the read buffer hold at least n unconsumed bytes.
  boost::asio::awaitable<IoResult<void>> fill(std::size_t n);
  std::span<std::uint8_t> take(std::size_t n);
  // Seals chunks from the front of `data` (at most `max_chunks`) into the
  // write buffer; answers the payload bytes taken and the sealed size.
  IoResult<std::pair<std::size_t, std::size_t>> seal_chunks(std::span<const std::uint8_t> data, std::size_t max_chunks);
  boost::asio::awaitable<IoResult<std::size_t>> write_chunks(std::span<const std::uint8_t> data,
                                                             std::size_t max_chunks);

  stream::ProxyStreamPtr inner_;
  // Chunks read from below: an idle stream waits on a small area only.
  stream::BurstBuffer<2048> read_buffer_{kReadBufferBytes};
  bool last_read_short_ = true;
  std::unique_ptr<std::uint8_t[]> write_buffer_;
  std::size_t write_capacity_ = 0;
  ReadState read_state_ = ReadState::ResponseHeader;
  std::size_t chunk_remaining_ = 0;
  std::size_t deliver_left_ = 0;  // payload of the chunk opened in place, still to hand out
  std::optional<VmessAeadCipher> write_cipher_;
  std::optional<VmessAeadCipher> read_cipher_;
  VmessSessionKeys keys_;
  std::optional<IoError> broken_;
  stream::LazyHandshakePtr handshake_ = std::make_shared<stream::LazyHandshake>();
};

}  // namespace vexo::engine::proxy::vmess
