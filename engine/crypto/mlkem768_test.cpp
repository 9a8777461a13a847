/*
 * Checks ML-KEM-768 key generation, encapsulation and decapsulation against an external oracle,
 * against themselves, and on input that must be refused. Fixed seeds go through the deterministic
 * entry points, so the oracle can be given the same inputs and its answers compared byte for byte.
 * The remaining tests need no oracle: one makes round trips with random keys, the others damage
 * one field, length or byte and expect an error. Each test builds its own keys, so the tests can
 * run in any order.
 */
#include "engine/crypto/mlkem768.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/encoding/hex.hpp"
#include "engine/crypto/pq_oracle_test_support.hpp"

namespace vexo::engine::crypto {
namespace {

using test_support::OracleBytes;
using Seed = std::array<std::uint8_t, kMlKemSeedBytes>;

// Brings fixed-size arrays to the oracle's type, so that comparing with an answer also compares
// lengths.
OracleBytes bytes_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

Seed filled(std::uint8_t value) {
  Seed s{};
  s.fill(value);
  return s;
}

// Bytes step by 7 and wrap modulo 256: counting(200) starts 200, 207 and reaches 0 at index 8.
Seed counting(std::uint8_t from) {
  Seed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(from + 7 * i);
  return s;
}

// EXPECT rather than ASSERT, because a fatal assertion returns void and does not compile in a
// function that returns a value.
Seed random_seed() {
  Seed s{};
  EXPECT_EQ(RAND_bytes(s.data(), static_cast<int>(s.size())), 1);
  return s;
}

// d and z feed key generation, m feeds encapsulation.
struct Triple {
  Seed d, z, m;
};

// Fixed triples and two fresh ones each run (printed when they fail).
std::vector<Triple> triples() {
  return {
      {filled(0), filled(0), filled(0)},
      {filled(0xff), filled(0x80), filled(0xff)},
      {counting(1), counting(100), counting(200)},
      {random_seed(), random_seed(), random_seed()},
      {random_seed(), random_seed(), random_seed()},
  };
}

TEST(MlKem768, MatchesTheOracleByteForByte) {
  if (auto missing = test_support::pq_oracle_unavailable()) GTEST_SKIP() << *missing;
  const auto cases = triples();
  // Ours first: the oracle encapsulates to our key and decapsulates a
  // tampered copy of our ciphertext with our key, all in one run of node.
  std::vector<MlKem768KeyPair> keys;
  // These vectors run parallel to cases: index i means the same triple in each.
  std::vector<MlKem768Encapsulation> sent;
  std::vector<MlKem768Ciphertext> tampered;
  std::vector<test_support::OracleRequest> requests;
  for (const Triple& t : cases) {
    keys.push_back(mlkem768_keygen(t.d, t.z));
    auto encapsulated = mlkem768_encapsulate(keys.back().encapsulation_key, t.m);
    ASSERT_TRUE(encapsulated.has_value()) << encapsulated.error();
    sent.push_back(*encapsulated);
    MlKem768Ciphertext bad = encapsulated->ciphertext;
    // The flipped bit is derived from m, so the printed triple is enough to repeat a failure. The
    // modulo is needed: m[0] = 255 gives 1275, which wraps to byte 187 of 1088, and m[1] = 255
    // picks bit 7.
    bad[(t.m[0] * 5u) % bad.size()] ^= static_cast<std::uint8_t>(1u << (t.m[1] % 8));
    tampered.push_back(bad);
    requests.push_back({"keygen", {bytes_of(t.d), bytes_of(t.z)}});
    requests.push_back({"encaps", {bytes_of(keys.back().encapsulation_key), bytes_of(t.m)}});
    requests.push_back({"decaps", {bytes_of(keys.back().decapsulation_key), bytes_of(bad)}});
  }
  auto oracle = test_support::run_pq_oracle("mlkem768.mjs", requests);
  ASSERT_TRUE(oracle.has_value()) << oracle.error();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("d=" + encoding::hex_encode(cases[i].d) + " z=" + encoding::hex_encode(cases[i].z) +
                 " m=" + encoding::hex_encode(cases[i].m));
    // Three requests were pushed per triple, so the answers for triple i start at 3 * i in the
    // order keygen, encaps, decaps. A request added above changes this stride.
    const auto& oracle_keys = (*oracle)[3 * i];
    const auto& oracle_encaps = (*oracle)[3 * i + 1];
    const auto& oracle_rejected = (*oracle)[3 * i + 2];
    EXPECT_EQ(bytes_of(keys[i].encapsulation_key), oracle_keys[0]);
    EXPECT_EQ(bytes_of(keys[i].decapsulation_key), oracle_keys[1]);
    EXPECT_EQ(bytes_of(sent[i].ciphertext), oracle_encaps[0]);
    EXPECT_EQ(bytes_of(sent[i].shared_secret), oracle_encaps[1]);

    const auto received = mlkem768_decapsulate(keys[i].decapsulation_key, oracle_encaps[0]);
    ASSERT_TRUE(received.has_value()) << received.error();
    EXPECT_EQ(bytes_of(*received), oracle_encaps[1]);

    // A tampered ciphertext still yields a value, the secret derived from z and the ciphertext.
    // Matching the oracle checks that derivation, and differing from the sent secret shows that
    // the rejection path was taken.
    const auto rejected = mlkem768_decapsulate(keys[i].decapsulation_key, tampered[i]);
    ASSERT_TRUE(rejected.has_value()) << rejected.error();
    EXPECT_EQ(bytes_of(*rejected), oracle_rejected[0]);
    EXPECT_NE(*rejected, sent[i].shared_secret);
  }
}

TEST(MlKem768, RandomKeysAndEncapsulationsAgree) {
  for (int i = 0; i < 3; ++i) {
    const auto keys = mlkem768_keygen();
    ASSERT_TRUE(keys.has_value()) << keys.error();
    const auto sent = mlkem768_encapsulate(keys->encapsulation_key);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    const auto received = mlkem768_decapsulate(keys->decapsulation_key, sent->ciphertext);
    ASSERT_TRUE(received.has_value()) << received.error();
    EXPECT_EQ(*received, sent->shared_secret);
  }
}

// Sets the 12-bit field `index` of t in an encapsulation key.
void set_field(MlKem768EncapsulationKey& ek, std::size_t index, std::uint16_t value) {
  // Two 12-bit fields share three bytes, and the neighbour's nibble in the middle byte is kept.
  // Field 767 starts from byte 1149; writing 3329 (0xd01) puts 1 in the high nibble of byte 1150
  // and 0xd0 in byte 1151, the last byte of t. Values must stay below 4096, or an even field
  // spills into its neighbour.
  const std::size_t at = index / 2 * 3;
  if (index % 2 == 0) {
    ek[at] = static_cast<std::uint8_t>(value);
    ek[at + 1] = static_cast<std::uint8_t>((ek[at + 1] & 0xf0) | value >> 8);
  } else {
    ek[at + 1] = static_cast<std::uint8_t>((ek[at + 1] & 0x0f) | (value & 0x0f) << 4);
    ek[at + 2] = static_cast<std::uint8_t>(value >> 4);
  }
}

TEST(MlKem768, EncapsulationKeysFailingTheModulusCheckAreRefused) {
  const MlKem768KeyPair keys = mlkem768_keygen(counting(3), counting(9));
  const Seed m = counting(42);
  struct Case {
    std::size_t field;
    std::uint16_t value;
    bool accepted;
  };
  // q = 3329; 768 fields of t.
  for (const Case c : {Case{0, 3328, true}, Case{0, 3329, false}, Case{1, 4095, false}, Case{767, 3329, false},
                       Case{767, 0, true}, Case{400, 3330, false}}) {
    SCOPED_TRACE("field " + std::to_string(c.field) + " = " + std::to_string(c.value));
    MlKem768EncapsulationKey ek = keys.encapsulation_key;
    set_field(ek, c.field, c.value);
    const auto out = mlkem768_encapsulate(ek, m);
    // Acceptance depends only on the range of the fields: 3328 is the largest value allowed, and
    // an altered t that stays in range still encapsulates.
    EXPECT_EQ(out.has_value(), c.accepted);
    if (!out) {
      EXPECT_EQ(out.error(), "ML-KEM-768 encapsulation key fails the modulus check");
    }
  }
}

TEST(MlKem768, WrongSizesAreRefused) {
  const MlKem768KeyPair keys = mlkem768_keygen(counting(5), counting(6));
  const auto sent = mlkem768_encapsulate(keys.encapsulation_key, counting(7));
  ASSERT_TRUE(sent.has_value());
  const std::span<const std::uint8_t> ek(keys.encapsulation_key), dk(keys.decapsulation_key), ct(sent->ciphertext);

  for (const std::size_t size : {std::size_t{0}, std::size_t{1183}}) {
    const auto out = mlkem768_encapsulate(ek.first(size), counting(7));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "ML-KEM-768 encapsulation key is " + std::to_string(size) + " bytes, not 1184");
  }
  // first() can only shorten a span, so the 1185-byte key needs a copy of its own.
  std::vector<std::uint8_t> longer(ek.begin(), ek.end());
  longer.push_back(0);
  EXPECT_FALSE(mlkem768_encapsulate(longer, counting(7)).has_value());

  // Sizes are checked before the hash, so a truncated key reports its length and not a hash
  // failure.
  EXPECT_EQ(mlkem768_decapsulate(dk.first(2399), ct).error(), "ML-KEM-768 decapsulation key is 2399 bytes, not 2400");
  EXPECT_EQ(mlkem768_decapsulate(dk, ct.first(1087)).error(), "ML-KEM-768 ciphertext is 1087 bytes, not 1088");
  EXPECT_EQ(mlkem768_decapsulate(dk, {}).error(), "ML-KEM-768 ciphertext is 0 bytes, not 1088");
}

TEST(MlKem768, DamagedDecapsulationKeysAreRefused) {
  const MlKem768KeyPair keys = mlkem768_keygen(counting(11), counting(12));
  const auto sent = mlkem768_encapsulate(keys.encapsulation_key, counting(13));
  ASSERT_TRUE(sent.has_value());
  // A byte of the embedded ek, then of its stored hash: dk = dk_pke (1152) ||
  // ek (1184) || H(ek) (32) || z (32).
  for (const std::size_t at : {std::size_t{1152}, std::size_t{2335}, std::size_t{2336}, std::size_t{2367}}) {
    // The offsets are the first and last bytes of ek and of H(ek). The hash check covers just this
    // range, 1152 to 2367; a flip in dk_pke or z would return a secret instead of this error.
    MlKem768DecapsulationKey dk = keys.decapsulation_key;
    dk[at] ^= 0x01;
    const auto out = mlkem768_decapsulate(dk, sent->ciphertext);
    ASSERT_FALSE(out.has_value()) << at;
    EXPECT_EQ(out.error(), "ML-KEM-768 decapsulation key fails the hash check");
  }
}

}  // namespace
}  // namespace vexo::engine::crypto
