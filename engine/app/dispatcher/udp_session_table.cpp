#include "engine/app/dispatcher/udp_session_table.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "base/log/log.hpp"

namespace vexo::engine::dispatcher {

namespace {
constexpr log::Logger kLog("vexo_wg_core::udp_session");
namespace asio = boost::asio;
using asio::use_awaitable;
using stream::UdpPacket;
using session::SocksAddr;

bool trace_on() { return log::enabled(log::Level::Trace, kLog.target()); }
bool debug_on() { return log::enabled(log::Level::Debug, kLog.target()); }
}  // namespace

// ---------------------------------------------------------------- tasks

UdpTask UdpTask::spawn(const asio::any_io_executor& ex, asio::awaitable<void> work) {
  UdpTask task;
  task.state_ = std::make_shared<State>(ex);
  auto state = task.state_;
  asio::co_spawn(ex, std::move(work), asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                   // A cancelled task ends with operation_aborted; nothing to report.
                   state->finished.store(true, std::memory_order_release);
                 }));
  return task;
}

void UdpTask::cancel() const {
  if (!state_ || finished()) return;
  asio::dispatch(state_->executor, [state = state_] {
    if (!state->finished.load(std::memory_order_acquire)) state->signal.emit(asio::cancellation_type::terminal);
  });
}

// ---------------------------------------------------------------- senders

template <typename T>
UdpSender<T>::UdpSender(std::shared_ptr<UdpChannel<T>> channel) : token_(std::make_shared<Token>()) {
  token_->channel = std::move(channel);
}

template <typename T>
UdpSender<T>::Token::~Token() {
  if (channel) channel->close();
}

template class UdpSender<UdpForwardItem>;
template class UdpSender<UdpPacket>;

// ---------------------------------------------------------------- keys

std::size_t OutboundHandleKeyHash::operator()(const OutboundHandleKey& key) const noexcept {
  return std::hash<std::string>{}(key.outbound_name) * 31 + std::hash<session::SocketAddr>{}(key.src_addr);
}

std::string debug_text(const OutboundHandleKey& key) {
  return fmt::format("OutboundHandleKey {{ outbound_name: \"{}\", src_addr: {} }}", key.outbound_name,
                     session::to_string(key.src_addr));
}

std::string pair_text(const OutboundHandleKey& key) {
  return fmt::format("({}, {})", key.outbound_name, session::to_string(key.src_addr));
}

void touch_last_access(const UdpClock& clock, std::atomic<std::uint64_t>& last_access, UdpClock::time_point base) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - base).count();
  last_access.store(ms < 0 ? 0 : static_cast<std::uint64_t>(ms), std::memory_order_relaxed);
}

// ---------------------------------------------------------------- table

std::optional<UdpForwardSender> get_outbound_sender(UdpSessionTable& table, const OutboundHandleKey& key,
                                                    const UdpClock& clock) {
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  auto* channel = it->second.forward.channel();
  if (it->second.relay.finished() || channel == nullptr || !channel->is_open()) {
    if (debug_on()) kLog.debug("udp session for outbound {} has ended, opening a new one", pair_text(key));
    UdpTask relay = it->second.relay;
    table.erase(it);
    relay.cancel();
    return std::nullopt;
  }
  if (trace_on()) kLog.trace("updating last access time for outbound {}", pair_text(key));
  touch_last_access(clock, *it->second.last_access, it->second.base);
  return it->second.forward;
}

void insert_udp_session(UdpSessionTable& table, const OutboundHandleKey& key, UdpSessionEntry entry) {
  table.insert_or_assign(key, std::move(entry));
}

std::pair<std::size_t, std::size_t> clean_idle_udp_sessions_once(UdpSessionTable& table, const UdpClock& clock) {
  auto now = clock.now();
  std::size_t kept = 0;
  std::size_t removed = 0;
  for (auto it = table.begin(); it != table.end();) {
    auto last = it->second.base + std::chrono::milliseconds(it->second.last_access->load(std::memory_order_relaxed));
    if (std::chrono::duration_cast<std::chrono::seconds>(now - last).count() > 59) {
      if (trace_on()) kLog.trace("udp session expired: {}", debug_text(it->first));
      it->second.relay.cancel();
      it = table.erase(it);
      ++removed;
    } else {
      ++it;
      ++kept;
    }
  }
  return {kept, removed};
}

namespace {

asio::awaitable<void> clean_idle_udp_sessions(std::shared_ptr<UdpSessionTable> table, UdpClockPtr clock) {
  kLog.trace("timeout udp session cleaner scanning");
  auto next = clock->now();
  for (;;) {
    kLog.trace("timeout udp session cleaner ticking");
    auto [kept, removed] = clean_idle_udp_sessions_once(*table, *clock);
    if (trace_on()) {
      kLog.trace("timeout udp session cleaner finished, alived: {}, expired: {}", kept, removed);
    }
    next += kUdpCleanerInterval;
    // A cancelled sleep returns early; the next wait then throws and ends
    // the cleaner.
    co_await clock->sleep_until(next);
  }
}

}  // namespace

TimeoutUdpSessionManager::TimeoutUdpSessionManager(const asio::any_io_executor& ex, UdpClockPtr clock)
    : table_(std::make_shared<UdpSessionTable>()), clock_(std::move(clock)) {
  cleaner_ = UdpTask::spawn(ex, clean_idle_udp_sessions(table_, clock_));
}

TimeoutUdpSessionManager::~TimeoutUdpSessionManager() {
  kLog.trace("dropping timeout udp session manager");
  cleaner_.cancel();
}

// ---------------------------------------------------------------- relay

namespace {

struct RelayState {
  stream::ProxyDatagramPtr datagram;
  std::shared_ptr<UdpChannel<UdpForwardItem>> forward;
  std::shared_ptr<std::atomic<std::uint64_t>> last_access;
  UdpClock::time_point base;
  session::SocketAddr client;
  UdpPacketSender remote_to_local;
  UdpClockPtr clock;
  std::unordered_map<SocksAddr, SocksAddr> reply_map;
  std::optional<SocksAddr> last_client_destination;
};

asio::awaitable<void> relay_uplink(RelayState& s) {
  for (;;) {
    auto item = co_await s.forward->pop();
    if (!item) co_return;
    SocksAddr client_dst = item->packet.dst_addr;
    item->packet.dst_addr = item->send_to;
    if (!(item->send_to == client_dst)) {
      if (s.reply_map.size() >= kUdpReplyMapLimit && !s.reply_map.contains(item->send_to)) {
        s.reply_map.erase(s.reply_map.begin());
      }
      s.reply_map.insert_or_assign(item->send_to, client_dst);
    }
    s.last_client_destination = client_dst;
    auto sent = co_await s.datagram->send_to(std::move(item->packet));
    if (!sent) kLog.warn(fmt::format("failed to send packet to remote: {}", sent.error().message()));
  }
}

asio::awaitable<void> relay_downlink(RelayState& s) {
  for (;;) {
    auto packet = co_await s.datagram->recv_from();
    if (!packet) co_return;
    touch_last_access(*s.clock, *s.last_access, s.base);
    if (auto it = s.reply_map.find(packet->src_addr); it != s.reply_map.end()) {
      packet->src_addr = it->second;
    } else if (!s.reply_map.empty() && s.last_client_destination) {
      packet->src_addr = *s.last_client_destination;
    }
    packet->dst_addr = SocksAddr(s.client);
    auto* out = s.remote_to_local.channel();
    if (out == nullptr || !out->is_open()) {
      kLog.warn("failed to send packet to local: channel closed");
      continue;
    }
    if (!co_await out->push(std::move(*packet))) kLog.warn("failed to send packet to local: channel closed");
  }
}

asio::awaitable<void> relay_udp_packets(std::shared_ptr<RelayState> s) {
  using namespace asio::experimental::awaitable_operators;
  try {
    co_await (relay_uplink(*s) || relay_downlink(*s));
  } catch (...) {
    // Cancelled: the session was closed.
  }
  s->forward->close();
  if (s->datagram) co_await s->datagram->close();
}

}  // namespace

UdpSessionEntry create_udp_session(const asio::any_io_executor& ex, stream::ProxyDatagramPtr datagram,
                                   UdpPacketSender remote_to_local, session::SocketAddr client, UdpClockPtr clock) {
  auto state = std::make_shared<RelayState>();
  state->datagram = std::move(datagram);
  state->forward = std::make_shared<UdpChannel<UdpForwardItem>>(ex, kUdpForwardCapacity);
  state->last_access = std::make_shared<std::atomic<std::uint64_t>>(0);
  state->base = clock->now();
  state->client = client;
  state->remote_to_local = std::move(remote_to_local);
  state->clock = clock;
  UdpSessionEntry entry;
  entry.forward = UdpForwardSender(state->forward);
  entry.last_access = state->last_access;
  entry.base = state->base;
  entry.relay = UdpTask::spawn(ex, relay_udp_packets(state));
  return entry;
}

// ---------------------------------------------------------------- send

UdpSendOutcome send_to_udp_session(UdpDropCounter& drops, const UdpClock& clock, const UdpForwardSender& sender,
                                   UdpForwardItem item, const session::Session& session) {
  auto* channel = sender.channel();
  if (channel == nullptr || !channel->is_open()) {
    kLog.error("failed to send packet to remote: channel closed");
    return UdpSendOutcome::DroppedClosed;
  }
  if (channel->try_push(item)) {
    if (trace_on()) kLog.trace("reusing {} sent to remote", session::session_display(session));
    return UdpSendOutcome::Sent;
  }
  ++drops.dropped;
  ++drops.dropped_total;
  auto now = clock.now();
  if (!drops.last_warning || now - *drops.last_warning >= kUdpDropWarnInterval) {
    kLog.warn(fmt::format(
        "dropped {} UDP datagram(s): a session's outbound took none of the {} queued for it (the last for {}); "
        "repeats at most every {}",
        drops.dropped, kUdpForwardCapacity, session::session_display(session), "10s"));
    drops.dropped = 0;
    drops.last_warning = now;
  }
  return UdpSendOutcome::DroppedFull;
}

}  // namespace vexo::engine::dispatcher
