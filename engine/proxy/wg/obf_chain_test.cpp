#include "engine/proxy/wg/obf_chain.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "engine/proxy/wg/amnezia_settings.hpp"

namespace vexo::engine::proxy::wg {
namespace {

using Kind = ObfChainItem::Kind;

ObfChainItem bytes(std::vector<std::uint8_t> b) { return {Kind::Bytes, std::move(b), 0}; }
ObfChainItem sized(Kind kind, std::uint64_t n) { return {kind, {}, n}; }
ObfChainItem bare(Kind kind) { return {kind, {}, 0}; }

struct ParseCase {
  std::string text;
  std::vector<ObfChainItem> items;  // when it parses
  std::string error;                // when it does not
};

TEST(ObfChain, ParsesTemplatesAndRefusesBadTags) {
  const ParseCase cases[] = {
      {"<b 0x0102><r 4>", {bytes({1, 2}), sized(Kind::Random, 4)}, ""},
      {"<b DEADbeef>", {bytes({0xDE, 0xAD, 0xBE, 0xEF})}, ""},
      {"<b 0x>", {bytes({})}, ""},
      {"abc <t> def", {bare(Kind::Timestamp)}, ""},
      {"abc", {}, ""},
      {"<d><ds><dz 3>", {bare(Kind::Data), bare(Kind::DataBase64), sized(Kind::Zeros, 3)}, ""},
      {"<rc 5><rd 6>", {sized(Kind::RandomChars, 5), sized(Kind::RandomDigits, 6)}, ""},
      {"< r\t7  ignored words >", {sized(Kind::Random, 7)}, ""},
      {"<t 99>", {bare(Kind::Timestamp)}, ""},
      {"<r +3>", {sized(Kind::Random, 3)}, ""},
      {"<b 010>", {}, "tag b arg parse error: hex string must have even length"},
      {"<b 0g>", {}, "tag b arg parse error: invalid hex"},
      {"<b>", {}, "tag b requires argument hex string"},
      {"<r>", {}, "tag r requires argument decimal length"},
      {"<dz>", {}, "tag dz requires argument decimal length"},
      {"<rc x>", {}, "tag rc arg parse error: invalid digit found in string"},
      {"<rd -1>", {}, "tag rd arg parse error: invalid digit found in string"},
      {"<r 18446744073709551616>", {}, "tag r arg parse error: number too large to fit in target type"},
      {"<q 1>", {}, "unknown tag: q"},
      {"<B 00>", {}, "unknown tag: B"},
      {"< >", {}, "empty tag"},
      {"<>", {}, "empty tag"},
      {"<b 00", {}, "missing closing '>' for tag"},
      {"<r 1> <t", {}, "missing closing '>' for tag"},
      {"<r 65508>", {}, "template makes a datagram of more than 65507 bytes, the most one UDP datagram holds"},
      {"<r 65500><t><dz 4>", {}, "template makes a datagram of more than 65507 bytes, the most one UDP datagram holds"},
      {"<r 18446744073709551615><r 2>",
       {},
       "template makes a datagram of more than 65507 bytes, the most one UDP datagram holds"},
      {"<r 65503><t>", {sized(Kind::Random, 65503), bare(Kind::Timestamp)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto chain = parse_obf_chain(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(chain.has_value()) << chain.error().text();
      ASSERT_TRUE(chain->has_value());
      EXPECT_EQ((*chain)->text, c.text);
      EXPECT_EQ((*chain)->items, c.items);
    } else {
      ASSERT_FALSE(chain.has_value());
      EXPECT_EQ(chain.error().text(), c.error);
    }
  }
}

TEST(ObfChain, AbsentOrBlankTextIsNoChain) {
  for (const std::optional<std::string>& text :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(" \t\n"),
        std::optional<std::string>("\u3000")}) {
    auto chain = parse_obf_chain(text);
    ASSERT_TRUE(chain.has_value());
    EXPECT_FALSE(chain->has_value());
  }
}

std::vector<std::uint8_t> packet_of(std::string_view text) {
  auto chain = parse_obf_chain(text);
  EXPECT_TRUE(chain && *chain);
  return (*chain)->packet();
}

TEST(ObfChain, PacketsFollowTheTemplate) {
  const auto fixed = packet_of("<b 0x0102><r 4>");
  ASSERT_EQ(fixed.size(), 6u);
  EXPECT_EQ(fixed[0], 1);
  EXPECT_EQ(fixed[1], 2);

  EXPECT_EQ(packet_of("<d><ds><dz 3>"), std::vector<std::uint8_t>(3, 0));
  EXPECT_TRUE(packet_of("abc").empty());

  const auto letters = packet_of("<rc 300>");
  ASSERT_EQ(letters.size(), 300u);
  EXPECT_TRUE(std::ranges::all_of(letters, [](std::uint8_t c) { return std::isalpha(c) != 0; }));
  const auto digits = packet_of("<rd 300>");
  ASSERT_EQ(digits.size(), 300u);
  EXPECT_TRUE(std::ranges::all_of(digits, [](std::uint8_t c) { return c >= '0' && c <= '9'; }));
  // 300 random bytes are not all the same.
  const auto random = packet_of("<r 300>");
  EXPECT_NE(std::ranges::count(random, random[0]), 300);

  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto stamp = packet_of("abc <t> def");
  ASSERT_EQ(stamp.size(), 4u);
  const std::uint32_t t = std::uint32_t{stamp[0]} << 24 | std::uint32_t{stamp[1]} << 16 | std::uint32_t{stamp[2]} << 8 |
                          stamp[3];
  EXPECT_GE(t, static_cast<std::uint32_t>(before));
  EXPECT_LE(t, static_cast<std::uint32_t>(before) + 2);
}

TEST(ObfChain, SettingsGiveOnePacketPerChainInOrder) {
  AmneziaWgOption option;
  option.i2 = "<b 02><dz 1>";
  option.i4 = "<b 04><dz 3>";
  option.i5 = "   ";
  auto settings = amnezia_settings(option, noise::Key{}, noise::Key{});
  ASSERT_TRUE(settings) << settings.error().display();
  const auto packets = amnezia_i_chain_packets(*settings);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0], (std::vector<std::uint8_t>{2, 0}));
  EXPECT_EQ(packets[1], (std::vector<std::uint8_t>{4, 0, 0, 0}));
}

}  // namespace
}  // namespace vexo::engine::proxy::wg
