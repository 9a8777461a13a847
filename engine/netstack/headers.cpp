/*
 * Reads IPv4, IPv6, TCP, UDP and ICMP echo headers from raw bytes, checking each length before it
 * is used to cut a span. parse_ip settles the IP version and gives one form for both; its payload
 * then goes to the transport parser, and the packet itself to transport_checksum for the
 * addresses. Payloads and header spans are views into the caller's buffer, which must outlive the
 * results. Parsing does not verify checksums: the caller asks for that separately.
 */
#include "engine/netstack/headers.hpp"

#include <algorithm>

#include "engine/netstack/checksum.hpp"
#include "engine/netstack/wire.hpp"

namespace vexo::engine::netstack {

using wire::load16;
using wire::load32;

// The header is summed with its checksum field and its options, so a correct one gives 0.
bool Ipv4Header::checksum_valid() const { return internet_checksum(header) == 0; }

std::expected<Ipv4Header, ParseError> parse_ipv4(ConstBytes packet) {
  if (packet.size() < kIpv4MinHeader) return std::unexpected(ParseError::truncated);
  if (packet[0] >> 4 != 4) return std::unexpected(ParseError::bad_version);
  Ipv4Header h;
  // The low nibble counts 32-bit words: 0x45 means version 4 and 5 * 4 = 20 bytes. Values below 5
  // are refused next, and 15 gives the largest header, 60 bytes.
  h.header_length = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  if (h.header_length < kIpv4MinHeader || h.header_length > packet.size()) {
    return std::unexpected(ParseError::bad_header_length);
  }
  h.total_length = load16(packet, 2);
  // The lower bound keeps the payload subtraction below from wrapping. A packet may be longer than
  // its total length: of 46 bytes with a total length of 40, the last 6 are left out of the
  // payload.
  if (h.total_length < h.header_length || h.total_length > packet.size()) {
    return std::unexpected(ParseError::bad_length);
  }
  h.tos = packet[1];
  h.identification = load16(packet, 4);
  const std::uint16_t frag = load16(packet, 6);
  h.dont_fragment = (frag & 0x4000) != 0;
  h.more_fragments = (frag & 0x2000) != 0;
  // The offset counts units of eight bytes: 0x2001 is a fragment that starts at byte 8, with more
  // to follow.
  h.fragment_offset = frag & 0x1FFF;
  h.ttl = packet[8];
  h.protocol = packet[9];
  h.checksum = load16(packet, 10);
  std::copy_n(packet.begin() + 12, 4, h.source.begin());
  std::copy_n(packet.begin() + 16, 4, h.destination.begin());
  h.header = packet.first(h.header_length);
  h.options = h.header.subspan(kIpv4MinHeader);
  h.payload = packet.subspan(h.header_length, h.total_length - h.header_length);
  return h;
}

std::expected<Ipv6Header, ParseError> parse_ipv6(ConstBytes packet) {
  if (packet.size() < kIpv6Header) return std::unexpected(ParseError::truncated);
  if (packet[0] >> 4 != 6) return std::unexpected(ParseError::bad_version);
  Ipv6Header h;
  const std::uint32_t first = load32(packet, 0);
  // The cast drops the version above the traffic class: 0x62eabcde shifted by 20 is 0x62e, which
  // leaves 0x2e.
  h.traffic_class = static_cast<std::uint8_t>(first >> 20);
  h.flow_label = first & 0xFFFFF;
  h.payload_length = load16(packet, 4);
  // The field does not count the fixed header. The size check above keeps this subtraction from
  // wrapping.
  if (h.payload_length > packet.size() - kIpv6Header) return std::unexpected(ParseError::bad_length);
  h.next_header = packet[6];
  h.hop_limit = packet[7];
  std::copy_n(packet.begin() + 8, 16, h.source.begin());
  std::copy_n(packet.begin() + 24, 16, h.destination.begin());
  h.payload = packet.subspan(kIpv6Header, h.payload_length);
  return h;
}

Transport IpPacket::transport() const {
  switch (protocol) {
    case kProtocolTcp:
      return Transport::tcp;
    case kProtocolUdp:
      return Transport::udp;
    case kProtocolIcmp:
      // Each ICMP number counts only under its own IP version; under the other one it is `other`.
      return v6 ? Transport::other : Transport::icmp;
    case kProtocolIcmpv6:
      return v6 ? Transport::icmp : Transport::other;
    default:
      return Transport::other;
  }
}

std::expected<IpPacket, ParseError> parse_ip(ConstBytes packet) {
  if (packet.empty()) return std::unexpected(ParseError::truncated);
  IpPacket ip;
  // Whatever is not version 6 goes on to parse_ipv4, which answers bad_version for anything but 4.
  if (packet[0] >> 4 == 6) {
    auto h = parse_ipv6(packet);
    if (!h) return std::unexpected(h.error());
    ip.v6 = true;
    ip.ipv6 = *h;
    // Extension headers are not walked. A packet with a hop-by-hop header gets protocol 0, so
    // transport() answers `other`.
    ip.protocol = h->next_header;
    // The addresses are views into the packet, not into the arrays of `h`, which end with this
    // scope.
    ip.source = packet.subspan(8, 16);
    ip.destination = packet.subspan(24, 16);
    ip.payload = h->payload;
    return ip;
  }
  auto h = parse_ipv4(packet);
  if (!h) return std::unexpected(h.error());
  ip.ipv4 = *h;
  ip.protocol = h->protocol;
  ip.source = packet.subspan(12, 4);
  ip.destination = packet.subspan(16, 4);
  ip.payload = h->payload;
  return ip;
}

// Gives 0 for a segment that holds its correct checksum, or the value to store when that field is
// zero. ICMP over IPv4 has no pseudo-header; ICMPv6 has one. For UDP pass the datagram cut to its
// own length, since the segment's size enters the sum.
std::uint16_t transport_checksum(const IpPacket& ip, ConstBytes segment) {
  Checksum sum;
  if (ip.v6) {
    add_ipv6_pseudo_header(sum, ip.source.first<16>(), ip.destination.first<16>(), ip.protocol,
                           static_cast<std::uint32_t>(segment.size()));
  } else if (ip.protocol != kProtocolIcmp) {
    add_ipv4_pseudo_header(sum, ip.source.first<4>(), ip.destination.first<4>(), ip.protocol,
                           static_cast<std::uint16_t>(segment.size()));
  }
  sum.add(segment);
  return sum.finish();
}

namespace {

constexpr std::uint8_t kOptionEnd = 0;
constexpr std::uint8_t kOptionNop = 1;
constexpr std::uint8_t kOptionMss = 2;
constexpr std::uint8_t kOptionWindowScale = 3;
constexpr std::uint8_t kOptionSackPermitted = 4;
constexpr std::uint8_t kOptionSack = 5;
constexpr std::uint8_t kOptionTimestamps = 8;

}  // namespace

bool TcpOptions::operator==(const TcpOptions& other) const {
  const auto a = sack_blocks();
  const auto b = other.sack_blocks();
  // std::equal gets both ends, so lists of different lengths compare unequal without a read past
  // the shorter.
  return mss == other.mss && window_scale == other.window_scale && sack_permitted == other.sack_permitted &&
         sack_count == other.sack_count && std::equal(a.begin(), a.end(), b.begin(), b.end()) &&
         timestamps == other.timestamps;
}

// Walks the options by kind and length, for example 01 03 03 07: a no-op, then kind 3 of length 3
// with the shift 7. An option of known kind that comes twice takes its last value, and one
// malformed option refuses the whole list.
std::expected<TcpOptions, ParseError> parse_tcp_options(ConstBytes options) {
  TcpOptions out;
  std::size_t at = 0;
  while (at < options.size()) {
    const std::uint8_t kind = options[at];
    // The end option has no length byte, and whatever follows it is not looked at.
    if (kind == kOptionEnd) break;
    if (kind == kOptionNop) {
      ++at;
      continue;
    }
    if (at + 1 >= options.size()) return std::unexpected(ParseError::bad_option);
    const std::size_t length = options[at + 1];
    // The length counts the kind and length bytes too. Below 2 the body size would wrap, and a 0
    // would keep the loop at the same option forever.
    if (length < 2 || length > options.size() - at) return std::unexpected(ParseError::bad_option);
    const ConstBytes body = options.subspan(at + 2, length - 2);
    switch (kind) {
      case kOptionMss:
        if (length != 4) return std::unexpected(ParseError::bad_option);
        out.mss = load16(body, 0);
        break;
      case kOptionWindowScale:
        if (length != 3) return std::unexpected(ParseError::bad_option);
        out.window_scale = body[0];
        break;
      case kOptionSackPermitted:
        if (length != 2) return std::unexpected(ParseError::bad_option);
        out.sack_permitted = true;
        break;
      case kOptionSack: {
        // A length of 18 leaves 16 bytes, two blocks of a left and a right edge. An option without
        // a block is refused.
        const std::size_t blocks = body.size() / 8;
        if (body.size() % 8 != 0 || blocks == 0 || blocks > kMaxSackBlocks) {
          return std::unexpected(ParseError::bad_option);
        }
        // Cleared first, so that a second SACK option with fewer blocks leaves none of the earlier
        // ones behind.
        out.sack = {};
        out.sack_count = blocks;
        for (std::size_t i = 0; i < blocks; ++i) out.sack[i] = {load32(body, i * 8), load32(body, i * 8 + 4)};
        break;
      }
      case kOptionTimestamps:
        if (length != 10) return std::unexpected(ParseError::bad_option);
        out.timestamps = TcpTimestamps{load32(body, 0), load32(body, 4)};
        break;
      default:
        break;  // not used by the stack
    }
    at += length;
  }
  return out;
}

std::expected<TcpHeader, ParseError> parse_tcp(ConstBytes segment) {
  if (segment.size() < kTcpMinHeader) return std::unexpected(ParseError::truncated);
  TcpHeader h;
  // The high nibble counts 32-bit words: 0x50 is a plain 20-byte header, 0xa0 one with 20 bytes of
  // options.
  h.header_length = static_cast<std::size_t>(segment[12] >> 4) * 4;
  if (h.header_length < kTcpMinHeader || h.header_length > segment.size()) {
    return std::unexpected(ParseError::bad_header_length);
  }
  auto options = parse_tcp_options(segment.subspan(kTcpMinHeader, h.header_length - kTcpMinHeader));
  if (!options) return std::unexpected(options.error());
  h.options = *options;
  h.source_port = load16(segment, 0);
  h.destination_port = load16(segment, 2);
  h.sequence = load32(segment, 4);
  h.acknowledgment = load32(segment, 8);
  h.flags = segment[13];
  h.window = load16(segment, 14);
  h.checksum = load16(segment, 16);
  h.urgent_pointer = load16(segment, 18);
  h.payload = segment.subspan(h.header_length);
  return h;
}

std::expected<UdpHeader, ParseError> parse_udp(ConstBytes segment) {
  if (segment.size() < kUdpHeader) return std::unexpected(ParseError::truncated);
  UdpHeader h;
  h.length = load16(segment, 4);
  // The length includes the 8 header bytes, so 8 is an empty datagram and 0 is refused. It may be
  // less than the segment; the bytes beyond it belong to neither `datagram` nor `payload`.
  if (h.length < kUdpHeader || h.length > segment.size()) return std::unexpected(ParseError::bad_length);
  h.source_port = load16(segment, 0);
  h.destination_port = load16(segment, 2);
  h.checksum = load16(segment, 6);
  h.datagram = segment.first(h.length);
  h.payload = h.datagram.subspan(kUdpHeader);
  return h;
}

std::expected<IcmpEcho, ParseError> parse_icmp_echo(ConstBytes message, bool v6) {
  if (message.size() < kIcmpHeader) return std::unexpected(ParseError::truncated);
  IcmpEcho e;
  e.type = message[0];
  const bool echo = v6 ? (e.type == kIcmpv6EchoRequest || e.type == kIcmpv6EchoReply)
                       : (e.type == kIcmpEchoRequest || e.type == kIcmpEchoReply);
  // A separate error lets the caller tell another kind of ICMP message from a damaged one. The
  // numbers differ by version, so `v6` must be that of the enclosing packet.
  if (!echo) return std::unexpected(ParseError::not_echo);
  e.code = message[1];
  e.checksum = load16(message, 2);
  e.identifier = load16(message, 4);
  e.sequence = load16(message, 6);
  e.payload = message.subspan(kIcmpHeader);
  return e;
}

}  // namespace vexo::engine::netstack
