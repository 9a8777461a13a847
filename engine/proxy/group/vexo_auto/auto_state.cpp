/*
 * Picks which member of a proxy group carries traffic and moves off members that fail, freeze or
 * slow down. A connection begins with plan, which names a first member and the members due a
 * check; next_member supplies fallbacks, and the outcome comes back through record_success,
 * count_failure, give_up and stream_report. Those calls update per-member records holding pauses,
 * failures, probation, delays and speeds, which rank turns into an order for pick. Most entry
 * points call refresh_epoch first, because verdicts gathered under an earlier epoch must not count
 * in the present one.
 */
#include "engine/proxy/group/vexo_auto/auto_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log/log.hpp"

namespace vexo::engine::proxy::group::vexo_auto {

namespace {

constexpr log::Logger kLog("vexo_wg_core::vexo_auto");
constexpr std::size_t kRing = 20;
// Slow-download events older than this, five minutes, no longer make a member slow.
constexpr std::uint64_t kSlowWindowMs = 300000;
constexpr std::uint64_t kIdleReleaseMs = 120000;
// Shortest gap between the end of one background check and the start of the next for the same
// member.
constexpr std::uint64_t kCheckSpacingMs = 1000;
// Streams smaller than 1 MiB give no speed sample.
constexpr std::uint64_t kSpeedSampleBytes = 1048576;
constexpr std::uint64_t kResolvedFreshMs = 600000;

// Appends and drops from the front, so the newest kRing values remain in arrival order; is_slow
// relies on that order to tell recent delays from older ones.
template <typename T>
void push_ring(std::deque<T>& ring, T value) {
  ring.push_back(std::move(value));
  while (ring.size() > kRing) ring.pop_front();
}

// Exponential smoothing where a new sample weighs 30 percent; the first sample is taken as it is.
// For example, 100 followed by 200 gives 0.3 * 200 + 0.7 * 100 = 130.
double smooth(const std::optional<double>& previous, double sample) {
  return previous ? 0.3 * sample + 0.7 * *previous : sample;
}

// Takes its input by value because it sorts it. The input must not be empty; the callers here
// check the sample count beforehand.
template <typename T>
double median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return static_cast<double>(values[n / 2]);
  return (static_cast<double>(values[n / 2 - 1]) + static_cast<double>(values[n / 2])) / 2.0;
}

// The closing parenthesis is part of the search text, so a shorter code that is a prefix of the
// written one does not match: 1005 is not found in "(os error 10051)".
bool contains_os_error(const std::string& text, int code) {
  return text.find(fmt::format("(os error {})", code)) != std::string::npos;
}

}  // namespace

std::string_view member_state_text(MemberState state) {
  switch (state) {
    case MemberState::Paused:
      return "paused";
    case MemberState::AwaitingCheck:
      return "awaiting-check";
    case MemberState::Suspect:
      return "suspect";
    case MemberState::Probation:
      return "probation";
    case MemberState::Current:
      return "current";
    case MemberState::Slow:
      return "slow";
    case MemberState::Ready:
      return "ready";
  }
  return "ready";
}

// Two independent signs make a member slow: its last three delays all being far above its older
// ones, or two recent slow-download events. For example, older delays 100, 120 and 140 have median
// 120, so the threshold is max(360, 1500) = 1500, and 1600, 1700, 1800 after them is slow. One
// delay at or below the threshold among the last three cancels the first sign.
bool is_slow(const MemberStats& stats, std::uint64_t now) {
  const std::size_t n = stats.delays.size();
  // Four samples are the least that leave one older delay to compare the last three with.
  if (n >= 4) {
    const std::vector<std::uint32_t> older(stats.delays.begin(), stats.delays.end() - 3);
    // The 1500 ms floor keeps a very fast member from being called slow over modest jitter.
    const double threshold = std::max(3.0 * median(older), 1500.0);
    const bool any_fast = std::any_of(stats.delays.end() - 3, stats.delays.end(),
                                      [&](std::uint32_t d) { return static_cast<double>(d) <= threshold; });
    if (!any_fast) return true;
  }
  // An event stamped later than now counts as recent, which also keeps the unsigned subtraction
  // from wrapping.
  const auto recent = std::count_if(stats.slow_events.begin(), stats.slow_events.end(), [&](const auto& e) {
    return now >= e.first ? now - e.first <= kSlowWindowMs : true;
  });
  return recent >= 2;
}

// Returns 2 for a network that is down, 0 for a refused or unreachable address, 1 for a connection
// cut after it was made or while being made, and 3 for the rest. next_member treats class 1
// differently when it looks for a replacement.
int classify_attempt_error(const session::IoError& error) {
  using session::IoErrorKind;
  // The text is tested before the kind, so a network-down message wins whatever kind the error
  // carries.
  const std::string& text = error.message();
  // The kernel's ENETUNREACH / ENETDOWN texts, and the Windows codes as the
  // standard error display writes them.
  if (text.find("Network is unreachable") != std::string::npos || text.find("Network is down") != std::string::npos ||
      contains_os_error(text, 10051) || contains_os_error(text, 10050)) {
    return 2;
  }
  switch (error.kind()) {
    case IoErrorKind::ConnectionRefused:
    case IoErrorKind::AddrNotAvailable:
      return 0;
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::UnexpectedEof:
      return 1;
    default:
      break;
  }
  if (text.find("No route to host") != std::string::npos) return 0;
  return 3;
}

// Decides whether a finished stream went silent after the client's last write. last_write,
// last_data and open_ms are offsets from the stream's opening. Silence from silence_limit_ms up
// to, but not including, idle_close_limit_ms is Froze; longer silence is IdleClose, which
// stream_report does not count against the member.
StreamKind stream_kind(const StreamReport& r, const AutoGroupTunables& t) {
  if (r.reset) return StreamKind::Reset;
  if (r.end_of_data || !r.last_write) return StreamKind::Normal;
  // Data at or after the last write means that the write was answered.
  if (r.last_data && *r.last_data >= *r.last_write) return StreamKind::Normal;
  // A stream that brought in more than probation_bytes has shown that the member works, so later
  // silence is not held against it.
  if (r.bytes_in > t.probation_bytes) return StreamKind::Normal;
  const std::uint64_t silence = r.open_ms > *r.last_write ? r.open_ms - *r.last_write : 0;
  if (silence < t.silence_limit_ms) return StreamKind::Normal;
  return silence < t.idle_close_limit_ms ? StreamKind::Froze : StreamKind::IdleClose;
}

AutoGroupCore::AutoGroupCore(std::string key, std::optional<std::string> prefer,
                             std::optional<std::vector<std::string>> only, AutoCoreSources sources,
                             AutoGroupTunables tunables)
    : key_(std::move(key)), prefer_(std::move(prefer)), sources_(std::move(sources)), tunables_(tunables) {
  // An engaged but empty list allows no member, while an absent list allows every member.
  if (only) state_.only.emplace(only->begin(), only->end());
  state_.epoch = sources_.epoch();
}

// Creates the record when it is missing, so const queries use find instead.
MemberRecord& AutoGroupCore::record(std::string_view name) {
  auto it = state_.records.find(name);
  if (it == state_.records.end()) it = state_.records.emplace(std::string(name), MemberRecord{}).first;
  return it->second;
}

const MemberRecord* AutoGroupCore::find(std::string_view name) const {
  auto it = state_.records.find(name);
  return it == state_.records.end() ? nullptr : &it->second;
}

// Gives 0 for no pause, 1 for a pause still running and 2 for one that has run out but has not
// been lifted. A pause ending at exactly now is already class 2.
int AutoGroupCore::pause_class(const MemberRecord* rec, std::uint64_t now) const {
  if (!rec || !rec->pause) return 0;
  return now < *rec->pause ? 1 : 2;
}

// Prefers the resolved address, so that two members with different host names but one address are
// seen as sharing a server.
std::string AutoGroupCore::server_label(const MemberInfo& member, const MemberRecord* rec) {
  if (rec && rec->stats.resolved) return *rec->stats.resolved;
  return member.server_host.value_or(member.name);
}

bool AutoGroupCore::paused_now(std::string_view name, std::uint64_t now) const {
  return pause_class(find(name), now) == 1;
}

void AutoGroupCore::publish(GroupEventKind kind) const {
  if (sources_.publish) sources_.publish(std::move(kind));
}

// Moves a time from the group's own clock to the Unix clock by its distance from now, saturating
// at both ends. With now = 2000 and unix_now = 100000, t = 5000 gives 103000 and t = 1000 gives
// 99000.
std::uint64_t AutoGroupCore::to_unix(std::uint64_t t, std::uint64_t now, std::uint64_t unix_now) const {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (t >= now) {
    const std::uint64_t ahead = t - now;
    return unix_now > kMax - ahead ? kMax : unix_now + ahead;
  }
  const std::uint64_t behind = now - t;
  return behind > unix_now ? 0 : unix_now - behind;
}

// A changed epoch wipes pauses, failures, probation, freezes and suspicion, but keeps delay and
// speed statistics, resolved addresses and connection counts. pause_generation also stays, so it
// keeps growing across epochs.
void AutoGroupCore::refresh_epoch() {
  const std::uint64_t epoch = sources_.epoch();
  if (epoch == state_.epoch) return;
  state_.epoch = epoch;
  state_.no_live_reported = false;
  for (auto& [name, rec] : state_.records) {
    rec.pause.reset();
    rec.last_failure.reset();
    rec.failures = 0;
    rec.pauses = 0;
    rec.probation = false;
    rec.recent_freezes.clear();
    rec.suspect = false;
    rec.carried_data = false;
  }
}

bool AutoGroupCore::allowed(std::string_view name) const { return !state_.only || state_.only->contains(name); }

// The order of the tests sets which state is shown when several apply: a paused current member
// reads as paused, and a slow current member still reads as current.
MemberState AutoGroupCore::member_state(std::string_view name, std::uint64_t now) const {
  const MemberRecord* rec = find(name);
  const bool current = state_.current && *state_.current == name;
  if (!rec) return current ? MemberState::Current : MemberState::Ready;
  if (rec->pause) return now < *rec->pause ? MemberState::Paused : MemberState::AwaitingCheck;
  // Suspicion from a liveness refresh is overruled once the member has really carried data in this
  // epoch.
  if (rec->suspect && !rec->carried_data) return MemberState::Suspect;
  if (rec->probation) return MemberState::Probation;
  if (current) return MemberState::Current;
  if (is_slow(rec->stats, now)) return MemberState::Slow;
  return MemberState::Ready;
}

// Builds the candidates that pass the allow list and the datagram filter, best first. Indexes in
// as_unpaused are ranked as if they had no pause, which plan uses for members it has just sent for
// a check. Candidate.index refers to the members list passed in, not to the place in the result.
std::vector<Candidate> AutoGroupCore::rank(const Members& members, bool udp_only, std::uint64_t now,
                                           const std::set<std::size_t>& as_unpaused) const {
  std::vector<Candidate> out;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const MemberInfo& m = members[i];
    if (!allowed(m.name) || (udp_only && !m.udp)) continue;
    const MemberRecord* rec = find(m.name);
    Candidate c;
    c.index = i;
    c.pause_class = as_unpaused.contains(i) ? 0 : pause_class(rec, now);
    if (rec && rec->stats.delay_ms) {
      const double mbps = rec->stats.speed_bps.value_or(0.0) / 1000000.0;
      // Lower delay and higher speed raise the score, with speed damped by the logarithm. At 100
      // ms and 10 Mbit/s it is 300 / 400 * (1 + ln 11), about 2.55; at 300 ms with no speed known
      // it is 0.5.
      c.score = 300.0 / (*rec->stats.delay_ms + 300.0) * (1.0 + std::log(1.0 + mbps));
    }
    c.server_label = server_label(m, rec);
    c.type_server_label = fmt::format("{}/{}", stream::outbound_type_text(m.type), c.server_label);
    c.slow = rec && is_slow(rec->stats, now);
    const bool unpaused = c.pause_class == 0;
    c.degraded = rec && unpaused && (rec->probation || (rec->suspect && !rec->carried_data));
    // Lower is better: 0 healthy, 1 slow, 2 degraded, 3 pause run out, 4 still paused.
    c.rank = c.pause_class == 1 ? 4 : c.pause_class == 2 ? 3 : c.degraded ? 2 : c.slow ? 1 : 0;
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    // Within a rank, measured members come before unmeasured ones. Paused members, ranks 3 and 4,
    // ignore the score and keep list order.
    if (a.rank <= 2 && a.score.has_value() != b.score.has_value()) return a.score.has_value();
    if (a.rank <= 2 && a.score && b.score && *a.score != *b.score) return *a.score > *b.score;
    return a.index < b.index;
  });
  return out;
}

// The preferred member wins only while its rank is 0; otherwise the front of the ranking is taken.
// The front can itself be a paused member when nothing better exists, so callers that must avoid
// one check paused_now.
std::optional<std::size_t> AutoGroupCore::pick(const std::vector<Candidate>& ranked,
                                               std::optional<std::size_t> preferred) const {
  if (preferred) {
    for (const Candidate& c : ranked) {
      if (c.index == *preferred && c.rank == 0) return c.index;
    }
  }
  if (ranked.empty()) return std::nullopt;
  return ranked.front().index;
}

std::optional<std::size_t> AutoGroupCore::preferred_index(const Members& members) const {
  if (!prefer_) return std::nullopt;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].name == *prefer_) return i;
  }
  return std::nullopt;
}

static std::optional<std::size_t> index_of(const Members& members, std::string_view name) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].name == name) return i;
  }
  return std::nullopt;
}

// Answers without changing the current member or publishing a switch: an allowed, listed current
// member is returned even if paused, and otherwise the best pick is.
std::optional<std::size_t> AutoGroupCore::choose_current(const Members& members) {
  if (members.empty()) return std::nullopt;
  refresh_epoch();
  if (state_.current && allowed(*state_.current)) {
    if (auto i = index_of(members, *state_.current)) return i;
  }
  return pick(rank(members, false, now()), preferred_index(members));
}

// Takes the name by value because callers may pass text tied to state_.current. The state is
// updated before the event goes out.
void AutoGroupCore::switch_current(std::string name, AutoSwitchReason reason) {
  std::optional<std::string> from = state_.current;
  state_.current = name;
  publish(SwitchedEvent{std::move(from), std::move(name), reason});
}

void AutoGroupCore::drop_disallowed_current(const Members& members) {
  if (!state_.current || allowed(*state_.current)) return;
  // No preference is passed, so the replacement is the front of the ranking; with no allowed
  // member left, the group has no current one.
  if (auto i = pick(rank(members, false, now()), std::nullopt)) {
    switch_current(members[*i].name, AutoSwitchReason::Marked);
  } else {
    state_.current.reset();
  }
}

// Works on the member list stored by the last plan. Resetting no_live_reported lets give_up report
// again for the new selection.
void AutoGroupCore::set_only(std::optional<std::vector<std::string>> only) {
  refresh_epoch();
  if (only) state_.only.emplace(only->begin(), only->end());
  else state_.only.reset();
  state_.no_live_reported = false;
  drop_disallowed_current(state_.members);
}

void AutoGroupCore::switch_away_from(const Members& members, std::string_view name) {
  const auto at = index_of(members, name);
  if (!at) return;
  // Passing false for paused_current keeps next_member from switching by itself, so the switch is
  // made here, after the check that the replacement is not in a running pause.
  const auto next = next_member(members, false, {*at}, *at, 3, false);
  if (next && !paused_now(members[*next].name, now())) switch_current(members[*next].name, AutoSwitchReason::Paused);
}

// Moves off a slow or degraded current member only when a rank 0 member exists, so the group does
// not hop between two slow members.
void AutoGroupCore::switch_if_degraded(const Members& members, std::string_view name) {
  if (!state_.current || *state_.current != name) return;
  const std::uint64_t t = now();
  const auto ranked = rank(members, false, t);
  const auto self = std::find_if(ranked.begin(), ranked.end(),
                                 [&](const Candidate& c) { return members[c.index].name == name; });
  if (self == ranked.end() || !find(name) || !(self->degraded || self->slow)) return;
  const auto picked = pick(ranked, std::nullopt);
  if (!picked || members[*picked].name == name) return;
  const bool top = std::any_of(ranked.begin(), ranked.end(),
                               [&](const Candidate& c) { return c.index == *picked && c.rank == 0; });
  if (!top) return;
  switch_current(members[*picked].name, self->degraded ? AutoSwitchReason::Suspect : AutoSwitchReason::Slow);
}

// Starts one connection: settles the current member, lists the checks to run and names the member
// to try first. When first is set, that member's open_connections has already gone up by one, and
// release_hold must bring it down again or idle_release will not let the member go.
AttemptPlan AutoGroupCore::plan(const Members& members, bool datagram) {
  refresh_epoch();
  const std::uint64_t t = now();
  // Stored for set_only and idle_release, which are given no list of their own.
  if (members != state_.members) state_.members = members;
  drop_disallowed_current(members);

  // Members whose pause ran out get a background check, and meanwhile rank
  // as if they were not paused.
  AttemptPlan out;
  std::set<std::size_t> checking;
  for (const Candidate& c : rank(members, datagram, t)) {
    if (c.pause_class != 2) continue;
    MemberRecord& rec = record(members[c.index].name);
    // The flag stays set until check_finished, so connections planned in the meantime do not ask
    // for a second check.
    if (rec.check_started) continue;
    // The min keeps the unsigned difference at 0 when last_check lies after this plan's time.
    if (rec.last_check && t - std::min(t, *rec.last_check) < kCheckSpacingMs) continue;
    rec.check_started = true;
    checking.insert(c.index);
    out.checks.push_back(c.index);
  }

  const auto preferred = preferred_index(members);
  const auto current_at = state_.current ? index_of(members, *state_.current) : std::nullopt;
  // Also taken when a current member is set but no longer appears in the list.
  if (!current_at) {
    out.first = pick(rank(members, datagram, t, checking), preferred);
    if (out.first) switch_current(members[*out.first].name, AutoSwitchReason::Connect);
  } else {
    if (paused_now(*state_.current, t)) {
      const auto p = pick(rank(members, false, t, checking), std::nullopt);
      // Members under check count as unpaused in this ranking, so one whose pause has run out can
      // take over from a current member that is still paused.
      if (p && *p != *current_at && !paused_now(members[*p].name, t)) {
        switch_current(members[*p].name, AutoSwitchReason::Paused);
      }
    }
    switch_if_degraded(members, *state_.current);
    // Looked up again because either step above may have changed the current member.
    const auto now_at = index_of(members, *state_.current);
    // A datagram over a current member without UDP goes to another member for this connection
    // alone; the current member does not change.
    if (now_at && (!datagram || members[*now_at].udp)) out.first = now_at;
    else out.first = pick(rank(members, datagram, t, checking), preferred);
  }
  if (!state_.first_use) {
    state_.first_use = true;
    // idle_release measures idleness from this moment for members that have not been used yet.
    state_.first_use_at = t;
    out.started_first_use = true;
  }
  if (out.first) mark_used(members[*out.first].name);
  return out;
}

void AutoGroupCore::mark_used(std::string_view name) {
  MemberRecord& rec = record(name);
  rec.last_used = now();
  rec.released = false;
  ++rec.open_connections;
}

void AutoGroupCore::release_hold(std::string_view name) {
  MemberRecord& rec = record(name);
  if (rec.open_connections > 0) --rec.open_connections;
  rec.last_used = now();
}

// Each further pause doubles in length up to longest_pause_ms. With a first pause of 1000 ms and a
// limit of 60000 ms, the lengths run 1000, 2000, 4000 and so on to 32000, then stay at 60000.
// Returns whether the paused member is the current one; it does not switch, so the caller has to.
bool AutoGroupCore::pause_member(std::string_view name, AutoPauseReason reason) {
  MemberRecord& rec = record(name);
  const std::uint64_t t = now();
  std::uint64_t length = tunables_.longest_pause_ms;
  // Larger exponents skip the computation and use the longest pause.
  if (rec.pauses <= 63) {
    const long double wanted = static_cast<long double>(tunables_.first_pause_ms) * std::ldexp(1.0L, rec.pauses);
    if (wanted < static_cast<long double>(tunables_.longest_pause_ms)) length = static_cast<std::uint64_t>(wanted);
  }
  rec.pause = t + length;
  if (rec.pauses < std::numeric_limits<std::uint32_t>::max()) ++rec.pauses;
  rec.failures = 0;
  rec.recent_freezes.clear();
  // Marks successes recorded before this pause as outdated: stream_report then lets their streams
  // neither end probation nor count as freezes.
  ++rec.pause_generation;
  publish(PausedEvent{std::string(name), to_unix(*rec.pause, t, sources_.unix_ms()), reason});
  return state_.current && *state_.current == name;
}

// Returns true when the failure paused the current member, which leaves the switch to the caller.
// A failure during a running pause is ignored, while one after the pause has run out pauses the
// member again at once, without waiting for failure_count.
bool AutoGroupCore::count_failure(const Members& members, const FailedAttempt& failure) {
  (void)members;
  refresh_epoch();
  if (failure.epoch != state_.epoch) return false;
  const std::uint64_t t = now();
  MemberRecord& rec = record(failure.name);
  if (!rec.pause) {
    // An attempt begun before the last counted failure belongs to the same burst. Attempts started
    // at 100 and 110 that fail at 500 and 520 count once, because 110 lies before 500.
    if (rec.last_failure && *rec.last_failure > failure.start) return false;
    if (rec.failures < std::numeric_limits<std::uint32_t>::max()) ++rec.failures;
    rec.last_failure = t;
    if (rec.failures >= tunables_.failure_count) return pause_member(failure.name, AutoPauseReason::Handshake);
    return false;
  }
  if (t >= *rec.pause) return pause_member(failure.name, AutoPauseReason::Handshake);
  return false;
}

void AutoGroupCore::count_check_failure(const Members& members, const FailedAttempt& failure) {
  if (count_failure(members, failure)) switch_away_from(members, failure.name);
}

// Counts failures that were held back until another member worked, which shows that the failed
// members were at fault. The member that worked is skipped, and it becomes current if one of these
// failures paused the current member.
void AutoGroupCore::count_set_aside(const Members& members, const std::vector<FailedAttempt>& set_aside,
                                    std::string_view worked) {
  refresh_epoch();
  for (const FailedAttempt& f : set_aside) {
    if (f.name == worked || f.epoch != state_.epoch) continue;
    kLog.debug("{}: member {} failed on a network that worked: counted", key_, member_text(members, f.name));
    if (count_failure(members, f) && !paused_now(worked, now())) {
      switch_current(std::string(worked), AutoSwitchReason::Paused);
    }
  }
}

void AutoGroupCore::add_delay(std::string_view name, std::uint32_t delay) {
  MemberStats& s = record(name).stats;
  push_ring(s.delays, delay);
  s.delay_ms = smooth(s.delay_ms, static_cast<double>(delay));
  s.delay_at = now();
}

// Records a connection that worked. A running pause is not cut short, and its success is returned
// as CountedWhilePaused; a pause that has run out is lifted. The pauses count stays, so a member
// that fails again soon gets a longer pause until stream_report sees enough data through it.
SuccessResult AutoGroupCore::record_success(const Members& members, std::string_view name, std::uint64_t epoch,
                                            std::optional<std::uint32_t> delay_ms) {
  refresh_epoch();
  if (epoch != state_.epoch) return {};
  const std::uint64_t t = now();
  state_.no_live_reported = false;
  MemberRecord& rec = record(name);
  bool became_slow = false;
  if (delay_ms) {
    // Slowness is compared before and after the new delay, so a switch is considered only at the
    // moment the member turns slow.
    const bool was_slow = is_slow(rec.stats, t);
    add_delay(name, *delay_ms);
    became_slow = !was_slow && is_slow(rec.stats, t);
  }
  // The generation travels with the result, letting stream_report tell whether the member was
  // paused after this success.
  SuccessResult out{SuccessOutcome::CountedWhilePaused, rec.pause_generation};
  if (!rec.pause || t >= *rec.pause) {
    const bool ran_out = rec.pause.has_value();
    rec.failures = 0;
    rec.pause.reset();
    out.outcome = SuccessOutcome::Counted;
    if (ran_out) publish(ResumedEvent{std::string(name)});
  }
  // Comes after the pause is settled, since the ranking inside depends on it.
  if (became_slow) switch_if_degraded(members, name);
  return out;
}

// Adds the delay of a check without touching failures or the pause, which are left to the other
// record calls.
void AutoGroupCore::record_check_ping(const Members& members, std::string_view name, std::uint64_t epoch,
                                      std::uint64_t delay_ms) {
  refresh_epoch();
  if (epoch != state_.epoch) return;
  const std::uint64_t t = now();
  const bool was_slow = is_slow(record(name).stats, t);
  add_delay(name,
            static_cast<std::uint32_t>(std::min<std::uint64_t>(delay_ms, std::numeric_limits<std::uint32_t>::max())));
  if (!was_slow && is_slow(record(name).stats, t)) switch_if_degraded(members, name);
}

// Chooses the next member after a failed one, preferring a different server. The index last must
// be valid in members even when the list of untried members turns out empty or shares its server.
// With paused_current set, a choice that is not in a running pause also becomes current.
std::optional<std::size_t> AutoGroupCore::next_member(const Members& members, bool udp_only,
                                                      const std::set<std::size_t>& tried, std::size_t last,
                                                      int last_class, bool paused_current) {
  refresh_epoch();
  const std::uint64_t t = now();
  const auto ranked = rank(members, udp_only, t);
  // Coarser than Candidate.rank: slow and healthy members share tier 0, so a slow member on
  // another server can be chosen before a healthy one on the failed server.
  auto tier = [](const Candidate& c) {
    if (c.pause_class == 1) return 3;
    if (c.pause_class == 2) return 2;
    return c.degraded ? 1 : 0;
  };
  std::vector<const Candidate*> left;
  for (const Candidate& c : ranked) {
    if (!tried.contains(c.index)) left.push_back(&c);
  }
  if (left.empty()) return std::nullopt;
  const int best = tier(**std::min_element(
      left.begin(), left.end(), [&](const Candidate* a, const Candidate* b) { return tier(*a) < tier(*b); }));
  std::erase_if(left, [&](const Candidate* c) { return tier(*c) != best; });

  // The failed member's labels, as ranking would give them.
  const std::string last_server = server_label(members[last], find(members[last].name));
  const std::string last_typed = fmt::format("{}/{}", stream::outbound_type_text(members[last].type), last_server);

  const Candidate* chosen = nullptr;
  for (const Candidate* c : left) {
    if (c->server_label != last_server && c->type_server_label != last_typed) {
      chosen = c;
      break;
    }
  }
  if (!chosen) {
    for (const Candidate* c : left) {
      // After a class 1 failure the same server is acceptable under another outbound type; after
      // other failures the server itself must differ.
      if (last_class == 1 ? c->type_server_label != last_typed : c->server_label != last_server) {
        chosen = c;
        break;
      }
    }
  }
  // Nothing differs enough, so the best-ranked untried member is used.
  if (!chosen) chosen = left.front();
  if (paused_current && chosen->pause_class != 1) {
    switch_current(members[chosen->index].name, AutoSwitchReason::Paused);
  }
  return chosen->index;
}

// Returns true when each allowed member that fits the request is in a running pause. NoLive is
// published once, and again only after a success, a new epoch or a change of the allow list clears
// the flag. A member whose pause has run out still counts as a chance.
bool AutoGroupCore::give_up(const Members& members, bool udp_only) {
  refresh_epoch();
  if (network_down()) {
    kLog.debug("{}: every attempt failed while the device has no network, no NoLive (network-down guard)", key_);
    return false;
  }
  const std::uint64_t t = now();
  for (const MemberInfo& m : members) {
    if (allowed(m.name) && (!udp_only || m.udp) && !paused_now(m.name, t)) return false;
  }
  if (!state_.no_live_reported) {
    state_.no_live_reported = true;
    publish(NoLiveEvent{});
  }
  return true;
}

// Returns true when this freeze paused the member. Repeated freezes to one destination hold a
// single entry, so it takes freeze_count different destinations within freeze_window_ms. If an
// earlier pause has already run out, one freeze is enough.
bool AutoGroupCore::record_freeze(std::string_view name, std::string_view destination) {
  MemberRecord& rec = record(name);
  const std::uint64_t t = now();
  if (rec.pause) {
    if (t < *rec.pause) return false;
    pause_member(name, AutoPauseReason::Freeze);
    // Probation outlasts the pause, so the member comes back ranked below healthy and slow ones
    // until it has carried enough data.
    rec.probation = true;
    return true;
  }
  std::erase_if(rec.recent_freezes, [&](const auto& e) {
    return e.second == destination || (t > e.first && t - e.first > tunables_.freeze_window_ms);
  });
  rec.recent_freezes.emplace_back(t, std::string(destination));
  if (rec.recent_freezes.size() < tunables_.freeze_count) return false;
  pause_member(name, AutoPauseReason::Freeze);
  rec.probation = true;
  return true;
}

// Judges a finished stream against the member that carried it. Resets, streams whose success was
// not counted and streams from another epoch are left out.
void AutoGroupCore::stream_report(const Members& members, const StreamReport& r, const StreamContext& ctx) {
  refresh_epoch();
  const StreamKind kind = stream_kind(r, tunables_);
  if (kind == StreamKind::Reset || ctx.success.outcome == SuccessOutcome::NotCounted || ctx.epoch != state_.epoch) {
    return;
  }
  const std::uint64_t t = now();
  MemberRecord& rec = record(ctx.name);
  const std::string text = member_text(members, ctx.name);
  switch (kind) {
    case StreamKind::Normal: {
      // Data clears suspicion and probation only if the member was not paused at or since the
      // stream's success.
      if (ctx.success.outcome == SuccessOutcome::Counted && rec.pause_generation == ctx.success.pause_generation &&
          r.bytes_in > 0) {
        rec.carried_data = true;
        if (r.bytes_in > tunables_.probation_bytes) {
          rec.probation = false;
          rec.pauses = 0;
        }
      }
      if (r.bytes_in >= kSpeedSampleBytes && r.first_data && r.last_data && *r.last_data > *r.first_data) {
        const bool was_slow = is_slow(rec.stats, t);
        // Bytes over milliseconds times 8000 is bits per second: 1048576 bytes in 1000 ms gives
        // 8388608.
        const double sample = static_cast<double>(r.bytes_in) * 8000.0 /
                              static_cast<double>(*r.last_data - *r.first_data);
        MemberStats& s = rec.stats;
        // Compared with the earlier speeds before this one joins them. With samples of 80 and 100
        // Mbit/s the median is 90, so a download below 9 Mbit/s is a slow event.
        if (s.speeds.size() >= 2 && sample < median(std::vector<double>(s.speeds.begin(), s.speeds.end())) / 10.0) {
          std::erase_if(s.slow_events, [&](const auto& e) {
            // Dropping the older entry for this destination keeps one slow site from making the
            // member slow by itself.
            return e.second == ctx.destination || (t > e.first && t - e.first > kSlowWindowMs);
          });
          push_ring(s.slow_events, {t, ctx.destination});
        }
        push_ring(s.speeds, sample);
        s.speed_bps = smooth(s.speed_bps, sample);
        s.speed_at = t;
        if (!was_slow && is_slow(s, t)) switch_if_degraded(members, ctx.name);
      }
      return;
    }
    case StreamKind::Froze: {
      if (network_down()) {
        kLog.debug(
            "{}: a stream through member {} went silent while the device has no network, not counted "
            "(network-down guard)",
            key_, text);
        return;
      }
      if (r.slept_ms >= 2000) {
        kLog.debug(
            "{}: a stream through member {} went silent while the device slept {} ms, not counted "
            "(suspend guard)",
            key_, text, r.slept_ms);
        return;
      }
      // Turns the write's offset into a clock time so that it can be compared with
      // member_data_back_at. last_write is set here, since stream_kind returns Normal without it.
      const std::uint64_t write_at = r.opened_at + *r.last_write;
      const bool back_meanwhile = r.member_data_back_at > write_at;
      // If other streams got data through the member after this write, a stream that received
      // nothing points to its destination. A stream that had received some bytes is still counted.
      if (r.bytes_in == 0 && back_meanwhile) {
        kLog.debug("{}: member {} brought data back on other streams meanwhile: a silent destination, not counted",
                   key_, text);
        return;
      }
      // The generation is tested first, so a stream older than the latest pause does not reach
      // record_freeze.
      const bool paused = rec.pause_generation == ctx.success.pause_generation &&
                          record_freeze(ctx.name, ctx.destination);
      kLog.debug("{}: a stream through member {} froze ({} ms open, {} bytes in), counted", key_, text, r.open_ms,
                 r.bytes_in);
      if (paused) {
        kLog.warn(
            "{}: member {} paused for freezes: the last stream was silent {} ms after the client's write, {} "
            "bytes in, data back through the member meanwhile: {}",
            key_, text, r.open_ms - *r.last_write, r.bytes_in, back_meanwhile ? "yes" : "no");
        if (state_.current && *state_.current == ctx.name) switch_away_from(members, ctx.name);
      }
      return;
    }
    case StreamKind::IdleClose:
      kLog.debug("{}: a stream through member {} stayed silent until the relay's idle close, not counted (idle guard)",
                 key_, text);
      return;
    case StreamKind::Reset:
      return;
  }
}

// Feeds a cut check into the same freeze count as real streams, but without a success or
// generation to compare. Returns true when the member was paused by it.
bool AutoGroupCore::download_check(const Members& members, std::string_view name, std::string_view destination) {
  refresh_epoch();
  const std::string text = member_text(members, name);
  if (network_down()) {
    kLog.debug(
        "{}: a download check through member {} was cut while the device has no network, not counted "
        "(network-down guard)",
        key_, text);
    return false;
  }
  const bool paused = record_freeze(name, destination);
  kLog.debug("{}: a download check through member {} was cut, counted", key_, text);
  if (!paused) return false;
  kLog.warn("{}: member {} paused for freezes: download checks were cut", key_, text);
  if (state_.current && *state_.current == name) switch_away_from(members, name);
  return true;
}

void AutoGroupCore::check_finished(std::string_view name) {
  MemberRecord& rec = record(name);
  rec.last_check = now();
  // Cleared so that a member paused again gets its next check.
  rec.check_started = false;
}

// Takes the manager's liveness results, where entries[i] belongs to members[i]. An entry whose
// test count changed also counts as use of the member, which restarts its idle time.
void AutoGroupCore::apply_liveness(const Members& members, const std::vector<proxy_manager::LivenessEntry>& entries) {
  refresh_epoch();
  const std::uint64_t t = now();
  state_.last_refresh = t;
  std::vector<int> verdict(members.size(), 0);  // 1 alive, -1 dead, 0 undecided
  bool any_alive = false;
  bool any_dead = false;
  for (std::size_t i = 0; i < members.size() && i < entries.size(); ++i) {
    if (!entries[i]) continue;
    MemberRecord& rec = record(members[i].name);
    if (rec.manager_tests != entries[i]->tests) {
      rec.manager_tests = entries[i]->tests;
      rec.last_used = t;
      rec.released = false;
    }
    // Results from another epoch leave the member undecided.
    if (entries[i]->epoch && *entries[i]->epoch == state_.epoch) {
      verdict[i] = entries[i]->alive ? 1 : -1;
      any_alive |= entries[i]->alive;
      any_dead |= !entries[i]->alive;
    }
  }
  // Suspicion needs both living and dead members in one epoch. If all three of three members are
  // dead, none is marked, as the cause may be shared; with one alive, the two dead ones become
  // suspect.
  const bool mixed = any_alive && any_dead;
  for (std::size_t i = 0; i < members.size(); ++i) {
    auto it = state_.records.find(members[i].name);
    // Written for existing records even when false, so an earlier suspicion ends with the next
    // refresh that does not confirm it.
    if (it != state_.records.end()) it->second.suspect = mixed && verdict[i] == -1;
    else if (mixed && verdict[i] == -1) record(members[i].name).suspect = true;
  }
}

// Lists each host once, even when several members share it, and skips members whose address is at
// most kResolvedFreshMs old.
std::vector<std::string> AutoGroupCore::hosts_to_resolve(const Members& members) const {
  const std::uint64_t t = now();
  std::vector<std::string> out;
  for (const MemberInfo& m : members) {
    if (!m.server_host || std::find(out.begin(), out.end(), *m.server_host) != out.end()) continue;
    const MemberRecord* rec = find(m.name);
    const bool fresh = rec && rec->stats.resolved && rec->stats.resolved_at &&
                       t - std::min(t, *rec->stats.resolved_at) <= kResolvedFreshMs;
    if (!fresh) out.push_back(*m.server_host);
  }
  return out;
}

// The time passed in must be on the same clock as now(), since hosts_to_resolve subtracts the two.
// The address goes to every listed member with that host and changes the server label used in
// ranking.
void AutoGroupCore::store_resolved(const Members& members,
                                   const std::map<std::string, std::string, std::less<>>& addresses, std::uint64_t at) {
  for (const MemberInfo& m : members) {
    if (!m.server_host) continue;
    const auto it = addresses.find(*m.server_host);
    if (it == addresses.end()) continue;
    MemberStats& s = record(m.name).stats;
    s.resolved = it->second;
    s.resolved_at = at;
  }
}

// Returns indexes into the stored member list, for members idle at least kIdleReleaseMs with no
// open connection. The current member is exempt. The released flag keeps a member from being
// listed again until it is used or the flag is cleared.
std::vector<std::size_t> AutoGroupCore::idle_release() {
  const std::uint64_t t = now();
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < state_.members.size(); ++i) {
    const std::string& name = state_.members[i].name;
    if (state_.current && *state_.current == name) continue;
    MemberRecord& rec = record(name);
    const std::uint64_t since = rec.last_used.value_or(state_.first_use_at);
    const std::uint64_t idle = t > since ? t - since : 0;
    if (idle < kIdleReleaseMs || rec.open_connections > 0 || rec.released) continue;
    rec.released = true;
    kLog.debug("{}: member #{} idle for {} s, it lets go of its server", key_, i, idle / 1000);
    out.push_back(i);
  }
  return out;
}

// Lets a release be confirmed later: a new connection or becoming current since idle_release turns
// the answer to false.
bool AutoGroupCore::still_released(std::string_view name) const {
  const MemberRecord* rec = find(name);
  if (state_.current && *state_.current == name) return false;
  return rec && rec->released && rec->open_connections == 0;
}

void AutoGroupCore::clear_released(std::string_view name) { record(name).released = false; }

// Logs name a member by its position in the list rather than by its name; "#?" stands for one not
// in the list.
std::string AutoGroupCore::member_text(const Members& members, std::string_view name) const {
  const auto i = index_of(members, name);
  return i ? fmt::format("#{}", *i) : std::string("#?");
}

nlohmann::ordered_json AutoGroupCore::snapshot(const Members& members) const {
  // Both clocks are read once, so the converted times of all members agree with each other.
  const std::uint64_t t = now();
  const std::uint64_t unix_now = sources_.unix_ms();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const MemberInfo& m : members) {
    nlohmann::ordered_json item;
    const MemberState state = member_state(m.name, t);
    item["name"] = m.name;
    item["state"] = member_state_text(state);
    // Set to null first so that each item has the same keys in the same order, even for a member
    // without a record.
    item["paused_until_ms"] = nullptr;
    item["ping_ms"] = nullptr;
    item["ping_at_ms"] = nullptr;
    item["speed_bps"] = nullptr;
    item["speed_at_ms"] = nullptr;
    if (const MemberRecord* rec = find(m.name)) {
      // The Paused state is given only when the record holds a pause, so the dereference has a
      // value.
      if (state == MemberState::Paused) item["paused_until_ms"] = to_unix(*rec->pause, t, unix_now);
      const MemberStats& s = rec->stats;
      if (s.delay_ms) {
        const double r = std::round(*s.delay_ms);  // halves away from zero
        item["ping_ms"] = static_cast<std::uint32_t>(std::clamp(r, 0.0, 4294967295.0));
      }
      if (s.delay_at) item["ping_at_ms"] = to_unix(*s.delay_at, t, unix_now);
      if (s.speed_bps) {
        const double r = std::round(*s.speed_bps);
        // As a double this literal rounds to 2^64, one past the largest 64-bit value, so the test
        // below must include equality before the cast.
        constexpr double kTop = 18446744073709551615.0;
        item["speed_bps"] = r >= kTop ? std::numeric_limits<std::uint64_t>::max()
                                      : static_cast<std::uint64_t>(std::max(r, 0.0));
      }
      if (s.speed_at) item["speed_at_ms"] = to_unix(*s.speed_at, t, unix_now);
    }
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json out;
  out["key"] = key_;
  out["current"] = state_.current ? nlohmann::ordered_json(*state_.current) : nlohmann::ordered_json(nullptr);
  out["members"] = std::move(list);
  return out;
}

}  // namespace vexo::engine::proxy::group::vexo_auto
