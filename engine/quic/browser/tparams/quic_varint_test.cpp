#include "engine/quic/browser/tparams/quic_varint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>

namespace vexo::engine::quic::browser::tparams {
namespace {

TEST(QuicVarint, WritesTheShortestForm) {
  struct Case {
    std::uint64_t value;
    Bytes wire;
  };
  const Case cases[] = {
      {0, {0x00}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {0x3fffffff, {0xbf, 0xff, 0xff, 0xff}},
      {0x40000000, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {kMaxQuicVarint, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    Bytes out{0xee};
    ASSERT_TRUE(write_quic_varint(out, c.value)) << c.value;
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.wire) << c.value;
    EXPECT_EQ(quic_varint_size(c.value), c.wire.size());
    std::span<const std::uint8_t> in(c.wire);
    EXPECT_EQ(read_quic_varint(in), c.value);
    EXPECT_TRUE(in.empty());
  }
  Bytes out;
  EXPECT_FALSE(write_quic_varint(out, kMaxQuicVarint + 1));
  EXPECT_TRUE(out.empty());
}

TEST(QuicVarint, ShortSliceGivesNothingAndStays) {
  const Bytes cases[] = {{}, {0x80}, {0x40}, {0xc0, 1, 2, 3, 4, 5, 6}};
  for (const auto& bytes : cases) {
    std::span<const std::uint8_t> in(bytes);
    EXPECT_EQ(read_quic_varint(in), std::nullopt);
    EXPECT_EQ(in.data(), bytes.data());
    EXPECT_EQ(in.size(), bytes.size());
  }
  // A non-shortest form is still a valid encoding, and the rest stays.
  const Bytes padded{0x40, 0x05, 0x99};
  std::span<const std::uint8_t> in(padded);
  EXPECT_EQ(read_quic_varint(in), 5u);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0], 0x99);
}

TEST(TransportParameters, RoundTripAndTruncation) {
  const TransportParameters params{{0x01, {0x80, 0x00, 0x75, 0x30}}, {0x0f, {}}, {0x3128, {'O', 'R', 'I', 'G'}}};
  const Bytes wire = encode_transport_parameters(params);
  EXPECT_EQ(wire, (Bytes{0x01, 0x04, 0x80, 0x00, 0x75, 0x30, 0x0f, 0x00, 0x71, 0x28, 0x04, 'O', 'R', 'I', 'G'}));
  EXPECT_EQ(parse_transport_parameters(wire), params);
  EXPECT_EQ(parse_transport_parameters({}), TransportParameters{});
  // Every cut inside an entry is refused, not read as a shorter list.
  for (const std::size_t cut : {1, 2, 5, 7, 9, 10, 14}) {
    EXPECT_EQ(parse_transport_parameters(std::span(wire).first(cut)), std::nullopt) << cut;
  }
}

TEST(TransportParameters, AddKeepsAnExistingValue) {
  TransportParameters params{{0x20, {0x01}}};
  EXPECT_FALSE(add_transport_parameter(params, 0x20, {0x02}));
  EXPECT_TRUE(add_transport_parameter(params, 0x21, {0x03}));
  EXPECT_EQ(params, (TransportParameters{{0x20, {0x01}}, {0x21, {0x03}}}));
}

// Plays back the given bytes, then zeros.
struct ScriptedRandom {
  std::deque<std::uint8_t> bytes;
  void operator()(std::span<std::uint8_t> out) {
    for (auto& b : out) {
      b = bytes.empty() ? 0 : bytes.front();
      if (!bytes.empty()) bytes.pop_front();
    }
  }
};

Bytes version_info(const TransportParameters& params) {
  auto it = std::find_if(params.begin(), params.end(), [](const auto& p) { return p.id == kVersionInformation; });
  return it == params.end() ? Bytes{} : it->value;
}

const TransportParameters kNgtcp2Like{
    {0x04, {0x80, 0x10, 0x00, 0x00}}, {0x05, {0x80, 0x04, 0x00, 0x00}}, {0x08, {0x40, 0x64}},
    {0x01, {0x80, 0x00, 0x75, 0x30}}, {0x20, {0x80, 0x00, 0xff, 0xff}}, {0x0f, {0x11, 0x22}}};

TEST(RewriteTransportParameters, ChromeShapeWithScriptedRandom) {
  // GREASE draw, the order coin, then the shuffle's draws.
  ScriptedRandom first{{0x12, 0x34, 0x56, 0x78, 0x00}};
  ScriptedRandom second{{0xff, 0xff, 0xff, 0xff, 0x01, 0, 0, 0, 3, 0, 0, 0, 1}};
  const auto a = rewrite_transport_parameters(kNgtcp2Like, std::ref(first));
  const auto b = rewrite_transport_parameters(kNgtcp2Like, std::ref(second));

  EXPECT_EQ(version_info(a), (Bytes{0, 0, 0, 1, 0, 0, 0, 1, 0x1a, 0x3a, 0x5a, 0x7a}));
  EXPECT_EQ(version_info(b), (Bytes{0, 0, 0, 1, 0xfa, 0xfa, 0xfa, 0xfa, 0, 0, 0, 1}));
  EXPECT_NE(a, b);  // another order

  for (const auto* r : {&a, &b}) {
    ASSERT_EQ(r->size(), kNgtcp2Like.size() + 2);
    std::set<std::uint64_t> ids;
    for (const auto& p : *r) ids.insert(p.id);
    EXPECT_EQ(ids.size(), r->size());
    auto dgram = std::find_if(r->begin(), r->end(), [](const auto& p) { return p.id == kMaxDatagramFrameSize; });
    ASSERT_NE(dgram, r->end());
    EXPECT_EQ(dgram->value, (Bytes{0x80, 0x01, 0x00, 0x00}));
    auto orig = std::find_if(r->begin(), r->end(), [](const auto& p) { return p.id == kGoogleConnectionOptions; });
    ASSERT_NE(orig, r->end());
    EXPECT_EQ(orig->value, (Bytes{'O', 'R', 'I', 'G'}));
  }
}

TEST(RewriteTransportParameters, RealRandomness) {
  const auto random = system_random_source();
  std::set<std::vector<std::uint64_t>> orders;
  std::set<bool> grease_first;
  for (int i = 0; i < 64; ++i) {
    const auto r = rewrite_transport_parameters(kNgtcp2Like, random);
    std::vector<std::uint64_t> order;
    for (const auto& p : r) order.push_back(p.id);
    orders.insert(order);
    const Bytes info = version_info(r);
    ASSERT_EQ(info.size(), 12u);
    const bool first = info[4] != 0;
    grease_first.insert(first);
    for (std::size_t k = first ? 4 : 8; k < (first ? 8u : 12u); ++k) EXPECT_EQ(info[k] & 0x0f, 0x0a);
  }
  // 64 draws of 8! orders and a coin: chance alone cannot fail this.
  EXPECT_GT(orders.size(), 32u);
  EXPECT_EQ(grease_first.size(), 2u);
}

TEST(RewriteTransportParameters, NoDatagramParameterAddedAndOwnVersionInfoReplaced) {
  const TransportParameters without{{0x04, {0x01}}, {0x11, {0, 0, 0, 1, 0, 0, 0, 1}}};
  ScriptedRandom random{{0x00, 0x00, 0x00, 0x00, 0x01}};
  const auto r = rewrite_transport_parameters(without, std::ref(random));
  EXPECT_EQ(r.size(), 3u);
  EXPECT_TRUE(std::none_of(r.begin(), r.end(), [](const auto& p) { return p.id == kMaxDatagramFrameSize; }));
  EXPECT_EQ(std::count_if(r.begin(), r.end(), [](const auto& p) { return p.id == kVersionInformation; }), 1);
  EXPECT_EQ(version_info(r), (Bytes{0, 0, 0, 1, 0x0a, 0x0a, 0x0a, 0x0a, 0, 0, 0, 1}));
  // A draft connection names its own version as the chosen one.
  const auto draft = rewrite_transport_parameters({}, system_random_source(), 0xff00001d);
  const Bytes info = version_info(draft);
  ASSERT_EQ(info.size(), 12u);
  EXPECT_EQ(Bytes(info.begin(), info.begin() + 4), (Bytes{0xff, 0, 0, 0x1d}));
}

}  // namespace
}  // namespace vexo::engine::quic::browser::tparams
