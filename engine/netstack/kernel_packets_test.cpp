// The kernel's own packets in a network namespace the test makes, captured
// with an AF_PACKET socket as they leave: the parsers take them, the
// checksums agree with the kernel's, and the builders write the same bytes
// from the same fields. TCP and UDP go out of a veth whose checksum offload
// is switched off (loopback's cannot be, and would show partial sums) to a
// neighbour entered by hand, so nothing has to answer; the ICMP echo reply
// is the kernel's answer on loopback.

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/netstack/builders.hpp"
#include "engine/netstack/checksum.hpp"
#include "engine/netstack/headers.hpp"
#include "engine/netstack/wire.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::engine::netstack {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::testing::EnterNamespace;
using platform::testing::NetNamespace;

// Owns one descriptor and closes it on every way out, including the early return of a failed
// ASSERT. It cannot be copied, as two owners would close the same number twice. A negative value
// from a failed call is left alone.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Switches a device feature off by its ethtool name ("tx-checksum-ip-generic").
std::string feature_off(const char* device, const char* feature) {
  // The socket only carries the ioctls. It belongs to the network namespace the thread is in, so
  // the device name is looked up there and the caller must have entered the namespace first.
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq req{};
  // Copying at most IFNAMSIZ - 1 bytes leaves the last byte of the zeroed request as terminator.
  std::strncpy(req.ifr_name, device, IFNAMSIZ - 1);
  auto call = [&](void* data) {
    req.ifr_data = static_cast<char*>(data);
    return ::ioctl(s.fd, SIOCETHTOOL, &req) == 0;
  };
  // ethtool_sset_info and the one count that follows it.
  alignas(ethtool_sset_info) std::uint8_t sets[sizeof(ethtool_sset_info) + sizeof(std::uint32_t)] = {};
  auto* info = reinterpret_cast<ethtool_sset_info*>(sets);
  info->cmd = ETHTOOL_GSSET_INFO;
  // The kernel answers with one 32-bit count per bit set in the mask. A single bit is asked for,
  // so the buffer has room for a single count.
  info->sset_mask = 1ull << ETH_SS_FEATURES;
  if (!call(sets)) return std::string("ETHTOOL_GSSET_INFO: ") + std::strerror(errno);
  std::uint32_t count = 0;
  std::memcpy(&count, sets + sizeof(ethtool_sset_info), sizeof count);
  // The names come back as an array of fixed slots of ETH_GSTRING_LEN bytes behind the header, so
  // the space follows from the count just read.
  std::vector<std::uint8_t> names(sizeof(ethtool_gstrings) + count * ETH_GSTRING_LEN);
  auto* strings = reinterpret_cast<ethtool_gstrings*>(names.data());
  strings->cmd = ETHTOOL_GSTRINGS;
  strings->string_set = ETH_SS_FEATURES;
  strings->len = count;
  if (!call(strings)) return std::string("ETHTOOL_GSTRINGS: ") + std::strerror(errno);
  // A feature's position in the name list is also its bit number in the request below, which is
  // why the name is searched instead of using a fixed number.
  std::uint32_t index = 0;
  // The bound is tested before the slot is read, and the comparison never looks past one slot.
  while (index < count && std::strncmp(reinterpret_cast<char*>(strings->data) + index * ETH_GSTRING_LEN, feature,
                                       ETH_GSTRING_LEN) != 0) {
    ++index;
  }
  if (index == count) return std::string("no feature ") + feature;
  // Features are packed 32 to a block, rounded up: 60 features need (60 + 31) / 32 = 2 blocks, and
  // feature 40 is bit 8 of block 1.
  const std::uint32_t blocks = (count + 31) / 32;
  std::vector<std::uint8_t> set(sizeof(ethtool_sfeatures) + blocks * sizeof(ethtool_set_features_block));
  auto* request = reinterpret_cast<ethtool_sfeatures*>(set.data());
  request->cmd = ETHTOOL_SFEATURES;
  request->size = blocks;
  // Only bits marked valid are changed. All others stay zero from the vector's initialisation, so
  // the other features keep their setting.
  request->features[index / 32].valid = 1u << (index % 32);
  request->features[index / 32].requested = 0;
  req.ifr_data = reinterpret_cast<char*>(request);
  // A positive answer flags a feature that could not be changed.
  if (const int rc = ::ioctl(s.fd, SIOCETHTOOL, &req); rc != 0) return "ETHTOOL_SFEATURES: " + std::to_string(rc);
  // An empty string means success. Every other return carries the reason, which the test can
  // print.
  return {};
}

// The local addresses are put on va. The neighbour addresses are on no device and exist only as
// entries in the neighbour table, so packets to them are sent but never answered.
constexpr const char* kLocal4 = "10.203.0.1";
constexpr const char* kNeighbour4 = "10.203.0.2";
constexpr const char* kLocal6 = "fd00:203::1";
constexpr const char* kNeighbour6 = "fd00:203::2";

// Gives each test a namespace with a veth pair and a capture socket that sees all devices in it. A
// test sends with ordinary sockets and then calls capture() with a predicate that picks out its
// own packet. The packets wait in the capture socket's queue, so sending first loses nothing.
class KernelPackets : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT ends SetUp here or later, but TearDown still runs, so it must cope
    // with a half-made fixture.
    if (auto reason = platform::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
    auto ns = NetNamespace::create("pkt");
    ASSERT_TRUE(ns) << ns.error();
    ns_.emplace(std::move(*ns));
    // From here on the thread is inside the namespace. The ethtool call, the capture socket and
    // the sockets of the test body all depend on this having happened first.
    enter_.emplace(*ns_);
    ASSERT_TRUE(enter_->ok()) << enter_->error();
    // The order matters: the pair must exist before it gets addresses, and both ends must be up
    // before va has a carrier. "nodad" skips duplicate address detection, which would keep the
    // IPv6 address from being used at once. The permanent neighbour entries spare the kernel an
    // ARP or neighbour query that nobody would answer.
    for (std::vector<std::string> step : std::vector<std::vector<std::string>>{
             {"link", "add", "va", "type", "veth", "peer", "name", "vb"},
             {"addr", "add", std::string(kLocal4) + "/24", "dev", "va"},
             {"-6", "addr", "add", std::string(kLocal6) + "/64", "dev", "va", "nodad"},
             {"link", "set", "va", "up"},
             {"link", "set", "vb", "up"},
             {"neigh", "add", kNeighbour4, "lladdr", "02:00:00:00:20:03", "dev", "va", "nud", "permanent"},
             {"-6", "neigh", "add", kNeighbour6, "lladdr", "02:00:00:00:20:03", "dev", "va", "nud", "permanent"}}) {
      auto done = ns_->ip(step);
      ASSERT_TRUE(done) << done.error();
    }
    // This has to come before any traffic. With the offload on, a captured TCP or UDP packet would
    // hold only a partial sum, as the device is expected to finish it.
    ASSERT_EQ(feature_off("va", "tx-checksum-ip-generic"), "");
    // SOCK_DGRAM removes the link header, so the data starts at the IP header as parse_ip expects.
    // ETH_P_ALL is needed because a packet socket bound to a single protocol does not see outgoing
    // packets.
    capture_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    ASSERT_GE(capture_, 0) << std::strerror(errno);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = 0;  // every device: va and loopback
    ASSERT_EQ(::bind(capture_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    // Only a guard against a packet that never comes.
    timeval limit{5, 0};
    ::setsockopt(capture_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const int on = 1;
    // Asks for a status record with every packet, from which capture() learns whether the
    // transport checksum was complete.
    ASSERT_EQ(::setsockopt(capture_, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on), 0);
  }
  void TearDown() override {
    // The descriptor is still -1 when SetUp stopped before the capture socket was opened.
    if (capture_ >= 0) ::close(capture_);
    // The thread leaves the namespace before ns_ is destroyed along with the fixture.
    enter_.reset();
  }

  struct Captured {
    Bytes packet;
    bool partial_checksum = false;  // the transport checksum is left to the device
  };

  // The first captured packet that `wanted` takes, as it arrived.
  Captured capture(const std::function<bool(const IpPacket&)>& wanted) {
    // Larger than the 65535 bytes an IPv4 packet can have, so no packet is cut short.
    Bytes buf(70000);
    // Other traffic in the namespace uses up rounds too. The limit ends the search even if
    // unrelated packets keep coming.
    for (int i = 0; i < 100; ++i) {
      sockaddr_ll from{};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      // recvmsg overwrites the lengths with what it filled in, so the whole header is set up again
      // in each round.
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(capture_, &msg, 0);
      // An error, including the receive timeout, ends the search and leads to the failure below.
      if (n < 0) break;
      if (from.sll_pkttype != PACKET_OUTGOING) continue;  // loopback shows each packet coming in too
      Captured got;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
          tpacket_auxdata aux;
          // Copied out, since the control data need not be aligned for the structure.
          std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
          got.partial_checksum = (aux.tp_status & TP_STATUS_CSUMNOTREADY) != 0;
        }
      }
      const ConstBytes packet(buf.data(), static_cast<std::size_t>(n));
      // The socket also delivers frames that are not IP, so a packet that does not parse is passed
      // over and not treated as a failure.
      if (auto ip = parse_ip(packet); ip && wanted(*ip)) {
        got.packet.assign(packet.begin(), packet.end());
        return got;
      }
    }
    // This records the failure but does not stop the test. The callers end it themselves by
    // asserting that the packet is not empty.
    ADD_FAILURE() << "no packet captured";
    return {};
  }

  std::optional<NetNamespace> ns_;
  // Declared after ns_ and so destroyed before it, which keeps the order right even without
  // TearDown.
  std::optional<EnterNamespace> enter_;
  int capture_ = -1;
};

// Storage large enough for either family, with the length that bind, connect and sendto need for
// the one in use.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// `text` must be a literal address of the chosen family. Port 0, the default, lets the kernel pick
// a free port when the address is bound.
Address address(bool v6, const char* text, std::uint16_t port = 0) {
  Address a;
  if (v6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, text, &in->sin6_addr);
    in->sin6_port = htons(port);
    a.length = sizeof *in;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &in->sin_addr);
    in->sin_port = htons(port);
    a.length = sizeof *in;
  }
  return a;
}

// Reads back the port the kernel chose, in host order. The capture predicates use it to tell the
// test's packet from others.
std::uint16_t bound_port(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  return ntohs(s.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
}

// The IP fields of a captured packet, for the builders.
Ipv4Params ipv4_params(const Ipv4Header& h) {
  // Fields the kernel picks, such as the identification and TTL, are carried over as well.
  // Otherwise the rebuilt packet could not match byte for byte.
  return Ipv4Params{h.source, h.destination, h.ttl, h.tos, h.identification, h.dont_fragment};
}
Ipv6Params ipv6_params(const Ipv6Header& h) {
  return Ipv6Params{h.source, h.destination, h.hop_limit, h.traffic_class, h.flow_label};
}

// The kernel's transport checksum is the one ours computes with the field
// cleared.
void expect_same_checksum(const IpPacket& ip, ConstBytes segment, std::size_t checksum_at, bool partial) {
  ASSERT_FALSE(partial) << "the capture shows a partial checksum";
  Bytes copy(segment.begin(), segment.end());
  // The position counts from the start of the transport header: 6 for UDP, 16 for TCP and 2 for
  // ICMP. It is read before the field is cleared below.
  const std::uint16_t kernel = wire::load16(copy, checksum_at);
  // With the kernel's checksum in place the sum must come out as 0, which is the receiver's check.
  // The second half repeats the sender's: clear the field, compute, and get the kernel's value.
  EXPECT_EQ(transport_checksum(ip, segment), 0);
  copy[checksum_at] = copy[checksum_at + 1] = 0;
  EXPECT_EQ(transport_checksum(ip, copy), kernel);
}

TEST_F(KernelPackets, UdpDatagrams) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Fd s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0));
    // Binding to the local address fixes the source, and port 0 lets the kernel choose the port
    // that the capture looks for.
    const Address self = address(v6, v6 ? kLocal6 : kLocal4);
    ASSERT_EQ(::bind(s.fd, reinterpret_cast<const sockaddr*>(&self.storage), self.length), 0);
    const std::uint16_t port = bound_port(s.fd);
    const Address to = address(v6, v6 ? kNeighbour6 : kNeighbour4, 9);
    const std::string text = "a datagram of odd length";
    ASSERT_GT(::sendto(s.fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to.storage), to.length),
              0);

    const auto [packet, partial] = capture([&](const IpPacket& ip) {
      // Both arms must have the parser's result type, so another protocol is turned into an
      // arbitrary error. The error is never looked at, only that there is no header.
      auto udp = ip.protocol == kProtocolUdp ? parse_udp(ip.payload) : std::unexpected(ParseError::truncated);
      return udp && udp->source_port == port;
    });
    ASSERT_FALSE(packet.empty());
    const auto ip = parse_ip(packet);
    ASSERT_TRUE(ip);
    if (!v6) {
      EXPECT_TRUE(ip->ipv4.checksum_valid());
    }
    const auto udp = parse_udp(ip->payload);
    ASSERT_TRUE(udp);
    EXPECT_EQ(std::string(udp->payload.begin(), udp->payload.end()), text);
    expect_same_checksum(*ip, udp->datagram, 6, partial);

    // The buffer has exactly the captured size, so a builder that needed even one byte more could
    // not succeed.
    Bytes out(packet.size());
    const UdpParams ports{udp->source_port, udp->destination_port};
    const auto built = v6 ? build_udp(out, ipv6_params(ip->ipv6), ports, udp->payload)
                          : build_udp(out, ipv4_params(ip->ipv4), ports, udp->payload);
    ASSERT_TRUE(built);
    // Compares the whole packet, headers and checksums included, so lengths the builder derives
    // must agree with the kernel's too.
    EXPECT_EQ(Bytes(built->begin(), built->end()), packet);
  }
}

TEST_F(KernelPackets, TcpSyn) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    // Non-blocking, because the SYN is never answered and connect would otherwise wait for its
    // timeout.
    Fd client(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    const Address self = address(v6, v6 ? kLocal6 : kLocal4);
    ASSERT_EQ(::bind(client.fd, reinterpret_cast<const sockaddr*>(&self.storage), self.length), 0);
    const std::uint16_t port = bound_port(client.fd);
    const Address to = address(v6, v6 ? kNeighbour6 : kNeighbour4, 80);
    (void)::connect(client.fd, reinterpret_cast<const sockaddr*>(&to.storage), to.length);

    const auto [packet, partial] = capture([&](const IpPacket& ip) {
      auto tcp = ip.protocol == kProtocolTcp ? parse_tcp(ip.payload) : std::unexpected(ParseError::truncated);
      // The flags must equal SYN exactly, so only the opening segment of this connection matches.
      return tcp && tcp->source_port == port && tcp->flags == tcp_flag::syn;
    });
    ASSERT_FALSE(packet.empty());
    const auto ip = parse_ip(packet);
    ASSERT_TRUE(ip);
    if (!v6) {
      EXPECT_TRUE(ip->ipv4.checksum_valid());
    }
    // The MSS checked below is the MTU less the two fixed headers: 1500 - 20 - 20 = 1460 over IPv4
    // and 1500 - 40 - 20 = 1440 over IPv6.
    const auto tcp = parse_tcp(ip->payload);
    ASSERT_TRUE(tcp);
    // Linux offers all of them on a SYN.
    EXPECT_EQ(tcp->options.mss, v6 ? 1440 : 1460);  // veth's MTU of 1500
    EXPECT_TRUE(tcp->options.window_scale);
    EXPECT_TRUE(tcp->options.sack_permitted);
    EXPECT_TRUE(tcp->options.timestamps);
    expect_same_checksum(*ip, ip->payload, 16, partial);

    // Built again from the fields (the options in our order), it parses
    // to the same.
    Bytes out(packet.size() + 8);
    // Another order of options can need different padding, so the buffer has 8 bytes to spare and
    // the result is compared by its parsed fields, not by its bytes.
    const TcpParams params{tcp->source_port, tcp->destination_port, tcp->sequence,       tcp->acknowledgment,
                           tcp->flags,       tcp->window,           tcp->urgent_pointer, tcp->options};
    const auto built = v6 ? build_tcp(out, ipv6_params(ip->ipv6), params, {})
                          : build_tcp(out, ipv4_params(ip->ipv4), params, {});
    ASSERT_TRUE(built);
    const auto again = parse_ip(*built);
    ASSERT_TRUE(again);
    const auto tcp_again = parse_tcp(again->payload);
    ASSERT_TRUE(tcp_again);
    EXPECT_EQ(tcp_again->options, tcp->options);
    EXPECT_EQ(tcp_again->sequence, tcp->sequence);
    // The rebuilt segment may differ from the kernel's in its bytes, so its checksum is verified
    // on its own instead of against the captured one.
    EXPECT_EQ(transport_checksum(*again, again->payload), 0);
  }
}

TEST_F(KernelPackets, IcmpEchoReply) {
  // The kernel answers our request with its own reply and checksum.
  Fd raw(::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
  ASSERT_GE(raw.fd, 0) << std::strerror(errno);
  Bytes request(64);
  const Bytes payload{'p', 'i', 'n', 'g', '!'};
  const auto built = build_icmp_echo(request, Ipv4Params{{127, 0, 0, 1}, {127, 0, 0, 1}},
                                     IcmpEchoParams{kIcmpEchoRequest, 0, 0x5151, 3}, payload);
  ASSERT_TRUE(built);
  const Address to = address(false, "127.0.0.1");
  // The raw ICMP socket makes the kernel write the IP header itself, so only the ICMP message
  // behind the built 20-byte header is sent.
  const ConstBytes message = ConstBytes(*built).subspan(kIpv4MinHeader);
  ASSERT_GT(
      ::sendto(raw.fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to.storage), to.length),
      0);

  const auto [packet, partial] = capture([&](const IpPacket& ip) {
    auto echo = ip.transport() == Transport::icmp ? parse_icmp_echo(ip.payload, false)
                                                  : std::unexpected(ParseError::truncated);
    // The request goes out over loopback with the same identifier and is captured as well, so the
    // type is needed to pick the kernel's reply.
    return echo && echo->type == kIcmpEchoReply && echo->identifier == 0x5151;
  });
  ASSERT_FALSE(packet.empty());
  const auto ip = parse_ip(packet);
  ASSERT_TRUE(ip);
  EXPECT_TRUE(ip->ipv4.checksum_valid());
  const auto echo = parse_icmp_echo(ip->payload, false);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->sequence, 3);
  EXPECT_EQ(Bytes(echo->payload.begin(), echo->payload.end()), payload);
  EXPECT_FALSE(partial);  // ICMP is summed by the kernel itself
  expect_same_checksum(*ip, ip->payload, 2, false);
}

}  // namespace
}  // namespace vexo::engine::netstack
