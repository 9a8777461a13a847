// The server recovery rules on a clock the tests move, and the two
// configuration comparisons.

#include "core/api/tests_recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge/api_impl.hpp"
#include "core/bridge/bridge_contract.hpp"
#include "core/bridge/call_executor.hpp"
#include "core/bridge/wire.hpp"
#include "core/bridge/wire_types.hpp"

namespace vexo::core::api {
namespace {

using bridge::RecoveryOutcomeKind;
using bridge::api::Impl;
using namespace std::chrono_literals;
namespace id = bridge::api::id;

// These helpers call the API implementations directly, without the wire encoding. `manual`
// defaults to false, so a bare call stands for an automatic recovery. For such a call 0 means the
// start was admitted and recorded as the last one; any other answer is the wait in milliseconds,
// and nothing was recorded.
std::uint32_t admit(const std::string& key, bool manual = false) {
  return Impl<id::recovery_admit_ms>::call(key, manual);
}
void ran(const std::string& key, RecoveryOutcomeKind outcome, bool manual = false) {
  Impl<id::recovery_ran>::call(key, outcome, manual);
}
// nullopt means no block is set; 0 means one was set and its time has passed. The tests below tell
// the two apart.
std::optional<std::uint32_t> next_repeat(const std::string& key) {
  return Impl<id::recovery_next_repeat_ms>::call(key);
}
// Only reads the reconnect count, which grows in ran(). A manual question is answered before the
// record is selected, so it does not switch the key either.
bool may_reconnect(const std::string& key, bool manual = false) {
  return Impl<id::recovery_may_reconnect>::call(key, manual);
}
// `manual` has no default here because it decides what happens to the history: false replaces the
// record even for the same key, true keeps it.
void note_start(const std::string& key, bool manual) { Impl<id::recovery_note_start>::call(key, manual); }

// Each test starts its own key with empty history on a clock of its own.
class RecoveryRules : public ::testing::Test {
 protected:
  // The recovery record is one static object for the whole process, so an automatic start under
  // the test's own name wipes whatever an earlier test left behind.
  void SetUp() override {
    set_recovery_clock([this] { return now_; });
    key_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    note_start(key_, false);
  }
  // The installed clock captures this fixture, so it has to go before the fixture is destroyed.
  void TearDown() override { set_recovery_clock({}); }

  // Time moves only when a test changes this value, which is why the expected waits can be exact
  // to the millisecond.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1000h;
  std::string key_;
};

TEST_F(RecoveryRules, AutomaticStartsAreSixtySecondsApart) {
  // With no earlier start to measure from, the request is admitted at once and becomes the
  // reference for the steps below.
  EXPECT_EQ(admit(key_), 0u);
  struct Step {
    std::chrono::microseconds after;  // since the admitted start
    bool manual;
    std::uint32_t answer;
  };
  // The answer is what is left of 60 s, cut to whole milliseconds: after 500 us that is 59999.5
  // ms, so 59999; after 1500 ms it is 58500; after 59999 ms it is 1. The manual step at 30 s gets
  // 0 where an automatic one would get 30000.
  for (const Step& s :
       {Step{500us, false, 59999}, Step{1500ms, false, 58500}, Step{30s, true, 0}, Step{59999ms, false, 1}}) {
    const auto started = now_;
    now_ += s.after;
    EXPECT_EQ(admit(key_, s.manual), s.answer) << s.after.count();
    now_ = started;  // neither a refusal nor a manual admission moves the last start
  }
  // Exactly 60 s later is already late enough, since only an instant strictly before the end of
  // the spacing is held back.
  now_ += 60s;
  EXPECT_EQ(admit(key_), 0u);
  // The admission just above moved the last start to this instant, so the full spacing applies
  // again.
  EXPECT_EQ(admit(key_), 60000u);
}

TEST_F(RecoveryRules, FailuresBackOffAndNoInternetLiftsTheBlock) {
  EXPECT_EQ(next_repeat(key_), std::nullopt);
  struct Failure {
    RecoveryOutcomeKind outcome;
    std::uint32_t blocked_ms;
  };
  // The clock stands still here, so each block is measured from the same instant. The failures
  // counted before a run pick its delay: none gives 300 s, one gives 900 s, two or more give 1800
  // s. The three failing outcomes share one counter.
  for (const Failure& f :
       {Failure{RecoveryOutcomeKind::NotAnswering, 300'000}, Failure{RecoveryOutcomeKind::Whitelist, 900'000},
        Failure{RecoveryOutcomeKind::Gone, 1'800'000}, Failure{RecoveryOutcomeKind::NotAnswering, 1'800'000}}) {
    ran(key_, f.outcome);
    EXPECT_EQ(next_repeat(key_), f.blocked_ms);
  }
  now_ += 100s;
  EXPECT_EQ(next_repeat(key_), 1'700'000u);
  // Now 3700 s have passed since an 1800 s block was set. It stays recorded after it runs out,
  // hence 0 and not nullopt.
  now_ += 1h;
  EXPECT_EQ(next_repeat(key_), 0u);

  // No internet is nobody's fault: the block goes, the failures stay counted.
  note_start(key_, false);
  ran(key_, RecoveryOutcomeKind::Gone);
  ran(key_, RecoveryOutcomeKind::NoInternet);
  EXPECT_EQ(next_repeat(key_), std::nullopt);
  // The earlier Gone is still counted, so this is the second failure and takes the 900 s step; a
  // cleared count would give 300 s.
  ran(key_, RecoveryOutcomeKind::Gone);
  EXPECT_EQ(next_repeat(key_), 900'000u);
}

TEST_F(RecoveryRules, AnotherKeyDiscardsTheHistory) {
  ran(key_, RecoveryOutcomeKind::Gone);
  EXPECT_EQ(admit(key_), 0u);
  // Even a plain question selects its key, so asking about the second key is enough to drop the
  // first one's record.
  EXPECT_EQ(next_repeat(key_ + "-B"), std::nullopt);
  // Back to the first key: it starts over too.
  EXPECT_EQ(next_repeat(key_), std::nullopt);
  // The clock has not moved since the first admission, so a surviving last start would answer
  // 60000 here.
  EXPECT_EQ(admit(key_), 0u);
  // A manual start keeps the history of the same key, an automatic one does not.
  ran(key_, RecoveryOutcomeKind::Gone);
  note_start(key_, true);
  EXPECT_EQ(next_repeat(key_), 300'000u);
  note_start(key_, false);
  EXPECT_EQ(next_repeat(key_), std::nullopt);
}

TEST_F(RecoveryRules, ThreeAutomaticReconnectsAtMost) {
  ran(key_, RecoveryOutcomeKind::Reconnect, true);  // the user's own do not count
  // The limit is asked before a reconnect and the count raised after it: counts 0, 1 and 2 pass,
  // and 3 is refused below.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(may_reconnect(key_));
    ran(key_, RecoveryOutcomeKind::Reconnect);
  }
  EXPECT_FALSE(may_reconnect(key_));
  EXPECT_TRUE(may_reconnect(key_, true));
  note_start(key_, true);
  EXPECT_FALSE(may_reconnect(key_));
  note_start(key_, false);
  EXPECT_TRUE(may_reconnect(key_));
}

TEST_F(RecoveryRules, TheTunnelAnsweringAgainStartsTheRulesAfresh) {
  ran(key_, RecoveryOutcomeKind::Gone);
  EXPECT_EQ(admit(key_), 0u);
  for (int i = 0; i < 3; ++i) ran(key_, RecoveryOutcomeKind::Reconnect);
  // The reset is not called directly: a successful reach check gets to it through the hook that
  // the recovery code hands to the adapter during static initialisation.
  Impl<id::note_reach_check>::call(true, std::nullopt);
  EXPECT_EQ(next_repeat(key_), std::nullopt);
  // Still the same instant as the admission above, so 0 shows that the spacing was cleared too.
  EXPECT_EQ(admit(key_), 0u);
  EXPECT_TRUE(may_reconnect(key_));
  // The failures count starts over as well.
  ran(key_, RecoveryOutcomeKind::Gone);
  EXPECT_EQ(next_repeat(key_), 300'000u);
}

TEST_F(RecoveryRules, AnOutcomeBeyondTheTableIsRefusedAndChangesNothing) {
  ran(key_, RecoveryOutcomeKind::Gone);
  // The arguments are encoded by hand because the value under test belongs to no enumerator. Their
  // order must match the call: key, outcome as an i32, manual.
  bridge::WireWriter args;
  bridge::wire_write(args, key_);
  args.write_i32(5);
  args.write_bool(false);
  const bridge::Bytes bytes = args.take();
  const auto len = static_cast<std::int32_t>(bytes.size());
  const auto reply = bridge::dispatch_sync_with_table(
      bridge::api_functions(), id::recovery_ran, bridge::ArgBuffer{bridge::copy_to_bridge_buffer(bytes), len, len});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, bridge::panic_reply(
                        "internal error: entered unreachable code: Invalid variant for RecoveryOutcomeKind: 5"));
  // Had the outcome been taken for a failure, the block would now be 900 s; as any other outcome,
  // it would be gone.
  EXPECT_EQ(next_repeat(key_), 300'000u);
}

// ---- Configuration comparisons ----

bool same_proxy(const std::string& a, const std::string& b) { return Impl<id::recovery_same_proxy>::call(a, b); }
bool same_group(const std::string& a, const std::string& b) { return Impl<id::recovery_same_auto_group>::call(a, b); }

// Ends with a line break right after its only list item, so the "two proxies" case can append a
// second item to it.
constexpr const char* kReality =
    "proxies:\n"
    "  - {name: Amsterdam 1, type: vless, server: a.test, port: 443, uuid: u-1,\n"
    "     reality-opts: {public-key: pk, short-id: ab12, spider-x: /x}}\n";

TEST(RecoveryComparison, SameProxyIgnoresWhatARefreshChanges) {
  struct Case {
    std::string what;
    std::string other;
    bool same;
  };
  // 0x1bb is 443 and integers compare by value, while the quoted '443' is a text and differs by
  // type. The last four cases are false because no single proxy can be taken from the other text.
  const std::vector<Case> cases = {
      {"another name and REALITY short id, keys reordered",
       "proxies:\n  - {port: 443, type: vless, server: a.test, uuid: u-1, name: NL,\n"
       "     reality-opts: {short-id: ff, public-key: pk}}\n",
       true},
      {"the proxy as the document itself",
       "{name: x, type: vless, server: a.test, port: 0x1bb, uuid: u-1, reality-opts: {public-key: pk}}", true},
      {"another port",
       "proxies:\n  - {name: a, type: vless, server: a.test, port: 8443, uuid: u-1,\n"
       "     reality-opts: {public-key: pk}}\n",
       false},
      {"the port as a text",
       "proxies:\n  - {name: a, type: vless, server: a.test, port: '443', uuid: u-1,\n"
       "     reality-opts: {public-key: pk}}\n",
       false},
      {"another public key",
       "proxies:\n  - {name: a, type: vless, server: a.test, port: 443, uuid: u-1,\n"
       "     reality-opts: {public-key: other}}\n",
       false},
      {"two proxies", std::string(kReality) + "  - {name: b, type: vless, server: b.test, port: 443, uuid: u-2}\n",
       false},
      {"no proxies", "proxies: []\n", false},
      {"not YAML", "proxies: [\n", false},
      {"a mapping that is no proxy", "server: a.test\nport: 443\n", false},
  };
  // Compared both ways round, as the answer must not depend on which side is the refreshed one.
  for (const auto& c : cases) {
    EXPECT_EQ(same_proxy(kReality, c.other), c.same) << c.what;
    EXPECT_EQ(same_proxy(c.other, kReality), c.same) << c.what;
  }
  // A WireGuard proxy's DNS settings do not count, another type's do.
  EXPECT_TRUE(same_proxy("{type: wireguard, server: w.test, port: 51820, dns: [1.1.1.1], remote-dns-resolve: true}",
                         "{type: wireguard, server: w.test, port: 51820}"));
  EXPECT_FALSE(same_proxy("{type: vless, server: w.test, port: 51820, dns: [1.1.1.1]}",
                          "{type: vless, server: w.test, port: 51820}"));
}

// The group "Other" stands first, so the automatic one has to be found by name and type, not by
// position. `proxies` must be empty or whole indented lines, each ending in a line break.
std::string group_config(const std::string& members, const std::string& proxies) {
  return "proxies:\n" + proxies +
         "proxy-groups:\n"
         "  - {name: Other, type: select, proxies: [b]}\n"
         "  - {name: PROXY, type: vexo-auto, proxies: [" +
         members + "]}\n";
}

TEST(RecoveryComparison, SameAutoGroupComparesMembersInOrder) {
  const std::string proxies =
      "  - {name: a, type: trojan, server: a.test, port: 443, password: p}\n"
      "  - {name: b, type: trojan, server: b.test, port: 443, password: q}\n";
  const std::string base = group_config("a, b", proxies);
  struct Case {
    std::string what;
    std::string other;
    bool same;
  };
  // The member 7 is read as an integer, not a text, which voids the whole group just as the
  // unknown name c does. A group called PROXY of type select does not count as automatic.
  const std::vector<Case> cases = {
      {"the same members", group_config("a, b", proxies), true},
      {"the same members in another order", group_config("b, a", proxies), false},
      {"a member less", group_config("a", proxies), false},
      {"a member whose server moved",
       group_config("a, b",
                    "  - {name: a, type: trojan, server: a.test, port: 443, password: p}\n"
                    "  - {name: b, type: trojan, server: c.test, port: 443, password: q}\n"),
       false},
      {"a member that names no proxy", group_config("a, c", proxies), false},
      {"a member that is no text", group_config("a, 7", proxies), false},
      {"no automatic group",
       "proxies:\n" + proxies + "proxy-groups:\n  - {name: PROXY, type: select, proxies: [a, b]}\n", false},
      {"not YAML", "proxy-groups: [", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_group(base, c.other), c.same) << c.what;
  // An empty member list yields an empty vector, not nullopt, and the proxies are not looked at,
  // so the second text may leave them out.
  EXPECT_TRUE(same_group(group_config("", proxies), group_config("", "")));  // no members on either side
}

}  // namespace
}  // namespace vexo::core::api
