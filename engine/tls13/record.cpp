#include "engine/tls13/record.hpp"

#include <openssl/crypto.h>

#include <string>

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

RecordCipher::RecordCipher() : ctx_(EVP_CIPHER_CTX_new()) {}

RecordCipher::~RecordCipher() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(iv_.data(), iv_.size());
}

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
  const bool ok =
      ctx_ && EVP_CipherInit_ex(ctx_, suite_cipher(secret.suite), nullptr, key->data(), nullptr, encrypt ? 1 : 0) == 1;
  wipe(*key);
  if (!ok) return std::unexpected(crypto_failure("the record cipher cannot be set up"));
  sequence_ = 0;
  active_ = true;
  return {};
}

TlsResult<void> RecordCipher::start_record() {
  // The sequence number never wraps: a connection would need 2^64 records.
  if (sequence_ == UINT64_MAX) return std::unexpected(crypto_failure("the record sequence number is used up"));
  std::array<std::uint8_t, 12> nonce = iv_;
  for (std::size_t i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
  ++sequence_;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), -1) != 1) {
    return std::unexpected(crypto_failure("the record cipher failed"));
  }
  return {};
}

TlsResult<void> RecordCipher::seal(std::uint8_t type, std::span<const std::uint8_t> data, Bytes& out) {
  if (auto started = start_record(); !started) return started;
  const std::size_t start = out.size();
  put_header(kApplicationData, data.size() + 1 + kAeadTagLength, out);
  out.resize(start + kHeaderLength + data.size() + 1 + kAeadTagLength);
  std::uint8_t* header = out.data() + start;
  std::uint8_t* body = header + kHeaderLength;
  int len = 0;
  int written = 0;
  bool ok = EVP_EncryptUpdate(ctx_, nullptr, &len, header, static_cast<int>(kHeaderLength)) == 1;
  ok = ok && (data.empty() || EVP_EncryptUpdate(ctx_, body, &len, data.data(), static_cast<int>(data.size())) == 1);
  written += data.empty() ? 0 : len;
  ok = ok && EVP_EncryptUpdate(ctx_, body + written, &len, &type, 1) == 1;
  written += len;
  ok = ok && EVP_EncryptFinal_ex(ctx_, body + written, &len) == 1;
  written += len;
  ok = ok && written == static_cast<int>(data.size() + 1) &&
       EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagLength), body + written) == 1;
  if (!ok) {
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
  if (auto started = start_record(); !started) return std::unexpected(started.error());
  const std::size_t start = out.size();
  const std::size_t sealed = body.size() - kAeadTagLength;
  out.resize(start + sealed);
  int len = 0;
  bool ok = EVP_DecryptUpdate(ctx_, nullptr, &len, header.data(), static_cast<int>(header.size())) == 1 &&
            EVP_DecryptUpdate(ctx_, out.data() + start, &len, body.data(), static_cast<int>(sealed)) == 1 &&
            len == static_cast<int>(sealed) &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagLength),
                                const_cast<std::uint8_t*>(body.data() + sealed)) == 1 &&
            EVP_DecryptFinal_ex(ctx_, out.data() + start + sealed, &len) == 1;
  if (!ok) {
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
