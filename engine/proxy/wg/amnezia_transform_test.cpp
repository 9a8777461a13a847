#include "engine/proxy/wg/amnezia_transform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/encoding/base64.hpp"
#include "base/log/log.hpp"
#include "engine/proxy/wg/amnezia_test_support.hpp"

namespace vexo::engine::proxy::wg {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing_support::standard_message;
const noise::Key kServer = testing_support::server_public();
const noise::Key kClient = testing_support::client_public();
noise::Key filled(std::uint8_t b) { return testing_support::filled_key(b); }

// The two ends of one tunnel: the client sends with the server's MAC1 key
// and the server with the client's.
struct Pair {
  AmneziaSettings client;
  AmneziaSettings server;
};

Pair make_pair(const AmneziaWgOption& option) {
  auto client = amnezia_settings(option, kServer, kClient);
  auto server = amnezia_settings(option, kClient, kServer);
  EXPECT_TRUE(client && server) << (client ? "" : client.error().display());
  return {std::move(*client), std::move(*server)};
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

const std::string kHpKey = encoding::base64_encode(Bytes(32, 0x42));

struct Config {
  std::string name;
  AmneziaWgOption option;
};

std::vector<Config> configs() {
  std::vector<Config> out;
  AmneziaWgOption o;
  out.push_back({"plain", o});
  o.s1 = 15, o.s2 = 33, o.s3 = 7, o.s4 = 1;
  out.push_back({"padding only", o});
  AmneziaWgOption h;
  h.h1 = {100, 200}, h.h2 = {200, 300}, h.h3 = {0x7000000, 0x8000000}, h.h4 = {0xFFFF0000u, 0xFFFFFFFFu};
  out.push_back({"H only", h});
  AmneziaWgOption sh = h;
  sh.s1 = 20, sh.s2 = 30, sh.s3 = 40, sh.s4 = 8;
  out.push_back({"padding and H", sh});
  AmneziaWgOption partial;
  partial.s1 = 24;
  partial.h1 = {1000, 1001};
  partial.h4 = {77, 90};
  out.push_back({"H1 and H4 only", partial});
  AmneziaWgOption trailers = sh;
  trailers.random_trailers = true;
  out.push_back({"trailers", trailers});
  AmneziaWgOption hp = sh;
  hp.s1 = hp.s2 = hp.s3 = hp.s4 = 12;
  hp.header_protection_key = kHpKey;
  out.push_back({"header protection", hp});
  AmneziaWgOption hp_plain;
  hp_plain.s1 = 16, hp_plain.s2 = 12, hp_plain.s3 = 13, hp_plain.s4 = 12;
  hp_plain.header_protection_key = kHpKey;
  out.push_back({"header protection without H", hp_plain});
  AmneziaWgOption all = hp;
  all.random_trailers = true;
  out.push_back({"everything", all});
  return out;
}

struct Kind {
  std::uint8_t type;
  std::size_t size;
};
constexpr Kind kKinds[] = {{1, 148}, {2, 92}, {3, 64}, {4, 32}, {4, 148}, {4, 1452}};

TEST(AmneziaTransform, RoundTripsEveryKindInBothDirections) {
  for (const auto& config : configs()) {
    SCOPED_TRACE(config.name);
    Pair p = make_pair(config.option);
    for (int direction = 0; direction < 2; ++direction) {
      AmneziaSettings& sender = direction == 0 ? p.client : p.server;
      const AmneziaSettings& receiver = direction == 0 ? p.server : p.client;
      const noise::Key& receiver_public = direction == 0 ? kServer : kClient;
      for (int round = 0; round < 20; ++round) {
        for (const Kind& k : kKinds) {
          SCOPED_TRACE(testing::Message() << "type " << int(k.type) << " size " << k.size);
          const Bytes message = standard_message(k.type, k.size, receiver_public);
          Bytes wire = amnezia_transform_outgoing(sender, message);
          const std::size_t padding = sender.s(k.type);
          if (config.option.random_trailers && k.type != 4 && padding + k.size < kTrailerLimit) {
            ASSERT_GE(wire.size(), padding + k.size);
            ASSERT_LT(wire.size(), kTrailerLimit);
          } else {
            ASSERT_EQ(wire.size(), padding + k.size);
          }
          if (!sender.header_protection && header_range_set(sender.h(k.type))) {
            const std::uint32_t h = le32(wire, padding);
            EXPECT_EQ(h, sender.current_h[k.type - 1]);
            EXPECT_GE(h, sender.h(k.type).start);
            EXPECT_LT(h, sender.h(k.type).end);
          }
          if (!sender.header_protection && !header_range_set(sender.h(k.type))) {
            EXPECT_TRUE(std::equal(message.begin(), message.end(), wire.begin() + padding));
          }
          const Bytes sent = wire;
          ASSERT_TRUE(amnezia_transform_incoming(receiver, wire, false));
          if (k.type == 4 && wire[0] == 3) {
            // With trailers a data message under 500 bytes can read as a
            // cookie reply (its bytes at the cookie's padding offset fall in
            // H3); the receive path reads it again as data when the core
            // refuses the first reading.
            ASSERT_TRUE(config.option.random_trailers);
            wire = sent;
            ASSERT_TRUE(amnezia_transform_incoming(receiver, wire, true));
          }
          EXPECT_EQ(wire, message);
        }
      }
    }
  }
}

TEST(AmneziaTransform, PlainInitiationGoesOutUnchanged) {
  Pair p = make_pair(AmneziaWgOption{});
  const Bytes message = standard_message(1, 148, kServer);
  EXPECT_EQ(amnezia_transform_outgoing(p.client, message), message);
}

TEST(AmneziaTransform, InitiationWithH1GetsPaddingHeaderAndFreshMac1) {
  AmneziaWgOption o;
  o.s1 = 33;
  o.h1 = {5000, 6000};
  o.h2 = {7000, 7001};
  o.random_trailers = true;
  Pair p = make_pair(o);
  const Bytes message = standard_message(1, 148, kServer);
  const Bytes wire = amnezia_transform_outgoing(p.client, message);
  ASSERT_GE(wire.size(), 33u + 148u);
  ASSERT_LT(wire.size(), 500u);
  const Bytes body(wire.begin() + 33, wire.begin() + 33 + 148);
  EXPECT_EQ(le32(body, 0), p.client.current_h[0]);
  EXPECT_TRUE(std::equal(message.begin() + 4, message.begin() + 116, body.begin() + 4));
  std::array<std::uint8_t, 16> mac{};
  noise::blake2s_keyed(mac1_key(kServer), {std::span(body).first(116)}, mac);
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), body.begin() + 116));
  EXPECT_FALSE(std::equal(mac.begin(), mac.end(), message.begin() + 116));
  // MAC2 stays as it was.
  EXPECT_TRUE(std::equal(message.begin() + 132, message.end(), body.begin() + 132));
}

TEST(AmneziaTransform, HeaderValuesChangeOnlyAtAnInitiation) {
  AmneziaWgOption o;
  o.h1 = {0, 1000000};
  o.h2 = {1000000, 2000000};
  o.h4 = {2000000, 3000000};
  Pair p = make_pair(o);
  for (int i = 0; i < 3; ++i) {
    const auto before = p.server.current_h;
    const Bytes response = amnezia_transform_outgoing(p.server, standard_message(2, 92, kClient));
    const Bytes data = amnezia_transform_outgoing(p.server, standard_message(4, 64, kClient));
    EXPECT_EQ(p.server.current_h, before);
    EXPECT_EQ(le32(response, 0), before[1]);
    EXPECT_EQ(le32(data, 0), before[3]);
    (void)amnezia_transform_outgoing(p.server, standard_message(1, 148, kClient));
    EXPECT_NE(p.server.current_h, before);  // three ranges of a million values each
  }
}

TEST(AmneziaTransform, HeaderProtectionMasksOnlyTheFirst16BytesOfData) {
  AmneziaWgOption o;
  o.s1 = o.s2 = o.s3 = o.s4 = 12;
  o.header_protection_key = kHpKey;
  o.h4 = {40, 50};
  Pair p = make_pair(o);
  const Bytes message = standard_message(4, 80, kServer);
  Bytes wire = amnezia_transform_outgoing(p.client, message);
  ASSERT_EQ(wire.size(), 92u);
  EXPECT_TRUE(std::equal(message.begin() + 16, message.end(), wire.begin() + 28));
  EXPECT_FALSE(std::equal(message.begin() + 4, message.begin() + 16, wire.begin() + 16));
  // The mask is the keystream of the padding's first 12 bytes.
  std::array<std::uint8_t, 16> stream{};
  noise::chacha20_keystream(filled(0x42), std::span(wire).first<12>(), stream);
  EXPECT_EQ(le32(wire, 12) ^ (std::uint32_t{stream[0]} | std::uint32_t{stream[1]} << 8 |
                              std::uint32_t{stream[2]} << 16 | std::uint32_t{stream[3]} << 24),
            p.client.current_h[3]);
  for (std::size_t i = 4; i < 16; ++i) EXPECT_EQ(wire[12 + i] ^ stream[i], message[i]);

  // A control message is masked whole.
  const Bytes cookie = standard_message(3, 64, kServer);
  const Bytes masked = amnezia_transform_outgoing(p.client, cookie);
  std::size_t same = 0;
  for (std::size_t i = 16; i < 64; ++i) same += masked[12 + i] == cookie[i];
  EXPECT_LT(same, 10u);
}

TEST(AmneziaTransform, TrailersKeepControlMessagesBelow500AndDataBare) {
  AmneziaWgOption o;
  o.s1 = 60, o.s2 = 20, o.s3 = 10, o.s4 = 5;
  o.h1 = {1, 2}, o.h2 = {2, 3}, o.h3 = {3, 4}, o.h4 = {4, 5};
  o.random_trailers = true;
  Pair p = make_pair(o);
  std::size_t longest = 0;
  std::size_t shortest = 500;
  for (int i = 0; i < 300; ++i) {
    for (const auto& [type, size] : {std::pair<std::uint8_t, std::size_t>{1, 148}, {2, 92}, {3, 64}}) {
      const Bytes wire = amnezia_transform_outgoing(p.client, standard_message(type, size, kServer));
      ASSERT_LT(wire.size(), 500u);
      longest = std::max(longest, wire.size());
      shortest = std::min(shortest, wire.size());
    }
    const Bytes data = amnezia_transform_outgoing(p.client, standard_message(4, 100, kServer));
    ASSERT_EQ(data.size(), 105u);
  }
  EXPECT_GT(longest, 400u);
  EXPECT_LT(shortest, 200u);
}

TEST(AmneziaTransform, With500BytesOrMoreItIsNeverAControlMessage) {
  AmneziaWgOption o;
  o.s1 = 10, o.s2 = 10, o.s3 = 10;
  o.h1 = {1, 2}, o.h2 = {2, 3}, o.h3 = {3, 4}, o.h4 = {9, 10};
  o.random_trailers = true;
  Pair p = make_pair(o);
  // A real initiation with a trailer stretched to 500 bytes and more.
  Bytes wire = amnezia_transform_outgoing(p.client, standard_message(1, 148, kServer));
  wire.resize(158);
  Bytes below = wire;
  below.resize(499, 0xAB);
  Bytes copy = below;
  ASSERT_TRUE(amnezia_transform_incoming(p.server, copy, false));
  EXPECT_EQ(copy[0], 1);
  for (std::size_t size : {500, 501, 800}) {
    Bytes big = wire;
    big.resize(size, 0xAB);
    const Bytes before = big;
    EXPECT_FALSE(amnezia_transform_incoming(p.server, big, false)) << size;
    EXPECT_EQ(big, before);
  }
}

TEST(AmneziaTransform, BadMac1IsJunkEvenWithTheRightHeader) {
  AmneziaWgOption o;
  o.s1 = 16, o.s2 = 16;
  o.h1 = {300, 400}, o.h2 = {400, 500}, o.h4 = {900, 901};
  for (bool protect : {false, true}) {
    SCOPED_TRACE(protect);
    AmneziaWgOption oo = o;
    if (protect) {
      oo.s3 = oo.s4 = 12;
      oo.header_protection_key = kHpKey;
    }
    Pair p = make_pair(oo);
    const Bytes good = amnezia_transform_outgoing(p.client, standard_message(1, 148, kServer));
    // A changed MAC1, a changed byte it covers, and a MAC1 keyed for
    // somebody else.
    for (std::size_t at : {16 + 116, 16 + 120, 16 + 40}) {
      Bytes bad = good;
      bad[at] ^= 0x01;
      const Bytes before = bad;
      EXPECT_FALSE(amnezia_transform_incoming(p.server, bad, false)) << at;
      EXPECT_EQ(bad, before);
    }
    AmneziaSettings stranger = *amnezia_settings(oo, kClient, kClient);
    Bytes foreign = amnezia_transform_outgoing(stranger, standard_message(1, 148, kServer));
    EXPECT_FALSE(amnezia_transform_incoming(p.server, foreign, false));
    // The right one still goes through, and so does a response.
    Bytes ok = good;
    EXPECT_TRUE(amnezia_transform_incoming(p.server, ok, false));
    Bytes response = amnezia_transform_outgoing(p.server, standard_message(2, 92, kClient));
    EXPECT_TRUE(amnezia_transform_incoming(p.client, response, false));
    EXPECT_EQ(response.size(), 92u);
  }
}

TEST(AmneziaTransform, AMac1OverTheStandardHeaderIsAcceptedToo) {
  // A sender that writes its header value, or reserved bytes, after the
  // MACs: the MAC1 covers the standard header.
  for (const HeaderRange& h2 : {HeaderRange{0, 1}, HeaderRange{5000, 5001}}) {
    AmneziaWgOption o;
    o.s2 = 8;
    o.h2 = h2;
    Pair p = make_pair(o);
    const Bytes message = standard_message(2, 92, kClient);
    Bytes wire(8, 0x77);
    wire.insert(wire.end(), message.begin(), message.end());
    if (header_range_set(h2)) {
      wire[8] = 0x88, wire[9] = 0x13;  // 5000
    } else {
      wire[9] = 0xA1, wire[10] = 0xB2, wire[11] = 0xC3;  // reserved bytes
    }
    Bytes got = wire;
    ASSERT_TRUE(amnezia_transform_incoming(p.client, got, false));
    EXPECT_EQ(got, message);
    // Neither reading helps a wrong MAC1.
    wire[8 + 60] ^= 0x80;
    got = wire;
    EXPECT_FALSE(amnezia_transform_incoming(p.client, got, false));
  }
}

TEST(AmneziaTransform, SizeAndHeaderTellTheKindsApart) {
  AmneziaWgOption o;
  o.s1 = 20, o.s2 = 76, o.s4 = 0;
  o.h1 = {1000, 2000}, o.h2 = {3000, 4000}, o.h4 = {5000, 6000};
  Pair p = make_pair(o);
  // 92 + s2 = 148 + s1: the header decides. A genuine initiation is taken
  // as one; the same bytes with a header from no range are junk.
  Bytes initiation = amnezia_transform_outgoing(p.client, standard_message(1, 148, kServer));
  ASSERT_EQ(initiation.size(), 168u);
  Bytes response_sized = initiation;
  EXPECT_TRUE(amnezia_transform_incoming(p.server, response_sized, false));
  EXPECT_EQ(response_sized[0], 1);
  EXPECT_EQ(response_sized.size(), 148u);

  // A datagram of 92 + s2 bytes whose header lies in H1, not in H2, is no
  // response.
  Bytes in_h1 = amnezia_transform_outgoing(p.server, standard_message(2, 92, kClient));
  in_h1[76] = 0xE8, in_h1[77] = 0x03, in_h1[78] = 0, in_h1[79] = 0;  // 1000
  const Bytes before = in_h1;
  EXPECT_FALSE(amnezia_transform_incoming(p.client, in_h1, false));
  EXPECT_EQ(in_h1, before);

  // 148 + s1 bytes with a header outside H1 but inside H4 are data.
  Bytes data_sized = initiation;
  data_sized[0] = 0x88, data_sized[1] = 0x13, data_sized[2] = 0, data_sized[3] = 0;  // 5000, at s4 = 0
  data_sized[20] = 0, data_sized[21] = 0;
  EXPECT_TRUE(amnezia_transform_incoming(p.server, data_sized, false));
  EXPECT_EQ(data_sized[0], 4);
  EXPECT_EQ(data_sized.size(), 168u);

  // Data-only mode tries the data kind alone.
  Bytes only_data = initiation;
  EXPECT_FALSE(amnezia_transform_incoming(p.server, only_data, true));
  EXPECT_EQ(only_data, initiation);
}

TEST(AmneziaTransform, ADataMessageThatReadsAsACookieIsFoundByTheDataOnlyReading) {
  AmneziaWgOption o;
  o.s3 = 20, o.s4 = 4;
  o.h3 = {0x01020304, 0x01020305}, o.h4 = {900, 1000};
  o.random_trailers = true;
  Pair p = make_pair(o);
  Bytes message = standard_message(4, 96, kServer);
  // The bytes the cookie candidate reads as its header: wire [20, 24).
  message[16] = 0x04, message[17] = 0x03, message[18] = 0x02, message[19] = 0x01;
  const Bytes wire = amnezia_transform_outgoing(p.client, message);
  Bytes first = wire;
  ASSERT_TRUE(amnezia_transform_incoming(p.server, first, false));
  EXPECT_EQ(first[0], 3);
  EXPECT_EQ(first.size(), 64u);
  Bytes second = wire;
  ASSERT_TRUE(amnezia_transform_incoming(p.server, second, true));
  EXPECT_EQ(second, message);
}

TEST(AmneziaTransform, UnknownAndShortMessagesGoOutAsTheyAre) {
  AmneziaWgOption o;
  o.s1 = o.s2 = o.s3 = o.s4 = 14;
  o.h1 = {10, 20};
  o.header_protection_key = kHpKey;
  o.random_trailers = true;
  Pair p = make_pair(o);
  EXPECT_TRUE(amnezia_transform_outgoing(p.client, Bytes{}).empty());
  const Bytes unknown = {9, 1, 2, 3, 4, 5};
  EXPECT_EQ(amnezia_transform_outgoing(p.client, unknown), unknown);
  // A type-1 message of 3 bytes gets its padding and is masked, but keeps
  // its header and gets no new header values.
  const auto h = p.client.current_h;
  const Bytes tiny = amnezia_transform_outgoing(p.client, Bytes{1, 0, 0});
  EXPECT_GE(tiny.size(), 17u);
  EXPECT_EQ(p.client.current_h, h);
}

TEST(AmneziaTransform, JunkPacketsHaveTheirLengthsAndAreDroppedOnArrival) {
  AmneziaWgOption o;
  o.jc = 40;
  o.jmin = 140;
  o.jmax = 180;
  o.s1 = 10, o.s2 = 20, o.s3 = 30, o.s4 = 40;
  o.h1 = {1000, 1100}, o.h2 = {2000, 2100}, o.h3 = {3000, 3100}, o.h4 = {4000, 4100};
  Pair p = make_pair(o);
  std::vector<std::size_t> lengths;
  for (int round = 0; round < 10; ++round) {
    const auto junk = amnezia_junk_packets(p.client);
    ASSERT_EQ(junk.size(), 40u);
    for (auto packet : junk) {
      ASSERT_GE(packet.size(), 140u);
      ASSERT_LT(packet.size(), 180u);
      lengths.push_back(packet.size());
      const Bytes before = packet;
      EXPECT_FALSE(amnezia_transform_incoming(p.server, packet, false));
      EXPECT_EQ(packet, before);
    }
  }
  EXPECT_EQ(*std::ranges::min_element(lengths), 140u);
  EXPECT_EQ(*std::ranges::max_element(lengths), 179u);

  o.jmin = o.jmax = 77;
  o.jc = 3;
  for (const auto& packet : amnezia_junk_packets(make_pair(o).client)) EXPECT_EQ(packet.size(), 77u);
  o.jc = 0;
  EXPECT_TRUE(amnezia_junk_packets(make_pair(o).client).empty());
}

TEST(AmneziaTransform, LogsCarryNeitherKeysNorPacketContents) {
  log::set_filter("vexo_wg_core=trace");
  log::CaptureSink sink;
  AmneziaWgOption o;
  o.jc = 2;
  o.s1 = o.s2 = o.s3 = o.s4 = 12;
  o.h1 = {10, 20}, o.h2 = {20, 30}, o.h3 = {30, 40}, o.h4 = {40, 50};
  o.header_protection_key = kHpKey;
  o.random_trailers = true;
  o.i1 = "<b 0xfeedface><r 8>";
  Pair p = make_pair(o);
  (void)amnezia_i_chain_packets(p.client);
  (void)amnezia_junk_packets(p.client);
  for (const Kind& k : kKinds) {
    Bytes wire = amnezia_transform_outgoing(p.client, standard_message(k.type, k.size, kServer));
    EXPECT_TRUE(amnezia_transform_incoming(p.server, wire, false));
  }
  log::set_filter("info");
  const std::set<std::string> allowed = {
      "AWG: generated I-chain packets", "generated junk packets", "AWG: randomized H values for new handshake",
      "AWG transform outgoing (H replaced + MAC1 recomputed)", "AWG transform incoming (H restored + MAC1 recomputed)"};
  std::set<std::string> seen;
  for (const auto& e : sink.events()) {
    EXPECT_TRUE(allowed.contains(e.message)) << e.message;
    EXPECT_TRUE(e.fields.empty()) << e.message;
    seen.insert(e.message);
  }
  EXPECT_EQ(seen, allowed);
}

}  // namespace
}  // namespace vexo::engine::proxy::wg
