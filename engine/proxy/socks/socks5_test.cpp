/*
 * Checks the SOCKS5 client side down to the byte: reply texts, the address form on buffers and
 * streams, the UDP header, the client handshake and the sign-in message. The handshake tests put
 * the server's answers into an in-memory pair before the client starts, then read back what the
 * client wrote once its end is gone. Failures are mostly compared by message, so the wording of
 * errors is pinned along with the bytes.
 */
#include "engine/proxy/socks/socks5.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "engine/stream/memory_stream.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::socks {
namespace {

using vexo::engine::test_support::run;
using vexo::engine::test_support::hex;

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using session::IoErrorKind;
using session::SocketAddr;

// Joins the parts in order, so an expected message can mix hex for fixed bytes with characters for
// names.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

SocksAddr v4(std::string_view ip, std::uint16_t port) { return SocksAddr(asio::ip::make_address(ip), port); }

// The result is dereferenced directly, so the name must be one that SocksAddr::domain accepts; the
// empty name used below is one of them.
SocksAddr domain(std::string name, std::uint16_t port) { return *SocksAddr::domain(std::move(name), port); }

// Collects bytes until a read gives zero bytes or fails. Both count as the end, so whatever came
// before an error is still returned. The other end must be closed first, or the last read keeps
// waiting.
asio::awaitable<Bytes> read_to_end(stream::ProxyStream& stream) {
  Bytes all;
  std::array<std::uint8_t, 64> buf{};
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n || *n == 0) co_return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(Socks5, ReplyTexts) {
  const std::vector<std::string_view> texts{"succeeded",
                                            "general SOCKS server failure",
                                            "connection not allowed by ruleset",
                                            "network unreachable",
                                            "host unreachable",
                                            "connection refused",
                                            "TTL expired",
                                            "command not supported",
                                            "address type not supported"};
  // The position in the list is the reply code, so the order matters: texts[5], "connection
  // refused", is the text for 0x05.
  for (std::size_t rep = 0; rep < texts.size(); ++rep)
    EXPECT_EQ(reply_text(static_cast<std::uint8_t>(rep)), texts[rep]);
  // The first code past the table and the largest byte value share one fallback text.
  EXPECT_EQ(reply_text(0x09), "unknown error");
  EXPECT_EQ(reply_text(0xFF), "unknown error");
}

TEST(Socks5, AddressFormOnBuffers) {
  Bytes out;
  session::write_socks_addr(domain("example.com", 443), out);
  // 0x0b is the length of "example.com", 11 bytes, and 443 is 0x01bb, high byte first.
  EXPECT_EQ(out, cat({hex("03 0b"), Bytes{'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'}, hex("01 bb")}));

  // A complete name, "abc" with its length 3, but no port bytes after it.
  const Bytes no_port = hex("03 03 61 62 63");
  std::span<const std::uint8_t> view(no_port);
  auto r = session::read_socks_addr(view);
  ASSERT_FALSE(r);
  // The buffer reader calls a cut address an invalid buffer, while the stream reader reports the
  // same kind of cut as an unexpected end of file.
  EXPECT_EQ(r.error().message(), "invalid buf");
}

// One address read from a stream that holds `wire` and then ends.
IoResult<SocksAddr> read_from_stream(const Bytes& wire) {
  // The coroutine reaches `wire` by reference through this lambda, which lives until the end of
  // the full expression, so run has to finish the coroutine before it returns.
  return run([&]() -> asio::awaitable<IoResult<SocksAddr>> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = stream::make_memory_stream_pair(ex);
    // With no bytes to send the stream simply ends, which is how the last case of the table gets
    // its end of file.
    if (!wire.empty()) (void)co_await a->write(wire);
    (void)co_await a->shutdown();
    co_return co_await read_socks_addr_stream(*b);
  }());
}

TEST(Socks5, ReadAddressFromStream) {
  // A case with an address must succeed and give that address; one without must fail with the
  // message in `error`.
  struct Case {
    std::string_view wire;
    std::optional<SocksAddr> addr;
    std::string_view error;  // when addr is none
  };
  // The first byte selects the form: 01 is IPv4, 04 is IPv6, 03 is a name with a length byte. "03
  // 00 1f 90" is thus an empty name with port 0x1f90, 8080. The bytes ff fe are not valid UTF-8,
  // so that name fails although its length and port are complete.
  const std::vector<Case> cases{
      {"01 7f 00 00 01 00 35", v4("127.0.0.1", 53), ""},
      {"04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 01 bb", v4("2001:db8::1", 443), ""},
      {"03 03 61 62 63 00 50", domain("abc", 80), ""},
      {"03 00 1f 90", domain("", 8080), ""},
      {"02 00 00", std::nullopt, "invalid address type"},
      {"03 02 ff fe 00 50", std::nullopt, "invalid domain"},
      {"01 7f 00", std::nullopt, "unexpected eof"},
      {"03 05 61 62", std::nullopt, "unexpected eof"},
      {"", std::nullopt, "unexpected eof"},
  };
  for (const auto& c : cases) {
    auto r = read_from_stream(hex(c.wire));
    if (c.addr) {
      // The streamed text is evaluated only when the assertion fails, so error() is not touched on
      // a result that holds a value.
      ASSERT_TRUE(r) << c.wire << ": " << r.error().message();
      EXPECT_EQ(*r, *c.addr) << c.wire;
    } else {
      ASSERT_FALSE(r) << c.wire;
      EXPECT_EQ(r.error().message(), c.error) << c.wire;
      if (c.error == "unexpected eof") {
        EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
      }
    }
  }
}

TEST(Socks5UdpCodec, DecodeAndEncode) {
  auto d = Socks5UdpCodec::decode(hex("00 00 00 01 7f 00 00 01 00 35"));
  // The result has two levels: the outer one tells an error from a normal return, the inner one
  // whether a datagram was decoded.
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->addr, v4("127.0.0.1", 53));
  EXPECT_TRUE((*d)->payload.empty());

  // The third byte is FRAG; a value of 1 marks a fragment and gives an error, even though the
  // address behind it is well formed.
  auto frag = Socks5UdpCodec::decode(hex("00 00 01 01 7f 00 00 01 00 35"));
  ASSERT_FALSE(frag);
  EXPECT_EQ(frag.error().message(), "unsupported FRAG");

  // Two bytes are too few for the header. That is no error: the outer result succeeds and the
  // inner one is empty, so callers must test both levels.
  auto short_one = Socks5UdpCodec::decode(hex("00 00"));
  ASSERT_TRUE(short_one);
  EXPECT_FALSE(*short_one);

  auto bad_addr = Socks5UdpCodec::decode(hex("00 00 00 07 00"));
  ASSERT_FALSE(bad_addr);
  EXPECT_EQ(bad_addr.error().message(), "invalid address type");

  // The reserved bytes are ignored; the payload runs to the end.
  Bytes out{0xAA};
  const Bytes payload{'p', 'i', 'n', 'g'};
  // The buffer already holds aa, and the expected bytes begin with it: encode appends and leaves
  // earlier content alone.
  Socks5UdpCodec::encode(payload, domain("dns.example", 53), out);
  EXPECT_EQ(out, cat({hex("aa 00 00 00 03 0b"), Bytes{'d', 'n', 's', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'},
                      hex("00 35"), payload}));
  // Dropping the aa puts the header at the front again, where decode expects it. The first
  // reserved byte is then set to 0x12 to show that decoding accepts a nonzero value there.
  out.erase(out.begin());
  out[0] = 0x12;
  auto back = Socks5UdpCodec::decode(out);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->addr, domain("dns.example", 53));
  EXPECT_EQ(Bytes((*back)->payload.begin(), (*back)->payload.end()), payload);
}

struct HandshakeOutcome {
  IoResult<SocksAddr> result;
  Bytes sent;  // everything the client wrote
};

// Runs the client against a peer that has already answered with `answers`
// (one chunk each) and then ends its side.
HandshakeOutcome client_against(std::vector<Bytes> answers, const SocksAddr& target, std::uint8_t command,
                                std::optional<std::string> user, std::optional<std::string> pass) {
  // All answers are written before the client sends its first byte, so they cannot react to it.
  // `sent` therefore shows how far the client went before it succeeded or gave up.
  return run([&]() -> asio::awaitable<HandshakeOutcome> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = stream::make_memory_stream_pair(ex, 64);
    for (const auto& a : answers) (void)co_await server->write(a);
    (void)co_await server->shutdown();
    auto result = co_await socks5_client_handshake(*client, target, command, user, pass);
    // Destroying the client ends its side of the pair. Without this read_to_end would wait for
    // more bytes instead of seeing the end.
    client.reset();
    Bytes sent = co_await read_to_end(*server);
    co_return HandshakeOutcome{std::move(result), std::move(sent)};
  }());
}

// Version 5, reply 00 for success, a reserved byte and address type 01 come before the address;
// 0x0438 is 1080.
const Bytes kOkReply = hex("05 00 00 01 0a 00 00 01 04 38");  // bound 10.0.0.1:1080

TEST(Socks5ClientHandshake, ExchangesBytesExactly) {
  // `sent` is the client's whole output and is compared for failing cases too, so it also pins the
  // step at which the client stops. No `bound` means the handshake must fail with `error`.
  struct Case {
    std::string_view name;
    std::vector<Bytes> answers;
    SocksAddr target;
    std::uint8_t command;
    std::optional<std::string> user, pass;
    Bytes sent;
    std::optional<SocksAddr> bound;
    std::string_view error;
  };
  const Bytes connect_req = hex("05 01 00 01 01 02 03 04 00 50");
  const std::vector<Case> cases{
      {"no auth",
       {hex("05 00"), kOkReply},
       v4("1.2.3.4", 80),
       kCmdConnect,
       {},
       {},
       cat({hex("05 01 00"), connect_req}),
       v4("10.0.0.1", 1080),
       ""},
      {"user and password",
       {hex("05 02"), hex("01 00"), kOkReply},
       v4("1.2.3.4", 80),
       kCmdConnect,
       "user",
       "pw",
       cat({hex("05 01 02 01 04"), Bytes{'u', 's', 'e', 'r'}, hex("02"), Bytes{'p', 'w'}, connect_req}),
       v4("10.0.0.1", 1080),
       ""},
      {"auth answer version not checked",
       {hex("05 02"), hex("05 00"), kOkReply},
       v4("1.2.3.4", 80),
       kCmdConnect,
       "u",
       "p",
       cat({hex("05 01 02 01 01 75 01 70"), connect_req}),
       v4("10.0.0.1", 1080),
       ""},
      {"auth refused",
       {hex("05 02"), hex("01 01")},
       v4("1.2.3.4", 80),
       kCmdConnect,
       "u",
       "p",
       hex("05 01 02 01 01 75 01 70"),
       {},
       "SOCKS5 authentication failed"},
      {"no acceptable method",
       {hex("05 ff")},
       v4("1.2.3.4", 80),
       kCmdConnect,
       {},
       {},
       hex("05 01 00"),
       {},
       "unsupported SOCKS5 authentication method"},
      {"wrong version",
       {hex("04 00")},
       v4("1.2.3.4", 80),
       kCmdConnect,
       {},
       {},
       hex("05 01 00"),
       {},
       "unsupported SOCKS version"},
      {"user without password",
       {hex("05 02")},
       v4("1.2.3.4", 80),
       kCmdConnect,
       "u",
       {},
       hex("05 01 00"),
       {},
       "missing password"},
      {"password without user",
       {hex("05 02")},
       v4("1.2.3.4", 80),
       kCmdConnect,
       {},
       "p",
       hex("05 01 00"),
       {},
       "missing username"},
      {"reply 0x09",
       {hex("05 00"), hex("05 09 00 01 00 00 00 00 00 00")},
       v4("1.2.3.4", 80),
       kCmdConnect,
       {},
       {},
       cat({hex("05 01 00"), connect_req}),
       {},
       "SOCKS5 request failed with unknown error"},
      {"reply refused",
       {hex("05 00"), hex("05 05 00")},
       v4("1.2.3.4", 80),
       kCmdConnect,
       {},
       {},
       cat({hex("05 01 00"), connect_req}),
       {},
       "SOCKS5 request failed with connection refused"},
      {"reply wrong version",
       {hex("05 00"), hex("04 00 00")},
       v4("1.2.3.4", 80),
       kCmdConnect,
       {},
       {},
       cat({hex("05 01 00"), connect_req}),
       {},
       "unsupported SOCKS version"},
      {"udp associate to a name",
       {hex("05 00"), kOkReply},
       domain("example.com", 53),
       kCmdUdpAssociate,
       {},
       {},
       hex("05 01 00 05 03 00 04 00000000000000000000000000000000 0000"),
       v4("10.0.0.1", 1080),
       ""},
      {"udp associate to IPv4",
       {hex("05 00"), kOkReply},
       v4("8.8.8.8", 53),
       kCmdUdpAssociate,
       {},
       {},
       hex("05 01 00 05 03 00 01 00 00 00 00 00 00"),
       v4("10.0.0.1", 1080),
       ""},
      {"connect to a name, empty bound name",
       {hex("05 00"), hex("05 00 00 03 00 01 bb")},
       domain("ab", 443),
       kCmdConnect,
       {},
       {},
       hex("05 01 00 05 01 00 03 02 61 62 01 bb"),
       domain("", 443),
       ""},
      {"server ends early", {hex("05")}, v4("1.2.3.4", 80), kCmdConnect, {}, {}, hex("05 01 00"), {}, "unexpected eof"},
  };
  for (const auto& c : cases) {
    auto out = client_against(c.answers, c.target, c.command, c.user, c.pass);
    // A non-fatal check, so when the bytes differ the result is still examined and reported for
    // the same case.
    EXPECT_EQ(out.sent, c.sent) << c.name;
    if (c.bound) {
      ASSERT_TRUE(out.result) << c.name << ": " << out.result.error().message();
      EXPECT_EQ(*out.result, *c.bound) << c.name;
    } else {
      ASSERT_FALSE(out.result) << c.name;
      EXPECT_EQ(out.result.error().message(), c.error) << c.name;
    }
  }
}

TEST(Socks5ClientHandshake, RefusesCredentialsThatDoNotFitTheLengthByte) {
  // 256 characters are one more than a length byte can hold, 255. Both credentials are present, so
  // the client offers method 02 and finds the problem only after the server has picked it.
  auto out = client_against({hex("05 02")}, v4("1.2.3.4", 80), kCmdConnect, std::string(256, 'u'), "p");
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(out.sent, hex("05 01 02"));  // nothing after the greeting
}

TEST(Socks5SignInMessage, HoldsTheSubnegotiationAndWipesItsBytes) {
  SignInMessage message("user", "pw");
  // The span is taken before the wipe and read again after it, so the message must keep both its
  // storage and its length.
  const std::span<const std::uint8_t> bytes = message.bytes();
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()),
            cat({hex("01 04"), Bytes{'u', 's', 'e', 'r'}, hex("02"), Bytes{'p', 'w'}}));
  message.wipe();
  // The same memory, now zero: the password is gone from it, not moved away.
  ASSERT_EQ(message.bytes().data(), bytes.data());
  // One version byte, two length bytes, four for "user" and two for "pw" make 9.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), Bytes(9, 0x00));
}

}  // namespace
}  // namespace vexo::engine::proxy::socks
