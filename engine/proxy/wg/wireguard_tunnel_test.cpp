// The tunnel's endpoint I/O against a second core of ours over loopback
// UDP: the test plays the server with a plain socket, its own NoiseZavira
// and, for AmneziaWG, the mirrored settings, and sees every datagram the
// tunnel puts on the wire.

#include "engine/proxy/wg/wireguard_tunnel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "base/log/log.hpp"
#include "engine/proxy/wg/amnezia_transform.hpp"
#include "engine/proxy/wg/noise/live_pair_test_support.hpp"
#include "engine/proxy/wg/wireguard_tunnel_test_support.hpp"

namespace vexo::engine::proxy::wg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using noise::NoiseZavira;
using noise::ZaviraResult;
using noise::ZaviraResultKind;
using noise::test_support::Ipv4;
using noise::test_support::icmp_echo_request;
using noise::test_support::udp_packet;
using Bytes = std::vector<std::uint8_t>;

constexpr Ipv4 kServerInner{10, 77, 0, 1};
constexpr Ipv4 kClientInner{10, 77, 0, 2};
constexpr auto kWait = 5s;
using testing_support::IoThread;
using testing_support::LogWatch;
using testing_support::eventually;

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

noise::Key random_key() {
  noise::Key key{};
  noise::system_random(key);
  return key;
}

// The server end: a UDP socket on 127.0.0.1 and a core of ours.
class Server {
 public:
  Server(const noise::Key& own_private, const noise::Key& client_public, std::optional<AmneziaSettings> awg,
         std::optional<noise::NoiseZaviraOptions> options)
      : core_(own_private, client_public, std::nullopt, std::nullopt, 0x00beef, options), awg_(std::move(awg)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Server() { ::close(fd_); }

  std::uint16_t port() const { return port_; }

  std::optional<Bytes> receive_raw(std::chrono::milliseconds limit = kWait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Bytes data(65535);
    socklen_t len = sizeof client_;
    const ssize_t n = ::recvfrom(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&client_), &len);
    if (n < 0) return std::nullopt;
    data.resize(static_cast<std::size_t>(n));
    raw.push_back(data);
    return data;
  }
  void send_raw(std::span<const std::uint8_t> datagram) {
    EXPECT_EQ(
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&client_), sizeof client_),
        static_cast<ssize_t>(datagram.size()));
  }
  // A standard message in the server's wire form.
  void send(std::span<const std::uint8_t> message) {
    Bytes out(message.begin(), message.end());
    if (awg_) {
      out = amnezia_transform_outgoing(*awg_, out);
    } else if (out.size() >= 4) {
      std::memcpy(out.data() + 1, reserved.data(), 3);
    }
    send_raw(out);
  }
  void send_packet(std::span<const std::uint8_t> packet) {
    const ZaviraResult r = core_.encapsulate(packet, buf_);
    ASSERT_EQ(r.kind, ZaviraResultKind::SendToPeer);
    send(r.bytes);
  }

  // Takes datagrams (answering handshakes, draining the queue) until one
  // carries an IP packet; nothing within the wait gives none.
  std::optional<Bytes> serve_until_delivered() {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
      auto got = receive_raw();
      if (!got) return std::nullopt;
      if (awg_ && !amnezia_transform_incoming(*awg_, *got, false)) {
        ++junk_seen;
        continue;
      }
      if (got->size() >= 4) std::memset(got->data() + 1, 0, 3);
      ZaviraResult r = core_.decapsulate(noise::test_support::loopback_peer(ntohs(client_.sin_port)), *got, buf_);
      if (r.kind == ZaviraResultKind::DeliverIPv4) return Bytes(r.bytes.begin(), r.bytes.end());
      while (r.kind == ZaviraResultKind::SendToPeer) {
        send(r.bytes);
        r = core_.decapsulate(std::nullopt, {}, buf_);
      }
    }
    return std::nullopt;
  }

  std::vector<Bytes> raw;  // every datagram received, as it arrived
  std::size_t junk_seen = 0;
  std::array<std::uint8_t, 3> reserved{};  // put in bytes 1 to 3 without AmneziaWG

 private:
  NoiseZavira core_;
  std::optional<AmneziaSettings> awg_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in client_{};
  Bytes buf_ = Bytes(65535);
};

AmneziaWgOption amnezia_option() {
  AmneziaWgOption o;
  o.jc = 3;
  o.jmin = 40;
  o.jmax = 70;
  o.s1 = 8;
  o.s2 = 12;
  o.h1 = {1000, 1010};
  o.h2 = {2000, 2010};
  o.h3 = {3000, 3010};
  o.h4 = {4000, 4010};
  o.i1 = "<b 0xc0ffee><r 16>";
  o.i2 = "<b 0x0102>";
  return o;
}

class WireguardTunnelLoopback : public ::testing::Test {
 protected:
  void start(std::optional<AmneziaWgOption> option, std::array<std::uint8_t, 3> reserved = {},
             std::vector<std::string> allowed = {}) {
    const noise::Key client_private = random_key();
    const noise::Key server_private = random_key();
    const noise::Key client_public = noise::x25519_public_key(client_private);
    const noise::Key server_public = noise::x25519_public_key(server_private);
    WireguardTunnelConfig config;
    config.private_key = noise::SecretKey(client_private);
    config.own_public_key = client_public;
    config.peer_public_key = server_public;
    config.reserved = reserved;
    config.addresses.ip = {{kClientInner[0], kClientInner[1], kClientInner[2], kClientInner[3]}, 32};
    for (const auto& text : allowed) {
      auto network = session::parse_ip_network(text);
      ASSERT_TRUE(network.has_value()) << text;
      config.allowed_ips.push_back(*network);
    }
    std::optional<AmneziaSettings> server_awg;
    std::optional<noise::NoiseZaviraOptions> options;
    if (option) {
      auto ours = amnezia_settings(*option, server_public, client_public);
      auto theirs = amnezia_settings(*option, client_public, server_public);
      ASSERT_TRUE(ours.has_value() && theirs.has_value());
      config.amnezia = std::move(*ours);
      server_awg = std::move(*theirs);
      options = noise_zavira_options(*option, std::nullopt);
      config.options = options;
    }
    server_.emplace(server_private, client_public, std::move(server_awg), options);
    const asio::ip::udp::endpoint endpoint(asio::ip::address_v4::loopback(), server_->port());
    tunnel_ = testing_support::start_tunnel(io_, std::move(config), endpoint, [&](asio::io_context& io) {
      asio::ip::udp::socket socket(io);
      socket.connect(endpoint);
      return socket;
    });
  }

  void TearDown() override { testing_support::stop_tunnel(io_, tunnel_); }

  void push(Bytes packet) { ASSERT_TRUE(tunnel_->stack_to_tunnel().try_push(packet)); }

  std::optional<Bytes> pop() { return testing_support::pop_within(io_, tunnel_->tunnel_to_stack()); }

  // The client's first packet starts the handshake and reaches the server.
  void open_tunnel() {
    const Bytes first = udp_packet(kClientInner, 40000, kServerInner, 53, bytes_of("first"));
    push(first);
    const auto got = server_->serve_until_delivered();
    ASSERT_TRUE(got.has_value()) << "the first packet did not arrive";
    EXPECT_EQ(*got, first);
  }

  IoThread io_;
  std::optional<Server> server_;
  std::unique_ptr<WireguardTunnel> tunnel_;
};

TEST_F(WireguardTunnelLoopback, AmneziaInitiationGoesOutAfterTheChainAndTheJunk) {
  const AmneziaWgOption option = amnezia_option();
  ASSERT_NO_FATAL_FAILURE(start(option));
  ASSERT_NO_FATAL_FAILURE(open_tunnel());
  auto& raw = server_->raw;
  // I1, I2, three junk datagrams, the initiation, then transport messages
  // with nothing in front of them.
  ASSERT_GE(raw.size(), 2u + option.jc + 2u);
  EXPECT_EQ(server_->junk_seen, 2u + option.jc);
  ASSERT_EQ(raw[0].size(), 3u + 16u);
  EXPECT_EQ(Bytes(raw[0].begin(), raw[0].begin() + 3), (Bytes{0xc0, 0xff, 0xee}));
  EXPECT_EQ(raw[1], (Bytes{0x01, 0x02}));
  for (std::size_t i = 2; i < 2 + option.jc; ++i) {
    EXPECT_GE(raw[i].size(), option.jmin);
    EXPECT_LE(raw[i].size(), option.jmax);
  }
  EXPECT_EQ(raw[2 + option.jc].size(), option.s1 + noise::kInitiationSize);

  // And the other way, through the receive transform.
  const Bytes answer = udp_packet(kServerInner, 53, kClientInner, 40000, bytes_of("answer"));
  server_->send_packet(answer);
  EXPECT_EQ(pop(), answer);
}

TEST_F(WireguardTunnelLoopback, AJunkDatagramFromTheServerChangesNoHealthField) {
  ASSERT_NO_FATAL_FAILURE(start(amnezia_option()));
  ASSERT_NO_FATAL_FAILURE(open_tunnel());
  const Bytes answer = udp_packet(kServerInner, 53, kClientInner, 40000, bytes_of("answer"));
  server_->send_packet(answer);
  ASSERT_EQ(pop(), answer);

  ZaviraHealth& h = tunnel_->health();
  const auto snapshot = [&h] {
    return std::vector<std::uint64_t>{h.first_unanswered_ms,    h.last_keepalive_ms,       h.last_data_ms,
                                      h.drops_flagged_ms,       h.foreign_window_start_ms, h.last_foreign_ms,
                                      h.last_control_reply_ms,  h.last_liveness_kick_ms,   h.unanswered_count,
                                      h.foreign_count,          h.peer_drops_traffic,      h.key_in_use_elsewhere,
                                      h.liveness_kick_requested};
  };
  const auto before = snapshot();
  LogWatch watch;
  // A header value outside every range: no message kind.
  Bytes junk(55, 0x5a);
  std::memset(junk.data(), 0, 4);
  server_->send_raw(junk);
  ASSERT_TRUE(watch.wait_for("AWG: dropping obf/junk packet, size=55"));
  EXPECT_EQ(snapshot(), before);
}

// Junk from the server's address comes at any rate: the refusals are
// counted, not written one line each.
TEST_F(WireguardTunnelLoopback, RefusedDatagramsAreLoggedOncePerQuietTime) {
  ASSERT_NO_FATAL_FAILURE(start(std::nullopt));
  ASSERT_NO_FATAL_FAILURE(open_tunnel());
  LogWatch watch;
  // Handshake initiations a client never takes, with a MAC that fits no key.
  Bytes junk(noise::kInitiationSize, 0x5a);
  junk[0] = 1;
  std::memset(junk.data() + 1, 0, 3);
  for (int i = 0; i < 200; ++i) server_->send_raw(junk);
  // The datagrams are read in order: the answer comes after all of them.
  const Bytes answer = udp_packet(kServerInner, 53, kClientInner, 40000, bytes_of("answer"));
  server_->send_packet(answer);
  ASSERT_EQ(pop(), answer);
  EXPECT_EQ(watch.count_starting("WG decapsulate failed"), 1u);
}

TEST_F(WireguardTunnelLoopback, ReservedBytesGoOutInEveryMessageAndAreZeroedOnTheWayIn) {
  ASSERT_NO_FATAL_FAILURE(start(std::nullopt, {1, 2, 3}));
  server_->reserved = {0xaa, 0xbb, 0xcc};
  ASSERT_NO_FATAL_FAILURE(open_tunnel());
  // The initiation, then transport messages (the keepalive the core sends
  // on the new session, the first packet).
  ASSERT_GE(server_->raw.size(), 2u);
  EXPECT_EQ(server_->raw[0][0], 1);
  for (const Bytes& datagram : server_->raw) {
    ASSERT_GE(datagram.size(), 4u);
    EXPECT_EQ(Bytes(datagram.begin() + 1, datagram.begin() + 4), (Bytes{1, 2, 3}));
  }
  // The response came with aa bb cc and was accepted; data with it too.
  const Bytes answer = udp_packet(kServerInner, 53, kClientInner, 40000, bytes_of("answer"));
  server_->send_packet(answer);
  EXPECT_EQ(pop(), answer);
}

TEST_F(WireguardTunnelLoopback, OnlyAllowedSourcesAndPacketsForTheStackAreDelivered) {
  ASSERT_NO_FATAL_FAILURE(start(std::nullopt, {}, {"10.77.0.1/32"}));
  ASSERT_NO_FATAL_FAILURE(open_tunnel());
  struct Case {
    const char* name;
    Bytes packet;
  };
  const Case dropped[] = {
      {"a source outside allowed-ips", udp_packet({10, 77, 0, 9}, 53, kClientInner, 40000, bytes_of("x"))},
      {"another destination", udp_packet(kServerInner, 53, {10, 77, 0, 3}, 40000, bytes_of("x"))},
      {"neither TCP nor UDP", icmp_echo_request(kServerInner, kClientInner, 7, 1, bytes_of("x"))},
  };
  for (const Case& c : dropped) server_->send_packet(c.packet);
  const Bytes kept = udp_packet(kServerInner, 53, kClientInner, 40000, bytes_of("kept"));
  server_->send_packet(kept);
  // Datagrams are taken in order: whatever came before `kept` was dropped.
  EXPECT_EQ(pop(), kept);
  EXPECT_EQ(tunnel_->tunnel_to_stack().size(), 0u);
}

TEST_F(WireguardTunnelLoopback, TheReceivePathStampsTheHealthRecord) {
  ASSERT_NO_FATAL_FAILURE(start(std::nullopt));
  ASSERT_NO_FATAL_FAILURE(open_tunnel());
  ZaviraHealth& h = tunnel_->health();
  EXPECT_NE(h.last_control_reply_ms.load(), 0u) << "the handshake response";
  EXPECT_EQ(h.last_keepalive_ms.load(), 0u);

  server_->send_packet({});
  EXPECT_TRUE(eventually([&] { return h.last_keepalive_ms.load() != 0; })) << "a keepalive";

  // A transport message for a session the tunnel never had.
  LogWatch watch;
  Bytes foreign(32, 0);
  foreign[0] = 4;
  foreign[4] = 0x78;
  foreign[5] = 0x56;
  foreign[6] = 0x34;
  foreign[7] = 0x12;
  server_->send_raw(foreign);
  EXPECT_TRUE(eventually([&] { return h.foreign_count.load() == 1; }));
  const std::string line = "WG: a transport packet for session 305419896, which this client does not hold: ";
  EXPECT_TRUE(eventually([&] { return watch.seen(line + "WrongIndex") || watch.seen(line + "NoCurrentSession"); }));
  EXPECT_EQ(h.last_data_ms.load(), 0u) << "no IP packet came yet";
}

TEST_F(WireguardTunnelLoopback, StopAndAClosedStackChannelEndTheTasks) {
  struct Case {
    const char* name;
    std::function<void(WireguardTunnel&)> end;
    const char* line;
  };
  const Case cases[] = {
      {"stop", [](WireguardTunnel& t) { t.stop(); }, nullptr},
      {"stack gone", [](WireguardTunnel& t) { t.stack_to_tunnel().close(); },
       "WG polling: forwarding task exited — tunnel will stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogWatch watch;
    ASSERT_NO_FATAL_FAILURE(start(std::nullopt));
    ASSERT_NO_FATAL_FAILURE(open_tunnel());
    c.end(*tunnel_);
    EXPECT_TRUE(testing_support::wait_finished(*tunnel_));
    if (c.line != nullptr) {
      EXPECT_TRUE(watch.seen(c.line));
    }
    io_.run([&] { tunnel_.reset(); });
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::wg
