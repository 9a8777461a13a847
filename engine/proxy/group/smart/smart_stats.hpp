#pragma once
// What a smart group learns from its own connection attempts: a penalty
// per member that rises on failures and fades with time, the latest
// delays and outcomes per member and destination, and a short-lived
// traffic analysis per session. No I/O and no clock of its own: every
// operation is given the time, so the rules are tested without waiting.
// Not locked: the group holds its mutex around each call.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vexo::engine::proxy::group::smart {

// One reading of both clocks: the monotonic one for sessions, the wall
// clock (whole seconds since the Unix epoch, 0 before it) for what is
// saved.
struct Now {
  std::chrono::steady_clock::time_point mono;
  std::uint64_t unix_secs = 0;
};
Now system_now();

inline constexpr std::size_t kHistoryLength = 10;
inline constexpr std::size_t kBandwidthSamples = 10;
inline constexpr std::uint64_t kRecordLifetimeSecs = 300;

struct ProxyPenalty {
  double value = 0;
  std::uint64_t last_update_secs = 0;
  bool operator==(const ProxyPenalty&) const = default;
};

// One member's record for one destination (a site or an IP text).
struct SiteStats {
  std::deque<double> delay_history;  // milliseconds, successes only, oldest first
  std::deque<bool> success_history;
  std::uint64_t last_attempt_secs = 0;
  bool operator==(const SiteStats&) const = default;
};

// The saved part: member name -> penalty, member name -> target -> record.
struct SmartStateData {
  std::map<std::string, ProxyPenalty> penalty;
  std::map<std::string, std::map<std::string, SiteStats>> site_stats;
  bool operator==(const SmartStateData&) const = default;
};

enum class Trend : std::uint8_t { Stable, Improving, Degrading };
// "stable", "improving", "degrading".
std::string_view trend_text(Trend trend);

// Share of successes; 0 without outcomes.
double success_rate(const SiteStats& stats);
// (2 - success rate) x the mean of the delays weighted towards short and
// recent ones; 9999 without delays.
double delay_score(const SiteStats& stats, std::uint64_t now_secs);
// Population standard deviation of the delays; 0 without any.
double deviation(const SiteStats& stats);
// Slope of the least-squares line through the delays, oldest first.
Trend trend(const SiteStats& stats);

enum class TrafficCategory : std::uint8_t {
  WebBrowsing = 0,
  VideoStreaming = 1,
  FileDownload = 2,
  FileUpload = 3,
  Gaming = 4,
  VoiceCall = 5,
  VideoCall = 6,
  Messaging = 7,
};
inline constexpr std::size_t kCategoryCount = 8;
std::string_view category_name(TrafficCategory category);

struct TrafficPattern {
  double duration_secs = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  double throughput = 0;       // bytes per second over the duration
  double peak_bandwidth = 0;   // the largest sample
  double connection_rate = 0;  // connections in the last minute / 60
  bool bidirectional = false;
  std::uint64_t total() const { return sent + received; }
};

// One score per category, in category order. `site` is the destination
// host, `port` its port.
std::array<double, kCategoryCount> category_scores(const TrafficPattern& pattern, std::string_view site,
                                                   std::uint16_t port);

// Delay, loss, round-trip weight and alive penalty; unset ones take
// 1.0, 1000, 1.0 and 5000.
struct TuningWeights {
  std::optional<double> delay, loss, rtt, alive_penalty;
  double delay_or_default() const { return delay.value_or(1.0); }
  double loss_or_default() const { return loss.value_or(1000); }
  double rtt_or_default() const { return rtt.value_or(1.0); }
  double alive_penalty_or_default() const { return alive_penalty.value_or(5000); }
};
TuningWeights category_weights(TrafficCategory category);
// By the kind of connection: UDP, the file-transfer ports, the web ports,
// else the defaults.
TuningWeights port_weights(bool udp, std::uint16_t port);

// The best category and its score; on equal scores the one scored later in
// the order 1, 2, 3, 4, 5, 6, 0, 7 wins.
std::pair<TrafficCategory, double> best_category(const std::array<double, kCategoryCount>& scores);
// The weights for a session: its pattern's category when more than 1023
// bytes were counted and the best score is above 0.6 (the delay weight then
// scaled by the pattern's volume), else the port weights. `category` is set
// when the categories were scored.
TuningWeights choose_weights(const std::optional<TrafficPattern>& pattern, std::string_view site, bool udp,
                             std::uint16_t port, std::optional<std::pair<TrafficCategory, double>>* category = nullptr);

// What one member's score is made of.
struct MemberMetrics {
  double delay = 9999;  // milliseconds
  double loss = 1.0;
  double rtt = 9999;
  bool alive = true;
  double site_term = 9999;
  double ip_term = 9999;
  double stability = 0;
  double penalty = 0;
};
double member_score(const MemberMetrics& metrics, const TuningWeights& weights, double bandwidth_weight);

class SmartState {
 public:
  SmartState() = default;
  explicit SmartState(SmartStateData saved) : data_(std::move(saved)) {}

  // A success multiplies the member's penalty by 0.2, a failure makes it
  // (value + 1) x 2; the outcome (and on success the delay) goes into the
  // member's record of `site` and of `ip` when given and not the site.
  void record_attempt(const std::string& member, const std::string& site, const std::optional<std::string>& ip,
                      double delay_ms, bool success, const Now& now);
  // Ages everything out: records and sessions after 300 s, penalties halve
  // every 10 s and go below 0.01 or after 300 s.
  void upkeep(const Now& now);

  void register_session(const std::string& key, const Now& now);
  void note_connection(const std::string& key, const Now& now);
  void add_bytes(const std::string& key, std::uint64_t sent, std::uint64_t received, const Now& now);
  std::optional<TrafficPattern> pattern(const std::string& key, const Now& now) const;

  // Nullptr when there is none.
  const SiteStats* record(std::string_view member, std::string_view target) const;
  // 0 without one.
  double penalty(std::string_view member) const;
  // Mean success rate of every member's record of `site`, 0.5 without any.
  double mean_success_rate(std::string_view site) const;
  // The attempts a connection to `site` may take: the configured limit when
  // set and not 0, else round((2 - mean success rate) x 3) within 2..6.
  std::uint32_t attempt_limit(std::string_view site, std::optional<std::uint32_t> max_retries) const;

  const SmartStateData& data() const { return data_; }
  std::size_t session_count() const { return session_starts_.size(); }

 private:
  struct Counters {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
  };
  using Key = std::string;

  SmartStateData data_;
  std::map<Key, std::chrono::steady_clock::time_point, std::less<>> session_starts_;
  std::map<Key, Counters, std::less<>> byte_counters_;
  std::map<Key, std::deque<std::chrono::steady_clock::time_point>, std::less<>> connection_times_;
  std::map<Key, std::deque<std::pair<std::chrono::steady_clock::time_point, double>>, std::less<>> bandwidth_;
};

}  // namespace vexo::engine::proxy::group::smart
