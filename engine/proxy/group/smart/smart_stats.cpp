/*
 * Turns connection outcomes and session byte counts into the numbers that rank proxy members.
 * Outcomes enter through record_attempt, which updates a member's penalty and bounded histories;
 * success_rate, delay_score, deviation and trend read those histories without changing them.
 * Traffic takes a second path: after register_session, add_bytes and note_connection feed the maps
 * that pattern() condenses, and choose_weights turns the result into the weights that member_score
 * applies. The caller has to run upkeep repeatedly, because stale records and sessions are removed
 * only there.
 */
#include "engine/proxy/group/smart/smart_stats.hpp"

#include <algorithm>
#include <cmath>

#include "base/encoding/text.hpp"

namespace vexo::engine::proxy::group::smart {

namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr double kNoDelay = 9999;

// Yields 0 when the wall clock was set back. A plain unsigned subtraction would wrap to a huge
// age, and upkeep would discard fresh records.
std::uint64_t age_secs(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

double secs_between(steady_clock::time_point from, steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Matches substrings anywhere in the name and is case-sensitive, so the words must be lower case
// to fit the lowered site that category_scores passes.
bool contains_any(std::string_view site, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return site.find(w) != std::string_view::npos; });
}

// Both bounds are exclusive: a value equal to lo or hi does not count.
bool between(double v, double lo, double hi) { return v > lo && v < hi; }

template <class T>
void push_bounded(std::deque<T>& queue, T value, std::size_t limit) {
  // The limit must be at least 1, since 0 would pop from an empty deque. One entry goes per push,
  // so a longer queue loaded from saved data keeps its length instead of shrinking to the limit.
  if (queue.size() >= limit) queue.pop_front();
  queue.push_back(std::move(value));
}

// Failures add an outcome but no delay, so the two histories can differ in length and an index in
// one says nothing about the same index in the other.
void note_outcome(SiteStats& stats, double delay_ms, bool success, std::uint64_t now) {
  if (success) push_bounded(stats.delay_history, delay_ms, kHistoryLength);
  push_bounded(stats.success_history, success, kHistoryLength);
  stats.last_attempt_secs = now;
}

// The arguments are positional and share one type, so a swapped pair compiles silently. Here each
// field is set, which leaves no default to apply.
TuningWeights weights(double delay, double loss, double rtt, double alive) { return {delay, loss, rtt, alive}; }

}  // namespace

Now system_now() {
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<seconds>(wall).count();
  // A clock before the epoch gives a negative count, which would become an enormous value if cast
  // to unsigned.
  return Now{steady_clock::now(), secs > 0 ? static_cast<std::uint64_t>(secs) : 0};
}

std::string_view trend_text(Trend trend) {
  switch (trend) {
    case Trend::Improving:
      return "improving";
    case Trend::Degrading:
      return "degrading";
    // Leaves the switch for the shared return, which also covers a value outside the enumerators.
    case Trend::Stable:
      break;
  }
  return "stable";
}

double success_rate(const SiteStats& stats) {
  // Avoids 0/0. Through the factor in delay_score, a record with delays but no outcomes counts as
  // if each attempt had failed.
  if (stats.success_history.empty()) return 0;
  const auto ok = std::ranges::count(stats.success_history, true);
  return static_cast<double>(ok) / static_cast<double>(stats.success_history.size());
}

double delay_score(const SiteStats& stats, std::uint64_t now_secs) {
  if (stats.delay_history.empty()) return kNoDelay;
  const double age = static_cast<double>(age_secs(now_secs, stats.last_attempt_secs));
  const double age_weight = std::exp(-0.1 * age);
  double sum_w = 0, sum_wd = 0;
  for (double d : stats.delay_history) {
    // Longer delays lose weight exponentially, so one slow outlier moves the mean little: 100 and
    // 2000 ms weigh about 0.905 and 0.135 at age 0, giving about 347 rather than 1050.
    const double w = std::exp(-0.001 * d) * age_weight;
    sum_w += w;
    sum_wd += w * d;
  }
  // The exponentials can underflow to 0 for extreme delays or ages, and the division would then
  // give NaN.
  const double mean = sum_w > 0 ? sum_wd / sum_w : kNoDelay;
  // The factor runs from 1 with only successes to 2 with only failures, so a mean of 100 ms at a
  // 50% success rate scores 150.
  return (2 - success_rate(stats)) * mean;
}

double deviation(const SiteStats& stats) {
  const auto& d = stats.delay_history;
  if (d.empty()) return 0;
  const double n = static_cast<double>(d.size());
  double mean = 0;
  for (double v : d) mean += v;
  mean /= n;
  double var = 0;
  for (double v : d) var += (v - mean) * (v - mean);
  // Divides by n rather than n - 1, so a single delay gives 0. For 100, 120 and 140 the squares
  // sum to 800, and sqrt(800 / 3) is about 16.33.
  return std::sqrt(var / n);
}

Trend trend(const SiteStats& stats) {
  const auto& d = stats.delay_history;
  // Two points always lie on a line and would report a trend from one change. The limit also keeps
  // den above 0.
  if (d.size() < 3) return Trend::Stable;
  const double n = static_cast<double>(d.size());
  const double mean_i = (n - 1) / 2;
  double mean_d = 0;
  for (double v : d) mean_d += v;
  mean_d /= n;
  double num = 0, den = 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    // The x axis is the position in the history, not time, so the slope is in milliseconds per
    // recorded success. For 100, 120, 140: num = 20 + 0 + 20 = 40, den = 2, slope 20, which is
    // degrading.
    const double di = static_cast<double>(i) - mean_i;
    num += di * (d[i] - mean_d);
    den += di * di;
  }
  const double slope = num / den;
  if (slope < -0.5) return Trend::Improving;
  if (slope > 0.5) return Trend::Degrading;
  return Trend::Stable;
}

std::string_view category_name(TrafficCategory category) {
  // Indexed by the enumerator's value without a bounds check, so the order has to follow
  // TrafficCategory.
  static constexpr std::array<std::string_view, kCategoryCount> kNames = {
      "WebBrowsing", "VideoStreaming", "FileDownload", "FileUpload", "Gaming", "VoiceCall", "VideoCall", "Messaging"};
  return kNames[static_cast<std::size_t>(category)];
}

std::array<double, kCategoryCount> category_scores(const TrafficPattern& p, std::string_view site_text,
                                                   std::uint16_t port) {
  // The word lists below are lower case, so the host has to be lowered before it is compared.
  const std::string site = encoding::ascii_lower(site_text);
  const double total = static_cast<double>(p.total());
  const double sent = static_cast<double>(p.sent);
  const double received = static_cast<double>(p.received);
  const double share_received = total > 0 ? received / total : 0;
  const double share_sent = total > 0 ? sent / total : 0;
  // With nothing received the ratio is infinite and fails both between() tests below, so a one-way
  // upload earns no call points. It also avoids NaN for 0/0.
  const double sent_per_received = p.received > 0 ? sent / received : INFINITY;
  const double t = p.throughput;
  const double dur = p.duration_secs;
  // The indices are TrafficCategory values; best_category casts them back. Points simply add up
  // and are not capped, so a score can exceed 1.
  std::array<double, kCategoryCount> s{};

  auto& web = s[0];
  if (port == 443 || port == 80) web += 0.4;
  if (contains_any(site, {"www", "com", "org", "net"}) || site.ends_with(".io")) web += 0.1;
  if (between(share_received, 0.65, 0.93)) web += 0.3;
  if (between(t, 50'000, 8'000'000)) web += 0.2;
  if (dur < 1800) web += 0.1;

  auto& video = s[1];
  if (contains_any(site, {"youtube", "netflix", "twitch", "video", "stream", "hls"})) video += 0.2;
  if (share_received > 0.88) video += 0.3;
  // The steps exclude each other and only the highest one reached counts: 1800 s exactly earns
  // 0.25, not 0.3.
  if (dur > 1800) video += 0.3;
  else if (dur > 300) video += 0.25;
  else if (dur > 60) video += 0.1;
  if (between(t, 500'000, 100'000'000)) video += 0.25;
  // A peak below four times the average means a steady flow. Both values must be positive first,
  // which also guards the division.
  if (t > 0 && p.peak_bandwidth > 0 && p.peak_bandwidth / t < 4) video += 0.15;

  auto& down = s[2];
  if (contains_any(site, {"cdn", "download", "files", "github", "releases"})) down += 0.2;
  if (share_received > 0.94) down += 0.4;
  if (t > 5'000'000) down += 0.3;
  if (p.received > 100'000'000) down += 0.3;
  else if (p.received >= 10'000'000) down += 0.2;

  auto& up = s[3];
  if (contains_any(site, {"upload", "cloud", "drive", "storage", "backup"})) up += 0.2;
  if (share_sent > 0.75) up += 0.4;
  if (t > 2'000'000) up += 0.3;
  if (p.sent > 20'000'000) up += 0.3;

  auto& game = s[4];
  if (contains_any(site, {"game", "steam", "riot", "blizzard", "xbox", "playstation"})) game += 0.3;
  if ((port >= 27000 && port <= 28000) || (port >= 3478 && port <= 3480) || (port >= 7777 && port <= 7784)) {
    game += 0.2;
  }
  if (p.connection_rate > 20) game += 0.3;
  if (p.bidirectional && t < 1'000'000) game += 0.3;
  if (dur >= 601) game += 0.2;

  auto& voice = s[5];
  if (contains_any(site, {"skype", "zoom", "teams", "discord", "webex", "voip"})) voice += 0.3;
  if (between(sent_per_received, 0.4, 2.5)) voice += 0.4;
  if (between(t, 16'000, 320'000)) voice += 0.3;
  // A call longer than an hour earns less than one lasting between a minute and an hour.
  if (dur > 3600) voice += 0.2;
  else if (dur >= 60) voice += 0.3;

  auto& vcall = s[6];
  if (contains_any(site, {"zoom", "teams", "meet", "webex", "facetime", "hangouts"})) vcall += 0.3;
  if (between(sent_per_received, 0.2, 5)) vcall += 0.3;
  if (between(t, 200'000, 15'000'000)) vcall += 0.4;
  if (dur >= 121) vcall += 0.3;

  auto& msg = s[7];
  if (contains_any(site, {"whatsapp", "telegram", "signal", "messenger", "slack", "discord"})) msg += 0.3;
  if (t < 100'000) msg += 0.4;
  if (p.bidirectional && p.total() < 5'000'000) msg += 0.3;
  if (dur >= 301) msg += 0.3;
  return s;
}

TuningWeights category_weights(TrafficCategory category) {
  switch (category) {
    case TrafficCategory::WebBrowsing:
      return weights(0.6, 2000, 0.5, 6000);
    case TrafficCategory::VideoStreaming:
      return weights(0.5, 4000, 0.4, 10000);
    case TrafficCategory::FileDownload:
      return weights(1.5, 500, 1.0, 3000);
    case TrafficCategory::FileUpload:
      return weights(1.2, 800, 0.8, 4000);
    case TrafficCategory::Gaming:
      return weights(0.1, 8000, 0.1, 20000);
    case TrafficCategory::VoiceCall:
      return weights(0.2, 6000, 0.2, 15000);
    case TrafficCategory::VideoCall:
      return weights(0.4, 5000, 0.3, 12000);
    case TrafficCategory::Messaging:
      return weights(0.8, 1500, 0.4, 5000);
  }
  // Reached only by a value outside the enumerators; the unset fields then take their defaults.
  return {};
}

TuningWeights port_weights(bool udp, std::uint16_t port) {
  // Tested before the port, so UDP on 443 takes these weights and not the web ones.
  if (udp) return weights(0.3, 3000, 0.3, 15000);
  switch (port) {
    case 21:
    case 22:
    case 115:
    case 989:
    case 990:
      return weights(1.2, 1000, 1.2, 5000);
    case 80:
    case 443:
      return weights(0.7, 2000, 0.7, 8000);
    default:
      return {};
  }
}

std::pair<TrafficCategory, double> best_category(const std::array<double, kCategoryCount>& scores) {
  static constexpr std::array<std::size_t, kCategoryCount> kOrder = {1, 2, 3, 4, 5, 6, 0, 7};
  std::size_t best = kOrder[0];
  for (std::size_t i : kOrder) {
    // With >= a later equal score replaces an earlier one, so changing it to > would reverse the
    // order of ties. The first pass compares kOrder[0] with itself.
    if (scores[i] >= scores[best]) best = i;
  }
  return {static_cast<TrafficCategory>(best), scores[best]};
}

TuningWeights choose_weights(const std::optional<TrafficPattern>& pattern, std::string_view site, bool udp,
                             std::uint16_t port, std::optional<std::pair<TrafficCategory, double>>* category) {
  // Returns before touching `category`, so a caller that reuses the variable still sees the value
  // of an earlier call.
  if (!pattern || pattern->total() <= 1023) return port_weights(udp, port);
  const auto best = best_category(category_scores(*pattern, site, port));
  // Set before the 0.6 test, so a category can be reported even though the port weights are used.
  if (category != nullptr) *category = best;
  if (best.second <= 0.6) return port_weights(udp, port);
  auto w = category_weights(best.first);
  const auto total = pattern->total();
  // Raises the delay weight in steps by total bytes: 200 MB falls in the third step, so a
  // download's 1.5 becomes 1.5 x 1.5 = 2.25.
  const double bulk = total <= 1'000'000 ? 1.0 : total <= 100'000'000 ? 1.2 : total <= 1'000'000'000 ? 1.5 : 2.0;
  w.delay = w.delay_or_default() * bulk;
  return w;
}

double member_score(const MemberMetrics& m, const TuningWeights& w, double bandwidth_weight) {
  // Sums costs, so slower, lossier or failing members score higher. The delay weight applies to
  // the average of the site and IP terms; m.delay itself counts only with a positive bandwidth
  // weight. Untested defaults give 9999 + 1000 + 9999 = 20998.
  double score = m.penalty + (m.alive ? 0 : w.alive_penalty_or_default()) + w.rtt_or_default() * m.rtt +
                 w.loss_or_default() * m.loss + w.delay_or_default() * (m.site_term + m.ip_term) / 2 + m.stability;
  if (bandwidth_weight > 0) score += 0.1 * bandwidth_weight * m.delay;
  return score;
}

// ---------------------------------------------------------------- SmartState

void SmartState::record_attempt(const std::string& member, const std::string& site,
                                const std::optional<std::string>& ip, double delay_ms, bool success, const Now& now) {
  auto& penalty = data_.penalty[member];
  // Two failures from 0 give 2, then 6; a success after that leaves 1.2. A first success still
  // creates an entry with value 0, which upkeep removes.
  penalty.value = success ? penalty.value * 0.2 : (penalty.value + 1) * 2;
  penalty.last_update_secs = now.unix_secs;
  auto& records = data_.site_stats[member];
  note_outcome(records[site], delay_ms, success, now.unix_secs);
  // An IP destination is its own site: one attempt, one entry.
  if (ip && *ip != site) note_outcome(records[*ip], delay_ms, success, now.unix_secs);
}

void SmartState::upkeep(const Now& now) {
  for (auto member = data_.site_stats.begin(); member != data_.site_stats.end();) {
    std::erase_if(member->second, [&](const auto& entry) {
      return age_secs(now.unix_secs, entry.second.last_attempt_secs) > kRecordLifetimeSecs;
    });
    // Drops a member whose last record has gone. Both branches yield the next valid iterator, as
    // the erased one may not be advanced.
    member = member->second.empty() ? data_.site_stats.erase(member) : std::next(member);
  }

  std::erase_if(session_starts_,
                [&](const auto& entry) { return now.mono - entry.second >= seconds(kRecordLifetimeSecs); });
  // The session start decides for the other three maps. Entries made for a key that was never
  // registered also go here.
  auto gone = [&](const auto& entry) { return !session_starts_.contains(entry.first); };
  std::erase_if(byte_counters_, gone);
  std::erase_if(connection_times_, gone);
  std::erase_if(bandwidth_, gone);

  for (auto it = data_.penalty.begin(); it != data_.penalty.end();) {
    auto& p = it->second;
    const auto age = age_secs(now.unix_secs, p.last_update_secs);
    if (p.value < 0.01 || age > kRecordLifetimeSecs) {
      p.value = 0;
    } else if (age > 0) {
      // Halves the value every 10 seconds: 8 after 20 s becomes 2.
      p.value *= std::exp2(-static_cast<double>(age) / 10);
    }
    // Moves the reference point to now, so the next call decays only the time since this one and
    // the result does not depend on how often upkeep runs.
    p.last_update_secs = now.unix_secs;
    it = p.value <= 0.01 ? data_.penalty.erase(it) : std::next(it);
  }
}

void SmartState::register_session(const std::string& key, const Now& now) {
  // Registering a known key restarts its clock, while try_emplace leaves its counters, connection
  // times and samples as they are.
  session_starts_.insert_or_assign(key, now.mono);
  byte_counters_.try_emplace(key);
  connection_times_.try_emplace(key);
  bandwidth_.try_emplace(key);
}

void SmartState::note_connection(const std::string& key, const Now& now) {
  auto& times = connection_times_[key];
  // Appending keeps the times oldest first, which trimming from the front relies on; callers must
  // pass times that do not go backwards.
  times.push_back(now.mono);
  while (!times.empty() && now.mono - times.front() > seconds(60)) times.pop_front();
}

void SmartState::add_bytes(const std::string& key, std::uint64_t sent, std::uint64_t received, const Now& now) {
  auto& counters = byte_counters_[key];
  counters.sent += sent;
  counters.received += received;
  auto start = session_starts_.find(key);
  // Bytes of an unregistered key are counted but give no rate, as there is no start to measure
  // from.
  if (start == session_starts_.end()) return;
  const double age = secs_between(start->second, now.mono);
  if (age > 0) {
    // The rate is this call's bytes over the session's whole age: 1000 bytes at 10 s give 100, the
    // same amount at 20 s gives 50.
    push_bounded(bandwidth_[key], {now.mono, static_cast<double>(sent + received) / age}, kBandwidthSamples);
  }
}

std::optional<TrafficPattern> SmartState::pattern(const std::string& key, const Now& now) const {
  auto start = session_starts_.find(key);
  auto counters = byte_counters_.find(key);
  if (start == session_starts_.end() || counters == byte_counters_.end()) return std::nullopt;
  TrafficPattern p;
  // A `now` earlier than the start counts as zero duration, which also makes the throughput 0.
  p.duration_secs = std::max(0.0, secs_between(start->second, now.mono));
  p.sent = counters->second.sent;
  p.received = counters->second.received;
  const double total = static_cast<double>(p.total());
  p.throughput = p.duration_secs > 0 ? total / p.duration_secs : 0;
  if (auto samples = bandwidth_.find(key); samples != bandwidth_.end()) {
    for (const auto& [at, rate] : samples->second) p.peak_bandwidth = std::max(p.peak_bandwidth, rate);
  }
  if (auto times = connection_times_.find(key); times != connection_times_.end()) {
    p.connection_rate = static_cast<double>(times->second.size()) / 60;
  }
  // The sent share must lie strictly between 10% and 90% of the bytes.
  p.bidirectional = total > 0 && between(static_cast<double>(p.sent) / total, 0.1, 0.9);
  return p;
}

const SiteStats* SmartState::record(std::string_view member, std::string_view target) const {
  // These maps have no transparent comparator, so the lookup needs a std::string. The returned
  // pointer refers into the map and dangles once upkeep erases the record.
  auto m = data_.site_stats.find(std::string(member));
  if (m == data_.site_stats.end()) return nullptr;
  auto r = m->second.find(std::string(target));
  return r == m->second.end() ? nullptr : &r->second;
}

double SmartState::penalty(std::string_view member) const {
  auto it = data_.penalty.find(std::string(member));
  return it == data_.penalty.end() ? 0 : it->second.value;
}

double SmartState::mean_success_rate(std::string_view site) const {
  double sum = 0;
  std::size_t n = 0;
  for (const auto& [member, records] : data_.site_stats) {
    if (auto r = records.find(std::string(site)); r != records.end()) {
      // Each member weighs the same, whether its record holds one outcome or ten.
      sum += success_rate(r->second);
      ++n;
    }
  }
  return n == 0 ? 0.5 : sum / static_cast<double>(n);
}

std::uint32_t SmartState::attempt_limit(std::string_view site, std::optional<std::uint32_t> max_retries) const {
  if (max_retries && *max_retries != 0) return *max_retries;
  // Success rates of 1, 0.5 and 0 give 3, 4.5 and 6; std::round takes 4.5 away from zero, so an
  // unknown site gets 5.
  const double adaptive = std::round((2 - mean_success_rate(site)) * 3);
  return static_cast<std::uint32_t>(std::clamp(adaptive, 2.0, 6.0));
}

}  // namespace vexo::engine::proxy::group::smart
