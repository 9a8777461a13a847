#include "engine/proxy/wg/amnezia_transform.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/encoding/byte_order.hpp"
#include "base/log/log.hpp"

namespace vexo::engine::proxy::wg {

namespace {

constexpr log::Logger kLog("vexo_wg_core::wireguard");

// Header protection masks the first 16 bytes of a data message.
constexpr std::size_t kDataMaskBytes = 16;
constexpr std::size_t kNonceSize = 12;
// Control messages on the stack are at most this long.
constexpr std::size_t kStackKeystream = 256;

bool is_control(std::uint8_t type) { return type >= 1 && type <= 3; }
bool is_known(std::uint8_t type) { return type >= 1 && type <= 4; }

void xor_keystream(const noise::Key& key, std::span<const std::uint8_t, kNonceSize> nonce,
                   std::span<std::uint8_t> target) {
  std::array<std::uint8_t, kStackKeystream> stack;
  std::vector<std::uint8_t> heap;
  std::span<std::uint8_t> stream(stack.data(), std::min(target.size(), stack.size()));
  if (target.size() > stack.size()) {
    heap.resize(target.size());  // a control message of no standard size
    stream = heap;
  }
  noise::chacha20_keystream(key, nonce, stream);
  for (std::size_t i = 0; i < target.size(); ++i) target[i] ^= stream[i];
}

std::size_t mac1_offset(std::uint8_t type, std::size_t size) {
  if (type == 1 && size == noise::kInitiationSize) return kMac1OffsetInitiation;
  if (type == 2 && size == noise::kResponseSize) return kMac1OffsetResponse;
  return 0;
}

// Whether the MAC1 of a handshake message was made for this end: over the
// header as it arrived (a sender that replaces the header recomputes the
// MAC1 over its value), or over the standard header (a sender that writes
// its header value or reserved bytes after the MACs).
bool mac1_matches(std::span<const std::uint8_t> message, const noise::Key& key, std::size_t offset, std::uint8_t type) {
  std::array<std::uint8_t, kMacSize> mac{};
  const auto received = message.subspan(offset, kMacSize);
  noise::blake2s_keyed(key, {message.first(offset)}, mac);
  if (noise::equal_ct(mac, received)) return true;
  const std::array<std::uint8_t, 4> standard{type, 0, 0, 0};
  if (std::equal(standard.begin(), standard.end(), message.begin())) return false;
  noise::blake2s_keyed(key, {standard, message.subspan(4, offset - 4)}, mac);
  return noise::equal_ct(mac, received);
}

bool header_matches(const HeaderRange& range, std::uint8_t type, std::uint32_t value) {
  if (header_range_set(range)) return range.start <= value && value < range.end;
  return (value & 0xFF) == type;
}

struct Candidate {
  std::uint8_t type;
  std::size_t base;  // the standard size, or the least a data message has
  bool exact;
};
constexpr Candidate kCandidates[] = {
    {1, noise::kInitiationSize, true},
    {2, noise::kResponseSize, true},
    {3, noise::kCookieReplySize, true},
    {4, 4, false},
};

}  // namespace

void amnezia_transform_outgoing(AmneziaSettings& settings, std::span<const std::uint8_t> message,
                                std::vector<std::uint8_t>& datagram) {
  const std::uint8_t type = message.empty() ? 0 : message[0];
  const std::size_t padding = is_known(type) ? settings.s(type) : 0;
  datagram.resize(padding);
  noise::system_random(datagram);

  if (message.size() >= 4 && type == 1) {
    for (std::uint8_t t = 1; t <= 4; ++t) settings.current_h[t - 1] = pick_h_value(settings.h(t));
    kLog.trace("AWG: randomized H values for new handshake");
  }

  datagram.insert(datagram.end(), message.begin(), message.end());
  const std::span<std::uint8_t> body = std::span(datagram).subspan(padding);
  if (message.size() >= 4 && is_known(type) && header_range_set(settings.h(type))) {
    encoding::store_le(body.data(), settings.current_h[type - 1]);
    // The MAC1 covers the header, so it must cover the one on the wire.
    if (const std::size_t offset = mac1_offset(type, body.size())) recompute_mac1(body, settings.mac1_key_peer, offset);
    kLog.trace("AWG transform outgoing (H replaced + MAC1 recomputed)");
  }

  if (settings.header_protection && padding >= kNonceSize && !body.empty()) {
    const std::size_t masked = is_control(type) ? body.size() : type == 4 ? std::min(kDataMaskBytes, body.size()) : 0;
    if (masked > 0) {
      xor_keystream(settings.header_protection_key.bytes, std::span(datagram).first<kNonceSize>(), body.first(masked));
    }
  }

  if (settings.option.random_trailers && is_control(type) && datagram.size() < kTrailerLimit) {
    const std::size_t length = amnezia_random_below(static_cast<std::uint32_t>(kTrailerLimit - datagram.size()));
    const std::size_t at = datagram.size();
    datagram.resize(at + length);
    noise::system_random(std::span(datagram).subspan(at));
  }
}

std::vector<std::uint8_t> amnezia_transform_outgoing(AmneziaSettings& settings, std::span<const std::uint8_t> message) {
  std::vector<std::uint8_t> datagram;
  amnezia_transform_outgoing(settings, message, datagram);
  return datagram;
}

bool amnezia_transform_incoming(const AmneziaSettings& settings, std::vector<std::uint8_t>& datagram, bool data_only) {
  const std::size_t length = datagram.size();
  const bool protect = settings.header_protection && length >= kNonceSize;
  const noise::Key& key = settings.header_protection_key.bytes;
  std::array<std::uint8_t, kDataMaskBytes> head_stream{};
  if (protect) noise::chacha20_keystream(key, std::span(datagram).first<kNonceSize>(), head_stream);
  const std::uint32_t mask = encoding::load_le<std::uint32_t>(head_stream.data());

  for (const Candidate& c : kCandidates) {
    if (data_only && c.type != 4) continue;
    const std::size_t padding = settings.s(c.type);
    const std::size_t wire = c.base + padding;
    if (length < padding + 4) continue;
    const bool fits = c.exact ? length == wire ||
                                    (settings.option.random_trailers && wire < length && length < kTrailerLimit)
                              : length >= wire;
    if (!fits) continue;
    const std::uint32_t value = encoding::load_le<std::uint32_t>(datagram.data() + padding) ^ mask;
    if (!header_matches(settings.h(c.type), c.type, value)) continue;

    if (c.exact) {
      // Worked on aside, so that a candidate refused below leaves the
      // datagram as it came.
      std::array<std::uint8_t, noise::kInitiationSize> message;
      const std::span<std::uint8_t> m(message.data(), c.base);
      std::memcpy(m.data(), datagram.data() + padding, c.base);
      if (protect) xor_keystream(key, std::span(datagram).first<kNonceSize>(), m);
      const std::size_t offset = mac1_offset(c.type, c.base);
      if (offset != 0 && !mac1_matches(m, settings.mac1_key_own, offset, c.type)) continue;
      m[0] = c.type;
      m[1] = m[2] = m[3] = 0;
      if (offset != 0) recompute_mac1(m, settings.mac1_key_own, offset);
      datagram.assign(m.begin(), m.end());
    } else {
      datagram.erase(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(padding));
      if (protect) {
        const std::size_t masked = std::min(kDataMaskBytes, datagram.size());
        for (std::size_t i = 4; i < masked; ++i) datagram[i] ^= head_stream[i];
      }
      datagram[0] = c.type;
      datagram[1] = datagram[2] = datagram[3] = 0;
    }
    kLog.trace("AWG transform incoming (H restored + MAC1 recomputed)");
    return true;
  }
  return false;
}

std::vector<std::vector<std::uint8_t>> amnezia_junk_packets(const AmneziaSettings& settings) {
  const auto& o = settings.option;
  std::vector<std::vector<std::uint8_t>> out;
  if (o.jc == 0) return out;
  out.reserve(o.jc);
  for (std::uint32_t i = 0; i < o.jc; ++i) {
    const std::uint32_t size = o.jmin < o.jmax ? o.jmin + amnezia_random_below(o.jmax - o.jmin) : o.jmin;
    auto& packet = out.emplace_back(size);
    noise::system_random(packet);
  }
  kLog.trace("generated junk packets");
  return out;
}

}  // namespace vexo::engine::proxy::wg
