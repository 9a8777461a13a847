#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "base/log/log.hpp"
#include "engine/proxy/transport/sip003/shadow_tls/shadow_tls.hpp"
#include "engine/stream/exact_read.hpp"

namespace vexo::engine::proxy::transport::sip003::shadow_tls {

namespace asio = boost::asio;
using session::IoErrorKind;

namespace {

constexpr log::Logger kLog("vexo_wg_core::shadow_tls");

constexpr std::uint8_t kHandshake = 0x16;
constexpr std::uint8_t kApplicationData = 0x17;
constexpr std::uint8_t kServerHello = 0x02;
constexpr std::size_t kReadChunk = 16 * 1024;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::size_t record_length(std::span<const std::uint8_t> header) {
  return static_cast<std::size_t>(header[3]) << 8 | header[4];
}

void set_record_length(std::span<std::uint8_t> header, std::size_t length) {
  header[3] = static_cast<std::uint8_t>(length >> 8);
  header[4] = static_cast<std::uint8_t>(length);
}

IoError eof_in_record() { return IoError(IoErrorKind::UnexpectedEof, "shadow-tls: unexpected eof in a record"); }

}  // namespace

// ---------------------------------------------------------------- handshake

ShadowTlsHandshakeReader::ShadowTlsHandshakeReader(stream::ProxyStream& raw, std::string password)
    : raw_(raw), password_(std::move(password)) {}

asio::awaitable<IoResult<bool>> ShadowTlsHandshakeReader::next_record() {
  std::array<std::uint8_t, kRecordHeaderSize> header{};
  std::size_t have = 0;
  while (have < header.size()) {
    auto got = co_await raw_.read_some(std::span<std::uint8_t>(header).subspan(have));
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) {
      if (have == 0) co_return false;
      co_return std::unexpected(eof_in_record());
    }
    have += *got;
  }
  out_.assign(header.begin(), header.end());
  out_at_ = 0;
  Bytes body;
  auto read = co_await stream::read_exact_into(raw_, body, record_length(header));
  if (!read) co_return std::unexpected(std::move(read.error()));

  if (header[0] == kHandshake && body.size() > 38 && body[0] == kServerHello) {
    ServerRandom random{};
    std::copy_n(body.begin() + 6, random.size(), random.begin());
    server_random_ = random;
    hmac_ = hmac_new(bytes_of(password_), random, {});
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    unsigned int length = 0;
    if (sha == nullptr || EVP_DigestInit_ex(sha, EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(sha, password_.data(), password_.size()) != 1 ||
        EVP_DigestUpdate(sha, random.data(), random.size()) != 1 ||
        EVP_DigestFinal_ex(sha, key_.data(), &length) != 1) {
      key_.fill(0);
    }
    EVP_MD_CTX_free(sha);
    Bytes record = out_;
    record.insert(record.end(), body.begin(), body.end());
    tls13_selected_ = is_tls13_server_hello(record);
  } else if (header[0] == kApplicationData) {
    authenticated_ = false;
    if (body.size() > kTagSize && hmac_) {
      hmac_->update(std::span<const std::uint8_t>(body).subspan(kTagSize));
      const Tag tag = hmac_->tag();
      if (CRYPTO_memcmp(tag.data(), body.data(), kTagSize) == 0) {
        body.erase(body.begin(), body.begin() + kTagSize);
        for (std::size_t i = 0; i < body.size(); ++i) body[i] ^= key_[i % key_.size()];
        set_record_length(out_, body.size());
        authenticated_ = true;
      } else {
        kLog.debug("shadowtls verification failed");
      }
    }
  }
  out_.insert(out_.end(), body.begin(), body.end());
  co_return true;
}

asio::awaitable<IoResult<std::size_t>> ShadowTlsHandshakeReader::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (passthrough_) co_return co_await raw_.read_some(buf);
  if (out_at_ == out_.size()) {
    auto next = co_await next_record();
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next) co_return std::size_t{0};
  }
  const std::size_t n = std::min(buf.size(), out_.size() - out_at_);
  std::memcpy(buf.data(), out_.data() + out_at_, n);
  out_at_ += n;
  co_return n;
}

asio::awaitable<IoResult<void>> ShadowTlsHandshakeReader::write(std::span<const std::uint8_t> data) {
  co_return co_await raw_.write(data);
}

asio::awaitable<IoResult<void>> ShadowTlsHandshakeReader::flush() { co_return co_await raw_.flush(); }

asio::awaitable<IoResult<void>> ShadowTlsHandshakeReader::shutdown() { co_return co_await raw_.shutdown(); }

// ---------------------------------------------------------------- data phase

ShadowTlsDataStream::ShadowTlsDataStream(ProxyStreamPtr raw, Hmac handshake, Hmac client_data, Hmac server_data)
    : raw_(std::move(raw)),
      handshake_(std::move(handshake)),
      server_(std::move(server_data)),
      client_(std::move(client_data)) {}

asio::awaitable<IoResult<bool>> ShadowTlsDataStream::read_into(std::span<std::uint8_t> dest, bool may_end) {
  std::size_t done = 0;
  while (done < dest.size()) {
    if (input_at_ < input_end_) {
      const std::size_t n = std::min(dest.size() - done, input_end_ - input_at_);
      std::memcpy(dest.data() + done, input_.data() + input_at_, n);
      input_at_ += n;
      done += n;
      continue;
    }
    IoResult<std::size_t> got;
    if (dest.size() - done >= kReadChunk) {
      // A large body goes straight where it belongs.
      got = co_await raw_->read_some(dest.subspan(done));
      if (got) done += *got;
    } else {
      if (input_.empty()) input_.resize(kReadChunk);
      got = co_await raw_->read_some(input_);
      input_at_ = 0;
      input_end_ = got ? *got : 0;
    }
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) {
      if (done == 0 && may_end) co_return false;
      co_return std::unexpected(eof_in_record());
    }
  }
  co_return true;
}

asio::awaitable<IoResult<bool>> ShadowTlsDataStream::next_record() {
  for (;;) {
    std::array<std::uint8_t, kRecordHeaderSize> header{};
    auto got = co_await read_into(header, true);
    if (!got || !*got) co_return got;
    body_.resize(record_length(header));
    body_at_ = body_.size();
    got = co_await read_into(body_, false);
    if (!got) co_return got;
    if (header[0] != kApplicationData) continue;
    if (leftover_check_) {
      // The handshake server's last records (session tickets), relayed
      // before the server took us for its own.
      if (verify_record_tag(header, body_, handshake_, false)) continue;
      leftover_check_ = false;
    }
    // A body too short to hold a tag is refused as a wrong tag is.
    if (!verify_record_tag(header, body_, server_, true)) {
      kLog.error("shadowtls appdata verify failed");
      co_return std::unexpected(IoError(IoErrorKind::InvalidData, "appdata verify failed"));
    }
    body_at_ = kTagSize;
    // A record with the tag alone carries nothing: not the end.
    if (body_at_ < body_.size()) co_return true;
  }
}

asio::awaitable<IoResult<std::size_t>> ShadowTlsDataStream::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  if (body_at_ >= body_.size()) {
    if (failure_) co_return std::unexpected(*failure_);
    if (ended_) co_return std::size_t{0};
    auto next = co_await next_record();
    if (!next) {
      failure_ = next.error();
      co_return std::unexpected(std::move(next.error()));
    }
    if (!*next) {
      ended_ = true;
      co_return std::size_t{0};
    }
  }
  const std::size_t n = std::min(buf.size(), body_.size() - body_at_);
  std::memcpy(buf.data(), body_.data() + body_at_, n);
  body_at_ += n;
  co_return n;
}

asio::awaitable<IoResult<void>> ShadowTlsDataStream::write_record(std::span<const std::uint8_t> data) {
  record_.assign({kApplicationData, 0x03, 0x03, 0, 0});
  set_record_length(record_, data.size() + kTagSize);
  client_.update(data);
  const Tag tag = client_.tag();
  client_.update(tag);
  record_.insert(record_.end(), tag.begin(), tag.end());
  record_.insert(record_.end(), data.begin(), data.end());
  co_return co_await raw_->write(record_);
}

asio::awaitable<IoResult<void>> ShadowTlsDataStream::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const std::size_t take = std::min(data.size(), kMaxDataPayload);
    auto wrote = co_await write_record(data.first(take));
    if (!wrote) co_return wrote;
    data = data.subspan(take);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> ShadowTlsDataStream::write_vectored(std::span<const stream::ConstBytes> slices) {
  for (const auto& slice : slices) {
    if (slice.empty()) continue;
    const std::size_t take = std::min(slice.size(), kMaxDataPayload);
    auto wrote = co_await write_record(slice.first(take));
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    co_return take;
  }
  co_return std::size_t{0};
}

asio::awaitable<IoResult<void>> ShadowTlsDataStream::flush() { co_return co_await raw_->flush(); }

asio::awaitable<IoResult<void>> ShadowTlsDataStream::shutdown() { co_return co_await raw_->shutdown(); }

std::size_t ShadowTlsDataStream::buffered_bytes() const {
  return body_at_ < body_.size() ? body_.size() - body_at_ : 0;
}

}  // namespace vexo::engine::proxy::transport::sip003::shadow_tls
