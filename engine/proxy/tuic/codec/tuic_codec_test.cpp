#include "engine/proxy/tuic/codec/tuic_codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "base/encoding/hex.hpp"

namespace vexo::engine::proxy::tuic::codec {
namespace {

using Clock = Reassembly::Clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

std::string hex(std::span<const std::uint8_t> bytes) { return encoding::hex_encode(bytes); }

Bytes unhex(std::string text) {
  std::erase(text, ' ');
  auto bytes = encoding::hex_decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(Bytes{});
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

SocketAddr sock(std::string_view ip, std::uint16_t port) { return SocketAddr{boost::asio::ip::make_address(ip), port}; }

Address domain(std::string name, std::uint16_t port) { return *Address::domain(std::move(name), port); }

encoding::Uuid test_uuid() {
  encoding::Uuid uuid;
  for (std::size_t i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(i * 0x11);
  return uuid;
}

std::array<std::uint8_t, 32> test_token() {
  std::array<std::uint8_t, 32> token{};
  std::iota(token.begin(), token.end(), std::uint8_t{0});
  return token;
}

Bytes packet_bytes(std::uint16_t assoc, std::uint16_t pkt, std::uint8_t total, std::uint8_t id, const Address& address,
                   std::string_view payload) {
  return encode_packet(assoc, pkt, total, id, address, bytes_of(payload)).value();
}

// ---------------------------------------------------------------- known bytes

struct KnownCase {
  const char* what;
  Bytes encoded;
  const char* expected;
};

TEST(TuicCodec, KnownEncodings) {
  const KnownCase cases[] = {
      {"heartbeat", encode_heartbeat(), "0504"},
      {"dissociate", encode_dissociate(0x1234), "0503 1234"},
      {"authenticate", encode_authenticate(test_uuid(), test_token()),
       "0500 00112233445566778899aabbccddeeff"
       " 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      {"connect domain", encode_connect(domain("example.com", 443)), "0501 00 0b 6578616d706c652e636f6d 01bb"},
      {"connect ipv4", encode_connect(sock("10.0.0.1", 80)), "0501 01 0a000001 0050"},
      {"connect ipv6", encode_connect(sock("2001:db8::1", 53)), "0501 02 20010db8000000000000000000000001 0035"},
      {"connect none", encode_connect(Address{}), "0501 ff"},
      {"packet first", packet_bytes(1, 2, 3, 0, sock("1.2.3.4", 53), "hi"),
       "0502 0001 0002 03 00 0002 01 01020304 0035 6869"},
      {"packet later", packet_bytes(0xfffe, 0xabcd, 3, 2, Address{}, "hi"), "0502 fffe abcd 03 02 0002 ff 6869"},
      {"packet empty", packet_bytes(0, 0, 1, 0, domain("a", 1), ""), "0502 0000 0000 01 00 0000 00 01 61 0001"},
  };
  for (const auto& c : cases) {
    Bytes want = unhex(c.expected);
    EXPECT_EQ(hex(c.encoded), hex(want)) << c.what;
  }
}

TEST(TuicCodec, HeaderSizesMatchTheEncoding) {
  const Command commands[] = {
      Authenticate{test_uuid(), test_token()},
      Connect{domain("example.com", 443)},
      Connect{sock("::1", 1)},
      Packet{1, 2, 3, 1, 40, Address{}},
      Packet{1, 2, 3, 0, 40, sock("1.2.3.4", 5)},
      Dissociate{7},
      Heartbeat{},
  };
  for (const auto& command : commands) {
    Bytes out{0xaa};  // appends
    encode_header(out, command);
    EXPECT_EQ(out.size(), 1 + header_size(command)) << command_name(command_type(command));
    EXPECT_EQ(out[0], 0xaa);
  }
  EXPECT_EQ(Address{}.encoded_size(), 1u);
  EXPECT_EQ(domain("example.com", 1).encoded_size(), 15u);
  EXPECT_EQ(Address{sock("1.2.3.4", 1)}.encoded_size(), 7u);
  EXPECT_EQ(Address{sock("::1", 1)}.encoded_size(), 19u);
}

TEST(TuicCodec, CommandNames) {
  EXPECT_EQ(command_name(CommandType::Authenticate), "authenticate");
  EXPECT_EQ(command_name(CommandType::Connect), "connect");
  EXPECT_EQ(command_name(CommandType::Packet), "packet");
  EXPECT_EQ(command_name(CommandType::Dissociate), "dissociate");
  EXPECT_EQ(command_name(CommandType::Heartbeat), "heartbeat");
}

// ---------------------------------------------------------------- round trips

struct RoundTrip {
  Command command;
  Bytes payload;
};

std::vector<RoundTrip> round_trips() {
  return {
      {Authenticate{test_uuid(), test_token()}, {}},
      {Connect{domain("example.com", 443)}, {}},
      {Connect{domain("bücher.example", 8080)}, {}},
      {Connect{domain(std::string(255, 'x'), 65535)}, {}},
      {Connect{sock("10.0.0.1", 80)}, {}},
      {Connect{sock("2001:db8::1", 53)}, {}},
      {Connect{sock("::ffff:1.2.3.4", 53)}, {}},  // an IPv6 address stays IPv6
      {Packet{0, 0, 1, 0, 3, sock("1.2.3.4", 53)}, bytes_of("abc")},
      {Packet{65535, 65535, 255, 254, 0, Address{}}, {}},
      {Packet{9, 10, 2, 0, 5, domain("dns.example", 853)}, bytes_of("hello")},
      {Packet{9, 10, 2, 1, 1, Address{}}, bytes_of("!")},
      {Dissociate{0}, {}},
      {Dissociate{0xbeef}, {}},
      {Heartbeat{}, {}},
  };
}

Bytes encode_with_payload(const RoundTrip& rt) {
  Bytes out;
  encode_header(out, rt.command);
  out.insert(out.end(), rt.payload.begin(), rt.payload.end());
  return out;
}

TEST(TuicCodec, DatagramRoundTrips) {
  for (const auto& rt : round_trips()) {
    const Bytes wire = encode_with_payload(rt);
    auto decoded = decode_datagram(wire);
    ASSERT_TRUE(decoded.has_value()) << hex(wire) << ": " << decoded.error().message;
    EXPECT_EQ(decoded->command, rt.command) << hex(wire);
    EXPECT_EQ(Bytes(decoded->payload.begin(), decoded->payload.end()), rt.payload);
  }
}

TEST(TuicCodec, StreamRoundTripsByteByByte) {
  // All commands on one stream, fed a byte at a time.
  CommandReader reader;
  std::vector<CommandReader::Frame> frames;
  for (const auto& rt : round_trips()) {
    for (std::uint8_t b : encode_with_payload(rt)) {
      reader.append(std::span(&b, 1));
      auto frame = reader.next();
      ASSERT_TRUE(frame.has_value()) << frame.error().message;
      if (*frame) frames.push_back(std::move(**frame));
    }
  }
  const auto expected = round_trips();
  ASSERT_EQ(frames.size(), expected.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].command, expected[i].command) << i;
    EXPECT_EQ(frames[i].payload, expected[i].payload) << i;
  }
  EXPECT_TRUE(reader.finish().has_value());
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(TuicCodec, ConnectLeavesTheRelayedBytes) {
  Bytes wire = encode_connect(domain("example.com", 443));
  const Bytes data = bytes_of("GET / HTTP/1.1\r\n");
  wire.insert(wire.end(), data.begin(), data.end());
  CommandReader reader;
  reader.append(wire);
  auto frame = reader.next();
  ASSERT_TRUE(frame.has_value() && frame->has_value());
  EXPECT_EQ((*frame)->command, Command{Connect{domain("example.com", 443)}});
  EXPECT_EQ(reader.take_rest(), data);
  EXPECT_EQ(reader.buffered(), 0u);

  auto header = decode_header(wire);
  ASSERT_TRUE(header.has_value() && header->has_value());
  EXPECT_EQ((*header)->length, wire.size() - data.size());
}

TEST(TuicCodec, AddressesAndSocksAddresses) {
  const SocksAddr name = *SocksAddr::domain("example.com", 443);
  EXPECT_EQ(Address::from_socks(name), domain("example.com", 443));
  EXPECT_EQ(Address::from_socks(SocksAddr(sock("1.2.3.4", 5))).type(), AddressType::Ipv4);
  EXPECT_EQ(Address::from_socks(SocksAddr(sock("::1", 5))).type(), AddressType::Ipv6);
  EXPECT_EQ(domain("example.com", 443).to_socks().value(), name);
  EXPECT_EQ(Address{sock("2001:db8::1", 53)}.to_socks().value(), SocksAddr(sock("2001:db8::1", 53)));

  auto none = Address{}.to_socks();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), (CodecError{CodecErrorKind::MissingAddress, "packet carries no address"}));

  EXPECT_EQ(to_string(Address{}), "none");
  EXPECT_EQ(to_string(domain("example.com", 443)), "example.com:443");
  EXPECT_EQ(to_string(Address{sock("1.2.3.4", 80)}), "1.2.3.4:80");
  EXPECT_EQ(to_string(Address{sock("2001:db8::1", 443)}), "[2001:db8::1]:443");
  EXPECT_EQ(to_string(domain(std::string("a\x01", 2), 1)), "a\\x01:1");

  EXPECT_EQ(Address::domain("", 1).error().kind, CodecErrorKind::BadDomain);
  EXPECT_EQ(Address::domain(std::string(256, 'x'), 1).error().kind, CodecErrorKind::BadDomain);
  EXPECT_EQ(Address::domain("\xc3\x28", 1).error().message, "domain name is not valid UTF-8");

  const auto io = to_io_error(CodecError{CodecErrorKind::Truncated, "x"});
  EXPECT_EQ(io.kind(), session::IoErrorKind::InvalidData);
  EXPECT_EQ(io.message(), "x");
}

// ---------------------------------------------------------------- errors

TEST(TuicCodec, TruncationAtEveryOffset) {
  for (const auto& rt : round_trips()) {
    const Bytes wire = encode_with_payload(rt);
    const std::size_t header_len = header_size(rt.command);
    for (std::size_t cut = 0; cut < wire.size(); ++cut) {
      const auto prefix = std::span(wire).first(cut);
      auto datagram = decode_datagram(prefix);
      ASSERT_FALSE(datagram.has_value()) << hex(wire) << " cut " << cut;
      EXPECT_EQ(datagram.error().kind, CodecErrorKind::Truncated) << hex(wire) << " cut " << cut;

      auto header = decode_header(prefix);
      ASSERT_TRUE(header.has_value()) << hex(wire) << " cut " << cut << ": " << header.error().message;
      EXPECT_EQ(header->has_value(), cut >= header_len) << hex(wire) << " cut " << cut;

      CommandReader reader;
      reader.append(prefix);
      auto frame = reader.next();
      ASSERT_TRUE(frame.has_value());
      EXPECT_FALSE(frame->has_value()) << hex(wire) << " cut " << cut;
      const auto finished = reader.finish();
      EXPECT_EQ(finished.has_value(), cut == 0) << hex(wire) << " cut " << cut;
      if (!finished) {
        EXPECT_EQ(finished.error().kind, CodecErrorKind::Truncated);
      }
    }
  }
}

struct ErrorCase {
  const char* wire;
  CodecErrorKind kind;
  const char* message;
};

TEST(TuicCodec, BadInputIsRefusedAtItsByte) {
  // Each is refused by the stream decoder already, with nothing after it.
  const ErrorCase cases[] = {
      {"04", CodecErrorKind::UnknownVersion, "unknown TUIC version 0x04, expected 0x05"},
      {"ff04", CodecErrorKind::UnknownVersion, "unknown TUIC version 0xff, expected 0x05"},
      {"0505", CodecErrorKind::UnknownCommand, "unknown TUIC command 0x05"},
      {"05ff", CodecErrorKind::UnknownCommand, "unknown TUIC command 0xff"},
      {"050103", CodecErrorKind::BadAddressType, "unknown address type 0x03"},
      {"0502 0001 0002 01 00 0000 fe", CodecErrorKind::BadAddressType, "unknown address type 0xfe"},
      {"05010000", CodecErrorKind::BadDomain, "empty domain name"},
      {"0501 00 02 c328 0050", CodecErrorKind::BadDomain, "domain name is not valid UTF-8"},
      {"0501 00 03 eda080 0050", CodecErrorKind::BadDomain, "domain name is not valid UTF-8"},  // a surrogate
      {"0501ff", CodecErrorKind::MissingAddress, "connect command without an address"},
      {"0502 0001 0002 00 00 0000", CodecErrorKind::BadFragment, "packet command with a fragment total of 0"},
      {"0502 0001 0002 02 02 0000", CodecErrorKind::BadFragment, "fragment id 2 not below the fragment total 2"},
  };
  for (const auto& c : cases) {
    const Bytes wire = unhex(c.wire);
    const CodecError want{c.kind, c.message};
    auto header = decode_header(wire);
    ASSERT_FALSE(header.has_value()) << c.wire;
    EXPECT_EQ(header.error(), want) << c.wire;
    auto datagram = decode_datagram(wire);
    ASSERT_FALSE(datagram.has_value()) << c.wire;
    EXPECT_EQ(datagram.error(), want) << c.wire;

    CommandReader reader;
    reader.append(wire);
    ASSERT_FALSE(reader.next().has_value()) << c.wire;
    // The reader stays failed: the stream cannot be read on.
    reader.append(encode_heartbeat());
    auto again = reader.next();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), want);
    EXPECT_EQ(reader.finish().error(), want);
  }
}

TEST(TuicCodec, DatagramTexts) {
  const ErrorCase cases[] = {
      {"", CodecErrorKind::Truncated, "datagram ends inside a command"},
      {"05", CodecErrorKind::Truncated, "datagram ends inside a command"},
      {"0503 00", CodecErrorKind::Truncated, "datagram ends inside a dissociate command"},
      {"0502 0001 0002 01 00 0005 ff 6869", CodecErrorKind::Truncated,
       "datagram ends inside a packet command: 2 of its 5 payload bytes"},
      {"0504 00", CodecErrorKind::TrailingBytes, "the datagram goes on for 1 bytes after its heartbeat command"},
      {"0502 0001 0002 01 00 0001 ff 686970", CodecErrorKind::TrailingBytes,
       "the datagram goes on for 2 bytes after its packet command"},
  };
  for (const auto& c : cases) {
    auto datagram = decode_datagram(unhex(c.wire));
    ASSERT_FALSE(datagram.has_value()) << c.wire;
    EXPECT_EQ(datagram.error(), (CodecError{c.kind, c.message})) << c.wire;
  }
  CommandReader reader;
  reader.append(unhex("0502 0001 0002 01 00 0005 ff 6869"));
  EXPECT_EQ(reader.finish().error().message, "stream ends inside a packet command");
}

TEST(TuicCodec, PacketPayloadCap) {
  const Bytes big(kMaxFragmentPayload + 1, 0);
  auto refused = encode_packet(1, 1, 1, 0, Address{}, big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CodecErrorKind::TooLarge);
  auto largest = encode_packet(1, 1, 1, 0, Address{}, std::span(big).first(kMaxFragmentPayload));
  ASSERT_TRUE(largest.has_value());
  auto decoded = decode_datagram(*largest);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->payload.size(), kMaxFragmentPayload);
}

// ---------------------------------------------------------------- fragments

struct PlanCase {
  std::size_t address_size;
  std::size_t payload;
  std::size_t max_size;
  int count;  // 0: refused
  std::size_t first_payload;
  std::size_t other_payload;
};

TEST(TuicCodec, FragmentationSizes) {
  // An IPv4 address is 7 bytes: the first header 17, the others 11.
  const PlanCase cases[] = {
      {7, 0, 17, 1, 0, 6},  // an empty packet needs only the header
      {7, 0, 16, 0, 0, 0},  // not even the header fits
      {7, 1, 17, 0, 0, 0},  // no room for payload
      {7, 1, 18, 1, 1, 7},
      {7, 100, 1200, 1, 1183, 1189},
      {7, 1183, 1200, 1, 1183, 1189},
      {7, 1184, 1200, 2, 1183, 1189},
      {7, 1183 + 1189, 1200, 2, 1183, 1189},
      {7, 1183 + 1189 + 1, 1200, 3, 1183, 1189},
      {7, 1183 + 254 * 1189, 1200, 255, 1183, 1189},
      {7, 1183 + 254 * 1189 + 1, 1200, 0, 0, 0},  // 256 fragments
      {7, 70000, 100000, 2, 65535, 65535},        // the size field caps a fragment
      {15, 1000, 1200, 1, 1175, 1189},            // "example.com" and a port
      {19, 1200, 1200, 2, 1171, 1189},            // IPv6
      {1, 20, 15, 5, 4, 4},                       // none: every header 11
      {1, 255 * 4, 15, 255, 4, 4},
      {1, 255 * 4 + 1, 15, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto plan = plan_fragments(c.address_size, c.payload, c.max_size);
    const std::string where = std::to_string(c.address_size) + "/" + std::to_string(c.payload) + "/" +
                              std::to_string(c.max_size);
    if (c.count == 0) {
      ASSERT_FALSE(plan.has_value()) << where;
      EXPECT_EQ(plan.error().kind, CodecErrorKind::TooLarge) << where;
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << where << ": " << plan.error().message;
    EXPECT_EQ(plan->count, c.count) << where;
    EXPECT_EQ(plan->first_payload, c.first_payload) << where;
    EXPECT_EQ(plan->other_payload, c.other_payload) << where;
    EXPECT_EQ(plan->first_header, kPacketFixed + c.address_size);
    EXPECT_EQ(plan->other_header, kPacketFixed + 1);
  }
}

TEST(TuicCodec, RefusalTexts) {
  EXPECT_EQ(plan_fragments(7, 0, 16).error().message,
            "a command of at most 16 bytes cannot hold the 17-byte packet header");
  EXPECT_EQ(plan_fragments(7, 1, 17).error().message,
            "a command of at most 17 bytes leaves no room for payload after the 17-byte packet header");
  EXPECT_EQ(plan_fragments(1, 1021, 15).error().message,
            "a packet of 1021 bytes needs 256 fragments of commands of at most 15 bytes, over 255");
}

TEST(TuicCodec, FragmentPacketCutsAndCarriesTheAddressOnce) {
  Bytes payload(3000);
  std::iota(payload.begin(), payload.end(), std::uint8_t{0});
  const Address address = domain("example.com", 443);
  const struct {
    std::size_t payload;
    std::size_t max_size;
    std::size_t fragments;
  } cases[] = {{0, 1200, 1}, {1, 1200, 1}, {1175, 1200, 1}, {1176, 1200, 2}, {3000, 1200, 3}, {3000, 100, 34}};
  for (const auto& c : cases) {
    auto commands = fragment_packet(7, 8, address, std::span(payload).first(c.payload), c.max_size);
    ASSERT_TRUE(commands.has_value()) << commands.error().message;
    ASSERT_EQ(commands->size(), c.fragments) << c.payload << "/" << c.max_size;
    Bytes joined;
    for (std::size_t i = 0; i < commands->size(); ++i) {
      const Bytes& wire = (*commands)[i];
      EXPECT_LE(wire.size(), c.max_size);
      auto decoded = decode_datagram(wire);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
      const auto& p = std::get<Packet>(decoded->command);
      EXPECT_EQ(p.assoc_id, 7);
      EXPECT_EQ(p.pkt_id, 8);
      EXPECT_EQ(p.frag_total, c.fragments);
      EXPECT_EQ(p.frag_id, i);
      EXPECT_EQ(p.address, i == 0 ? address : Address{});
      // Every fragment but the last is full.
      if (i + 1 < commands->size()) {
        EXPECT_EQ(wire.size(), c.max_size);
      }
      joined.insert(joined.end(), decoded->payload.begin(), decoded->payload.end());
    }
    EXPECT_EQ(joined, Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(c.payload)));
  }
  auto empty = fragment_packet(1, 2, Address{sock("1.2.3.4", 53)}, {}, 1200);
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ(hex(empty->front()), hex(unhex("0502 0001 0002 01 00 0000 01 01020304 0035")));

  auto unlimited = fragment_packet(1, 2, address, Bytes(65535, 1), SIZE_MAX);
  ASSERT_TRUE(unlimited.has_value());
  ASSERT_EQ(unlimited->size(), 1u);
  EXPECT_EQ(unlimited->front().size(), kPacketFixed + address.encoded_size() + 65535);

  auto refused = fragment_packet(1, 2, address, payload, 25);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CodecErrorKind::TooLarge);
}

// ---------------------------------------------------------------- reassembly

struct Fragment {
  Packet header;
  Bytes payload;
};

// `payload` cut into `count` pieces of nearly one size, the address on the
// first, as a server would send them.
std::vector<Fragment> fragments_of(std::uint16_t assoc, std::uint16_t pkt, const Address& address,
                                   std::string_view payload, std::uint8_t count) {
  std::vector<Fragment> out;
  std::size_t at = 0;
  for (std::uint8_t i = 0; i < count; ++i) {
    const std::size_t end = payload.size() * (i + 1) / count;
    const Bytes part = bytes_of(payload.substr(at, end - at));
    at = end;
    out.push_back(
        {Packet{assoc, pkt, count, i, static_cast<std::uint16_t>(part.size()), i == 0 ? address : Address{}}, part});
  }
  return out;
}

const Clock::time_point t0{};

TEST(TuicReassembly, OutOfOrderFragmentsMakeThePacket) {
  const Address address{sock("8.8.8.8", 53)};
  const std::string payload = "the quick brown fox jumps over the lazy dog";
  const auto fragments = fragments_of(3, 4, address, payload, 3);
  ASSERT_EQ(fragments.size(), 3u);
  const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}};
  for (const auto& order : orders) {
    Reassembly reassembly;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const auto& f = fragments[order[i]];
      auto result = reassembly.accept(f.header, f.payload, t0);
      ASSERT_TRUE(result.has_value()) << result.error().message;
      if (i + 1 < order.size()) {
        EXPECT_FALSE(result->has_value());
        EXPECT_EQ(reassembly.pending(), 1u);
        continue;
      }
      ASSERT_TRUE(result->has_value());
      EXPECT_EQ(**result, (ReassembledPacket{3, 4, address, bytes_of(payload)}));
    }
    EXPECT_EQ(reassembly.pending(), 0u);
    EXPECT_EQ(reassembly.buffered_bytes(), 0u);
  }
}

TEST(TuicReassembly, DuplicatesDoNotCompleteEarly) {
  const auto fragments = fragments_of(1, 1, domain("example.com", 80), std::string(100, 'z'), 3);
  ASSERT_EQ(fragments.size(), 3u);
  Reassembly reassembly;
  for (int i : {0, 0, 1, 1, 0}) {
    auto result = reassembly.accept(fragments[i].header, fragments[i].payload, t0);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
  }
  EXPECT_EQ(reassembly.stats().duplicates, 3u);
  auto last = reassembly.accept(fragments[2].header, fragments[2].payload, t0);
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ((*last)->payload, Bytes(100, 'z'));
  EXPECT_EQ((*last)->address, domain("example.com", 80));
}

TEST(TuicReassembly, AnotherTotalStartsThePacketAgain) {
  Reassembly reassembly;
  const auto old_packet = fragments_of(1, 9, Address{sock("1.1.1.1", 53)}, std::string(60, 'o'), 3);
  const auto new_packet = fragments_of(1, 9, Address{sock("9.9.9.9", 53)}, std::string(30, 'n'), 2);
  ASSERT_EQ(old_packet.size(), 3u);
  ASSERT_EQ(new_packet.size(), 2u);
  ASSERT_FALSE(reassembly.accept(old_packet[0].header, old_packet[0].payload, t0)->has_value());
  ASSERT_FALSE(reassembly.accept(old_packet[1].header, old_packet[1].payload, t0)->has_value());
  // The id came round: the old fragments are dropped, not mixed in.
  ASSERT_FALSE(reassembly.accept(new_packet[1].header, new_packet[1].payload, t0)->has_value());
  EXPECT_EQ(reassembly.stats().replaced, 1u);
  EXPECT_EQ(reassembly.pending(), 1u);
  auto done = reassembly.accept(new_packet[0].header, new_packet[0].payload, t0);
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ((*done)->payload, Bytes(30, 'n'));
  EXPECT_EQ((*done)->address, Address{sock("9.9.9.9", 53)});

  // A whole packet under an id in progress replaces it too.
  ASSERT_FALSE(reassembly.accept(old_packet[0].header, old_packet[0].payload, t0)->has_value());
  const Packet whole{1, 9, 1, 0, 2, Address{sock("2.2.2.2", 2)}};
  auto single = reassembly.accept(whole, bytes_of("ok"), t0);
  ASSERT_TRUE(single.has_value() && single->has_value());
  EXPECT_EQ((*single)->payload, bytes_of("ok"));
  EXPECT_EQ(reassembly.pending(), 0u);
  EXPECT_EQ(reassembly.stats().replaced, 2u);
}

TEST(TuicReassembly, AssociationsAndIdsAreKeptApart) {
  Reassembly reassembly;
  const auto a = fragments_of(1, 5, Address{sock("1.1.1.1", 1)}, "aaaaaaaaaaaaaaaaaaaa", 3);
  const auto b = fragments_of(2, 5, Address{sock("2.2.2.2", 2)}, "bbbbbbbbbbbbbbbbbbbb", 3);
  const auto c = fragments_of(1, 6, Address{sock("3.3.3.3", 3)}, "cccccccccccccccccccc", 3);
  ASSERT_EQ(a.size(), 3u);
  for (std::size_t i = 0; i + 1 < a.size(); ++i) {
    for (const auto* p : {&a, &b, &c}) {
      ASSERT_FALSE(reassembly.accept((*p)[i].header, (*p)[i].payload, t0)->has_value());
    }
  }
  EXPECT_EQ(reassembly.pending(), 3u);
  EXPECT_EQ(reassembly.drop_association(1), 2u);
  EXPECT_EQ(reassembly.pending(), 1u);
  auto done = reassembly.accept(b[2].header, b[2].payload, t0);
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ((*done)->assoc_id, 2);
  EXPECT_EQ((*done)->payload, bytes_of("bbbbbbbbbbbbbbbbbbbb"));
}

TEST(TuicReassembly, SweepDropsPacketsOlderThanTheLifetime) {
  const auto lifetime = milliseconds(15000);
  Reassembly reassembly;
  const auto early = fragments_of(1, 1, Address{sock("1.1.1.1", 1)}, std::string(40, 'e'), 2);
  const auto late = fragments_of(1, 2, Address{sock("1.1.1.1", 1)}, std::string(40, 'l'), 2);
  ASSERT_EQ(early.size(), 2u);
  ASSERT_FALSE(reassembly.accept(early[0].header, early[0].payload, t0)->has_value());
  ASSERT_FALSE(reassembly.accept(late[0].header, late[0].payload, t0 + milliseconds(3000))->has_value());
  EXPECT_EQ(reassembly.collect_garbage(lifetime, t0 + lifetime), 0u);  // exactly the lifetime: kept
  EXPECT_EQ(reassembly.collect_garbage(lifetime, t0 + lifetime + nanoseconds(1)), 1u);
  EXPECT_EQ(reassembly.pending(), 1u);
  EXPECT_EQ(reassembly.stats().expired, 1u);
  EXPECT_EQ(reassembly.buffered_bytes(), late[0].payload.size());

  // The swept packet's last fragment begins a new packet alone.
  ASSERT_FALSE(reassembly.accept(early[1].header, early[1].payload, t0 + lifetime)->has_value());
  // Age counts from the first fragment, not the latest one.
  ASSERT_TRUE(reassembly.accept(late[1].header, late[1].payload, t0 + milliseconds(17000))->has_value());
  EXPECT_EQ(reassembly.collect_garbage(lifetime, t0 + milliseconds(18001)), 0u);
  EXPECT_EQ(reassembly.collect_garbage(lifetime, t0 + lifetime * 2 + nanoseconds(1)), 1u);
  EXPECT_EQ(reassembly.pending(), 0u);
  EXPECT_EQ(reassembly.buffered_bytes(), 0u);
}

TEST(TuicReassembly, CapsDropTheOldestPacket) {
  Reassembly reassembly(Reassembly::Limits{.max_pending = 2, .max_buffered_bytes = 1 << 20});
  const Address address{sock("1.1.1.1", 1)};
  std::vector<std::vector<Fragment>> packets;
  for (std::uint16_t id = 0; id < 3; ++id) {
    packets.push_back(fragments_of(1, id, address, std::string(40, static_cast<char>('a' + id)), 2));
  }
  // Packet 1 begins first, then 0, then 2: the one begun first goes.
  ASSERT_FALSE(reassembly.accept(packets[1][0].header, packets[1][0].payload, t0)->has_value());
  ASSERT_FALSE(reassembly.accept(packets[0][0].header, packets[0][0].payload, t0)->has_value());
  ASSERT_FALSE(reassembly.accept(packets[2][0].header, packets[2][0].payload, t0)->has_value());
  EXPECT_EQ(reassembly.pending(), 2u);
  EXPECT_EQ(reassembly.stats().evicted, 1u);
  EXPECT_TRUE(reassembly.accept(packets[0][1].header, packets[0][1].payload, t0)->has_value());
  EXPECT_TRUE(reassembly.accept(packets[2][1].header, packets[2][1].payload, t0)->has_value());
  EXPECT_FALSE(reassembly.accept(packets[1][1].header, packets[1][1].payload, t0)->has_value());

  // The byte cap: a fragment that would pass it drops other packets first.
  Reassembly small(Reassembly::Limits{.max_pending = 10, .max_buffered_bytes = 40});
  const auto x = fragments_of(1, 1, Address{}, std::string(60, 'x'), 2);  // 30 + 30
  const auto y = fragments_of(1, 2, Address{}, std::string(60, 'y'), 2);
  ASSERT_FALSE(small.accept(x[0].header, x[0].payload, t0)->has_value());
  ASSERT_FALSE(small.accept(y[0].header, y[0].payload, t0)->has_value());
  EXPECT_EQ(small.pending(), 1u);
  EXPECT_EQ(small.buffered_bytes(), 30u);
  // A packet alone over the cap is refused and dropped.
  auto refused = small.accept(y[1].header, y[1].payload, t0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CodecErrorKind::Refused);
  EXPECT_EQ(small.pending(), 0u);
  EXPECT_EQ(small.buffered_bytes(), 0u);
}

TEST(TuicReassembly, BadFragmentsLeaveTheTableAlone) {
  Reassembly reassembly;
  const auto f = fragments_of(1, 1, Address{}, std::string(40, 'q'), 2);
  ASSERT_FALSE(reassembly.accept(f[0].header, f[0].payload, t0)->has_value());
  const struct {
    Packet header;
    std::size_t payload;
    const char* message;
  } cases[] = {
      {Packet{1, 1, 0, 0, 0, Address{}}, 0, "packet command with a fragment total of 0"},
      {Packet{1, 1, 2, 2, 0, Address{}}, 0, "fragment id 2 not below the fragment total 2"},
      {Packet{1, 1, 2, 1, 5, Address{}}, 4, "fragment size field 5 but 4 bytes of payload"},
  };
  for (const auto& c : cases) {
    auto result = reassembly.accept(c.header, Bytes(c.payload, 0), t0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (CodecError{CodecErrorKind::BadFragment, c.message}));
    EXPECT_EQ(reassembly.pending(), 1u);
  }
  EXPECT_TRUE(reassembly.accept(f[1].header, f[1].payload, t0)->has_value());
}

TEST(TuicReassembly, FirstFragmentWithoutAnAddressIsPassedOn) {
  // What to do with it is the caller's: to_socks names the fault.
  Reassembly reassembly;
  auto result = reassembly.accept(Packet{1, 1, 1, 0, 1, Address{}}, bytes_of("x"), t0);
  ASSERT_TRUE(result.has_value() && result->has_value());
  EXPECT_TRUE((*result)->address.is_none());
  EXPECT_EQ((*result)->address.to_socks().error().kind, CodecErrorKind::MissingAddress);
}

TEST(TuicReassembly, TheCutOfFragmentPacketComesBackWhole) {
  Bytes payload(5000);
  std::iota(payload.begin(), payload.end(), std::uint8_t{7});
  const Address address{sock("2001:db8::53", 53)};
  auto commands = fragment_packet(4, 40, address, payload, 1200);
  ASSERT_TRUE(commands.has_value());
  ASSERT_EQ(commands->size(), 5u);
  std::reverse(commands->begin(), commands->end());
  Reassembly reassembly;
  std::optional<ReassembledPacket> packet;
  for (const auto& wire : *commands) {
    ASSERT_FALSE(packet.has_value());
    auto decoded = decode_datagram(wire).value();
    auto result = reassembly.accept(std::get<Packet>(decoded.command), decoded.payload, t0);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    packet = std::move(*result);
  }
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(*packet, (ReassembledPacket{4, 40, address, payload}));
}

TEST(TuicCodec, PacketIdsWrap) {
  PacketIds ids;
  EXPECT_EQ(ids.next(), 0);
  EXPECT_EQ(ids.next(), 1);
  for (int i = 2; i < 65536; ++i) ids.next();
  EXPECT_EQ(ids.next(), 0);
}

}  // namespace
}  // namespace vexo::engine::proxy::tuic::codec
