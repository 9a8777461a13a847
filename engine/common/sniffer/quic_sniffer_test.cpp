/*
 * Exercises QUIC sniffing at several depths: the key schedule against published secrets, whole
 * packets, the frame walk over plain bytes, and single integers. Packets come either from the
 * published client Initial or from seal_initial, which builds one from an InitialSpec. Results are
 * read back through crypto_prefix and, where a host name matters, parse_client_hello_sni. An
 * assembly keeps what earlier packets wrote, so the table tests make a new one for each case.
 */
#include "engine/common/sniffer/quic_sniffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/sniffer/quic_crypto.hpp"
#include "engine/common/sniffer/testdata/client_hello_builder.hpp"
#include "engine/common/sniffer/testdata/quic_initial_builder.hpp"
#include "engine/common/sniffer/testdata/rfc9001_client_initial.hpp"
#include "engine/common/sniffer/tls_sniffer.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::sniffer {
namespace {

using vexo::engine::test_support::hex;

using testdata::Bytes;
using testdata::crypto_frame;
using testdata::InitialSpec;
using testdata::seal_initial;

const ByteView kRfcInitial(testdata::kRfc9001ClientInitial);
const Bytes kRfcDcid = hex("8394c8f03e515708");

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Repeats the chain of client_initial_keys with the salts and labels written out, comparing the
// client secret before the three keys made from it.
TEST(QuicKeySchedule, PublishedInitialSecrets) {
  struct Case {
    const char* what;
    Bytes salt;
    std::string prefix;
    const char* client_secret;
    const char* key;
    const char* iv;
    const char* hp;
  };
  const Case cases[] = {
      {"version 1", hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a"), "quic ",
       "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea", "1f369613dd76d5467730efcbe3b1a22d",
       "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2"},
      {"version 2", hex("0dede3def700a6db819381be6e269dcbf9bd2ed9"), "quicv2 ",
       "14ec9d6eb9fd7af83bf5a668bc17a7e283766aade7ecd0891f70f9ff7f4bf47b", "8b1a0bc121284290a29e0971b5cd045d",
       "91f73e2351d8fa91660e909f", "45b95e15235d6f45a6b19cbcb0294ba9"},
  };
  for (const auto& c : cases) {
    const ByteView slices[] = {kRfcDcid};
    auto initial = hkdf_extract_sha256(c.salt, slices);
    ASSERT_TRUE(initial) << c.what;
    auto client = hkdf_expand_label(*initial, "client in", 32);
    ASSERT_TRUE(client) << c.what;
    EXPECT_EQ(*client, hex(c.client_secret)) << c.what;
    EXPECT_EQ(hkdf_expand_label(*client, c.prefix + "key", 16), hex(c.key)) << c.what;
    EXPECT_EQ(hkdf_expand_label(*client, c.prefix + "iv", 12), hex(c.iv)) << c.what;
    EXPECT_EQ(hkdf_expand_label(*client, c.prefix + "hp", 16), hex(c.hp)) << c.what;
  }
  // The version 1 initial secret itself, and the slices taken as one.
  const Bytes salt = hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
  // Splits the ID into 3 and 5 bytes with an empty slice between them: the digest must depend on
  // the joined bytes alone.
  const Bytes a(kRfcDcid.begin(), kRfcDcid.begin() + 3), b(kRfcDcid.begin() + 3, kRfcDcid.end());
  const ByteView split[] = {a, ByteView(), b};
  auto initial = hkdf_extract_sha256(salt, split);
  ASSERT_TRUE(initial);
  EXPECT_EQ(Bytes(initial->begin(), initial->end()),
            hex("7db5df06e7a69e432496adedb00851923595221596ae2ae9fb8115c1e9ed0a44"));
  EXPECT_FALSE(hkdf_expand_label(*initial, "client in", 33));
}

TEST(QuicSniffer, PublishedClientInitialGivesExampleCom) {
  ASSERT_EQ(kRfcInitial.size(), 1200u);
  EXPECT_TRUE(quic_is_initial_like(kRfcInitial));
  QuicCryptoAssembly assembly;
  add_quic_initial(assembly, kRfcInitial);
  ByteView prefix = crypto_prefix(assembly);
  // One CRYPTO frame of 241 bytes at offset 0: the whole ClientHello.
  ASSERT_EQ(prefix.size(), 241u);
  // Type 1 and a 24-bit length of 0xed = 237; with these 4 header bytes that makes the 241.
  EXPECT_EQ(Bytes(prefix.begin(), prefix.begin() + 4), hex("010000ed"));
  EXPECT_EQ(parse_client_hello_sni(prefix), SniffResult::found("example.com"));

  // Adding the same packet again changes nothing; a coalesced packet after
  // it is ignored.
  Bytes twice(kRfcInitial.begin(), kRfcInitial.end());
  twice.insert(twice.end(), kRfcInitial.begin(), kRfcInitial.end());
  QuicCryptoAssembly again;
  // The first call sees 2400 bytes and must stop at the end of the first packet; the second call
  // rewrites the same stream bytes.
  add_quic_initial(again, twice);
  add_quic_initial(again, kRfcInitial);
  EXPECT_EQ(again.data, assembly.data);
  EXPECT_EQ(again.presence, assembly.presence);
}

TEST(QuicSniffer, DamagedPublishedInitialLeavesTheAssemblyEmpty) {
  for (std::size_t n = 0; n < kRfcInitial.size(); ++n) {
    QuicCryptoAssembly assembly;
    // A cut either ends the header early or leaves the length field claiming more than remains, so
    // none reaches the frame walk.
    add_quic_initial(assembly, kRfcInitial.first(n));
    ASSERT_TRUE(assembly.data.empty() && assembly.presence.empty()) << "cut at " << n;
  }
  // Header bytes, the packet number, the sample, the payload and the tag.
  for (std::size_t at : {0u, 5u, 6u, 13u, 16u, 18u, 21u, 22u, 30u, 600u, 1183u, 1199u}) {
    Bytes damaged(kRfcInitial.begin(), kRfcInitial.end());
    // One flipped bit is enough: it either stops the header parsing or ends in a failed tag check,
    // since keys, nonce and authenticated data depend on the header.
    damaged[at] ^= 0x04;
    QuicCryptoAssembly assembly;
    add_quic_initial(assembly, damaged);
    EXPECT_TRUE(crypto_prefix(assembly).empty()) << "byte " << at;
  }
}

TEST(QuicSniffer, InitialLikeHeaders) {
  struct Case {
    Bytes bytes;
    bool want;
  };
  // The first byte's high digit c, d, e or f carries type 0, 1, 2 or 3. Both versions accept two
  // types, but version 2 has them one higher.
  const Case cases[] = {
      {hex("c000000001"), true},   // v1 Initial
      {hex("d000000001"), true},   // v1 0-RTT
      {hex("e000000001"), false},  // v1 Handshake
      {hex("f000000001"), false},  // v1 Retry
      {hex("c06b3343cf"), false},  // v2, type 00 (Retry there)
      {hex("d06b3343cf"), true},   // v2 Initial
      {hex("e06b3343cf"), true},   // v2 0-RTT
      {hex("f06b3343cf"), false},  // v2 Handshake
      {hex("4000000001"), false},  // short header
      {hex("c0ff00001d"), false},  // a draft version
      {hex("c0000000"), false},    // too short
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(quic_is_initial_like(c.bytes), c.want) << testing::PrintToString(c.bytes);
}

// A ClientHello of about `size` bytes for "q.example".
Bytes hello_of_size(std::size_t size) {
  // The empty extension 21 is already counted in base, so filling it with size - base.size() zeros
  // lands on `size`. A size below base.size() would wrap around.
  Bytes base = testdata::client_hello({testdata::sni_extension("q.example"), {21, {}}});
  return testdata::client_hello({testdata::sni_extension("q.example"), {21, Bytes(size - base.size(), 0)}});
}

TEST(QuicSniffer, VersionsAndPacketTypes) {
  Bytes hello = hello_of_size(300);
  // The two expectations are separate because the header check reads just type and version: 0-RTT
  // and overlong IDs pass it, yet add nothing to the assembly.
  struct Case {
    const char* what;
    InitialSpec spec;
    bool initial_like;
    bool read;
  };
  std::vector<Case> cases;
  InitialSpec v1;
  v1.payload = crypto_frame(0, hello);
  cases.push_back({"v1 Initial", v1, true, true});
  InitialSpec v2 = v1;
  v2.version = kQuicVersion2;
  cases.push_back({"v2 Initial", v2, true, true});
  InitialSpec v1_short_pn = v1;
  v1_short_pn.pn_length = 1;
  v1_short_pn.packet_number = 7;
  cases.push_back({"v1, 1-byte packet number", v1_short_pn, true, true});
  InitialSpec ids = v2;
  ids.dcid = Bytes(20, 0x5a);
  ids.scid = Bytes(20, 0xa5);
  // A token of 70 bytes needs a length of at least two bytes, as a one-byte integer stops at 63.
  ids.token = Bytes(70, 0x11);
  ids.packet_number = 0x01020304;
  cases.push_back({"v2, longest connection IDs and a token", ids, true, true});
  InitialSpec zero_rtt = v1;
  zero_rtt.type_bits = 1;
  cases.push_back({"v1 0-RTT", zero_rtt, true, false});
  InitialSpec v2_type0 = v2;
  v2_type0.type_bits = 0;
  cases.push_back({"v2 type 00", v2_type0, false, false});
  InitialSpec long_dcid = v1;
  long_dcid.dcid = Bytes(21, 1);
  cases.push_back({"destination ID of 21 bytes", long_dcid, true, false});
  InitialSpec long_scid = v1;
  long_scid.scid = Bytes(21, 1);
  cases.push_back({"source ID of 21 bytes", long_scid, true, false});

  for (const auto& c : cases) {
    Bytes packet = seal_initial(c.spec);
    // An empty packet would add nothing either, so without this a failed build could pass the rows
    // that expect no read.
    ASSERT_FALSE(packet.empty()) << c.what;
    EXPECT_EQ(quic_is_initial_like(packet), c.initial_like) << c.what;
    QuicCryptoAssembly assembly;
    add_quic_initial(assembly, packet);
    if (c.read) {
      EXPECT_EQ(parse_client_hello_sni(crypto_prefix(assembly)), SniffResult::found("q.example")) << c.what;
    } else {
      EXPECT_TRUE(assembly.data.empty()) << c.what;
    }
  }
}

TEST(QuicSniffer, CryptoFramesArrivingInReverseOrder) {
  Bytes hello = hello_of_size(1700);
  ByteView h(hello);
  InitialSpec second;
  second.packet_number = 1;
  second.payload = crypto_frame(1200, h.subspan(1200));
  InitialSpec first;
  first.payload = crypto_frame(0, h.first(1200));

  QuicCryptoAssembly assembly;
  // The 500 later bytes land at 1200 to 1699: the buffer already has its full size, but byte 0 is
  // missing, so the prefix is empty.
  add_quic_initial(assembly, seal_initial(second));
  EXPECT_TRUE(crypto_prefix(assembly).empty());
  EXPECT_EQ(assembly.data.size(), 1700u);
  EXPECT_EQ(parse_client_hello_sni(crypto_prefix(assembly)), SniffResult::need_more_data());
  add_quic_initial(assembly, seal_initial(first));
  EXPECT_EQ(crypto_prefix(assembly).size(), 1700u);
  EXPECT_EQ(parse_client_hello_sni(crypto_prefix(assembly)), SniffResult::found("q.example"));
}

TEST(QuicSniffer, FrameWalk) {
  const Bytes data = {'a', 'b', 'c', 'd'};
  // Largest 5, delay 0, one range, then first range 0, gap 1, length 2: three integers after the
  // count.
  const Bytes ack = hex(
      "02"
      "05"
      "00"
      "01"
      "00"
      "01"
      "02");  // 1 range after the first
  // With no ranges, four integers follow the count: the first range and the ECN counts 1, 2 and 3.
  const Bytes ack_ecn = hex(
      "03"
      "05"
      "00"
      "00"
      "00"
      "01"
      "02"
      "03");  // no ranges, 3 ECN counts
  struct Case {
    const char* what;
    Bytes plain;
    std::size_t prefix;
  };
  // The cut ACK claims 0x3f = 63 ranges, so the walk looks for 127 integers, eats the CRYPTO frame
  // behind it and runs out. The cut frame claims 2 bytes and has 1. In the gap row byte 4 never
  // arrives, so the prefix stays at 4 though the buffer holds 9.
  const Case cases[] = {
      {"padding, ping, ACK, ACK with ECN, then CRYPTO",
       concat({{0x00, 0x00, 0x01}, ack, ack_ecn, crypto_frame(0, data)}), 4},
      {"CRYPTO before an unknown frame is kept", concat({crypto_frame(0, data), {0x1c, 0x00, 0x00, 0x00}}), 4},
      {"CRYPTO after an unknown frame is not", concat({{0x1c, 0x00, 0x00, 0x00}, crypto_frame(0, data)}), 0},
      {"CRYPTO after a cut ACK is not", concat({{0x02, 0x05, 0x00, 0x3f}, crypto_frame(0, data)}), 0},
      {"frame cut short",
       concat({crypto_frame(0, data), hex("060402"
                                          "ab")}),
       4},
      {"later data overwrites", concat({crypto_frame(0, data), crypto_frame(2, Bytes{'X', 'Y', 'Z'})}), 5},
      {"gap", concat({crypto_frame(0, data), crypto_frame(5, data)}), 4},
      {"empty frame", crypto_frame(0, Bytes{}), 0},
  };
  for (const auto& c : cases) {
    QuicCryptoAssembly assembly;
    add_quic_crypto_frames(assembly, c.plain);
    EXPECT_EQ(crypto_prefix(assembly).size(), c.prefix) << c.what;
  }
  QuicCryptoAssembly overwritten;
  // Index 5 is the "later data overwrites" row, so a row added before it shifts the index. Its two
  // frames overlap at bytes 2 and 3.
  add_quic_crypto_frames(overwritten, cases[5].plain);
  EXPECT_EQ(Bytes(overwritten.data.begin(), overwritten.data.end()), (Bytes{'a', 'b', 'X', 'Y', 'Z'}));
}

TEST(QuicSniffer, CryptoStreamLimit) {
  QuicCryptoAssembly assembly;
  // Bytes 16000 to 16387 are kept, 388 of the 1000; the zeros filled in before them are not marked
  // present.
  add_quic_crypto_frames(assembly, crypto_frame(16000, Bytes(1000, 0x42)));
  ASSERT_EQ(assembly.data.size(), kQuicCryptoStreamLimit);
  ASSERT_EQ(assembly.presence.size(), kQuicCryptoStreamLimit);
  std::size_t present = 0;
  for (std::uint8_t p : assembly.presence) present += p;
  EXPECT_EQ(present, 388u);
  EXPECT_EQ(assembly.presence[15999], 0);
  EXPECT_EQ(assembly.presence[16000], 1);

  QuicCryptoAssembly far;
  // The limit itself is the first offset dropped; at 16387 exactly one byte still fits.
  add_quic_crypto_frames(far, crypto_frame(16388, Bytes(10, 1)));
  add_quic_crypto_frames(far, crypto_frame(1ull << 40, Bytes(10, 1)));
  EXPECT_TRUE(far.data.empty());
  add_quic_crypto_frames(far, crypto_frame(16387, Bytes(10, 1)));
  EXPECT_EQ(far.data.size(), kQuicCryptoStreamLimit);
}

TEST(QuicVarints, PublishedExamples) {
  struct Case {
    const char* bytes;
    std::uint64_t value;
    std::size_t length;
  };
  // 4025 and 25 both give 37: a value may be stored in more bytes than it needs.
  const Case cases[] = {
      {"c2197c5eff14e88c", 151288809941952652ull, 8},
      {"9d7f3e7d", 494878333, 4},
      {"7bbd", 15293, 2},
      {"4025", 37, 2},
      {"25", 37, 1},
  };
  for (const auto& c : cases) {
    Bytes b = hex(c.bytes);
    auto v = quic_read_varint(b);
    ASSERT_TRUE(v) << c.bytes;
    EXPECT_EQ(v->value, c.value) << c.bytes;
    EXPECT_EQ(v->length, c.length) << c.bytes;
    // One byte fewer must fail; for "25" that means empty input.
    EXPECT_FALSE(quic_read_varint(ByteView(b).first(b.size() - 1))) << c.bytes;
  }
  Bytes three = hex(
      "25"
      "7bbd"
      "9d7f3e7d");
  ByteCursor cursor(three);
  // The first two take 1 + 2 of the 7 bytes. One integer is left then, so asking for two more
  // fails.
  EXPECT_TRUE(quic_skip_varints(cursor, 2));
  EXPECT_EQ(cursor.remaining(), 4u);
  EXPECT_FALSE(quic_skip_varints(cursor, 2));
}

}  // namespace
}  // namespace vexo::engine::sniffer
