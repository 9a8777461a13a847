/*
 * Checks encoding and decoding against known pairs, then the texts the strict decoder must refuse,
 * and last the fallback from one alphabet to the other.
 */
#include "base/encoding/base64.hpp"

#include <gtest/gtest.h>

namespace vexo::encoding {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, RoundTripsRfc4648Vectors) {
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(bytes(c.plain)), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), bytes(c.plain)) << c.encoded;
  }
  // These bytes split into the sextets 62, 63, 62, 63, so the text consists of just the characters
  // in which the alphabets differ.
  const std::vector<std::uint8_t> high{0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64_encode(high, Base64Alphabet::UrlSafe), "-_-_");
  EXPECT_EQ(base64_encode(bytes("fo"), Base64Alphabet::UrlSafe, false), "Zm8");
  EXPECT_EQ(base64_decode("-_-_", Base64Alphabet::UrlSafe), high);
  EXPECT_EQ(base64_decode("Zm8", Base64Alphabet::Standard, Base64Padding::Optional), bytes("fo"));
}

TEST(Base64, RefusesWhatIsNotOneCanonicalText) {
  // Among these, "Zh==" and "Zm9=" have a good length and padding but non-zero spare bits: h is
  // 33, whose low four bits are 0001.
  for (const char* bad : {"Zm8", "Zg=", "Z===", "Zm9v\n", "Zm 9", "-_-_", "Zh==", "Zm9=", "=Zm8", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  EXPECT_FALSE(base64_decode("+/+/", Base64Alphabet::UrlSafe));
  EXPECT_FALSE(base64_decode("Z", Base64Alphabet::Standard, Base64Padding::Optional));
}

TEST(LenientBase64, TriesEachForm) {
  EXPECT_EQ(lenient_base64_decode("fn5+Pg=="), "~~~>");
  EXPECT_EQ(lenient_base64_decode("fn5+Pg"), "~~~>");
  EXPECT_EQ(lenient_base64_decode("fn5-Pg=="), "~~~>");
  EXPECT_EQ(lenient_base64_decode("fn5-Pg"), "~~~>");
  EXPECT_EQ(lenient_base64_decode("fn5+Pg\n"), std::nullopt);
  // Mixing '-' and '+' fails in both passes, because each pass holds the whole text to one
  // alphabet.
  EXPECT_EQ(lenient_base64_decode("fn5-P+"), std::nullopt);
}

}  // namespace
}  // namespace vexo::encoding
