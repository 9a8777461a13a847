// The AnyTLS wire forms without a network: frame bytes, the client's
// opening burst, the server's handshake after TLS over a memory stream,
// UDP over TCP, and the converter's TLS options.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <variant>
#include <vector>

#include "base/log/log.hpp"
#include "engine/proxy/anytls/anytls_frame.hpp"
#include "engine/proxy/anytls/anytls_inbound.hpp"
#include "engine/proxy/anytls/anytls_outbound.hpp"
#include "engine/proxy/anytls/anytls_uot.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace vexo::engine::proxy::anytls {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using test_support::cat;
using test_support::hex;
using test_support::text;

SocksAddr domain(std::string name, std::uint16_t port) { return SocksAddr::domain(std::move(name), port).value(); }

Bytes frame(std::uint8_t command, std::uint32_t id, const Bytes& data) {
  return encode_frame(command, id, data).value();
}

TEST(AnytlsFrame, Bytes) {
  EXPECT_EQ(frame(kCmdSyn, 1, {}), hex("01 00000001 0000"));
  EXPECT_EQ(frame(kCmdFin, 0x01020304, {}), hex("03 01020304 0000"));
  EXPECT_EQ(frame(kCmdPsh, 7, text("hi")), hex("02 00000007 0002 6869"));
  // The largest payload fits; one byte more is refused before anything is built.
  EXPECT_EQ(encode_frame(kCmdPsh, 1, Bytes(65535, 0xAB))->size(), 7u + 65535u);
  auto refused = encode_frame(kCmdPsh, 1, Bytes(65536, 0xAB));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), IoError(session::IoErrorKind::InvalidInput, "anytls frame payload exceeds 65535 bytes"));
}

TEST(AnytlsFrame, ClientOpening) {
  const PasswordDigest digest = password_digest("password");
  EXPECT_EQ(Bytes(digest.begin(), digest.end()),
            hex("5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8"));
  const std::string settings(settings_text());
  EXPECT_EQ(settings, "v=2\nclient=vexo-zavira/1.0\npadding-md5=47edb1f4ed8a99480bf416d178311f10");
  const Bytes opening = client_opening(digest, domain("a.b", 443));
  const Bytes want = cat({Bytes(digest.begin(), digest.end()), hex("0000"), frame(kCmdSettings, 0, text(settings)),
                          hex("01 00000001 0000"), hex("02 00000001 0007 03 03 612E62 01BB")});
  EXPECT_EQ(opening, want);
  // An address destination in its SOCKS form.
  const Bytes v4 = client_opening(digest, SocksAddr(asio::ip::make_address("192.0.2.1"), 80));
  EXPECT_EQ(Bytes(v4.end() - 14, v4.end()), hex("02 00000001 0007 01 C0000201 0050"));
}

TEST(AnytlsFrame, ReaderTakesFramesInAnyPieces) {
  // An unknown command with 10 bytes, an empty PSH, a frame of 65535 bytes.
  const Bytes big(65535, 0x5A);
  const Bytes wire = cat(
      {frame(6, 1, Bytes(10, 0xEE)), frame(kCmdPsh, 1, {}), frame(kCmdPsh, 3, big), hex("02 00000001 00")});
  for (const Bytes& cuts : {Bytes{1}, Bytes{3, 7}, Bytes{0}}) {
    asio::io_context io;
    auto got = test_support::run(io, [&]() -> asio::awaitable<std::vector<std::pair<Frame, std::size_t>>> {
      auto stream = fuzz_support::scripted_stream(io, wire, cuts);
      ReadBuffer buffer;
      std::vector<std::pair<Frame, std::size_t>> frames;
      for (;;) {
        auto f = co_await read_frame(*stream, buffer);
        if (!f) {
          EXPECT_EQ(f.error().kind(), session::IoErrorKind::UnexpectedEof);
          break;
        }
        frames.emplace_back(*f, f->data.size());
        // A big frame's bytes stay valid until the next read.
        if (f->data.size() == big.size()) {
          EXPECT_TRUE(std::ranges::equal(f->data, big));
        }
      }
      co_return frames;
    }());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first.command, 6);
    EXPECT_EQ(got[0].second, 10u);
    EXPECT_EQ(got[1].first.command, kCmdPsh);
    EXPECT_EQ(got[1].second, 0u);
    EXPECT_EQ(got[2].first.stream_id, 3u);
  }
}

// ---------------------------------------------------------------- server handshake

struct Handshake {
  HandshakeOutcome outcome;
  std::size_t left = 0;  // bytes still in the buffer
};

Handshake server_handshake(const Bytes& wire, const UserMap& users, bool fallback) {
  asio::io_context io;
  return test_support::run(io, [&]() -> asio::awaitable<Handshake> {
    auto stream = fuzz_support::scripted_stream(io, wire, {5});
    ReadBuffer buffer;
    Handshake out;
    out.outcome = co_await anytls_server_handshake(*stream, buffer, users, fallback, "192.0.2.9:4000");
    out.left = buffer.size();
    co_return out;
  }());
}

Bytes digest_of(std::string_view password) {
  const PasswordDigest d = password_digest(password);
  return Bytes(d.begin(), d.end());
}

Bytes preamble(std::string_view password, std::uint16_t padding) {
  Bytes out = digest_of(password);
  out.push_back(static_cast<std::uint8_t>(padding >> 8));
  out.push_back(static_cast<std::uint8_t>(padding));
  out.insert(out.end(), padding, 0x33);
  return out;
}

TEST(AnytlsInboundHandshake, Table) {
  log::set_max_level(log::Level::Debug);
  const UserMapPtr users = build_anytls_users({{"alice", "pa"}, {"bob", "pb"}}, "");
  const Bytes settings = frame(kCmdSettings, 0, text("v=2"));
  const Bytes syn = frame(kCmdSyn, 1, {});
  const Bytes psh = hex("02 00000001 0007 03 03 612E62 01BB");
  struct Case {
    const char* what;
    Bytes wire;
    std::string user;  // accepted as; empty: refused
    std::string log;   // a line the case logs
    Bytes first_bytes = {};
  };
  const std::vector<Case> cases{
      {"100 padding bytes, SYN, settings, PSH", cat({preamble("pb", 100), syn, settings, psh}), "bob", ""},
      {"the largest padding", cat({preamble("pa", 65535), syn, psh}), "alice", ""},
      {"unknown commands skipped", cat({preamble("pa", 0), frame(0, 9, text("x")), syn, frame(255, 1, {}), psh}),
       "alice", ""},
      {"a second SYN with the same id", cat({preamble("pa", 0), syn, syn, psh}), "alice", ""},
      {"bytes behind the address are kept",
       cat({preamble("pa", 0), syn, frame(kCmdPsh, 1, hex("03 03 612E62 01BB 0102030405"))}), "alice", "",
       hex("0102030405")},
      {"PSH before SYN", cat({preamble("pa", 0), psh}), "",
       "anytls inbound missing SYN before PSH from 192.0.2.9:4000"},
      {"FIN before PSH", cat({preamble("pa", 0), syn, frame(kCmdFin, 1, {})}), "",
       "anytls inbound received early 3 from 192.0.2.9:4000"},
      {"a SYN with another id", cat({preamble("pa", 0), syn, frame(kCmdSyn, 2, {}), psh}), "",
       "anytls inbound received mismatched SYN stream_id=2 (expected 1) from 192.0.2.9:4000"},
      {"PSH on another stream", cat({preamble("pa", 0), syn, frame(kCmdPsh, 2, hex("03 03 612E62 01BB"))}), "",
       "anytls inbound received PSH on stream_id=2 (expected 1) from 192.0.2.9:4000"},
      {"an empty destination name", cat({preamble("pa", 0), syn, frame(kCmdPsh, 1, hex("03 00 01BB"))}), "",
       "anytls inbound failed to parse destination from 192.0.2.9:4000: empty domain"},
      {"an unknown address type", cat({preamble("pa", 0), syn, frame(kCmdPsh, 1, hex("07 00 01BB"))}), "",
       "anytls inbound failed to parse destination from 192.0.2.9:4000: invalid address type"},
      {"cut in the padding", cat({digest_of("pa"), hex("0010 3333")}), "",
       "anytls inbound failed to skip padding from 192.0.2.9:4000: unexpected eof"},
      {"wrong password", cat({preamble("nope", 0), syn, psh}), "",
       "anytls inbound rejected connection from 192.0.2.9:4000: wrong password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log::CaptureSink sink;
    const Handshake h = server_handshake(c.wire, *users, false);
    if (!c.log.empty()) {
      EXPECT_TRUE(sink.contains(c.log));
    }
    const auto* accepted = std::get_if<HandshakeAccepted>(&h.outcome);
    if (c.user.empty()) {
      EXPECT_TRUE(std::holds_alternative<HandshakeRefused>(h.outcome));
      continue;
    }
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->user, c.user);
    EXPECT_EQ(accepted->stream_id, 1u);
    EXPECT_EQ(accepted->destination, domain("a.b", 443));
    EXPECT_EQ(accepted->first_bytes, c.first_bytes);
  }
  log::set_max_level(log::Level::Info);
}

TEST(AnytlsInboundHandshake, UnknownDigestGoesToTheFallbackWithWhatFollows) {
  log::CaptureSink sink;
  const UserMapPtr users = build_anytls_users({}, "only");
  // The single password's user has no name.
  const Handshake known = server_handshake(
      cat({preamble("only", 0), frame(kCmdSyn, 5, {}), frame(kCmdPsh, 5, hex("01 7F000001 0050"))}), *users, true);
  ASSERT_TRUE(std::holds_alternative<HandshakeAccepted>(known.outcome));
  EXPECT_EQ(std::get<HandshakeAccepted>(known.outcome).user, std::nullopt);
  EXPECT_EQ(std::get<HandshakeAccepted>(known.outcome).stream_id, 5u);

  const Bytes request = text("GET / HTTP/1.1\r\n\r\n");
  const Handshake refused = server_handshake(cat({preamble("other", 0), request}), *users, true);
  ASSERT_TRUE(std::holds_alternative<HandshakeFallback>(refused.outcome));
  const PasswordDigest other = password_digest("other");
  EXPECT_EQ(std::get<HandshakeFallback>(refused.outcome).digest, other);
  EXPECT_FALSE(sink.contains("anytls inbound rejected connection from 192.0.2.9:4000: wrong password"));
}

TEST(AnytlsInboundUsers, DuplicatePasswordKeepsTheFirst) {
  log::CaptureSink sink;
  const UserMapPtr users = build_anytls_users({{"first", "same"}, {"second", "same"}, {"third", "x"}}, "ignored");
  EXPECT_EQ(users->size(), 2u);
  EXPECT_EQ(users->at(password_digest("same")), "first");
  EXPECT_FALSE(users->contains(password_digest("ignored")));
  EXPECT_TRUE(sink.contains("anytls inbound: duplicate password hash for users 'first' and 'second'; keeping first"));
  for (const auto& event : sink.events()) EXPECT_EQ(event.message.find("same"), std::string::npos);
}

TEST(AnytlsInbound, FallbackText) {
  EXPECT_EQ(parse_fallback("127.0.0.1:80"), (FallbackTarget{"127.0.0.1", 80}));
  EXPECT_EQ(parse_fallback("decoy.test:8443"), (FallbackTarget{"decoy.test", 8443}));
  EXPECT_EQ(parse_fallback("[::1]:80"), (FallbackTarget{"::1", 80}));
  for (const char* bad : {"127.0.0.1", "::1:80", "host:", "host:0", "host:65536", ":80", "[::1]80", "a\nb:80"}) {
    EXPECT_FALSE(parse_fallback(bad)) << bad;
  }
}

// ---------------------------------------------------------------- UDP over TCP

TEST(AnytlsUot, Codec) {
  Bytes out;
  ASSERT_TRUE(encode_uot_packet(Bytes(1200, 7), out));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 2), hex("04B0"));
  EXPECT_EQ(out.size(), 1202u);
  auto refused = encode_uot_packet(Bytes(65536, 7), out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            IoError(session::IoErrorKind::InvalidInput, "udp payload too large for anytls uot: 65536 > 65535"));
  EXPECT_EQ(out.size(), 1202u);

  EXPECT_EQ(uot_marker(), domain("sp.v2.udp-over-tcp.arpa", 0));
  EXPECT_EQ(kUotMarkerName.size(), 23u);
  const SocksAddr dns(asio::ip::make_address("127.0.0.1"), 53);
  EXPECT_EQ(encode_uot_request(dns), hex("01 01 7F000001 0035"));
  const auto parsed = parse_uot_request(hex("01 01 7F000001 0035 AA"));
  ASSERT_TRUE(std::holds_alternative<UotRequest>(parsed));
  EXPECT_EQ(std::get<UotRequest>(parsed).destination, dns);
  EXPECT_EQ(std::get<UotRequest>(parsed).consumed, 8u);
  EXPECT_TRUE(std::holds_alternative<UotNeedMore>(parse_uot_request(hex("01 03 05 6162"))));
  const auto mode = parse_uot_request(hex("00 01 7F000001 0035"));
  ASSERT_TRUE(std::holds_alternative<UotRefusal>(mode));
  EXPECT_EQ(std::get<UotRefusal>(mode).message, "unexpected isConnect=0");
  EXPECT_TRUE(std::holds_alternative<UotRefusal>(parse_uot_request(hex("01 09 00"))));
}

TEST(AnytlsUot, PacketStreamsOfBothSides) {
  log::set_max_level(log::Level::Debug);
  const SocksAddr peer(asio::ip::make_address("192.0.2.5"), 53);
  // An empty packet, then one whose length arrives one byte at a time.
  const Bytes wire = cat({hex("0000"), hex("0003 616263"), hex("00")});
  for (auto side : {UotDatagram::Side::Client, UotDatagram::Side::Inbound}) {
    log::CaptureSink sink;
    asio::io_context io;
    auto got = test_support::run(io, [&]() -> asio::awaitable<std::vector<stream::UdpPacket>> {
      UotDatagram datagram(fuzz_support::scripted_stream(io, wire, {1}), peer, side);
      std::vector<stream::UdpPacket> packets;
      while (auto p = co_await datagram.recv_from()) packets.push_back(std::move(*p));
      co_return packets;
    }());
    const bool inbound = side == UotDatagram::Side::Inbound;
    // The client skips an empty packet; the inbound hands it on.
    ASSERT_EQ(got.size(), inbound ? 2u : 1u);
    EXPECT_EQ(got.back().data, text("abc"));
    EXPECT_EQ(got.back().src_addr, peer);
    EXPECT_EQ(got.back().dst_addr, peer);
    // The cut length header at the end is named.
    EXPECT_TRUE(sink.contains(inbound ? "failed to read anytls inbound udp length header: unexpected eof"
                                      : "failed to read anytls udp length header: unexpected eof"));
  }
  log::set_max_level(log::Level::Info);
}

// ---------------------------------------------------------------- converter

OutboundAnytls record() {
  OutboundAnytls r;
  r.common.name = "at";
  r.common.server = "server.test";
  r.common.port = 443;
  r.password = "pw";
  return r;
}

TEST(AnytlsConverter, TlsOptions) {
  auto plain = anytls_tls_options(record());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->server_name, "server.test");
  EXPECT_EQ(plain->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_FALSE(plain->certificate_pin);
  EXPECT_FALSE(plain->skip_cert_verify);

  OutboundAnytls given = record();
  given.sni = "front.test";
  given.alpn = std::vector<std::string>{"h3"};
  given.skip_cert_verify = true;
  auto set = anytls_tls_options(given);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->server_name, "front.test");
  EXPECT_EQ(set->alpn, std::vector<std::string>{"h3"});
  EXPECT_TRUE(set->skip_cert_verify);

  const std::string pin = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string colons;
  for (std::size_t i = 0; i < pin.size(); i += 2) colons += (i ? ":" : "") + pin.substr(i, 2);
  std::string upper = colons;
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (const std::string& text : {pin, colons, upper}) {
    OutboundAnytls pinned = record();
    pinned.fingerprint = text;
    auto options = anytls_tls_options(pinned);
    ASSERT_TRUE(options) << text;
    EXPECT_EQ(options->certificate_pin, pin) << text;
  }
  for (const std::string& bad : {std::string("chrome"), pin.substr(1), pin + "0", "g" + pin.substr(1),
                                 colons.substr(0, colons.size() - 1) + "-"}) {
    OutboundAnytls pinned = record();
    pinned.fingerprint = bad;
    auto refused = convert_anytls_outbound(pinned);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(),
              "invalid fingerprint: expected the SHA-256 of the server certificate as 64 hex digits");
  }
}

TEST(AnytlsConverter, WarningsAndHandler) {
  log::CaptureSink sink;
  OutboundAnytls r = record();
  r.skip_cert_verify = true;
  r.idle_session_timeout = 30;
  r.udp = true;
  r.password.clear();
  auto handler = convert_anytls_outbound(r);
  ASSERT_TRUE(handler);
  // The server is named, not the outbound; the idle keys are one line.
  EXPECT_TRUE(sink.contains("skipping TLS cert verification for server.test"));
  int idle = 0;
  for (const auto& e : sink.events())
    idle += e.message == "anytls idle-session fields are parsed but not applied yet for at";
  EXPECT_EQ(idle, 1);
  EXPECT_EQ((*handler)->debug_text(), "AnyTLS { name: \"at\" }");
  EXPECT_EQ((*handler)->outbound_type(), stream::OutboundType::AnyTLS);
  EXPECT_TRUE(test_support::run((*handler)->support_udp()));
  // No password, no "password" key; the TLS layer is always there.
  EXPECT_EQ((*handler)->extra_api_fields().dump(), R"({"server":"server.test","port":443,"tls":true})");
  r.password = "secret";
  EXPECT_EQ((*convert_anytls_outbound(r))->extra_api_fields().dump(),
            R"({"server":"server.test","port":443,"password":true,"tls":true})");
}

}  // namespace
}  // namespace vexo::engine::proxy::anytls
