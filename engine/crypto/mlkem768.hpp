#pragma once
// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation.
// The TLS client's X25519MLKEM768 key share and the VLESS encryption layer
// use it. Deterministic entry points take their seeds explicitly so that
// tests can compare with published vectors; the others draw from the
// system's secure random source.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace vexo::engine::crypto {

inline constexpr std::size_t kMlKem768EncapsulationKeyBytes = 1184;
inline constexpr std::size_t kMlKem768DecapsulationKeyBytes = 2400;
inline constexpr std::size_t kMlKem768CiphertextBytes = 1088;
inline constexpr std::size_t kMlKemSharedSecretBytes = 32;
inline constexpr std::size_t kMlKemSeedBytes = 32;

using MlKem768EncapsulationKey = std::array<std::uint8_t, kMlKem768EncapsulationKeyBytes>;
using MlKem768DecapsulationKey = std::array<std::uint8_t, kMlKem768DecapsulationKeyBytes>;
using MlKem768Ciphertext = std::array<std::uint8_t, kMlKem768CiphertextBytes>;
using MlKemSharedSecret = std::array<std::uint8_t, kMlKemSharedSecretBytes>;

struct MlKem768KeyPair {
  MlKem768EncapsulationKey encapsulation_key;
  MlKem768DecapsulationKey decapsulation_key;
};

// ML-KEM.KeyGen_internal(d, z).
MlKem768KeyPair mlkem768_keygen(std::span<const std::uint8_t, kMlKemSeedBytes> d,
                                std::span<const std::uint8_t, kMlKemSeedBytes> z);
// With d and z from the secure random source; an error when it fails.
std::expected<MlKem768KeyPair, std::string> mlkem768_keygen();

struct MlKem768Encapsulation {
  MlKemSharedSecret shared_secret;
  MlKem768Ciphertext ciphertext;
};

// ML-KEM.Encaps_internal(ek, m). An encapsulation key that fails the
// modulus check of FIPS 203 7.2 is refused.
std::expected<MlKem768Encapsulation, std::string> mlkem768_encapsulate(
    std::span<const std::uint8_t> encapsulation_key, std::span<const std::uint8_t, kMlKemSeedBytes> m);
// With m from the secure random source.
std::expected<MlKem768Encapsulation, std::string> mlkem768_encapsulate(std::span<const std::uint8_t> encapsulation_key);

// ML-KEM.Decaps(dk, c), with the implicit rejection of FIPS 203 (a bad
// ciphertext yields a pseudo-random secret, never an error). Refused: wrong
// sizes, and a decapsulation key that fails the hash check of FIPS 203 7.3
// (its stored H(ek) is not the hash of its ek: a damaged key).
std::expected<MlKemSharedSecret, std::string> mlkem768_decapsulate(std::span<const std::uint8_t> decapsulation_key,
                                                                   std::span<const std::uint8_t> ciphertext);

}  // namespace vexo::engine::crypto
