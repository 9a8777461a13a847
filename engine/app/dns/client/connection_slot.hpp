#pragma once
// ConnectionSlot: the one connection a DnsClient keeps to its server, as a
// state machine without I/O on an injected clock. The client asks it what
// to do next (use a live connection, wait for a running attempt, start an
// attempt, sleep a little, or fail at once) and reports each attempt's
// outcome back; epochs make late outcomes of replaced attempts harmless.
// Failed attempts hold the next one back 0.5 s, 1 s, 2 s, 4 s, then 5 s.
//
// Thread-safe: one mutex, held only for an inspection or an update.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/app/dns/client/dns_connection.hpp"
#include "engine/stream/wait_points.hpp"

namespace vexo::engine::dns {

using SlotClock = std::chrono::steady_clock;
using SlotNow = std::function<SlotClock::time_point()>;

inline constexpr SlotClock::duration kFirstBackoff = std::chrono::milliseconds(500);
inline constexpr SlotClock::duration kMaxBackoff = std::chrono::seconds(5);
// A query this close to the end of a hold waits for it instead of failing.
inline constexpr SlotClock::duration kHoldWait = std::chrono::milliseconds(500);

struct ConnectionHandle {
  DnsConnectionPtr connection;
  std::uint64_t epoch = 0;
};
using ConnectResult = std::expected<ConnectionHandle, std::string>;

// The shared result of one connect attempt: set once, awaited by every
// query that arrived while it ran (from any executor).
class ConnectAttempt {
 public:
  bool complete() const;
  // The first result stays; later ones are dropped.
  void finish(ConnectResult result);
  boost::asio::awaitable<ConnectResult> wait();

 private:
  mutable std::mutex mutex_;
  std::optional<ConnectResult> result_;
  stream::WaitPoints waiters_;
};
using ConnectAttemptPtr = std::shared_ptr<ConnectAttempt>;

class ConnectionSlot {
 public:
  // `client_id` and `settings_text` name the client in its log lines.
  ConnectionSlot(std::string client_id, std::string settings_text, SlotNow now = &SlotClock::now);
  // Closes a live connection: its tasks end with the client.
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  struct Use {
    ConnectionHandle handle;
  };
  struct Await {
    ConnectAttemptPtr attempt;
  };
  // A new attempt: the caller runs it and reports with settle().
  struct Start {
    ConnectAttemptPtr attempt;
    std::uint64_t epoch = 0;
    std::optional<SlotClock::duration> backoff;
  };
  struct Sleep {
    SlotClock::duration time{};
  };
  struct Fail {
    std::string error;
  };
  using Step = std::variant<Use, Await, Start, Sleep, Fail>;

  // What a query does to get a connection.
  Step acquire();
  // The outcome of the attempt of `epoch`, which started after `backoff`
  // (as Start said): the slot goes Live or HeldBack when that attempt is
  // still the current one; otherwise it stays and the answer is "superseded
  // by a newer connect". `took` is for the log line.
  ConnectResult settle(std::uint64_t epoch, std::optional<SlotClock::duration> backoff,
                       std::expected<DnsConnectionPtr, std::string> outcome, SlotClock::duration took);
  // A query saw the connection of `epoch` gone: Live becomes Closed.
  void mark_closed(std::uint64_t epoch, std::string reason);

  // "Idle", "Live", "Closed", "Connecting", "HeldBack"; for tests.
  std::string_view state_name() const;
  std::uint64_t epochs_started() const;
  // The connection of a Live slot, closed and dropped (the client goes).
  void close();

 private:
  struct Idle {};
  struct Live {
    DnsConnectionPtr connection;
    std::uint64_t epoch = 0;
  };
  struct Closed {
    std::string reason;
  };
  struct Connecting {
    ConnectAttemptPtr attempt;
    std::uint64_t epoch = 0;
  };
  struct HeldBack {
    std::string error;
    SlotClock::time_point retry_at;
    SlotClock::duration backoff{};
  };
  using State = std::variant<Idle, Live, Closed, Connecting, HeldBack>;

  Start start_attempt();  // with the mutex held
  void record_failure(std::uint64_t epoch, std::optional<SlotClock::duration> backoff, const std::string& error);

  const std::string client_id_;
  const std::string settings_text_;
  const SlotNow now_;
  mutable std::mutex mutex_;
  State state_ = Idle{};
  std::uint64_t next_epoch_ = 0;
};

// 0.5 s without a previous back-off, else twice it, at most 5 s.
SlotClock::duration next_backoff(std::optional<SlotClock::duration> previous);

}  // namespace vexo::engine::dns
