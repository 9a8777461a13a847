/*
 * Runs each header reader over tables of input and expected result, with none as an expected
 * result in its own right. Base64 inputs are encoded on the spot from readable text, so the cases
 * show what the reader should get back. The limits are tested with inputs that are too long only
 * by a known amount.
 */
#include "core/subscription/header_values.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "base/encoding/base64.hpp"
#include "base/encoding/utf8.hpp"

namespace vexo::core::subscription {
namespace {

// Alphabet and padding can be chosen, so that a case can leave the padding out and check that the
// lenient decoder still reads it.
std::string base64(std::string_view text, encoding::Base64Alphabet alphabet = encoding::Base64Alphabet::Standard,
                   bool pad = true) {
  return encoding::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), alphabet,
                                 pad);
}

// Without a fourth argument the expiry is none, which is what a header with "expire=0" has to
// compare equal to.
SubscriptionQuota quota(std::uint64_t upload, std::uint64_t download, std::uint64_t total,
                        std::optional<std::uint64_t> expire = std::nullopt) {
  return SubscriptionQuota{upload, download, total, expire};
}

TEST(SubscriptionHeaderValues, UserinfoQuota) {
  struct Case {
    std::string_view text;
    std::optional<SubscriptionQuota> quota;
  };
  // 18446744073709551615 is the largest 64-bit value and is read; one more overflows, and as no
  // other count is there the whole quota is none. In "total=10.0; expire=5" the point spoils the
  // total, and the expiry cannot stand alone.
  const Case cases[] = {
      {"upload=1; download=2; total=10; expire=0", quota(1, 2, 10)},
      {"upload=1;download=2;total=10;expire=1767225600", quota(1, 2, 10, 1767225600)},
      {" total = 10 ; junk ; other=5 ; =3", quota(0, 0, 10)},
      {"expire=1767225600", std::nullopt},
      {"total=1.5e10", std::nullopt},
      {"total=10.0; expire=5", std::nullopt},
      {"total=-1", std::nullopt},
      {"total=+1", std::nullopt},
      {"TOTAL=10", std::nullopt},
      {"total=18446744073709551615", quota(0, 0, 18446744073709551615ull)},
      {"total=18446744073709551616", std::nullopt},
      // The last occurrence counts, whether it reads or not.
      {"total=10; total=20", quota(0, 0, 20)},
      {"download=7; total=10; total=x", quota(0, 7, 0)},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_userinfo_header(c.text), c.quota) << c.text;
  }
}

TEST(SubscriptionHeaderValues, TitleBase64Rule) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  // The bytes FF FE are proper base64 input but no UTF-8, so the text returns as it was. "Base64:"
  // shows that the prefix is matched with its case, and the plain title that nothing is trimmed
  // without it.
  const Case cases[] = {
      {"base64:" + base64("Мой VPN"), "Мой VPN"},
      {"base64:  " + base64("no padding", encoding::Base64Alphabet::Standard, false) + " ", "no padding"},
      {"base64:" + base64("\xff\xfe"), "base64:" + base64("\xff\xfe")},
      {"base64:not base64!", "base64:not base64!"},
      {"Base64:" + base64("x"), "Base64:" + base64("x")},
      {"  plain title  ", "  plain title  "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_base64_prefix(c.text), c.decoded) << c.text;
  }
}

TEST(SubscriptionHeaderValues, AnnouncementIsOneCleanLineOfAtMost500Characters) {
  std::string long_text;
  // Each round becomes four letters and one space once the line breaks fold, so 120 rounds give
  // 599 characters, enough to need the cut to 500. The letters take two bytes each, hence the
  // check by utf8_length and not by size.
  for (int i = 0; i < 120; ++i) long_text += "Ёлка\n\n";
  const auto announce = read_announce("base64:" + base64(long_text));
  ASSERT_TRUE(announce);
  EXPECT_EQ(encoding::utf8_length(*announce), 500u);
  EXPECT_EQ(announce->find('\n'), std::string::npos);
  EXPECT_TRUE(announce->starts_with("Ёлка Ёлка Ёлка")) << *announce;

  // The run "\r\n\t" folds into one space, while the control character and the spaces at both ends
  // vanish.
  EXPECT_EQ(read_announce("base64:" + base64("  line one\r\n\tline two  \x01")), "line one line two");
  // Not base64: the prefix and the raw text stay, cleaned.
  EXPECT_EQ(read_announce("base64:%%  not\nbase64"), "base64:%% not base64");
  // The header itself is not empty here; it is the decoded text that cleans down to nothing.
  EXPECT_EQ(read_announce("base64:" + base64(" \n ")), std::nullopt);
  EXPECT_EQ(read_announce(" \t "), std::nullopt);
}

TEST(SubscriptionHeaderValues, UpdateInterval) {
  EXPECT_EQ(parse_update_interval(" 12 "), 12u);
  // The largest 32-bit value is accepted and the next one refused.
  EXPECT_EQ(parse_update_interval("4294967295"), 4294967295u);
  EXPECT_EQ(parse_update_interval("4294967296"), std::nullopt);
  EXPECT_EQ(parse_update_interval("1.5"), std::nullopt);
  EXPECT_EQ(parse_update_interval("-1"), std::nullopt);
  EXPECT_EQ(parse_update_interval(""), std::nullopt);
}

TEST(SubscriptionHeaderValues, ContentDispositionFileName) {
  struct Case {
    std::string_view text;
    std::optional<std::string> name;
  };
  // Parameter names match in any case, and "filename*" wins whether it stands before or after
  // "filename". "%FF%41" decodes to a byte that is no UTF-8, which becomes U+FFFD, followed by
  // "A". A name of ".yaml" is empty once its ending is gone, so it gives none.
  const Case cases[] = {
      {R"(attachment; filename="My Provider.yaml")", "My Provider"},
      {R"(attachment; filename="My Provider.yaml"; filename*=UTF-8''%D0%9C%D0%BE%D0%B9%20VPN.txt)", "Мой VPN"},
      {R"(attachment; filename*=utf-8'en'%E6%9C%8D%E5%8A%A1.YML; filename="fallback")", "服务"},
      // "filename*" without its three pieces does not count.
      {R"(attachment; FILENAME*=%41bc; FileName=plain.yml)", "plain"},
      {R"(attachment; filename="config.yaml")", std::nullopt},
      {R"(attachment; filename=clash.txt)", std::nullopt},
      {R"(attachment; filename="subscription")", std::nullopt},
      {R"(attachment; filename=".yaml")", std::nullopt},
      {R"(attachment; filename="Config.yaml")", "Config"},
      // Only one ending is removed.
      {R"(attachment; filename="list.txt.yaml")", "list.txt"},
      {R"(attachment; filename="a \"quoted\" one \\ back.yaml")", R"(a "quoted" one \ back)"},
      {R"(attachment; filename=" spaced   out ")", "spaced out"},
      {R"(attachment; filename*=UTF-8''%FF%41)",
       "\xEF\xBF\xBD"
       "A"},
      {R"(attachment)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_content_disposition_name(c.text), c.name) << c.text;
  }
  // The ending goes first and the 150 letters are cut afterwards, so exactly 100 of them remain.
  const std::string long_name = "attachment; filename=\"" + std::string(150, 'x') + ".yaml\"";
  EXPECT_EQ(read_content_disposition_name(long_name), std::string(100, 'x'));
}

}  // namespace
}  // namespace vexo::core::subscription
