/*
 * Turns a connection that carries length-prefixed chunks into a plain byte stream, and plain
 * writes into such chunks. Reads run through a state machine whose place is kept between calls, so
 * a header or chunk may arrive in pieces: bytes are pulled from the inner stream into one read
 * buffer, cut there and opened. Writes go the other way, sealed side by side into one write buffer
 * and sent with a single inner write. Each direction has its own cipher object, whose counter
 * moves once per chunk, so chunks must be sealed and opened in wire order.
 */
#include "engine/proxy/vmess/vmess_stream.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include <openssl/crypto.h>

namespace vexo::engine::proxy::vmess {

namespace asio = boost::asio;
using session::IoErrorKind;

namespace {

// A regular end of stream is an empty chunk; a connection that closes while more bytes are needed
// gives this error instead.
IoError unexpected_eof() { return IoError(IoErrorKind::UnexpectedEof, "unexpected eof"); }
// Library failures get the generic kind, which keeps them apart from a tag mismatch, reported as
// InvalidData.
IoError cipher_failure(const char* what) { return IoError::other(std::string("vmess cipher: ") + what + " failed"); }
IoError no_memory() { return IoError::other("vmess: out of memory for the chunk buffer"); }

}  // namespace

// A constructor has no result to return, so a failed key set-up leaves key_ empty and the first
// seal or open reports it. Any security value but ChaCha20-Poly1305 selects AES-128-GCM here;
// VmessStream builds no cipher for kSecurityNone.
VmessAeadCipher::VmessAeadCipher(std::uint8_t security, const Bytes16& key, const Bytes16& iv) : iv_(iv) {
  std::array<std::uint8_t, 32> full{};
  std::size_t key_len = 16;
  if (security == kSecurityChacha20Poly1305) {
    const Bytes16 first = md5(key);
    const Bytes16 second = md5(first);
    std::copy(first.begin(), first.end(), full.begin());
    std::copy(second.begin(), second.end(), full.begin() + 16);
    key_len = 32;
  } else {
    std::copy(key.begin(), key.end(), full.begin());
  }
  // The key schedule runs here, once; every chunk only sets its nonce.
  auto made = crypto::AeadKey::make(security == kSecurityChacha20Poly1305 ? crypto::AeadAlgorithm::Chacha20Poly1305
                                                                          : crypto::AeadAlgorithm::Aes128Gcm,
                                    std::span(full).first(key_len));
  if (made) key_.emplace(std::move(*made));
  // The array is not read again, so a compiler could drop an ordinary fill; OPENSSL_cleanse is
  // made to survive that.
  OPENSSL_cleanse(full.data(), full.size());
}

std::array<std::uint8_t, 12> VmessAeadCipher::next_nonce() {
  std::array<std::uint8_t, 12> nonce{};
  // With count_ at 258 (0x0102) the nonce starts with the bytes 1 and 2, followed by ten bytes of
  // the IV.
  nonce[0] = static_cast<std::uint8_t>(count_ >> 8);
  nonce[1] = static_cast<std::uint8_t>(count_);
  std::copy(iv_.begin() + 2, iv_.begin() + 12, nonce.begin() + 2);
  ++count_;  // wraps from 65535 to 0
  return nonce;
}

IoResult<void> VmessAeadCipher::seal(std::span<std::uint8_t> text, std::span<std::uint8_t> tag) {
  return seal(std::span<const std::uint8_t>(text), text.data(), tag);
}

IoResult<void> VmessAeadCipher::seal(std::span<const std::uint8_t> in, std::uint8_t* out, std::span<std::uint8_t> tag) {
  if (!key_) return std::unexpected(cipher_failure("key set-up"));
  // The counter moves before the checks below, so a call that fails after this point has still
  // used up its number.
  const auto nonce = next_nonce();
  // Must come before first<kTagBytes>(), which is undefined on a shorter span. A longer one is
  // accepted and its first 16 bytes are written.
  if (tag.size() < kTagBytes) return std::unexpected(cipher_failure("tag"));
  if (!key_->seal(nonce, {}, in, out, tag.first<kTagBytes>())) return std::unexpected(cipher_failure("encryption"));
  return {};
}

IoResult<void> VmessAeadCipher::open(std::span<std::uint8_t> text, std::span<const std::uint8_t> tag) {
  return open(std::span<const std::uint8_t>(text), text.data(), tag);
}

IoResult<void> VmessAeadCipher::open(std::span<const std::uint8_t> in, std::uint8_t* out,
                                     std::span<const std::uint8_t> tag) {
  if (!key_) return std::unexpected(cipher_failure("key set-up"));
  const auto nonce = next_nonce();
  if (tag.size() < kTagBytes) return std::unexpected(IoError(IoErrorKind::InvalidData, "aead::Error"));
  if (auto opened = key_->open(nonce, {}, in, out, tag.first<kTagBytes>()); !opened) {
    // Only this kind speaks about the received data; anything else is trouble in the library and
    // keeps its own message.
    if (opened.error().kind == crypto::CryptoError::Kind::Decrypt) {
      return std::unexpected(IoError(IoErrorKind::InvalidData, "aead::Error"));
    }
    return std::unexpected(cipher_failure("decryption"));
  }
  return {};
}

VmessStream::VmessStream(stream::ProxyStreamPtr inner, const VmessSessionKeys& keys)
    : inner_(std::move(inner)), keys_(keys) {
  // With kSecurityNone both optionals stay empty, and that emptiness is what the rest of the class
  // tests to choose tag size and payload limit.
  if (keys.security != kSecurityNone) {
    write_cipher_.emplace(keys.security, keys.request_key, keys.request_iv);
    read_cipher_.emplace(keys.security, keys.response_key, keys.response_iv);
  }
}

// The handshake is shared through lazy_handshake() and can outlive the stream, so whoever holds it
// gets an outcome even if no read ever reached the response header.
VmessStream::~VmessStream() { handshake_->complete(false); }

// Asks for all the free room, so it may leave far more than n bytes behind. After an error the
// bytes already received stay in the buffer.
asio::awaitable<IoResult<void>> VmessStream::fill(std::size_t n) {
  auto& buf = read_buffer_;
  while (buf.size() < n) {
    // Nothing left over after a short read: the peer paused, so wait on
    // the small area rather than hold the large buffer.
    if (buf.empty() && last_read_short_) buf.shrink();
    // Growth is required here because n bytes would not fit. The one at the end of the loop merely
    // makes later reads larger, so its result is not looked at.
    if (n > buf.capacity() && !buf.grow()) co_return std::unexpected(no_memory());
    // Compacting moves the held bytes, which is why a span from take() must not be used across a
    // fill.
    if (buf.room().size() < n - buf.size()) buf.compact();
    const auto room = buf.room();
    auto got = co_await inner_->read_some(room);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) co_return std::unexpected(unexpected_eof());
    buf.commit(*got);
    last_read_short_ = *got < buf.large_capacity() / 4;
    // A read that filled the small area starts a burst.
    if (*got == room.size() && !buf.on_heap()) buf.grow();
  }
  co_return IoResult<void>{};
}

// The caller has to make sure that n bytes are held, by fill or by a size check, since first(n) is
// undefined beyond the end.
std::span<std::uint8_t> VmessStream::take(std::size_t n) {
  auto out = read_buffer_.data().first(n);
  read_buffer_.consume(n);  // the bytes stay in place until the next fill
  return out;
}

asio::awaitable<IoResult<std::size_t>> VmessStream::read_some(std::span<std::uint8_t> buf) {
  co_return co_await read_payload(buf, false);
}

asio::awaitable<IoResult<std::size_t>> VmessStream::read_chunk(std::span<std::uint8_t> buf) {
  co_return co_await read_payload(buf, true);
}

// Handles one state per turn of the loop and waits for input only while nothing has been
// delivered. Errors from fill are therefore returned directly and not remembered: state and
// buffered bytes stay as they were, whereas a protocol or cipher error goes through fail and is
// final.
asio::awaitable<IoResult<std::size_t>> VmessStream::read_payload(std::span<std::uint8_t> buf, bool one_chunk) {
  if (broken_) co_return std::unexpected(*broken_);
  std::size_t delivered = 0;
  // A bad chunk after good ones: the good payload goes out now, the error
  // with the next read.
  auto fail = [&](IoError error) -> IoResult<std::size_t> {
    broken_ = error;
    if (delivered > 0) return delivered;
    return std::unexpected(std::move(error));
  };
  const std::size_t tag_bytes = read_cipher_ ? kTagBytes : 0;
  for (;;) {
    switch (read_state_) {
      case ReadState::ResponseHeader: {
        // The AEAD form starts with a sealed two-byte length, 2 + 16 = 18 bytes; the legacy form
        // is one block of four.
        const std::size_t need = keys_.is_aead ? 18 : 4;
        auto filled = co_await fill(need);
        if (!filled) {
          handshake_->complete(false);
          co_return std::unexpected(std::move(filled.error()));
        }
        auto block = take(need);
        if (keys_.is_aead) {
          auto length = open_aead_response_length(keys_, block);
          if (!length) {
            handshake_->complete(false);
            co_return fail(std::move(length.error()));
          }
          // The member holds the header length for now, so it survives until the next state;
          // ChunkLength overwrites it later.
          chunk_remaining_ = *length;
          read_state_ = ReadState::AeadResponseBody;
        } else {
          auto checked = check_legacy_response_header(keys_, block);
          if (!checked) {
            handshake_->complete(false);
            co_return fail(std::move(checked.error()));
          }
          handshake_->complete(true);
          read_state_ = ReadState::ChunkLength;
        }
        break;
      }
      case ReadState::AeadResponseBody: {
        // This length counts the text without its tag, unlike a chunk's length field, which
        // includes it.
        const std::size_t need = chunk_remaining_ + kTagBytes;
        auto filled = co_await fill(need);
        if (!filled) {
          handshake_->complete(false);
          co_return std::unexpected(std::move(filled.error()));
        }
        auto checked = open_aead_response_header(keys_, take(need));
        if (!checked) {
          handshake_->complete(false);
          co_return fail(std::move(checked.error()));
        }
        handshake_->complete(true);
        read_state_ = ReadState::ChunkLength;
        break;
      }
      case ReadState::ChunkLength: {
        if (read_buffer_.size() < 2) {
          // Hand out what is here rather than wait for the next chunk.
          if (delivered > 0) co_return delivered;
          auto filled = co_await fill(2);
          if (!filled) co_return std::unexpected(std::move(filled.error()));
        }
        auto len = take(2);
        // Big-endian: 0x40 0x00 gives 16384, which with a cipher is 16368 bytes of payload and a
        // 16-byte tag.
        chunk_remaining_ = static_cast<std::size_t>(len[0]) << 8 | len[1];
        // The limit also keeps the later fill within the read buffer, 17408 against 65552 bytes.
        if (chunk_remaining_ > kMaxReadChunk) {
          co_return fail(IoError(IoErrorKind::InvalidData, "invalid response - chunk size too large"));
        }
        // Without this check the subtraction that yields text_len would wrap to a huge unsigned
        // value.
        if (chunk_remaining_ < tag_bytes) {
          co_return fail(IoError(IoErrorKind::InvalidData, "invalid response - chunk shorter than its tag"));
        }
        read_state_ = ReadState::ChunkBody;
        break;
      }
      case ReadState::ChunkBody: {
        if (read_buffer_.size() < chunk_remaining_) {
          // The length field is already consumed and the state says ChunkBody, so the next call
          // resumes with the body.
          if (delivered > 0) co_return delivered;
          auto filled = co_await fill(chunk_remaining_);
          if (!filled) co_return std::unexpected(std::move(filled.error()));
        }
        const auto body = read_buffer_.data().first(chunk_remaining_);
        const std::size_t text_len = body.size() - tag_bytes;
        if (text_len == 0) {
          // An empty payload is the peer's end of stream (handed out after
          // what this read already holds).
          read_buffer_.consume(body.size());
          read_state_ = ReadState::Ended;
          co_return delivered;
        }
        const auto room = buf.subspan(delivered);
        if (text_len <= room.size()) {
          // Opened straight into the caller's buffer.
          if (read_cipher_) {
            auto opened = read_cipher_->open(body.first(text_len), room.data(), body.last(kTagBytes));
            if (!opened) co_return fail(std::move(opened.error()));
          } else {
            std::memcpy(room.data(), body.data(), text_len);
          }
          // Consumed only after the copy or the opening, because body points into the read buffer.
          read_buffer_.consume(body.size());
          delivered += text_len;
          read_state_ = ReadState::ChunkLength;
          // Stopping after one chunk keeps datagram boundaries; otherwise the loop goes on with
          // the chunks that are already here.
          if (one_chunk || delivered == buf.size()) co_return delivered;
          break;
        }
        // Too large for what is left of the caller's buffer: the next read
        // takes it, unless this one has nothing yet.
        if (delivered > 0) co_return delivered;
        if (read_cipher_) {
          auto opened = read_cipher_->open(body.first(text_len), body.last(kTagBytes));
          if (!opened) co_return fail(std::move(opened.error()));
        }
        // The plain text now replaces the sealed bytes at the front of the read buffer, with the
        // tag still behind it. A 100-byte payload read ten bytes at a time stays there for ten
        // calls.
        deliver_left_ = text_len;
        read_state_ = ReadState::Deliver;
        break;
      }
      case ReadState::Deliver: {
        const auto room = buf.subspan(delivered);
        const std::size_t n = std::min(deliver_left_, room.size());
        std::memcpy(room.data(), read_buffer_.data().data(), n);
        read_buffer_.consume(n);
        deliver_left_ -= n;
        delivered += n;
        if (deliver_left_ == 0) {
          // Skips the tag left behind the payload, so that the next length field is at the front.
          read_buffer_.consume(tag_bytes);
          read_state_ = ReadState::ChunkLength;
          if (one_chunk) co_return delivered;
        }
        if (delivered == buf.size()) co_return delivered;
        break;
      }
      case ReadState::Ended:
        co_return delivered;
    }
  }
}

// Answers for the next chunk alone, not for the sum: with complete chunks of 200 and 300 bytes
// waiting it says 200. Nothing is consumed, and a length that read_payload would refuse counts as
// 0.
std::size_t VmessStream::buffered_bytes() const {
  if (broken_) return 0;
  const std::size_t tag_bytes = read_cipher_ ? kTagBytes : 0;
  const auto held = read_buffer_.data();
  std::size_t body = 0;
  std::size_t have = held.size();
  switch (read_state_) {
    case ReadState::Deliver:
      return deliver_left_;
    case ReadState::ChunkLength:
      if (have < 2) return 0;
      body = static_cast<std::size_t>(held[0]) << 8 | held[1];
      have -= 2;
      break;
    case ReadState::ChunkBody:
      body = chunk_remaining_;
      break;
    default:
      return 0;
  }
  if (body > kMaxReadChunk || body < tag_bytes || have < body) return 0;
  return body - tag_bytes;
}

IoResult<std::pair<std::size_t, std::size_t>> VmessStream::seal_chunks(std::span<const std::uint8_t> data,
                                                                       std::size_t max_chunks) {
  const std::size_t per_chunk = max_payload();
  const std::size_t tag_bytes = write_cipher_ ? kTagBytes : 0;
  const std::size_t taken = std::min(data.size(), per_chunk * max_chunks);
  // Rounds up: 20000 bytes at 16368 per chunk make 2 chunks, and the sealed size is 20000 + 2 * 18
  // = 20036.
  const std::size_t chunks = (taken + per_chunk - 1) / per_chunk;
  const std::size_t sealed = taken + chunks * (2 + tag_bytes);
  if (write_capacity_ < sealed) {
    write_buffer_.reset(new (std::nothrow) std::uint8_t[sealed]);
    // Capacity drops to 0 together with a failed allocation, so the next call tries again instead
    // of using a null buffer.
    write_capacity_ = write_buffer_ ? sealed : 0;
    if (!write_buffer_) return std::unexpected(no_memory());
  }
  std::uint8_t* out = write_buffer_.get();
  for (std::size_t at = 0; at < taken; at += per_chunk) {
    const std::size_t n = std::min(per_chunk, taken - at);
    const std::size_t body = n + tag_bytes;
    out[0] = static_cast<std::uint8_t>(body >> 8);
    out[1] = static_cast<std::uint8_t>(body);
    const auto payload = data.subspan(at, n);
    if (write_cipher_) {
      // The tag goes directly behind the n sealed bytes, inside the area the length field covers.
      auto done = write_cipher_->seal(payload, out + 2, std::span(out + 2 + n, kTagBytes));
      if (!done) return std::unexpected(std::move(done.error()));
    } else {
      std::memcpy(out + 2, payload.data(), n);
    }
    out += 2 + body;
  }
  return std::pair{taken, sealed};
}

asio::awaitable<IoResult<std::size_t>> VmessStream::write_chunks(std::span<const std::uint8_t> data,
                                                                 std::size_t max_chunks) {
  // An empty chunk would tell the server the stream has ended.
  if (data.empty()) co_return std::size_t{0};
  auto sealed = seal_chunks(data, max_chunks);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  const auto [taken, size] = *sealed;
  const std::span<const std::uint8_t> wire(write_buffer_.get(), size);
  // The span points into write_buffer_ while this coroutine is suspended, so another write on the
  // stream must not start before this one ends.
  auto wrote = co_await inner_->write(wire);
  // A small write does not keep a buffer for the large ones.
  if (size < kMaxPlainPayload) {
    // Done before the result is checked, so a failed write gives the memory back as well.
    write_buffer_.reset();
    write_capacity_ = 0;
  }
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  co_return taken;
}

asio::awaitable<IoResult<std::size_t>> VmessStream::write_chunk(std::span<const std::uint8_t> data) {
  co_return co_await write_chunks(data, 1);
}

asio::awaitable<IoResult<void>> VmessStream::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // A non-empty rest yields at least one byte taken, so the loop ends. With a cipher, 200000
    // bytes go out as 130944 and then 69056.
    auto taken = co_await write_chunks(data, kChunksPerWrite);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    data = data.subspan(*taken);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> VmessStream::flush() { co_return co_await inner_->flush(); }

asio::awaitable<IoResult<void>> VmessStream::shutdown() { co_return co_await inner_->shutdown(); }

}  // namespace vexo::engine::proxy::vmess
