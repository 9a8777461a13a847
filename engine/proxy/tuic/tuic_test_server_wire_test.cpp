// The test server's own wire code and the outbound's codec, written apart,
// agree: the same bytes for every command, and each side takes the other's
// fragments back into the packet.

#include <gtest/gtest.h>

#include "engine/proxy/tuic/codec/tuic_codec.hpp"
#include "engine/proxy/tuic/tuic_test_server_test_support.hpp"

namespace vexo::engine::proxy::tuic::test_server {
namespace {

codec::Address to_codec(const WireAddress& a) {
  switch (a.kind) {
    case WireAddress::Kind::None:
      return {};
    case WireAddress::Kind::Domain:
      return *codec::Address::domain(a.domain, a.port);
    case WireAddress::Kind::Ip:
      return codec::Address(session::SocketAddr{a.ip, a.port});
  }
  return {};
}

// One Packet datagram as the server's reader takes it.
std::optional<WirePacket> read_packet(const Bytes& datagram) {
  asio::io_context io;
  std::optional<WirePacket> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        MemoryStream memory(datagram);
        StreamReader reader(memory);
        auto head = co_await reader.exact(2);
        if (head && (*head)[1] == static_cast<std::uint8_t>(Command::Packet)) out = co_await reader.packet_body();
      },
      asio::detached);
  io.run();
  return out;
}

const WireAddress kAddresses[] = {
    WireAddress::none(),
    WireAddress::of_domain("example.test", 443),
    {WireAddress::Kind::Ip, {}, asio::ip::make_address("192.0.2.7"), 53},
    {WireAddress::Kind::Ip, {}, asio::ip::make_address("2001:db8::1"), 8443},
};

TEST(TuicTestServerWire, EveryCommandIsTheCodecsBytes) {
  for (const auto& a : kAddresses) {
    SCOPED_TRACE(a.text());
    EXPECT_EQ(a.text(), codec::to_string(to_codec(a)));
    EXPECT_EQ(encode_connect(a), codec::encode_connect(to_codec(a)));
    const Bytes payload{9, 8, 7, 6, 5};
    EXPECT_EQ(encode_packet({0x0102, 0xfffe, 3, 2, a, payload}),
              *codec::encode_packet(0x0102, 0xfffe, 3, 2, to_codec(a), payload));
  }
  EXPECT_EQ(encode_dissociate(0xabcd), codec::encode_dissociate(0xabcd));
  EXPECT_EQ(encode_heartbeat(), codec::encode_heartbeat());
  std::array<std::uint8_t, 32> token{};
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xa0 + i);
  EXPECT_EQ(encode_authenticate(kTestUuid, token), codec::encode_authenticate(encoding::Uuid{kTestUuid}, token));
  EXPECT_EQ(encoding::Uuid{kTestUuid}.to_string(), kTestUuidText);
}

TEST(TuicTestServerWire, EachSideReassemblesTheOthersFragments) {
  struct Case {
    std::size_t size;
    std::size_t largest;
  };
  const Case cases[] = {{0, 1200}, {100, 1200}, {1183, 1200}, {1184, 1200}, {3000, 1200}, {700, 60}};
  const WireAddress to{WireAddress::Kind::Ip, {}, asio::ip::make_address("127.0.0.1"), 5353};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes in datagrams of {}", c.size, c.largest));
    Bytes payload(c.size);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);

    // The server's fragments into the codec's reassembly.
    codec::Reassembly reassembly;
    std::optional<codec::ReassembledPacket> whole;
    const auto ours = fragment_packet(4, 77, to, payload, c.largest);
    for (const auto& f : ours) {
      EXPECT_LE(f.size(), c.largest);
      auto decoded = codec::decode_datagram(f);
      ASSERT_TRUE(decoded) << decoded.error().message;
      auto got = reassembly.accept(std::get<codec::Packet>(decoded->command), decoded->payload,
                                   codec::Reassembly::Clock::now());
      ASSERT_TRUE(got) << got.error().message;
      if (*got) whole = std::move(**got);
    }
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->payload, payload);
    EXPECT_EQ(codec::to_string(whole->address), to.text());

    // The codec's fragments as the server reads them (the cut is the
    // codec's own).
    auto theirs = codec::fragment_packet(4, 77, to_codec(to), payload, c.largest);
    ASSERT_TRUE(theirs) << theirs.error().message;
    Bytes joined;
    for (std::size_t i = 0; i < theirs->size(); ++i) {
      const auto p = read_packet((*theirs)[i]);
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->assoc, 4);
      EXPECT_EQ(p->packet, 77);
      EXPECT_EQ(p->total, theirs->size());
      EXPECT_EQ(p->fragment, i);
      EXPECT_EQ(p->address.text(), i == 0 ? to.text() : "none");
      joined.insert(joined.end(), p->payload.begin(), p->payload.end());
    }
    EXPECT_EQ(joined, payload);
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::tuic::test_server
