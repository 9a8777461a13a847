#include "engine/proxy/wg/wg_health.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/encoding/byte_order.hpp"
#include "base/log/log.hpp"
#include "engine/netstack/headers.hpp"

namespace vexo::engine::proxy::wg {

namespace {

constexpr log::Logger kLog("vexo_wg_core::wireguard");

constexpr std::uint64_t kForeignWindowMs = 10'000;
constexpr std::uint32_t kForeignPacketsForKeyInUse = 8;
// A short burst of foreign packets (stale ones around a rekey) is not yet
// another device: they must spread over at least this long.
constexpr std::uint64_t kForeignSpreadMs = 2'000;
constexpr std::uint64_t kForeignQuietMs = 120'000;
constexpr std::uint32_t kUnansweredForDrops = 2;
constexpr std::uint64_t kUnansweredForDropsMs = 10'000;
constexpr std::uint64_t kLivenessKickSpacingMs = 1'000;

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint16_t kDnsPort = 53;

// Stamps are written while the watch reads them, so a later stamp can be
// newer than the watch's "now": such a gap counts as 0, never as a wrap.
std::uint64_t elapsed(std::uint64_t later, std::uint64_t earlier) { return later > earlier ? later - earlier : 0; }

// TCP, or UDP to port 53, read bounds-checked from the IP header. A
// truncated or malformed packet, an IPv6 packet with extension headers (the
// stack sends none) and a later IPv4 fragment (its first one counted) do
// not count.
bool always_draws_reply(std::span<const std::uint8_t> packet) {
  auto ip = netstack::parse_ip(packet);
  if (!ip || (!ip->v6 && ip->ipv4.fragment_offset != 0)) return false;
  const auto transport = ip->payload;
  if (ip->protocol == kTcp) return transport.size() >= 20;
  if (ip->protocol == kUdp)
    return transport.size() >= 8 && encoding::load_be<std::uint16_t>(transport.data() + 2) == kDnsPort;
  return false;
}

}  // namespace

ZaviraHealth::ZaviraHealth(MonotonicClock monotonic) : monotonic_(std::move(monotonic)), started_(monotonic_()) {}

std::uint64_t ZaviraHealth::now_ms() const {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(monotonic_() - started_);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(since.count(), 0)) + 1;
}

void ZaviraHealth::note_data_received() {
  last_data_ms.store(now_ms());
  first_unanswered_ms.store(0);
  unanswered_count.store(0);
}

void ZaviraHealth::note_keepalive() { last_keepalive_ms.store(now_ms()); }

void ZaviraHealth::note_control_reply() { last_control_reply_ms.store(now_ms()); }

void ZaviraHealth::note_handshake_done() {
  std::uint64_t never = 0;
  first_handshake_at_ms.compare_exchange_strong(never, now_ms());
}

void ZaviraHealth::note_foreign_session_packet() {
  // Only the receive loop writes the window, so load and store need no
  // compare-and-swap between them.
  const std::uint64_t now = now_ms();
  last_foreign_ms.store(now);
  const std::uint64_t window = foreign_window_start_ms.load();
  if (window != 0 && elapsed(now, window) <= kForeignWindowMs) {
    foreign_count.fetch_add(1);
  } else {
    foreign_window_start_ms.store(now);
    foreign_count.store(1);
  }
}

bool ZaviraHealth::note_sent_packet(std::span<const std::uint8_t> ip_packet) {
  if (!always_draws_reply(ip_packet)) return false;
  std::uint64_t unset = 0;
  first_unanswered_ms.compare_exchange_strong(unset, now_ms());
  unanswered_count.fetch_add(1);
  return true;
}

void ZaviraHealth::request_liveness_kick() { liveness_kick_requested.store(true); }

bool ZaviraHealth::take_handshake_request() {
  if (!liveness_kick_requested.exchange(false)) return false;
  const std::uint64_t now = now_ms();
  const std::uint64_t last = last_liveness_kick_ms.load();
  if (last != 0 && elapsed(now, last) < kLivenessKickSpacingMs) return false;
  last_liveness_kick_ms.store(now);
  return true;
}

bool ZaviraHealth::received_since(std::uint64_t t_ms) const {
  return last_data_ms.load() > t_ms || last_keepalive_ms.load() > t_ms || last_control_reply_ms.load() > t_ms;
}

std::optional<std::string_view> ZaviraHealth::health_hint() const {
  if (key_in_use_elsewhere.load()) return kKeyInUseElsewhereHint;
  if (peer_drops_traffic.load()) return kPeerDropsTrafficHint;
  return std::nullopt;
}

std::string ZaviraHealth::append_health_hint(std::string message) const {
  const auto hint = health_hint();
  if (!hint) return message;
  return fmt::format("{}: {}", message, *hint);
}

void wireguard_traffic_watch(ZaviraHealth& h, std::string_view endpoint, std::string_view tunnel_ipv4) {
  const std::uint64_t now = h.now_ms();
  const std::uint64_t last_foreign = h.last_foreign_ms.load();

  if (h.key_in_use_elsewhere.load()) {
    if (elapsed(now, last_foreign) < kForeignQuietMs) return;
    h.key_in_use_elsewhere.store(false);
    kLog.info(fmt::format("WG: no packets for another session for {}s — the other device on this key has gone",
                          kForeignQuietMs / 1000),
              {{"endpoint", endpoint}});
    return;
  }

  const std::uint64_t window = h.foreign_window_start_ms.load();
  const std::uint32_t foreign = h.foreign_count.load();
  if (window != 0 && foreign >= kForeignPacketsForKeyInUse && elapsed(last_foreign, window) >= kForeignSpreadMs &&
      elapsed(now, last_foreign) < kForeignWindowMs) {
    h.key_in_use_elsewhere.store(true);
    h.peer_drops_traffic.store(false);
    kLog.warn(fmt::format("WG: {} packets from the server over {}s were encrypted for a session this client does not "
                          "have — this config's private key is connected on another device or app at the same "
                          "time. The server keeps one session per key and sends everything to whichever device sent "
                          "last, so the two knock each other off. Give each device its own config (in 3x-ui, its "
                          "own client).",
                          foreign, (elapsed(last_foreign, window) + 500) / 1000),
              {{"endpoint", endpoint}});
    return;
  }

  if (h.peer_drops_traffic.load()) {
    if (h.last_data_ms.load() > h.drops_flagged_ms.load()) {
      h.peer_drops_traffic.store(false);
      kLog.info("WG: traffic comes back through the tunnel again", {{"endpoint", endpoint}});
    }
    return;
  }

  // The server kept the session alive after the first unanswered packet and
  // no foreign-session packet came since: it gets our packets and drops them.
  const std::uint64_t first = h.first_unanswered_ms.load();
  const std::uint32_t unanswered = h.unanswered_count.load();
  if (first != 0 && unanswered >= kUnansweredForDrops && elapsed(now, first) >= kUnansweredForDropsMs &&
      last_foreign < first && first < h.last_keepalive_ms.load()) {
    h.drops_flagged_ms.store(now);
    h.peer_drops_traffic.store(true);
    kLog.warn(fmt::format("WG: {} packets that always draw a reply went unanswered for {}s while the server kept the "
                          "session alive with keepalives — it drops this tunnel's traffic. Most often the tunnel "
                          "address ({}) is not the one the server assigned to this peer: a 3x-ui 3.8.5 "
                          "subscription hands a client on both a WireGuard and an AmneziaWG inbound the other "
                          "inbound's address (3x-ui #6641). Otherwise the server itself has no route out.",
                          unanswered, elapsed(now, first) / 1000, tunnel_ipv4),
              {{"endpoint", endpoint}});
  }
}

}  // namespace vexo::engine::proxy::wg
