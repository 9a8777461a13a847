#pragma once
// The automatic group's bookkeeping without any I/O: member records,
// pauses, freezes, measurements, the ranking and the choice of the current
// member, the plan of a connection's attempts, stream reports and idle
// release. Every clock and every outside reading comes in through
// AutoCoreSources, so tests drive it with fake clocks.
//
// Not thread-safe: the group calls it under its one lock, and events leave
// through `publish` while that lock is held, so their order is the order
// of the changes.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/services/proxy_manager/proxy_manager.hpp"
#include "engine/proxy/group/vexo_auto/group_event_types.hpp"
#include "engine/session/io_error.hpp"
#include "engine/stream/outbound_handler.hpp"

namespace vexo::engine::proxy::group::vexo_auto {

struct AutoGroupTunables {
  std::uint64_t freeze_count = 2;
  std::uint64_t freeze_window_ms = 300000;
  std::uint64_t first_pause_ms = 60000;
  std::uint64_t longest_pause_ms = 1800000;
  std::uint64_t failure_count = 2;
  std::uint64_t probation_bytes = 32768;
  std::uint64_t silence_limit_ms = 8000;
  std::uint64_t idle_close_limit_ms = 59000;
};

struct AutoCoreSources {
  std::function<std::uint64_t()> group_ms;  // monotonic, the group's own time
  std::function<std::uint64_t()> unix_ms;
  std::function<std::uint64_t()> epoch;
  std::function<bool()> network_down;
  std::function<void(GroupEventKind)> publish;
};

// What the core needs of one member handler, read before taking the lock.
struct MemberInfo {
  std::string name;
  std::optional<std::string> server_host;
  stream::OutboundType type = stream::OutboundType::Direct;
  bool udp = true;
  bool operator==(const MemberInfo&) const = default;
};
using Members = std::vector<MemberInfo>;

struct MemberStats {
  std::optional<double> delay_ms;
  std::optional<std::uint64_t> delay_at;
  std::optional<double> speed_bps;
  std::optional<std::uint64_t> speed_at;
  std::deque<std::uint32_t> delays;  // newest last, at most 20
  std::deque<double> speeds;
  std::deque<std::pair<std::uint64_t, std::string>> slow_events;
  std::optional<std::string> resolved;
  std::optional<std::uint64_t> resolved_at;
};

struct MemberRecord {
  std::optional<std::uint64_t> last_failure;
  std::optional<std::uint64_t> pause;  // paused until
  std::deque<std::pair<std::uint64_t, std::string>> recent_freezes;
  std::uint32_t failures = 0;
  std::uint32_t pauses = 0;
  bool probation = false;
  std::uint64_t pause_generation = 0;
  MemberStats stats;
  std::optional<std::uint64_t> last_used;
  std::uint64_t open_connections = 0;
  std::optional<std::uint64_t> manager_tests;
  bool released = false;
  bool suspect = false;
  bool carried_data = false;
  std::optional<std::uint64_t> last_check;
  bool check_started = false;
};

struct AutoGroupState {
  bool first_use = false;
  std::uint64_t first_use_at = 0;
  std::optional<std::uint64_t> last_refresh;
  Members members;
  std::optional<std::string> current;
  std::map<std::string, MemberRecord, std::less<>> records;
  std::optional<std::set<std::string, std::less<>>> only;
  bool no_live_reported = false;
  std::uint64_t epoch = 0;
};

enum class MemberState : std::uint8_t { Paused, AwaitingCheck, Suspect, Probation, Current, Slow, Ready };
// "paused", "awaiting-check", "suspect", "probation", "current", "slow", "ready".
std::string_view member_state_text(MemberState state);

bool is_slow(const MemberStats& stats, std::uint64_t now);

struct Candidate {
  std::size_t index = 0;
  int rank = 0;
  int pause_class = 0;  // 0 not paused, 1 within the pause, 2 pause run out
  std::optional<double> score;
  std::string server_label;
  std::string type_server_label;
  bool slow = false;
  bool degraded = false;
};

// Which attempts fail for the member, the destination or the device.
// 2: the device's own network; 0: refused or unreachable; 1: reset,
// aborted or cut short; 3: anything else (a time-out too).
int classify_attempt_error(const session::IoError& error);

struct AttemptPlan {
  std::optional<std::size_t> first;
  std::vector<std::size_t> checks;
  bool started_first_use = false;  // the caller starts the maintenance task
};

enum class SuccessOutcome : std::uint8_t { NotCounted, CountedWhilePaused, Counted };
struct SuccessResult {
  SuccessOutcome outcome = SuccessOutcome::NotCounted;
  std::uint64_t pause_generation = 0;
};

// A failure of a connection whose attempt began at (epoch, start).
struct FailedAttempt {
  std::string name;
  std::uint64_t epoch = 0;
  std::uint64_t start = 0;
};

enum class StreamKind : std::uint8_t { Normal = 0, Froze = 1, Reset = 2, IdleClose = 3 };
// Times are milliseconds from the stream's opening.
struct StreamReport {
  std::uint64_t open_ms = 0;
  std::uint64_t opened_at = 0;  // group time
  std::uint64_t slept_ms = 0;   // since the client's last write
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::optional<std::uint64_t> first_data;
  std::optional<std::uint64_t> last_data;
  std::optional<std::uint64_t> last_write;
  bool end_of_data = false;
  bool reset = false;
  // When data last came back through the member on any stream (group time).
  std::uint64_t member_data_back_at = 0;
};
StreamKind stream_kind(const StreamReport& report, const AutoGroupTunables& tunables);

struct StreamContext {
  std::string name;
  std::string destination;
  std::uint64_t epoch = 0;
  SuccessResult success;
};

class AutoGroupCore {
 public:
  AutoGroupCore(std::string key, std::optional<std::string> prefer, std::optional<std::vector<std::string>> only,
                AutoCoreSources sources, AutoGroupTunables tunables = {});

  const std::string& key() const { return key_; }
  const AutoGroupState& state() const { return state_; }
  const AutoGroupTunables& tunables() const { return tunables_; }
  std::uint64_t now() const { return sources_.group_ms(); }
  std::uint64_t epoch() const { return state_.epoch; }
  bool network_down() const { return sources_.network_down(); }

  // A network change clears pauses, failures and freezes (not measurements).
  void refresh_epoch();
  bool allowed(std::string_view name) const;
  MemberState member_state(std::string_view name, std::uint64_t now) const;
  std::vector<Candidate> rank(const Members& members, bool udp_only, std::uint64_t now,
                              const std::set<std::size_t>& as_unpaused = {}) const;
  std::optional<std::size_t> pick(const std::vector<Candidate>& ranked, std::optional<std::size_t> preferred) const;
  std::optional<std::size_t> preferred_index(const Members& members) const;

  // The member a new connection would go to now; changes nothing but what
  // a network change clears.
  std::optional<std::size_t> choose_current(const Members& members);
  void set_only(std::optional<std::vector<std::string>> only);

  AttemptPlan plan(const Members& members, bool datagram);
  void mark_used(std::string_view name);
  void release_hold(std::string_view name);

  // Whether the failure paused the current member.
  bool count_failure(const Members& members, const FailedAttempt& failure);
  // A background check failed: counted, and the group moves off the
  // member when that paused the current one.
  void count_check_failure(const Members& members, const FailedAttempt& failure);
  // After member `worked` of the same connection succeeded.
  void count_set_aside(const Members& members, const std::vector<FailedAttempt>& set_aside, std::string_view worked);
  SuccessResult record_success(const Members& members, std::string_view name, std::uint64_t epoch,
                               std::optional<std::uint32_t> delay_ms);
  void record_check_ping(const Members& members, std::string_view name, std::uint64_t epoch, std::uint64_t delay_ms);
  // The next member of a connection after `last` failed with `last_class`;
  // switches the current member with reason paused when `paused_current`.
  std::optional<std::size_t> next_member(const Members& members, bool udp_only, const std::set<std::size_t>& tried,
                                         std::size_t last, int last_class, bool paused_current);
  // Every attempt failed: true when the connection ends with "no server
  // answered" (every allowed member paused; one no-live event per outage).
  bool give_up(const Members& members, bool udp_only);

  void stream_report(const Members& members, const StreamReport& report, const StreamContext& context);
  // True when the member is paused as a result.
  bool download_check(const Members& members, std::string_view name, std::string_view destination);
  void check_finished(std::string_view name);
  void apply_liveness(const Members& members, const std::vector<proxy_manager::LivenessEntry>& entries);
  // The server hosts a resolution pass looks up: each distinct host of a
  // member whose address is unknown or ten minutes old, once.
  std::vector<std::string> hosts_to_resolve(const Members& members) const;
  // A pass's addresses (host -> address text) for every member reporting
  // one of the hosts, stamped with the pass's time `at`.
  void store_resolved(const Members& members, const std::map<std::string, std::string, std::less<>>& addresses,
                      std::uint64_t at);
  // The members (by index of the stored list) to let go of their servers.
  std::vector<std::size_t> idle_release();
  bool still_released(std::string_view name) const;
  void clear_released(std::string_view name);

  nlohmann::ordered_json snapshot(const Members& members) const;
  std::string member_text(const Members& members, std::string_view name) const;

 private:
  MemberRecord& record(std::string_view name);
  const MemberRecord* find(std::string_view name) const;
  int pause_class(const MemberRecord* rec, std::uint64_t now) const;
  // The resolved server address, else the reported host, else the name.
  static std::string server_label(const MemberInfo& member, const MemberRecord* rec);
  bool paused_now(std::string_view name, std::uint64_t now) const;
  void publish(GroupEventKind kind) const;
  std::uint64_t to_unix(std::uint64_t t, std::uint64_t now, std::uint64_t unix_now) const;
  void switch_current(std::string name, AutoSwitchReason reason);
  void switch_away_from(const Members& members, std::string_view name);
  void switch_if_degraded(const Members& members, std::string_view name);
  void drop_disallowed_current(const Members& members);
  // Pauses the member; true when it is the current one.
  bool pause_member(std::string_view name, AutoPauseReason reason);
  // Whether the freeze paused the member.
  bool record_freeze(std::string_view name, std::string_view destination);
  void add_delay(std::string_view name, std::uint32_t delay);

  std::string key_;
  std::optional<std::string> prefer_;
  AutoCoreSources sources_;
  AutoGroupTunables tunables_;
  AutoGroupState state_;
};

}  // namespace vexo::engine::proxy::group::vexo_auto
