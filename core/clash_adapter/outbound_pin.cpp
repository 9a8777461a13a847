/*
 * Polls the default route, keeps the engine's outbound interface on the adapter that carries it,
 * and reports changes of network. Each tick looks up the route's adapter, hashes it into an
 * identity for RouteWatch, and stores the adapter in the engine's slot if it differs from the
 * pinned one. The pin moves at once while the report waits until the change has lasted, so a short
 * flap moves traffic without a network-change report. Cancelling the token clears the slot and
 * ends the loop, and the spawned form then fires a second token.
 */
#include "core/clash_adapter/outbound_pin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "core/clash_adapter/network_state.hpp"
#include "core/clash_adapter/run_parts.hpp"
#include "base/log/log.hpp"
#include "core/routes/route_table.hpp"
#include "engine/app/net/outbound_interface.hpp"

namespace vexo::core::clash_adapter {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr log::Logger kLog("vexo_wg_core::clash_adapter::outbound_pin");

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;
  // The steps feed one another and run left to right through the comma operator; reordering them
  // changes every hash.
  void round() {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  }
  // The word goes in before the round and again after it, with one round per word.
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Builds the value by shifts, so it is the same on any host byte order. n may be 0 to 8; 0 gives
// 0.
std::uint64_t little_endian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value |= std::uint64_t{p[i]} << (8 * i);
  return value;
}

// The length takes one byte, so callers keep size at 255 or below. Name "ab" with address "c"
// becomes 2 a b 1 c, while "a" with "bc" becomes 1 a 2 b c.
void append_field(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
  // Length-prefixed, so that neighbouring fields cannot trade bytes.
  out.push_back(static_cast<std::uint8_t>(size));
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

}  // namespace

std::uint64_t siphash13(const std::uint8_t* data, std::size_t size) {
  SipState s;
  std::size_t whole = size - size % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(little_endian(data + i, 8));
  // The last word holds the 0 to 7 leftover bytes and, in its top byte, the length modulo 256. For
  // 11 bytes, 8 go through the loop, 3 sit at the bottom here and the top byte is 11. It is
  // absorbed even when nothing is left over.
  s.absorb(little_endian(data + whole, size - whole) | (std::uint64_t{size & 0xff} << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t route_identity(const engine::session::OutboundInterface& iface) {
  std::vector<std::uint8_t> bytes;
  const std::uint8_t index[4] = {static_cast<std::uint8_t>(iface.index), static_cast<std::uint8_t>(iface.index >> 8),
                                 static_cast<std::uint8_t>(iface.index >> 16),
                                 static_cast<std::uint8_t>(iface.index >> 24)};
  append_field(bytes, index, sizeof index);
  append_field(bytes, iface.name.data(), std::min<std::size_t>(iface.name.size(), 255));
  const std::string mac = iface.mac.value_or("");
  append_field(bytes, mac.data(), std::min<std::size_t>(mac.size(), 255));
  if (iface.ipv4) append_field(bytes, iface.ipv4->data(), 4);
  else append_field(bytes, nullptr, 0);
  std::uint64_t hash = siphash13(bytes.data(), bytes.size());
  // 0 is kept for "no route", so a hash that happens to be 0 is moved to 1.
  return hash == 0 ? 1 : hash;
}

// Compares each observation with the committed route and reports a difference once it has lasted.
// A return to the committed route drops the pending change, and a different candidate starts the
// wait over. With 7 committed and 8 first seen at 4000 ms, 4999 ms is still too early and 5000 ms
// reports 8.
void RouteWatch::observe_route(bool present, std::uint64_t identity, Clock::time_point now) {
  const std::uint64_t current = present ? identity : 0;
  // Until the first observation with a route.
  if (!seen_route_) {
    if (current == 0) {
      // Remembered for the first route; having no route at the start is not itself reported.
      started_without_route_ = true;
      committed_route_ = 0;
      return;
    }
    seen_route_ = true;
    committed_route_ = current;
    // A run that began without a route has a network now: a restart.
    report_(current, started_without_route_);
    return;
  }
  if (current == *committed_route_) {
    pending_.reset();
    return;
  }
  if (!pending_ || pending_->identity != current) pending_ = Pending{current, now};
  const auto settles = current == 0 ? Clock::duration(kLossSettles) : Clock::duration(kChangeSettles);
  if (now - pending_->since < settles) return;
  committed_route_ = current;
  pending_.reset();
  report_(current, true);
}

asio::awaitable<void> run_outbound_pin(RunToken cancel, OutboundPinOptions options) {
  auto& slot = engine::net::DEFAULT_OUTBOUND_INTERFACE;
  RouteWatch watch(options.report ? options.report : RouteWatch::Report(network_changed));
  std::optional<std::uint32_t> pinned_index;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first tick comes at once; each later one a period after the end of
  // the one before, so a late tick delays the next instead of bunching them.
  for (bool first = true;; first = false) {
    // A token that is already cancelled skips the wait and goes straight to the cleanup below.
    if (!first && !cancel.is_cancelled()) {
      timer.expires_after(options.period);
      auto tick_or_cancel = timer.async_wait(asio::use_awaitable) || cancel.wait();
      co_await std::move(tick_or_cancel);
    }
    if (cancel.is_cancelled()) {
      slot.store(std::nullopt);
      kLog.info("outbound pin: cancelled; cleared DEFAULT_OUTBOUND_INTERFACE");
      co_return;
    }
    auto alias = routes::default_route_alias();
    if (!alias) {
      kLog.debug("outbound pin: default-route alias unavailable; will retry", {{"error", alias.error()}});
      // The slot is left alone here, so the pin stays on the last adapter while the route is gone.
      watch.observe_route(false, 0, options.now());
      continue;
    }
    auto iface = engine::net::get_interface_by_name(*alias);
    if (!iface) {
      kLog.debug("outbound pin: get_interface_by_name returned None", {{"alias", *alias}});
      // The watch hears nothing on this path: a route exists but its adapter could not be read, so
      // a pending change keeps its start time.
      continue;
    }
    watch.observe_route(true, route_identity(*iface), options.now());
    std::shared_ptr<const engine::session::OutboundInterface> current = slot.load();
    // The slot is read back as well, so the pin is restored if something else cleared or changed
    // it.
    if (pinned_index != iface->index || !current || current->index != iface->index) {
      // Copied out first, because the next line moves from iface.
      const std::uint32_t index = iface->index;
      slot.store(std::move(*iface));
      pinned_index = index;
      kLog.info("outbound pin: clash DEFAULT_OUTBOUND_INTERFACE re-pinned", {{"alias", *alias}, {"ifindex", index}});
    }
  }
}

asio::awaitable<void> run_outbound_pin(RunToken cancel) {
  // Named: GCC 12 destroys an aggregate built inside a co_await twice.
  OutboundPinOptions options;
  co_await run_outbound_pin(std::move(cancel), std::move(options));
}

namespace {
asio::awaitable<void> pin_then_signal(RunToken cancel, RunToken ended) {
  struct Fire {
    RunToken ended;
    // Being a destructor, it signals on a normal return and when an exception leaves the
    // coroutine, so a waiter is not left hanging.
    ~Fire() { ended.cancel(); }
  } fire{ended};
  OutboundPinOptions options;  // named (GCC 12)
  co_await run_outbound_pin(std::move(cancel), std::move(options));
}
}  // namespace

RunToken spawn_outbound_pin(const AdapterRuntime& runtime, RunToken cancel) {
  RunToken ended;
  // The task gets a copy of the token returned here; both refer to one signal.
  asio::co_spawn(asio::make_strand(runtime.runtime), pin_then_signal(std::move(cancel), ended), asio::detached);
  return ended;
}

}  // namespace vexo::core::clash_adapter
