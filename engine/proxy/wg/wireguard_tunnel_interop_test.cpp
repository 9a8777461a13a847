// The tunnel against wireguard-go in a namespace the test makes: our
// tunnel's UDP socket lives on the namespace's loopback, packets go in
// through the stack-to-tunnel channel and come out of the tunnel-to-stack
// one. Reserved bytes stay zero throughout (wireguard-go refuses others).
// Skipped without root, wireguard-go or wg.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/proxy/wg/noise/wireguard_go_peer.hpp"
#include "engine/proxy/wg/wireguard_tunnel.hpp"
#include "engine/proxy/wg/wireguard_tunnel_test_support.hpp"

namespace vexo::engine::proxy::wg {
namespace {

using namespace noise::test_support;
using testing_support::IoThread;
using testing_support::LogWatch;
using Bytes = std::vector<std::uint8_t>;
namespace asio = boost::asio;

constexpr Ipv4 kOtherAddress{10, 207, 0, 5};  // a second address of wireguard-go's side
constexpr std::uint16_t kAppPort = 7007;
constexpr std::uint16_t kOurInnerPort = 40404;

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct Case {
  const char* name;
  bool preshared;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class WireguardTunnelInterop : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (auto reason = WireguardGoPeer::unavailable_reason()) GTEST_SKIP() << *reason;
    auto started = peer_.start();
    ASSERT_TRUE(started.has_value()) << started.error();

    const noise::Key own = random_key();
    WireguardTunnelConfig config;
    config.private_key = noise::SecretKey(own);
    config.own_public_key = noise::x25519_public_key(own);
    config.peer_public_key = peer_.public_key();
    std::optional<noise::Key> preshared;
    if (GetParam().preshared) {
      preshared = random_key();
      config.preshared_key = noise::SecretKey(*preshared);
    }
    config.addresses.ip = {{kWgGoPeerAddress[0], kWgGoPeerAddress[1], kWgGoPeerAddress[2], kWgGoPeerAddress[3]}, 32};
    auto only_peer = session::parse_ip_network("10.207.0.1/32");
    ASSERT_TRUE(only_peer.has_value());
    config.allowed_ips = {*only_peer};

    auto configured = peer_.configure(config.own_public_key, preshared, std::nullopt,
                                      {"10.207.0.1/24", "10.207.0.5/24"});
    if (preshared) noise::wipe(preshared->data(), preshared->size());
    ASSERT_TRUE(configured.has_value()) << configured.error();
    for (auto [ip, socket] : {std::pair{kWgGoTunnelAddress, &app_socket_}, std::pair{kOtherAddress, &other_socket_}}) {
      auto made = namespace_udp_socket(peer_.ns(), ip, kAppPort);
      ASSERT_TRUE(made.has_value()) << made.error();
      *socket = std::move(*made);
    }

    auto ours = namespace_udp_socket(peer_.ns(), {127, 0, 0, 1}, 0);
    ASSERT_TRUE(ours.has_value()) << ours.error();
    const sockaddr_in to = address_of({127, 0, 0, 1}, kWgGoPort);
    ASSERT_EQ(::connect(ours->get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    const int fd = ::dup(ours->get());  // the asio socket owns the copy
    const asio::ip::udp::endpoint endpoint(asio::ip::address_v4::loopback(), kWgGoPort);
    tunnel_ = testing_support::start_tunnel(io_, std::move(config), endpoint, [fd](asio::io_context& io) {
      return asio::ip::udp::socket(io, asio::ip::udp::v4(), fd);
    });
    ASSERT_TRUE(tunnel_);
  }

  void TearDown() override { testing_support::stop_tunnel(io_, tunnel_); }

  void push(Bytes packet) { ASSERT_TRUE(tunnel_->stack_to_tunnel().try_push(packet)); }
  std::optional<Bytes> pop() { return testing_support::pop_within(io_, tunnel_->tunnel_to_stack()); }

  // What the namespace's socket on the tunnel address receives.
  std::optional<Bytes> app_receive(sockaddr_in& from) {
    pollfd p{app_socket_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWgGoWait).count())) <= 0) return std::nullopt;
    Bytes data(65535);
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(app_socket_.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                 &len);
    if (n < 0) return std::nullopt;
    data.resize(static_cast<std::size_t>(n));
    return data;
  }
  void send_from(const platform::UniqueFd& socket, std::span<const std::uint8_t> data) {
    const sockaddr_in to = address_of(kWgGoPeerAddress, kOurInnerPort);
    ASSERT_EQ(::sendto(socket.get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(data.size()));
  }

  IoThread io_;
  WireguardGoPeer peer_;
  platform::UniqueFd app_socket_;
  platform::UniqueFd other_socket_;
  std::unique_ptr<WireguardTunnel> tunnel_;
};

TEST_P(WireguardTunnelInterop, CarriesUdpBothWaysAndDropsWhatTheStackCannotTake) {
  LogWatch watch;
  // The first packet starts the handshake and goes out behind it.
  const Bytes out = bytes_of("udp from the tunnel");
  push(udp_packet(kWgGoPeerAddress, kOurInnerPort, kWgGoTunnelAddress, kAppPort, out));
  sockaddr_in from{};
  const auto got = app_receive(from);
  ASSERT_TRUE(got.has_value()) << "nothing reached the namespace\n" << peer_.log_tail();
  EXPECT_EQ(*got, out);
  EXPECT_EQ(std::memcmp(&from.sin_addr, kWgGoPeerAddress.data(), 4), 0);
  EXPECT_EQ(ntohs(from.sin_port), kOurInnerPort);

  // An echo request is answered by the namespace's kernel; the reply comes
  // back through the tunnel, and the stack, which takes TCP and UDP only,
  // is not handed it.
  push(icmp_echo_request(kWgGoPeerAddress, kWgGoTunnelAddress, 0x7e57, 1, bytes_of("ping through the tunnel")));
  EXPECT_TRUE(watch.wait_for("wg stack received unknown data")) << peer_.log_tail();

  // A source outside allowed-ips is dropped; the one allowed comes through.
  const Bytes foreign = bytes_of("from another address");
  ASSERT_NO_FATAL_FAILURE(send_from(other_socket_, foreign));
  EXPECT_TRUE(watch.wait_for("received packet from 10.207.0.5 which is not in allowed_ips"));
  const Bytes back = bytes_of("udp back to the tunnel");
  ASSERT_NO_FATAL_FAILURE(send_from(app_socket_, back));
  const auto in = pop();
  ASSERT_TRUE(in.has_value()) << peer_.log_tail();
  ASSERT_TRUE(ipv4_header_valid(*in));
  EXPECT_EQ(std::memcmp(in->data() + 12, kWgGoTunnelAddress.data(), 4), 0);
  const auto udp = ipv4_payload(*in);
  ASSERT_EQ(udp.size(), 8 + back.size());
  EXPECT_EQ(get16(udp), kAppPort);
  EXPECT_EQ(get16(udp.subspan(2)), kOurInnerPort);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), udp.begin() + 8));
  EXPECT_FALSE(watch.seen("WG decapsulate failed: InvalidAeadTag"));
}

INSTANTIATE_TEST_SUITE_P(Keys, WireguardTunnelInterop,
                         ::testing::Values(Case{"NoPresharedKey", false}, Case{"PresharedKey", true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexo::engine::proxy::wg
