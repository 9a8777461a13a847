// Temporary stand-in with the shape of ML-KEM-768 (not the real scheme):
// enough for the TLS client's hybrid share math until engine/crypto lands.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "engine/crypto/mlkem768.hpp"

namespace vexo::engine::crypto {
namespace {
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
  std::array<std::uint8_t, 32> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}
}  // namespace

MlKem768KeyPair mlkem768_keygen(std::span<const std::uint8_t, kMlKemSeedBytes> d,
                                std::span<const std::uint8_t, kMlKemSeedBytes> z) {
  MlKem768KeyPair pair{};
  for (std::size_t i = 0; i < pair.encapsulation_key.size(); i += 32) {
    const std::uint8_t counter[2] = {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    auto block = sha256(d, counter);
    std::memcpy(pair.encapsulation_key.data() + i, block.data(), std::min<std::size_t>(32, pair.encapsulation_key.size() - i));
  }
  std::memcpy(pair.decapsulation_key.data(), pair.encapsulation_key.data(), pair.encapsulation_key.size());
  std::memcpy(pair.decapsulation_key.data() + kMlKem768EncapsulationKeyBytes, z.data(), 32);
  return pair;
}

std::expected<MlKem768KeyPair, std::string> mlkem768_keygen() {
  std::array<std::uint8_t, 64> seeds{};
  if (RAND_bytes(seeds.data(), 64) != 1) return std::unexpected(std::string("random failed"));
  return mlkem768_keygen(std::span<const std::uint8_t, 32>(seeds.data(), 32),
                         std::span<const std::uint8_t, 32>(seeds.data() + 32, 32));
}

std::expected<MlKem768Encapsulation, std::string> mlkem768_encapsulate(
    std::span<const std::uint8_t> encapsulation_key, std::span<const std::uint8_t, kMlKemSeedBytes> m) {
  if (encapsulation_key.size() != kMlKem768EncapsulationKeyBytes) return std::unexpected(std::string("bad key size"));
  MlKem768Encapsulation out{};
  const auto h = sha256(encapsulation_key);
  for (std::size_t i = 0; i < 32; ++i) out.ciphertext[i] = m[i] ^ h[i];
  const auto ss = sha256(m, h);
  std::memcpy(out.shared_secret.data(), ss.data(), 32);
  return out;
}

std::expected<MlKem768Encapsulation, std::string> mlkem768_encapsulate(std::span<const std::uint8_t> encapsulation_key) {
  std::array<std::uint8_t, 32> m{};
  RAND_bytes(m.data(), 32);
  return mlkem768_encapsulate(encapsulation_key, m);
}

std::expected<MlKemSharedSecret, std::string> mlkem768_decapsulate(std::span<const std::uint8_t> decapsulation_key,
                                                                   std::span<const std::uint8_t> ciphertext) {
  if (decapsulation_key.size() != kMlKem768DecapsulationKeyBytes || ciphertext.size() != kMlKem768CiphertextBytes) {
    return std::unexpected(std::string("bad size"));
  }
  const auto h = sha256(decapsulation_key.first(kMlKem768EncapsulationKeyBytes));
  std::array<std::uint8_t, 32> m{};
  for (std::size_t i = 0; i < 32; ++i) m[i] = ciphertext[i] ^ h[i];
  const auto ss = sha256(m, h);
  MlKemSharedSecret out{};
  std::memcpy(out.data(), ss.data(), 32);
  return out;
}

}  // namespace vexo::engine::crypto
