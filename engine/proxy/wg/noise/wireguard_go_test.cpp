// The core against a real WireGuard peer: wireguard-go runs in a network
// namespace made by the test, with its tunnel at 10.207.0.1 and our core as
// its one peer at 10.207.0.2. Our side is a small UDP driver around the core
// whose socket lives in the same namespace (on its loopback), so nothing
// leaves the namespace. Traffic checked: a handshake started by either side,
// ICMP echo answered by the namespace's kernel, UDP both ways; with and
// without a preshared key. Needs root, wireguard-go and wg; skipped
// otherwise.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/proxy/wg/noise/crypto.hpp"
#include "engine/proxy/wg/noise/live_pair_test_support.hpp"
#include "engine/proxy/wg/noise/noise_zavira.hpp"
#include "engine/proxy/wg/noise/wireguard_go_peer.hpp"
#include "platform/unique_fd.hpp"

namespace vexo::engine::proxy::wg::noise {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr Ipv4 kTunnelAddress = kWgGoTunnelAddress;
constexpr Ipv4 kOurAddress = kWgGoPeerAddress;
constexpr std::uint16_t kPeerPort = kWgGoPort;
constexpr std::uint16_t kAppPort = 7007;        // a UDP socket on kTunnelAddress
constexpr std::uint16_t kOurInnerPort = 40404;  // the UDP port of our inner packets
constexpr auto kWait = kWgGoWait;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct Received {
  std::vector<std::uint8_t> data;
  sockaddr_in from{};
};

std::optional<Received> receive(int fd) {
  Received got;
  got.data.resize(65535);
  socklen_t len = sizeof got.from;
  const ssize_t n = ::recvfrom(fd, got.data.data(), got.data.size(), 0, reinterpret_cast<sockaddr*>(&got.from), &len);
  if (n < 0) return std::nullopt;
  got.data.resize(static_cast<std::size_t>(n));
  return got;
}

struct Delivered {
  ZaviraResultKind kind{};
  std::vector<std::uint8_t> packet;
  InnerAddress source;
};

// What the WireGuard outbound does around the core, in one thread: each
// datagram from the peer goes to decapsulate, SendToPeer results go out
// (after one from decapsulate the queue is drained), and update_timers runs
// about every 100 ms.
class CoreDriver {
 public:
  CoreDriver(NoiseZavira& core, int fd) : core_(core), fd_(fd), peer_(address_of({127, 0, 0, 1}, kPeerPort)) {}

  // A new handshake while a session may exist (as the outbound forces one).
  void force_handshake() { act(core_.format_handshake_initiation(buf_, true), false); }
  void send_packet(std::span<const std::uint8_t> packet) { act(core_.encapsulate(packet, buf_), false); }

  // Runs the loop until `done` holds (true) or the wait is over (false).
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      const auto now = Clock::now();
      if (now >= end) return false;
      if (now >= next_tick_) {
        for (int i = 0; i < 64; ++i) {
          const ZaviraResult r = core_.update_timers(buf_);
          if (r.kind == ZaviraResultKind::Done) break;
          act(r, false);
        }
        next_tick_ = now + 100ms;
      }
      const auto wake = std::min(end, next_tick_);
      pollfd p{fd_, POLLIN, 0};
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
      if (::poll(&p, 1, static_cast<int>(std::clamp<long>(ms, 1, 100))) <= 0) continue;
      while (auto got = receive(fd_)) {
        if (got->from.sin_port != htons(kPeerPort)) continue;  // only wireguard-go talks to us
        if (!got->data.empty() && got->data[0] < received_types_.size()) ++received_types_[got->data[0]];
        PeerAddress source = loopback_peer(kPeerPort);
        act(core_.decapsulate(source, got->data, buf_), true);
      }
    }
    return true;
  }

  // The first delivered packet that `match` accepts, taken out of the list.
  std::optional<Delivered> take(const std::function<bool(const Delivered&)>& match) {
    for (auto it = delivered_.begin(); it != delivered_.end(); ++it) {
      if (match(*it)) {
        Delivered d = std::move(*it);
        delivered_.erase(it);
        return d;
      }
    }
    return std::nullopt;
  }
  std::optional<Delivered> wait_for(const std::function<bool(const Delivered&)>& match) {
    std::optional<Delivered> found;
    run_until([&] { return (found = take(match)).has_value(); });
    return found;
  }

  const std::vector<NoiseError>& failures() const { return failures_; }
  std::string failure_text() const {
    std::string text;
    for (NoiseError e : failures_) text += std::string(text.empty() ? "" : ", ") + std::string(noise_error_text(e));
    return text.empty() ? "none" : text;
  }
  // How many messages of a type (1 to 4) came from the peer.
  int received(std::uint8_t type) const { return received_types_.at(type); }
  // The receiver index of the last data message we sent: the peer's index
  // of the session it went in.
  std::uint32_t last_data_receiver() const { return last_data_receiver_; }

 private:
  void act(ZaviraResult r, bool from_decapsulate) {
    switch (r.kind) {
      case ZaviraResultKind::Done:
        return;
      case ZaviraResultKind::Failed:
        failures_.push_back(r.error);
        return;
      case ZaviraResultKind::DeliverIPv4:
      case ZaviraResultKind::DeliverIPv6:
        delivered_.push_back({r.kind, {r.bytes.begin(), r.bytes.end()}, r.source});
        return;
      case ZaviraResultKind::SendToPeer:
        send(r.bytes);
        if (!from_decapsulate) return;
        // The queue goes out behind the handshake's answer.
        for (std::size_t i = 0; i <= kMaxQueuedPackets; ++i) {
          const ZaviraResult next = core_.decapsulate(std::nullopt, {}, buf_);
          if (next.kind == ZaviraResultKind::Done) return;
          if (next.kind != ZaviraResultKind::SendToPeer) {
            act(next, false);
            return;
          }
          send(next.bytes);
        }
        ADD_FAILURE() << "the queue did not drain";
        return;
    }
  }
  void send(std::span<const std::uint8_t> datagram) {
    if (datagram.size() >= kMinDataSize && datagram[0] == 4) {
      last_data_receiver_ = std::uint32_t{datagram[4]} | std::uint32_t{datagram[5]} << 8 |
                            std::uint32_t{datagram[6]} << 16 | std::uint32_t{datagram[7]} << 24;
    }
    EXPECT_EQ(
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_),
        static_cast<ssize_t>(datagram.size()))
        << std::strerror(errno);
  }

  NoiseZavira& core_;
  int fd_;
  sockaddr_in peer_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(65535);
  Clock::time_point next_tick_{};
  std::vector<Delivered> delivered_;
  std::vector<NoiseError> failures_;
  std::array<int, 5> received_types_{};
  std::uint32_t last_data_receiver_ = 0;
};

bool delivered_from_tunnel(const Delivered& d) {
  return d.kind == ZaviraResultKind::DeliverIPv4 && !d.source.v6 &&
         std::equal(kTunnelAddress.begin(), kTunnelAddress.end(), d.source.bytes.begin());
}

// An ICMP echo reply to our request (id, sequence and data echoed).
std::function<bool(const Delivered&)> echo_reply(std::uint16_t id, std::uint16_t sequence,
                                                 std::span<const std::uint8_t> data) {
  return [=](const Delivered& d) {
    if (!delivered_from_tunnel(d) || !ipv4_header_valid(d.packet) || d.packet[9] != kIcmp) return false;
    const auto icmp = ipv4_payload(d.packet);
    return icmp.size() == 8 + data.size() && icmp[0] == 0 && get16(icmp.subspan(4)) == id &&
           get16(icmp.subspan(6)) == sequence && std::equal(data.begin(), data.end(), icmp.begin() + 8) &&
           netstack::internet_checksum(icmp) == 0;
  };
}

// A UDP packet from the namespace's socket to our inner port with `data`.
std::function<bool(const Delivered&)> udp_from_app(std::span<const std::uint8_t> data) {
  return [=](const Delivered& d) {
    if (!delivered_from_tunnel(d) || !ipv4_header_valid(d.packet) || d.packet[9] != kUdp) return false;
    const auto udp = ipv4_payload(d.packet);
    return udp.size() == 8 + data.size() && get16(udp) == kAppPort && get16(udp.subspan(2)) == kOurInnerPort &&
           std::equal(data.begin(), data.end(), udp.begin() + 8);
  };
}

struct Case {
  const char* name;
  bool preshared;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class WireGuardGoInterop : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (auto reason = WireguardGoPeer::unavailable_reason()) GTEST_SKIP() << *reason;
    auto started = peer_.start();
    ASSERT_TRUE(started.has_value()) << started.error();
    our_private_ = random_key();
    if (GetParam().preshared) preshared_ = random_key();
    core_.emplace(our_private_, peer_.public_key(), preshared_, std::nullopt, 0x5eed01, std::nullopt);
    auto ours = namespace_udp_socket(peer_.ns(), {127, 0, 0, 1}, 0);
    ASSERT_TRUE(ours.has_value()) << ours.error();
    our_socket_ = std::move(*ours);
  }

  void TearDown() override {
    wipe(our_private_.data(), our_private_.size());
    if (preshared_) wipe(preshared_->data(), preshared_->size());
  }

  // Configures wireguard-go with our core as its peer (with our endpoint
  // when it is to start the handshake), then binds the namespace's UDP
  // socket on the tunnel address.
  void configure(bool give_endpoint) {
    auto done = peer_.configure(core_->public_key(), preshared_,
                                give_endpoint ? std::optional(local_port(our_socket_.get())) : std::nullopt);
    ASSERT_TRUE(done.has_value()) << done.error();
    auto app = namespace_udp_socket(peer_.ns(), kTunnelAddress, kAppPort);
    ASSERT_TRUE(app.has_value()) << app.error();
    app_socket_ = std::move(*app);
  }

  // Sends from the namespace's socket to our inner address.
  void app_send(std::span<const std::uint8_t> data) {
    const sockaddr_in to = address_of(kOurAddress, kOurInnerPort);
    ASSERT_EQ(
        ::sendto(app_socket_.get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(data.size()))
        << std::strerror(errno);
  }

  // Our core's UDP packet to the namespace's socket, which must read it as
  // sent from our inner address.
  void send_to_app(CoreDriver& driver, std::span<const std::uint8_t> data) {
    driver.send_packet(udp_packet(kOurAddress, kOurInnerPort, kTunnelAddress, kAppPort, data));
    std::optional<Received> got;
    ASSERT_TRUE(driver.run_until([&] { return (got = receive(app_socket_.get())).has_value(); }))
        << "the namespace's socket got nothing; core failures: " << driver.failure_text() << "\n"
        << peer_log();
    EXPECT_TRUE(std::equal(got->data.begin(), got->data.end(), data.begin(), data.end()));
    EXPECT_EQ(std::memcmp(&got->from.sin_addr, kOurAddress.data(), 4), 0);
    EXPECT_EQ(ntohs(got->from.sin_port), kOurInnerPort);
  }

  // An echo request with `size` bytes of data to the tunnel address, and
  // its reply back through the tunnel.
  void ping(CoreDriver& driver, std::uint16_t sequence, std::size_t size) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + sequence);
    driver.send_packet(icmp_echo_request(kOurAddress, kTunnelAddress, 0x7e57, sequence, data));
    EXPECT_TRUE(driver.wait_for(echo_reply(0x7e57, sequence, data)).has_value())
        << "no echo reply to " << size << " bytes; core failures: " << driver.failure_text() << "\n"
        << peer_log();
  }

  std::string peer_log() const { return peer_.log_tail(); }

  WireguardGoPeer peer_;
  Key our_private_{};
  std::optional<Key> preshared_;
  std::optional<NoiseZavira> core_;
  UniqueFd our_socket_;
  UniqueFd app_socket_;
};

TEST_P(WireGuardGoInterop, OurCoreInitiatesThenCarriesPingAndUdpBothWays) {
  ASSERT_NO_FATAL_FAILURE(configure(false));
  CoreDriver driver(*core_, our_socket_.get());
  // The first packet waits in the queue, starts the handshake and goes out
  // behind it, as the first packet of a tunnel does.
  ASSERT_NO_FATAL_FAILURE(ping(driver, 1, 30));
  EXPECT_TRUE(core_->has_current_session());
  EXPECT_EQ(driver.received(2), 1) << "one handshake response";
  // A few blocks of ChaCha20, and a packet of the full 1420 bytes.
  ASSERT_NO_FATAL_FAILURE(ping(driver, 2, 1000));
  ASSERT_NO_FATAL_FAILURE(ping(driver, 3, 1420 - 28));

  // Our UDP packet reaches the namespace's socket from our inner address.
  ASSERT_NO_FATAL_FAILURE(send_to_app(driver, bytes_of("udp from the core")));
  // And its answer comes back through the tunnel.
  const auto answer = bytes_of("udp back to the core");
  ASSERT_NO_FATAL_FAILURE(app_send(answer));
  EXPECT_TRUE(driver.wait_for(udp_from_app(answer)).has_value())
      << "no UDP answer; core failures: " << driver.failure_text() << "\n"
      << peer_log();
  EXPECT_TRUE(driver.failures().empty()) << driver.failure_text();
}

TEST_P(WireGuardGoInterop, AForcedHandshakeMovesTrafficToTheNewSession) {
  ASSERT_NO_FATAL_FAILURE(configure(false));
  CoreDriver driver(*core_, our_socket_.get());
  ASSERT_NO_FATAL_FAILURE(ping(driver, 1, 30));
  const std::uint32_t first_session = driver.last_data_receiver();

  // wireguard-go drops an initiation that follows the last one within 20 ms
  // (its flood guard); the tunnel stays driven meanwhile.
  driver.run_until([] { return false; }, 100ms);
  driver.force_handshake();
  ASSERT_TRUE(driver.run_until([&] { return driver.received(2) == 2; }))
      << "no second response; core failures: " << driver.failure_text() << "\n"
      << peer_log();
  ASSERT_NO_FATAL_FAILURE(ping(driver, 2, 100));
  EXPECT_NE(driver.last_data_receiver(), first_session) << "data still goes in the first session";
  EXPECT_TRUE(driver.failures().empty()) << driver.failure_text();
}

TEST_P(WireGuardGoInterop, PeerInitiatesAndOurCoreResponds) {
  ASSERT_NO_FATAL_FAILURE(configure(true));
  CoreDriver driver(*core_, our_socket_.get());
  // A packet for our inner address makes wireguard-go start the handshake;
  // it sends the packet once our response came.
  const auto first = bytes_of("udp that starts the handshake");
  ASSERT_NO_FATAL_FAILURE(app_send(first));
  ASSERT_TRUE(driver.wait_for(udp_from_app(first)).has_value())
      << "the packet did not arrive; core failures: " << driver.failure_text() << "\n"
      << peer_log();
  EXPECT_TRUE(core_->has_current_session());

  // As responder our core may send once the peer's data confirmed the session.
  const auto reply = bytes_of("udp from the responding core");
  ASSERT_NO_FATAL_FAILURE(send_to_app(driver, reply));

  ASSERT_NO_FATAL_FAILURE(ping(driver, 7, 64));
  EXPECT_EQ(driver.received(1), 1) << "one handshake initiation";
  EXPECT_TRUE(driver.failures().empty()) << driver.failure_text();
}

INSTANTIATE_TEST_SUITE_P(Keys, WireGuardGoInterop,
                         ::testing::Values(Case{"NoPresharedKey", false}, Case{"PresharedKey", true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexo::engine::proxy::wg::noise
