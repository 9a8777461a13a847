/*
 * Checks the penalty, history, traffic and weight rules with hand-computed numbers. at() supplies
 * the time, so ageing is tested by passing a later moment instead of sleeping. State is built
 * either through the recording calls or, where an exact starting value matters, by handing
 * prepared data to the constructor or filling a record directly. Several cases sit right on a
 * limit, such as 300 against 301 seconds, so changing a comparison from > to >= shows up as a
 * failure.
 */
#include "engine/proxy/group/smart/smart_stats.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vexo::engine::proxy::group::smart {
namespace {

using std::chrono::seconds;

constexpr std::uint64_t kT0 = 1'700'000'000;

// Moves both clocks by the same offset, so a test can age records (wall clock) and sessions
// (monotonic clock) with one number.
Now at(std::uint64_t secs_after) {
  return Now{std::chrono::steady_clock::time_point(seconds(secs_after)), kT0 + secs_after};
}

// Pairs each delay with a success, so a non-empty record has rate 1 and delay_score returns the
// bare weighted mean. The last attempt is at kT0, which makes the age 0 when scored at that time.
SiteStats with_delays(std::vector<double> delays) {
  SiteStats s;
  for (double d : delays) {
    s.delay_history.push_back(d);
    s.success_history.push_back(true);
  }
  s.last_attempt_secs = kT0;
  return s;
}

TEST(SmartPenalty, RisesOnFailuresShrinksOnSuccessAndFadesWithTime) {
  SmartState state;
  std::vector<double> seen;
  // Successes keep 0 at 0 x 0.2 = 0; the failures give (0 + 1) x 2 = 2 and (2 + 1) x 2 = 6.
  for (bool ok : {true, true, true, false, false}) {
    state.record_attempt("m", "site", std::nullopt, 50, ok, at(0));
    seen.push_back(state.penalty("m"));
  }
  EXPECT_EQ(seen, (std::vector<double>{0, 0, 0, 2, 6}));

  struct Case {
    double value;
    std::uint64_t idle;
    double after;  // 0: removed
  };
  // Two halvings take 8 to 2; six take 0.5 to about 0.008, under the 0.01 limit. 301 s is past the
  // lifetime, 0.009 is dropped even without ageing, and 3 stays unchanged at age 0.
  for (const Case c : {Case{8, 20, 2}, Case{0.5, 60, 0}, Case{8, 301, 0}, Case{0.009, 0, 0}, Case{3, 0, 3}}) {
    SmartStateData data;
    data.penalty["m"] = ProxyPenalty{c.value, kT0};
    SmartState aged(std::move(data));
    aged.upkeep(at(c.idle));
    EXPECT_DOUBLE_EQ(aged.penalty("m"), c.after) << c.value << " idle " << c.idle;
    // penalty() gives 0 for a missing entry as well as for a zero one, so removal needs its own
    // check.
    EXPECT_EQ(aged.data().penalty.contains("m"), c.after != 0) << c.value << " idle " << c.idle;
  }
}

TEST(SmartSiteStats, KeepsTheNewestTenOutcomesAndOnlySuccessfulDelays) {
  SmartState state;
  for (int i = 0; i < 10; ++i) state.record_attempt("m", "site", "1.2.3.4", 100 + i, true, at(0));
  // The eleventh outcome pushes out the oldest success, leaving nine of ten, while the delay
  // history keeps all ten values from 100 to 109.
  state.record_attempt("m", "site", "1.2.3.4", 999, false, at(1));
  for (const char* target : {"site", "1.2.3.4"}) {
    const auto* r = state.record("m", target);
    ASSERT_NE(r, nullptr) << target;
    EXPECT_EQ(r->success_history.size(), 10u);
    EXPECT_FALSE(r->success_history.back());
    EXPECT_EQ(r->delay_history.size(), 10u) << "a failure adds no delay";
    EXPECT_EQ(r->delay_history.front(), 100);
    EXPECT_DOUBLE_EQ(success_rate(*r), 0.9);
    EXPECT_EQ(r->last_attempt_secs, kT0 + 1);
  }
  // An IP destination is its own site: counted once.
  state.record_attempt("m", "5.6.7.8", "5.6.7.8", 10, true, at(2));
  EXPECT_EQ(state.record("m", "5.6.7.8")->success_history.size(), 1u);
}

TEST(SmartSiteStats, RecordsAgeOutAndTakeTheirMemberWithThem) {
  SmartState state;
  state.record_attempt("old", "a", std::nullopt, 10, true, at(0));
  state.record_attempt("both", "a", std::nullopt, 10, true, at(0));
  state.record_attempt("both", "b", std::nullopt, 10, true, at(2));
  state.upkeep(at(300));
  EXPECT_NE(state.record("old", "a"), nullptr) << "300 seconds is not yet too old";
  // Record \"a\" is now 301 s old and goes, \"b\" is 299 s old and stays. \"old\" had only \"a\",
  // so the member disappears too.
  state.upkeep(at(301));
  EXPECT_FALSE(state.data().site_stats.contains("old"));
  EXPECT_EQ(state.record("both", "a"), nullptr);
  EXPECT_NE(state.record("both", "b"), nullptr);
}

TEST(SmartSiteStats, Metrics) {
  struct Case {
    std::vector<double> delays;
    Trend trend;
    double deviation;
  };
  // The slopes are 20 and -20 for the first two cases. 100 and 200 are too few points for a trend,
  // and 0.4 per step stays inside the 0.5 band.
  for (const auto& c :
       {Case{{100, 120, 140}, Trend::Degrading, 16.329931618554522},
        Case{{140, 120, 100}, Trend::Improving, 16.329931618554522}, Case{{100, 200}, Trend::Stable, 50},
        Case{{100, 100.4, 100.8}, Trend::Stable, 0.32659863237109}, Case{{}, Trend::Stable, 0}}) {
    const auto s = with_delays(c.delays);
    EXPECT_EQ(trend(s), c.trend) << c.delays.size();
    EXPECT_NEAR(deviation(s), c.deviation, 1e-9);
  }
  // One delay, all successes, no age: the delay itself; failures raise it.
  auto one = with_delays({100});
  EXPECT_DOUBLE_EQ(delay_score(one, kT0), 100);
  one.success_history.push_back(false);
  // One success in two outcomes makes the factor 2 - 0.5 = 1.5.
  EXPECT_DOUBLE_EQ(delay_score(one, kT0), 150);
  EXPECT_EQ(delay_score(SiteStats{}, kT0), 9999);
  // Short delays weigh more than long ones.
  EXPECT_LT(delay_score(with_delays({100, 2000}), kT0), 1050);
}

TEST(SmartAttemptLimit, AdaptsToTheSiteUnlessConfigured) {
  SmartState all_ok, all_failed;
  for (const char* m : {"a", "b"}) {
    all_ok.record_attempt(m, "site", std::nullopt, 10, true, at(0));
    all_failed.record_attempt(m, "site", std::nullopt, 0, false, at(0));
  }
  SmartState fresh;
  struct Case {
    const SmartState* state;
    std::optional<std::uint32_t> configured;
    std::uint32_t limit;
  };
  // Without records the rate is 0.5, so 4.5 rounds to 5, and a configured 0 counts as unset. The
  // configured 9 and 1 show that the 2..6 range does not apply to a set limit.
  for (const Case c : {Case{&fresh, std::nullopt, 5}, Case{&fresh, 0, 5}, Case{&fresh, 9, 9},
                       Case{&all_ok, std::nullopt, 3}, Case{&all_failed, std::nullopt, 6}, Case{&all_failed, 1, 1}}) {
    EXPECT_EQ(c.state->attempt_limit("site", c.configured), c.limit);
  }
}

TEST(SmartTraffic, TheCategoriesAreScoredOnlyPastAThousandBytes) {
  SmartState state;
  const std::string key = "TCP:127.0.0.1:5000->video.example:443";
  state.register_session(key, at(0));
  state.note_connection(key, at(0));
  // 1000 bytes stay under the 1024 needed for scoring, and the session's age of 10 s gives a first
  // sample of 100 bytes per second.
  state.add_bytes(key, 500, 500, at(10));
  std::optional<std::pair<TrafficCategory, double>> category;
  auto weights = choose_weights(state.pattern(key, at(10)), "video.example", false, 443, &category);
  EXPECT_FALSE(category.has_value()) << "1000 bytes take the port weights";
  EXPECT_EQ(weights.delay, 0.7);

  // This sample is 1000 / 20 = 50, so the peak remains the earlier 100, while the throughput is
  // 2000 / 20 = 100.
  state.add_bytes(key, 500, 500, at(20));
  const auto pattern = state.pattern(key, at(20));
  ASSERT_TRUE(pattern.has_value());
  EXPECT_EQ(pattern->total(), 2000u);
  EXPECT_DOUBLE_EQ(pattern->throughput, 100);
  EXPECT_DOUBLE_EQ(pattern->peak_bandwidth, 100);
  EXPECT_DOUBLE_EQ(pattern->connection_rate, 1.0 / 60);
  EXPECT_TRUE(pattern->bidirectional);
  weights = choose_weights(pattern, "video.example", false, 443, &category);
  ASSERT_TRUE(category.has_value());
  // Web: port 0.4, "video.example" has none of its words, share 0.5,
  // throughput too low, short: 0.5. Messaging: slow 0.4, bidirectional
  // and small 0.3: 0.7, the best, above 0.6.
  EXPECT_EQ(category->first, TrafficCategory::Messaging);
  EXPECT_DOUBLE_EQ(category->second, 0.7);
  // 1500 is the messaging loss weight; port 443 would have given 2000, so this shows which table
  // was used.
  EXPECT_EQ(weights.loss, 1500);

  // Sessions age out after 300 seconds, and their counters with them.
  state.upkeep(at(300));
  // A session goes at exactly 300 s, whereas an attempt record of that age is still kept.
  EXPECT_FALSE(state.pattern(key, at(300)).has_value());
  EXPECT_EQ(state.session_count(), 0u);
}

TEST(SmartWeights, PortsTiesAndVolume) {
  EXPECT_EQ(port_weights(true, 443).alive_penalty, 15000);
  EXPECT_EQ(port_weights(false, 22).delay, 1.2);
  EXPECT_EQ(port_weights(false, 80).loss, 2000);
  EXPECT_FALSE(port_weights(false, 8080).delay.has_value());

  std::array<double, kCategoryCount> tie{};
  // With equal scores the last index in the scoring order wins. Zeroing each winner in turn
  // exposes the one before it: 7, then 0, then 6.
  tie.fill(0.5);
  EXPECT_EQ(best_category(tie).first, TrafficCategory::Messaging);
  tie[7] = 0;
  EXPECT_EQ(best_category(tie).first, TrafficCategory::WebBrowsing);
  tie[0] = 0;
  EXPECT_EQ(best_category(tie).first, TrafficCategory::VideoCall);

  // A big download: the delay weight scaled by its volume.
  TrafficPattern big;
  big.duration_secs = 10;
  big.received = 200'000'000;
  big.sent = 1000;
  big.throughput = 20'000'100;
  // Scores 0.2 for the name, 0.4 for the received share, 0.3 for speed and 0.3 for size, 1.2 in
  // total. Its 200,001,000 bytes fall in the 1.5 volume step, which scales the delay weight but
  // not the loss weight.
  auto w = choose_weights(big, "cdn.example", false, 8080);
  EXPECT_DOUBLE_EQ(*w.delay, 1.5 * 1.5);
  EXPECT_EQ(w.loss, 500);
}

TEST(SmartScore, AMemberThatIsNotAliveStaysACandidateWithThePenaltyAdded) {
  MemberMetrics alive;
  // The two differ only in `alive`, so subtracting their scores isolates the default penalty of
  // 5000.
  MemberMetrics dead = alive;
  dead.alive = false;
  const TuningWeights defaults;
  EXPECT_DOUBLE_EQ(member_score(dead, defaults, 0) - member_score(alive, defaults, 0), 5000);
  // 9999 + 1000 + 9999 for an untested member; bandwidth adds 0.1 x w x delay.
  EXPECT_DOUBLE_EQ(member_score(alive, defaults, 0), 9999 + 1000 + 9999);
  // A bandwidth weight of 2 adds 0.1 x 2 x 9999; at weight 0 the member's own delay does not enter
  // the score.
  EXPECT_DOUBLE_EQ(member_score(alive, defaults, 2) - member_score(alive, defaults, 0), 0.2 * 9999);
}

}  // namespace
}  // namespace vexo::engine::proxy::group::smart
