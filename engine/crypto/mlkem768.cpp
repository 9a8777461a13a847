// ML-KEM-768 after FIPS 203. Coefficients are kept fully reduced in
// [0, q) as 32-bit values with the branch-free arithmetic of ntt.hpp, so
// nothing here branches on secret data (rejection sampling only ever reads
// the public seed rho).

#include "engine/crypto/mlkem768.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "engine/crypto/bit_pack.hpp"
#include "engine/crypto/ntt.hpp"
#include "engine/crypto/sha3.hpp"

namespace vexo::engine::crypto {

namespace {

constexpr std::size_t kN = 256;
constexpr std::uint32_t kQ = 3329;
constexpr std::size_t kK = 3;
constexpr unsigned kDu = 10;
constexpr unsigned kDv = 4;
// eta1 = eta2 = 2 for this parameter set: the CBD sampler reads 64 * eta bytes.
constexpr std::size_t kCbdBytes = 64 * 2;
constexpr std::size_t kPolyBytes = 384;  // 256 coefficients of 12 bits
constexpr std::size_t kPkeKeyBytes = kK * kPolyBytes;
constexpr std::size_t kUBytes = kK * kN * kDu / 8;
constexpr std::size_t kVBytes = kN * kDv / 8;

static_assert(kMlKem768EncapsulationKeyBytes == kPkeKeyBytes + 32);
static_assert(kMlKem768DecapsulationKeyBytes == 2 * kPkeKeyBytes + 96);
static_assert(kMlKem768CiphertextBytes == kUBytes + kVBytes);

using PolyVec = std::array<Poly, kK>;
using Seed = std::span<const std::uint8_t, 32>;
using F = ModQ<kQ>;

// zeta = 17, a primitive 256th root of unity mod q: zeta^BitRev7(i) for the
// transform, zeta^(2 BitRev7(i) + 1) for the moduli X^2 - gamma of the
// base-case products.
constexpr auto kZetas = ntt_zetas<kQ, 128>(17);
constexpr std::array<std::uint32_t, 128> kGammas = [] {
  std::array<std::uint32_t, 128> g{};
  for (std::size_t i = 0; i < 128; ++i) g[i] = F::mul(F::mul(kZetas[i], kZetas[i]), 17);
  return g;
}();

void ntt(Poly& f) { crypto::ntt<kQ>(f, kZetas); }
void inverse_ntt(Poly& f) { crypto::inverse_ntt<kQ>(f, kZetas); }

// acc += f * g in the NTT domain: 128 products of degree-one polynomials
// modulo X^2 - gamma.
void multiply_add(Poly& acc, const Poly& f, const Poly& g) {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const std::uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    acc[2 * i] = F::add(acc[2 * i], (a0 * b0 + F::mul(a1, b1) * kGammas[i]) % kQ);
    acc[2 * i + 1] = F::add(acc[2 * i + 1], (a0 * b1 + a1 * b0) % kQ);
  }
}

void add_to(Poly& acc, const Poly& f) {
  for (std::size_t i = 0; i < kN; ++i) acc[i] = F::add(acc[i], f[i]);
}

// SampleNTT(rho || a || b): the matrix entry as a uniform NTT-domain
// polynomial. Four SHAKE128 blocks give 448 candidates for 256 coefficients,
// accepted with probability q / 4096 each, so the reader's second squeeze
// practically never happens.
Poly sample_ntt(Seed rho, std::uint8_t a, std::uint8_t b) {
  const std::array<std::uint8_t, 2> index{a, b};
  sha3::ShakeReader xof(sha3::Shake::k128, {rho, index}, 4 * sha3::kShake128Rate);
  Poly out{};
  std::size_t n = 0;
  while (n < kN) {
    std::array<std::uint8_t, 3> c{};
    xof.read(c);
    const std::uint32_t d1 = c[0] | (c[1] & 0x0fu) << 8;
    const std::uint32_t d2 = c[1] >> 4 | std::uint32_t{c[2]} << 4;
    if (d1 < kQ) out[n++] = d1;
    if (d2 < kQ && n < kN) out[n++] = d2;
  }
  return out;
}

// Matrix entry A[row][column] = SampleNTT(rho || column || row).
Poly matrix_entry(Seed rho, std::size_t row, std::size_t column) {
  return sample_ntt(rho, static_cast<std::uint8_t>(column), static_cast<std::uint8_t>(row));
}

// SamplePolyCBD_2(PRF_2(seed, nonce)): each coefficient is the difference
// of two sums of two bits.
Poly sample_cbd(Seed seed, std::uint8_t nonce) {
  const std::array<std::uint8_t, 1> n{nonce};
  std::array<std::uint8_t, kCbdBytes> bytes{};
  sha3::shake(sha3::Shake::k256, {seed, n}, bytes);
  Poly out{};
  for (std::size_t i = 0; i < kN; ++i) {
    const std::uint32_t nibble = bytes[i / 2] >> (4 * (i % 2));
    const std::uint32_t x = (nibble & 1) + (nibble >> 1 & 1);
    const std::uint32_t y = (nibble >> 2 & 1) + (nibble >> 3 & 1);
    out[i] = F::sub(x, y);
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return out;
}

// Compress_d and Decompress_d: rounding of (2^d / q) x and of (q / 2^d) y.
std::uint32_t compress(std::uint32_t x, unsigned d) { return ((x << d) + kQ / 2) / kQ & ((std::uint32_t{1} << d) - 1); }
std::uint32_t decompress(std::uint32_t y, unsigned d) { return (y * kQ + (std::uint32_t{1} << (d - 1))) >> d; }

void encode12(const Poly& f, std::span<std::uint8_t> out) { pack_bits(f, 12, out.first(kPolyBytes)); }

// ByteDecode_12 reduces modulo q: a decapsulation key carries no check of
// its own beyond the hash of its encapsulation key.
Poly decode12(std::span<const std::uint8_t> in) {
  Poly f{};
  unpack_bits(in.first(kPolyBytes), 12, f);
  for (std::uint32_t& c : f) c %= kQ;
  return f;
}

// The modulus check of FIPS 203 7.2: every 12-bit field of t is below q.
bool modulus_check(std::span<const std::uint8_t> ek) {
  Poly f{};
  for (std::size_t i = 0; i < kK; ++i) {
    unpack_bits(ek.subspan(i * kPolyBytes, kPolyBytes), 12, f);
    if (std::any_of(f.begin(), f.end(), [](std::uint32_t c) { return c >= kQ; })) return false;
  }
  return true;
}

void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

// K-PKE.KeyGen(d): writes ek_pke (1184 bytes) and dk_pke (1152 bytes).
void pke_keygen(Seed d, std::span<std::uint8_t> ek, std::span<std::uint8_t> dk_pke) {
  std::array<std::uint8_t, 64> g{};
  const std::array<std::uint8_t, 1> k{static_cast<std::uint8_t>(kK)};
  sha3::sha3_512({d, k}, g);
  const Seed rho(g.data(), 32);
  const Seed sigma(g.data() + 32, 32);

  PolyVec s{}, e{};
  std::uint8_t nonce = 0;
  for (Poly& p : s) p = sample_cbd(sigma, nonce++);
  for (Poly& p : e) p = sample_cbd(sigma, nonce++);
  for (Poly& p : s) ntt(p);
  for (Poly& p : e) ntt(p);

  for (std::size_t i = 0; i < kK; ++i) {
    Poly t = e[i];
    for (std::size_t j = 0; j < kK; ++j) multiply_add(t, matrix_entry(rho, i, j), s[j]);
    encode12(t, ek.subspan(i * kPolyBytes));
    encode12(s[i], dk_pke.subspan(i * kPolyBytes));
  }
  std::copy(rho.begin(), rho.end(), ek.begin() + kPkeKeyBytes);
  wipe(s.data(), sizeof s);
  wipe(e.data(), sizeof e);
  wipe(g.data(), g.size());
}

// K-PKE.Encrypt(ek, m, r) for an ek that passed the modulus check.
MlKem768Ciphertext pke_encrypt(std::span<const std::uint8_t> ek, Seed m, Seed r) {
  const Seed rho(ek.data() + kPkeKeyBytes, 32);
  PolyVec y{}, e1{};
  std::uint8_t nonce = 0;
  for (Poly& p : y) p = sample_cbd(r, nonce++);
  for (Poly& p : e1) p = sample_cbd(r, nonce++);
  Poly e2 = sample_cbd(r, nonce);
  for (Poly& p : y) ntt(p);

  MlKem768Ciphertext c{};
  std::array<std::uint32_t, kN> packed{};
  for (std::size_t i = 0; i < kK; ++i) {
    // u = NTT^-1(A^T y) + e1
    Poly u{};
    for (std::size_t j = 0; j < kK; ++j) multiply_add(u, matrix_entry(rho, j, i), y[j]);
    inverse_ntt(u);
    add_to(u, e1[i]);
    for (std::size_t n = 0; n < kN; ++n) packed[n] = compress(u[n], kDu);
    pack_bits(packed, kDu, std::span(c).subspan(i * kN * kDu / 8, kN * kDu / 8));
  }
  // v = NTT^-1(t^T y) + e2 + Decompress_1(m)
  Poly v{};
  for (std::size_t j = 0; j < kK; ++j) multiply_add(v, decode12(ek.subspan(j * kPolyBytes)), y[j]);
  inverse_ntt(v);
  add_to(v, e2);
  for (std::size_t n = 0; n < kN; ++n) {
    const std::uint32_t bit = m[n / 8] >> (n % 8) & 1;
    v[n] = F::add(v[n], decompress(bit, 1));
    packed[n] = compress(v[n], kDv);
  }
  pack_bits(packed, kDv, std::span(c).subspan(kUBytes, kVBytes));
  wipe(y.data(), sizeof y);
  wipe(e1.data(), sizeof e1);
  wipe(e2.data(), sizeof e2);
  wipe(v.data(), sizeof v);
  wipe(packed.data(), sizeof packed);
  return c;
}

// K-PKE.Decrypt(dk_pke, c): the 32-byte message.
std::array<std::uint8_t, 32> pke_decrypt(std::span<const std::uint8_t> dk_pke, std::span<const std::uint8_t> c) {
  Poly w{};
  std::array<std::uint32_t, kN> fields{};
  for (std::size_t i = 0; i < kK; ++i) {
    Poly u{};
    unpack_bits(c.subspan(i * kN * kDu / 8, kN * kDu / 8), kDu, fields);
    for (std::size_t n = 0; n < kN; ++n) u[n] = decompress(fields[n], kDu);
    ntt(u);
    Poly s = decode12(dk_pke.subspan(i * kPolyBytes));
    multiply_add(w, s, u);
    wipe(s.data(), sizeof s);
  }
  inverse_ntt(w);
  unpack_bits(c.subspan(kUBytes, kVBytes), kDv, fields);
  std::array<std::uint8_t, 32> m{};
  for (std::size_t n = 0; n < kN; ++n) {
    const std::uint32_t bit = compress(F::sub(decompress(fields[n], kDv), w[n]), 1);
    m[n / 8] = static_cast<std::uint8_t>(m[n / 8] | bit << (n % 8));
  }
  wipe(w.data(), sizeof w);
  return m;
}

MlKem768Encapsulation encapsulate_checked(std::span<const std::uint8_t> ek, Seed m) {
  // (K, r) = G(m || H(ek))
  std::array<std::uint8_t, 32> h{};
  sha3::sha3_256({ek}, h);
  std::array<std::uint8_t, 64> g{};
  sha3::sha3_512({m, h}, g);
  MlKem768Encapsulation out{};
  std::copy_n(g.begin(), 32, out.shared_secret.begin());
  out.ciphertext = pke_encrypt(ek, m, Seed(g.data() + 32, 32));
  wipe(g.data(), g.size());
  return out;
}

std::string size_error(const char* what, std::size_t got, std::size_t want) {
  return std::string("ML-KEM-768 ") + what + " is " + std::to_string(got) + " bytes, not " + std::to_string(want);
}

std::expected<std::array<std::uint8_t, 32>, std::string> random_seed() {
  std::array<std::uint8_t, 32> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return std::unexpected(std::string("the secure random source failed"));
  }
  return seed;
}

}  // namespace

MlKem768KeyPair mlkem768_keygen(std::span<const std::uint8_t, kMlKemSeedBytes> d,
                                std::span<const std::uint8_t, kMlKemSeedBytes> z) {
  MlKem768KeyPair keys{};
  // dk = dk_pke || ek || H(ek) || z
  std::span<std::uint8_t> dk(keys.decapsulation_key);
  pke_keygen(d, keys.encapsulation_key, dk.first(kPkeKeyBytes));
  auto rest = dk.subspan(kPkeKeyBytes);
  std::copy(keys.encapsulation_key.begin(), keys.encapsulation_key.end(), rest.begin());
  sha3::sha3_256({keys.encapsulation_key}, rest.subspan<kMlKem768EncapsulationKeyBytes, 32>());
  std::copy(z.begin(), z.end(), rest.begin() + kMlKem768EncapsulationKeyBytes + 32);
  return keys;
}

std::expected<MlKem768KeyPair, std::string> mlkem768_keygen() {
  auto d = random_seed();
  auto z = random_seed();
  if (!d || !z) return std::unexpected(d ? z.error() : d.error());
  MlKem768KeyPair keys = mlkem768_keygen(*d, *z);
  wipe(d->data(), d->size());
  wipe(z->data(), z->size());
  return keys;
}

std::expected<MlKem768Encapsulation, std::string> mlkem768_encapsulate(
    std::span<const std::uint8_t> encapsulation_key, std::span<const std::uint8_t, kMlKemSeedBytes> m) {
  if (encapsulation_key.size() != kMlKem768EncapsulationKeyBytes) {
    return std::unexpected(size_error("encapsulation key", encapsulation_key.size(), kMlKem768EncapsulationKeyBytes));
  }
  if (!modulus_check(encapsulation_key)) {
    return std::unexpected(std::string("ML-KEM-768 encapsulation key fails the modulus check"));
  }
  return encapsulate_checked(encapsulation_key, m);
}

std::expected<MlKem768Encapsulation, std::string> mlkem768_encapsulate(
    std::span<const std::uint8_t> encapsulation_key) {
  auto m = random_seed();
  if (!m) return std::unexpected(m.error());
  auto out = mlkem768_encapsulate(encapsulation_key, *m);
  wipe(m->data(), m->size());
  return out;
}

std::expected<MlKemSharedSecret, std::string> mlkem768_decapsulate(std::span<const std::uint8_t> decapsulation_key,
                                                                   std::span<const std::uint8_t> ciphertext) {
  if (decapsulation_key.size() != kMlKem768DecapsulationKeyBytes) {
    return std::unexpected(size_error("decapsulation key", decapsulation_key.size(), kMlKem768DecapsulationKeyBytes));
  }
  if (ciphertext.size() != kMlKem768CiphertextBytes) {
    return std::unexpected(size_error("ciphertext", ciphertext.size(), kMlKem768CiphertextBytes));
  }
  const auto dk_pke = decapsulation_key.first(kPkeKeyBytes);
  const auto ek = decapsulation_key.subspan(kPkeKeyBytes, kMlKem768EncapsulationKeyBytes);
  const auto h = decapsulation_key.subspan(kPkeKeyBytes + kMlKem768EncapsulationKeyBytes, 32);
  const auto z = decapsulation_key.subspan(kPkeKeyBytes + kMlKem768EncapsulationKeyBytes + 32, 32);

  // The hash check of FIPS 203 7.3: a key whose stored H(ek) is not that of
  // its ek is damaged (the hash is public, so this may branch).
  std::array<std::uint8_t, 32> ek_hash{};
  sha3::sha3_256({ek}, ek_hash);
  if (!std::equal(ek_hash.begin(), ek_hash.end(), h.begin())) {
    return std::unexpected(std::string("ML-KEM-768 decapsulation key fails the hash check"));
  }

  std::array<std::uint8_t, 32> m = pke_decrypt(dk_pke, ciphertext);
  std::array<std::uint8_t, 64> g{};  // (K', r') = G(m' || h)
  sha3::sha3_512({m, h}, g);
  MlKemSharedSecret rejected{};  // K-bar = J(z || c)
  sha3::shake(sha3::Shake::k256, {z, ciphertext}, rejected);
  const MlKem768Ciphertext again = pke_encrypt(ek, m, Seed(g.data() + 32, 32));

  // Whether the re-encryption matches decides between K' and K-bar without
  // a branch or an early exit: the difference is folded into a byte mask.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < again.size(); ++i) diff |= again[i] ^ ciphertext[i];
  const auto keep = static_cast<std::uint8_t>(((static_cast<std::uint32_t>(diff) + 0xff) >> 8) - 1);
  MlKemSharedSecret out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>((g[i] & keep) | (rejected[i] & ~keep));
  }
  wipe(m.data(), m.size());
  wipe(g.data(), g.size());
  wipe(rejected.data(), rejected.size());
  return out;
}

}  // namespace vexo::engine::crypto
