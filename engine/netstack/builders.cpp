#include "engine/netstack/builders.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "engine/netstack/checksum.hpp"
#include "engine/netstack/wire.hpp"

namespace vexo::engine::netstack {

using wire::store16;
using wire::store32;

namespace {

constexpr std::size_t kMaxIpLength = 0xFFFF;

constexpr std::size_t ip_header_length(const Ipv4Params&) { return kIpv4MinHeader; }
constexpr std::size_t ip_header_length(const Ipv6Params&) { return kIpv6Header; }
constexpr std::size_t max_transport_length(const Ipv4Params&) { return kMaxIpLength - kIpv4MinHeader; }
constexpr std::size_t max_transport_length(const Ipv6Params&) { return kMaxIpLength; }

// The callers have checked that the packet fits into `out`.
void write_ip_header(MutableBytes out, const Ipv4Params& ip, std::uint8_t protocol, std::size_t transport_length) {
  const std::size_t total = kIpv4MinHeader + transport_length;
  out[0] = 0x45;
  out[1] = ip.tos;
  store16(out, 2, static_cast<std::uint16_t>(total));
  store16(out, 4, ip.identification);
  store16(out, 6, ip.dont_fragment ? 0x4000 : 0);
  out[8] = ip.ttl;
  out[9] = protocol;
  store16(out, 10, 0);
  std::copy(ip.source.begin(), ip.source.end(), out.begin() + 12);
  std::copy(ip.destination.begin(), ip.destination.end(), out.begin() + 16);
  store16(out, 10, internet_checksum(out.first(kIpv4MinHeader)));
}

void write_ip_header(MutableBytes out, const Ipv6Params& ip, std::uint8_t next_header, std::size_t transport_length) {
  store32(out, 0, 6u << 28 | static_cast<std::uint32_t>(ip.traffic_class) << 20 | (ip.flow_label & 0xFFFFF));
  store16(out, 4, static_cast<std::uint16_t>(transport_length));
  out[6] = next_header;
  out[7] = ip.hop_limit;
  std::copy(ip.source.begin(), ip.source.end(), out.begin() + 8);
  std::copy(ip.destination.begin(), ip.destination.end(), out.begin() + 24);
}

constexpr std::uint8_t protocol_of_icmp(const Ipv4Params&) { return kProtocolIcmp; }
constexpr std::uint8_t protocol_of_icmp(const Ipv6Params&) { return kProtocolIcmpv6; }

// Lays out the IP header, a transport header of `header_length` bytes that
// `fill` writes (its checksum field at `checksum_at`, left 0 by `fill`) and
// the payload; then sums the transport checksum over the pseudo-header.
template <typename Ip, typename Fill>
std::optional<MutableBytes> build(MutableBytes out, const Ip& ip, std::uint8_t protocol, std::size_t header_length,
                                  std::size_t checksum_at, ConstBytes payload, Fill&& fill) {
  const std::size_t ip_length = ip_header_length(ip);
  if (payload.size() > max_transport_length(ip) - header_length) return std::nullopt;
  const std::size_t transport_length = header_length + payload.size();
  if (ip_length + transport_length > out.size()) return std::nullopt;
  const MutableBytes segment = out.subspan(ip_length, transport_length);
  // The payload may sit in `out` already, even where the headers go: it
  // moves before they are written.
  if (!payload.empty()) std::memmove(segment.data() + header_length, payload.data(), payload.size());
  write_ip_header(out, ip, protocol, transport_length);
  fill(segment.first(header_length), transport_length);
  IpPacket view;
  view.v6 = std::is_same_v<Ip, Ipv6Params>;
  view.protocol = protocol;
  view.source = ConstBytes(ip.source);
  view.destination = ConstBytes(ip.destination);
  store16(segment, checksum_at, 0);
  std::uint16_t sum = transport_checksum(view, segment);
  // An all-zero UDP checksum means "none"; its other form stands in.
  if (protocol == kProtocolUdp && sum == 0) sum = 0xFFFF;
  store16(segment, checksum_at, sum);
  return out.first(ip_length + transport_length);
}

template <typename Ip>
std::optional<MutableBytes> build_tcp_packet(MutableBytes out, const Ip& ip, const TcpParams& tcp, ConstBytes payload) {
  std::uint8_t options[kTcpMaxOptions];
  const auto options_length = write_tcp_options(options, tcp.options);
  if (!options_length) return std::nullopt;
  const std::size_t header_length = kTcpMinHeader + *options_length;
  return build(out, ip, kProtocolTcp, header_length, 16, payload, [&](MutableBytes h, std::size_t) {
    store16(h, 0, tcp.source_port);
    store16(h, 2, tcp.destination_port);
    store32(h, 4, tcp.sequence);
    store32(h, 8, tcp.acknowledgment);
    h[12] = static_cast<std::uint8_t>(header_length / 4 << 4);
    h[13] = tcp.flags;
    store16(h, 14, tcp.window);
    store16(h, 18, tcp.urgent_pointer);
    std::copy_n(options, *options_length, h.begin() + kTcpMinHeader);
  });
}

template <typename Ip>
std::optional<MutableBytes> build_udp_packet(MutableBytes out, const Ip& ip, const UdpParams& udp, ConstBytes payload) {
  return build(out, ip, kProtocolUdp, kUdpHeader, 6, payload, [&](MutableBytes h, std::size_t length) {
    store16(h, 0, udp.source_port);
    store16(h, 2, udp.destination_port);
    store16(h, 4, static_cast<std::uint16_t>(length));
  });
}

template <typename Ip>
std::optional<MutableBytes> build_icmp_packet(MutableBytes out, const Ip& ip, const IcmpEchoParams& echo,
                                              ConstBytes payload) {
  return build(out, ip, protocol_of_icmp(ip), kIcmpHeader, 2, payload, [&](MutableBytes h, std::size_t) {
    h[0] = echo.type;
    h[1] = echo.code;
    store16(h, 4, echo.identifier);
    store16(h, 6, echo.sequence);
  });
}

}  // namespace

std::optional<std::size_t> write_tcp_options(MutableBytes out, const TcpOptions& options) {
  std::uint8_t buf[kTcpMaxOptions];
  std::size_t at = 0;
  // Each option below comes padded to a whole word with leading NOPs, so
  // the 32-bit fields stay aligned as the RFCs suggest.
  auto put = [&](std::initializer_list<std::uint8_t> bytes) {
    if (at + bytes.size() > sizeof buf) return false;
    for (std::uint8_t b : bytes) buf[at++] = b;
    return true;
  };
  auto put32 = [&](std::uint32_t v) {
    return put({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
  };
  bool ok = true;
  if (options.mss)
    ok = ok && put({2, 4, static_cast<std::uint8_t>(*options.mss >> 8), static_cast<std::uint8_t>(*options.mss)});
  if (options.window_scale) ok = ok && put({1, 3, 3, *options.window_scale});
  if (options.sack_permitted) ok = ok && put({1, 1, 4, 2});
  if (options.timestamps) {
    ok = ok && put({1, 1, 8, 10}) && put32(options.timestamps->value) && put32(options.timestamps->echo_reply);
  }
  if (options.sack_count > kMaxSackBlocks) return std::nullopt;
  if (options.sack_count > 0) {
    ok = ok && put({1, 1, 5, static_cast<std::uint8_t>(2 + 8 * options.sack_count)});
    for (const SackBlock& b : options.sack_blocks()) ok = ok && put32(b.left) && put32(b.right);
  }
  if (!ok || at > out.size()) return std::nullopt;
  std::copy_n(buf, at, out.begin());
  return at;
}

std::optional<MutableBytes> build_tcp(MutableBytes out, const Ipv4Params& ip, const TcpParams& tcp,
                                      ConstBytes payload) {
  return build_tcp_packet(out, ip, tcp, payload);
}
std::optional<MutableBytes> build_tcp(MutableBytes out, const Ipv6Params& ip, const TcpParams& tcp,
                                      ConstBytes payload) {
  return build_tcp_packet(out, ip, tcp, payload);
}
std::optional<MutableBytes> build_udp(MutableBytes out, const Ipv4Params& ip, const UdpParams& udp,
                                      ConstBytes payload) {
  return build_udp_packet(out, ip, udp, payload);
}
std::optional<MutableBytes> build_udp(MutableBytes out, const Ipv6Params& ip, const UdpParams& udp,
                                      ConstBytes payload) {
  return build_udp_packet(out, ip, udp, payload);
}
std::optional<MutableBytes> build_icmp_echo(MutableBytes out, const Ipv4Params& ip, const IcmpEchoParams& echo,
                                            ConstBytes payload) {
  return build_icmp_packet(out, ip, echo, payload);
}
std::optional<MutableBytes> build_icmp_echo(MutableBytes out, const Ipv6Params& ip, const IcmpEchoParams& echo,
                                            ConstBytes payload) {
  return build_icmp_packet(out, ip, echo, payload);
}

}  // namespace vexo::engine::netstack
