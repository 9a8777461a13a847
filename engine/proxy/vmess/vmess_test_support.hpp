#pragma once
// The server's side of a VMess connection for the tests and the fuzz
// target: fixed session keys, and the response header sealed the way a
// server seals it.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "engine/proxy/vmess/vmess_header.hpp"

namespace vexo::engine::proxy::vmess {

inline std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Request key 00..0f, request IV 40..4f, V 0x5e, the response keys derived.
inline VmessSessionKeys fixed_session_keys(std::uint8_t security, bool aead) {
  VmessSessionKeys keys;
  for (int i = 0; i < 16; ++i) {
    keys.request_key[i] = static_cast<std::uint8_t>(i);
    keys.request_iv[i] = static_cast<std::uint8_t>(0x40 + i);
  }
  keys.response_v = 0x5e;
  keys.is_aead = aead;
  keys.security = security;
  derive_response_keys(keys);
  return keys;
}

// The response header for `plain` (V, option, command, command length and
// whatever follows): its first 4 bytes under AES-128-CFB (legacy), or the
// sealed length block and the sealed header (AEAD).
inline IoResult<std::vector<std::uint8_t>> server_response_header(const VmessSessionKeys& keys,
                                                                  std::vector<std::uint8_t> plain) {
  const IoError failed = IoError::other("sealing the response header failed");
  if (!keys.is_aead) {
    plain.resize(4);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, keys.response_key.data(),
                           keys.response_iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), plain.data(), &len, plain.data(), 4) != 1) {
      return std::unexpected(failed);
    }
    return plain;
  }
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(plain.size() >> 8), static_cast<std::uint8_t>(plain.size())};
  out.resize(18);
  const auto lk = vmess_kdf(keys.response_key, {text_bytes("AEAD Resp Header Len Key")});
  const auto li = vmess_kdf(keys.response_iv, {text_bytes("AEAD Resp Header Len IV")});
  if (!aead_seal(kSecurityAes128Gcm, std::span(lk).first(16), std::span(li).first(12), {}, std::span(out).first(2),
                 std::span(out).subspan(2))) {
    return std::unexpected(failed);
  }
  const auto hk = vmess_kdf(keys.response_key, {text_bytes("AEAD Resp Header Key")});
  const auto hi = vmess_kdf(keys.response_iv, {text_bytes("AEAD Resp Header IV")});
  const std::size_t n = plain.size();
  plain.resize(n + 16);
  if (!aead_seal(kSecurityAes128Gcm, std::span(hk).first(16), std::span(hi).first(12), {}, std::span(plain).first(n),
                 std::span(plain).subspan(n))) {
    return std::unexpected(failed);
  }
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}

}  // namespace vexo::engine::proxy::vmess
