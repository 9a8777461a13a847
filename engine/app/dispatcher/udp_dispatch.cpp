/*
 * Relays the datagrams of one inbound packet channel to outbound sessions and carries the replies
 * back. The client reader, route matches and connects run as separate coroutines that touch no
 * association state; they report through one event queue, and Association::run() handles one event
 * at a time. A datagram passes from intake(), which may hold it for sniffing, to process(), which
 * finds its route, and on to session_step(), which uses an open session or starts a connect. While
 * a route or connect is pending, datagrams wait in bounded queues. Sessions answer into one shared
 * channel, which remote_to_local() drains to the client.
 */
#include "engine/app/dispatcher/udp_dispatch.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "base/log/log.hpp"
#include "engine/app/dispatcher/tracked_stream.hpp"
#include "engine/app/dispatcher/udp_session_table.hpp"
#include "engine/config/dns_config.hpp"

namespace vexo::engine::dispatcher {

namespace {

constexpr log::Logger kLog("vexo_wg_core::udp_dispatch");
namespace asio = boost::asio;
using asio::use_awaitable;
using stream::UdpPacket;
using session::IpAddr;
using session::Session;
using session::SocketAddr;
using session::SocksAddr;

// Guards log lines whose arguments cost something to work out.
bool on(log::Level level) { return log::enabled(level, kLog.target()); }
std::string show(const Session& s) { return session::session_display(s); }
// The same for a debug or trace line: worked out only when the line is written.
auto shown(const Session& s) {
  // Holds `s` by reference, so use the result within the same log statement.
  return log::lazy([&s] { return session::session_display(s); });
}

IpAddr canonical_ip(const IpAddr& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

// None when the address has no socket form; each caller decides what to use instead.
std::optional<SocketAddr> canonical_socket(const SocksAddr& addr) {
  auto sock = session::try_socket_addr(addr);
  if (!sock) return std::nullopt;
  return SocketAddr{canonical_ip(sock->ip), sock->port};
}

SocksAddr canonical(const SocksAddr& addr) {
  if (auto sock = canonical_socket(addr)) return SocksAddr(*sock);
  return addr;
}

// Cuts to whole microseconds and picks the unit by size: 850 gives "850µs", 12345 gives "12.3ms"
// and 2345678 gives "2.346s".
std::string elapsed_text(std::chrono::steady_clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 1000) return fmt::format("{}µs", us);
  if (us < 1000000) return fmt::format("{:.3g}ms", static_cast<double>(us) / 1000.0);
  return fmt::format("{:.4g}s", static_cast<double>(us) / 1e6);
}

// What a route is cached and waited for under. The sniffed name is part of it, so two names seen
// on the same pair of addresses are routed separately.
struct FlowKey {
  std::optional<std::string> sniffed;
  SocketAddr source;
  SocksAddr destination;
  bool operator==(const FlowKey&) const = default;
};
struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const noexcept {
    std::size_t h = std::hash<SocketAddr>{}(k.source) * 31 + std::hash<SocksAddr>{}(k.destination);
    // Without a name this step is left out; keys whose hashes collide are still told apart by
    // operator==.
    if (k.sniffed) h = h * 31 + std::hash<std::string>{}(*k.sniffed);
    return h;
  }
};

// One datagram on its way through routing and connecting, with its own copy of the session, since
// source, destination and user can differ from packet to packet.
struct Record {
  UdpPacket packet;
  Session session;
  // Copied from the destination before a route match may replace the session, so the address the
  // datagram is sent to does not change with it.
  SocksAddr send_to;
  stream::OutboundHandlerPtr preselected;
  std::optional<MatchedRule> rule;
};

// Datagrams held back while one route match or one connect runs. `dropped` counts those that came
// after the queue was full, and `start` gives the waiting time for the log.
struct WaitEntry {
  std::deque<Record> queue;
  UdpClock::time_point start;
  std::size_t dropped = 0;
  // Set for connects only; it turns the error line for a failed connect into a trace line.
  bool not_loaded = false;
  std::string session_name;
};

struct CacheEntry {
  std::string target;
  std::optional<MatchedRule> rule;
  UdpClock::time_point stored;
};

struct Ready {
  UdpPacket packet;
  std::optional<std::string> name;
};

struct EvPacket {
  UdpPacket packet;
};
struct EvStreamEnd {};
// No answer means that the match failed; task_error is filled in if it failed by throwing.
struct EvRouted {
  FlowKey key;
  std::optional<UdpRouteAnswer> answer;
  std::optional<std::string> task_error;
};
// Failure has two layers: an empty result means the coroutine threw, while an error inside the
// result means the connect itself was refused or failed.
struct EvConnected {
  OutboundHandleKey key;
  std::optional<session::IoResult<stream::ProxyDatagramPtr>> result;  // none: the task failed
  std::optional<std::string> task_error;
};
using Event = std::variant<EvPacket, EvStreamEnd, EvRouted, EvConnected>;
using EventChannel = UdpQueue<Event>;

}  // namespace

// The counters are shared with the association, so they can be read from outside while it runs.
struct UdpCloseHandle::State {
  std::string session_text;
  UdpTask local_to_remote;
  UdpTask remote_to_local;
  UdpTask reader;
  std::shared_ptr<UdpDispatchCounters> counters;
};

namespace {


// Holds the inbound and the queue but not the Association, so a reader still waiting for a packet
// does not keep the association alive.
asio::awaitable<void> read_client(std::shared_ptr<stream::ProxyDatagram> in, std::shared_ptr<EventChannel> ev) {
  for (;;) {
    std::optional<UdpPacket> packet = co_await in->recv_from();
    if (!packet) {
      Event end{EvStreamEnd{}};
      co_await ev->push(std::move(end));
      co_return;
    }
    Event event{EvPacket{std::move(*packet)}};
    bool pushed = co_await ev->push(std::move(event));
    // A push that is not taken ends the reader; there is no retry.
    if (!pushed) co_return;
  }
}

// Takes its arguments by value because it outlives the call that spawned it. It sends one event
// whether the match returns or throws a std::exception: run() needs that event to lower
// waits_running_ and release the waiting datagrams.
asio::awaitable<void> match_route_work(std::shared_ptr<const UdpRouteMatcher> router, Session session, FlowKey key,
                                       std::shared_ptr<EventChannel> ev) {
  EvRouted done{std::move(key), std::nullopt, std::nullopt};
  try {
    done.answer = co_await router->match(std::move(session));
  } catch (const std::exception& e) {
    done.task_error = e.what();
  }
  Event event{std::move(done)};
  co_await ev->push(std::move(event));
}

asio::awaitable<void> connect_work(stream::OutboundHandlerPtr handler, Session session, stream::ResolverPtr resolver,
                                   StatisticsManagerPtr stats, std::optional<MatchedRule> rule, OutboundHandleKey key,
                                   std::shared_ptr<EventChannel> ev) {
  EvConnected done{std::move(key), std::nullopt, std::nullopt};
  try {
    auto connected = co_await handler->connect_datagram(session, resolver);
    if (connected && stats) {
      // Wrapped before the event goes out, so the connection is listed and counted from its first
      // datagram. Without a statistics manager the channel is passed on as it is.
      connected = stream::ProxyDatagramPtr(new_tracked_datagram(std::move(*connected), stats, session, rule));
    }
    done.result = std::move(connected);
  } catch (const std::exception& e) {
    done.task_error = e.what();
  }
  Event event{std::move(done)};
  co_await ev->push(std::move(event));
}

// The state of one client association. Its maps and counts are changed only from the run()
// coroutine, which awaits each step to its end before taking the next event, so lookups and
// updates need no lock.
class Association {
 public:
  Association(asio::any_io_executor ex, const UdpDispatchContext& ctx, Session base,
              std::shared_ptr<stream::ProxyDatagram> inbound, UdpPacketSender remote_to_local,
              std::shared_ptr<UdpDispatchCounters> counters)
      : ex_(std::move(ex)),
        ctx_(ctx),
        clock_(ctx.clock ? ctx.clock : steady_udp_clock()),
        base_(std::move(base)),
        inbound_(std::move(inbound)),
        events_(std::make_shared<EventChannel>(ex_, 64)),
        remote_to_local_(std::move(remote_to_local)),
        manager_(ex_, clock_),
        hold_(ctx.sniff_hold),
        counters_(std::move(counters)) {}

  // Stops the reader and closes the queue, because both can still be in use by coroutines that
  // hold their own references.
  ~Association() {
    reader_.cancel();
    events_->close();
  }

  asio::awaitable<void> run();

 private:
  void start_reader();
  void intake(UdpPacket packet);
  asio::awaitable<void> process(Ready ready);
  asio::awaitable<void> session_step(Record record, const std::string& target, config::RunMode mode);
  asio::awaitable<void> on_routed(EvRouted ev);
  asio::awaitable<void> on_connected(EvConnected ev);
  void connect_finished(const OutboundHandleKey& key, stream::ProxyDatagramPtr datagram, std::deque<Record> queued);
  void queue_into(WaitEntry& entry, Record record);
  bool spawn_route_match(const FlowKey& key, const Session& session);
  void cache_insert(const FlowKey& key, std::string target, std::optional<MatchedRule> rule);
  void send_record(const UdpForwardSender& sender, Record record);
  // The limit covers route matches, route refreshes and connects together, as all of them count in
  // waits_running_.
  void drop_busy(const Session& s) {
    ++counters_->dropped_waits_busy;
    if (on(log::Level::Debug)) {
      kLog.debug("dropped {}: {} UDP routes and sessions are waited for already", shown(s), kUdpMaxWaits);
    }
  }
  void update_counters() {
    counters_->waits_running = waits_running_;
    counters_->held_flows = hold_.flow_count();
    counters_->dropped_forward_full = drops_.dropped_total;
  }

  // The declaration order matters: events_, manager_ and other members are built from ex_ and
  // clock_, which must come first.
  asio::any_io_executor ex_;
  UdpDispatchContext ctx_;
  UdpClockPtr clock_;
  Session base_;
  std::shared_ptr<stream::ProxyDatagram> inbound_;
  std::shared_ptr<EventChannel> events_;
  UdpPacketSender remote_to_local_;
  TimeoutUdpSessionManager manager_;
  SniffHoldBuffer hold_;
  std::unordered_map<FlowKey, CacheEntry, FlowKeyHash> route_cache_;
  // Flows with no known route yet, each with its queued datagrams. An entry exists from the spawn
  // of the match until an answer for the key arrives.
  std::unordered_map<FlowKey, WaitEntry, FlowKeyHash> route_waits_;
  // Flows whose cached route has gone stale and is being matched again in the background. Their
  // datagrams do not wait; they use the old route meanwhile.
  std::unordered_set<FlowKey, FlowKeyHash> refreshing_;
  std::unordered_map<OutboundHandleKey, WaitEntry, OutboundHandleKeyHash> connect_waits_;
  // Raised when a match or connect is spawned and lowered in run() when its event arrives, so each
  // spawn must be paired with exactly one event.
  std::size_t waits_running_ = 0;
  UdpDropCounter drops_;
  std::deque<Ready> ready_;
  std::shared_ptr<UdpDispatchCounters> counters_;
  UdpTask reader_;
};

void Association::start_reader() {
  auto inbound = inbound_;
  auto events = events_;
  reader_ = UdpTask::spawn(ex_, read_client(inbound, events));
}

asio::awaitable<void> Association::run() {
  using namespace asio::experimental::awaitable_operators;
  start_reader();
  for (;;) {
    update_counters();
    // Ready datagrams are worked off before the next event is taken, which keeps them in order of
    // arrival.
    while (!ready_.empty()) {
      Ready next = std::move(ready_.front());
      ready_.pop_front();
      co_await process(std::move(next));
      update_counters();
    }
    std::optional<Event> event;
    if (auto deadline = hold_.next_hold_deadline()) {
      // Waits for whichever comes first, an event or the moment when held datagrams must go on.
      // The operator cancels the loser. On a timeout the held packets continue without a name and
      // the loop starts over to compute the next deadline.
      auto result = co_await (events_->pop() || clock_->sleep_until(*deadline));
      if (result.index() == 1) {
        for (auto& packet : hold_.expire_held(clock_->now())) ready_.push_back(Ready{std::move(packet), std::nullopt});
        continue;
      }
      event = std::move(std::get<0>(result));
    } else {
      event = co_await events_->pop();
    }
    if (!event) break;
    // The end of the client's stream ends the loop at once; it does not wait for matches or
    // connects still running.
    if (std::holds_alternative<EvStreamEnd>(*event)) break;
    if (auto* p = std::get_if<EvPacket>(&*event)) {
      intake(std::move(p->packet));
    } else if (auto* r = std::get_if<EvRouted>(&*event)) {
      --waits_running_;
      co_await on_routed(std::move(*r));
    } else if (auto* c = std::get_if<EvConnected>(&*event)) {
      --waits_running_;
      co_await on_connected(std::move(*c));
    }
  }
  if (on(log::Level::Trace)) kLog.trace("UDP session local -> remote finished for {}", shown(base_));
}

void Association::intake(UdpPacket packet) {
  ++counters_->datagrams_in;
  auto now = clock_->now();
  std::optional<SocketAddr> dst = canonical_socket(packet.dst_addr);
  std::optional<SocketAddr> src = canonical_socket(packet.src_addr);
  // Only flows between two IP addresses on these ports are held for sniffing. A live fake IP needs
  // no sniffing, since process() restores its destination through the fake IP table.
  bool sniff = ctx_.sniff_enabled && dst && src && (dst->port == 443 || dst->port == 8443) &&
               !(ctx_.fake_ip && ctx_.fake_ip->is_live_fake_ip(dst->ip));
  if (!sniff) {
    ready_.push_back(Ready{std::move(packet), std::nullopt});
    return;
  }
  auto outcome = hold_.hold_datagram(SniffFlowId{*src, *dst}, std::move(packet), now);
  // Pass lets this one datagram go on, Released lets go of it together with those held before, all
  // under the same name. In the remaining case nothing is queued and the datagram stays in hold_.
  std::visit(
      [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, SniffPass>) {
          ready_.push_back(Ready{std::move(o.datagram), o.name});
        } else if constexpr (std::is_same_v<T, SniffReleased>) {
          if (o.name && on(log::Level::Debug)) {
            kLog.debug("sniffed {} via {} for {}", *o.name, "quic", session::to_string(*dst));
          }
          for (auto& d : o.datagrams) ready_.push_back(Ready{std::move(d), o.name});
        }
      },
      outcome);
}

void Association::queue_into(WaitEntry& entry, Record record) {
  // A full queue refuses the newest datagram and keeps the older ones, so a slow match or connect
  // costs a bounded amount of memory.
  if (entry.queue.size() < kUdpWaitQueue) {
    entry.queue.push_back(std::move(record));
    return;
  }
  ++entry.dropped;
  ++counters_->dropped_wait_full;
  if (on(log::Level::Trace)) {
    kLog.trace("dropped a datagram of {}: {} wait already", shown(record.session), kUdpWaitQueue);
  }
}

void Association::cache_insert(const FlowKey& key, std::string target, std::optional<MatchedRule> rule) {
  auto now = clock_->now();
  // Room is needed only for a new key, as overwriting does not grow the map. Stale entries go
  // first; if the cache is still full of fresh ones it is emptied, and those flows are matched
  // again on their next datagram.
  if (route_cache_.size() >= kUdpRouteCacheSize && !route_cache_.contains(key)) {
    std::erase_if(route_cache_, [&](const auto& e) { return now - e.second.stored >= kUdpRouteFresh; });
    if (route_cache_.size() >= kUdpRouteCacheSize) route_cache_.clear();
  }
  route_cache_.insert_or_assign(key, CacheEntry{std::move(target), std::move(rule), now});
}

bool Association::spawn_route_match(const FlowKey& key, const Session& session) {
  // False means nothing was started. A new flow then loses its datagram, while a refresh just
  // carries on with the old route.
  if (waits_running_ >= kUdpMaxWaits) return false;
  ++waits_running_;
  ++counters_->route_matches;
  auto events = events_;
  auto router = ctx_.router;
  asio::co_spawn(ex_, match_route_work(router, session, key, events), asio::detached);
  return true;
}

asio::awaitable<void> Association::process(Ready ready) {
  Session s = base_;
  auto src = canonical_socket(ready.packet.src_addr);
  // A source without a socket form becomes the empty SocketAddr; session_step() does the same, so
  // both keys agree.
  s.source = src.value_or(SocketAddr{});
  s.destination = canonical(ready.packet.dst_addr);
  s.inbound_user = ready.packet.user;
  s.resolved_ip.reset();
  if (auto ip = session::try_socket_addr(s.destination)) {
    // A fake IP is not a real address of the destination, so it is not recorded as a resolved one.
    if (!(ctx_.fake_ip && ctx_.fake_ip->is_live_fake_ip(ip->ip))) s.resolved_ip = ip->ip;
  }
  if (ctx_.fake_ip) {
    auto restored = co_await ctx_.fake_ip->restore(s.destination);
    if (!restored) {
      ++counters_->dropped_other;
      kLog.warn(fmt::format("failed to resolve destination {}", show(s)));
      co_return;
    }
    s.destination = std::move(*restored);
  }
  // A sniffed name is used only if the destination is still an IP after the restore; a restored
  // domain name takes precedence.
  if (s.destination.is_ip() && ready.name) s.sniffed_host = ready.name;

  Record record{std::move(ready.packet), s, s.destination, nullptr, std::nullopt};
  // Asked for each datagram, so a changed mode applies from the next one on. Direct and Global
  // skip the rules and the route cache.
  config::RunMode mode = ctx_.run_mode ? ctx_.run_mode() : config::RunMode::Rule;
  if (mode == config::RunMode::Direct) {
    co_await session_step(std::move(record), "DIRECT", mode);
    co_return;
  }
  if (mode == config::RunMode::Global) {
    co_await session_step(std::move(record), "GLOBAL", mode);
    co_return;
  }

  FlowKey key{s.sniffed_host, s.source, s.destination};
  // A match for this flow is already running: the datagram lines up behind the earlier ones
  // instead of starting another.
  if (auto w = route_waits_.find(key); w != route_waits_.end()) {
    queue_into(w->second, std::move(record));
    co_return;
  }
  if (auto c = route_cache_.find(key); c != route_cache_.end()) {
    // Copies, because cache_insert() below can overwrite the entry.
    std::string target = c->second.target;
    std::optional<MatchedRule> rule = c->second.rule;
    bool fresh = clock_->now() - c->second.stored < kUdpRouteFresh;
    // A stale route is renewed on the spot if the matcher can answer without waiting. Otherwise a
    // background match starts and this datagram still leaves by the old route. If no match can be
    // started, refreshing_ stays as it is and the next datagram tries again.
    if (!fresh && !refreshing_.contains(key)) {
      if (auto now = ctx_.router->match_now(s)) {
        ++counters_->route_matches;
        target = now->target;
        rule = now->rule;
        cache_insert(key, now->target, now->rule);
      } else if (spawn_route_match(key, s)) {
        refreshing_.insert(key);
      }
    }
    record.rule = rule;
    co_await session_step(std::move(record), target, mode);
    co_return;
  }
  if (auto now = ctx_.router->match_now(s)) {
    ++counters_->route_matches;
    cache_insert(key, now->target, now->rule);
    record.rule = now->rule;
    record.session = std::move(now->session);
    co_await session_step(std::move(record), now->target, mode);
    co_return;
  }
  if (!spawn_route_match(key, s)) {
    drop_busy(s);
    co_return;
  }
  // The entry can be added after the spawn because the answer comes as an event, and run() does
  // not take another event before this step is over.
  WaitEntry entry;
  entry.start = clock_->now();
  entry.queue.push_back(std::move(record));
  route_waits_.emplace(std::move(key), std::move(entry));
}

asio::awaitable<void> Association::on_routed(EvRouted ev) {
  refreshing_.erase(ev.key);
  std::optional<WaitEntry> entry;
  if (auto it = route_waits_.find(ev.key); it != route_waits_.end()) {
    entry = std::move(it->second);
    route_waits_.erase(it);
  }
  if (ev.task_error) kLog.error(fmt::format("a UDP flow's wait ended: {}", *ev.task_error));
  // On failure the waiting datagrams are dropped and counted. A cached route is left alone, and
  // since the key has left refreshing_, a later datagram can start a new match.
  if (!ev.answer) {
    std::size_t n = entry ? entry->queue.size() : 0;
    counters_->dropped_other += n;
    kLog.error(fmt::format("matching the route of a UDP flow failed; {} datagrams dropped", n));
    co_return;
  }
  cache_insert(ev.key, ev.answer->target, ev.answer->rule);
  // A background refresh has no waiting datagrams; updating the cache was all it had to do.
  if (!entry) co_return;
  if (on(log::Level::Debug)) {
    kLog.debug("routed {} to {} after {}: {} datagrams waited, {} dropped", shown(ev.answer->session),
               ev.answer->target, elapsed_text(clock_->now() - entry->start), entry->queue.size(), entry->dropped);
  }
  // Sent on in order. If three waited for a new session, the first starts the connect and the
  // other two queue behind it.
  for (auto& record : entry->queue) {
    record.rule = ev.answer->rule;
    co_await session_step(std::move(record), ev.answer->target, config::RunMode::Rule);
  }
}

void Association::send_record(const UdpForwardSender& sender, Record record) {
  UdpForwardItem item{std::move(record.packet), record.send_to};
  auto outcome = send_to_udp_session(drops_, *clock_, sender, std::move(item), record.session);
  // Drops caused by a full session queue are counted in drops_ and published by update_counters();
  // only closed sessions are counted here.
  if (outcome == UdpSendOutcome::DroppedClosed) ++counters_->dropped_other;
}

asio::awaitable<void> Association::session_step(Record record, const std::string& target, config::RunMode mode) {
  if (on(log::Level::Trace)) {
    kLog.trace("dispatching {} to {}[{}]", shown(record.session), target, config::run_mode_text(mode));
  }
  stream::OutboundHandlerPtr handler = record.preselected;
  bool not_loaded = false;
  if (!handler) {
    auto choice = co_await ctx_.outbounds->outbound_for_route(target);
    handler = std::move(choice.handler);
    not_loaded = choice.not_loaded;
  }
  if (!handler) {
    ++counters_->dropped_other;
    if (on(log::Level::Trace)) kLog.trace("dropped {}: outbound {} is not loaded", shown(record.session), target);
    co_return;
  }
  // For a group the current member's name goes into the key. A switch to another member therefore
  // leads to a new session, and routes that end at the same member share one.
  std::string session_name = target;
  if (const auto* group = handler->as_group()) {
    if (auto member = co_await group->current_member()) session_name = std::string(member->handler_name());
  }
  auto src = canonical_socket(record.packet.src_addr).value_or(SocketAddr{});
  // The destination is not part of the key: one source talking to two hosts through the same
  // outbound uses a single session.
  OutboundHandleKey key{session_name, src};
  // Checked before the session table, so datagrams that arrive during a connect join its queue and
  // do not start a second one.
  if (auto w = connect_waits_.find(key); w != connect_waits_.end()) {
    queue_into(w->second, std::move(record));
    co_return;
  }
  if (auto sender = get_outbound_sender(manager_.table(), key, *clock_)) {
    send_record(*sender, std::move(record));
    co_return;
  }

  // Reached only when the key has neither a session nor a pending connect, so the line below is
  // not written for every datagram.
  Session& s = record.session;
  if (record.rule) {
    kLog.info(fmt::format("matched {} to target {}[{}]", show(s), target, record.rule->kind_name));
  } else if (on(log::Level::Debug)) {
    kLog.debug("dispatching {} to {}[{}]", shown(s), target, config::run_mode_text(mode));
  }
  if (s.inbound_type == session::Type::Tun && ctx_.default_outbound_interface) {
    // `s` refers into the record, so the interface chosen here is part of the session copy handed
    // to the connect.
    s.iface = ctx_.default_outbound_interface();
    if (on(log::Level::Debug)) {
      kLog.debug("selecting outbound interface: {} for tun UDP flow {}", s.iface ? s.iface->name : std::string("none"),
                 shown(s));
    }
  }
  if (on(log::Level::Debug)) kLog.debug("building {} outbound datagram connecting", shown(s));
  if (waits_running_ >= kUdpMaxWaits) {
    drop_busy(s);
    co_return;
  }
  ++waits_running_;
  auto events = events_;
  auto stats = ctx_.statistics;
  auto resolver = ctx_.resolver;
  // Must come before the record is moved into the queue, since `s` and record.rule are still read
  // here.
  asio::co_spawn(ex_, connect_work(handler, s, resolver, stats, record.rule, key, events), asio::detached);
  WaitEntry entry;
  entry.start = clock_->now();
  entry.not_loaded = not_loaded;
  entry.session_name = session_name;
  entry.queue.push_back(std::move(record));
  connect_waits_.insert_or_assign(std::move(key), std::move(entry));
}

asio::awaitable<void> Association::on_connected(EvConnected ev) {
  WaitEntry entry;
  // If no entry is found, `entry` stays empty and the code below works with zero datagrams.
  if (auto it = connect_waits_.find(ev.key); it != connect_waits_.end()) {
    entry = std::move(it->second);
    connect_waits_.erase(it);
  }
  if (!ev.result) {
    kLog.error(fmt::format("a UDP flow's wait ended: {}", ev.task_error.value_or("unknown error")));
    counters_->dropped_other += entry.queue.size();
    co_return;
  }
  // The connect ran but gave an error. The waiting datagrams are dropped, and the next one for
  // this key starts a fresh connect.
  if (!*ev.result) {
    counters_->dropped_other += entry.queue.size();
    if (entry.not_loaded) {
      if (on(log::Level::Trace) && !entry.queue.empty()) {
        kLog.trace("dropped {}: outbound {} is not loaded", shown(entry.queue.front().session), ev.key.outbound_name);
      }
    } else {
      kLog.error(fmt::format("connecting a UDP session on {} failed; {} datagrams dropped", ev.key.outbound_name,
                             entry.queue.size()));
    }
    co_return;
  }
  if (!entry.queue.empty() && on(log::Level::Debug)) {
    const Session& first = entry.queue.front().session;
    // The waiting time is logged only if more than one datagram queued up or some were dropped; a
    // single one is the normal case.
    if (entry.queue.size() > 1 || entry.dropped > 0) {
      kLog.debug("{} connected after {}: {} datagrams waited, {} dropped", shown(first),
                 elapsed_text(clock_->now() - entry.start), entry.queue.size(), entry.dropped);
    }
    kLog.debug("{} outbound datagram connected", shown(first));
  }
  connect_finished(ev.key, std::move(**ev.result), std::move(entry.queue));
}

void Association::connect_finished(const OutboundHandleKey& key, stream::ProxyDatagramPtr datagram,
                                   std::deque<Record> queued) {
  ++counters_->sessions_opened;
  auto entry = create_udp_session(ex_, std::move(datagram), remote_to_local_, key.src_addr, clock_);
  // Copied out before the entry is moved into the table, so the queue can be sent without looking
  // the session up again.
  UdpForwardSender sender = entry.forward;
  insert_udp_session(manager_.table(), key, std::move(entry));
  for (auto& record : queued) send_record(sender, std::move(record));
}

// The parameter keeps the association alive in this coroutine's frame for as long as run() is
// going.
asio::awaitable<void> run_association(std::shared_ptr<Association> association) { co_await association->run(); }

asio::awaitable<void> remote_to_local(std::shared_ptr<UdpChannel<UdpPacket>> channel,
                                      std::shared_ptr<stream::ProxyDatagram> sink, std::string session_text) {
  for (;;) {
    auto packet = co_await channel->pop();
    if (!packet) break;
    auto sent = co_await sink->send_to(std::move(*packet));
    // A failed send loses that one packet and the loop goes on; only the end of the channel stops
    // it.
    if (!sent) kLog.error(fmt::format("failed to send packet to local: {}", sent.error().message()));
  }
  channel->close();
  if (on(log::Level::Trace)) kLog.trace("UDP session remote -> local finished for {}", session_text);
}

}  // namespace

UdpCloseHandle& UdpCloseHandle::operator=(UdpCloseHandle&& other) noexcept {
  if (this != &other) {
    // The handle being overwritten gives up its own state first, so losing an unclosed association
    // is logged here as well.
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

UdpCloseHandle::~UdpCloseHandle() { drop(); }

void UdpCloseHandle::drop() {
  if (state_) kLog.error("UDP close signal dropped!");
  state_.reset();
}

void UdpCloseHandle::close() {
  // A second close() does nothing. Since closing empties state_, the destructor afterwards stays
  // silent.
  if (!state_) return;
  if (on(log::Level::Trace)) kLog.trace("UDP close signal for {} received", state_->session_text);
  state_->local_to_remote.cancel();
  state_->remote_to_local.cancel();
  state_.reset();
}

// Null once the handle is closed or moved from; a pointer fetched earlier stays valid because
// ownership is shared.
std::shared_ptr<const UdpDispatchCounters> UdpCloseHandle::counters() const {
  return state_ ? state_->counters : nullptr;
}

UdpCloseHandle dispatch_datagram(const asio::any_io_executor& ex, const UdpDispatchContext& context, Session sess,
                                 std::shared_ptr<stream::ProxyDatagram> udp_inbound) {
  if (on(log::Level::Debug)) kLog.debug("dispatch_datagram {}", shown(sess));
  // One channel takes the replies of all sessions of this association, and one task writes them to
  // the client.
  auto r2l = std::make_shared<UdpChannel<UdpPacket>>(ex, kUdpRemoteToLocalCapacity);
  auto state = std::make_shared<UdpCloseHandle::State>();
  state->session_text = show(sess);
  state->counters = std::make_shared<UdpDispatchCounters>();
  auto association = std::make_shared<Association>(ex, context, sess, udp_inbound, UdpPacketSender(r2l),
                                                   state->counters);
  // The association is moved into its coroutine, so it is destroyed with that coroutine, which
  // also stops the reader.
  state->local_to_remote = UdpTask::spawn(ex, run_association(std::move(association)));
  state->remote_to_local = UdpTask::spawn(ex, remote_to_local(r2l, udp_inbound, state->session_text));
  return UdpCloseHandle(std::move(state));
}

}  // namespace vexo::engine::dispatcher
