// The automatic group's values: their byte layouts, equality, hash, text
// forms, and how a short reply fails.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

#include "app/bridge/core_api.hpp"
#include "app/bridge/reply.hpp"
#include "app/bridge/testing/bridge_test_support.hpp"
#include "app/bridge/types_autostart.hpp"

namespace vexo::app::bridge {
namespace {

using testing::decode;
using testing::encode;
using testing::hex;

// Holds the automatic group's values to fixed wire bytes: each table row encodes a value and
// compares it with hand-written hex. The next two tests go through decode, which puts a 0 success
// byte before the payload and hands it to decode_reply, so they exercise the path of a real reply,
// both whole and cut short. The rest check equality, hash and text forms, and that the call
// wrappers compile with these types. The tests share no state and can run in any order.
TEST(AutoGroupTypes, Layouts) {
  struct Case {
    const char* what;
    Bytes got;
    const char* bytes;
  };
  // Numbers are little-endian, and lists and texts start with a 4-byte count. In the
  // one-measurement row, 01 50000000 is a present ping of 80 (0x50), 01 7b68e5cf8b010000 is the
  // present time 1700000000123, the lone 00 is the absent speed, and the last 01 with eight bytes
  // is the speed's time, 5.
  const std::vector<Case> cases = {
      {"empty KeyMemory", encode(KeyMemory{}), "00 00000000 00000000"},
      {"KeyMemory with one measurement", encode(KeyMemory{true, {"a"}, {{"a", 80, 1700000000123, std::nullopt, 5}}}),
       "01 01000000 01000000 61  01000000 01000000 61 01 50000000 01 7b68e5cf8b010000 00 01 0500000000000000"},
      // The delay is four bytes here, while a measurement's ping_ms is an
      // optional u32 (a presence flag first).
      {"PingSample", encode(PingSample{"m", -1, 2}), "01000000 6d ffffffff 0200000000000000"},
      {"BalancerMember", encode(BalancerMember{"a", "a.example:443", "a.example", "trojan", ""}),
       "01000000 61 0d000000 612e6578616d706c653a343433 09000000 612e6578616d706c65 06000000 74726f6a616e 00000000"},
      {"AutoBalancerMember", encode(AutoBalancerMember{"m1", "s", "ss", "s:|ss", "c"}),
       "02000000 6d31 01000000 73 02000000 7373 05000000 733a7c7373 01000000 63"},
      {"prune argument", encode(prune_argument({{"auto-1", {"PROXY-a", "PROXY-b"}}, {"auto-2", {}}})),
       "02000000 06000000 6175746f2d31 02000000 07000000 50524f58592d61 07000000 50524f58592d62"
       " 06000000 6175746f2d32 00000000"},
      {"member link", encode(std::vector<AutoGroupMemberLink>{{"t1", "y"}}), "01000000 02000000 7431 01000000 79"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; EXPECT_EQ lets the remaining rows run after a mismatch.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, hex(c.bytes));
  }
}

TEST(AutoGroupTypes, DecodesWhatItEncodes) {
  // Complements the layout row: here the ping pair is absent and the speed pair present. The
  // marked names are deliberately not in alphabetical order, so a codec that sorted them would
  // fail.
  const KeyMemory memory{false, {"PROXY-b", "PROXY-a"}, {{"PROXY-a", std::nullopt, std::nullopt, 1000000, 9}}};
  EXPECT_EQ(decode<KeyMemory>(encode(memory)), memory);
  const std::vector<BalancerMember> members = {{"a", "a:1", "a", "ss", "x"}, {"PROXY", "PROXY", "", "", ""}};
  EXPECT_EQ(decode<std::vector<BalancerMember>>(encode(members)), members);
  const std::vector<AutoBalancerMember> autos = {{"m0011aabb", "s:1", "ss", "s:1|ss", "c"}};
  EXPECT_EQ(decode<std::vector<AutoBalancerMember>>(encode(autos)), autos);
}

TEST(AutoGroupTypes, ShortRepliesFail) {
  EXPECT_THROW(decode<KeyMemory>(hex("01 01000000")), RangeError);  // the marked list ends early
  // The measurement's ping is flagged present, but only two of its four bytes follow.
  EXPECT_THROW(decode<KeyMemory>(hex("00 00000000 01000000 01000000 61 01 5000")), RangeError);
  // The list promises one member and gives only its first text; the length of the second is
  // missing.
  EXPECT_THROW(decode<std::vector<BalancerMember>>(hex("01000000 01000000 61")), RangeError);
}

TEST(AutoGroupTypes, EqualityHashAndText) {
  const MemberMeasurement m{"a", 80, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(m, (MemberMeasurement{"a", 80, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_NE(m, (MemberMeasurement{"a", 81, std::nullopt, std::nullopt, std::nullopt}));
  // Equal values must hash alike. Unequal values may share a hash, so nothing is asked of them.
  EXPECT_EQ(std::hash<MemberMeasurement>{}(m), std::hash<MemberMeasurement>{}(MemberMeasurement(m)));
  EXPECT_EQ(to_text(KeyMemory{}), "KeyMemory(only_marked: false, marked: [], measured: [])");
  EXPECT_EQ(to_text(m),
            "MemberMeasurement(member: a, ping_ms: 80, ping_at_ms: none, speed_bps: none, speed_at_ms: none)");
  EXPECT_EQ(to_text(PingSample{"a", 5, 6}), "PingSample(member: a, delay_ms: 5, at_ms: 6)");
  EXPECT_EQ(to_text(AutoMemoryKeep{"auto-1", {"x"}}), "AutoMemoryKeep(key: auto-1, members: [x])");
}

// The wrappers of the automatic group, autostart and link-handler functions
// compile with these types: taking their addresses instantiates them.
TEST(AutoGroupTypes, TheirWrappersCompile) {
  // The pointers are never called, so the test needs no running core; a wrapper that doesn't fit
  // these types breaks the build instead.
  const auto wrappers = std::tuple{&CoreApi::autoBalancerMembers,
                                   &CoreApi::autoLastGood,
                                   &CoreApi::autoMemoryLoad,
                                   &CoreApi::autoMemoryPrune,
                                   &CoreApi::autoMemoryRecordPings,
                                   &CoreApi::autoMemorySetMarks,
                                   &CoreApi::autoSetOnly,
                                   &CoreApi::balancerMembers,
                                   &CoreApi::buildAutoGroupYaml,
                                   &CoreApi::buildBalancerAutoYaml,
                                   &CoreApi::buildOneServerGroupYaml,
                                   &CoreApi::autostartSupported,
                                   &CoreApi::isAutostartEnabled,
                                   &CoreApi::setAutostart,
                                   &CoreApi::setClashLinkHandler};
  static_assert(std::tuple_size_v<decltype(wrappers)> == 15);
  SUCCEED();
}

}  // namespace
}  // namespace vexo::app::bridge
