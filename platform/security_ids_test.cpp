/*
 * Checks the in-process SID service, the owner that releases SIDs, and the fake that refuses on
 * demand. The services count what they made, what is still outstanding and which releases were
 * wrong, and the tests use those counts to show that each SID goes back once and in the right way.
 * The last test also swaps the process-wide service and puts the platform's own back.
 */
#include "platform/security_ids.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_security_ids.hpp"
#include "platform/linux/security_ids_linux.hpp"

namespace vexo::platform {
namespace {

TEST(InProcessSecurityIds, ReadsSidTextsAsWindowsWritesThem) {
  InProcessSecurityIds ids;
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: not a SID
  };
  // Accepted texts come back in canonical form: an upper-case "S", and the authority in decimal
  // when small (0x000000000005 becomes 5) but in hexadecimal when it exceeds 32 bits. A SID may
  // end after its authority, yet a trailing hyphen is refused. Sub-authorities are limited to 15
  // and to 32 bits each, so 4294967295 passes and 4294967296 does not.
  for (auto [text, canonical] : std::initializer_list<Case>{
           {"S-1-5-32-544", "S-1-5-32-544"},
           {"s-1-5-18", "S-1-5-18"},
           {"S-1-5", "S-1-5"},
           {"S-1-0x000000000005-32", "S-1-5-32"},
           {"S-1-0x123456789ABC-1", "S-1-0x123456789ABC-1"},
           {"S-1-15-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-15-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
           {"S-1-15-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr},  // 16 sub-authorities
           {"S-1-5-4294967295", "S-1-5-4294967295"},
           {"S-1-5-4294967296", nullptr},
           {"S-1-x", nullptr},
           {"S-2-5-18", nullptr},
           {"S-1-5-", nullptr},
           {"S-1--5", nullptr},
           {"S-1-+5", nullptr},
           {"S-1", nullptr},
           {"", nullptr},
           {"BA", nullptr},
       }) {
    auto sid = ids.sid_from_text(text);
    if (!canonical) {
      ASSERT_FALSE(sid) << text;
      EXPECT_EQ(sid.error(), kErrorInvalidSid) << text;
      continue;
    }
    ASSERT_TRUE(sid) << text;
    EXPECT_EQ(sid->origin, SidOrigin::FromText);
    EXPECT_EQ(ids.sid_text(*sid), std::string(canonical)) << text;
    ids.release(*sid);
  }
  // Refused texts must not leave a SID behind either.
  EXPECT_EQ(ids.outstanding(), 0u);
  EXPECT_EQ(ids.bad_releases(), 0u);
}

TEST(InProcessSecurityIds, DerivesOneAppContainerSidPerName) {
  InProcessSecurityIds ids;
  auto a = ids.app_container_sid("Microsoft.WindowsStore_8wekyb3d8bbwe");
  // The same name in different letter case, which must derive the same SID as the first.
  auto b = ids.app_container_sid("microsoft.windowsstore_8WEKYB3D8BBWE");
  auto c = ids.app_container_sid("Microsoft.MicrosoftEdge_8wekyb3d8bbwe");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->origin, SidOrigin::AppContainer);
  auto text = ids.sid_text(*a);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("S-1-15-2-")) << *text;
  EXPECT_EQ(std::count(text->begin(), text->end(), '-'), 10) << *text;  // S-1-15-2 and seven more
  EXPECT_EQ(ids.sid_text(*b), text);
  EXPECT_NE(ids.sid_text(*c), text);
  // The text form reads back as a SID.
  auto again = ids.sid_from_text(*text);
  ASSERT_TRUE(again);
  EXPECT_EQ(ids.sid_text(*again), text);

  // An empty name and one that is not valid UTF-8 (the byte 0xFF never occurs there) both fail as
  // an invalid argument, with no SID made.
  EXPECT_EQ(ids.app_container_sid(""), std::unexpected(kEInvalidArg));
  EXPECT_EQ(ids.app_container_sid("bad\xff"), std::unexpected(kEInvalidArg));

  for (auto sid : {*a, *b, *c, *again}) ids.release(sid);
  EXPECT_EQ(ids.outstanding(), 0u);
  // Counts SIDs handed out, not distinct ones: a and b have the same text but are two allocations,
  // and the refused names add nothing.
  EXPECT_EQ(ids.made(), 4u);
}

TEST(InProcessSecurityIds, CountsReleasesOfUnknownSidsAndWithTheWrongFunction) {
  InProcessSecurityIds ids;
  auto sid = ids.app_container_sid("app");
  ASSERT_TRUE(sid);
  // The pointer is right but the origin is not. Such a release is counted as bad and leaves the
  // SID outstanding, so the correct release below still has something to free.
  ids.release(SidHandle{sid->pointer, SidOrigin::FromText});  // LocalFree on a derived SID
  EXPECT_EQ(ids.bad_releases(), 1u);
  EXPECT_EQ(ids.outstanding(), 1u);
  ids.release(*sid);
  ids.release(*sid);  // twice
  EXPECT_EQ(ids.bad_releases(), 2u);
  EXPECT_EQ(ids.outstanding(), 0u);
  // A released SID is no longer known to the service, so asking for its text fails.
  EXPECT_EQ(ids.sid_text(*sid), std::unexpected(kErrorInvalidSid));
}

TEST(OwnedSid, ReleasesOnceThroughItsService) {
  auto fake = std::make_shared<FakeSecurityIds>();
  {
    OwnedSid first(fake, *fake->sid_from_text("S-1-5-18"));
    OwnedSid second(fake, *fake->app_container_sid("app"));
    OwnedSid moved = std::move(first);
    // Only the moved-from object's emptiness is read here, which the move constructor guarantees.
    EXPECT_FALSE(first);
    // The target's old SID goes before the new one is taken over, so AppContainer is recorded
    // first. At the end of the block only `second` still owns a SID, the one made from text, which
    // gives the second entry. `first` and `moved` are empty and release nothing.
    second = std::move(moved);  // releases the derived SID
    EXPECT_EQ(fake->releases(), std::vector<SidOrigin>{SidOrigin::AppContainer});
  }
  EXPECT_EQ(fake->releases(), (std::vector<SidOrigin>{SidOrigin::AppContainer, SidOrigin::FromText}));
  EXPECT_EQ(fake->outstanding(), 0u);
  EXPECT_EQ(fake->bad_releases(), 0u);
}

TEST(FakeSecurityIds, RefusesOnDemand) {
  auto fake = std::make_shared<FakeSecurityIds>();
  fake->refuse_text("S-1-5-18", 87);
  fake->refuse_name("app", static_cast<std::int32_t>(0x80070005u));
  EXPECT_EQ(fake->sid_from_text("S-1-5-18"), std::unexpected(87u));
  EXPECT_EQ(fake->app_container_sid("app"), std::unexpected(static_cast<std::int32_t>(0x80070005u)));
  auto sid = fake->sid_from_text("S-1-5-19");
  ASSERT_TRUE(sid);
  // Stays in force until it is cleared with nullopt below, and affects a SID that was made before
  // it was set.
  fake->fail_sid_text_with(kErrorAccessDenied);
  EXPECT_EQ(fake->sid_text(*sid), std::unexpected(kErrorAccessDenied));
  fake->fail_sid_text_with(std::nullopt);
  EXPECT_EQ(fake->sid_text(*sid), std::string("S-1-5-19"));
  fake->release(*sid);
  // The refused text and the refused name do not count as made.
  EXPECT_EQ(fake->made(), 1u);

  set_security_ids(fake);
  EXPECT_EQ(security_ids(), fake);
  // The slot outlives this test, so the fake must be taken out again or later tests in the process
  // would get it.
  set_security_ids(nullptr);
  EXPECT_NE(security_ids(), fake);
}

}  // namespace
}  // namespace vexo::platform
