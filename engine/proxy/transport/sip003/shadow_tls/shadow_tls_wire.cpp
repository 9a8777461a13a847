#include "engine/proxy/transport/sip003/shadow_tls/shadow_tls_wire.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>

#include "base/log/log.hpp"

namespace vexo::engine::proxy::transport::sip003::shadow_tls {

namespace {

constexpr log::Logger kLog("vexo_wg_core::shadow_tls");

constexpr std::size_t kSessionIdOffset = 39;
constexpr std::size_t kSessionIdEnd = kSessionIdOffset + 32;

EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

}  // namespace

void Hmac::Free::operator()(evp_mac_ctx_st* ctx) const { EVP_MAC_CTX_free(ctx); }

Hmac::Hmac(std::span<const std::uint8_t> key) {
  // A context that cannot be made (no memory) gives zero tags, which no
  // peer's check accepts.
  if (hmac_algorithm() == nullptr) return;
  ctx_.reset(EVP_MAC_CTX_new(hmac_algorithm()));
  if (!ctx_) return;
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  static const std::uint8_t kNoKey = 0;
  if (EVP_MAC_init(ctx_.get(), key.empty() ? &kNoKey : key.data(), key.size(), params) != 1) ctx_.reset();
}

Hmac::Hmac(const Hmac& other) : ctx_(other.ctx_ ? EVP_MAC_CTX_dup(other.ctx_.get()) : nullptr) {}

Hmac& Hmac::operator=(const Hmac& other) {
  if (this != &other) ctx_.reset(other.ctx_ ? EVP_MAC_CTX_dup(other.ctx_.get()) : nullptr);
  return *this;
}

Hmac::Hmac(Hmac&&) noexcept = default;
Hmac& Hmac::operator=(Hmac&&) noexcept = default;
Hmac::~Hmac() = default;

void Hmac::update(std::span<const std::uint8_t> bytes) {
  if (ctx_ && !bytes.empty() && EVP_MAC_update(ctx_.get(), bytes.data(), bytes.size()) != 1) ctx_.reset();
}

Tag Hmac::tag() const {
  Tag tag{};
  if (!ctx_) return tag;
  std::unique_ptr<evp_mac_ctx_st, Free> copy(EVP_MAC_CTX_dup(ctx_.get()));
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  std::size_t length = 0;
  if (copy && EVP_MAC_final(copy.get(), digest.data(), &length, digest.size()) == 1 && length >= kTagSize) {
    std::copy_n(digest.begin(), kTagSize, tag.begin());
  }
  return tag;
}

Hmac hmac_new(std::span<const std::uint8_t> key, std::span<const std::uint8_t> first,
              std::span<const std::uint8_t> second) {
  Hmac hmac(key);
  hmac.update(first);
  hmac.update(second);
  return hmac;
}

Tag hmac_tag(const Hmac& hmac) { return hmac.tag(); }

SessionId session_id_for(std::span<const std::uint8_t> hello, const Hmac& base) {
  SessionId id{};
  if (hello.size() < kSessionIdEnd) {
    kLog.warn("unexpected client hello length");
    return id;
  }
  // Without random bytes the id stays zero: the server does not take it.
  if (RAND_bytes(id.data(), 28) != 1) return SessionId{};
  Hmac hmac = base;
  hmac.update(hello.first(kSessionIdOffset));
  hmac.update(id);
  hmac.update(hello.subspan(kSessionIdEnd));
  const Tag tag = hmac.tag();
  std::copy(tag.begin(), tag.end(), id.begin() + 28);
  return id;
}

bool is_tls13_server_hello(std::span<const std::uint8_t> record) {
  // Record header 5, handshake header 4, version 2, random 32.
  if (record.size() <= 43) return false;
  std::size_t at = 43;
  at += 1 + record[at];  // the session id
  at += 3;               // the cipher suite and the compression method
  if (at + 2 > record.size()) return false;
  const std::size_t block_end = std::min(record.size(), at + 2 + be16(record, at));
  at += 2;
  while (at + 4 <= block_end) {
    const std::uint16_t type = be16(record, at);
    const std::uint16_t length = be16(record, at + 2);
    at += 4;
    if (at + length > record.size()) return false;
    if (type == 43) {
      const bool tls13 = length == 2 && be16(record, at) == 0x0304;
      kLog.trace(",found supported_versions extension, tls1.3: {}", tls13);
      return tls13;
    }
    at += length;
  }
  return false;
}

bool verify_record_tag(std::span<const std::uint8_t, kRecordHeaderSize> header, std::span<const std::uint8_t> payload,
                       Hmac& running, bool chain) {
  if (header[1] != 3 || header[2] != 3) return false;
  if (payload.size() < kTagSize) return false;
  running.update(payload.subspan(kTagSize));
  const Tag tag = running.tag();
  if (chain) running.update(tag);
  return CRYPTO_memcmp(tag.data(), payload.data(), kTagSize) == 0;
}

}  // namespace vexo::engine::proxy::transport::sip003::shadow_tls
