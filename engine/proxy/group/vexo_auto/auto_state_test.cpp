/*
 * Checks the core of the automatic group on clocks that move only when a test moves them, so that
 * each pause, freeze and release limit can be hit to the millisecond. A test feeds the core the
 * outcomes of attempts and streams, then reads the member states, the returned indexes and the
 * list of published events. Clock, epoch and network flag are plain fields that the core reads
 * through callbacks, so a changed field takes effect at the core's next reading. Order matters: an
 * attempt or a report carries the time and epoch at which it was made, and `plan` has to run first
 * where a test needs a current member.
 */
#include "engine/proxy/group/vexo_auto/auto_state.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vexo::engine::proxy::group::vexo_auto {
namespace {

// Offset between the two fake clocks. Group time 1000 is Unix time kUnixBase + 1000, so an event
// or snapshot that leaked an unconverted group time would fail the comparisons.
constexpr std::uint64_t kUnixBase = 1'700'000'000'000;

// A core on hand-driven clocks that keeps every event it publishes.
struct Fixture {
  // The fields the callbacks read stand before `core` because members are initialised in
  // declaration order. The callbacks hold `this`, so a Fixture has to stay where it was built: in
  // a copy, the core would still read the first object's clocks.
  std::uint64_t now = 1000;
  std::uint64_t epoch = 1;
  bool down = false;
  std::vector<GroupEventKind> events;
  Members members{{"a", "10.0.0.1", stream::OutboundType::Socks5, true},
                  {"b", "10.0.0.2", stream::OutboundType::Socks5, true},
                  {"c", "10.0.0.3", stream::OutboundType::Socks5, true}};
  AutoGroupCore core{"k", std::nullopt, std::nullopt,
                     AutoCoreSources{.group_ms = [this] { return now; },
                                     .unix_ms = [this] { return kUnixBase + now; },
                                     .epoch = [this] { return epoch; },
                                     .network_down = [this] { return down; },
                                     .publish = [this](GroupEventKind e) { events.push_back(std::move(e)); }}};

  // Stamps the attempt with the present epoch and time. For an attempt that began earlier, make it
  // before moving the clock.
  FailedAttempt attempt(std::string name) const { return {std::move(name), epoch, now}; }
  std::vector<PausedEvent> pauses() const {
    std::vector<PausedEvent> out;
    for (const auto& e : events) {
      if (auto p = std::get_if<PausedEvent>(&e)) out.push_back(*p);
    }
    return out;
  }
  std::size_t no_lives() const {
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [](const GroupEventKind& e) { return std::holds_alternative<NoLiveEvent>(e); }));
  }
  // A stream through `name` that went silent 9 s after the client's write.
  StreamReport frozen() const {
    // Silence is 9100 - 100 = 9000 ms, above the 8000 ms silence limit and below the 59000 ms
    // idle-close limit. The data times stay unset: nothing came back at all.
    StreamReport r;
    r.opened_at = now;
    r.last_write = 100;
    r.open_ms = 9100;
    return r;
  }
  // Goes through `record_success` so that the context carries a real outcome and pause generation.
  // This has side effects: on a member whose pause ran out it also publishes the resume. No delay
  // is passed, so no ping is measured.
  StreamContext opened(const std::string& name, std::string destination) {
    return {name, std::move(destination), epoch, core.record_success(members, name, epoch, std::nullopt)};
  }
};

TEST(AutoGroupCore, TwoTimeoutsPauseForAMinuteAndTheNextPauseAfterItRanOutIsTwoMinutes) {
  Fixture f;
  const auto plan = f.core.plan(f.members, false);
  ASSERT_EQ(plan.first, 0u);
  ASSERT_TRUE(plan.started_first_use);
  EXPECT_EQ(f.events.front(), GroupEventKind(SwitchedEvent{std::nullopt, "a", AutoSwitchReason::Connect}));

  // Starts at 1000, before the failure that is counted at 6000, as with parallel attempts that
  // fail together. Without this rule one bad moment could use up both allowed failures.
  const FailedAttempt early = f.attempt("a");
  f.now += 5000;
  EXPECT_FALSE(f.core.count_failure(f.members, f.attempt("a")));
  // An attempt that began before the counted failure does not count again.
  EXPECT_FALSE(f.core.count_failure(f.members, early));
  EXPECT_TRUE(f.pauses().empty());
  f.now += 5000;
  // Second counted failure, at 11000, which reaches failure_count = 2. The pause runs until 11000
  // + 60000 = 71000 group time.
  EXPECT_TRUE(f.core.count_failure(f.members, f.attempt("a")));  // the current member
  ASSERT_EQ(f.pauses().size(), 1u);
  EXPECT_EQ(f.pauses()[0], (PausedEvent{"a", kUnixBase + f.now + 60000, AutoPauseReason::Handshake}));
  EXPECT_EQ(f.core.member_state("a", f.now), MemberState::Paused);

  // The next plan moves off the paused current member.
  EXPECT_EQ(f.core.plan(f.members, false).first, 1u);
  EXPECT_EQ(f.events.back(), GroupEventKind(SwitchedEvent{"a", "b", AutoSwitchReason::Paused}));

  // Exactly the end of the pause, 71000: the end itself no longer belongs to the pause. From here
  // a single failure pauses again, for twice as long, until 71000 + 120000 = 191000.
  f.now += 60000;
  EXPECT_EQ(f.core.member_state("a", f.now), MemberState::AwaitingCheck);
  EXPECT_FALSE(f.core.count_failure(f.members, f.attempt("a")));  // no longer the current one
  ASSERT_EQ(f.pauses().size(), 2u);
  EXPECT_EQ(f.pauses()[1].until_ms, kUnixBase + f.now + 120000);
}

TEST(AutoGroupCore, ANetworkChangeClearsPausesButKeepsDelays) {
  Fixture f;
  f.core.record_success(f.members, "a", f.epoch, 80);
  f.core.count_failure(f.members, f.attempt("a"));
  // The second attempt has to begin after the first counted failure, hence the step of one
  // millisecond.
  f.now += 1;
  f.core.count_failure(f.members, f.attempt("a"));
  ASSERT_EQ(f.core.member_state("a", f.now), MemberState::Paused);
  // A failure begun in the old epoch is not counted after the change.
  const FailedAttempt old = f.attempt("b");
  // Only the source changes. The test never calls `refresh_epoch`, so the `count_failure` below
  // has to leave the old pauses cleared by itself.
  f.epoch = 2;
  EXPECT_FALSE(f.core.count_failure(f.members, old));
  EXPECT_EQ(f.core.member_state("a", f.now), MemberState::Ready);
  EXPECT_EQ(f.core.state().records.at("a").stats.delay_ms, 80.0);
}

TEST(AutoGroupCore, TheChoiceAfterANetworkChangeNoLongerSeesTheOldPauses) {
  Fixture f;
  f.core.record_success(f.members, "b", f.epoch, 300);  // a has no score: b ranks first
  f.core.count_failure(f.members, f.attempt("b"));
  f.now += 1;
  f.core.count_failure(f.members, f.attempt("b"));
  // With b paused, a and c both lack a score and the lower index wins. The choice is not stored,
  // so after the epoch change b's kept delay of 300 puts it first again.
  EXPECT_EQ(f.core.choose_current(f.members), 0u);
  f.epoch = 2;
  EXPECT_EQ(f.core.choose_current(f.members), 1u);
}

TEST(AutoGroupCore, FreezesToTwoDestinationsPauseWithProbationAndABigStreamEndsIt) {
  Fixture f;
  // Makes a the current member; otherwise its pause below would not produce the switch from a to
  // b.
  f.core.plan(f.members, false);
  auto ctx = f.opened("a", "x.example:443");
  f.core.stream_report(f.members, f.frozen(), ctx);
  f.core.stream_report(f.members, f.frozen(), f.opened("a", "x.example:443"));  // same destination: once
  EXPECT_TRUE(f.pauses().empty());
  f.core.stream_report(f.members, f.frozen(), f.opened("a", "y.example:443"));
  ASSERT_EQ(f.pauses().size(), 1u);
  EXPECT_EQ(f.pauses()[0], (PausedEvent{"a", kUnixBase + f.now + 60000, AutoPauseReason::Freeze}));
  EXPECT_EQ(f.events.back(), GroupEventKind(SwitchedEvent{"a", "b", AutoSwitchReason::Paused}));

  f.now += 60000;
  auto after = f.opened("a", "z.example:443");  // the pause ran out: counted, resumed
  EXPECT_EQ(f.events.back(), GroupEventKind(ResumedEvent{"a"}));
  EXPECT_EQ(f.core.member_state("a", f.now), MemberState::Probation);
  // Probation ends only above probation_bytes: 32768 bytes leave it in place, 32769 end it. The
  // member then reads Ready, not Current, because the group moved to b at the freeze.
  StreamReport small;
  small.bytes_in = 32768;
  f.core.stream_report(f.members, small, after);
  EXPECT_EQ(f.core.member_state("a", f.now), MemberState::Probation);
  StreamReport big;
  big.bytes_in = 32769;
  f.core.stream_report(f.members, big, f.opened("a", "z.example:443"));
  EXPECT_EQ(f.core.member_state("a", f.now), MemberState::Ready);
  EXPECT_EQ(f.core.state().records.at("a").pauses, 0u);
}

TEST(AutoGroupCore, SilentStreamsTheMemberIsNotToBlameForAreNotCounted) {
  struct Case {
    const char* what;
    bool down;
    std::uint64_t slept;
    bool data_back_meanwhile;
    std::uint64_t open_ms;
  };
  // The sleep case leaves 9000 - 5000 = 4000 ms of waking silence, under the 8000 ms limit. The
  // idle case is silent for 60100 - 100 = 60000 ms, beyond the 59000 ms at which silence counts as
  // an idle close.
  for (const Case& c :
       {Case{"network down", true, 0, false, 9100}, Case{"device slept", false, 5000, false, 9100},
        Case{"data back on other streams", false, 0, true, 9100}, Case{"idle close", false, 0, false, 60100}}) {
    Fixture f;
    f.down = c.down;
    // Three different destinations are one more than freeze_count = 2, so the member would be
    // paused if the case's excuse were ignored.
    for (const char* destination : {"x.example:443", "y.example:443", "z.example:443"}) {
      StreamReport r = f.frozen();
      r.slept_ms = c.slept;
      r.open_ms = c.open_ms;
      // Group time, unlike the other times in the report: 6000 here, later than the client's write
      // at 1000 + 100 = 1100.
      if (c.data_back_meanwhile) r.member_data_back_at = f.now + 5000;
      f.core.stream_report(f.members, r, f.opened("a", destination));
    }
    EXPECT_TRUE(f.pauses().empty()) << c.what;
  }
}

TEST(AutoGroupCore, OneNoLiveEventPerOutageAndNoneWhileTheDeviceIsOffline) {
  Fixture f;
  f.down = true;
  EXPECT_FALSE(f.core.give_up(f.members, false));
  f.down = false;
  EXPECT_FALSE(f.core.give_up(f.members, false));  // members are not paused
  for (const auto& m : f.members) {
    f.core.count_failure(f.members, f.attempt(m.name));
    f.now += 1;
    f.core.count_failure(f.members, f.attempt(m.name));
  }
  EXPECT_TRUE(f.core.give_up(f.members, false));
  EXPECT_TRUE(f.core.give_up(f.members, false));
  EXPECT_EQ(f.no_lives(), 1u);
  // The pauses end at 61001, 61002 and 61003. The clock goes from 1003 to 61003, so even c's has
  // run out.
  f.now += 60000;
  f.core.record_success(f.members, "a", f.epoch, std::nullopt);  // the outage is over
  for (int i = 0; i < 2; ++i) {
    for (const auto& m : f.members) f.core.count_failure(f.members, f.attempt(m.name));
    f.now += 1;
  }
  EXPECT_TRUE(f.core.give_up(f.members, false));
  EXPECT_EQ(f.no_lives(), 2u);
}

TEST(AutoGroupCore, TheNextMemberAvoidsTheFailedServer) {
  Fixture f;
  f.members[1].server_host = "10.0.0.1";  // b shares a's server
  f.core.plan(f.members, false);
  // b has the lower index, but c is taken because a was refused (class 0) and b sits on the same
  // host. This is a preference, not a ban, as the next call shows.
  EXPECT_EQ(f.core.next_member(f.members, false, {0}, 0, 0, false), 2u);
  // Only a member on the same server left: it is still tried.
  EXPECT_EQ(f.core.next_member(f.members, false, {0, 2}, 0, 0, false), 1u);
}

TEST(AutoGroupCore, RankingPrefersScoresThenIndexAndKeepsAPreferredMemberOfTheTopRank) {
  Fixture f;
  f.core.record_success(f.members, "c", f.epoch, 50);
  f.core.record_success(f.members, "b", f.epoch, 200);
  std::vector<std::size_t> order;
  for (const auto& c : f.core.rank(f.members, false, f.now)) order.push_back(c.index);
  EXPECT_EQ(order, (std::vector<std::size_t>{2, 1, 0}));
  // Here a has no score while c has one, and the preference still wins. `publish` is empty, and
  // calling an empty std::function throws, so neither call below may reach it.
  AutoGroupCore preferring{"k", std::string("a"), std::nullopt,
                           AutoCoreSources{.group_ms = [] { return 0ULL; },
                                           .unix_ms = [] { return 0ULL; },
                                           .epoch = [] { return 1ULL; },
                                           .network_down = [] { return false; },
                                           .publish = {}}};
  preferring.record_success(f.members, "c", 1, 50);
  EXPECT_EQ(preferring.choose_current(f.members), 0u);
}

TEST(AutoGroupCore, SetOnlyMovesOffADisallowedCurrentMember) {
  Fixture f;
  f.core.plan(f.members, false);
  f.core.set_only(std::vector<std::string>{"c"});
  EXPECT_EQ(f.events.back(), GroupEventKind(SwitchedEvent{"a", "c", AutoSwitchReason::Marked}));
  const auto before = f.events.size();
  // No member matches, so the current member is dropped without a replacement. No event goes out:
  // SwitchedEvent always names a member in `to`.
  f.core.set_only(std::vector<std::string>{"nobody"});
  EXPECT_EQ(f.core.state().current, std::nullopt);
  EXPECT_EQ(f.events.size(), before);
}

TEST(AutoGroupCore, TheSnapshotShowsStatesRoundedPingsAndNulls) {
  Fixture f;
  f.core.plan(f.members, false);
  f.core.record_success(f.members, "b", f.epoch, 95);
  // The new sample weighs 0.3: 95 + 0.3 * (110 - 95) = 99.5, which the snapshot rounds up to 100.
  f.core.record_success(f.members, "b", f.epoch, 110);  // smoothed 99.5
  for (int i = 0; i < 2; ++i) {
    f.core.count_failure(f.members, f.attempt("c"));
    f.now += 1;
  }
  auto snap = f.core.snapshot(f.members);
  EXPECT_EQ(snap["key"], "k");
  EXPECT_EQ(snap["current"], "a");
  const auto& m = snap["members"];
  EXPECT_EQ(m[0]["state"], "current");
  EXPECT_TRUE(m[0]["ping_ms"].is_null());
  EXPECT_TRUE(m[0]["speed_bps"].is_null());
  EXPECT_EQ(m[1]["state"], "ready");
  EXPECT_EQ(m[1]["ping_ms"], 100);
  EXPECT_EQ(m[1]["ping_at_ms"], kUnixBase + 1000);
  EXPECT_EQ(m[2]["state"], "paused");
  // The second failure came one step before the loop's last clock move, hence the - 1.
  EXPECT_EQ(m[2]["paused_until_ms"], kUnixBase + f.now - 1 + 60000);

  f.now += 60000;
  snap = f.core.snapshot(f.members);
  EXPECT_EQ(snap["members"][2]["state"], "awaiting-check");
  EXPECT_TRUE(snap["members"][2]["paused_until_ms"].is_null());
}

TEST(AutoGroupCore, AMemberWhosePauseRanOutGetsACheckAgainAfterTheLastOneEnded) {
  Fixture f;
  f.core.plan(f.members, false);
  auto pause_b = [&] {
    f.core.count_failure(f.members, f.attempt("b"));
    f.now += 1;
    f.core.count_failure(f.members, f.attempt("b"));
  };
  pause_b();
  f.now += 60000;
  EXPECT_EQ(f.core.plan(f.members, false).checks, std::vector<std::size_t>{1});
  EXPECT_TRUE(f.core.plan(f.members, false).checks.empty());  // one at a time
  // Until the running check is reported as finished, `plan` offers no other for b, even when a
  // later pause has run out.
  f.core.check_finished("b");
  f.core.count_check_failure(f.members, f.attempt("b"));  // paused again for 120 s
  f.now += 120000;
  EXPECT_EQ(f.core.plan(f.members, false).checks, std::vector<std::size_t>{1});
}

TEST(AutoGroupCore, SlowDelaysFollowTheMedianOfTheOlderSamples) {
  struct Case {
    std::vector<std::uint32_t> delays;
    bool slow;
  };
  // The newest three samples are held against the older ones: median 2100 against 100 or 600 is
  // slow. 1400 against 100 is not, although it is 14 times as much, so the ratio alone does not
  // decide. Three samples leave nothing older to compare with.
  for (const Case& c : {Case{{100, 100, 100, 2000, 2100, 2200}, true}, Case{{600, 600, 600, 2000, 2100, 2200}, true},
                        Case{{100, 100, 100, 1400, 1400, 1400}, false}, Case{{2000, 2100, 2200}, false}}) {
    MemberStats stats;
    stats.delays.assign(c.delays.begin(), c.delays.end());
    EXPECT_EQ(is_slow(stats, 0), c.slow) << c.delays.front();
  }
}

TEST(AutoGroupCore, ErrorClassesTellTheDevicesNetworkFromTheMembers) {
  using session::IoError;
  using session::IoErrorKind;
  struct Case {
    IoError error;
    int cls;
  };
  // Both device errors have the kind Other, so only the message can tell them apart from class 3.
  // 10051 is the Windows code for an unreachable network.
  for (const Case& c : {Case{IoError(IoErrorKind::Other, "Network is unreachable"), 2},
                        Case{IoError(IoErrorKind::Other, "connect failed (os error 10051)"), 2},
                        Case{IoError(IoErrorKind::ConnectionRefused, "Connection refused"), 0},
                        Case{IoError(IoErrorKind::ConnectionReset, "reset"), 1},
                        Case{IoError(IoErrorKind::TimedOut, "vexo-auto: attempt timed out"), 3}}) {
    EXPECT_EQ(classify_attempt_error(c.error), c.cls) << c.error.message();
  }
}

TEST(AutoGroupCore, IdleMembersLetGoOfTheirServersOnce) {
  Fixture f;
  f.core.plan(f.members, false);
  f.core.release_hold("a");
  f.now += 120000;
  EXPECT_EQ(f.core.idle_release(), (std::vector<std::size_t>{1, 2}));  // never the current one
  // b and c are already marked as released, so the same idle stretch does not list them twice.
  EXPECT_TRUE(f.core.idle_release().empty());
}

TEST(AutoGroupCore, OnlyAMixedLivenessPictureMarksTheDeadSuspect) {
  Fixture f;
  using proxy_manager::Liveness;
  // Entries match the members by position, and nullopt means no reading. The entry of a ends in
  // false in both lists, so that alone must not make it suspect.
  const std::vector<proxy_manager::LivenessEntry> lonely{Liveness{1, 1, false}, std::nullopt, Liveness{0, 1, true}};
  f.core.apply_liveness(f.members, lonely);
  EXPECT_NE(f.core.member_state("a", f.now), MemberState::Suspect);
  const std::vector<proxy_manager::LivenessEntry> mixed{Liveness{1, 2, false}, Liveness{1, 1, true}, std::nullopt};
  f.core.apply_liveness(f.members, mixed);
  EXPECT_EQ(f.core.member_state("a", f.now), MemberState::Suspect);
}

}  // namespace
}  // namespace vexo::engine::proxy::group::vexo_auto
