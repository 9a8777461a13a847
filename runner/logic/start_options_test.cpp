#include "runner/logic/start_options.hpp"

#include <gtest/gtest.h>

#include "runner/logic/deep_link.hpp"
#include "runner/logic/text.hpp"

namespace vexo::runner::logic {
namespace {

struct OptionCase {
  std::vector<std::string> args;
  bool autostart, relaunch, afterUpdate, wait, hidden;
  std::int32_t count;
  std::string link;
};

TEST(StartOptions, Table) {
  const OptionCase cases[] = {
      {{}, false, false, false, false, false, 0, ""},
      {{"--autostart"}, true, false, false, false, true, 0, ""},
      {{"--hidden"}, false, false, false, false, true, 0, ""},
      {{"--autostart", "--hidden"}, true, false, false, false, true, 0, ""},
      {{"--relaunch"}, false, true, false, true, false, 0, ""},
      {{"--after-update"}, false, false, true, true, false, 0, ""},
      // afterUpdate is only looked at when relaunch is absent.
      {{"--after-update", "--relaunch"}, false, true, false, true, false, 0, ""},
      {{"--gpu-relaunch=2", "--gpu-relaunch=5"}, false, false, false, false, false, 5, ""},
      {{"--gpu-relaunch=x"}, false, false, false, false, false, 0, ""},
      {{"--gpu-relaunch"}, false, false, false, false, false, 0, ""},
      {{"--gpu-relaunch= \t-7z"}, false, false, false, false, false, -7, ""},
      {{"--gpu-relaunch=99999999999999"}, false, false, false, false, false, 2147483647, ""},
      {{"--gpu-relaunch=-99999999999999"}, false, false, false, false, false, -2147483647 - 1, ""},
      // Whole arguments, case-sensitive, no "=value".
      {{"--AUTOSTART", "--hidden=1", "--relaunch "}, false, false, false, false, false, 0, ""},
      {{"x", "CLASH://a", "vexotunnel:b"}, false, false, false, false, false, 0, "CLASH://a"},
      {{"--hidden", "VexoTunnel:import?x=1"}, false, false, false, false, true, 0, "VexoTunnel:import?x=1"},
      {{"see clash://x", "clash"}, false, false, false, false, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const StartOptions o = ParseStartOptions(c.args);
    EXPECT_EQ(o.arguments, c.args);
    EXPECT_EQ(o.autostart, c.autostart);
    EXPECT_EQ(o.relaunch, c.relaunch);
    EXPECT_EQ(o.afterUpdate, c.afterUpdate);
    EXPECT_EQ(o.waitForPrevious, c.wait);
    EXPECT_EQ(o.hidden, c.hidden);
    EXPECT_EQ(o.gpuRelaunchCount, c.count);
    EXPECT_EQ(o.deepLink, c.link);
  }
}

TEST(StartOptions, InvalidUtf8ArgumentBecomesEmptyAndItsLinkIsDropped) {
  const std::string bad_link = "clash://\xED\xA0\x80";  // an encoded surrogate
  const StartOptions o = ParseStartOptions({"--hidden", bad_link, "clash://good", "\xC0\xAF"});
  EXPECT_EQ(o.arguments, (std::vector<std::string>{"--hidden", "", "clash://good", ""}));
  EXPECT_TRUE(o.hidden);
  EXPECT_EQ(o.deepLink, "");  // the first deep link was not valid text; later ones are not used
}

TEST(DeepLink, Recognition) {
  EXPECT_TRUE(IsDeepLink(std::u16string_view(u"clash://install-config?url=x")));
  EXPECT_TRUE(IsDeepLink(std::u16string_view(u"ClAsH:")));
  EXPECT_TRUE(IsDeepLink(std::u16string_view(u"VEXOTUNNEL:abc")));
  EXPECT_FALSE(IsDeepLink(std::u16string_view(u"clash")));
  EXPECT_FALSE(IsDeepLink(std::u16string_view(u"clas")));
  EXPECT_FALSE(IsDeepLink(std::u16string_view(u" clash:")));
  EXPECT_FALSE(IsDeepLink(std::u16string_view(u"https://x/clash:")));
  EXPECT_FALSE(IsDeepLink(std::u16string_view(u"")));
  // A non-ASCII code unit whose low byte would fold to a scheme letter.
  EXPECT_FALSE(IsDeepLink(std::u16string_view(u"\u0143lash:")));
  EXPECT_TRUE(IsDeepLink(std::string_view("Clash:x")));
}

TEST(Text, Utf16ToUtf8) {
  EXPECT_EQ(Utf8FromUtf16(u"a\u00e9\u20ac\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8FromUtf16(std::u16string_view(u"ab\0cd", 5)), "ab");
  EXPECT_EQ(Utf8FromUtf16(u""), "");
  const char16_t lone_high[] = {u'a', 0xD800, u'b', 0};
  const char16_t lone_low[] = {u'a', 0xDC00, 0};
  const char16_t high_at_end[] = {u'a', 0xD83D, 0};
  EXPECT_EQ(Utf8FromUtf16(lone_high), "");
  EXPECT_EQ(Utf8FromUtf16(lone_low), "");
  EXPECT_EQ(Utf8FromUtf16(high_at_end), "");
  EXPECT_EQ(Utf16FromUtf8("a\xF0\x9F\x98\x80"), std::u16string(u"a\U0001F600"));
  for (std::string_view bad : {"\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xE2\x82"}) {
    EXPECT_FALSE(Utf16FromUtf8(bad)) << testing::PrintToString(std::string(bad));
  }
}

}  // namespace
}  // namespace vexo::runner::logic
