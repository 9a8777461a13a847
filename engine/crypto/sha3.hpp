#pragma once
// The Keccak functions that ML-KEM and ML-DSA are built on, over libcrypto:
// SHA3-256, SHA3-512 and the SHAKE extendable-output functions. A failing
// libcrypto call means a broken library, never bad input: it throws.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace vexo::engine::crypto::sha3 {

using Bytes = std::span<const std::uint8_t>;

enum class Shake : std::uint8_t { k128, k256 };

// Rates in bytes: what one Keccak permutation squeezes.
inline constexpr std::size_t kShake128Rate = 168;
inline constexpr std::size_t kShake256Rate = 136;

// Each digest over the concatenation of `parts`.
void sha3_256(std::initializer_list<Bytes> parts, std::span<std::uint8_t, 32> out);
void sha3_512(std::initializer_list<Bytes> parts, std::span<std::uint8_t, 64> out);
void shake(Shake kind, std::initializer_list<Bytes> parts, std::span<std::uint8_t> out);

// A SHAKE output read front to back for as long as a rejection sampler
// needs it. OpenSSL 3.0 squeezes a context only once, so the reader
// squeezes `first` bytes up front, enough for nearly every input, and in the
// rare case that a sampler runs past them it absorbs the input again and
// squeezes twice as much (a longer output begins with the shorter one).
// The parts must outlive the reader.
class ShakeReader {
 public:
  static constexpr std::size_t kMaxParts = 4;
  static constexpr std::size_t kBuffer = 5 * kShake128Rate;

  // `first` is at most kBuffer; at most kMaxParts parts.
  ShakeReader(Shake kind, std::initializer_list<Bytes> parts, std::size_t first);

  void read(std::span<std::uint8_t> out);
  std::uint8_t next() {
    std::uint8_t b = 0;
    read(std::span(&b, 1));
    return b;
  }

 private:
  Shake kind_;
  std::array<Bytes, kMaxParts> parts_{};
  std::size_t part_count_ = 0;
  std::array<std::uint8_t, kBuffer> buffer_{};
  std::vector<std::uint8_t> longer_;  // only once the buffer ran out
  std::size_t squeezed_ = 0;
  std::size_t position_ = 0;
};

}  // namespace vexo::engine::crypto::sha3
