#include "engine/crypto/mldsa65.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding/hex.hpp"
#include "engine/crypto/pq_oracle_test_support.hpp"

namespace vexo::engine::crypto {
namespace {

using test_support::OracleBytes;

// Signature layout: c~ (48), z (5 x 640), hints (55 positions, 6 row ends).
constexpr std::size_t kZOffset = 48;
constexpr std::size_t kHintOffset = 48 + 5 * 640;
constexpr std::size_t kOmega = 55;

OracleBytes random_bytes(std::size_t n) {
  OracleBytes b(n);
  if (n != 0) {
    EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  }
  return b;
}

std::uint8_t random_byte() { return random_bytes(1)[0]; }

struct Signed {
  OracleBytes message;
  OracleBytes context;
  OracleBytes signature;
};

// One key of the oracle and signatures by it over random messages, made
// once for the suite (two runs of node).
struct Fixture {
  std::optional<std::string> skip;
  std::string failure;
  OracleBytes pk;
  std::vector<Signed> signatures;
};

const Fixture& fixture() {
  static const Fixture made = [] {
    Fixture f;
    if ((f.skip = test_support::pq_oracle_unavailable())) return f;
    // A fixed key and first signature keep the tests that edit that
    // signature's hints reproducible; the other messages are fresh each run.
    OracleBytes seed(32);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(3 * i + 1);
    auto keys = test_support::mldsa65_oracle_keygen(seed);
    if (!keys) {
      f.failure = keys.error();
      return f;
    }
    f.pk = keys->pk;
    // REALITY's use first (a 64-byte message, no context), then other
    // sizes, non-empty contexts up to the 255-byte limit, deterministic and
    // hedged signing.
    const std::vector<std::pair<std::size_t, std::size_t>> shapes = {{64, 0},    {64, 0},   {0, 0},    {1, 1},
                                                                     {1000, 17}, {64, 255}, {3000, 0}, {5, 200}};
    std::vector<test_support::OracleRequest> requests;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      Signed s{random_bytes(shapes[i].first), random_bytes(shapes[i].second), {}};
      if (i == 0) s.message.assign(64, 0x5a);
      const OracleBytes rnd = i % 2 == 0 ? OracleBytes{} : random_bytes(32);
      requests.push_back(test_support::mldsa65_sign_request(keys->sk, s.message, s.context, rnd));
      f.signatures.push_back(std::move(s));
    }
    auto answers = test_support::run_pq_oracle("mldsa65.mjs", requests);
    if (!answers) {
      f.failure = answers.error();
      return f;
    }
    for (std::size_t i = 0; i < shapes.size(); ++i) f.signatures[i].signature = (*answers)[i].at(0);
    return f;
  }();
  return made;
}

class MlDsa65 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fixture().skip) GTEST_SKIP() << *fixture().skip;
    ASSERT_TRUE(fixture().failure.empty()) << fixture().failure;
  }
  const OracleBytes& pk() const { return fixture().pk; }
  const Signed& first() const { return fixture().signatures.front(); }

  std::expected<void, MlDsaVerifyError> verify_first(const OracleBytes& signature) const {
    return mldsa65_verify(pk(), first().message, signature, first().context);
  }
};

TEST_F(MlDsa65, SignaturesOfTheOracleVerify) {
  for (const Signed& s : fixture().signatures) {
    SCOPED_TRACE("message of " + std::to_string(s.message.size()) + " bytes, context of " +
                 std::to_string(s.context.size()));
    ASSERT_EQ(s.signature.size(), kMlDsa65SignatureBytes);
    const auto verified = mldsa65_verify(pk(), s.message, s.signature, s.context);
    EXPECT_TRUE(verified.has_value()) << static_cast<int>(verified.error());
  }
}

TEST_F(MlDsa65, FlippedBitsDoNotVerify) {
  const Signed& s = first();
  // c~ and the hints' row ends decode still, so they fail as Invalid; a bit
  // of z may also push it past the norm bound.
  for (int round = 0; round < 8; ++round) {
    OracleBytes sig = s.signature;
    const std::size_t at = (random_byte() | std::size_t{random_byte()} << 8) % sig.size();
    sig[at] ^= static_cast<std::uint8_t>(1u << (random_byte() % 8));
    SCOPED_TRACE("signature byte " + std::to_string(at));
    EXPECT_FALSE(verify_first(sig).has_value());
  }
  OracleBytes sig = s.signature;
  sig[random_byte() % 48] ^= 0x10;
  EXPECT_EQ(verify_first(sig).error(), MlDsaVerifyError::Invalid);

  OracleBytes message = s.message;
  message[random_byte() % message.size()] ^= 0x01;
  EXPECT_EQ(mldsa65_verify(pk(), message, s.signature, s.context).error(), MlDsaVerifyError::Invalid);

  // A byte of rho, then of t1.
  for (const std::size_t at : {std::size_t{random_byte() % 32u}, std::size_t{32 + random_byte() * 7u}}) {
    OracleBytes key = pk();
    key[at] ^= 0x04;
    EXPECT_EQ(mldsa65_verify(key, s.message, s.signature, s.context).error(), MlDsaVerifyError::Invalid) << at;
  }

  const std::array<std::uint8_t, 1> other_context{0};
  EXPECT_EQ(mldsa65_verify(pk(), s.message, s.signature, other_context).error(), MlDsaVerifyError::Invalid);
}

TEST_F(MlDsa65, WrongLengthsAreRefused) {
  const Signed& s = first();
  for (const std::size_t size : {std::size_t{0}, std::size_t{1951}, std::size_t{1953}}) {
    OracleBytes key = pk();
    key.resize(size);
    EXPECT_EQ(mldsa65_verify(key, s.message, s.signature).error(), MlDsaVerifyError::MalformedKey) << size;
  }
  for (const std::size_t size : {std::size_t{0}, std::size_t{3308}, std::size_t{3310}}) {
    OracleBytes sig = s.signature;
    sig.resize(size);
    EXPECT_EQ(verify_first(sig).error(), MlDsaVerifyError::WrongLength) << size;
  }
  // A context of more than 255 bytes cannot have been signed.
  const OracleBytes long_context(256, 0);
  EXPECT_EQ(mldsa65_verify(pk(), s.message, s.signature, long_context).error(), MlDsaVerifyError::Invalid);
}

// The first coefficient of z written as its 20-bit field (z = 2^19 - field).
OracleBytes with_first_z_field(OracleBytes sig, std::uint32_t field) {
  sig[kZOffset] = static_cast<std::uint8_t>(field);
  sig[kZOffset + 1] = static_cast<std::uint8_t>(field >> 8);
  sig[kZOffset + 2] = static_cast<std::uint8_t>((sig[kZOffset + 2] & 0xf0) | field >> 16);
  return sig;
}

TEST_F(MlDsa65, ZBeyondTheNormBoundIsMalformed) {
  // ||z|| must stay below gamma1 - beta = 2^19 - 196.
  struct Case {
    std::uint32_t field;
    MlDsaVerifyError error;
  };
  for (const Case c : {Case{0, MlDsaVerifyError::MalformedSignature},           // z = 2^19
                       Case{196, MlDsaVerifyError::MalformedSignature},         // z = 2^19 - 196
                       Case{197, MlDsaVerifyError::Invalid},                    // z = 2^19 - 197
                       Case{1048380, MlDsaVerifyError::MalformedSignature},     // z = -(2^19 - 196)
                       Case{1048379, MlDsaVerifyError::Invalid},                // z = -(2^19 - 197)
                       Case{1048575, MlDsaVerifyError::MalformedSignature}}) {  // z = -(2^19 - 1)
    EXPECT_EQ(verify_first(with_first_z_field(first().signature, c.field)).error(), c.error) << c.field;
  }
}

TEST_F(MlDsa65, MalformedHintEncodingsAreRefused) {
  const OracleBytes& good = first().signature;
  const auto end_of = [&](std::size_t row) { return std::size_t{good[kHintOffset + kOmega + row]}; };
  const std::size_t used = end_of(5);
  ASSERT_LT(used, kOmega) << "the test wants a signature with unused hint positions";
  std::optional<std::size_t> row_start;  // of a row with two hints or more
  for (std::size_t row = 0, start = 0; row < 6; start = end_of(row++)) {
    if (end_of(row) >= start + 2) {
      row_start = start;
      break;
    }
  }
  ASSERT_TRUE(row_start.has_value());

  struct Case {
    const char* what;
    std::size_t at;  // in the hint section
    std::uint8_t value;
  };
  const Case cases[] = {
      {"last row ends past omega", kOmega + 5, static_cast<std::uint8_t>(kOmega + 1)},
      {"a row ends before the one above", kOmega + 0, static_cast<std::uint8_t>(end_of(1) + 1)},
      {"positions of a row repeat", *row_start + 1, good[kHintOffset + *row_start]},
      {"an unused position is not zero", kOmega - 1, 1},
  };
  for (const Case& c : cases) {
    OracleBytes sig = good;
    sig[kHintOffset + c.at] = c.value;
    EXPECT_EQ(verify_first(sig).error(), MlDsaVerifyError::MalformedSignature) << c.what;
  }
}

}  // namespace
}  // namespace vexo::engine::crypto
