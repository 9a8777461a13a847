#pragma once
// For tests, fuzz targets and benchmarks of the WireGuard core (header-only):
// a deterministic environment (a clock that moves only when told, random
// bytes that repeat from a seed), two cores joined by a completed handshake,
// and IPv4 packets (ICMP echo, UDP) with correct checksums for the traffic
// they carry.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding/byte_order.hpp"
#include "engine/netstack/builders.hpp"
#include "engine/netstack/checksum.hpp"
#include "engine/netstack/headers.hpp"
#include "engine/proxy/wg/noise/crypto.hpp"
#include "engine/proxy/wg/noise/environment.hpp"
#include "engine/proxy/wg/noise/noise_zavira.hpp"
#include "engine/proxy/wg/noise/zavira_result.hpp"

namespace vexo::engine::proxy::wg::noise::test_support {

// Time shared by the cores of one test; each core draws its own random
// bytes from its seed (splitmix64), so a run repeats exactly.
class FakeWorld {
 public:
  // Far enough after the epoch that timestamps look like today's.
  static constexpr std::chrono::seconds kWallBase{1'800'000'000};

  NoiseEnvironment environment(std::uint64_t seed) const {
    auto state = std::make_shared<std::uint64_t>(seed);
    return NoiseEnvironment{
        [now = now_] { return *now; },
        [now = now_] { return std::chrono::nanoseconds(kWallBase) + *now; },
        [state](std::span<std::uint8_t> out) {
          for (std::size_t i = 0; i < out.size(); i += 8) {
            std::uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            z ^= z >> 31;
            for (std::size_t b = 0; b < 8 && i + b < out.size(); ++b)
              out[i + b] = static_cast<std::uint8_t>(z >> (8 * b));
          }
        },
    };
  }
  void advance(std::chrono::nanoseconds by) { *now_ += by; }
  std::chrono::nanoseconds now() const { return *now_; }

 private:
  std::shared_ptr<std::chrono::nanoseconds> now_ = std::make_shared<std::chrono::nanoseconds>(std::chrono::hours(1));
};

inline Key filled_key(std::uint8_t value) {
  Key key{};
  key.fill(value);
  return key;
}

inline PeerAddress loopback_peer(std::uint16_t port) {
  PeerAddress address;
  address.ip = {127, 0, 0, 1};
  address.port = port;
  return address;
}

// An initiator and a responder that completed one handshake: both hold a
// current session (the responder once the initiator's keepalive arrived).
struct LivePair {
  FakeWorld world;
  std::unique_ptr<NoiseZavira> initiator;
  std::unique_ptr<NoiseZavira> responder;
  PeerAddress initiator_address = loopback_peer(40001);
  PeerAddress responder_address = loopback_peer(40002);
  // The handshake as it went over the wire.
  std::vector<std::uint8_t> initiation;
  std::vector<std::uint8_t> response;
  std::vector<std::uint8_t> keepalive;
};

inline std::vector<std::uint8_t> copy_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Empties the core's queue after a SendToPeer of decapsulate; false when
// it never says Done.
inline bool drain_queue(NoiseZavira& core, std::span<std::uint8_t> dst) {
  for (std::size_t i = 0; i <= kMaxQueuedPackets + 1; ++i) {
    if (core.decapsulate(std::nullopt, {}, dst).kind == ZaviraResultKind::Done) return true;
  }
  return false;
}

// Fixed keys and seeds: the same pair, message for message, on every call.
// With `system_random` the cores draw from the system's generator instead,
// as in use (for benchmarks: what a draw costs is part of a packet's cost).
inline std::expected<LivePair, std::string> make_live_pair(std::optional<Key> preshared = std::nullopt,
                                                           bool system_random = false) {
  LivePair pair;
  const Key initiator_private = filled_key(0x11);
  const Key responder_private = filled_key(0x22);
  auto environment = [&](std::uint64_t seed) {
    NoiseEnvironment env = pair.world.environment(seed);
    if (system_random) env.random = [](std::span<std::uint8_t> out) { noise::system_random(out); };
    return env;
  };
  pair.initiator = std::make_unique<NoiseZavira>(initiator_private, x25519_public_key(responder_private), preshared,
                                                 std::nullopt, 0x00a1a1, std::nullopt, environment(1));
  pair.responder = std::make_unique<NoiseZavira>(responder_private, x25519_public_key(initiator_private), preshared,
                                                 std::nullopt, 0x00b2b2, std::nullopt, environment(2));
  std::vector<std::uint8_t> buf(65535);
  const auto fail = [](std::string what, const ZaviraResult& r) {
    if (r.kind == ZaviraResultKind::Failed) what += ": " + std::string(noise_error_text(r.error));
    return std::unexpected(std::move(what));
  };

  ZaviraResult r = pair.initiator->format_handshake_initiation(buf, false);
  if (r.kind != ZaviraResultKind::SendToPeer) return fail("the initiator built no initiation", r);
  pair.initiation = copy_of(r.bytes);
  // Each answer, and then the queue behind it, as the outbound sends them.
  const std::pair<NoiseZavira*, const PeerAddress*> hops[] = {{pair.responder.get(), &pair.initiator_address},
                                                              {pair.initiator.get(), &pair.responder_address}};
  std::vector<std::uint8_t>* answers[] = {&pair.response, &pair.keepalive};
  const std::vector<std::uint8_t>* message = &pair.initiation;
  for (std::size_t i = 0; i < 2; ++i) {
    r = hops[i].first->decapsulate(*hops[i].second, *message, buf);
    if (r.kind != ZaviraResultKind::SendToPeer) return fail(i == 0 ? "no response" : "no keepalive", r);
    *answers[i] = copy_of(r.bytes);
    if (!drain_queue(*hops[i].first, buf)) return std::unexpected(std::string("a queue never drained"));
    message = answers[i];
  }
  r = pair.responder->decapsulate(pair.initiator_address, pair.keepalive, buf);
  if (r.kind != ZaviraResultKind::Done) return fail("the responder did not take the keepalive", r);
  if (!pair.initiator->has_current_session() || !pair.responder->has_current_session()) {
    return std::unexpected(std::string("the handshake left a side without a session"));
  }
  return pair;
}

// ------------------------------------------------------------ IPv4 packets

using Ipv4 = std::array<std::uint8_t, 4>;

inline constexpr std::uint8_t kIcmp = 1;
inline constexpr std::uint8_t kUdp = 17;

inline std::uint16_t get16(std::span<const std::uint8_t> at) { return encoding::load_be<std::uint16_t>(at.data()); }

// IPv4 parameters of the test packets: TTL 64, don't fragment.
inline netstack::Ipv4Params ipv4_params(const Ipv4& source, const Ipv4& destination) {
  netstack::Ipv4Params ip{source, destination};
  ip.identification = 0x5a17;
  return ip;
}

inline std::vector<std::uint8_t> icmp_echo_request(const Ipv4& source, const Ipv4& destination, std::uint16_t id,
                                                   std::uint16_t sequence, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> packet(20 + 8 + data.size());
  auto built = netstack::build_icmp_echo(packet, ipv4_params(source, destination), {8, 0, id, sequence}, data);
  packet.resize(built ? built->size() : 0);
  return packet;
}

inline std::vector<std::uint8_t> udp_packet(const Ipv4& source, std::uint16_t source_port, const Ipv4& destination,
                                            std::uint16_t destination_port, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> packet(20 + 8 + data.size());
  auto built = netstack::build_udp(packet, ipv4_params(source, destination), {source_port, destination_port}, data);
  packet.resize(built ? built->size() : 0);
  return packet;
}

// Whether the header's checksum holds (a packet that came back through the
// tunnel was not damaged on the way).
inline bool ipv4_header_valid(std::span<const std::uint8_t> packet) {
  auto header = netstack::parse_ipv4(packet);
  return header && header->checksum_valid();
}

// The transport part of an IPv4 packet (after its header).
inline std::span<const std::uint8_t> ipv4_payload(std::span<const std::uint8_t> packet) {
  auto header = netstack::parse_ipv4(packet);
  return header ? header->payload : std::span<const std::uint8_t>();
}

}  // namespace vexo::engine::proxy::wg::noise::test_support
