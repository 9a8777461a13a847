/*
 * Carries connections through one member of a group, trying others when it fails, and reports each
 * attempt's outcome to a core that does the choosing. A connection lists the members, pulls in the
 * proxy manager's results, asks the core for a plan and then connects under a time limit. An
 * opened stream is wrapped so that it reports back when dropped and keeps its member held until
 * then. Checks of paused members, late handshake timings and idle upkeep run as detached
 * coroutines that are handed the shared state weakly. One mutex guards that state and is let go
 * before each co_await.
 */
#include "engine/proxy/group/vexo_auto/auto_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <unordered_map>

#include "base/log/log.hpp"
#include "engine/dns/dns_resolver.hpp"
#include "engine/proxy/group/vexo_auto/group_events.hpp"
#include "engine/proxy/group/vexo_auto/group_registry.hpp"
#include "engine/proxy/utils/held_stream.hpp"
#include "engine/proxy/utils/metered_stream.hpp"
#include "engine/stream/lazy_handshake.hpp"
#include "engine/stream/network_change.hpp"
#include "engine/stream/task_timeout.hpp"

namespace vexo::engine::proxy::group::vexo_auto {

namespace asio = boost::asio;
using session::IoError;
using session::IoErrorKind;
using session::IoResult;
using stream::OutboundHandler;
using stream::ProxyDatagram;
using stream::ProxyDatagramPtr;
using stream::ProxyStream;
using stream::ProxyStreamPtr;
using stream::ResolverPtr;

namespace {

constexpr log::Logger kLog("vexo_wg_core::vexo_auto");
// Applies separately to a connection attempt, to a check's connect and to a check's wait for a
// late handshake, so a check may use it twice in a row.
constexpr auto kAttemptLimit = std::chrono::seconds(5);
constexpr auto kMaintenancePeriod = std::chrono::seconds(30);
constexpr std::uint64_t kRefreshSpacingMs = 1000;
// Counts failed attempts of one connection, including those not held against the member.
constexpr int kMaxAttempts = 3;
// The probe's host when the group has no usable test URL; it is then reached on port 80.
constexpr std::string_view kConnectivityHost = "www.gstatic.com";

// A system clock set before 1970 gives a negative count, which is returned as 0 instead of
// wrapping to a huge unsigned number.
std::uint64_t system_unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

// The state every part of the group shares: the handler, its connections,
// its background tasks and the registry (which holds it weakly).
class AutoGroupShared final : public AutoGroupControl, public utils::MemberHolds {
 public:
  // The core and the clocks are built from sources_, not from the parameter, which has been moved
  // from by then. This relies on sources_ being declared before them, as members are initialised
  // in the order of declaration.
  AutoGroupShared(std::string key, const AutoGroupOptions& options, AutoGroupSources sources,
                  std::optional<proxy_manager::ProxyManager> manager)
      : sources_(std::move(sources)),
        manager_(std::move(manager)),
        core_(key, options.prefer, options.only,
              AutoCoreSources{.group_ms = sources_.group_ms,
                              .unix_ms = sources_.unix_ms,
                              .epoch = sources_.epoch,
                              .network_down = sources_.network_down,
                              // Called under the lock: the bus never waits.
                              .publish = [key, unix_ms = sources_.unix_ms](GroupEventKind kind) {
                                // The key and the clock are captured by value, so publishing
                                // reaches back into neither this object nor its mutex.
                                publish_group_event(key, unix_ms(), std::move(kind));
                              }}) {}

  // Takes the lock itself, like the other overrides here. The mutex is not recursive, so code that
  // already holds it must call core_ directly.
  void set_only_members(std::optional<std::vector<std::string>> only) override {
    std::lock_guard lock(mutex);
    core_.set_only(std::move(only));
  }
  bool record_download_check(std::string_view member, std::string_view destination) override {
    std::lock_guard lock(mutex);
    // Judged against the member list the core has stored, since the caller brings just names.
    return core_.download_check(core_.state().members, member, destination);
  }
  // Locks the mutex, so a member's hold must not be let go by code that has it locked.
  void release_hold(std::string_view member) override {
    std::lock_guard lock(mutex);
    core_.release_hold(member);
  }

  // The member's data-back time, raised by every stream through it.
  utils::ActivityMark data_back(const std::string& name) {
    // The first request for a name creates its slot at 0, and later ones get the same slot. The
    // pointer is shared, so a stream can go on raising the mark without the lock, and even after
    // the group is gone.
    std::lock_guard lock(mutex);
    auto& slot = data_back_[name];
    if (!slot) slot = std::make_shared<std::atomic<std::uint64_t>>(0);
    return slot;
  }

  // Pulls the proxy manager's results, at most once a second.
  void refresh_from_proxy_manager(const Members& members) {
    if (!manager_) return;
    std::vector<std::string> names;
    {
      std::lock_guard lock(mutex);
      const auto& last = core_.state().last_refresh;
      const std::uint64_t now = core_.now();
      // With the last pull at 10000, a call at 10999 is skipped and one at 11000 goes through. The
      // test now >= *last comes first because a clock that went back would make the unsigned
      // difference wrap; in that case the results are pulled.
      if (last && now >= *last && now - *last < kRefreshSpacingMs) return;
    }
    for (const MemberInfo& m : members) names.push_back(m.name);
    // The manager is asked between two lock scopes, so other connections are not kept waiting on
    // the group's mutex meanwhile.
    const auto entries = manager_->liveness_snapshot(names);
    std::lock_guard lock(mutex);
    core_.apply_liveness(members, entries);
  }

  // Guards the core's changing state, handles_ and data_back_. It must not be held across a
  // co_await: the coroutine could resume on another thread, and a std::mutex has to be unlocked by
  // the thread that locked it.
  std::mutex mutex;
  const AutoGroupSources sources_;
  const std::optional<proxy_manager::ProxyManager> manager_;
  AutoGroupCore core_;
  // The stream meter's views of the group time and the sleep reading.
  const utils::MsClockPtr group_clock_ = utils::make_ms_clock(sources_.group_ms);
  const utils::MsClockPtr sleep_clock_ = utils::make_suspended_clock(sources_.sleep);
  std::vector<stream::OutboundHandlerPtr> handles_;  // the stored member list's handlers

 private:
  // Slots are added by data_back and not removed, so a member's mark outlives its single streams
  // and streams opened far apart share it.
  std::unordered_map<std::string, utils::ActivityMark> data_back_;
};

namespace {

using SharedPtr = std::shared_ptr<AutoGroupShared>;

using utils::MemberHold;

// The group's report of a dropped stream, from the meter's (whose times
// are 0 for never).
StreamReport group_report(const utils::StreamReport& r, std::uint64_t member_data_back_at) {
  // The core tells "never" from a time by an empty optional: 0 becomes empty, 1500 stays 1500.
  auto once_set = [](std::uint64_t t) { return t == 0 ? std::nullopt : std::optional<std::uint64_t>(t); };
  StreamReport out;
  out.open_ms = r.lifetime_ms;
  out.opened_at = r.start_ms;
  out.slept_ms = r.suspended_since_last_send_ms;
  out.bytes_in = r.bytes_received;
  out.bytes_out = r.bytes_sent;
  out.first_data = once_set(r.first_receive_ms);
  out.last_data = once_set(r.last_receive_ms);
  out.last_write = once_set(r.last_send_ms);
  out.end_of_data = r.end_of_stream;
  out.reset = r.broken;
  out.member_data_back_at = member_data_back_at;
  return out;
}

// A stream through a member: metered, reporting to the group when dropped,
// and held by the connection until then. `data_back` is the member's slot
// from AutoGroupShared::data_back, taken before the group lock.
ProxyStreamPtr metered_stream(ProxyStreamPtr inner, MemberHold hold, const SharedPtr& group,
                              utils::ActivityMark data_back, StreamContext context) {
  // The weak pointer lets a stream outlive the group without keeping it alive; its report is then
  // dropped. data_back is copied into the closure here, before the parameter is moved into the
  // meter below.
  utils::ReportFn report = [weak = std::weak_ptr(group), data_back,
                            context = std::move(context)](const utils::StreamReport& r) {
    auto group = weak.lock();
    if (!group) return;
    // Read when the stream is dropped, not when it was opened, so data that came back through the
    // member's other streams in between counts too.
    const StreamReport report = group_report(r, data_back->load());
    // The report takes the group's lock, so a metered stream must not be destroyed while that lock
    // is held.
    std::lock_guard lock(group->mutex);
    group->core_.stream_report(group->core_.state().members, report, context);
  };
  // Read without locking here, because run_attempts calls this function with the lock already
  // held.
  const AutoGroupTunables& t = group->core_.tunables();
  const utils::MeterLimits limits{t.probation_bytes, t.silence_limit_ms, t.idle_close_limit_ms};
  auto meter = std::make_unique<utils::MeteredStream>(std::move(inner), group->group_clock_,
                                                      std::make_shared<utils::StreamMeter>(), std::move(data_back),
                                                      group->sleep_clock_, limits, std::move(report));
  return std::make_unique<utils::HeldStream>(std::move(hold), std::move(meter));
}

// A datagram flow with the connection's hold on its member.
class HeldDatagram final : public ProxyDatagram {
 public:
  HeldDatagram(ProxyDatagramPtr inner, MemberHold hold) : inner_(std::move(inner)), hold_(std::move(hold)) {}
  asio::awaitable<std::optional<stream::UdpPacket>> recv_from() override { co_return co_await inner_->recv_from(); }
  asio::awaitable<IoResult<void>> send_to(stream::UdpPacket packet) override {
    co_return co_await inner_->send_to(std::move(packet));
  }
  asio::awaitable<IoResult<void>> flush() override { co_return co_await inner_->flush(); }
  asio::awaitable<IoResult<void>> close() override { co_return co_await inner_->close(); }
  stream::OutboundChainPtr chain() const override { return inner_->chain(); }
  bool chain_flag() const override { return inner_->chain_flag(); }

 private:
  ProxyDatagramPtr inner_;
  // Let go when the flow is destroyed, not by close(), so a closed flow that someone still keeps
  // goes on holding its member.
  MemberHold hold_;
};

// The result has the order of `handles`, and the rest of the code depends on it: an index into one
// list is used on the other. Without ask_udp each member is marked as carrying UDP, unasked, which
// spares stream connections an await per member.
asio::awaitable<Members> infos_of(const std::vector<stream::OutboundHandlerPtr>& handles, bool ask_udp) {
  Members out;
  out.reserve(handles.size());
  for (const auto& h : handles) {
    MemberInfo info{std::string(h->handler_name()), h->server_host(), h->outbound_type(), true};
    if (ask_udp) info.udp = co_await h->support_udp();
    out.push_back(std::move(info));
  }
  co_return out;
}

// The address text of one server host: an IP literal stands for itself; a
// name's IPv4 and IPv6 addresses, sorted and joined with ","; the host
// itself when it has none (or there is no resolver).
asio::awaitable<std::string> server_address_of(std::string host, const ResolverPtr& resolver) {
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  // The literal is printed back from its parsed form, so different spellings of one IPv6 address
  // give one text.
  if (!ec) co_return literal.to_string();
  if (!resolver) co_return host;
  using namespace asio::experimental::awaitable_operators;
  // Both lookups run at the same time, so the wait is that of the slower one and not the sum of
  // the two.
  auto [v4, v6] = co_await (resolver->resolve_v4(host, false) && resolver->resolve_v6(host, false));
  std::vector<session::IpAddr> found;
  for (const dns::ResolveResult* r : {&v4, &v6}) {
    // Two tests: the lookup succeeded, and it brought an address. A failed lookup and an empty one
    // both add nothing, so one family is enough for an answer.
    if (*r && **r) found.push_back(***r);
  }
  if (found.empty()) co_return host;
  // Sorting and removing doubles gives the same addresses the same text, so that texts can be
  // compared as plain strings.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::string out;
  for (const auto& address : found) {
    if (!out.empty()) out += ',';
    out += address.to_string();
  }
  co_return out;
}

// Refreshes the members' resolved server addresses, each host looked up
// once however many members share it.
asio::awaitable<void> resolve_member_servers(const SharedPtr& group, const Members& members,
                                             const ResolverPtr& resolver) {
  // The lock is taken twice, to ask which hosts are due and to store the answers, and is free
  // during the lookups. `at` is read before they start, so the stored time is that of the request
  // and not of the last answer.
  std::vector<std::string> hosts;
  std::uint64_t at = 0;
  {
    std::lock_guard lock(group->mutex);
    hosts = group->core_.hosts_to_resolve(members);
    at = group->core_.now();
  }
  if (hosts.empty()) co_return;
  std::map<std::string, std::string, std::less<>> addresses;
  // The hosts are looked up one after another, and a connection between two attempts waits for all
  // of them.
  for (std::string& host : hosts) {
    std::string address = co_await server_address_of(host, resolver);
    // Moving the host is fine at this point: server_address_of took its own copy.
    addresses.emplace(std::move(host), std::move(address));
  }
  std::lock_guard lock(group->mutex);
  group->core_.store_resolved(members, addresses, at);
}

// Stops at 0 when the clock reads earlier than the start: start 500 and now 700 give 200, while
// start 500 and now 450 give 450 - 450 = 0, not a wrapped number.
std::uint64_t elapsed_ms(std::uint64_t start, std::uint64_t now) { return now - std::min(now, start); }

// Reads (and drops) what a check's stream brings, so that a handshake the
// member finishes with the first data is taken in; ends with the stream.
asio::awaitable<bool> take_in(ProxyStream& stream, stream::LazyHandshakePtr handshake) {
  // The bytes are overwritten by each read, as nobody needs them; reading is what drives the
  // member's handshake on.
  std::array<std::uint8_t, 512> sink{};
  for (;;) {
    auto n = co_await stream.read_some(sink);
    if (!n || *n == 0) break;
  }
  // A stream that ends before the handshake has an outcome counts as failed.
  co_return handshake->outcome().value_or(false);
}

// Waits at most `limit` for a check's lazily finished handshake: its
// outcome, or none when the time ran out.
asio::awaitable<std::optional<bool>> finish_handshake(ProxyStream& stream, stream::LazyHandshakePtr handshake,
                                                      std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Named first: GCC 12 mishandles temporaries in an awaited expression.
  auto waiting = handshake->wait();
  auto reading = take_in(stream, handshake);
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Three waits race and the first to finish cancels the others: the handshake's own signal, the
  // end of the stream, and the timer. The index in the result tells which it was, so index 2 is
  // the timer, and the operands must keep this order.
  auto first = co_await (std::move(waiting) || std::move(reading) || std::move(expiry));
  if (first.index() == 2) co_return std::nullopt;
  // After the handshake's signal or the stream's end the outcome is read from the handshake
  // itself; none recorded means failed.
  co_return handshake->outcome().value_or(false);
}

// Records the delay of a connection whose handshake its member finishes
// with the first data: from the attempt's start to that handshake's end.
asio::awaitable<void> ping_after_handshake(std::weak_ptr<AutoGroupShared> weak, stream::LazyHandshakePtr handshake,
                                           Members members, std::string name, std::uint64_t epoch,
                                           std::uint64_t start) {
  // The stream completes it, failed, when it goes away first.
  const bool ok = co_await handshake->wait();
  // Locked only after the wait, so a handshake that stays open for long does not keep the group
  // alive.
  auto group = weak.lock();
  if (!ok || !group) co_return;
  std::lock_guard lock(group->mutex);
  // The epoch and the start are those of the attempt, not of this moment. With a start of 1000 and
  // an answer at 1240 the recorded delay is 240 ms.
  group->core_.record_check_ping(members, name, epoch, elapsed_ms(start, group->sources_.group_ms()));
}

// One background check of a member whose pause ran out.
asio::awaitable<void> check_member(std::weak_ptr<AutoGroupShared> weak, stream::OutboundHandlerPtr member,
                                   Members members, session::Session session, ResolverPtr resolver) {
  // The strong pointer is kept until the check ends, which also keeps `key` below valid. The
  // parameters are taken by value because the coroutine is detached and outlives the call that
  // started it.
  auto group = weak.lock();
  if (!group) co_return;
  const std::string name(member->handler_name());
  // Epoch and start are read before connecting, so that the result is filed under the network the
  // check began on.
  const std::uint64_t epoch = group->sources_.epoch();
  const std::uint64_t start = group->sources_.group_ms();
  const std::string& key = group->core_.key();
  // Named first: GCC 12 mishandles a temporary std::function in an awaited call.
  std::function<asio::awaitable<IoResult<ProxyStreamPtr>>()> connect =
      [member, session, resolver]() -> asio::awaitable<IoResult<ProxyStreamPtr>> {
    co_return co_await member->connect_stream(session, resolver);
  };
  // Two layers come back: an empty outer result means the time ran out, and the inner one holds
  // the member's stream or its error.
  auto result = co_await stream::with_timeout(std::move(connect), kAttemptLimit);
  // A handshake the member finishes with the first data is waited for too.
  // Its server may hold its answer back until the probe says something,
  // so the check gives the probe a request of its own.
  std::optional<bool> finished = true;
  // `finished` has three states: true when no handshake was pending or it succeeded, false when
  // the request could not be sent or the handshake failed, and empty when the wait timed out.
  if (result && *result) {
    ProxyStream& opened = ***result;
    if (auto handshake = opened.lazy_handshake(); stream::handshake_pending(handshake)) {
      const std::string head = fmt::format("HEAD / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                                           session::socks_addr_display(session.destination));
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
      auto wrote = co_await opened.write(bytes);
      if (wrote) wrote = co_await opened.flush();
      // Set before the wait, so a failed write or flush leaves false and the check counts as a
      // failure.
      finished = false;
      if (wrote) finished = co_await finish_handshake(opened, std::move(handshake), kAttemptLimit);
    }
  }
  // From here to the end the lock is held and nothing is awaited, so the outcome and the end of
  // the check reach the core as one step.
  std::lock_guard lock(group->mutex);
  AutoGroupCore& core = group->core_;
  const std::string text = core.member_text(members, name);
  if (result && *result && finished == true) {
    const std::uint64_t now = group->sources_.group_ms();
    // The time includes a late handshake. It is cut to UINT32_MAX before the cast, which would
    // otherwise wrap a very long one to a small delay.
    const auto delay = static_cast<std::uint32_t>(std::min<std::uint64_t>(elapsed_ms(start, now), UINT32_MAX));
    core.record_success(members, name, epoch, delay);
  } else if (!result || !finished) {
    // `!finished` asks whether the optional is empty, not whether it holds false; a handshake that
    // failed outright goes to the next branch.
    kLog.debug("{}: check of member {} timed out", key, text);
    core.count_check_failure(members, FailedAttempt{name, epoch, start});
  } else if (result && *result) {
    kLog.debug("{}: check of member {} failed (its server's answer did not check out)", key, text);
    core.count_check_failure(members, FailedAttempt{name, epoch, start});
  } else if (result->error().destination_failed()) {
    // The member's server reached the probe, which refused it.
    core.record_success(members, name, epoch, std::nullopt);
  } else if (core.network_down()) {
    kLog.debug("{}: check of member {} failed while the device has no network, not counted (network-down guard)", key,
               text);
  } else if (classify_attempt_error(result->error()) == 2) {
    // Class 2 is a failure of the device's own network. It says nothing about the member, so
    // neither a success nor a failure is recorded.
    kLog.debug("{}: check of member {} failed on the device's network, not counted (local-network guard)", key, text);
  } else {
    kLog.debug("{}: check of member {} failed ({})", key, text, result->error().message());
    core.count_check_failure(members, FailedAttempt{name, epoch, start});
  }
  // Reached from each of the branches above, the uncounted ones included, so the core learns that
  // the check is over whatever it found.
  core.check_finished(name);
}

// The strong pointer lives for one round and is gone before the next wait. The timer therefore
// does not keep the group alive, and the task ends at the first tick after the group is gone.
asio::awaitable<void> maintenance(std::weak_ptr<AutoGroupShared> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kMaintenancePeriod);
    co_await timer.async_wait(asio::use_awaitable);
    auto group = weak.lock();
    if (!group) co_return;
    Members members;
    {
      std::lock_guard lock(group->mutex);
      // Copied, because refresh_from_proxy_manager takes the lock itself.
      members = group->core_.state().members;
    }
    group->refresh_from_proxy_manager(members);
    std::vector<stream::OutboundHandlerPtr> taken;
    {
      std::lock_guard lock(group->mutex);
      // The core answers with indexes into the member list of the last plan, which handles_
      // matches. The handlers are copied out because notify_idle has to be awaited without the
      // lock, and a new plan may replace handles_ by then.
      for (std::size_t i : group->core_.idle_release()) {
        if (i < group->handles_.size()) taken.push_back(group->handles_[i]);
      }
    }
    for (const auto& member : taken) {
      bool still = false;
      {
        std::lock_guard lock(group->mutex);
        // Asked again for each member: while an earlier notify_idle was awaited, a connection may
        // have taken this one back into use.
        still = group->core_.still_released(member->handler_name());
        const auto& current = group->core_.state().current;
        // Clearing comes after `still` was read, so the current member is told to go idle this
        // time even though its released mark is removed.
        if (current && *current == member->handler_name()) group->core_.clear_released(member->handler_name());
      }
      if (still) co_await member->notify_idle();
    }
  }
}

class AutoGroup final : public OutboundHandler, public stream::ProxyGroup {
 public:
  // probe_ is worked out from options_, since the parameter has been moved from; options_ must
  // stay declared before it.
  AutoGroup(AutoGroupOptions options, std::vector<ProxyProviderPtr> providers, SharedPtr shared)
      : options_(std::move(options)),
        providers_(std::move(providers)),
        shared_(std::move(shared)),
        probe_(probe_address_of(options_.url)) {}

  std::string debug_text() const override { return group_debug_text("VexoAuto", options_.name); }
  std::string_view handler_name() const override { return options_.name; }
  stream::OutboundType outbound_type() const override { return stream::OutboundType::VexoAuto; }
  const stream::ProxyGroup* as_group() const override { return this; }
  std::optional<std::string> auto_group_key() const override { return shared_->core_.key(); }

  asio::awaitable<bool> support_udp() const override {
    // The option answers before any member is looked at, so it gives true even for an empty group.
    if (options_.udp) co_return true;
    auto member = co_await current_member();
    if (!member) co_return false;
    co_return co_await member->support_udp();
  }
  asio::awaitable<stream::ConnectorSupport> support_connector() const override {
    co_return stream::ConnectorSupport::None;
  }

  asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream(const session::Session& session,
                                                           const ResolverPtr& resolver) const override {
    co_return co_await run_attempts<ProxyStreamPtr>(session, resolver, false);
  }
  asio::awaitable<IoResult<ProxyDatagramPtr>> connect_datagram(const session::Session& session,
                                                               const ResolverPtr& resolver) const override {
    co_return co_await run_attempts<ProxyDatagramPtr>(session, resolver, true);
  }
  asio::awaitable<IoResult<ProxyStreamPtr>> connect_stream_with_connector(
      const session::Session& session, const ResolverPtr& resolver,
      const stream::ConnectorPtr& connector) const override {
    // Makes a single attempt, on the plan's first member, and passes the member's own error on.
    // This path sets no time limit, tries no other member and records no outcome; the stream gets
    // a hold but no meter.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto handles = co_await group_members_of(providers_, true);
    const Members members = co_await infos_of(handles, false);
    const auto plan = plan_attempt(executor, handles, members, false, session, resolver);
    if (!plan.first) co_return std::unexpected(no_first_member(members, false));
    // Taken before connecting, so the member already counts as held while the connect is under
    // way.
    MemberHold hold(members[*plan.first].name, shared_);
    auto stream = co_await handles[*plan.first]->connect_stream_with_connector(session, resolver, connector);
    if (!stream) co_return stream;
    co_return std::make_unique<utils::HeldStream>(std::move(hold), std::move(*stream));
  }

  asio::awaitable<std::vector<stream::OutboundHandlerPtr>> group_members() const override {
    co_return co_await group_members_of(providers_, false);
  }
  asio::awaitable<stream::OutboundHandlerPtr> current_member() const override {
    auto handles = co_await group_members();
    const Members members = co_await infos_of(handles, false);
    std::lock_guard lock(shared_->mutex);
    // The choice is made with the lock held but after the awaits, on a member list gathered just
    // before. No choice gives a null handler.
    const auto i = shared_->core_.choose_current(members);
    co_return i ? handles[*i] : nullptr;
  }
  std::optional<std::string> group_test_url() const override { return options_.url; }
  std::optional<std::string> group_icon() const override { return options_.icon; }
  asio::awaitable<nlohmann::ordered_json> group_as_map() const override {
    // Awaited before the lock is taken; the core's part is added afterwards under it.
    auto map = co_await describe_group(*this);
    const auto handles = co_await group_members();
    const Members members = co_await infos_of(handles, false);
    std::lock_guard lock(shared_->mutex);
    // Comes before the snapshot, so that what is shown belongs to the present network.
    shared_->core_.refresh_epoch();
    map["vexo"] = shared_->core_.snapshot(members);
    co_return map;
  }

 private:
  // Plans a connection's attempts and starts, on the connection's
  // executor, the maintenance task at the group's first use and the checks
  // of members whose pause ran out.
  AttemptPlan plan_attempt(const asio::any_io_executor& executor,
                           const std::vector<stream::OutboundHandlerPtr>& handles, const Members& members,
                           bool datagram, const session::Session& from, const ResolverPtr& resolver) const {
    AttemptPlan plan;
    {
      std::lock_guard lock(shared_->mutex);
      // Planning and storing the handlers share one lock scope, so an index from the core's stored
      // list also fits handles_.
      plan = shared_->core_.plan(members, datagram);
      shared_->handles_ = handles;
    }
    // Tasks are spawned after the scope has freed the lock, because a spawned coroutine may start
    // running at once and these tasks lock the same mutex. The maintenance task runs on the
    // executor of the connection that was first.
    if (plan.started_first_use) asio::co_spawn(executor, maintenance(shared_), asio::detached);
    for (std::size_t i : plan.checks) {
      session::Session check;
      check.destination = probe_;
      // The interface and the mark of the connection go with the check, so it leaves the device
      // the same way the connection does.
      check.iface = from.iface;
      check.so_mark = from.so_mark;
      asio::co_spawn(executor, check_member(shared_, handles[i], members, std::move(check), resolver), asio::detached);
    }
    return plan;
  }

  // Why a plan found no member to try; an empty group, or one whose
  // members are all disallowed, gives up as after failed attempts.
  IoError no_first_member(const Members& members, bool datagram) const {
    AutoGroupCore& core = shared_->core_;
    std::lock_guard lock(shared_->mutex);
    // On an empty list any_of gives false, so an empty group takes the give-up path below. Three
    // allowed members without UDP give true, and a datagram then gets the UDP message without the
    // core being told to give up.
    const bool some_allowed = std::any_of(members.begin(), members.end(),
                                          [&](const MemberInfo& m) { return core.allowed(m.name); });
    if (datagram && some_allowed) return IoError::other("vexo-auto: no server supports UDP");
    core.give_up(members, datagram);
    return IoError::other("vexo-auto: no server answered");
  }

  // Runs one attempt on one member under the time limit and flattens the two result layers into
  // one. A timeout becomes an ordinary TimedOut error, so the caller classifies it like an error
  // the member gave itself.
  template <typename T>
  asio::awaitable<IoResult<T>> connect_member(const stream::OutboundHandlerPtr& member, const session::Session& session,
                                              const ResolverPtr& resolver) const {
    // Captured by value: the closure is moved into with_timeout and must not depend on this
    // frame's references.
    std::function<asio::awaitable<IoResult<T>>()> connect = [member, session,
                                                             resolver]() -> asio::awaitable<IoResult<T>> {
      if constexpr (std::is_same_v<T, ProxyStreamPtr>) co_return co_await member->connect_stream(session, resolver);
      else co_return co_await member->connect_datagram(session, resolver);
    };
    auto result = co_await stream::with_timeout(std::move(connect), kAttemptLimit);
    if (!result) co_return std::unexpected(IoError(IoErrorKind::TimedOut, "vexo-auto: attempt timed out"));
    co_return std::move(*result);
  }

  // Shared by streams and datagrams. The loop ends on a success, on an error that is the
  // destination's own, when the core has no further member, or after the third failure. Outcomes
  // go to the core as they happen, so connections running at the same time profit from them.
  template <typename T>
  asio::awaitable<IoResult<T>> run_attempts(const session::Session& session, const ResolverPtr& resolver,
                                            bool datagram) const {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto handles = co_await group_members_of(providers_, true);
    const Members members = co_await infos_of(handles, datagram);
    AutoGroupCore& core = shared_->core_;
    const std::string& key = core.key();
    // Done before planning, so that the plan already rests on the manager's latest results.
    shared_->refresh_from_proxy_manager(members);
    const AttemptPlan plan = plan_attempt(executor, handles, members, datagram, session, resolver);
    if (!plan.first) co_return std::unexpected(no_first_member(members, datagram));

    std::size_t at = *plan.first;
    MemberHold hold(members[at].name, shared_);
    std::set<std::size_t> tried;
    // Failures blamed on the device's network wait here. If another member then connects, or
    // reaches the destination's server, the network did work and they are counted after all; if no
    // member does, they are dropped with this list.
    std::vector<FailedAttempt> set_aside;
    std::optional<IoError> last_error;
    for (int failed = 0;;) {
      tried.insert(at);
      const std::string& name = members[at].name;
      // Taken anew for each attempt and before connecting, so a delay covers this member alone and
      // not the failed ones before it.
      const FailedAttempt attempt{name, shared_->sources_.epoch(), shared_->sources_.group_ms()};
      auto result = co_await connect_member<T>(handles[at], session, resolver);
      if (result) {
        T value = std::move(*result);
        value->append_to_chain(options_.name);
        // Fetched now because data_back locks the mutex; calling it after the lock below would
        // deadlock.
        auto data_back = shared_->data_back(name);
        // A handshake still open makes the connect's time no delay: the
        // delay is taken when the member's server answers. The task may
        // start at once, so it is spawned before the lock is taken.
        bool lazy = false;
        if constexpr (std::is_same_v<T, ProxyStreamPtr>) {
          stream::LazyHandshakePtr handshake = value->lazy_handshake();
          // A pending handshake means that the member has not yet shown its server's answer, so
          // the time so far would look too good.
          lazy = stream::handshake_pending(handshake);
          if (lazy) {
            asio::co_spawn(
                executor,
                ping_after_handshake(shared_, std::move(handshake), members, name, attempt.epoch, attempt.start),
                asio::detached);
          }
        }
        std::lock_guard lock(shared_->mutex);
        if constexpr (std::is_same_v<T, ProxyStreamPtr>) {
          // The set-aside failures are counted before the success is recorded, with the name of
          // the member that disproved the network's fault.
          core.count_set_aside(members, set_aside, name);
          std::optional<std::uint32_t> delay;
          if (value->chain_flag() && !lazy) {
            const std::uint64_t now = shared_->sources_.group_ms();
            // A start of 1000 and a connect done at 1240 give 240 ms. The delay stays empty when
            // the handshake is pending or chain_flag is not set, but the success itself is
            // recorded.
            delay = static_cast<std::uint32_t>(std::min<std::uint64_t>(elapsed_ms(attempt.start, now), UINT32_MAX));
          }
          const SuccessResult success = core.record_success(members, name, attempt.epoch, delay);
          // The context remembers the member, the destination, the epoch and what the success
          // gave, so the report sent when the stream is dropped can be matched with this attempt.
          StreamContext context{name, session::socks_addr_display(session.destination), attempt.epoch, success};
          co_return metered_stream(std::move(value), std::move(hold), shared_, std::move(data_back),
                                   std::move(context));
        } else {
          // Unlike a stream, a datagram flow without chain_flag records nothing: no success, and
          // the set-aside failures stay uncounted. A flow that has it records a success without a
          // delay.
          if (value->chain_flag()) {
            core.count_set_aside(members, set_aside, name);
            core.record_success(members, name, attempt.epoch, std::nullopt);
          }
          (void)data_back;
          co_return std::make_unique<HeldDatagram>(std::move(value), std::move(hold));
        }
      }
      const IoError error = result.error();
      // Tested before any classification, as this error ends the loop: another member would meet
      // the same destination. The client gets the error unchanged.
      if (error.destination_failed()) {
        // The member works; the destination is what failed, and the client
        // hears so as the member said it.
        kLog.debug("{}: member #{} reached a failing destination ({})", key, at, error.message());
        std::lock_guard lock(shared_->mutex);
        core.count_set_aside(members, set_aside, name);
        core.record_success(members, name, attempt.epoch, std::nullopt);
        co_return std::unexpected(error);
      }
      const int cls = classify_attempt_error(error);
      bool paused_current = false;
      // Not set aside either, unlike the class 2 case, so a later success does not turn this
      // failure into a counted one. It still uses up one of the attempts.
      if (core.network_down()) {
        kLog.debug("{}: member #{} failed while the device has no network ({}), not counted (network-down guard)", key,
                   at, error.message());
      } else if (cls == 2) {
        kLog.debug("{}: member #{} failed on the device's network ({}), not counted (local-network guard)", key, at,
                   error.message());
        set_aside.push_back(attempt);
      } else {
        kLog.debug("{}: member #{} failed ({})", key, at, error.message());
        std::lock_guard lock(shared_->mutex);
        // The answer tells whether this failure paused the current member; it decides below
        // whether the core must still name a new one.
        paused_current = core.count_failure(members, attempt);
      }
      last_error = error;
      ++failed;
      // A third failure that paused the current member does not stop here. The loop goes on as far
      // as next_member, so that the core can choose a successor, and then ends below without
      // trying it.
      if (failed >= kMaxAttempts && !paused_current) break;
      shared_->refresh_from_proxy_manager(members);
      // Both refreshes come before the choice, so that next_member works with fresh results and
      // addresses. They run without the lock, which each takes for itself.
      co_await resolve_member_servers(shared_, members, resolver);
      std::optional<std::size_t> next;
      {
        std::lock_guard lock(shared_->mutex);
        next = core.next_member(members, datagram, tried, at, cls, paused_current);
        // Marked only when the member is really going to be tried, which is not so after the third
        // failure.
        if (next && failed < kMaxAttempts) core.mark_used(members[*next].name);
      }
      if (!next || failed >= kMaxAttempts) break;
      at = *next;
      // Assigned with the lock free, because release_hold takes it. The new hold exists before the
      // old one is replaced.
      hold = MemberHold(members[at].name, shared_);
    }
    std::lock_guard lock(shared_->mutex);
    // The core decides which error the client sees: the general message if it gives up, otherwise
    // the last member's own.
    if (core.give_up(members, datagram)) co_return std::unexpected(IoError::other("vexo-auto: no server answered"));
    // last_error has a value here, since both ways out of the loop come after it was set.
    co_return std::unexpected(*last_error);
  }

  AutoGroupOptions options_;
  std::vector<ProxyProviderPtr> providers_;
  SharedPtr shared_;
  session::SocksAddr probe_;
};

}  // namespace

// Turns the test URL into the address that checks connect to. An explicit port such as 8080 is
// kept; without one, https gives 443 and any other scheme 80. A missing or unparsable URL, one
// without a host, and a host that cannot be made into an address all end at the default host.
session::SocksAddr probe_address_of(const std::optional<std::string>& url) {
  if (url) {
    auto parsed = boost::urls::parse_uri(*url);
    if (parsed && parsed->has_authority() && !parsed->host().empty()) {
      std::uint16_t port = parsed->has_port() ? parsed->port_number() : (parsed->scheme() == "https" ? 443 : 80);
      // host_address gives an IPv6 literal without its square brackets, the form needed for
      // building an address.
      std::string host = parsed->host_address();
      if (auto addr = session::socks_addr_from_host_port(host, port)) return *addr;
    }
  }
  return *session::socks_addr_from_host_port(kConnectivityHost, 80);
}

stream::OutboundHandlerPtr build_auto_group_handler(AutoGroupOptions options, std::vector<ProxyProviderPtr> providers,
                                                    std::optional<proxy_manager::ProxyManager> manager,
                                                    AutoGroupSources sources) {
  // Each source left empty gets its default, and one given by the caller is kept. This must come
  // before AutoGroupShared is built, as its constructor copies the functions into the core and the
  // stream clocks.
  if (!sources.group_ms) {
    sources.group_ms = [clock = utils::make_group_clock()] { return clock->now_ms(); };
  }
  if (!sources.unix_ms) sources.unix_ms = system_unix_ms;
  if (!sources.epoch) sources.epoch = stream::network_epoch;
  if (!sources.network_down) sources.network_down = stream::network_is_down;
  if (!sources.sleep) sources.sleep = platform::make_platform_device_sleep();
  // The key falls back to the group's name, so two groups without a key of their own share one
  // exactly when their names are equal.
  std::string key = options.key.empty() ? options.name : options.key;
  auto shared = std::make_shared<AutoGroupShared>(key, options, std::move(sources), std::move(manager));
  // The registry's reference is weak, so the handler returned below is what keeps the group alive
  // and findable. options is moved only after this, since building the shared state still read it.
  register_auto_group(key, shared);
  return std::make_shared<AutoGroup>(std::move(options), std::move(providers), std::move(shared));
}

// False has two meanings: no living group has this key, or the group's core answered false.
bool record_download_check(std::string_view key, std::string_view member, std::string_view destination) {
  auto group = find_auto_group(key);
  if (!group) return false;
  return group->record_download_check(member, destination);
}

}  // namespace vexo::engine::proxy::group::vexo_auto
