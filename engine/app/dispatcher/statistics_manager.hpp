#pragma once
// Connection tracking: the table of live connections the control API lists
// and closes, byte totals and one-second rates, and per-user traffic for
// inbounds that authenticate users.
//
// The byte path (`count_upload`, `count_download`) is a handful of relaxed
// atomic additions: no lock, no allocation. The two tables sit behind their
// own mutexes, each held only for the access itself; `untrack` and the close
// operations take the live-connections table before the per-user one.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/stream/outbound_chain.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::dispatcher {

using session::Session;
using stream::OutboundChain;
using stream::OutboundChainPtr;

// A random version-4 UUID naming one tracked connection.
struct ConnectionId {
  std::array<std::uint8_t, 16> bytes{};

  static ConnectionId random_v4();
  // Hyphenated lower-case hex ("6f1c...-...").
  std::string to_string() const;
  // The hyphenated form, either letter case; none for anything else.
  static std::optional<ConnectionId> parse(std::string_view text);

  bool operator==(const ConnectionId&) const = default;
};

struct ConnectionIdHash {
  std::size_t operator()(const ConnectionId& id) const noexcept;
};

// The rule that routed a connection, as the connection list shows it: its
// kind name and payload text. Dispatch leaves it out for mode targets,
// forced outbounds and the final match.
struct MatchedRule {
  std::string kind_name;
  std::string payload;
};

// ---------------------------------------------------------------- close signal

// One-shot close request from the live-connections entry (sender) to the
// tracked wrapper (receiver). The receiver sees a request once; afterwards,
// or when the sender went away without a request, it sees SenderGone.
enum class CloseState : std::uint8_t { Open, Signalled, SenderGone };

namespace detail {
struct CloseSignalState {
  static constexpr std::uint8_t kSent = 1;
  static constexpr std::uint8_t kSenderDropped = 2;
  static constexpr std::uint8_t kSeen = 4;
  std::atomic<std::uint8_t> bits{0};
};
}  // namespace detail

class CloseSender {
 public:
  CloseSender() = default;
  explicit CloseSender(std::shared_ptr<detail::CloseSignalState> state) : state_(std::move(state)) {}
  CloseSender(CloseSender&&) noexcept = default;
  CloseSender& operator=(CloseSender&& other) noexcept;
  CloseSender(const CloseSender&) = delete;
  CloseSender& operator=(const CloseSender&) = delete;
  ~CloseSender();

  // Requests the close; a second send does nothing.
  void send();

 private:
  void release();
  std::shared_ptr<detail::CloseSignalState> state_;
};

class CloseReceiver {
 public:
  CloseReceiver() = default;
  explicit CloseReceiver(std::shared_ptr<detail::CloseSignalState> state) : state_(std::move(state)) {}

  // One atomic load while open.
  CloseState poll();

 private:
  std::shared_ptr<detail::CloseSignalState> state_;
};

std::pair<CloseSender, CloseReceiver> make_close_signal();

// ---------------------------------------------------------------- tracker

// One tracked connection. Shared by its wrapper, its live-connections entry
// and any snapshot being taken.
struct ConnectionTracker {
  ConnectionTracker(ConnectionId id, MatchedRule rule, Session session, OutboundChainPtr chain,
                    std::chrono::system_clock::time_point start);

  const ConnectionId id;
  const std::string rule;          // kind name of the routing rule, or ""
  const std::string rule_payload;  // its payload, or ""
  const Session session;
  const OutboundChainPtr chain;  // the wrapped stream's own chain
  const std::chrono::system_clock::time_point start;
  // The session has an inbound user, whose bytes are also kept apart.
  const bool has_user;

  std::atomic<std::uint64_t> upload_total{0};
  std::atomic<std::uint64_t> download_total{0};
  std::atomic<std::uint64_t> user_upload_pending{0};
  std::atomic<std::uint64_t> user_download_pending{0};
};

using ConnectionTrackerPtr = std::shared_ptr<ConnectionTracker>;

// ---------------------------------------------------------------- records

struct UserTraffic {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  bool operator==(const UserTraffic&) const = default;
};

// One connection as the connection list shows it, copied at one moment.
struct TrackerInfo {
  ConnectionId id;
  Session session;  // shown as "metadata"
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::chrono::system_clock::time_point start;
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
};

struct Snapshot {
  std::uint64_t download_total = 0;
  std::uint64_t upload_total = 0;
  std::vector<TrackerInfo> connections;
  std::uint64_t memory = 0;
};

struct TrafficRate {
  std::uint64_t upload = 0;  // bytes of the last completed second
  std::uint64_t download = 0;
  bool operator==(const TrafficRate&) const = default;
};

// ---------------------------------------------------------------- manager

class StatisticsManager {
 public:
  struct Options {
    // Start times of tracked connections; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> clock;
    // The process's working-set size in bytes, 0 when unknown; the
    // operating system's figure when empty.
    std::function<std::uint64_t()> memory_probe;
    // Hands memory the heap holds freed back to the operating system; the
    // C library's trim when empty. Called by tick_rates once a busy
    // stretch has calmed down.
    std::function<void()> release_memory;
  };

  // A busy stretch: this many bytes carried, or this many connections
  // ended, since memory was last released; calm: a window under kCalmBytes.
  static constexpr std::uint64_t kBusyBytes = 64ull << 20;
  static constexpr std::uint64_t kBusyConnections = 256;
  static constexpr std::uint64_t kCalmBytes = 1ull << 20;

  // A manager with empty tables and zero counters. It does not tick on its
  // own: `new_statistics_manager` (rate_ticker.hpp) also starts the ticker.
  static std::shared_ptr<StatisticsManager> create(Options options = {});

  StatisticsManager(const StatisticsManager&) = delete;
  StatisticsManager& operator=(const StatisticsManager&) = delete;

  // Builds a tracker for a connection now starting (random id, counters at
  // zero, start = now) over the wrapped object's chain. Does not enter it.
  ConnectionTrackerPtr new_tracker(const Session& session, const std::optional<MatchedRule>& rule,
                                   OutboundChainPtr chain) const;

  // Enters the tracker under its id; an entry with the same id is replaced.
  void track(ConnectionTrackerPtr tracker, CloseSender close);
  // Ends the registration of a connection whose wrapper is going away: the
  // entry (if still there) leaves the table, and the user bytes the tracker
  // has not reported yet move to the per-user table.
  void untrack(ConnectionTracker& tracker);

  // Byte path: client-to-remote (upload) and remote-to-client (download).
  void count_upload(ConnectionTracker& tracker, std::uint64_t n) {
    if (n == 0) return;
    upload_pending_.fetch_add(n, std::memory_order_relaxed);
    upload_total_.fetch_add(n, std::memory_order_relaxed);
    tracker.upload_total.fetch_add(n, std::memory_order_relaxed);
    if (tracker.has_user) tracker.user_upload_pending.fetch_add(n, std::memory_order_relaxed);
  }
  void count_download(ConnectionTracker& tracker, std::uint64_t n) {
    if (n == 0) return;
    download_pending_.fetch_add(n, std::memory_order_relaxed);
    download_total_.fetch_add(n, std::memory_order_relaxed);
    tracker.download_total.fetch_add(n, std::memory_order_relaxed);
    if (tracker.has_user) tracker.user_download_pending.fetch_add(n, std::memory_order_relaxed);
  }

  // Ends the current one-second window: the rates become its bytes. After
  // a busy stretch, the first calm window releases freed memory: buffers
  // of many connections freed together would otherwise stay with the
  // process.
  void tick_rates();
  // Bytes per second of the last completed window.
  TrafficRate traffic_now() const;
  std::uint64_t upload_total() const { return upload_total_.load(std::memory_order_relaxed); }
  std::uint64_t download_total() const { return download_total_.load(std::memory_order_relaxed); }

  Snapshot statistics_snapshot() const;
  std::size_t connection_count() const;

  // Removes the connection and signals its wrapper, which fails its next
  // operation. An unknown id is not an error.
  void close_connection(const ConnectionId& id);
  // The same for every tracked connection; the table is empty afterwards.
  void close_all_connections();

  // Bytes per user since the previous call; the counts start again at zero.
  std::map<std::string, UserTraffic> get_user_stats();

  // The engine process's working-set size in bytes, 0 when unknown.
  std::uint64_t memory_in_use() const;

 private:
  explicit StatisticsManager(Options options);

  struct Entry {
    ConnectionTrackerPtr tracker;
    CloseSender close;
  };
  void close_entry_locked(Entry& entry);

  Options options_;

  mutable std::mutex live_mutex_;
  std::unordered_map<ConnectionId, Entry, ConnectionIdHash> live_connections_;
  std::mutex user_mutex_;
  std::map<std::string, UserTraffic> user_traffic_;

  std::atomic<std::uint64_t> upload_pending_{0};
  std::atomic<std::uint64_t> download_pending_{0};
  std::atomic<std::uint64_t> upload_rate_{0};
  std::atomic<std::uint64_t> download_rate_{0};
  std::atomic<std::uint64_t> upload_total_{0};
  std::atomic<std::uint64_t> download_total_{0};
  // Since memory was last released: bytes of ended windows, connections ended.
  std::uint64_t busy_bytes_ = 0;
  std::atomic<std::uint64_t> ended_since_release_{0};
};

using StatisticsManagerPtr = std::shared_ptr<StatisticsManager>;

// Returns freed heap memory to the operating system where the C library
// can (glibc's malloc_trim); nothing elsewhere.
void release_free_memory();

}  // namespace vexo::engine::dispatcher
