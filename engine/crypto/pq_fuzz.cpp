// libFuzzer target: the post-quantum primitives on what a peer controls.
// The first byte picks the part:
//   0  ML-DSA-65 verify, key and signature of any length
//   1  ML-DSA-65 verify, key and signature cut or padded to their sizes
//   2  ML-KEM-768 decapsulation, key and ciphertext padded to their sizes
//      and the key's stored hash made right, so the input reaches the
//      decryption and the implicit rejection; it must answer, and the same
//      secret twice
//   3  ML-KEM-768 decapsulation, key and ciphertext of any length
//   4  ML-KEM-768 encapsulation to a padded key: accepted, or refused by the
//      modulus check
// Besides crashes it checks which error the sizes decide.

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/crypto/mldsa65.hpp"
#include "engine/crypto/mlkem768.hpp"
#include "engine/crypto/sha3.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::engine::crypto;
using vexo::engine::fuzz_support::Bytes;
using vexo::engine::fuzz_support::check;
using vexo::engine::fuzz_support::FuzzInput;

Bytes padded(FuzzInput& in, std::size_t size) {
  Bytes b = in.take(size);
  b.resize(size);
  return b;
}

void verify(FuzzInput& in, bool sized) {
  const Bytes pk = sized ? padded(in, kMlDsa65PublicKeyBytes) : in.take(in.u16());
  const Bytes sig = sized ? padded(in, kMlDsa65SignatureBytes) : in.take(in.u16());
  const Bytes context = in.field();
  const Bytes message = in.rest();
  const auto result = mldsa65_verify(pk, message, sig, context);
  if (pk.size() != kMlDsa65PublicKeyBytes) {
    check(!result && result.error() == MlDsaVerifyError::MalformedKey);
  } else if (sig.size() != kMlDsa65SignatureBytes) {
    check(!result && result.error() == MlDsaVerifyError::WrongLength);
  }
}

void decapsulate_sized(FuzzInput& in) {
  Bytes dk = padded(in, kMlKem768DecapsulationKeyBytes);
  const Bytes ct = padded(in, kMlKem768CiphertextBytes);
  // dk = dk_pke (1152) || ek (1184) || H(ek) || z
  const auto ek = std::span<const std::uint8_t>(dk).subspan(1152, kMlKem768EncapsulationKeyBytes);
  sha3::sha3_256({ek}, std::span(dk).subspan<1152 + kMlKem768EncapsulationKeyBytes, 32>());
  const auto first = mlkem768_decapsulate(dk, ct);
  const auto second = mlkem768_decapsulate(dk, ct);
  check(first.has_value() && second.has_value() && *first == *second);
}

void decapsulate_raw(FuzzInput& in) {
  const Bytes dk = in.take(in.u16());
  const Bytes ct = in.rest();
  const auto result = mlkem768_decapsulate(dk, ct);
  if (dk.size() != kMlKem768DecapsulationKeyBytes || ct.size() != kMlKem768CiphertextBytes) check(!result);
}

void encapsulate(FuzzInput& in) {
  const Bytes ek = padded(in, kMlKem768EncapsulationKeyBytes);
  const Bytes m = padded(in, kMlKemSeedBytes);
  const auto result = mlkem768_encapsulate(ek, std::span<const std::uint8_t, kMlKemSeedBytes>(m.data(), m.size()));
  check(result.has_value() || result.error() == "ML-KEM-768 encapsulation key fails the modulus check");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  switch (in.byte() % 5) {
    case 0:
      verify(in, false);
      break;
    case 1:
      verify(in, true);
      break;
    case 2:
      decapsulate_sized(in);
      break;
    case 3:
      decapsulate_raw(in);
      break;
    default:
      encapsulate(in);
      break;
  }
  return 0;
}
