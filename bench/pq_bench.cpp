// The post-quantum primitives: ML-KEM-768 key generation, encapsulation
// and decapsulation (the TLS client's X25519MLKEM768 share, the VLESS
// encryption layer) and ML-DSA-65 verification (REALITY's post-quantum
// check), on a signature of the oracle kept with the fuzz seeds.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "engine/crypto/mldsa65.hpp"
#include "engine/crypto/mlkem768.hpp"

namespace {

using namespace vexo::engine::crypto;

constexpr std::array<std::uint8_t, 32> kD{1, 2, 3};
constexpr std::array<std::uint8_t, 32> kZ{4, 5, 6};
constexpr std::array<std::uint8_t, 32> kM{7, 8, 9};

void MlKem768KeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mlkem768_keygen(kD, kZ));
}
BENCHMARK(MlKem768KeyGen);

void MlKem768KeyGenRandom(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mlkem768_keygen());
}
BENCHMARK(MlKem768KeyGenRandom);

void MlKem768Encapsulate(benchmark::State& state) {
  const MlKem768KeyPair keys = mlkem768_keygen(kD, kZ);
  for (auto _ : state) benchmark::DoNotOptimize(mlkem768_encapsulate(keys.encapsulation_key, kM));
}
BENCHMARK(MlKem768Encapsulate);

void MlKem768Decapsulate(benchmark::State& state) {
  const MlKem768KeyPair keys = mlkem768_keygen(kD, kZ);
  const auto sent = mlkem768_encapsulate(keys.encapsulation_key, kM);
  if (!sent) {
    state.SkipWithError(sent.error().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(mlkem768_decapsulate(keys.decapsulation_key, sent->ciphertext));
}
BENCHMARK(MlKem768Decapsulate);

void MlDsa65Verify(benchmark::State& state) {
  // The seed: 1, public key, signature, a context length of 0, a 64-byte message.
  std::ifstream in(VEXO_PQ_VERIFY_SEED, std::ios::binary);
  const std::vector<std::uint8_t> seed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (seed.size() != 1 + kMlDsa65PublicKeyBytes + kMlDsa65SignatureBytes + 1 + 64) {
    state.SkipWithError("the verify seed is missing or changed");
    return;
  }
  const std::span<const std::uint8_t> all(seed);
  const auto pk = all.subspan(1, kMlDsa65PublicKeyBytes);
  const auto sig = all.subspan(1 + kMlDsa65PublicKeyBytes, kMlDsa65SignatureBytes);
  const auto message = all.last(64);
  if (!mldsa65_verify(pk, message, sig)) {
    state.SkipWithError("the seed's signature does not verify");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(mldsa65_verify(pk, message, sig));
}
BENCHMARK(MlDsa65Verify);

}  // namespace
