/*
 * Checks the option parser, its refusal texts, the display form and the connect check against
 * fixed strings. The inputs are built from two generated keys, one of each accepted size, joined
 * to a common prefix. Refusals are compared as whole strings, so a change of wording in the parser
 * or in connect_refusal has to be made here too. Segments such as "pad!" stand for padding because
 * "!" belongs to neither Base64 alphabet.
 */
#include "engine/proxy/vless/encryption/vless_encryption.hpp"

#include <gtest/gtest.h>

#include "base/encoding/base64.hpp"

namespace vexo::engine::proxy::vless::encryption {
namespace {

using encoding::Base64Alphabet;

// Encodes a key made of one repeated byte, so a test can rebuild the expected bytes from the size
// and the fill alone.
std::string key_text(std::size_t bytes, std::uint8_t fill, Base64Alphabet alphabet = Base64Alphabet::UrlSafe,
                     bool pad = false) {
  return encoding::base64_encode(std::vector<std::uint8_t>(bytes, fill), alphabet, pad);
}

const std::string kX = key_text(32, 0xfb);  // URL-safe: carries "-" and "_"
const std::string kMlKem = key_text(1184, 0x3e);
// Ends with a dot, so the prefix alone already has four segments, the last one empty; the "empty
// key segment" case relies on this.
const std::string kPrefix = "mlkem768x25519plus.native.1rtt.";

TEST(VlessEncryption, NoneAndEmptyMeanNoEncryption) {
  for (const char* text : {"", "   ", "none", "  none\t"}) {
    SCOPED_TRACE(text);
    auto parsed = parse_vless_encryption(text);
    // The outer has_value says that the parse succeeded, the inner one below that an encryption
    // was configured.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_FALSE(parsed->has_value());
  }
}

struct Refusal {
  const char* what;
  std::string text;
  std::string error;
};

// The cases follow the parser's checks in order: segment count, scheme, appearance, rtt, then the
// keys. The 12-byte key at the end encodes to 16 characters, short enough to be quoted in full.
TEST(VlessEncryption, RefusalTexts) {
  const std::vector<Refusal> cases{
      {"three parts", "mlkem768x25519plus.native.1rtt", "expected at least 4 dot-separated parts, got 3"},
      {"one part", "mlkem768x25519plus", "expected at least 4 dot-separated parts, got 1"},
      {"scheme", "mlkem768.native.1rtt." + kX, "unknown encryption scheme `mlkem768`"},
      {"scheme in capitals", "MLKEM768X25519PLUS.native.1rtt." + kX, "unknown encryption scheme `MLKEM768X25519PLUS`"},
      {"appearance", "mlkem768x25519plus.plain.1rtt." + kX, "unknown appearance `plain`"},
      {"rtt", "mlkem768x25519plus.native.2rtt." + kX, "unknown rtt `2rtt`"},
      {"31-byte key", kPrefix + key_text(31, 1), "invalid public key size 31 (expected 32 or 1184)"},
      {"short key after a good one", kPrefix + kX + "." + key_text(9, 1),
       "invalid public key size 9 (expected 32 or 1184)"},
      {"empty key segment", kPrefix, "invalid public key size 0 (expected 32 or 1184)"},
      {"no key first", kPrefix + "pad!." + kX, "no valid public keys found after rtt segment"},
      {"trailing non-key", kPrefix + kX + ".pad!", "trailing segment `pad!` is not a valid pubkey"},
      {"trailing short key", kPrefix + kX + ".pad!." + key_text(12, 2),
       "trailing segment `" + key_text(12, 2) + "` is not a valid pubkey"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_vless_encryption(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(VlessEncryption, RefusalsNeverQuoteAKey) {
  // A key in the wrong place, a near-key where the last key should be.
  const std::string near_key = key_text(33, 7) + "!";
  for (const std::string& text : {kX + ".native.1rtt." + kX, kPrefix + kX + ".pad!." + near_key}) {
    auto parsed = parse_vless_encryption(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().find("`…`"), std::string::npos) << parsed.error();
    // Looks for the first 24 characters of the key, so a message that cut the key to the display
    // limit would fail as well.
    EXPECT_EQ(parsed.error().find(kX.substr(0, 24)), std::string::npos) << parsed.error();
  }
  EXPECT_EQ(descriptor_display("  mlkem768x25519plus.xorpub.0rtt." + kX + ".pad!." + kMlKem + " "),
            "mlkem768x25519plus.xorpub.0rtt.….pad!.…");
  // The empty middle segment must survive, so that the display keeps the number of dots.
  EXPECT_EQ(descriptor_display("a..b"), "a..b");
}

TEST(VlessEncryption, ReadsKeysAppearancesAndPadding) {
  struct Accepted {
    const char* what;
    std::string text;
    Appearance appearance;
    bool zero_rtt;
    std::vector<std::size_t> key_sizes;
    std::optional<std::string> padding;
  };
  // The fill 0xfb gives "+" and "/" in the standard alphabet where the URL-safe one has "-" and
  // "_", so that case depends on the choice of alphabet as well as on the padding.
  const std::vector<Accepted> cases{
      {"X25519, url-safe", kPrefix + kX, Appearance::Native, false, {32}, std::nullopt},
      {"with a trailing =", kPrefix + kX + "=", Appearance::Native, false, {32}, std::nullopt},
      {"standard alphabet, padded",
       "mlkem768x25519plus.xorpub.0rtt." + key_text(32, 0xfb, Base64Alphabet::Standard, true),
       Appearance::Xorpub,
       true,
       {32},
       std::nullopt},
      {"ML-KEM", "mlkem768x25519plus.random.1rtt." + kMlKem, Appearance::Random, false, {1184}, std::nullopt},
      {"two keys", kPrefix + kX + "." + kMlKem, Appearance::Native, false, {32, 1184}, std::nullopt},
      {"key, padding, key", kPrefix + kX + ".pad!." + kMlKem, Appearance::Native, false, {32, 1184}, "pad!"},
      {"padding of several segments", kPrefix + kX + ".p!.q!." + kX, Appearance::Native, false, {32, 32}, "p!.q!"},
      {"blanks around", "  " + kPrefix + kX + "\n", Appearance::Native, false, {32}, std::nullopt},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_vless_encryption(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    ASSERT_TRUE(parsed->has_value());
    const VlessEncryption& e = **parsed;
    EXPECT_EQ(e.appearance, c.appearance);
    EXPECT_EQ(e.zero_rtt, c.zero_rtt);
    std::vector<std::size_t> sizes;
    for (const auto& key : e.keys) sizes.push_back(key.size());
    EXPECT_EQ(sizes, c.key_sizes);
    // Keys and texts are parallel lists, and a key found after padding must add to both.
    EXPECT_EQ(e.key_texts.size(), e.keys.size());
    EXPECT_EQ(e.padding, c.padding);
  }
  auto x = parse_vless_encryption(kPrefix + kX);
  EXPECT_EQ((*x)->keys.front(), std::vector<std::uint8_t>(32, 0xfb));
  // The text is kept as it was written, not encoded again from the bytes.
  EXPECT_EQ((*x)->key_texts.front(), kX);
}

TEST(VlessEncryption, ConnectRefusals) {
  // Dereferences both layers unchecked, so it may only be given text that parses to an encryption.
  // It returns a copy, since the parse result is a temporary.
  auto parse = [](const std::string& text) { return **parse_vless_encryption(text); };
  EXPECT_FALSE(connect_refusal(parse(kPrefix + kX)).has_value());
  EXPECT_FALSE(connect_refusal(parse(kPrefix + kMlKem)).has_value());
  VlessEncryption odd = parse(kPrefix + kX);
  // The parser refuses a 31-byte key, so the size check can only be reached by changing a parsed
  // value.
  odd.keys.front().resize(31);
  // The first case has two keys as well as padding, and expects the padding text because that
  // check comes first.
  const std::vector<std::pair<VlessEncryption, std::string>> cases{
      {parse(kPrefix + kX + ".pad!." + kX), "vless-pq: custom padding state machine not yet ported"},
      {parse(kPrefix + kX + "." + kMlKem),
       "vless-pq: multi-key encryption URLs not supported (got 2 keys; only single X25519 / ML-KEM-768 NFS keys are "
       "supported)"},
      {odd, "vless-pq: unsupported NFS key size 31 bytes (expected 32 X25519 or 1184 ML-KEM-768)"},
  };
  for (const auto& [encryption, text] : cases) {
    auto refused = connect_refusal(encryption);
    ASSERT_TRUE(refused.has_value()) << text;
    EXPECT_EQ(refused->kind(), session::IoErrorKind::InvalidInput);
    EXPECT_EQ(refused->message(), text);
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::vless::encryption
