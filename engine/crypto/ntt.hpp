#pragma once
// Arithmetic modulo a prime q below 2^23 and the number-theoretic transform
// of degree-256 polynomials that ML-KEM (q = 3329, FIPS 203 Algorithms 9
// and 10) and ML-DSA (q = 8380417, FIPS 204 Algorithms 41 and 42) share.
// Values stay fully reduced in [0, q); no operation branches on them.

#include <array>
#include <cstddef>
#include <cstdint>

namespace vexo::engine::crypto {

using Poly = std::array<std::uint32_t, 256>;

template <std::uint32_t Q>
struct ModQ {
  static_assert(Q < (1u << 23));
  static constexpr std::uint32_t kQ = Q;

  // x - q when x >= q, for x < 2q: the sign bit of x - q picks, not a branch.
  static constexpr std::uint32_t reduce_once(std::uint32_t x) {
    const std::uint32_t r = x - Q;
    return r + (Q & (0 - (r >> 31)));
  }
  static constexpr std::uint32_t add(std::uint32_t a, std::uint32_t b) { return reduce_once(a + b); }
  static constexpr std::uint32_t sub(std::uint32_t a, std::uint32_t b) { return reduce_once(a + Q - b); }
  // `%` by a constant compiles to a multiplication; below 2^16 the product
  // fits 32 bits, which is cheaper.
  static constexpr std::uint32_t mul(std::uint32_t a, std::uint32_t b) {
    if constexpr (Q < (1u << 16)) {
      return a * b % Q;
    } else {
      return static_cast<std::uint32_t>(std::uint64_t{a} * b % Q);
    }
  }
  static constexpr std::uint32_t pow(std::uint32_t base, std::uint32_t exp) {
    std::uint32_t r = 1;
    for (; exp != 0; exp >>= 1, base = mul(base, base)) {
      if ((exp & 1) != 0) r = mul(r, base);
    }
    return r;
  }
};

// zeta^BitRev_b(i) for i < 2^b = Count: the transform's twiddle factors.
template <std::uint32_t Q, std::size_t Count>
constexpr std::array<std::uint32_t, Count> ntt_zetas(std::uint32_t zeta) {
  unsigned bits = 0;
  while ((std::size_t{1} << bits) < Count) ++bits;
  std::array<std::uint32_t, Count> z{};
  for (std::size_t i = 0; i < Count; ++i) {
    std::uint32_t reversed = 0;
    for (unsigned b = 0; b < bits; ++b) reversed |= static_cast<std::uint32_t>((i >> b) & 1) << (bits - 1 - b);
    z[i] = ModQ<Q>::pow(zeta, reversed);
  }
  return z;
}

// The forward transform. With 128 zetas (ML-KEM) it stops at pairs of
// coefficients, with 256 (ML-DSA) it goes down to single ones.
template <std::uint32_t Q, std::size_t Count>
void ntt(Poly& f, const std::array<std::uint32_t, Count>& zetas) {
  using F = ModQ<Q>;
  std::size_t k = 1;
  for (std::size_t len = 128; len >= 256 / Count; len /= 2) {
    for (std::size_t start = 0; start < 256; start += 2 * len) {
      const std::uint32_t zeta = zetas[k++];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint32_t t = F::mul(zeta, f[j + len]);
        f[j + len] = F::sub(f[j], t);
        f[j] = F::add(f[j], t);
      }
    }
  }
}

// The inverse transform, scaled by Count^-1.
template <std::uint32_t Q, std::size_t Count>
void inverse_ntt(Poly& f, const std::array<std::uint32_t, Count>& zetas) {
  using F = ModQ<Q>;
  std::size_t k = Count;
  for (std::size_t len = 256 / Count; len <= 128; len *= 2) {
    for (std::size_t start = 0; start < 256; start += 2 * len) {
      const std::uint32_t zeta = zetas[--k];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint32_t t = f[j];
        f[j] = F::add(t, f[j + len]);
        f[j + len] = F::mul(zeta, F::sub(f[j + len], t));
      }
    }
  }
  constexpr std::uint32_t kScale = F::pow(static_cast<std::uint32_t>(Count), Q - 2);  // Count^-1 (Fermat)
  for (std::uint32_t& c : f) c = F::mul(c, kScale);
}

}  // namespace vexo::engine::crypto
