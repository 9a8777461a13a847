/*
 * Fetches the engine's proxy list over the pipe, at once and then on a timer or on demand, and
 * sends it on as an event. One refresh makes the request, turns the body into a sorted snapshot,
 * stores the automatic groups' measurements and sends the snapshot last. A failed refresh is
 * logged and sends nothing, and the loop carries on with the next. Cancellation is raced against
 * every wait of the loop, so it also cuts short a request in flight.
 */
#include "core/clash_adapter/proxies_refresher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "core/auto_group/state_files.hpp"
#include "base/log/log.hpp"
#include "engine/app/api/records/controller_answers.hpp"

namespace vexo::core::clash_adapter {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr log::Logger kLog("vexo_wg_core::clash_adapter");
// The timer's error comes back as a value, so a cancelled wait does not throw inside the races
// below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The match is exact, case included. Other types fall to Other, and get_proxies then keeps the
// engine's text beside the kind.
ProxyGroupKind kind_of(std::string_view type) {
  if (type == "Selector") return ProxyGroupKind::Selector;
  if (type == "URLTest") return ProxyGroupKind::UrlTest;
  if (type == "Fallback") return ProxyGroupKind::Fallback;
  if (type == "LoadBalance") return ProxyGroupKind::LoadBalance;
  return ProxyGroupKind::Other;
}

// The block as the memory store takes it; the states go back to the
// engine's names (only the numbers are stored).
records::AutoGroupRaw raw_block(const records::GroupSnapshot& block) {
  records::AutoGroupRaw raw;
  raw.key = block.key;
  raw.current = block.current;
  raw.members.reserve(block.members.size());
  for (const auto& m : block.members) {
    raw.members.push_back(records::AutoMemberRaw{m.name, std::string(records::auto_member_state_name(m.state)),
                                                 m.paused_until_ms, m.ping_ms, m.ping_at_ms, m.speed_bps,
                                                 m.speed_at_ms});
  }
  return raw;
}

std::uint64_t unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives a negative count, which would become a huge number if
  // cast to unsigned.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

IpcRequest get_proxies_request() { return get_request("/proxies"); }
IpcRequest get_version_request() { return get_request("/version"); }

// Every record becomes a proxy entry, and one that has both a member list and a current choice
// becomes a group as well. A body that does not read fails as a whole, while a bad vexo block
// costs its group just the automatic part.
std::expected<ProxiesSnapshot, std::string> get_proxies(std::string_view body) {
  auto raw = records::read_proxies(body);
  if (!raw) return std::unexpected(std::move(raw.error()));
  ProxiesSnapshot snapshot;
  for (auto& [name, record] : raw->proxies) {
    snapshot.proxies.push_back(ProxyInfo{name, record.type, record.alive});
    if (!record.all || !record.now) continue;
    ProxyGroupInfo group;
    group.name = name;
    group.kind = kind_of(record.type);
    if (group.kind == ProxyGroupKind::Other) group.other_type = record.type;
    // Both moves empty parts of the local raw answer; name and type are copied because they are
    // used more than once.
    group.current = std::move(*record.now);
    group.members = std::move(*record.all);
    // An explicit null counts the same as an absent block and is not warned about.
    if (record.vexo && !record.vexo->is_null()) {
      auto block = records::read_auto_group(*record.vexo);
      if (block) {
        group.automatic = records::member_states(*block);
      } else {
        kLog.warn("/proxies: a vexo block does not read; the group goes without it", {{"error", block.error()}});
      }
    }
    snapshot.groups.push_back(std::move(group));
  }
  const auto by_name = [](const auto& a, const auto& b) { return a.name < b.name; };
  // Sorting makes the snapshot's order independent of the order in the answer.
  std::ranges::stable_sort(snapshot.groups, by_name);
  std::ranges::stable_sort(snapshot.proxies, by_name);
  return snapshot;
}

// The strings and the channel are taken by value, so the coroutine owns them across its
// suspensions.
asio::awaitable<void> refresh_proxies_once(std::string pipe_name, std::string secret, EventChannel events) {
  auto answer = co_await ipc_request(std::move(pipe_name), std::move(secret), get_proxies_request());
  // A run that is going away cut the request short: nothing to report.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  if (!answer) {
    kLog.warn("/proxies http err", {{"error", answer.error().text}});
    co_return;
  }
  if (answer->status < 200 || answer->status > 299) {
    kLog.warn("/proxies non-2xx", {{"status", answer->status}});
    co_return;
  }
  auto snapshot = get_proxies(answer->body);
  if (!snapshot) {
    kLog.warn("/proxies parse failed", {{"error", snapshot.error()}});
    co_return;
  }
  // Read once, so all groups of one answer are stored under the same time.
  const std::uint64_t now_ms = unix_now_ms();
  for (const auto& group : snapshot->groups) {
    // Has to come before the send, which moves the snapshot away.
    if (group.automatic) auto_group::store_engine_measurements(raw_block(*group.automatic), now_ms);
  }
  send_event(events, ProxiesUpdated{std::move(*snapshot)});
}

asio::awaitable<void> run_proxies_refresher(RefresherInputs inputs) {
  co_await run_proxies_refresher(std::move(inputs), kProxiesRefreshPeriod);
}

asio::awaitable<void> run_proxies_refresher(RefresherInputs inputs, std::chrono::milliseconds period) {
  const RunToken cancel = inputs.cancel;
  // A refresh is raced against the cancellation too: the request has no
  // time limit of its own.
  const auto refresh = [&]() -> asio::awaitable<bool> {
    // Index 0 is the cancellation and 1 the refresh. A refresh that failed also returns normally
    // and gives 1, so false means cancelled and not "no data".
    auto wait = cancel.wait();
    auto once = refresh_proxies_once(inputs.pipe_name, inputs.secret, inputs.events);
    auto raced = co_await (std::move(wait) || std::move(once));
    co_return raced.index() == 1;
  };
  if (cancel.is_cancelled() || !co_await refresh()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Without a demand channel the loop lives on the timer and the cancellation alone.
  bool channel_open = inputs.refresh != nullptr;
  for (;;) {
    if (cancel.is_cancelled()) co_return;
    // Set after the previous refresh has ended, so a slow request pushes the next one back and two
    // never overlap.
    timer.expires_after(period);
    // Holds the index of the winner: 0 for cancelled, 1 for the period and 2 for a demand. The
    // shorter race below keeps the first two numbers.
    std::size_t woke = 0;
    if (channel_open) {
      // Waits for an item without taking it: a pop that loses the race
      // could swallow one.
      auto wait = cancel.wait();
      auto tick = timer.async_wait(kTuple);
      auto demand = inputs.refresh->wait_readable();
      auto raced = co_await (std::move(wait) || std::move(tick) || std::move(demand));
      woke = raced.index();
    } else {
      auto wait = cancel.wait();
      auto tick = timer.async_wait(kTuple);
      auto raced = co_await (std::move(wait) || std::move(tick));
      woke = raced.index();
    }
    if (woke == 0 || cancel.is_cancelled()) co_return;
    if (woke == 2) {
      // One item is taken for each refresh, so demands that pile up are served one by one.
      auto item = co_await inputs.refresh->pop();
      if (!item) {
        kLog.trace("refresh_rx closed; awaiting cancel");
        channel_open = false;
        // A closed channel ends the periodic refreshes too: the task idles until it is cancelled.
        co_await cancel.wait();
        co_return;
      }
      kLog.debug("/proxies refresh on demand");
    }
    if (!co_await refresh()) co_return;
  }
}

}  // namespace vexo::core::clash_adapter
