// libFuzzer target: arbitrary bytes as a packet a tunnel decrypted, through
// the tunnel's checks, the UDP checksum preparation and every parser.
// Besides crashes and reads out of bounds it checks that
//   - every view a parser answers lies inside the input;
//   - a packet meant for the stack parses as TCP or UDP to the stack;
//   - the UDP checksum preparation either leaves the packet as it was or
//     leaves a datagram whose checksum verifies;
//   - a packet the parsers take (no fragment, ICMP echo only) built again
//     from its fields by the builders parses to the same fields.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/netstack/builders.hpp"
#include "engine/netstack/headers.hpp"
#include "engine/netstack/tunnel_checks.hpp"
#include "engine/session/ip_network.hpp"

namespace {

using namespace vexo::engine::netstack;
using Bytes = std::vector<std::uint8_t>;

// Aborting makes libFuzzer record the input as a crash and, unlike assert, still works when NDEBUG
// is defined.
void check(bool ok) {
  if (!ok) std::abort();
}

const Ipv4Address kStack4{10, 0, 0, 2};
const Ipv6Address kStack6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// Bounds check for parser views. It keeps a view of the input, so the input's bytes must outlive
// it.
struct Within {
  ConstBytes input;
  void operator()(ConstBytes view) const {
    // An empty view may carry a null or unrelated pointer, so only views with bytes are compared.
    check(view.empty() || (view.data() >= input.data() && view.data() + view.size() <= input.data() + input.size()));
  }
};

bool same(ConstBytes a, ConstBytes b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// The packet built again from `ip`'s fields and `fill`'s transport, then
// parsed; none when the builder cannot hold it (padded TCP options past
// 40 bytes).
template <typename Build>
std::optional<IpPacket> rebuilt(const IpPacket& ip, Bytes& out, Build&& build) {
  // An IPv6 packet reaches at most 40 + 65535 = 65575 bytes, so 70000 is enough for any result and
  // a refusal cannot come from lack of room. The assign also wipes what an earlier build left.
  out.assign(70000, 0);
  std::optional<MutableBytes> built;
  if (ip.v6) {
    const auto& h = ip.ipv6;
    built = build(Ipv6Params{h.source, h.destination, h.hop_limit, h.traffic_class, h.flow_label});
  } else {
    const auto& h = ip.ipv4;
    built = build(Ipv4Params{h.source, h.destination, h.ttl, h.tos, h.identification, h.dont_fragment});
  }
  // Whether a refusal is acceptable depends on the protocol, so the caller judges it: TCP has
  // permitted cases, UDP and ICMP echo have none.
  if (!built) return std::nullopt;
  auto again = parse_ip(*built);
  check(again.has_value());
  check(again->v6 == ip.v6 && again->protocol == ip.protocol && same(again->source, ip.source) &&
        same(again->destination, ip.destination));
  if (ip.v6) {
    check(again->ipv6.hop_limit == ip.ipv6.hop_limit && again->ipv6.traffic_class == ip.ipv6.traffic_class &&
          again->ipv6.flow_label == ip.ipv6.flow_label);
  } else {
    // The header checksum is tested on the rebuilt packet only; the input's own value is not
    // compared.
    check(again->ipv4.checksum_valid() && again->ipv4.ttl == ip.ipv4.ttl && again->ipv4.tos == ip.ipv4.tos &&
          again->ipv4.identification == ip.ipv4.identification && again->ipv4.dont_fragment == ip.ipv4.dont_fragment &&
          !again->ipv4.is_fragment());
  }
  // The views in the result point into out, so the caller must leave out untouched while it uses
  // them.
  return *again;
}

void round_trip(const IpPacket& ip, const Within& within) {
  // A fragment may hold only a piece of its transport data, while the builders produce whole
  // packets.
  if (!ip.v6 && ip.ipv4.is_fragment()) return;
  Bytes out;
  switch (ip.transport()) {
    case Transport::tcp: {
      const auto t = parse_tcp(ip.payload);
      if (!t) return;
      within(t->payload);
      const TcpParams params{t->source_port, t->destination_port, t->sequence,       t->acknowledgment,
                             t->flags,       t->window,           t->urgent_pointer, t->options};
      std::uint8_t options[kTcpMaxOptions];
      // Writes the options alone into a buffer of the largest permitted size. This tells a refusal
      // caused by the options apart from any other.
      const bool fits = write_tcp_options(options, t->options).has_value();
      const auto again = rebuilt(ip, out, [&](const auto& p) { return build_tcp(out, p, params, t->payload); });
      // A refusal passes only if the options did not fit or the payload is near the 16-bit length
      // limit. Headers take at most 20 + 60 = 80 bytes over IPv4, so the margin of 100 covers each
      // such refusal.
      check(again.has_value() || !fits || t->payload.size() > 65535 - 100);
      if (!again) return;
      const auto t2 = parse_tcp(again->payload);
      check(t2.has_value());
      check(t2->source_port == t->source_port && t2->destination_port == t->destination_port &&
            t2->sequence == t->sequence && t2->acknowledgment == t->acknowledgment && t2->flags == t->flags &&
            t2->window == t->window && t2->urgent_pointer == t->urgent_pointer && t2->options == t->options &&
            same(t2->payload, t->payload));
      // The sum includes the checksum field, so a correct segment gives 0.
      check(transport_checksum(*again, again->payload) == 0);
      break;
    }
    case Transport::udp: {
      const auto u = parse_udp(ip.payload);
      if (!u) return;
      within(u->datagram);
      const auto again = rebuilt(ip, out, [&](const auto& p) {
        return build_udp(out, p, UdpParams{u->source_port, u->destination_port}, u->payload);
      });
      // The payload came out of an IP packet with headers at least as large as the rebuilt ones,
      // so it must fit again.
      check(again.has_value());
      const auto u2 = parse_udp(again->payload);
      check(u2.has_value());
      // A checksum of 0 would mean "none" over IPv4 and is not permitted in ordinary UDP over
      // IPv6, so the builder must not emit it. The input's checksum may be anything and is not
      // compared.
      check(u2->source_port == u->source_port && u2->destination_port == u->destination_port &&
            same(u2->payload, u->payload) && u2->checksum != 0);
      check(transport_checksum(*again, u2->datagram) == 0);
      break;
    }
    case Transport::icmp: {
      // The version matters because echo types differ: 8 and 0 in ICMP, 128 and 129 in ICMPv6.
      const auto e = parse_icmp_echo(ip.payload, ip.v6);
      if (!e) return;
      within(e->payload);
      const auto again = rebuilt(ip, out, [&](const auto& p) {
        return build_icmp_echo(out, p, IcmpEchoParams{e->type, e->code, e->identifier, e->sequence}, e->payload);
      });
      check(again.has_value());
      const auto e2 = parse_icmp_echo(again->payload, again->v6);
      check(e2.has_value());
      check(e2->type == e->type && e2->code == e->code && e2->identifier == e->identifier &&
            e2->sequence == e->sequence && same(e2->payload, e->payload));
      check(transport_checksum(*again, again->payload) == 0);
      break;
    }
    case Transport::other:
      break;
  }
}

}  // namespace

// Runs once per input. The checks and parsers see the raw bytes, the checksum step gets a copy,
// and the rebuild comes last. A size of 0 is a normal input and must pass through each step.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ConstBytes input(data, size);
  const Within within{input};

  // Static, so the two networks are parsed on the first input only.
  static const std::vector<vexo::engine::session::IpNetwork> allowed{
      *vexo::engine::session::parse_ip_network("10.0.0.0/8"), *vexo::engine::session::parse_ip_network("fd00::/64")};
  // Must hold even for an empty input, because an empty list answers before the source is read.
  check(packet_source_allowed(input, {}));
  (void)packet_source_allowed(input, allowed);

  const bool for_stack = packet_for_stack(input, kStack4, kStack6);
  // Without an IPv6 stack address, nothing but version 4 may pass. The empty test comes first so
  // that input[0] is not read from an empty input.
  check(!packet_for_stack(input, kStack4, std::nullopt) || (!input.empty() && input[0] >> 4 == 4));
  if (for_stack) {
    const auto ip = parse_ip(input);
    check(ip.has_value());
    check(ip->transport() == Transport::tcp || ip->transport() == Transport::udp);
    check(ip->v6 ? ip->ipv6.destination == kStack6 : ip->ipv4.destination == kStack4);
  }

  // libFuzzer does not permit changes to its buffer, and the untouched input is needed for the
  // comparison afterwards.
  Bytes copy(input.begin(), input.end());
  if (prepare_udp_checksum(copy)) {
    const auto ip = parse_ip(copy);
    check(ip.has_value() && !ip->v6 && ip->protocol == kProtocolUdp);
    const auto udp = parse_udp(ip->payload);
    check(udp.has_value() && udp->checksum != 0);
    check(transport_checksum(*ip, udp->datagram) == 0);
    // Only the checksum field changed.
    const std::size_t at = ip->ipv4.header_length + 6;
    // With a 20-byte header the field is at bytes 26 and 27, so bytes 0 to 25 and those from 28 on
    // must equal the input.
    check(std::equal(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(at), input.begin()));
    check(std::equal(copy.begin() + static_cast<std::ptrdiff_t>(at + 2), copy.end(),
                     input.begin() + static_cast<std::ptrdiff_t>(at + 2)));
  } else {
    check(same(copy, input));
  }

  // Every parser on the raw bytes.
  if (auto h = parse_ipv4(input)) {
    within(h->header), within(h->options), within(h->payload);
  }
  if (auto h = parse_ipv6(input)) within(h->payload);
  // The transport parsers start at byte 0 here, where an IP header would be, so they meet lengths
  // that no IP parser has vetted.
  if (auto t = parse_tcp(input)) within(t->payload);
  if (auto u = parse_udp(input)) within(u->datagram);
  (void)parse_icmp_echo(input, false);
  (void)parse_icmp_echo(input, true);

  // Uses the original input, not the copy whose checksum may have been rewritten.
  if (auto ip = parse_ip(input)) {
    within(ip->source), within(ip->destination), within(ip->payload);
    round_trip(*ip, within);
  }
  return 0;
}
