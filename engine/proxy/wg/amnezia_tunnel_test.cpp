// Two WireGuard cores with mirrored AmneziaWG settings, every message
// between them through the send and the receive transform, and the I-chain
// and junk datagrams before each initiation.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include "base/encoding/base64.hpp"
#include "engine/proxy/wg/amnezia_transform.hpp"
#include "engine/proxy/wg/noise/noise_test_support.hpp"

namespace vexo::engine::proxy::wg {
namespace {

using noise::NoiseZavira;
using noise::ZaviraResult;
using noise::ZaviraResultKind;
using Packet = std::vector<std::uint8_t>;

class AmneziaTunnel {
 public:
  explicit AmneziaTunnel(const AmneziaWgOption& option) : AmneziaTunnel(option, option) {}
  AmneziaTunnel(const AmneziaWgOption& client_option, const AmneziaWgOption& server_option)
      : clock_(std::make_shared<noise::testing::FakeClock>()) {
    const noise::Key client_key = noise::testing::private_key(1);
    const noise::Key server_key = noise::testing::private_key(2);
    const noise::Key client_pub = noise::x25519_public_key(client_key);
    const noise::Key server_pub = noise::x25519_public_key(server_key);
    auto client = amnezia_settings(client_option, server_pub, client_pub);
    auto server = amnezia_settings(server_option, client_pub, server_pub);
    EXPECT_TRUE(client && server);
    end_[0].awg = std::move(*client);
    end_[1].awg = std::move(*server);
    end_[0].core = std::make_unique<NoiseZavira>(client_key, server_pub, std::nullopt, std::nullopt, 0x0a0b0c,
                                                 noise_zavira_options(client_option, std::nullopt),
                                                 noise::testing::fake_environment(clock_));
    end_[1].core = std::make_unique<NoiseZavira>(server_key, client_pub, std::nullopt, std::nullopt, 0x010203,
                                                 noise_zavira_options(server_option, std::nullopt),
                                                 noise::testing::fake_environment(clock_));
  }

  struct End {
    AmneziaSettings awg;
    std::unique_ptr<NoiseZavira> core;
    std::vector<Packet> inbox;              // IP packets delivered
    std::vector<noise::NoiseError> errors;  // of the core
    std::size_t dropped = 0;                // datagrams the receive transform refused
    std::size_t initiations = 0;
    std::vector<std::uint8_t> sent_types;  // of the messages the core sent
  };

  End& end(int i) { return end_[i]; }

  void encapsulate(int from, const Packet& packet) {
    follow(from, end_[from].core->encapsulate(packet, buffer_));
    flush();
  }

  void initiate(int from, bool force) {
    follow(from, end_[from].core->format_handshake_initiation(buffer_, force));
    flush();
  }

  void advance(std::chrono::nanoseconds d) { clock_->monotonic += d; }

 private:
  // What the send path does with a message of the core.
  void send(int from, std::span<const std::uint8_t> message) {
    End& e = end_[from];
    if (!message.empty()) e.sent_types.push_back(message[0]);
    if (!message.empty() && message[0] == 1) {
      ++e.initiations;
      for (auto& p : amnezia_i_chain_packets(e.awg)) wire_.push_back({1 - from, std::move(p)});
      for (auto& p : amnezia_junk_packets(e.awg)) wire_.push_back({1 - from, std::move(p)});
    }
    wire_.push_back({1 - from, amnezia_transform_outgoing(e.awg, message)});
  }

  void follow(int side, ZaviraResult r) {
    for (;;) {
      if (r.kind == ZaviraResultKind::DeliverIPv4 || r.kind == ZaviraResultKind::DeliverIPv6) {
        end_[side].inbox.emplace_back(r.bytes.begin(), r.bytes.end());
      }
      if (r.kind == ZaviraResultKind::Failed) end_[side].errors.push_back(r.error);
      if (r.kind != ZaviraResultKind::SendToPeer) return;
      send(side, r.bytes);
      r = end_[side].core->decapsulate(address_, {}, buffer_);
    }
  }

  void flush() {
    while (!wire_.empty()) {
      auto [to, datagram] = std::move(wire_.front());
      wire_.pop_front();
      if (!amnezia_transform_incoming(end_[to].awg, datagram, false)) {
        ++end_[to].dropped;
        continue;
      }
      follow(to, end_[to].core->decapsulate(address_, datagram, buffer_));
    }
  }

  std::shared_ptr<noise::testing::FakeClock> clock_;
  End end_[2];
  std::deque<std::pair<int, Packet>> wire_;
  noise::PeerAddress address_;
  Packet buffer_ = Packet(65535);
};

struct TunnelCase {
  std::string name;
  AmneziaWgOption option;
  std::size_t extra_datagrams;  // I-chain and junk datagrams per initiation
};

std::vector<TunnelCase> tunnel_cases() {
  AmneziaWgOption o;
  o.jc = 4, o.jmin = 40, o.jmax = 200;
  o.s1 = 17, o.s2 = 29, o.s3 = 13, o.s4 = 9;
  o.h1 = {0x10000000, 0x10001000}, o.h2 = {0x20000000, 0x20001000};
  o.h3 = {0x30000000, 0x30001000}, o.h4 = {0x40000000, 0x40001000};
  o.i1 = "<b 0xc0ffee><r 16><t>";
  o.i3 = "<rc 8><rd 4>";
  std::vector<TunnelCase> out{{"padding_headers_chains_junk", o, 6}};
  AmneziaWgOption hp = o;
  hp.s1 = 20, hp.s2 = 12, hp.s3 = 12, hp.s4 = 12;
  hp.header_protection_key = encoding::base64_encode(Packet(32, 0x33));
  hp.random_trailers = true;
  hp.content_padding_addition = "10-40";
  out.push_back({"header_protection_and_trailers", hp, 6});
  AmneziaWgOption plain;
  plain.i2 = "abc";
  out.push_back({"chain_only", plain, 1});
  return out;
}

TEST(AmneziaTunnel, MirroredSettingsShakeHandsAndCarryData) {
  for (const auto& c : tunnel_cases()) {
    SCOPED_TRACE(c.name);
    AmneziaTunnel t(c.option);
    const Packet first = noise::testing::ipv4_packet(120, 7);
    t.encapsulate(0, first);
    EXPECT_EQ(t.end(0).initiations, 1u);
    EXPECT_TRUE(t.end(0).core->has_current_session());
    EXPECT_TRUE(t.end(1).core->has_current_session());
    ASSERT_EQ(t.end(1).inbox.size(), 1u);
    EXPECT_EQ(t.end(1).inbox[0], first);
    // The server took the initiation and dropped everything sent before it.
    EXPECT_EQ(t.end(1).dropped, c.extra_datagrams);

    for (std::size_t size : {20, 200, 1400}) {
      const Packet back = noise::testing::ipv4_packet(size, 9);
      t.encapsulate(1, back);
      ASSERT_FALSE(t.end(0).inbox.empty());
      EXPECT_EQ(t.end(0).inbox.back(), back);
      const Packet there = noise::testing::ipv4_packet(size, 8);
      t.encapsulate(0, there);
      EXPECT_EQ(t.end(1).inbox.back(), there);
    }
    EXPECT_EQ(t.end(0).inbox.size(), 3u);
    EXPECT_EQ(t.end(1).inbox.size(), 4u);
    EXPECT_EQ(t.end(0).dropped, 0u);
    EXPECT_TRUE(t.end(0).errors.empty());
    EXPECT_TRUE(t.end(1).errors.empty());
  }
}

TEST(AmneziaTunnel, UnderLoadTheCookieReplyAndTheRetryWithMac2CrossTheTransforms) {
  // The send transform rewrites the MAC1 that the MAC2 covers; the receive
  // transform restores the standard message whole, so the MAC2 holds again.
  for (const auto& c : tunnel_cases()) {
    SCOPED_TRACE(c.name);
    AmneziaTunnel t(c.option);
    // Ten initiations within one second are answered on MAC1 alone.
    for (int i = 0; i < 10; ++i) {
      t.advance(std::chrono::milliseconds(1));
      t.initiate(0, true);
    }
    EXPECT_EQ(std::ranges::count(t.end(1).sent_types, 2), 10);
    EXPECT_FALSE(t.end(0).core->cookie_held());
    // The 11th draws a cookie reply, which the client takes.
    t.advance(std::chrono::milliseconds(1));
    t.initiate(0, true);
    ASSERT_EQ(t.end(1).sent_types.back(), 3);
    EXPECT_TRUE(t.end(0).core->cookie_held());
    // The retry carries a MAC2 the server accepts while still under load.
    t.advance(std::chrono::milliseconds(1));
    t.initiate(0, true);
    EXPECT_EQ(std::ranges::count(t.end(1).sent_types, 2), 11);
    EXPECT_EQ(std::ranges::count(t.end(1).sent_types, 3), 1);
    const Packet packet = noise::testing::ipv4_packet(80, 5);
    t.encapsulate(0, packet);
    ASSERT_FALSE(t.end(1).inbox.empty());
    EXPECT_EQ(t.end(1).inbox.back(), packet);
    EXPECT_EQ(t.end(1).dropped, 12 * c.extra_datagrams);
  }
}

TEST(AmneziaTunnel, SettingsOfAnotherTunnelNeverReachTheCore) {
  // The server's H ranges differ: nothing the client sends is recognised.
  AmneziaWgOption client = tunnel_cases()[0].option;
  AmneziaWgOption server = client;
  server.h1 = {0x50000000, 0x50001000};
  AmneziaTunnel t(client, server);
  t.encapsulate(0, noise::testing::ipv4_packet(60, 7));
  EXPECT_FALSE(t.end(0).core->has_current_session());
  EXPECT_TRUE(t.end(1).inbox.empty());
  EXPECT_EQ(t.end(1).dropped, 7u);
  EXPECT_TRUE(t.end(1).errors.empty());
}

}  // namespace
}  // namespace vexo::engine::proxy::wg
