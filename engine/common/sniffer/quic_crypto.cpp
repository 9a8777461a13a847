/*
 * Builds the HMAC, HKDF and AES steps for reading a QUIC Initial on top of libcrypto and the
 * engine's crypto helpers. Extract and expand both go through hmac_sha256, and the digest of the
 * first can serve as the secret of the second. The AES functions take keys expanded that way, one
 * for the header mask and one for the payload. Apart from the shared HMAC algorithm object, no
 * state outlives a call.
 */
#include "engine/common/sniffer/quic_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>

#include "engine/crypto/aead.hpp"
#include "engine/crypto/cipher_helpers.hpp"

namespace vexo::engine::sniffer {

namespace {

constexpr std::size_t kAesKey = 16;
constexpr std::size_t kGcmTag = 16;

// Fetched once and kept for the life of the process; shared between
// threads, which libcrypto allows for fetched algorithms.
EVP_MAC* hmac_algorithm() {
  // The result of the first fetch is kept even when it is null, so hmac_sha256 checks it on each
  // call.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// Feeds the slices in order into one MAC, so they count as one message and need no joined copy.
std::optional<Sha256Digest> hmac_sha256(ByteView key, std::span<const ByteView> slices) {
  EVP_MAC* mac = hmac_algorithm();
  if (mac == nullptr) return std::nullopt;
  MacCtx ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return std::nullopt;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key still needs a valid pointer.
  static const std::uint8_t kNoKey = 0;
  if (EVP_MAC_init(ctx.get(), key.empty() ? &kNoKey : key.data(), key.size(), params) != 1) {
    return std::nullopt;
  }
  for (ByteView s : slices) {
    // An empty view may hold a null pointer, so it is skipped; it would add nothing to the
    // message.
    if (!s.empty() && EVP_MAC_update(ctx.get(), s.data(), s.size()) != 1) return std::nullopt;
  }
  Sha256Digest out{};
  std::size_t written = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<Sha256Digest> hkdf_extract_sha256(ByteView key, std::span<const ByteView> slices) {
  return hmac_sha256(key, slices);
}

std::optional<std::vector<std::uint8_t>> hkdf_expand_label(ByteView secret, std::string_view label,
                                                           std::size_t length) {
  constexpr std::string_view kPrefix = "tls13 ";
  // One HMAC output is 32 bytes and the label length is stored in a single byte, which sets both
  // bounds.
  if (length > Sha256Digest().size() || kPrefix.size() + label.size() > 255) return std::nullopt;
  std::vector<std::uint8_t> info;
  info.reserve(4 + kPrefix.size() + label.size() + 1);
  // For "quic key" and 16 bytes, info is 00 10, 0e, "tls13 quic key", 00, 01: 19 bytes in all.
  info.push_back(static_cast<std::uint8_t>(length >> 8));
  info.push_back(static_cast<std::uint8_t>(length));
  info.push_back(static_cast<std::uint8_t>(kPrefix.size() + label.size()));
  info.insert(info.end(), kPrefix.begin(), kPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(0);  // empty context
  info.push_back(1);  // first (and only) output block
  const ByteView slices[] = {info};
  auto block = hmac_sha256(secret, slices);
  if (!block) return std::nullopt;
  return std::vector<std::uint8_t>(block->begin(), block->begin() + static_cast<std::ptrdiff_t>(length));
}

std::optional<AesBlock> aes128_encrypt_block(ByteView key, ByteView block) {
  AesBlock out{};
  if (key.size() != kAesKey || block.size() != out.size()) return std::nullopt;
  std::copy(block.begin(), block.end(), out.begin());
  if (!crypto::aes_block(crypto::CipherDirection::Encrypt, key, out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> aes128_gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  if (key.size() != kAesKey || sealed.size() < kGcmTag) return std::nullopt;
  auto opener = crypto::AeadKey::make(crypto::AeadAlgorithm::Aes128Gcm, key);
  if (!opener) return std::nullopt;
  const std::size_t text = sealed.size() - kGcmTag;
  std::vector<std::uint8_t> plain(text);
  // The last 16 bytes are the tag. When open fails the buffer is dropped, so no unauthenticated
  // text is returned.
  if (!opener->open(nonce, aad, sealed.first(text), plain.data(), sealed.last<kGcmTag>())) return std::nullopt;
  return plain;
}

}  // namespace vexo::engine::sniffer
