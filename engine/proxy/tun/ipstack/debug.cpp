#include "engine/proxy/tun/ipstack/debug.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/netstack/endpoint.hpp"

namespace vexo::engine::proxy::tun::ipstack {

namespace {

constexpr log::Logger kLog("qelmor_netstack::debug");

std::string address_text(netstack::ConstBytes bytes) {
  return netstack::to_string(netstack::IpAddress::from_bytes(bytes));
}

std::string tcp_flags_text(std::uint8_t flags) {
  static constexpr std::pair<std::uint8_t, char> kNames[] = {
      {netstack::tcp_flag::syn, 'S'}, {netstack::tcp_flag::ack, 'A'}, {netstack::tcp_flag::fin, 'F'},
      {netstack::tcp_flag::rst, 'R'}, {netstack::tcp_flag::psh, 'P'}, {netstack::tcp_flag::urg, 'U'}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((flags & bit) != 0) out.push_back(name);
  }
  return out.empty() ? "-" : out;
}

std::string transport_text(const netstack::IpPacket& ip) {
  switch (ip.protocol) {
    case netstack::kProtocolTcp: {
      const auto tcp = netstack::parse_tcp(ip.payload);
      if (!tcp) return fmt::format(" TCP ({})", parse_error_text(tcp.error()));
      return fmt::format(" TCP {} > {} flags={} seq={} ack={} win={} len={}", tcp->source_port, tcp->destination_port,
                         tcp_flags_text(tcp->flags), tcp->sequence, tcp->acknowledgment, tcp->window,
                         tcp->payload.size());
    }
    case netstack::kProtocolUdp: {
      const auto udp = netstack::parse_udp(ip.payload);
      if (!udp) return fmt::format(" UDP ({})", parse_error_text(udp.error()));
      return fmt::format(" UDP {} > {} len={}", udp->source_port, udp->destination_port, udp->payload.size());
    }
    case netstack::kProtocolIcmp:
    case netstack::kProtocolIcmpv6:
      if (ip.payload.size() < 2) return " ICMP (truncated)";
      return fmt::format(" ICMP type={} code={}", ip.payload[0], ip.payload[1]);
    default:
      return {};
  }
}

}  // namespace

std::string ip_protocol_name(std::uint8_t protocol) {
  switch (protocol) {
    case 0:
      return "HopByHop";
    case 1:
      return "Icmp";
    case 2:
      return "Igmp";
    case 6:
      return "Tcp";
    case 17:
      return "Udp";
    case 43:
      return "Ipv6Route";
    case 44:
      return "Ipv6Frag";
    case 50:
      return "IpSecEsp";
    case 51:
      return "IpSecAh";
    case 58:
      return "Icmpv6";
    case 59:
      return "Ipv6NoNxt";
    case 60:
      return "Ipv6Opts";
    default:
      return fmt::format("Unknown({})", protocol);
  }
}

std::string_view parse_error_text(netstack::ParseError error) {
  switch (error) {
    case netstack::ParseError::truncated:
      return "truncated";
    case netstack::ParseError::bad_version:
      return "bad version";
    case netstack::ParseError::bad_header_length:
      return "bad header length";
    case netstack::ParseError::bad_length:
      return "bad length";
    case netstack::ParseError::bad_option:
      return "bad option";
    case netstack::ParseError::not_echo:
      return "not an echo message";
  }
  return "malformed";
}

std::string describe_packet(std::span<const std::uint8_t> packet) {
  const auto ip = netstack::parse_ip(packet);
  if (!ip) return fmt::format("{} bytes that are no IP packet ({})", packet.size(), parse_error_text(ip.error()));
  const auto hop = ip->v6 ? ip->ipv6.hop_limit : ip->ipv4.ttl;
  std::string out = fmt::format("{} {} > {} proto={} hop={} len={}", ip->v6 ? "IPv6" : "IPv4", address_text(ip->source),
                                address_text(ip->destination), ip_protocol_name(ip->protocol), hop, ip->payload.size());
  if (!ip->v6 && ip->ipv4.is_fragment()) {
    out += fmt::format(" frag(id={} off={}{})", ip->ipv4.identification, ip->ipv4.fragment_offset * 8,
                       ip->ipv4.more_fragments ? " MF" : "");
    // Only the first fragment starts with the transport header.
    if (ip->ipv4.fragment_offset != 0) return out;
  }
  return out + transport_text(*ip);
}

void dump_packet(std::string_view label, std::span<const std::uint8_t> packet) {
  if (!kLog.enabled(log::Level::Trace) || packet.empty()) return;
  const int version = packet[0] >> 4;
  if (version != 4 && version != 6) return;
  kLog.trace("{}: {}", label, describe_packet(packet));
}

}  // namespace vexo::engine::proxy::tun::ipstack
