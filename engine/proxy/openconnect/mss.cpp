/*
 * Finds the MSS option of an IPv4 TCP SYN and lowers it in place. One walk over the headers yields
 * offsets, which syn_mss uses to read and clamp_mss to rewrite the value and then the checksum.
 * The packet keeps its size, so the offsets stay valid throughout.
 */
#include "engine/proxy/openconnect/mss.hpp"

#include "engine/netstack/checksum.hpp"
#include "engine/netstack/headers.hpp"

namespace vexo::engine::proxy::openconnect {

namespace {

struct MssSpot {
  std::size_t tcp_offset = 0;     // where the TCP header begins
  std::size_t tcp_length = 0;     // segment length up to the IPv4 total length
  std::optional<std::size_t> at;  // offset of the option's two value bytes
  std::uint16_t mss = kDefaultTcpMss;
};

std::optional<MssSpot> find_mss_spot(std::span<const std::uint8_t> packet) {
  const auto ip = netstack::parse_ipv4(packet);
  if (!ip || ip->is_fragment() || ip->protocol != netstack::kProtocolTcp) return std::nullopt;
  const auto segment = ip->payload;
  if (segment.size() < netstack::kTcpMinHeader) return std::nullopt;
  if ((segment[13] & netstack::tcp_flag::syn) == 0) return std::nullopt;
  // The high nibble counts 32-bit words: 0x60 gives 6 * 4 = 24 bytes, which leaves 4 for options.
  const std::size_t header = static_cast<std::size_t>(segment[12] >> 4) * 4;
  MssSpot spot;
  spot.tcp_offset = ip->header_length;
  spot.tcp_length = segment.size();
  // With an impossible header length the options cannot be walked, but the SYN still counts, at
  // 536 and with nothing to rewrite.
  if (header < netstack::kTcpMinHeader || header > segment.size()) return spot;
  std::size_t i = netstack::kTcpMinHeader;
  while (i < header) {
    const std::uint8_t kind = segment[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= header) break;
    const std::size_t length = segment[i + 1];
    // The length includes the kind and length bytes, so less than 2 is malformed; a 0 would keep
    // the walk on the same option forever.
    if (length < 2 || i + length > header) break;
    if (kind == 2 && length == 4) {
      spot.at = spot.tcp_offset + i + 2;
      spot.mss = static_cast<std::uint16_t>((segment[i + 2] << 8) | segment[i + 3]);
      return spot;
    }
    i += length;
  }
  return spot;
}

void rewrite_tcp_checksum(std::vector<std::uint8_t>& packet, const MssSpot& spot) {
  auto segment = std::span<std::uint8_t>(packet).subspan(spot.tcp_offset, spot.tcp_length);
  // The old checksum has to be zero while the segment is summed, or it would be counted into the
  // new one.
  segment[16] = 0;
  segment[17] = 0;
  netstack::Checksum sum;
  netstack::add_ipv4_pseudo_header(sum, std::span<const std::uint8_t, 4>(packet.data() + 12, 4),
                                   std::span<const std::uint8_t, 4>(packet.data() + 16, 4), netstack::kProtocolTcp,
                                   static_cast<std::uint16_t>(spot.tcp_length));
  sum.add(segment);
  const std::uint16_t value = sum.finish();
  segment[16] = static_cast<std::uint8_t>(value >> 8);
  segment[17] = static_cast<std::uint8_t>(value & 0xff);
}

}  // namespace

std::optional<std::uint16_t> syn_mss(std::span<const std::uint8_t> packet) {
  const auto spot = find_mss_spot(packet);
  if (!spot) return std::nullopt;
  return spot->mss;
}

bool clamp_mss(std::vector<std::uint8_t>& packet, MssClampState& state, bool clamp, bool record) {
  const auto spot = find_mss_spot(packet);
  if (!spot) return false;
  std::uint16_t mss = spot->mss;
  bool changed = false;
  // Held to the end, so the limit compared is the limit written.
  std::lock_guard lock(state.mutex);
  // A SYN without the option cannot be given one here: the segment would
  // grow. Its implied 536 is below any limit the link sets.
  if (clamp && spot->at && state.limit < mss) {
    packet[*spot->at] = static_cast<std::uint8_t>(state.limit >> 8);
    packet[*spot->at + 1] = static_cast<std::uint8_t>(state.limit & 0xff);
    rewrite_tcp_checksum(packet, *spot);
    mss = state.limit;
    changed = true;
  }
  // Runs after the clamp: 1460 under a limit of 1260 is recorded as 1260.
  if (record) state.largest_seen = std::max(state.largest_seen, mss);
  return changed;
}

}  // namespace vexo::engine::proxy::openconnect
