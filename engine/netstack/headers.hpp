#pragma once
// Views of IPv4, IPv6, TCP, UDP and ICMP headers in a caller's buffer. A
// parser reads the fields it validates and points into the buffer for the
// rest; no length field is trusted: every span lies within the input.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

namespace vexo::engine::netstack {

using ConstBytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;
using Ipv4Address = std::array<std::uint8_t, 4>;
using Ipv6Address = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t kProtocolIcmp = 1;
inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;
inline constexpr std::uint8_t kProtocolIcmpv6 = 58;

inline constexpr std::size_t kIpv4MinHeader = 20;
inline constexpr std::size_t kIpv6Header = 40;
inline constexpr std::size_t kTcpMinHeader = 20;
inline constexpr std::size_t kTcpMaxOptions = 40;
inline constexpr std::size_t kUdpHeader = 8;
inline constexpr std::size_t kIcmpHeader = 8;

enum class ParseError {
  truncated,          // shorter than the fixed header
  bad_version,        // not the IP version asked for
  bad_header_length,  // IHL or TCP data offset below the minimum or past the end
  bad_length,         // a total, payload or UDP length outside the buffer
  bad_option,         // a malformed TCP option
  not_echo,           // an ICMP message that is no echo request or reply
};

struct Ipv4Header {
  std::size_t header_length = 0;  // IHL in bytes
  std::uint8_t tos = 0;
  std::uint16_t total_length = 0;
  std::uint16_t identification = 0;
  bool dont_fragment = false;
  bool more_fragments = false;
  std::uint16_t fragment_offset = 0;  // in units of 8 bytes
  std::uint8_t ttl = 0;
  std::uint8_t protocol = 0;
  std::uint16_t checksum = 0;
  Ipv4Address source{};
  Ipv4Address destination{};
  ConstBytes options;  // between the fixed header and the payload
  ConstBytes header;   // the whole header, options included
  ConstBytes payload;  // up to the total length; trailing bytes are left out

  bool is_fragment() const { return more_fragments || fragment_offset != 0; }
  // The header checksum sums to zero.
  bool checksum_valid() const;
};

// Version 4, IHL of at least 5 words and within the buffer, total length
// of at least the header and at most the buffer.
std::expected<Ipv4Header, ParseError> parse_ipv4(ConstBytes packet);

struct Ipv6Header {
  std::uint8_t traffic_class = 0;
  std::uint32_t flow_label = 0;
  std::uint16_t payload_length = 0;
  std::uint8_t next_header = 0;
  std::uint8_t hop_limit = 0;
  Ipv6Address source{};
  Ipv6Address destination{};
  ConstBytes payload;  // payload_length bytes after the fixed header
};

// The fixed header only: version 6 and a payload length within the buffer.
// Extension headers are not walked: a packet whose next header is one of
// them is an "other" packet to the layers above, which the stack does not
// take (nothing it serves sends them; jumbograms need one as well).
std::expected<Ipv6Header, ParseError> parse_ipv6(ConstBytes packet);

enum class Transport { tcp, udp, icmp, other };

// Either IP version, with what the transport layer needs from it.
struct IpPacket {
  bool v6 = false;
  Ipv4Header ipv4;            // when !v6
  Ipv6Header ipv6;            // when v6
  std::uint8_t protocol = 0;  // IPv4 protocol or IPv6 next header
  ConstBytes source;          // 4 or 16 bytes, in the buffer
  ConstBytes destination;     // 4 or 16 bytes, in the buffer
  ConstBytes payload;         // the transport bytes

  // ICMP is protocol 1 over IPv4 and next header 58 over IPv6 only.
  Transport transport() const;
};

// By the version nibble, IPv4 or IPv6.
std::expected<IpPacket, ParseError> parse_ip(ConstBytes packet);

// The checksum the transport segment should carry, with `segment`'s own
// checksum field counted as it stands: 0 when that field is right. TCP and
// UDP sum the pseudo-header of their IP version, ICMPv6 too, ICMP over
// IPv4 sums the message alone. `segment` is the TCP segment, the UDP
// datagram (its length field's bytes) or the ICMP message.
std::uint16_t transport_checksum(const IpPacket& ip, ConstBytes segment);

namespace tcp_flag {
inline constexpr std::uint8_t fin = 0x01;
inline constexpr std::uint8_t syn = 0x02;
inline constexpr std::uint8_t rst = 0x04;
inline constexpr std::uint8_t psh = 0x08;
inline constexpr std::uint8_t ack = 0x10;
inline constexpr std::uint8_t urg = 0x20;
inline constexpr std::uint8_t ece = 0x40;
inline constexpr std::uint8_t cwr = 0x80;
}  // namespace tcp_flag

struct SackBlock {
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  bool operator==(const SackBlock&) const = default;
};

struct TcpTimestamps {
  std::uint32_t value = 0;
  std::uint32_t echo_reply = 0;
  bool operator==(const TcpTimestamps&) const = default;
};

inline constexpr std::size_t kMaxSackBlocks = 4;

// The options the stack uses; others are skipped when well-formed. When an
// option appears twice the last one counts.
struct TcpOptions {
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> window_scale;  // as sent; RFC 7323 uses at most 14
  bool sack_permitted = false;
  std::array<SackBlock, kMaxSackBlocks> sack{};
  std::size_t sack_count = 0;
  std::optional<TcpTimestamps> timestamps;

  std::span<const SackBlock> sack_blocks() const { return std::span(sack).first(std::min(sack_count, kMaxSackBlocks)); }
  // Blocks past `sack_count` do not count.
  bool operator==(const TcpOptions& other) const;
};

// Refuses an option whose length byte is missing, below 2 or past the end,
// and MSS, window scale, SACK-permitted, SACK and timestamps of another
// length than theirs.
std::expected<TcpOptions, ParseError> parse_tcp_options(ConstBytes options);

struct TcpHeader {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t sequence = 0;
  std::uint32_t acknowledgment = 0;
  std::size_t header_length = 0;  // data offset in bytes
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::uint16_t checksum = 0;
  std::uint16_t urgent_pointer = 0;
  TcpOptions options;
  ConstBytes payload;

  bool has(std::uint8_t flag) const { return (flags & flag) == flag; }
};

// `segment` is the IP payload. Data offset of at least 5 words and within
// the segment; options well-formed.
std::expected<TcpHeader, ParseError> parse_tcp(ConstBytes segment);

struct UdpHeader {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint16_t length = 0;
  std::uint16_t checksum = 0;  // 0: none sent (IPv4 only)
  ConstBytes datagram;         // header and payload, `length` bytes
  ConstBytes payload;
};

// `segment` is the IP payload. Length field of at least 8 and at most the
// segment; bytes past it are left out.
std::expected<UdpHeader, ParseError> parse_udp(ConstBytes segment);

inline constexpr std::uint8_t kIcmpEchoReply = 0;
inline constexpr std::uint8_t kIcmpEchoRequest = 8;
inline constexpr std::uint8_t kIcmpv6EchoRequest = 128;
inline constexpr std::uint8_t kIcmpv6EchoReply = 129;

struct IcmpEcho {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint16_t checksum = 0;
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
  ConstBytes payload;
};

// An echo request or reply of ICMP (v6 false) or ICMPv6; other messages
// are refused as not_echo.
std::expected<IcmpEcho, ParseError> parse_icmp_echo(ConstBytes message, bool v6);

}  // namespace vexo::engine::netstack
