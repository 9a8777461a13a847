// ML-DSA-65 verification after FIPS 204 (Algorithms 3 and 8 with the
// decoders they use). Everything verified is public, so this code may
// branch freely. Coefficients are kept in [0, q) as 32-bit values.

#include "engine/crypto/mldsa65.hpp"

#include <algorithm>
#include <array>

#include "engine/crypto/bit_pack.hpp"
#include "engine/crypto/ntt.hpp"
#include "engine/crypto/sha3.hpp"

namespace vexo::engine::crypto {

namespace {

constexpr std::size_t kN = 256;
constexpr std::uint32_t kQ = 8380417;
constexpr std::size_t kK = 6;
constexpr std::size_t kL = 5;
constexpr unsigned kD = 13;
constexpr std::size_t kTau = 49;
constexpr std::int32_t kGamma1 = 1 << 19;
constexpr std::uint32_t kGamma2 = (kQ - 1) / 32;
constexpr std::int32_t kBeta = 196;  // tau * eta
constexpr std::size_t kOmega = 55;

constexpr std::size_t kRhoBytes = 32;
constexpr std::size_t kT1Bytes = kN * 10 / 8;  // t1: 10 bits a coefficient
constexpr std::size_t kCTildeBytes = 48;       // lambda / 4
constexpr std::size_t kZBytes = kN * 20 / 8;   // z: 20 bits a coefficient
constexpr std::size_t kW1Bytes = kN * 4 / 8;   // w1: 4 bits a coefficient
constexpr std::size_t kHintOffset = kCTildeBytes + kL * kZBytes;

static_assert(kMlDsa65PublicKeyBytes == kRhoBytes + kK * kT1Bytes);
static_assert(kMlDsa65SignatureBytes == kHintOffset + kOmega + kK);

using F = ModQ<kQ>;

// zeta = 1753, a primitive 512th root of unity mod q.
constexpr auto kZetas = ntt_zetas<kQ, 256>(1753);

void ntt(Poly& w) { crypto::ntt<kQ>(w, kZetas); }
void inverse_ntt(Poly& w) { crypto::inverse_ntt<kQ>(w, kZetas); }

// RejNTTPoly(rho || column || row): 23-bit candidates below q. Five SHAKE128
// blocks hold 280 candidates for 256 coefficients accepted with
// probability q / 2^23, so a second squeeze practically never happens.
Poly matrix_entry(std::span<const std::uint8_t> rho, std::size_t row, std::size_t column) {
  const std::array<std::uint8_t, 2> index{static_cast<std::uint8_t>(column), static_cast<std::uint8_t>(row)};
  sha3::ShakeReader xof(sha3::Shake::k128, {rho, index}, 5 * sha3::kShake128Rate);
  Poly out{};
  for (std::size_t n = 0; n < kN;) {
    std::array<std::uint8_t, 3> b{};
    xof.read(b);
    const std::uint32_t candidate = b[0] | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2] & 0x7fu} << 16;
    if (candidate < kQ) out[n++] = candidate;
  }
  return out;
}

// SampleInBall(c~): tau coefficients of +-1, the rest 0.
Poly sample_in_ball(std::span<const std::uint8_t> c_tilde) {
  sha3::ShakeReader xof(sha3::Shake::k256, {c_tilde}, sha3::kShake256Rate);
  std::array<std::uint8_t, 8> sign_bytes{};
  xof.read(sign_bytes);
  std::uint64_t signs = 0;
  for (std::size_t i = 0; i < sign_bytes.size(); ++i) signs |= std::uint64_t{sign_bytes[i]} << (8 * i);
  Poly c{};
  for (std::size_t i = kN - kTau; i < kN; ++i) {
    std::size_t j = xof.next();
    while (j > i) j = xof.next();
    c[i] = c[j];
    c[j] = (signs & 1) != 0 ? kQ - 1 : 1;
    signs >>= 1;
  }
  return c;
}

// Decompose(r) and UseHint(h, r) with (q - 1) / (2 gamma2) = 16 high parts.
std::uint32_t use_hint(bool hint, std::uint32_t r) {
  std::int32_t r0 = static_cast<std::int32_t>(r % (2 * kGamma2));
  if (r0 > static_cast<std::int32_t>(kGamma2)) r0 -= static_cast<std::int32_t>(2 * kGamma2);
  std::uint32_t r1 = 0;
  if (static_cast<std::int64_t>(r) - r0 == kQ - 1) {
    r0 -= 1;
  } else {
    r1 = static_cast<std::uint32_t>((static_cast<std::int64_t>(r) - r0) / (2 * kGamma2));
  }
  if (!hint) return r1;
  return r0 > 0 ? (r1 + 1) % 16 : (r1 + 15) % 16;
}

using Hints = std::array<std::array<bool, kN>, kK>;

// HintBitUnpack: per row the end of its positions in the first omega bytes,
// positions strictly increasing within a row, unused bytes zero.
bool decode_hints(std::span<const std::uint8_t> y, Hints& h) {
  std::size_t index = 0;
  for (std::size_t i = 0; i < kK; ++i) {
    const std::size_t end = y[kOmega + i];
    if (end < index || end > kOmega) return false;
    const std::size_t first = index;
    for (; index < end; ++index) {
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i][y[index]] = true;
    }
  }
  return std::all_of(y.begin() + static_cast<std::ptrdiff_t>(index), y.begin() + kOmega,
                     [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::expected<void, MlDsaVerifyError> mldsa65_verify(std::span<const std::uint8_t> public_key,
                                                     std::span<const std::uint8_t> message,
                                                     std::span<const std::uint8_t> signature,
                                                     std::span<const std::uint8_t> context) {
  if (public_key.size() != kMlDsa65PublicKeyBytes) return std::unexpected(MlDsaVerifyError::MalformedKey);
  if (signature.size() != kMlDsa65SignatureBytes) return std::unexpected(MlDsaVerifyError::WrongLength);
  if (context.size() > 255) return std::unexpected(MlDsaVerifyError::Invalid);

  // sigDecode: c~, z (gamma1 minus a 20-bit field) and the hints.
  const auto c_tilde = signature.first(kCTildeBytes);
  std::array<Poly, kL> z{};
  for (std::size_t j = 0; j < kL; ++j) {
    unpack_bits(signature.subspan(kCTildeBytes + j * kZBytes, kZBytes), 20, z[j]);
    for (std::uint32_t& c : z[j]) {
      const std::int32_t value = kGamma1 - static_cast<std::int32_t>(c);
      if (value >= kGamma1 - kBeta || value <= -(kGamma1 - kBeta)) {
        return std::unexpected(MlDsaVerifyError::MalformedSignature);
      }
      c = value < 0 ? static_cast<std::uint32_t>(value + static_cast<std::int32_t>(kQ))
                    : static_cast<std::uint32_t>(value);
    }
    ntt(z[j]);
  }
  Hints hints{};
  if (!decode_hints(signature.subspan(kHintOffset), hints)) {
    return std::unexpected(MlDsaVerifyError::MalformedSignature);
  }

  // mu = H(H(pk, 64) || 0 || |ctx| || ctx || M, 64)
  std::array<std::uint8_t, 64> tr{};
  sha3::shake(sha3::Shake::k256, {public_key}, tr);
  const std::array<std::uint8_t, 2> prefix{0, static_cast<std::uint8_t>(context.size())};
  std::array<std::uint8_t, 64> mu{};
  sha3::shake(sha3::Shake::k256, {tr, prefix, context, message}, mu);

  Poly c = sample_in_ball(c_tilde);
  ntt(c);

  // w'_approx = NTT^-1(A z - c t1 2^d), rounded to w1' with the hints.
  const auto rho = public_key.first(kRhoBytes);
  std::array<std::uint8_t, kK * kW1Bytes> w1_encoded{};
  for (std::size_t i = 0; i < kK; ++i) {
    Poly t1{};
    unpack_bits(public_key.subspan(kRhoBytes + i * kT1Bytes, kT1Bytes), 10, t1);
    for (std::uint32_t& t : t1) t <<= kD;  // below q: (2^10 - 1) 2^13 = q - 1 at most
    ntt(t1);
    Poly w{};
    for (std::size_t j = 0; j < kL; ++j) {
      const Poly a = matrix_entry(rho, i, j);
      for (std::size_t n = 0; n < kN; ++n) w[n] = F::add(w[n], F::mul(a[n], z[j][n]));
    }
    for (std::size_t n = 0; n < kN; ++n) w[n] = F::sub(w[n], F::mul(c[n], t1[n]));
    inverse_ntt(w);
    for (std::size_t n = 0; n < kN; ++n) w[n] = use_hint(hints[i][n], w[n]);
    pack_bits(w, 4, std::span(w1_encoded).subspan(i * kW1Bytes, kW1Bytes));
  }

  std::array<std::uint8_t, kCTildeBytes> c_tilde_again{};
  sha3::shake(sha3::Shake::k256, {mu, w1_encoded}, c_tilde_again);
  if (!std::equal(c_tilde_again.begin(), c_tilde_again.end(), c_tilde.begin())) {
    return std::unexpected(MlDsaVerifyError::Invalid);
  }
  return {};
}

}  // namespace vexo::engine::crypto
