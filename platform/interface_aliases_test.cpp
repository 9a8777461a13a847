/*
 * Checks the text of the lookup error, the real Linux lookup and the fake that other tests use.
 * The real lookup is compared with what if_nametoindex answers for the same name, so the two ways
 * of asking the kernel must agree. The fake needs no network and also records the questions it was
 * asked.
 */
#include "platform/interface_aliases.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <string>
#include <vector>

#include "platform/fake/fake_interface_aliases.hpp"

namespace vexo::platform {
namespace {

TEST(InterfaceAliases, TheErrorTextCarriesTheAliasAndEightHexDigits) {
  EXPECT_EQ(AliasLookupError::of("VexoWGRouting 3", 87).text,
            "ConvertInterfaceAliasToLuid(VexoWGRouting 3) failed: 0x00000057");
  EXPECT_EQ(AliasLookupError::of("x", 0xC0000001u).text, "ConvertInterfaceAliasToLuid(x) failed: 0xc0000001");
}

// The real lookup over rtnetlink: every network namespace has "lo".
TEST(InterfaceAliases, LinuxFindsAnInterfaceByNameAndRefusesAnUnknownOne) {
  auto service = make_platform_interface_aliases();
  auto lo = service->luid_from_alias("lo");
  ASSERT_TRUE(lo) << lo.error().text;
  EXPECT_EQ(*lo, ::if_nametoindex("lo"));

  auto missing = service->luid_from_alias("VexoWGRouting 1");
  ASSERT_FALSE(missing);
  // Equality covers the status and the text, so the lookup must build its error exactly as of()
  // does; 19 is 0x13 in the text below.
  EXPECT_EQ(missing.error(), AliasLookupError::of("VexoWGRouting 1", 19));  // ENODEV
  EXPECT_EQ(missing.error().text, "ConvertInterfaceAliasToLuid(VexoWGRouting 1) failed: 0x00000013");
  // The comparison is exact: no prefix, no other letter case.
  EXPECT_FALSE(service->luid_from_alias("l"));
  EXPECT_FALSE(service->luid_from_alias("LO"));
}

TEST(InterfaceAliases, TheFakeAnswersWhatItWasGiven) {
  FakeInterfaceAliases fake;
  fake.set_alias("VexoWGRouting", 7);
  EXPECT_EQ(fake.luid_from_alias("VexoWGRouting"), 7u);
  EXPECT_EQ(fake.luid_from_alias("Ethernet").error().status, 87u);
  fake.set_missing_status(2);
  EXPECT_EQ(fake.luid_from_alias("Ethernet").error().text, "ConvertInterfaceAliasToLuid(Ethernet) failed: 0x00000002");
  // Failed lookups are recorded too, and a repeated one is listed again.
  EXPECT_EQ(fake.asked(), (std::vector<std::string>{"VexoWGRouting", "Ethernet", "Ethernet"}));
}

}  // namespace
}  // namespace vexo::platform
