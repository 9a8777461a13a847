/*
 * Checks the primitives against fixed answers and against libsodium, and the timer range reader
 * against a table of texts. The AEAD tests seal and open through one long-lived AeadKey, mixing
 * refused messages with good ones, because its context is reused between calls. Expected values
 * come from published vectors or a second implementation, so an error shared by seal and open
 * would still show.
 */
#include "engine/proxy/wg/noise/crypto.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "base/encoding/hex.hpp"
#include "engine/proxy/wg/noise/timer_range.hpp"

namespace vexo::engine::proxy::wg::noise {
namespace {

// The text must be valid hex for at most 32 bytes, since the decoded result is used unchecked and
// its length bounds the copy; a shorter one leaves zeros at the end.
Key key_of(std::string_view hex) {
  auto bytes = encoding::hex_decode(hex);
  Key k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

std::string hex(Bytes b) { return encoding::hex_encode(b); }

TEST(WgCrypto, KnownAnswers) {
  // RFC 7748, section 6.1.
  Key alice = key_of("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob_public = key_of("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(hex(x25519_public_key(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Key shared{};
  ASSERT_TRUE(x25519(alice, bob_public, shared));
  EXPECT_EQ(hex(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // The all-zero point yields an all-zero secret for any private key, so x25519 has to refuse it.
  Key zero{};
  EXPECT_FALSE(x25519(alice, zero, shared)) << "a low-order point gives no secret";

  const std::string abc = "abc";
  Bytes abc_bytes(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size());
  EXPECT_EQ(hex(blake2s({abc_bytes})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Hashing "a" and then "bc" must equal hashing "abc": part boundaries leave no trace in the
  // digest.
  EXPECT_EQ(hex(blake2s({abc_bytes.first(1), abc_bytes.subspan(1)})), hex(blake2s({abc_bytes})));
}

TEST(WgCrypto, AeadSealsInPlaceAndRefusesAWrongTag) {
  Key key{};
  key[0] = 7;
  AeadKey aead(key);
  std::array<std::uint8_t, 40> buf{};
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i);
  auto plain = buf;
  Tag tag{};
  // Input and output are the same buffer here, so the plaintext copy above is the only one left to
  // compare with.
  aead.seal(5, {}, buf, buf, tag);
  EXPECT_NE(buf, plain);
  auto sealed = buf;
  ASSERT_TRUE(aead.open(5, {}, buf, buf, tag));
  EXPECT_EQ(buf, plain);
  EXPECT_FALSE(aead.open(6, {}, sealed, buf, tag)) << "another counter is another nonce";

  std::array<std::uint8_t, 3 + kTagSize> once{};
  std::array<std::uint8_t, 3> in{1, 2, 3}, back{};
  aead_seal_once(key, in, in, once);
  EXPECT_TRUE(aead_open_once(key, in, once, back));
  EXPECT_EQ(back, in);
  // Flips one bit of the first ciphertext byte and leaves the tag alone, so the refusal must come
  // from authentication of the contents.
  once[0] ^= 1;
  EXPECT_FALSE(aead_open_once(key, in, once, back));
}

// One key's contexts carry each message's state: a run of messages of every
// shape through one AeadKey, each checked against libsodium's construction
// (the same RFC 8439 AEAD, another implementation), shows no message leaks
// into the next, also after a refused one.
TEST(WgCrypto, AeadMatchesLibsodiumMessageAfterMessage) {
  // libsodium is called directly below, so it has to be started here and not left to the code
  // under test.
  ASSERT_GE(sodium_init(), 0);
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
  AeadKey aead(key);
  struct Case {
    std::uint64_t counter;
    std::size_t size;
    std::size_t aad;
  };
  // Sizes 63, 64 and 65 straddle ChaCha20's 64-byte block, and the empty message is tried with and
  // without associated data. The counters are not in order, as AeadKey takes whatever it is given.
  // The largest is two below 2^64, so the counter + 1 used further down does not wrap to 0.
  const Case cases[] = {{0, 0, 0},    {1, 1, 0},     {2, 63, 0},         {3, 64, 0},           {4, 65, 0},
                        {5, 1420, 0}, {9, 1419, 32}, {1u << 31, 16, 32}, {~0ull - 1, 1500, 0}, {7, 0, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE("counter " + std::to_string(c.counter) + ", " + std::to_string(c.size) + " bytes, aad " +
                 std::to_string(c.aad));
    std::vector<std::uint8_t> plain(c.size), aad(c.aad, 0x5a);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    std::uint8_t nonce[12] = {};
    // The nonce is built by hand so that it also checks the byte order used by AeadKey: counter 1
    // << 31 puts 0x80 in nonce[7] and zeros elsewhere.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(c.counter >> (8 * i));
    std::vector<std::uint8_t> expected(c.size);
    Tag expected_tag{};
    unsigned long long tag_len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(expected.data(), expected_tag.data(), &tag_len, plain.data(),
                                                       plain.size(), aad.data(), aad.size(), nullptr, nonce,
                                                       key.data());
    std::vector<std::uint8_t> buf = plain;
    Tag tag{};
    aead.seal(c.counter, aad, buf, buf, tag);
    EXPECT_EQ(hex(buf), hex(expected));
    EXPECT_EQ(hex(tag), hex(expected_tag));

    // Kept apart because the refused opens below write to `buf`, whose contents cannot be relied
    // on afterwards.
    const std::vector<std::uint8_t> sealed = buf;
    Tag wrong = tag;
    wrong[15] ^= 0x80;
    EXPECT_FALSE(aead.open(c.counter, aad, sealed, buf, wrong)) << "a wrong tag";
    EXPECT_FALSE(aead.open(c.counter + 1, aad, sealed, buf, tag)) << "another counter";
    // An empty message has no byte to flip; index 0 would already be out of range.
    if (!sealed.empty()) {
      std::vector<std::uint8_t> flipped = sealed;
      flipped[flipped.size() / 2] ^= 1;
      EXPECT_FALSE(aead.open(c.counter, aad, flipped, buf, tag)) << "a changed byte";
    }
    // One byte longer with the same filling, so only the length tells it from the right data, and
    // the case without associated data is covered too.
    std::vector<std::uint8_t> other_aad(c.aad + 1, 0x5a);
    EXPECT_FALSE(aead.open(c.counter, other_aad, sealed, buf, tag)) << "other associated data";
    buf = sealed;
    ASSERT_TRUE(aead.open(c.counter, aad, buf, buf, tag)) << "the right message after refused ones";
    EXPECT_EQ(buf, plain);
  }
}

TEST(WgTimerRange, ReadsOneNumberOrARange) {
  struct Case {
    const char* text;
    std::optional<TimerRange> range;
  };
  // A single number n reads as the range n to n, and spaces around the numbers are allowed. Zero
  // may be the lower bound, as in "0-3", but a range whose upper bound is zero is refused, as is a
  // reversed one. 4294967296 is 2^32, one more than 32 bits hold.
  const Case cases[] = {
      {"5", TimerRange{5, 5}}, {"2-4", TimerRange{2, 4}}, {" 2 - 4 ", TimerRange{2, 4}}, {"0-3", TimerRange{0, 3}},
      {"0", std::nullopt},     {"0-0", std::nullopt},     {"4-2", std::nullopt},         {"", std::nullopt},
      {"x", std::nullopt},     {"1-2-3", std::nullopt},   {"-3", std::nullopt},          {"4294967296", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_timer_range(c.text), c.range) << c.text;
}

}  // namespace
}  // namespace vexo::engine::proxy::wg::noise
