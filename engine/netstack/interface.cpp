#include "engine/netstack/interface.hpp"

#include <algorithm>
#include <unordered_map>

#include "engine/netstack/builders.hpp"

namespace vexo::engine::netstack {

namespace {

// Segments a socket sends per turn before the next socket's turn.
constexpr std::size_t kDispatchBudget = 16;

struct FlowKey {
  IpEndpoint local;
  IpEndpoint remote;
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const noexcept {
    const std::size_t a = IpEndpointHash{}(k.local);
    const std::size_t b = IpEndpointHash{}(k.remote);
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};

// What the index holds for one handle.
struct Entry {
  enum class Kind : std::uint8_t { none, flow, listener, udp };
  Kind kind = Kind::none;
  IpEndpoint local;   // udp: the port alone
  IpEndpoint remote;  // flow only
  bool operator==(const Entry&) const = default;
};

Entry wanted_entry(const SocketSet& sockets, SocketHandle h) {
  switch (sockets.kind(h)) {
    case SocketKind::tcp: {
      const TcpSocket& s = sockets.tcp(h);
      switch (s.state()) {
        case TcpState::closed:
          return {};
        case TcpState::listen:
          return {Entry::Kind::listener, s.local_endpoint(), {}};
        default:
          return {Entry::Kind::flow, s.local_endpoint(), s.remote_endpoint()};
      }
    }
    case SocketKind::udp: {
      const UdpSocket& s = sockets.udp(h);
      if (!s.is_bound()) return {};
      return {Entry::Kind::udp, {{}, s.port()}, {}};
    }
    case SocketKind::none:
      break;
  }
  return {};
}

template <typename Map, typename Key>
void erase_pair(Map& map, const Key& key, SocketHandle h) {
  auto [it, end] = map.equal_range(key);
  for (; it != end; ++it) {
    if (it->second == h) {
      map.erase(it);
      return;
    }
  }
}

template <typename Map, typename Key, typename Take>
std::optional<SocketHandle> first_taker(const Map& map, const Key& key, Take&& takes) {
  auto [it, end] = map.equal_range(key);
  for (; it != end; ++it) {
    if (takes(it->second)) return it->second;
  }
  return std::nullopt;
}

IpAddress unspecified(bool v6) {
  IpAddress a;
  a.v6 = v6;
  return a;
}

// Neither broadcast nor multicast nor unspecified: an address a
// connection or a reply may have at either end.
bool unicast(ConstBytes a) {
  if (a.size() == 4) {
    const bool broadcast = std::all_of(a.begin(), a.end(), [](std::uint8_t b) { return b == 0xFF; });
    return !broadcast && (a[0] & 0xF0) != 0xE0 && !IpAddress::from_bytes(a).is_unspecified();
  }
  return a.size() == 16 && a[0] != 0xFF && !IpAddress::from_bytes(a).is_unspecified();
}

// Builds into `out` with the IP parameters of a reply to `ip`: its
// destination as source and its source as destination.
template <typename Build>
std::optional<MutableBytes> build_reply(const IpPacket& ip, Build&& build) {
  if (ip.v6) {
    Ipv6Params p;
    std::copy_n(ip.destination.begin(), 16, p.source.begin());
    std::copy_n(ip.source.begin(), 16, p.destination.begin());
    return build(p);
  }
  Ipv4Params p;
  std::copy_n(ip.destination.begin(), 4, p.source.begin());
  std::copy_n(ip.source.begin(), 4, p.destination.begin());
  return build(p);
}

}  // namespace

struct Interface::Index {
  std::unordered_multimap<FlowKey, SocketHandle, FlowKeyHash> flows;
  std::unordered_multimap<IpEndpoint, SocketHandle, IpEndpointHash> listeners;
  std::unordered_multimap<std::uint16_t, SocketHandle> udp;
  std::vector<Entry> entries;  // by handle

  void refresh(const SocketSet& sockets, SocketHandle h) {
    if (h >= entries.size()) entries.resize(std::max<std::size_t>(h + 1, sockets.slot_count()));
    const Entry want = wanted_entry(sockets, h);
    Entry& have = entries[h];
    if (have == want) return;
    switch (have.kind) {
      case Entry::Kind::flow:
        erase_pair(flows, FlowKey{have.local, have.remote}, h);
        break;
      case Entry::Kind::listener:
        erase_pair(listeners, have.local, h);
        break;
      case Entry::Kind::udp:
        erase_pair(udp, have.local.port, h);
        break;
      case Entry::Kind::none:
        break;
    }
    switch (want.kind) {
      case Entry::Kind::flow:
        flows.emplace(FlowKey{want.local, want.remote}, h);
        break;
      case Entry::Kind::listener:
        listeners.emplace(want.local, h);
        break;
      case Entry::Kind::udp:
        udp.emplace(want.local.port, h);
        break;
      case Entry::Kind::none:
        break;
    }
    have = want;
  }

  void refresh_all(const SocketSet& sockets) {
    const std::size_t n = std::max<std::size_t>(entries.size(), sockets.slot_count());
    for (std::size_t h = 0; h < n; ++h) refresh(sockets, static_cast<SocketHandle>(h));
  }

  std::optional<SocketHandle> find_tcp(SocketSet& sockets, const IpPacket& ip, const TcpHeader& tcp,
                                       const IpEndpoint& local, const IpEndpoint& remote) const {
    auto takes = [&](SocketHandle h) { return sockets.kind(h) == SocketKind::tcp && sockets.tcp(h).accepts(ip, tcp); };
    if (auto h = first_taker(flows, FlowKey{local, remote}, takes)) return h;
    if (auto h = first_taker(listeners, local, takes)) return h;
    // Listeners on an unspecified address take SYNs to every address.
    return first_taker(listeners, IpEndpoint{unspecified(ip.v6), local.port}, takes);
  }

  std::optional<SocketHandle> find_udp(SocketSet& sockets, const IpPacket& ip, const UdpHeader& udp_header) const {
    return first_taker(udp, udp_header.destination_port, [&](SocketHandle h) {
      return sockets.kind(h) == SocketKind::udp && sockets.udp(h).accepts(ip, udp_header);
    });
  }
};

Interface::Interface(const InterfaceConfig& config)
    : config_(config), random_(config.random_seed), index_(std::make_unique<Index>()) {}
Interface::Interface(Interface&&) noexcept = default;
Interface& Interface::operator=(Interface&&) noexcept = default;
Interface::~Interface() = default;

std::optional<IpAddress> Interface::local_address(bool v6) const {
  if (!v6) return IpAddress::from_v4(config_.ipv4);
  if (config_.ipv6) return IpAddress::from_v6(*config_.ipv6);
  return std::nullopt;
}

std::uint32_t Interface::initial_sequence() { return static_cast<std::uint32_t>(random_()); }

bool Interface::poll(Instant now, Device& device, SocketSet& sockets) {
  // Sized once per MTU: the packets themselves allocate nothing.
  if (scratch_.size() != device.mtu()) scratch_.assign(device.mtu(), 0);
  index_->refresh_all(sockets);
  bool any = false;
  while (auto packet = device.receive()) {
    any = true;
    ++stats_.received;
    receive_packet(now, *packet, device, sockets);
  }
  return dispatch_all(now, device, sockets) || any;
}

void Interface::receive_packet(Instant now, MutableBytes packet, Device& device, SocketSet& sockets) {
  const auto ip = parse_ip(packet);
  if (!ip || (!ip->v6 && (ip->ipv4.is_fragment() || !ip->ipv4.checksum_valid())) || (ip->v6 && !config_.ipv6) ||
      !unicast(ip->source)) {
    ++stats_.dropped;
    return;
  }
  const auto own = local_address(ip->v6);
  const bool to_own = own && std::ranges::equal(own->view(), ip->destination);
  const Transport transport = ip->transport();
  if (!(to_own || (config_.any_ip && unicast(ip->destination)))) {
    ++stats_.dropped;
    return;
  }
  // In any-IP mode every address answers pings, as the hosts the
  // applications believe they reach would.
  if (transport == Transport::icmp) return receive_icmp(*ip, device);
  switch (transport) {
    case Transport::tcp:
      return receive_tcp(now, *ip, device, sockets);
    case Transport::udp:
      return receive_udp(*ip, sockets);
    default:
      ++stats_.dropped;
  }
}

void Interface::receive_tcp(Instant now, const IpPacket& ip, Device& device, SocketSet& sockets) {
  const auto tcp = parse_tcp(ip.payload);
  if (!tcp || transport_checksum(ip, ip.payload) != 0) {
    ++stats_.dropped;
    return;
  }
  const IpEndpoint local{IpAddress::from_bytes(ip.destination), tcp->destination_port};
  const IpEndpoint remote{IpAddress::from_bytes(ip.source), tcp->source_port};
  auto h = index_->find_tcp(sockets, ip, *tcp, local, remote);
  const bool bare_syn = tcp->has(tcp_flag::syn) && !(tcp->flags & (tcp_flag::ack | tcp_flag::rst));
  if (!h && config_.any_ip && bare_syn && syn_hook_) {
    h = syn_hook_(sockets, local, remote);
    if (h) index_->refresh(sockets, *h);
    if (h && !(sockets.kind(*h) == SocketKind::tcp && sockets.tcp(*h).accepts(ip, *tcp))) h.reset();
  }
  if (!h) {
    ++stats_.dropped;
    send_reset(ip, *tcp, device);
    return;
  }
  sockets.tcp(*h).process(now, ip, *tcp);
  // A listener that took a SYN is a connection now.
  index_->refresh(sockets, *h);
}

void Interface::receive_udp(const IpPacket& ip, SocketSet& sockets) {
  const auto udp = parse_udp(ip.payload);
  // A zero checksum is "none sent" over IPv4 and not allowed over IPv6.
  const bool unchecked = !ip.v6 && udp && udp->checksum == 0;
  if (!udp || (ip.v6 && udp->checksum == 0) || (!unchecked && transport_checksum(ip, udp->datagram) != 0)) {
    ++stats_.dropped;
    return;
  }
  auto h = index_->find_udp(sockets, ip, *udp);
  if (!h && config_.any_ip && datagram_hook_) {
    const IpEndpoint local{IpAddress::from_bytes(ip.destination), udp->destination_port};
    const IpEndpoint remote{IpAddress::from_bytes(ip.source), udp->source_port};
    h = datagram_hook_(sockets, local, remote);
    if (h) index_->refresh(sockets, *h);
    if (h && !(sockets.kind(*h) == SocketKind::udp && sockets.udp(*h).accepts(ip, *udp))) h.reset();
  }
  if (!h) {
    ++stats_.dropped;
    return;
  }
  sockets.udp(*h).process(ip, *udp);
}

void Interface::receive_icmp(const IpPacket& ip, Device& device) {
  const auto echo = parse_icmp_echo(ip.payload, ip.v6);
  if (!echo || echo->type != (ip.v6 ? kIcmpv6EchoRequest : kIcmpEchoRequest) ||
      transport_checksum(ip, ip.payload) != 0) {
    ++stats_.dropped;
    return;
  }
  const IcmpEchoParams reply{ip.v6 ? kIcmpv6EchoReply : kIcmpEchoReply, 0, echo->identifier, echo->sequence};
  const auto built = build_reply(ip, [&](const auto& p) { return build_icmp_echo(scratch_, p, reply, echo->payload); });
  if (!built) {
    ++stats_.dropped;
    return;
  }
  transmit(device, built->size());
}

void Interface::send_reset(const IpPacket& ip, const TcpHeader& tcp, Device& device) {
  // Never a reset for a reset (RFC 9293, 3.10.7.1).
  if (tcp.has(tcp_flag::rst)) return;
  TcpParams rst;
  rst.source_port = tcp.destination_port;
  rst.destination_port = tcp.source_port;
  if (tcp.has(tcp_flag::ack)) {
    rst.sequence = tcp.acknowledgment;
    rst.flags = tcp_flag::rst;
  } else {
    // SEG.LEN counts SYN and FIN.
    const std::size_t length = tcp.payload.size() + (tcp.has(tcp_flag::syn) ? 1 : 0) + (tcp.has(tcp_flag::fin) ? 1 : 0);
    rst.acknowledgment = tcp.sequence + static_cast<std::uint32_t>(length);
    rst.flags = tcp_flag::rst | tcp_flag::ack;
  }
  const auto built = build_reply(ip, [&](const auto& p) { return build_tcp(scratch_, p, rst, {}); });
  if (!built) return;
  ++stats_.resets_sent;
  transmit(device, built->size());
}

bool Interface::dispatch_all(Instant now, Device& device, SocketSet& sockets) {
  const std::size_t mtu = device.mtu();
  const SocketHandle n = sockets.slot_count();
  if (n == 0) return false;
  const SocketHandle start = dispatch_start_ % n;
  dispatch_start_ = start + 1;
  bool any = false;
  // Each socket sends up to its budget in turn; passes repeat while one
  // had more than that.
  for (bool more = true; more;) {
    more = false;
    for (SocketHandle i = 0; i < n; ++i) {
      const SocketHandle h = (start + i) % n;
      const SocketKind kind = sockets.kind(h);
      if (kind == SocketKind::none) continue;
      std::size_t sent = 0;
      for (; sent < kDispatchBudget; ++sent) {
        const auto length = kind == SocketKind::tcp ? sockets.tcp(h).dispatch(now, scratch_, mtu)
                                                    : sockets.udp(h).dispatch(scratch_, mtu);
        if (!length) break;
        transmit(device, *length);
      }
      any = any || sent > 0;
      more = more || sent == kDispatchBudget;
    }
  }
  return any;
}

void Interface::transmit(Device& device, std::size_t length) {
  device.transmit(ConstBytes(scratch_.data(), length));
  ++stats_.sent;
}

std::optional<Duration> Interface::poll_delay(Instant now, const SocketSet& sockets) const {
  std::optional<Duration> delay;
  for (SocketHandle h = 0; h < sockets.slot_count(); ++h) {
    std::optional<Duration> d;
    if (sockets.kind(h) == SocketKind::tcp) {
      if (const auto at = sockets.tcp(h).poll_at(now)) d = *at <= now ? Duration::zero() : *at - now;
    } else if (sockets.kind(h) == SocketKind::udp && sockets.udp(h).has_outgoing()) {
      d = Duration::zero();
    }
    if (d && (!delay || *d < *delay)) delay = d;
    if (delay == Duration::zero()) break;
  }
  return delay;
}

}  // namespace vexo::engine::netstack
