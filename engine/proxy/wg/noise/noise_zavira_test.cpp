/*
 * Drives pairs of NoiseZavira cores against each other with a clock moved by hand, so that
 * handshakes, data messages and their refusals run without a network. Most tests go through a
 * CorePair, whose sides 0 and 1 record what they sent, what they delivered and which errors they
 * met. Setting `drop_outgoing` holds a side's messages back, and the test then feeds the recorded
 * ones to `receive` in the order it wants. Where a result's bytes or the buffers themselves
 * matter, the cores are called directly. Padding and handshake variants are tables of cases run by
 * one parameterised test.
 */
#include "engine/proxy/wg/noise/noise_zavira.hpp"

#include <gtest/gtest.h>

#include "engine/proxy/wg/noise/noise_test_support.hpp"

namespace vexo::engine::proxy::wg::noise {
namespace {

using namespace testing;

struct HandshakeCase {
  const char* name;
  bool preshared;
  int initiator;
};

class WgHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(WgHandshake, CarriesPacketsBothWaysWithTheirSource) {
  PairOptions o;
  if (GetParam().preshared) o.preshared = private_key(9);
  CorePair pair(o);
  // The sides are 0 and 1, so 1 - i is the other one: a case started by side 1 has side 0 as its
  // responder.
  const int i = GetParam().initiator, r = 1 - i;

  // The first packet starts the handshake and waits for the session.
  Packet first = ipv4_packet(60, 7);
  EXPECT_EQ(pair.encapsulate(i, first).kind, ZaviraResultKind::SendToPeer);
  // The session already exists when `encapsulate` returns, because the pair carries the
  // initiation, the response and what follows between the two cores within that call.
  EXPECT_TRUE(pair.side[i].core->has_current_session());
  EXPECT_EQ(pair.side[i].core->queued_packets(), 0u);
  ASSERT_EQ(pair.side[r].inbox.size(), 1u);
  EXPECT_EQ(pair.side[r].inbox[0].kind, ZaviraResultKind::DeliverIPv4);
  EXPECT_EQ(pair.side[r].inbox[0].packet, first);
  // The second argument of `ipv4_packet` ends up as the last byte of the source address, so 7 here
  // proves that the address was read from the decrypted packet.
  EXPECT_EQ(pair.side[r].inbox[0].source.bytes[3], 7);
  EXPECT_TRUE(pair.side[r].core->has_current_session());
  EXPECT_EQ(pair.tags.count("Sending handshake_initiation"), 1u);
  // The initiator sends one keepalive on finishing the handshake, besides the queued packet. A
  // second one would mean that a side confirmed the session twice.
  EXPECT_EQ(pair.tags.count("Sending keepalive"), 1u);

  Packet back = ipv6_packet(100, 9);
  EXPECT_EQ(pair.encapsulate(r, back).kind, ZaviraResultKind::SendToPeer);
  ASSERT_EQ(pair.side[i].inbox.size(), 1u);
  EXPECT_EQ(pair.side[i].inbox[0].kind, ZaviraResultKind::DeliverIPv6);
  EXPECT_EQ(pair.side[i].inbox[0].packet, back);
  EXPECT_TRUE(pair.side[i].inbox[0].source.v6);
  EXPECT_EQ(pair.side[i].inbox[0].source.bytes[0], 0xfd);
  EXPECT_EQ(pair.side[i].inbox[0].source.bytes[15], 9);
  EXPECT_TRUE(pair.side[0].errors.empty());
  EXPECT_TRUE(pair.side[1].errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, WgHandshake,
                         ::testing::Values(HandshakeCase{"plain_a_starts", false, 0},
                                           HandshakeCase{"preshared_a_starts", true, 0},
                                           HandshakeCase{"plain_b_starts", false, 1},
                                           HandshakeCase{"preshared_b_starts", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// In IKpsk2 the preshared key is mixed in with the second message, so `b` cannot notice the
// mismatch and still answers the initiation. The mismatch shows when `a` opens the response: its
// keys differ, the tag fails and no session is made.
TEST(WgHandshake, MismatchedPresharedKeysNeverMakeASession) {
  Key a_key = private_key(1), b_key = private_key(2);
  auto clock = std::make_shared<FakeClock>();
  NoiseZavira a(a_key, x25519_public_key(b_key), private_key(8), {}, 1, {}, fake_environment(clock));
  NoiseZavira b(b_key, x25519_public_key(a_key), private_key(9), {}, 2, {}, fake_environment(clock));
  // With two buffers, an answer is not written over the message it answers.
  std::vector<std::uint8_t> buf(65535), buf2(65535);
  auto init = a.format_handshake_initiation(buf, false);
  auto resp = b.decapsulate(PeerAddress{}, init.bytes, buf2);
  ASSERT_EQ(resp.kind, ZaviraResultKind::SendToPeer);
  auto r = a.decapsulate(PeerAddress{}, resp.bytes, buf);
  EXPECT_EQ(r.kind, ZaviraResultKind::Failed);
  EXPECT_EQ(r.error, NoiseError::InvalidAeadTag);
  EXPECT_FALSE(a.has_current_session());
}

TEST(WgHandshake, AReplayedInitiationIsRefusedAndAnswersNothing) {
  CorePair pair;
  pair.side[0].drop_outgoing = true;
  pair.initiate(0, true);
  Packet older = pair.side[0].sent.back();
  pair.clock->monotonic += 1ms;
  // Without `force` an outstanding initiation is left alone and nothing is built, which is why
  // `sent` holds two messages below and not three.
  EXPECT_EQ(pair.initiate(0, false).kind, ZaviraResultKind::Done) << "one initiation is outstanding";
  pair.initiate(0, true);
  Packet newer = pair.side[0].sent.back();
  ASSERT_EQ(pair.side[0].sent.size(), 2u);

  // The newer initiation goes first and sets the greatest timestamp seen. Afterwards the newer one
  // is equal to it and the older one is below it, so the loop covers both ways of failing to be
  // strictly greater.
  EXPECT_EQ(pair.receive(1, newer).kind, ZaviraResultKind::SendToPeer);
  // Counted after the one legitimate answer, so an unchanged count at the end shows that neither
  // replay drew a response.
  std::size_t answers = pair.side[1].sent.size();
  for (const Packet& replay : {newer, older}) {
    ZaviraResult r = pair.receive(1, replay);
    EXPECT_EQ(r.kind, ZaviraResultKind::Failed);
    EXPECT_EQ(r.error, NoiseError::WrongTai64nTimestamp);
  }
  EXPECT_EQ(pair.side[1].sent.size(), answers);
}

// The core remembers two outstanding initiations, the current and the previous one. The third
// initiation pushes out the first, so response 0 matches nothing, while responses 1 and 2 still
// complete a handshake.
TEST(WgHandshake, AResponseToTheThirdLastInitiationIsUnexpected) {
  CorePair pair;
  pair.side[0].drop_outgoing = pair.side[1].drop_outgoing = true;
  for (int i = 0; i < 3; ++i) {
    // The responder takes an initiation only if its timestamp is greater than the last, so time
    // has to move before each one or the later ones would go unanswered.
    pair.clock->monotonic += 1ms;
    pair.initiate(0, true);
    pair.receive(1, pair.side[0].sent.back());
  }
  ASSERT_EQ(pair.side[1].sent.size(), 3u);
  const auto responses = pair.side[1].sent;
  ZaviraResult first = pair.receive(0, responses[0]);
  EXPECT_EQ(first.kind, ZaviraResultKind::Failed);
  EXPECT_EQ(first.error, NoiseError::UnexpectedPacket);
  EXPECT_EQ(pair.receive(0, responses[1]).kind, ZaviraResultKind::SendToPeer);
  EXPECT_EQ(pair.receive(0, responses[2]).kind, ZaviraResultKind::SendToPeer);
  EXPECT_EQ(pair.receive(0, responses[2]).error, NoiseError::UnexpectedPacket) << "each is taken once";
}

TEST(WgHandshake, LocalIndicesWrapInTheLowByteOnly) {
  CorePair pair;
  pair.side[0].drop_outgoing = true;
  // 300 is more than the 256 values of the low byte, so the index must wrap. A carry into the
  // upper 24 bits would break the check on the base 0x0a0b0c.
  for (int i = 0; i < 300; ++i) pair.initiate(0, true);
  auto index_of = [](const Packet& m) {
    // The sender's index is little-endian in bytes 4 to 7. The last byte is widened before the
    // shift because a promoted int would be shifted into its sign bit.
    return std::uint32_t{m[4]} | m[5] << 8 | m[6] << 16 | std::uint32_t{m[7]} << 24;
  };
  for (const Packet& m : pair.side[0].sent) EXPECT_EQ(index_of(m) >> 8, 0x0a0b0cu);
  // Messages 0 and 256 are a full turn of the low byte apart and so share an index, while
  // neighbours differ.
  EXPECT_EQ(index_of(pair.side[0].sent[0]), index_of(pair.side[0].sent[256]));
  EXPECT_NE(index_of(pair.side[0].sent[0]), index_of(pair.side[0].sent[1]));
}

// The type is the whole 32-bit little-endian word, so 1,0,0,1 is 0x01000001 and not an initiation.
// Size is judged before the MAC: 149 bytes give InvalidPacket, while 148 bytes with a zeroed MAC1
// get as far as InvalidMac. A data message needs at least 32 bytes, the 16-byte header and a
// 16-byte tag.
TEST(WgMessages, ClassifiesByTheWholeTypeAndTheExactSize) {
  struct Case {
    const char* name;
    Packet datagram;
    NoiseError error;
  };
  auto typed = [](std::size_t size, std::vector<std::uint8_t> head) {
    Packet p(size, 0);
    std::copy(head.begin(), head.end(), p.begin());
    return p;
  };
  const Case cases[] = {
      {"type bytes 1,0,0,1", typed(148, {1, 0, 0, 1}), NoiseError::InvalidPacket},
      {"initiation of 149 bytes", typed(149, {1}), NoiseError::InvalidPacket},
      {"response of 93 bytes", typed(93, {2}), NoiseError::InvalidPacket},
      {"cookie reply of 63 bytes", typed(63, {3}), NoiseError::InvalidPacket},
      {"data of 31 bytes", typed(31, {4}), NoiseError::InvalidPacket},
      {"type 5", typed(64, {5}), NoiseError::InvalidPacket},
      {"three bytes", typed(3, {1}), NoiseError::InvalidPacket},
      {"initiation without MAC1", typed(148, {1}), NoiseError::InvalidMac},
      {"response without MAC1", typed(92, {2}), NoiseError::InvalidMac},
      {"cookie reply never asked for", typed(64, {3}), NoiseError::UnexpectedPacket},
      {"data for no session", typed(32, {4}), NoiseError::NoCurrentSession},
  };
  CorePair pair;
  for (const Case& c : cases) {
    ZaviraResult r = pair.receive(1, c.datagram);
    EXPECT_EQ(r.kind, ZaviraResultKind::Failed) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
}

TEST(WgData, AReplayedDataMessageIsADuplicate) {
  CorePair pair;
  pair.encapsulate(0, ipv4_packet(40, 1));
  ASSERT_EQ(pair.side[1].inbox.size(), 1u);
  // The last message side 0 sent is the data message, after the handshake and the keepalive. It
  // still decrypts, so the refusal comes from its counter, which was already used.
  ZaviraResult again = pair.receive(1, pair.side[0].sent.back());
  EXPECT_EQ(again.kind, ZaviraResultKind::Failed);
  EXPECT_EQ(again.error, NoiseError::DuplicateCounter);
  EXPECT_EQ(pair.side[1].inbox.size(), 1u);
}

// `size` is the length of the inner packet, and both padding bounds are inclusive; equal bounds
// demand an exact amount.
struct PaddingCase {
  const char* name;
  std::optional<NoiseZaviraOptions> options;
  std::size_t size;
  std::size_t min_padding, max_padding;
};

class WgPadding : public ::testing::TestWithParam<PaddingCase> {};

TEST_P(WgPadding, PadsBySizeAndDeliversWithoutThePadding) {
  const PaddingCase& c = GetParam();
  CorePair pair(PairOptions{.a_options = c.options});
  pair.handshake(0);
  ASSERT_TRUE(pair.b().has_current_session());
  EXPECT_TRUE(pair.side[1].errors.empty()) << "the (padded) keepalive decrypts to Done";

  Packet packet = ipv4_packet(c.size, 3);
  ASSERT_EQ(pair.encapsulate(0, packet).kind, ZaviraResultKind::SendToPeer);
  // What remains after the 16-byte header, the 16-byte tag and the packet is padding. For 60 bytes
  // padded to 64 the message has 96 bytes, and 96 - 32 - 60 = 4.
  const std::size_t padding = pair.side[0].sent.back().size() - kMinDataSize - c.size;
  EXPECT_GE(padding, c.min_padding);
  EXPECT_LE(padding, c.max_padding);
  ASSERT_EQ(pair.side[1].inbox.size(), 1u);
  EXPECT_EQ(pair.side[1].inbox[0].packet, packet);
}

// Plain padding rounds up to 16 bytes, beyond the MTU by the remainder: 1430 mod 1420 = 10, which
// needs 6 to reach 16. Random trailers keep the total below 500: a packet of 466 plus 32 makes 498
// and leaves room for 0 or 1 byte, while 467 leaves none. `s4` counts towards that total, as 368 +
// 32 + 100 = 500.
INSTANTIATE_TEST_SUITE_P(
    Cases, WgPadding,
    ::testing::Values(PaddingCase{"no_options", std::nullopt, 60, 0, 0},
                      PaddingCase{"mtu_1420_small", NoiseZaviraOptions{}, 60, 4, 4},
                      PaddingCase{"mtu_1420_beyond", NoiseZaviraOptions{}, 1430, 6, 6},
                      PaddingCase{"mtu_0", with([](auto& o) { o.mtu = 0; }), 61, 3, 3},
                      PaddingCase{"trailers_total_500", with([](auto& o) { o.random_trailers = true; }), 468, 0, 0},
                      PaddingCase{"trailers_total_499", with([](auto& o) { o.random_trailers = true; }), 467, 0, 0},
                      PaddingCase{"trailers_total_498", with([](auto& o) { o.random_trailers = true; }), 466, 0, 1},
                      PaddingCase{"trailers_count_s4", with([](auto& o) { o.random_trailers = true, o.s4 = 100; }), 368,
                                  0, 0},
                      PaddingCase{"content_small", with([](auto& o) {
                                    // 60 + 32 = 92 is far from 500, so the drawn amount is used in
                                    // full.
                                    o.content_padding = TimerRange{10, 20};
                                  }),
                                  60, 10, 20},
                      PaddingCase{"content_up_to_500", with([](auto& o) {
                                    // 460 + 32 = 492 leaves 8 bytes up to 500, less than the
                                    // smallest draw of 10, so the padding is cut to exactly 8.
                                    o.content_padding = TimerRange{10, 20};
                                  }),
                                  460, 8, 8},
                      PaddingCase{"content_over_499", with([](auto& o) {
                                    // 470 + 32 = 502 is already past 500, so no padding is added.
                                    o.content_padding = TimerRange{10, 20};
                                  }),
                                  470, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A padded keepalive is not empty once decrypted. The receiver must take the zeros for a keepalive
// and not for an IP packet of version 0, so both its inbox and its errors stay empty.
TEST(WgPadding, AContentPaddedKeepaliveCarriesOnlyZeros) {
  CorePair pair(PairOptions{.a_options = with([](auto& o) { o.content_padding = TimerRange{10, 20}; })});
  pair.handshake(0);
  ASSERT_EQ(pair.side[0].sent.size(), 2u);
  const std::size_t keepalive = pair.side[0].sent[1].size();
  EXPECT_GE(keepalive, kMinDataSize + 10);
  EXPECT_LE(keepalive, kMinDataSize + 20);
  EXPECT_TRUE(pair.side[1].errors.empty());
  EXPECT_TRUE(pair.side[1].inbox.empty());
}

TEST(WgData, ChecksTheInnerPacketItCarries) {
  struct Case {
    const char* name;
    Packet packet;
    std::optional<std::size_t> delivered;  // none: InvalidPacket
  };
  Packet v6_short = ipv6_packet(60, 1);
  // Byte 5 is the low byte of the IPv6 payload length, which excludes the 40-byte header: 40 + 30
  // = 70, but 60 bytes are carried.
  v6_short[5] = 30;  // claims 70 bytes
  Packet v5 = ipv4_packet(40, 1);
  v5[0] = 0x55;
  const Case cases[] = {
      {"v4 longer than carried", ipv4_packet(40, 1, 60), std::nullopt},
      {"v4 with trailing bytes", ipv4_packet(60, 1, 40), 40},
      {"v4 shorter than a header", ipv4_packet(19, 1), std::nullopt},
      {"v6 longer than carried", v6_short, std::nullopt},
      {"v6 exact", ipv6_packet(60, 1), 60},
      {"version 5", v5, std::nullopt},
  };
  CorePair pair;
  pair.handshake(0);
  for (const Case& c : cases) {
    pair.side[1].inbox.clear();
    ZaviraResult r = pair.encapsulate(0, c.packet);
    // The sender does not judge the packet: even the malformed ones are encrypted and sent, and
    // the receiver refuses them after decryption.
    ASSERT_EQ(r.kind, ZaviraResultKind::SendToPeer) << c.name;
    if (c.delivered) {
      ASSERT_EQ(pair.side[1].inbox.size(), 1u) << c.name;
      EXPECT_EQ(pair.side[1].inbox[0].packet, Packet(c.packet.begin(), c.packet.begin() + *c.delivered)) << c.name;
    } else {
      EXPECT_TRUE(pair.side[1].inbox.empty()) << c.name;
      ASSERT_FALSE(pair.side[1].errors.empty()) << c.name;
      EXPECT_EQ(pair.side[1].errors.back(), NoiseError::InvalidPacket) << c.name;
    }
  }
}

TEST(WgData, QueuesUpTo256PacketsUntilTheSessionExists) {
  CorePair pair;
  pair.side[0].drop_outgoing = true;
  for (int i = 0; i < 257; ++i) {
    ZaviraResult r = pair.encapsulate(0, ipv4_packet(40 + i % 7, static_cast<std::uint8_t>(i)));
    // The first packet yields the initiation; the later ones find a handshake in progress and are
    // just queued. The 257th also returns Done although the queue is full.
    EXPECT_EQ(r.kind, i == 0 ? ZaviraResultKind::SendToPeer : ZaviraResultKind::Done);
  }
  EXPECT_EQ(pair.a().queued_packets(), kMaxQueuedPackets);
  ASSERT_EQ(pair.side[0].sent.size(), 1u);

  pair.side[0].drop_outgoing = false;
  pair.receive(1, pair.side[0].sent[0]);  // the initiation; its answer drains the queue
  EXPECT_EQ(pair.a().queued_packets(), 0u);
  ASSERT_EQ(pair.side[1].inbox.size(), 256u);
  // The bytes run from 0 to 255, so the packet that did not fit is the newest. Had the oldest been
  // dropped, the sequence would begin with 1.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(pair.side[1].inbox[i].source.bytes[3], i) << "in order";
}

TEST(WgData, EncryptsAndDecryptsInTheCallersBuffer) {
  CorePair pair;
  pair.handshake(0);
  const Packet packet = ipv6_packet(80, 4);
  std::vector<std::uint8_t> buf(65535);
  std::copy(packet.begin(), packet.end(), buf.begin() + kDataHeaderSize);
  // The packet already lies where the ciphertext goes, 16 bytes into the destination, so the
  // header fits in front of it. Source and destination overlap on purpose.
  ZaviraResult sealed = pair.a().encapsulate(std::span(buf).subspan(kDataHeaderSize, packet.size()), buf);
  ASSERT_EQ(sealed.kind, ZaviraResultKind::SendToPeer);
  ASSERT_EQ(sealed.bytes.data(), buf.data());
  // Opened in the buffer it was sealed in; the result is a view into memory that the next call may
  // overwrite.
  ZaviraResult opened = pair.b().decapsulate(pair.side[0].address, sealed.bytes, buf);
  ASSERT_EQ(opened.kind, ZaviraResultKind::DeliverIPv6);
  EXPECT_EQ(Packet(opened.bytes.begin(), opened.bytes.end()), packet);
}

}  // namespace
}  // namespace vexo::engine::proxy::wg::noise
