#include "engine/tls13/record.hpp"

#include <openssl/crypto.h>

#include <string>
#include <utility>

#include "engine/tls13/key_schedule.hpp"
#include "engine/tls13/wire.hpp"

namespace vexo::engine::tls13::record {

namespace {

TlsError record_error(std::string text, std::uint8_t alert_code) {
  return TlsError{TlsError::Kind::Decode, std::move(text), alert_code};
}

void put_header(std::uint8_t type, std::size_t length, Bytes& out) {
  wire::put_u8(out, type);
  wire::put_u16(out, hello::kTls12);
  wire::put_u16(out, static_cast<std::uint16_t>(length));
}

}  // namespace

Header read_header(std::span<const std::uint8_t> bytes) {
  return Header{bytes[0], static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]),
                static_cast<std::uint16_t>(bytes[3] << 8 | bytes[4])};
}

void append_plaintext(std::uint8_t type, std::span<const std::uint8_t> data, Bytes& out) {
  put_header(type, data.size(), out);
  wire::put_bytes(out, data);
}

RecordCipher::RecordCipher() = default;

RecordCipher::~RecordCipher() { OPENSSL_cleanse(iv_.data(), iv_.size()); }

TlsResult<void> RecordCipher::install(const TrafficSecret& secret, bool encrypt) {
  active_ = false;
  const EVP_MD* md = suite_digest(secret.suite);
  auto key = hkdf_expand_label(md, secret.secret, "key", {}, suite_key_length(secret.suite));
  if (!key) return std::unexpected(key.error());
  auto iv = hkdf_expand_label(md, secret.secret, "iv", {}, iv_.size());
  if (!iv) {
    wipe(*key);
    return std::unexpected(iv.error());
  }
  std::copy(iv->begin(), iv->end(), iv_.begin());
  wipe(*iv);
  // A key serves both directions; each record cipher uses one.
  (void)encrypt;
  auto made = crypto::AeadKey::make(suite_aead(secret.suite), *key);
  wipe(*key);
  key_.reset();
  if (!made) return std::unexpected(crypto_failure("the record cipher cannot be set up"));
  key_.emplace(std::move(*made));
  sequence_ = 0;
  active_ = true;
  return {};
}

TlsResult<std::array<std::uint8_t, 12>> RecordCipher::next_nonce() {
  // The sequence number never wraps: a connection would need 2^64 records.
  if (sequence_ == UINT64_MAX) return std::unexpected(crypto_failure("the record sequence number is used up"));
  if (!key_) return std::unexpected(crypto_failure("the record cipher failed"));
  std::array<std::uint8_t, 12> nonce = iv_;
  for (std::size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
  ++sequence_;
  return nonce;
}

TlsResult<void> RecordCipher::seal(std::uint8_t type, std::span<const std::uint8_t> data, Bytes& out) {
  auto nonce = next_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  const std::size_t start = out.size();
  put_header(kApplicationData, data.size() + 1 + kAeadTagLength, out);
  // The inner plaintext (data, then its type) is laid out in place and
  // sealed there, the header its additional data.
  wire::put_bytes(out, data);
  wire::put_u8(out, type);
  out.resize(start + kHeaderLength + data.size() + 1 + kAeadTagLength);
  const auto record = std::span(out).subspan(start);
  if (!crypto::aead_seal_detached(*key_, *nonce, record.first(kHeaderLength), record.subspan(kHeaderLength))) {
    out.resize(start);
    return std::unexpected(crypto_failure("the record cipher failed"));
  }
  return {};
}

TlsResult<std::uint8_t> RecordCipher::open(std::span<const std::uint8_t, kHeaderLength> header,
                                           std::span<const std::uint8_t> body, Bytes& out) {
  if (body.size() > kMaxCiphertext)
    return std::unexpected(record_error("encrypted record too long", alert::kRecordOverflow));
  if (body.size() < kAeadTagLength + 1) return std::unexpected(record_error("bad record mac", alert::kBadRecordMac));
  auto nonce = next_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  const std::size_t start = out.size();
  const std::size_t sealed = body.size() - kAeadTagLength;
  out.resize(start + sealed);
  if (!key_->open(*nonce, header, body.first(sealed), out.data() + start, body.last<kAeadTagLength>())) {
    out.resize(start);
    return std::unexpected(record_error("bad record mac", alert::kBadRecordMac));
  }
  // The content type is the last non-zero byte; zeros after it are padding.
  std::size_t end = start + sealed;
  while (end > start && out[end - 1] == 0) --end;
  if (end == start) {
    out.resize(start);
    return std::unexpected(record_error("encrypted record without a content type", alert::kUnexpectedMessage));
  }
  const std::uint8_t type = out[end - 1];
  if (end - 1 - start > kMaxPlaintext) {
    out.resize(start);
    return std::unexpected(record_error("decrypted record too long", alert::kRecordOverflow));
  }
  out.resize(end - 1);
  return type;
}

}  // namespace vexo::engine::tls13::record
