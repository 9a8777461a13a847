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
            for (std::size_t b = 0; b < 8 && i + b < out.size(); ++b) out[i + b] = static_cast<std::uint8_t>(z >> (8 * b));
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
inline std::expected<LivePair, std::string> make_live_pair(std::optional<Key> preshared = std::nullopt) {
  LivePair pair;
  const Key initiator_private = filled_key(0x11);
  const Key responder_private = filled_key(0x22);
  pair.initiator = std::make_unique<NoiseZavira>(initiator_private, x25519_public_key(responder_private), preshared,
                                                 std::nullopt, 0x00a1a1, std::nullopt, pair.world.environment(1));
  pair.responder = std::make_unique<NoiseZavira>(responder_private, x25519_public_key(initiator_private), preshared,
                                                 std::nullopt, 0x00b2b2, std::nullopt, pair.world.environment(2));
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

// The ones' complement sum of RFC 1071 over the bytes, starting from `sum`.
inline std::uint32_t ones_sum(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (bytes.size() % 2 != 0) sum += static_cast<std::uint32_t>(bytes.back() << 8);
  return sum;
}

inline std::uint16_t fold_checksum(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

inline void put16(std::span<std::uint8_t> at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

inline std::uint16_t get16(std::span<const std::uint8_t> at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

// An IPv4 packet (20-byte header, TTL 64, don't fragment) around `payload`.
inline std::vector<std::uint8_t> ipv4_packet(std::uint8_t protocol, const Ipv4& source, const Ipv4& destination,
                                             std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> packet(20 + payload.size());
  packet[0] = 0x45;
  put16(std::span(packet).subspan(2), static_cast<std::uint16_t>(packet.size()));
  put16(std::span(packet).subspan(4), 0x5a17);  // identification
  packet[6] = 0x40;
  packet[8] = 64;
  packet[9] = protocol;
  std::copy(source.begin(), source.end(), packet.begin() + 12);
  std::copy(destination.begin(), destination.end(), packet.begin() + 16);
  put16(std::span(packet).subspan(10), fold_checksum(ones_sum(std::span(packet).first(20))));
  std::copy(payload.begin(), payload.end(), packet.begin() + 20);
  return packet;
}

inline std::vector<std::uint8_t> icmp_echo_request(const Ipv4& source, const Ipv4& destination, std::uint16_t id,
                                                   std::uint16_t sequence, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> icmp(8 + data.size());
  icmp[0] = 8;  // echo request
  put16(std::span(icmp).subspan(4), id);
  put16(std::span(icmp).subspan(6), sequence);
  std::copy(data.begin(), data.end(), icmp.begin() + 8);
  put16(std::span(icmp).subspan(2), fold_checksum(ones_sum(icmp)));
  return ipv4_packet(kIcmp, source, destination, icmp);
}

inline std::vector<std::uint8_t> udp_packet(const Ipv4& source, std::uint16_t source_port, const Ipv4& destination,
                                            std::uint16_t destination_port, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> udp(8 + data.size());
  put16(std::span(udp).subspan(0), source_port);
  put16(std::span(udp).subspan(2), destination_port);
  put16(std::span(udp).subspan(4), static_cast<std::uint16_t>(udp.size()));
  std::copy(data.begin(), data.end(), udp.begin() + 8);
  std::array<std::uint8_t, 12> pseudo{};
  std::copy(source.begin(), source.end(), pseudo.begin());
  std::copy(destination.begin(), destination.end(), pseudo.begin() + 4);
  pseudo[9] = kUdp;
  put16(std::span(pseudo).subspan(10), static_cast<std::uint16_t>(udp.size()));
  std::uint16_t sum = fold_checksum(ones_sum(udp, ones_sum(pseudo)));
  put16(std::span(udp).subspan(6), sum == 0 ? 0xffff : sum);  // 0 would mean "no checksum"
  return ipv4_packet(kUdp, source, destination, udp);
}

// Whether the header's checksum holds (a packet that came back through the
// tunnel was not damaged on the way).
inline bool ipv4_header_valid(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return false;
  const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  return header >= 20 && packet.size() >= header && fold_checksum(ones_sum(packet.first(header))) == 0;
}

// The transport part of an IPv4 packet (after its header).
inline std::span<const std::uint8_t> ipv4_payload(std::span<const std::uint8_t> packet) {
  const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  const std::size_t total = std::min<std::size_t>(get16(packet.subspan(2)), packet.size());
  return total > header ? packet.subspan(header, total - header) : std::span<const std::uint8_t>();
}

}  // namespace vexo::engine::proxy::wg::noise::test_support
