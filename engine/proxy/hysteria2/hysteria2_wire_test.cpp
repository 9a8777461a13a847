#include "engine/proxy/hysteria2/hysteria2_wire.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "base/encoding/hex.hpp"
#include "engine/quic/browser/tparams/quic_varint.hpp"

namespace vexo::engine::proxy::hysteria2 {
namespace {

using ::testing::HasSubstr;
using session::IoErrorKind;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string hex(std::span<const std::uint8_t> bytes) { return encoding::hex_encode(bytes); }

SocksAddr domain(std::string name, std::uint16_t port) { return *SocksAddr::domain(std::move(name), port); }

bool is_padding_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

TEST(Hysteria2Wire, TcpRequestLayout) {
  // 0x401 is the two-byte varint 44 01; 64 needs two bytes too (40 40).
  const std::string padding(64, 'a');
  const Bytes request = encode_tcp_request("[::1]:443", padding);
  EXPECT_EQ(hex(std::span(request).first(14)), "4401095b3a3a315d3a3434334040");
  EXPECT_EQ(request.size(), 2 + 1 + 9 + 2 + 64u);

  EXPECT_EQ(address_text(SocksAddr(boost::asio::ip::make_address("2001:db8::1"), 53)), "[2001:db8::1]:53");
  EXPECT_EQ(address_text(SocksAddr(boost::asio::ip::make_address("10.0.0.1"), 80)), "10.0.0.1:80");
  EXPECT_EQ(address_text(domain("example.com", 443)), "example.com:443");

  // The QUIC layer's codec writes the shortest form.
  Bytes varint;
  ASSERT_TRUE(quic::browser::tparams::write_quic_varint(varint, 64));
  EXPECT_EQ(hex(varint), "4040");

  for (int i = 0; i < 50; ++i) {
    const std::string p = random_padding(64, 511);
    EXPECT_GE(p.size(), 64u);
    EXPECT_LE(p.size(), 511u);
    EXPECT_TRUE(is_padding_text(p));
  }
}

// status, message length, message, padding length, padding, then data.
Bytes response_bytes(std::uint8_t status, std::string_view message, std::size_t padding, std::string_view after = "") {
  Bytes out{status};
  // Lengths below 16384 as two-byte varints, which the decoder must take
  // as well as the shortest form.
  auto put2 = [&](std::size_t n) {
    out.push_back(static_cast<std::uint8_t>(0x40 | n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  };
  put2(message.size());
  out.insert(out.end(), message.begin(), message.end());
  put2(padding);
  out.insert(out.end(), padding, 'p');
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

TEST(Hysteria2Wire, TcpResponseIsDecodedOnceCompleteAndKeepsWhatFollows) {
  const Bytes whole = response_bytes(0, "ok", 10, "DATA");
  // Every prefix short of the padding's end waits, leaving the buffer alone.
  for (std::size_t cut = 0; cut < whole.size() - 4; ++cut) {
    Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    auto got = decode_tcp_response(part);
    ASSERT_TRUE(got.has_value()) << cut;
    EXPECT_FALSE(got->has_value()) << cut;
    EXPECT_EQ(part.size(), cut);
  }
  Bytes buffer = whole;
  auto got = decode_tcp_response(buffer);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, (TcpResponse{0, "ok"}));
  EXPECT_EQ(buffer, bytes_of("DATA"));
}

TEST(Hysteria2Wire, TcpResponseRefusals) {
  struct Case {
    Bytes input;
    std::string_view says;
  };
  Bytes long_message{1, 0x48, 0x01};  // 2049, nothing of the message yet
  Bytes long_padding = response_bytes(0, "", 0);
  long_padding.resize(3);
  long_padding.insert(long_padding.end(), {0x50, 0x01});  // 4097
  const Case cases[] = {
      {long_message, "hysteria2: message length 2049 over the 2048 cap"},
      {long_padding, "hysteria2: padding length 4097 over the 4096 cap"},
      {response_bytes(0, "\xff\xfe", 0), "not UTF-8"},
  };
  for (const auto& c : cases) {
    Bytes buffer = c.input;
    auto got = decode_tcp_response(buffer);
    ASSERT_FALSE(got.has_value()) << c.says;
    EXPECT_EQ(got.error().kind(), IoErrorKind::InvalidData);
    EXPECT_THAT(got.error().message(), HasSubstr(c.says));
  }
  // The caps themselves pass.
  Bytes at_caps = response_bytes(1, std::string(2048, 'm'), 4096);
  auto got = decode_tcp_response(at_caps);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->status, 1);
}

TEST(Hysteria2Wire, FragmentsOfALargePacket) {
  // A 20-byte address: header 8 + 1 + 20 = 29, 1171 bytes per fragment.
  const SocksAddr dst20 = domain("abcdefghijklmn.com", 5);
  ASSERT_EQ(address_text(dst20).size(), 20u);
  Bytes data(3000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);

  std::vector<Bytes> sent;
  auto count = fragment_udp_packet(7, 9, dst20, data, 1200, [&](std::span<const std::uint8_t> d) -> IoResult<void> {
    sent.emplace_back(d.begin(), d.end());
    return {};
  });
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 3);
  ASSERT_EQ(sent.size(), 3u);
  const std::size_t want_sizes[] = {1171, 1171, 658};
  UdpReassembly reassembly;
  UdpPacket packet;
  for (std::size_t i = 0; i < 3; ++i) {
    auto message = decode_udp_message(sent[i]);
    ASSERT_TRUE(message.has_value()) << message.error();
    EXPECT_EQ(message->session_id, 7u);
    EXPECT_EQ(message->packet_id, 9);
    EXPECT_EQ(message->fragment_id, i);
    EXPECT_EQ(message->fragment_count, 3);
    EXPECT_EQ(message->data.size(), want_sizes[i]);
    EXPECT_LE(sent[i].size(), 1200u);
    EXPECT_EQ(reassembly.feed(*message, packet),
              i < 2 ? UdpReassembly::Outcome::Buffered : UdpReassembly::Outcome::Complete);
  }
  EXPECT_EQ(packet.data, data);
  EXPECT_EQ(packet.address, dst20);
}

TEST(Hysteria2Wire, FragmentLimitsAreRefusedNotWrapped) {
  // An empty packet is one message with count 1 and no data.
  auto empty = plan_fragments(20, 0, 1200);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->count, 1);
  std::vector<Bytes> sent;
  auto count = fragment_udp_packet(1, 0, domain("a.test", 53), {}, 1200,
                                   [&](std::span<const std::uint8_t> d) -> IoResult<void> {
                                     sent.emplace_back(d.begin(), d.end());
                                     return {};
                                   });
  ASSERT_TRUE(count.has_value());
  ASSERT_EQ(sent.size(), 1u);
  auto message = decode_udp_message(sent[0]);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->fragment_count, 1);
  EXPECT_TRUE(message->data.empty());

  struct Case {
    std::size_t address_len, data_len, max_datagram;
    std::string_view says;
  };
  const Case refused[] = {
      // A 255-byte host name with its port needs a 2-byte length: 8 + 2 + 261.
      {261, 10, 271, "leaves no room for data after the 271-byte header"},
      {261, 10, 200, "leaves no room for data"},
      // 1 byte of room: 256 bytes would need 256 fragments.
      {261, 256, 272, "needs 256 fragments"},
  };
  for (const auto& c : refused) {
    auto plan = plan_fragments(c.address_len, c.data_len, c.max_datagram);
    ASSERT_FALSE(plan.has_value()) << c.says;
    EXPECT_EQ(plan.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_THAT(plan.error().message(), HasSubstr(c.says));
  }
  auto at_limit = plan_fragments(261, 255, 272);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->count, 255);
}

TEST(Hysteria2Wire, PacketIdsWrapAfter65534) {
  EXPECT_EQ(udp_packet_id(0), 0);
  EXPECT_EQ(udp_packet_id(65534), 65534);
  EXPECT_EQ(udp_packet_id(65535), 0);
  EXPECT_EQ(udp_packet_id(65536), 1);
  EXPECT_EQ(udp_packet_id(0xffffffffu), 0xffffffffu % 65535);
}

Bytes message_bytes(std::uint16_t packet_id, std::uint8_t id, std::uint8_t count, std::string_view data,
                    std::string_view address = "example.com:53") {
  Bytes out;
  FragmentPlan plan{.header = 0, .payload = 4096, .count = count};
  const Bytes payload = bytes_of(data);
  encode_udp_fragment(out, 1, packet_id, address, plan, 0, payload);
  out[6] = id;
  return out;
}

UdpReassembly::Outcome feed(UdpReassembly& r, const Bytes& datagram, UdpPacket& out) {
  auto message = decode_udp_message(datagram);
  EXPECT_TRUE(message.has_value());
  return r.feed(*message, out);
}

TEST(Hysteria2Wire, ReassemblyKeepsOnePacketAtATime) {
  using O = UdpReassembly::Outcome;
  UdpReassembly r;
  UdpPacket out;
  // Interleaved: packet 2 discards packet 1; only 2 completes.
  EXPECT_EQ(feed(r, message_bytes(1, 0, 2, "a1"), out), O::Buffered);
  EXPECT_EQ(feed(r, message_bytes(2, 0, 2, "b1"), out), O::Buffered);
  EXPECT_EQ(feed(r, message_bytes(1, 1, 2, "a2"), out), O::Buffered);  // restarts packet 1
  EXPECT_EQ(feed(r, message_bytes(2, 1, 2, "b2"), out), O::Buffered);  // restarts packet 2
  EXPECT_EQ(feed(r, message_bytes(2, 0, 2, "b1"), out), O::Complete);
  EXPECT_EQ(out.data, bytes_of("b1b2"));
  // A duplicate does not complete early; a bad id is refused.
  EXPECT_EQ(feed(r, message_bytes(3, 0, 3, "x"), out), O::Buffered);
  EXPECT_EQ(feed(r, message_bytes(3, 0, 3, "x"), out), O::Duplicate);
  EXPECT_EQ(feed(r, message_bytes(3, 1, 3, "y"), out), O::Buffered);
  EXPECT_EQ(feed(r, message_bytes(3, 3, 3, "z"), out), O::Invalid);
  EXPECT_EQ(feed(r, message_bytes(3, 2, 3, "z"), out), O::Complete);
  EXPECT_EQ(out.data, bytes_of("xyz"));
  // An unfragmented packet leaves a packet in progress alone.
  EXPECT_EQ(feed(r, message_bytes(4, 1, 2, "q2"), out), O::Buffered);
  EXPECT_EQ(feed(r, message_bytes(9, 0, 1, "solo"), out), O::Complete);
  EXPECT_EQ(out.data, bytes_of("solo"));
  EXPECT_EQ(feed(r, message_bytes(4, 0, 2, "q1"), out), O::Complete);
  EXPECT_EQ(out.data, bytes_of("q1q2"));
}

TEST(Hysteria2Wire, UdpMessageDecoding) {
  const Bytes v6 = message_bytes(0, 0, 1, "d", "[2001:db8::5]:853");
  auto got = decode_udp_message(v6);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->address, SocksAddr(boost::asio::ip::make_address("2001:db8::5"), 853));
  auto host = decode_udp_message(message_bytes(0, 0, 1, "", "router:53"));
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->address, domain("router", 53));

  struct Case {
    Bytes input;
    std::string_view says;
  };
  Bytes header(8, 0);
  Bytes bad_len = header;
  bad_len.push_back(0x40);  // a two-byte length cut short
  Bytes long_len = header;
  long_len.insert(long_len.end(), {5, 'a', ':', '1'});
  const Case cases[] = {
      {Bytes(7, 0), "packet too short"},
      {header, "malformed address length"},
      {bad_len, "malformed address length"},
      {long_len, "address length 5 exceeds the 3 bytes left in the datagram"},
      {message_bytes(0, 0, 1, "", "\xff:1"), "Invalid UTF-8 in address"},
      {message_bytes(0, 0, 1, "", "noport"), "Address must be in host:port format"},
      {message_bytes(0, 0, 1, "", "h:65536"), "Invalid port number"},
      {message_bytes(0, 0, 1, "", "h:x"), "Invalid port number"},
  };
  for (const auto& c : cases) {
    auto r = decode_udp_message(c.input);
    ASSERT_FALSE(r.has_value()) << c.says;
    EXPECT_EQ(r.error(), c.says);
  }
}

TEST(Hysteria2Wire, AuthRequestHeaders) {
  using B = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(cc_rx_request_value(std::nullopt), "0");
  EXPECT_EQ(cc_rx_request_value(B({0, 0})), "0");
  EXPECT_EQ(cc_rx_request_value(B({10, 100})), "12500000");
  EXPECT_EQ(cc_rx_request_value(B({1, ~std::uint64_t{0}})), "18446744073709551615");

  const auto headers = auth_request_headers("pw-secret", B({1, 2}));
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0], (Header{"Hysteria-Auth", "pw-secret"}));
  EXPECT_EQ(headers[1], (Header{"Hysteria-CC-RX", "250000"}));
  EXPECT_EQ(headers[2].first, "Hysteria-Padding");
  EXPECT_GE(headers[2].second.size(), 256u);
  EXPECT_LE(headers[2].second.size(), 2047u);
  EXPECT_TRUE(is_padding_text(headers[2].second));
  // The debug form never shows the password.
  const std::string text = headers_debug_text(headers);
  EXPECT_THAT(text, HasSubstr("Hysteria-Auth: ***"));
  EXPECT_EQ(text.find("pw-secret"), std::string::npos);
}

TEST(Hysteria2Wire, AuthAnswerChecks) {
  struct Case {
    unsigned status;
    std::vector<Header> headers;
    std::string_view says;  // empty: accepted
    bool udp = false;
    std::optional<std::uint64_t> rate;
  };
  const Case cases[] = {
      {200,
       {{"Hysteria-CC-RX", "auto"}, {"Hysteria-UDP", "true"}},
       "auth failed: response status code 200",
       false,
       std::nullopt},
      {233, {{"Hysteria-UDP", "true"}}, "auth failed: missing Hysteria-CC-RX header", false, std::nullopt},
      {233, {{"Hysteria-CC-RX", "auto"}}, "auth failed: missing Hysteria-UDP header", false, std::nullopt},
      {233, {{"hysteria-cc-rx", "AUTO"}, {"hysteria-udp", "true"}}, "", true, std::nullopt},
      {233, {{"Hysteria-CC-RX", "1000"}, {"Hysteria-UDP", "false"}}, "", false, 1000},
      {233, {{"Hysteria-CC-RX", "auto"}, {"Hysteria-UDP", "TRUE"}}, "invalid Hysteria-UDP header", false, std::nullopt},
      {233, {{"Hysteria-CC-RX", "-1"}, {"Hysteria-UDP", "true"}}, "invalid Hysteria-CC-RX header", false, std::nullopt},
      {233,
       {{"Hysteria-CC-RX", "fast"}, {"Hysteria-UDP", "true"}},
       "invalid Hysteria-CC-RX header",
       false,
       std::nullopt},
      {233, {{"Hysteria-CC-RX", "auto"}, {"Hysteria-UDP", "tr\x01ue"}}, "not visible ASCII", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = check_auth_answer(c.status, c.headers);
    if (c.says.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->udp, c.udp);
      EXPECT_EQ(got->rx_rate, c.rate);
    } else {
      ASSERT_FALSE(got.has_value()) << c.says;
      EXPECT_THAT(got.error(), HasSubstr(c.says));
    }
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::hysteria2
