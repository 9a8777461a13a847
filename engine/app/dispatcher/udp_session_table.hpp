#pragma once
// The outbound UDP sessions of one UDP association: keyed by (outbound
// name, client address), each one a tracked datagram channel plus a relay
// task that moves datagrams both ways, rewriting reply sources so that the
// client sees replies from the address it sent to. A cleaner closes
// sessions silent in both directions for 60 seconds.
//
// Everything here runs on the association's strand: the table needs no
// lock of its own. Only the last-access marks are also read by the
// cleaner through atomics, and a relay's cancel is carried to its strand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/app/dispatcher/udp_clock.hpp"
#include "engine/app/dispatcher/udp_queue.hpp"
#include "engine/stream/proxy_datagram.hpp"
#include "engine/session/session.hpp"

namespace vexo::engine::dispatcher {

inline constexpr std::size_t kUdpForwardCapacity = 256;
inline constexpr std::size_t kUdpRemoteToLocalCapacity = 256;
inline constexpr std::size_t kUdpReplyMapLimit = 256;
inline constexpr std::chrono::seconds kUdpSessionIdle{60};
inline constexpr std::chrono::seconds kUdpCleanerInterval{10};
inline constexpr std::chrono::seconds kUdpDropWarnInterval{10};

// A running task that can be cancelled and asked whether it has ended.
// cancel() may come from another strand (the inbound closing a flow): the
// signal is emitted on the task's own executor.
class UdpTask {
 public:
  UdpTask() = default;
  static UdpTask spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> work);
  void cancel() const;
  bool finished() const { return state_ && state_->finished.load(std::memory_order_acquire); }
  bool valid() const { return state_ != nullptr; }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}
    const boost::asio::any_io_executor executor;
    boost::asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
  };
  std::shared_ptr<State> state_;
};

template <typename T>
using UdpChannel = UdpQueue<T>;

// One reference of a channel's senders; the channel closes when the last
// copy is gone, and its receiver still gets what was queued.
template <typename T>
class UdpSender {
 public:
  UdpSender() = default;
  explicit UdpSender(std::shared_ptr<UdpChannel<T>> channel);
  UdpChannel<T>* channel() const { return token_ ? token_->channel.get() : nullptr; }
  explicit operator bool() const { return token_ != nullptr; }

 private:
  struct Token {
    std::shared_ptr<UdpChannel<T>> channel;
    ~Token();
  };
  std::shared_ptr<Token> token_;
};

struct OutboundHandleKey {
  std::string outbound_name;
  session::SocketAddr src_addr;
  bool operator==(const OutboundHandleKey&) const = default;
};
struct OutboundHandleKeyHash {
  std::size_t operator()(const OutboundHandleKey& key) const noexcept;
};
// "OutboundHandleKey { outbound_name: \"N\", src_addr: A }".
std::string debug_text(const OutboundHandleKey& key);
// "(N, A)".
std::string pair_text(const OutboundHandleKey& key);

struct UdpForwardItem {
  stream::UdpPacket packet;
  session::SocksAddr send_to;  // the destination after fake-IP restoration
};
using UdpForwardSender = UdpSender<UdpForwardItem>;
using UdpPacketSender = UdpSender<stream::UdpPacket>;

struct UdpSessionEntry {
  UdpTask relay;
  UdpForwardSender forward;
  std::shared_ptr<std::atomic<std::uint64_t>> last_access;  // ms since base
  UdpClock::time_point base;
};

// Whole milliseconds since the entry's base time.
void touch_last_access(const UdpClock& clock, std::atomic<std::uint64_t>& last_access, UdpClock::time_point base);

using UdpSessionTable = std::unordered_map<OutboundHandleKey, UdpSessionEntry, OutboundHandleKeyHash>;

class TimeoutUdpSessionManager {
 public:
  // Starts the idle cleaner on `ex`.
  TimeoutUdpSessionManager(const boost::asio::any_io_executor& ex, UdpClockPtr clock);
  // Stops the cleaner; the sessions' senders go with the table.
  ~TimeoutUdpSessionManager();
  TimeoutUdpSessionManager(const TimeoutUdpSessionManager&) = delete;
  TimeoutUdpSessionManager& operator=(const TimeoutUdpSessionManager&) = delete;

  UdpSessionTable& table() { return *table_; }
  const UdpClockPtr& clock() const { return clock_; }

 private:
  std::shared_ptr<UdpSessionTable> table_;
  UdpClockPtr clock_;
  UdpTask cleaner_;
};

// The live session's sender, touching its last access; an ended session
// leaves the table and answers none.
std::optional<UdpForwardSender> get_outbound_sender(UdpSessionTable& table, const OutboundHandleKey& key,
                                                    const UdpClock& clock);
// Inserts or replaces; a replaced relay ends once its queue is drained.
void insert_udp_session(UdpSessionTable& table, const OutboundHandleKey& key, UdpSessionEntry entry);
// Spawns the relay of a connected outbound channel.
UdpSessionEntry create_udp_session(const boost::asio::any_io_executor& ex, stream::ProxyDatagramPtr datagram,
                                   UdpPacketSender remote_to_local, session::SocketAddr client, UdpClockPtr clock);

// Counts datagrams dropped on full forwarding queues; warns at most every
// 10 seconds.
struct UdpDropCounter {
  std::uint64_t dropped = 0;
  std::uint64_t dropped_total = 0;  // never reset, for tests and stats
  std::optional<UdpClock::time_point> last_warning;
};

enum class UdpSendOutcome : std::uint8_t { Sent, DroppedFull, DroppedClosed };
// Never waits.
UdpSendOutcome send_to_udp_session(UdpDropCounter& drops, const UdpClock& clock, const UdpForwardSender& sender,
                                   UdpForwardItem item, const session::Session& session);

// One scan of the cleaner; answers (kept, removed).
std::pair<std::size_t, std::size_t> clean_idle_udp_sessions_once(UdpSessionTable& table, const UdpClock& clock);

}  // namespace vexo::engine::dispatcher
