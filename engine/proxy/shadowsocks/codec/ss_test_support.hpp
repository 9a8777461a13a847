#pragma once
// For the codec's tests and fuzz target: a server configuration per cipher
// from fixed passwords and keys, and patterned payloads.

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding/base64.hpp"
#include "engine/proxy/shadowsocks/codec/ss_codec.hpp"

namespace vexo::engine::proxy::shadowsocks::codec::test_support {

inline constexpr std::string_view kTestPassword = "vexo-test-password";

// A 2022 key of `size` bytes, different per `seed`, as base64.
inline std::string test_key_text(std::size_t size, std::uint8_t seed) {
  Bytes key(size);
  for (std::size_t i = 0; i < size; ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return encoding::base64_encode(key);
}

inline std::string test_password(Cipher cipher, std::uint8_t seed = 0) {
  return is_2022(cipher) ? test_key_text(key_size(cipher), seed) : std::string(kTestPassword);
}

inline ServerConfig test_config(Cipher cipher, std::uint8_t seed = 0) {
  auto config = make_server_config(cipher, test_password(cipher, seed));
  return config ? std::move(*config) : ServerConfig{};
}

inline Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  std::uint32_t x = 0x9E3779B9u * (seed + 1u);
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// "aes_128_gcm", ...: the cipher's name as a test name.
inline std::string cipher_test_name(Cipher cipher) {
  std::string name(cipher_name(cipher));
  for (char& c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
  }
  return name;
}

}  // namespace vexo::engine::proxy::shadowsocks::codec::test_support
