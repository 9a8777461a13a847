/*
 * Exercises the text readers, the mark and ping bookkeeping and the delay measuring of automatic
 * server groups. Table-driven tests run pairs of input and expected output through pure functions.
 * The tests on the model start from one running group with marks in memory, act on it, and compare
 * both the model's state and the arguments that reached the fake core. The delay tests use either
 * held promises, which let a test choose the order of answers, or a scripted stream. Work is
 * queued, so results are checked after the queue has been pumped.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/auto/auto_group_test_support.hpp"
#include "app/tunnels/auto/endpoint_summary.hpp"
#include "app/tunnels/auto/member_delay_tester.hpp"

namespace vexo::app::tunnels {
namespace {

using namespace auto_group_testing;
namespace id = bridge::id;
using Names = std::optional<std::vector<std::string>>;

// Quotes come off only as a matching pair, so a lone quote or a mixed pair stays as written.
// Inside single quotes a doubled quote becomes one; inside double quotes the escaped quote and
// backslash are undone, while \n stays a backslash and an n.
TEST(ClashYamlReaders, UnquoteYamlScalar) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  plain  ", "plain"},
      {"'it''s'", "it's"},
      {"'''", "'"},
      {"\"a\\\"b\\\\c\\n\"", "a\"b\\c\\n"},
      {"\"", "\""},
      {"'", "'"},
      {"'mixed\"", "'mixed\""},
      {"''", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(unquoteYamlScalar(text), want) << text;
}

// An empty list and no list are different answers: an inline [] gives an empty vector, while a
// filled inline list, a group without a proxies key or a group outside the block gives nullopt.
// The returned names have lost the PROXY- prefix.
TEST(ClashYamlReaders, GroupMembersOnlyInsideTheGroupsBlock) {
  const std::vector<std::pair<std::string, Names>> cases = {
      {"proxy-groups:\n- name: PROXY\n  proxies: []\n", std::vector<std::string>{}},
      {"proxy-groups:\n- name: PROXY\n  proxies: [PROXY-a]\n", std::nullopt},
      // "PROXY-" alone and members without the prefix are left out.
      {"proxy-groups:\n- name: \"PROXY\"\n  proxies:\n  - PROXY-\n  - DIRECT\n  - 'PROXY-it''s'\n  - PROXY-b\n",
       std::vector<std::string>{"it's", "b"}},
      // A top-level key before the group ends the search.
      {"proxy-groups:\n- name: Other\n  proxies: []\nrules:\n- name: PROXY\n  proxies:\n  - PROXY-a\n", std::nullopt},
      // A proxy named "PROXY" outside the block is not the group.
      {"proxies:\n- name: PROXY\n  proxies:\n  - PROXY-a\n", std::nullopt},
      {"proxy-groups:   \n\n- name: PROXY\n  proxies:\n  - PROXY-a\n", std::vector<std::string>{"a"}},
      {"proxy-groups:\n- name: PROXY\n  type: vexo-auto\n", std::nullopt},
  };
  for (const auto& [yaml, want] : cases) EXPECT_EQ(clashGroupMembers(yaml), want) << yaml;
}

// A WireGuard entry is summarised from its own fields, without any text, and its endpoint loses
// both brackets and port. For a Clash entry the text is the source: the port "x1" is no number,
// yet cipher, server and type still come through, and a text without proxies gives an empty
// summary.
TEST(ClashYamlReaders, ConnectionSummaryOfEntries) {
  WireGuardZaviraEntry wg;
  wg.id = "w";
  wg.previewEndpoint = "[2001:db8::1]:51820";
  const ConnectionSummary noText = clashProxySummary(wg, std::nullopt);
  EXPECT_EQ(noText.cipher, "ChaCha20-Poly1305");
  EXPECT_EQ(noText.location, "2001:db8::1");
  EXPECT_EQ(noText.mtu, 1420);
  ClashZaviraEntry clash;
  clash.id = "c";
  const ConnectionSummary ss = clashProxySummary(
      clash, std::string("proxies:\n- name: a\n  type: ss\n  server: h\n  port: x1\n  cipher: c\n"));
  EXPECT_EQ(ss, (ConnectionSummary{"c", "h", std::nullopt, "ss", std::nullopt, std::nullopt}));
  EXPECT_EQ(clashProxySummary(clash, std::string("no proxies here")), ConnectionSummary{});
}

// Order counts, and an absent list is not equal to an empty one. Each case is also compared the
// other way round, so the result may not depend on which list comes first.
TEST(AutoGroupMarks, SameTextList) {
  const struct {
    Names a, b;
    bool same;
  } cases[] = {
      {std::nullopt, std::nullopt, true},
      {std::nullopt, std::vector<std::string>{}, false},
      {std::vector<std::string>{"a", "b"}, std::vector<std::string>{"b", "a"}, false},
      {std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a", "b"}, true},
      {std::vector<std::string>{}, std::vector<std::string>{}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameTextList(c.a, c.b), c.same);
    EXPECT_EQ(sameTextList(c.b, c.a), c.same);
  }
}

class AutoMarksPingsTest : public AutoGroupFixture {
 protected:
  // Each test begins with auto-s1 running over a, b and c and with item-a already marked. The
  // final drain finishes the queued work of this setup, so it does not mix with what the test
  // does.
  AutoMarksPingsTest() {
    entries = {server("a", "Alpha"), server("b", "Beta"), server("c", "Gamma"), automatic("auto-s1", {"a", "b", "c"})};
    setContent("auto-s1", groupYaml("auto-s1", {"a", "b", "c"}));
    answerMemory(true, {"item-a"});
    core.answer(id::auto_set_only, true);
    model.setRunningSnapshot(runningSnapshot("auto-s1", {"a", "b", "c"}));
    drain();
  }
  // Relies on the constructor putting the automatic entry last. A server appended after it would
  // be returned instead.
  const ZaviraEntry& autoEntry() const { return entries.back(); }
};

// The second toggle restarts the 500 ms wait: toggles at 0 and 400 ms make the write due at 900
// ms. Nothing is written at 899 ms, although a wait counted from the first toggle would have ended
// at 500. The second toggle undoes the first, and the one rewrite still happens.
TEST_F(AutoMarksPingsTest, TwoTogglesWithin500msKeepTheMarksAndRewriteTheYamlOnce) {
  int written = 0;
  model.setMarksWriter([&](const std::string&) {
    ++written;
    return shell::settledFuture();
  });
  settledVoid(model.toggleMark(autoEntry(), "item-b"));
  clock->advance(std::chrono::milliseconds(400));
  settledVoid(model.toggleMark(autoEntry(), "item-b"));
  EXPECT_EQ(model.markedKeys("auto-s1"), (std::set<std::string>{"item-a"}));
  clock->advance(std::chrono::milliseconds(499));
  drain();
  EXPECT_EQ(written, 0);
  clock->advance(std::chrono::milliseconds(1));
  drain();
  // Five more seconds would bring out a second write left over from the first toggle.
  clock->advance(std::chrono::seconds(5));
  drain();
  EXPECT_EQ(written, 1);
}

TEST_F(AutoMarksPingsTest, MovedServersKeepTheirMarksAllAtOnce) {
  settledVoid(model.toggleMark(autoEntry(), "item-b"));
  drain();
  // A baseline, so that calls made by the setup and the toggle are not counted against the move.
  const int stores = core.calls(id::auto_memory_set_marks);
  // a → b and b → c in one answer: a's mark lands on b, b's on c, never twice.
  settledVoid(model.moveMarks("auto-s1", {{"item-a", "item-b"}, {"item-b", "item-c"}, {"item-x", "item-y"}}));
  // Renaming pair by pair within one set would carry item-a to item-b and then on to item-c,
  // leaving a single mark. Two marks prove that the new set is built from the old one as a whole.
  // The pair for item-x adds nothing, because item-x is not marked.
  EXPECT_EQ(model.markedKeys("auto-s1"), (std::set<std::string>{"item-b", "item-c"}));
  ASSERT_EQ(core.calls(id::auto_memory_set_marks), stores + 1);
  const auto [key, only,
              marked] = core.lastArgs<std::string, bool, std::vector<std::string>>(id::auto_memory_set_marks);
  EXPECT_EQ(key, "auto-s1");
  EXPECT_EQ(marked, (std::vector<std::string>{"item-b", "item-c"}));
  // Nothing marked moved: nothing stored.
  settledVoid(model.moveMarks("auto-s1", {{"item-x", "item-y"}}));
  EXPECT_EQ(core.calls(id::auto_memory_set_marks), stores + 1);
}

// Without the old marks in hand, storing a list could overwrite those the core still holds, so the
// move is given up before any store. The 2 in the log counts the requested pairs, since which of
// them are marked is unknown.
TEST_F(AutoMarksPingsTest, AnUnreadableMemoryLeavesTheMovedMarksAndSaysSo) {
  // Another group, whose memory was not loaded before.
  const int stores = core.calls(id::auto_memory_set_marks);
  core.fail(id::auto_memory_load, bridge::WgError{bridge::WgError::ZaviraInit{"denied"}});
  settledVoid(model.moveMarks("auto-s2", {{"item-a", "item-b"}, {"item-c", "item-d"}}));
  EXPECT_EQ(core.calls(id::auto_memory_set_marks), stores);
  EXPECT_TRUE(
      logged("[AutoGroupModel] auto-s2: its memory could not be read; the marks of 2 server(s) moved to a new "
             "link stay on the old one"));
}

TEST_F(AutoMarksPingsTest, RecordPingsKeepsMeasuredDelaysAndHandsThemToTheCore) {
  // The clock stands still until it is advanced, so the time kept in memory and the milliseconds
  // sent to the core describe the same instant.
  const auto at = clock->now();
  const auto atMs = std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
  // Only a usable delay is kept. 0x80000000 is 2147483648, which as a signed 32-bit number is
  // -2147483648, so c is dropped like the timed-out b. Zero is a valid delay, and d is recorded
  // although the group does not list it.
  settledVoid(model.recordPings(autoEntry(), {{"a", 40u, std::nullopt},
                                              {"b", std::nullopt, std::string("timeout")},
                                              {"c", 0x80000000u, std::nullopt},  // negative as the core means it
                                              {"d", 0u, std::nullopt}}));
  const auto* memory = model.memory("auto-s1");
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->measured.at("a").pingMs, 40);
  EXPECT_EQ(memory->measured.at("a").pingAt, at);
  EXPECT_EQ(memory->measured.at("d").pingMs, 0);
  EXPECT_FALSE(memory->measured.contains("b"));
  EXPECT_FALSE(memory->measured.contains("c"));
  ASSERT_EQ(core.calls(id::auto_memory_record_pings), 1);
  const auto [key, samples] = core.lastArgs<std::string, std::vector<bridge::PingSample>>(id::auto_memory_record_pings);
  EXPECT_EQ(key, "auto-s1");
  // The core gets the prefixed proxy names, while the model's memory is keyed by the bare ones.
  EXPECT_EQ(samples, (std::vector<bridge::PingSample>{{"PROXY-a", 40, atMs}, {"PROXY-d", 0, atMs}}));

  // Nothing measured: nothing sent.
  settledVoid(model.recordPings(autoEntry(), {{"a", std::nullopt, std::string("x")}}));
  EXPECT_EQ(core.calls(id::auto_memory_record_pings), 1);

  // A refused hand-over is logged without the address; the memory keeps it.
  core.fail(id::auto_memory_record_pings,
            bridge::WgError{bridge::WgError::ZaviraInit{"see https://sub.example/t?token=1"}});
  settledVoid(model.recordPings(autoEntry(), {{"b", 70u, std::nullopt}}));
  EXPECT_EQ(model.memory("auto-s1")->measured.at("b").pingMs, 70);
  EXPECT_TRUE(logged("[AutoGroupModel] auto-s1: the pings could not be stored: "));
  EXPECT_FALSE(logged("token=1"));
}

// ---- MemberDelayTester ----

struct HeldProbe {
  // One promise per probe, in the order the workers asked. The index taken by answer and fail is a
  // position in this list, not in the member list.
  std::vector<std::pair<std::string, bridge::Promise<std::vector<bridge::SubscriptionDelay>>>> calls;
  int running = 0;
  int mostAtOnce = 0;
  MemberDelayTester::TunnelProbe probe() {
    return [this](const bridge::SubscriptionEntry& member) {
      calls.emplace_back(member.name, bridge::Promise<std::vector<bridge::SubscriptionDelay>>{});
      mostAtOnce = std::max(mostAtOnce, ++running);
      return calls.back().second.future();
    };
  }
  void answer(std::size_t i, std::optional<std::uint32_t> ms) {
    // Lowered before the promise settles, because settling may let a worker start its next probe,
    // which would then be counted on top of the finished one and push mostAtOnce to 4.
    --running;
    calls[i].second.set_value(std::vector<bridge::SubscriptionDelay>{{calls[i].first, ms, std::nullopt}});
  }
  void fail(std::size_t i, const std::string& text) {
    --running;
    calls[i].second.set_error(std::make_exception_ptr(std::runtime_error(text)));
  }
};

class MemberDelayTesterTest : public ::testing::Test {
 protected:
  MemberDelayTesterTest() {
    QObject::connect(&tester, &MemberDelayTester::changed, [this] { ++notified; });
  }
  testing::FakeCoreApi core;
  std::map<std::string, std::string> stored{{"c", "stored-c"}};
  // Declared after core and stored because it uses both: the engine is built from core.api(), and
  // the reader looks members up in stored. Members are destroyed in reverse order, so the tester
  // goes first.
  MemberDelayTester tester{MemberDelayTester::throwAwayEngine(core.api()), [this](const std::string& member) {
                             const auto it = stored.find(member);
                             bridge::Promise<std::optional<std::string>> read;
                             read.set_value(it == stored.end() ? std::nullopt : std::optional(it->second));
                             return read.future();
                           }};
  int notified = 0;
};

TEST_F(MemberDelayTesterTest, ThroughTheTunnelThreeWorkersShareTheMembers) {
  HeldProbe held;
  auto test = tester.testMembers("s1", {"a", "b", "c", "d", "e", "f"}, held.probe(),
                                 {{"a", "A"}, {"b", "B"}, {"d", "D"}, {"e", "E"}, {"f", "F"}});
  testing::runPending();
  // "c" comes from the store; three run at once.
  ASSERT_EQ(held.calls.size(), 3u);
  EXPECT_TRUE(tester.isTesting("s1"));
  // A second test of the key returns at once and keeps the results.
  auto second = tester.testMembers("s1", {"a"}, held.probe(), {{"a", "A"}});
  EXPECT_TRUE(second.ready());
  EXPECT_EQ(held.calls.size(), 3u);
  held.answer(1, 20);
  testing::runPending();
  ASSERT_EQ(held.calls.size(), 4u);
  // The delay carries the index: c was the third to be asked, so it gets 10 + 2 = 12. These three
  // answers free the workers for the last two members.
  for (std::size_t i : {0u, 2u, 3u}) held.answer(i, 10 + std::uint32_t(i));
  testing::runPending();
  ASSERT_EQ(held.calls.size(), 6u);
  held.fail(4, "refused by https://h.example/?token=9");
  held.answer(5, 50);
  settledVoid(test);
  EXPECT_EQ(held.mostAtOnce, 3);
  EXPECT_FALSE(tester.isTesting("s1"));
  const auto results = tester.results("s1");
  ASSERT_TRUE(results);
  EXPECT_EQ(results->size(), 6u);
  EXPECT_EQ(results->at("b").delay_ms, 20u);
  EXPECT_EQ(results->at("c").delay_ms, 12u);
  // The failed member is looked up through the call list, so the test does not depend on whether e
  // or f was asked first. One failure among six leaves the other results in place.
  EXPECT_EQ(results->at(held.calls[4].first).delay_ms, std::nullopt);
  EXPECT_EQ(results->at(held.calls[4].first).error, "refused by <url>");
}

// "First" means first in time, not in member order: b fails before a, and its text is the one
// reported.
TEST_F(MemberDelayTesterTest, EveryMemberFailingDropsTheResultsAndReportsTheFirstFailure) {
  HeldProbe held;
  auto test = tester.testMembers("s1", {"a", "b", "x"}, held.probe(), {{"a", "A"}, {"b", "B"}});
  testing::runPending();
  ASSERT_EQ(held.calls.size(), 2u);  // "x" has no text anywhere
  held.fail(1, "first");
  held.fail(0, "second");
  ASSERT_TRUE(testing::runUntil([&] { return test.ready(); }));
  ASSERT_TRUE(test.failed());
  // The inner catch checks the message and throws again, so that EXPECT_THROW still sees the
  // exception and its type.
  EXPECT_THROW(
      {
        try {
          test.get();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "first");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(tester.results("s1"), std::nullopt);
  EXPECT_FALSE(tester.isTesting("s1"));
}

TEST_F(MemberDelayTesterTest, WithoutATunnelTheThrowAwayEngineStreamsTheDelays) {
  core.streamItem(id::test_subscription_delays_stream, bridge::SubscriptionDelay{"a", 33u, std::nullopt});
  core.streamItem(id::test_subscription_delays_stream,
                  bridge::SubscriptionDelay{"c", std::nullopt, std::string("dns")});
  core.addStreamMessage(id::test_subscription_delays_stream, {2});  // the stream's end
  // The empty probe is what selects the throw-away engine instead of a tunnel.
  auto test = tester.testMembers("s2", {"a", "c"}, {}, {{"a", "A"}});
  settledVoid(test);
  const auto [pairs] = core.lastArgs<std::vector<bridge::SubscriptionEntry>>(id::test_subscription_delays_stream);
  // The text passed in serves a, the store serves c, and the pairs keep the order of the member
  // list.
  EXPECT_EQ(pairs, (std::vector<bridge::SubscriptionEntry>{{"a", "A"}, {"c", "stored-c"}}));
  const auto results = tester.results("s2");
  ASSERT_TRUE(results);
  EXPECT_EQ(results->at("a").delay_ms, 33u);
  EXPECT_EQ(results->at("c").error, "dns");
  EXPECT_GE(notified, 4);  // start, two delays, end
}

// The 33 ms for a arrived before the error, and it is dropped as well: a failed stream leaves no
// partial results behind.
TEST_F(MemberDelayTesterTest, AFailedThrowAwayTestDropsTheResults) {
  core.streamItem(id::test_subscription_delays_stream, bridge::SubscriptionDelay{"a", 33u, std::nullopt});
  core.streamError(id::test_subscription_delays_stream, "engine failed");
  auto failing = tester.testMembers("s2", {"a"}, {}, {{"a", "A"}});
  ASSERT_TRUE(testing::runUntil([&] { return failing.ready(); }));
  EXPECT_TRUE(failing.failed());
  EXPECT_EQ(tester.results("s2"), std::nullopt);
}

}  // namespace
}  // namespace vexo::app::tunnels
