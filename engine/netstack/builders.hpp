#pragma once
// Builders of whole IP packets into a caller's buffer: the IP header, the
// transport header and the payload, with every length and checksum filled
// in. Each answers the written bytes (the front of `out`), or none when
// `out` is too small or the packet would exceed what its length fields
// hold. The payload may already lie where the builder puts it (the bytes
// after the headers): it is moved, not copied over itself.

#include <cstdint>
#include <optional>
#include <span>

#include "engine/netstack/headers.hpp"

namespace vexo::engine::netstack {

struct Ipv4Params {
  Ipv4Address source{};
  Ipv4Address destination{};
  std::uint8_t ttl = 64;
  std::uint8_t tos = 0;
  std::uint16_t identification = 0;
  bool dont_fragment = true;
};

struct Ipv6Params {
  Ipv6Address source{};
  Ipv6Address destination{};
  std::uint8_t hop_limit = 64;
  std::uint8_t traffic_class = 0;
  std::uint32_t flow_label = 0;  // 20 bits
};

struct TcpParams {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t sequence = 0;
  std::uint32_t acknowledgment = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::uint16_t urgent_pointer = 0;
  TcpOptions options;
};

struct UdpParams {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
};

struct IcmpEchoParams {
  std::uint8_t type = 0;  // the echo request or reply type of the IP version
  std::uint8_t code = 0;
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
};

// The TCP options as the header carries them (padded to whole words), or
// none when they do not fit into `out` or into the 40 bytes a header holds.
std::optional<std::size_t> write_tcp_options(MutableBytes out, const TcpOptions& options);

std::optional<MutableBytes> build_tcp(MutableBytes out, const Ipv4Params& ip, const TcpParams& tcp, ConstBytes payload);
std::optional<MutableBytes> build_tcp(MutableBytes out, const Ipv6Params& ip, const TcpParams& tcp, ConstBytes payload);
std::optional<MutableBytes> build_udp(MutableBytes out, const Ipv4Params& ip, const UdpParams& udp, ConstBytes payload);
std::optional<MutableBytes> build_udp(MutableBytes out, const Ipv6Params& ip, const UdpParams& udp, ConstBytes payload);
// ICMP over IPv4, ICMPv6 over IPv6.
std::optional<MutableBytes> build_icmp_echo(MutableBytes out, const Ipv4Params& ip, const IcmpEchoParams& echo,
                                            ConstBytes payload);
std::optional<MutableBytes> build_icmp_echo(MutableBytes out, const Ipv6Params& ip, const IcmpEchoParams& echo,
                                            ConstBytes payload);

}  // namespace vexo::engine::netstack
