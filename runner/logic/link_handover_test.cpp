#include "runner/logic/link_handover.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace vexo::runner::logic {
namespace {

std::vector<std::uint8_t> Utf16Le(std::u16string_view s) {
  std::vector<std::uint8_t> out;
  for (char16_t u : s) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

// A handed-over link cannot be made from outside the parser: it is only ever
// the text of a link to forward.
static_assert(!std::is_constructible_v<ForwardedLink, std::string>);
static_assert(!std::is_default_constructible_v<ForwardedLink>);

TEST(LinkHandOver, EncodeLayoutAndLimits) {
  const auto bytes = EncodeLinkHandOver("clash://\xC3\xA9");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, Utf16Le(std::u16string_view(u"clash://\u00e9\0", 10)));

  const std::string prefix = "clash://";
  EXPECT_TRUE(EncodeLinkHandOver(prefix + std::string(4095 - prefix.size(), 'a')));  // 8192 bytes
  EXPECT_EQ(EncodeLinkHandOver(prefix + std::string(4095 - prefix.size(), 'a'))->size(), 8192u);
  EXPECT_FALSE(EncodeLinkHandOver(prefix + std::string(4096 - prefix.size(), 'a')));
  EXPECT_FALSE(EncodeLinkHandOver(""));
  EXPECT_FALSE(EncodeLinkHandOver("clash://\xFF"));
  EXPECT_EQ(LinkHandOverTag, 0x4B4E4C56ULL);
  const char tag_bytes[] = {'V', 'L', 'N', 'K'};
  std::uint32_t tag_le = 0;
  for (int i = 0; i < 4; ++i) tag_le |= static_cast<std::uint32_t>(tag_bytes[i]) << (8 * i);
  EXPECT_EQ(tag_le, LinkHandOverTag);
}

TEST(LinkHandOver, ParseTable) {
  struct Case {
    const char* name;
    std::uint64_t tag;
    std::vector<std::uint8_t> data;
    std::optional<std::string> link;
  };
  auto with_nul = [](std::u16string s) { return Utf16Le(s + u'\0'); };
  auto odd = Utf16Le(u"clash://x");
  odd.push_back(0);
  std::vector<std::uint8_t> too_long = with_nul(u"clash://" + std::u16string(4088, u'a'));  // 8194 bytes
  std::vector<std::uint8_t> longest = with_nul(u"clash://" + std::u16string(4087, u'a'));   // 8192 bytes
  const char16_t lone[] = {u'c', u'l', u'a', u's', u'h', u':', 0xD800, 0};
  const Case cases[] = {
      {"plain", LinkHandOverTag, with_nul(u"clash://install?u=1"), "clash://install?u=1"},
      {"no terminating NUL", LinkHandOverTag, Utf16Le(u"vexotunnel:x"), "vexotunnel:x"},
      {"trailing NULs", LinkHandOverTag, Utf16Le(std::u16string_view(u"clash:a\0\0\0\0", 11)), "clash:a"},
      {"NUL in the middle cuts", LinkHandOverTag, Utf16Le(std::u16string_view(u"clash:ab\0cd\0", 12)), "clash:ab"},
      {"upper-case scheme", LinkHandOverTag, with_nul(u"CLASH://Z"), "CLASH://Z"},
      {"non-ASCII", LinkHandOverTag, with_nul(u"clash://\u00e9\U0001F600"), "clash://\xC3\xA9\xF0\x9F\x98\x80"},
      {"longest", LinkHandOverTag, longest, "clash://" + std::string(4087, 'a')},
      {"wrong tag", 0x4B4E4C57ULL, with_nul(u"clash://x"), std::nullopt},
      {"tag with upper bits", LinkHandOverTag | (1ULL << 32), with_nul(u"clash://x"), std::nullopt},
      {"odd length", LinkHandOverTag, odd, std::nullopt},
      {"empty", LinkHandOverTag, {}, std::nullopt},
      {"above 8192", LinkHandOverTag, too_long, std::nullopt},
      {"not a deep link", LinkHandOverTag, with_nul(u"https://x"), std::nullopt},
      {"only NULs", LinkHandOverTag, {0, 0, 0, 0}, std::nullopt},
      {"scheme after a NUL", LinkHandOverTag, Utf16Le(std::u16string_view(u"\0clash:x", 8)), std::nullopt},
      {"unpaired surrogate", LinkHandOverTag, Utf16Le(std::u16string_view(lone, 8)), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParseLinkHandOver(c.tag, c.data);
    ASSERT_EQ(got.has_value(), c.link.has_value());
    if (got) {
      EXPECT_EQ(got->link_text(), *c.link);
    }
  }
}

TEST(LinkHandOver, SocketFrame) {
  const auto frame = EncodeLinkFrame("clash://abc");
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 12u + 24u);
  EXPECT_EQ(std::vector<std::uint8_t>(frame->begin(), frame->begin() + 12),
            (std::vector<std::uint8_t>{0x56, 0x4C, 0x4E, 0x4B, 0, 0, 0, 0, 24, 0, 0, 0}));
  const auto back = ParseLinkFrame(*frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->link_text(), "clash://abc");

  auto short_frame = *frame;
  short_frame.pop_back();
  EXPECT_FALSE(ParseLinkFrame(short_frame));
  EXPECT_FALSE(ParseLinkFrame(std::span(frame->data(), 11)));
  auto huge = *frame;
  huge[8] = 0xFF;
  huge[9] = 0xFF;
  huge[10] = 0xFF;
  huge[11] = 0xFF;  // announces 4 GiB: refused from the header alone
  EXPECT_FALSE(LinkFramePayloadLength(std::span<const std::uint8_t, 12>(huge.data(), 12)));
  EXPECT_FALSE(ParseLinkFrame(huge));
  EXPECT_EQ(LinkFramePayloadLength(std::span<const std::uint8_t, 12>(frame->data(), 12)), 24u);
}

TEST(LinkQueue, QueuesUntilTheUiAsksThenForwards) {
  LinkQueue q;
  const auto a = ParseLinkFrame(*EncodeLinkFrame("clash://a"));
  const auto b = ParseLinkFrame(*EncodeLinkFrame("clash://b"));
  const auto c = LinkFromStartOptions("vexotunnel:c");
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(q.Deliver(*c));
  EXPECT_FALSE(q.Deliver(*a));
  EXPECT_FALSE(q.Deliver(*b));
  EXPECT_EQ(q.TakePending(), (std::vector<std::string>{"vexotunnel:c", "clash://a", "clash://b"}));
  EXPECT_TRUE(q.ui_ready());
  EXPECT_EQ(q.Deliver(*a), std::optional<std::string>("clash://a"));
  EXPECT_EQ(q.queued(), 0u);
  EXPECT_TRUE(q.TakePending().empty());

  EXPECT_FALSE(LinkFromStartOptions(""));
  EXPECT_FALSE(LinkFromStartOptions("--hidden"));
}

}  // namespace
}  // namespace vexo::runner::logic
