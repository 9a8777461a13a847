#include "engine/proxy/vmess/vmess_stream.hpp"

#include <algorithm>
#include <cstring>

namespace vexo::engine::proxy::vmess {

namespace asio = boost::asio;
using session::IoErrorKind;

namespace {

IoError unexpected_eof() { return IoError(IoErrorKind::UnexpectedEof, "unexpected eof"); }

}  // namespace

VmessAeadCipher::VmessAeadCipher(std::uint8_t security, const Bytes16& key, const Bytes16& iv)
    : security_(security), iv_(iv) {
  if (security == kSecurityChacha20Poly1305) {
    const Bytes16 first = md5(key);
    const Bytes16 second = md5(first);
    key_.assign(first.begin(), first.end());
    key_.insert(key_.end(), second.begin(), second.end());
  } else {
    key_.assign(key.begin(), key.end());
  }
}

std::array<std::uint8_t, 12> VmessAeadCipher::next_nonce() {
  std::array<std::uint8_t, 12> nonce{};
  nonce[0] = static_cast<std::uint8_t>(count_ >> 8);
  nonce[1] = static_cast<std::uint8_t>(count_);
  std::copy(iv_.begin() + 2, iv_.begin() + 12, nonce.begin() + 2);
  ++count_;  // wraps from 65535 to 0
  return nonce;
}

void VmessAeadCipher::seal(std::span<std::uint8_t> text, std::span<std::uint8_t> tag) {
  const auto nonce = next_nonce();
  aead_seal(security_, key_, nonce, {}, text, tag);
}

IoResult<void> VmessAeadCipher::open(std::span<std::uint8_t> text, std::span<const std::uint8_t> tag) {
  const auto nonce = next_nonce();
  return aead_open(security_, key_, nonce, {}, text, tag);
}

VmessStream::VmessStream(stream::ProxyStreamPtr inner, const VmessSessionKeys& keys)
    : inner_(std::move(inner)), keys_(keys) {
  if (keys.security != kSecurityNone) {
    write_cipher_.emplace(keys.security, keys.request_key, keys.request_iv);
    read_cipher_.emplace(keys.security, keys.response_key, keys.response_iv);
  }
}

asio::awaitable<IoResult<void>> VmessStream::fill(std::size_t n) {
  if (read_pos_ > 0 && read_pos_ == read_buffer_.size()) {
    read_buffer_.clear();
    read_pos_ = 0;
  }
  while (read_buffer_.size() - read_pos_ < n) {
    if (read_pos_ > 0) {
      read_buffer_.erase(read_buffer_.begin(), read_buffer_.begin() + static_cast<std::ptrdiff_t>(read_pos_));
      read_pos_ = 0;
    }
    const std::size_t have = read_buffer_.size();
    const std::size_t room = std::max<std::size_t>(n - have, 4096);
    read_buffer_.resize(have + room);
    auto got = co_await inner_->read_some(std::span(read_buffer_).subspan(have, room));
    if (!got) {
      read_buffer_.resize(have);
      co_return std::unexpected(std::move(got.error()));
    }
    read_buffer_.resize(have + *got);
    if (*got == 0) co_return std::unexpected(unexpected_eof());
  }
  co_return IoResult<void>{};
}

std::span<std::uint8_t> VmessStream::take(std::size_t n) {
  std::span<std::uint8_t> out(read_buffer_.data() + read_pos_, n);
  read_pos_ += n;
  return out;
}

asio::awaitable<IoResult<std::size_t>> VmessStream::read_some(std::span<std::uint8_t> buf) {
  if (broken_) co_return std::unexpected(*broken_);
  for (;;) {
    switch (read_state_) {
      case ReadState::ResponseHeader: {
        const std::size_t need = keys_.is_aead ? 18 : 4;
        auto filled = co_await fill(need);
        if (!filled) co_return std::unexpected(std::move(filled.error()));
        auto block = take(need);
        if (keys_.is_aead) {
          auto length = open_aead_response_length(keys_, block);
          if (!length) {
            broken_ = length.error();
            co_return std::unexpected(std::move(length.error()));
          }
          chunk_remaining_ = *length;
          read_state_ = ReadState::AeadResponseBody;
        } else {
          auto checked = check_legacy_response_header(keys_, block);
          if (!checked) {
            broken_ = checked.error();
            co_return std::unexpected(std::move(checked.error()));
          }
          read_state_ = ReadState::ChunkLength;
        }
        break;
      }
      case ReadState::AeadResponseBody: {
        const std::size_t need = chunk_remaining_ + kTagBytes;
        auto filled = co_await fill(need);
        if (!filled) co_return std::unexpected(std::move(filled.error()));
        auto checked = open_aead_response_header(keys_, take(need));
        if (!checked) {
          broken_ = checked.error();
          co_return std::unexpected(std::move(checked.error()));
        }
        read_state_ = ReadState::ChunkLength;
        break;
      }
      case ReadState::ChunkLength: {
        auto filled = co_await fill(2);
        if (!filled) co_return std::unexpected(std::move(filled.error()));
        auto len = take(2);
        chunk_remaining_ = static_cast<std::size_t>(len[0]) << 8 | len[1];
        if (chunk_remaining_ > kMaxReadChunk) {
          broken_ = IoError(IoErrorKind::InvalidData, "invalid response - chunk size too large");
          co_return std::unexpected(*broken_);
        }
        read_state_ = ReadState::ChunkBody;
        break;
      }
      case ReadState::ChunkBody: {
        auto filled = co_await fill(chunk_remaining_);
        if (!filled) co_return std::unexpected(std::move(filled.error()));
        auto body = take(chunk_remaining_);
        if (read_cipher_) {
          if (body.size() < kTagBytes) {
            broken_ = IoError(IoErrorKind::InvalidData, "invalid response - chunk shorter than its tag");
            co_return std::unexpected(*broken_);
          }
          auto text = body.first(body.size() - kTagBytes);
          auto opened = read_cipher_->open(text, body.last(kTagBytes));
          if (!opened) {
            broken_ = opened.error();
            co_return std::unexpected(std::move(opened.error()));
          }
          body = text;
        }
        chunk_.assign(body.begin(), body.end());
        chunk_pos_ = 0;
        // An empty payload is the peer's end of stream.
        read_state_ = chunk_.empty() ? ReadState::Ended : ReadState::Deliver;
        if (chunk_.empty()) co_return std::size_t{0};
        break;
      }
      case ReadState::Deliver: {
        const std::size_t n = std::min(chunk_.size() - chunk_pos_, buf.size());
        std::memcpy(buf.data(), chunk_.data() + chunk_pos_, n);
        chunk_pos_ += n;
        if (chunk_pos_ == chunk_.size()) read_state_ = ReadState::ChunkLength;
        co_return n;
      }
      case ReadState::Ended:
        co_return std::size_t{0};
    }
  }
}

asio::awaitable<IoResult<std::size_t>> VmessStream::write_chunk(std::span<const std::uint8_t> data) {
  // An empty chunk would tell the server the stream has ended.
  if (data.empty()) co_return std::size_t{0};
  const std::size_t taken = std::min(data.size(), max_payload());
  const std::size_t body = taken + (write_cipher_ ? kTagBytes : 0);
  write_buffer_.resize(2 + body);
  write_buffer_[0] = static_cast<std::uint8_t>(body >> 8);
  write_buffer_[1] = static_cast<std::uint8_t>(body);
  std::memcpy(write_buffer_.data() + 2, data.data(), taken);
  if (write_cipher_) {
    write_cipher_->seal(std::span(write_buffer_).subspan(2, taken), std::span(write_buffer_).subspan(2 + taken));
  }
  auto wrote = co_await inner_->write(write_buffer_);
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  co_return taken;
}

asio::awaitable<IoResult<void>> VmessStream::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto taken = co_await write_chunk(data);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    data = data.subspan(*taken);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> VmessStream::flush() { co_return co_await inner_->flush(); }

asio::awaitable<IoResult<void>> VmessStream::shutdown() { co_return co_await inner_->shutdown(); }

}  // namespace vexo::engine::proxy::vmess
