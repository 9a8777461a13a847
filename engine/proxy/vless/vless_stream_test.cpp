// The VLESS request and response headers at the byte level, against a
// server end that the test plays on an in-memory pair.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "base/log/log.hpp"
#include "engine/proxy/vless/vless_stream.hpp"
#include "engine/proxy/vless/vless_test_support.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/stream/tcp_stream.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::vless {
namespace {

namespace asio = boost::asio;
using session::IoErrorKind;
using test_support::cat;
using test_support::hex;
using test_support::text;
using namespace std::chrono_literals;

SocksAddr ip(const char* address, std::uint16_t port) { return SocksAddr(asio::ip::make_address(address), port); }

// A VLESS stream over an in-memory pair whose far end the test plays.
struct Link {
  explicit Link(VlessStreamSetup setup) {
    auto [near, far] = stream::make_memory_stream_pair(io.get_executor());
    server = std::move(far);
    vless = std::make_unique<VlessStream>(io.get_executor(), std::move(near), std::move(setup));
  }
  asio::io_context io;
  stream::ProxyStreamPtr server;
  std::unique_ptr<VlessStream> vless;
};

struct RequestCase {
  const char* what;
  SocksAddr destination;
  std::optional<std::string> flow;  // as configured
  bool udp;
  Bytes payload;
  Bytes wire;  // what the server reads, in one piece
};

std::vector<RequestCase> request_cases() {
  const Bytes hundred(100, 0x61);
  const auto name = SocksAddr::domain("example.com", 80);
  return {
      {"100 bytes, no flow, to 1.2.3.4:443", ip("1.2.3.4", 443), std::nullopt, false, hundred,
       cat({hex("00"), kUserIdBytes, hex("00 01 01bb 01 01020304"), hundred})},
      {"a first write of no bytes sends the header alone",
       ip("1.2.3.4", 443),
       std::nullopt,
       false,
       {},
       cat({hex("00"), kUserIdBytes, hex("00 01 01bb 01 01020304")})},
      {"vision-udp443 over TCP carries the vision flow", ip("1.2.3.4", 443), std::string(kVisionUdp443Flow), false,
       text("x"),
       cat({hex("00"), kUserIdBytes, hex("12 0a 10"), text("xtls-rprx-vision"), hex("01 01bb 01 01020304"),
            text("x")})},
      {"UDP with a Vision flow carries none", ip("1.2.3.4", 53), std::string(kVisionFlow), true, text("q"),
       cat({hex("00"), kUserIdBytes, hex("00 02 0035 01 01020304"), text("q")})},
      {"another flow goes as it is", ip("1.2.3.4", 443), std::string("custom"), false, text("x"),
       cat({hex("00"), kUserIdBytes, hex("08 0a 06"), text("custom"), hex("01 01bb 01 01020304"), text("x")})},
      {"a domain", *name, std::nullopt, false, text("x"),
       cat({hex("00"), kUserIdBytes, hex("00 01 0050 02 0b"), text("example.com"), text("x")})},
      {"an IPv6 address", ip("2001:db8::1", 8443), std::nullopt, false, text("x"),
       cat({hex("00"), kUserIdBytes, hex("00 01 20fb 03 20010db8000000000000000000000001"), text("x")})},
  };
}

TEST(VlessRequest, FirstWriteCarriesTheHeaderInOneBuffer) {
  for (const RequestCase& c : request_cases()) {
    SCOPED_TRACE(c.what);
    VlessStreamSetup setup = test_setup(c.destination);
    setup.udp = c.udp;
    setup.flow = request_flow(c.flow, c.udp);
    Link link(std::move(setup));
    auto& [io, server, vless_ptr] = link;
    VlessStream& vless = *vless_ptr;
    const Bytes got = test_support::run(io, [&]() -> asio::awaitable<Bytes> {
      auto wrote = co_await vless.write(c.payload);
      EXPECT_TRUE(wrote.has_value());
      co_return co_await one_read(*server);
    }());
    EXPECT_EQ(got, c.wire);
    EXPECT_TRUE(vless.request_sent());
  }
}

TEST(VlessRequest, UnparsableIdAndOverlongFlowAreRefused) {
  EXPECT_EQ(parse_user_id("not-a-uuid").error(), IoError(IoErrorKind::InvalidInput, "invalid UUID format"));
  for (const char* form : {"b831381d-6324-4d53-ad4f-8cda48b30811", "b831381d63244d53ad4f8cda48b30811",
                           "{B831381D-6324-4D53-AD4F-8CDA48B30811}", "urn:uuid:b831381d-6324-4d53-ad4f-8cda48b30811"}) {
    auto id = parse_user_id(form);
    ASSERT_TRUE(id.has_value()) << form;
    EXPECT_EQ(Bytes(id->begin(), id->end()), kUserIdBytes) << form;
  }
  Bytes out;
  EXPECT_TRUE(append_request_header(out, kUserId, std::string(127, 'f'), false, ip("1.2.3.4", 1)).has_value());
  EXPECT_EQ(append_request_header(out, kUserId, std::string(128, 'f'), false, ip("1.2.3.4", 1)).error().kind(),
            IoErrorKind::InvalidInput);
}

struct ResponseCase {
  const char* what;
  std::vector<Bytes> pieces;  // written by the server one by one, then it closes
  bool shut_down_first = false;
  bool shared = false;
  // The payload read, or the error's kind and the start of its text.
  std::string payload;
  std::optional<IoErrorKind> kind = std::nullopt;
  std::string error_start = "";
  std::string error_end = "";
};

std::vector<ResponseCase> response_cases() {
  return {
      {"00 00 then payload", {hex("0000"), text("pay")}, false, false, "pay"},
      {"three addon bytes skipped", {hex("0003 aabbcc"), text("pay")}, false, false, "pay"},
      {"a byte at a time", {hex("00"), hex("02"), hex("aa"), hex("bb"), text("p")}, false, false, "p"},
      {"a wrong version",
       {hex("0100")},
       false,
       false,
       "",
       IoErrorKind::InvalidData,
       "invalid VLESS response version: 1",
       ""},
      {"closed after one byte",
       {hex("00")},
       false,
       false,
       "",
       IoErrorKind::UnexpectedEof,
       "connection closed before the VLESS response (outbound \"vl\", destination 1.2.3.4:443, ",
       " ms after the request)"},
      {"closed inside the addons",
       {hex("0005 aa")},
       false,
       false,
       "",
       IoErrorKind::UnexpectedEof,
       "connection closed inside the VLESS response (outbound \"vl\", destination 1.2.3.4:443, ",
       ")"},
      {"closed after the local side",
       {},
       true,
       false,
       "",
       IoErrorKind::UnexpectedEof,
       "connection closed before the VLESS response (",
       " ms before)"},
      {"closed on a shared connection",
       {},
       false,
       true,
       "",
       IoErrorKind::UnexpectedEof,
       "connection closed before the VLESS response (",
       "; only this stream ended, its shared connection stayed up)"},
  };
}

TEST(VlessResponse, IsStrippedOrRefused) {
  log::set_max_level(log::Level::Debug);
  for (const ResponseCase& c : response_cases()) {
    SCOPED_TRACE(c.what);
    log::CaptureSink logs;
    VlessStreamSetup setup = test_setup(ip("1.2.3.4", 443));
    setup.over_shared_connection = c.shared;
    Link link(std::move(setup));
    auto& [io, server, vless_ptr] = link;
    VlessStream& vless = *vless_ptr;
    const auto result = test_support::run(io, [&]() -> asio::awaitable<IoResult<std::string>> {
      const Bytes hi = text("hi");
      auto wrote = co_await vless.write(hi);
      EXPECT_TRUE(wrote.has_value());
      if (c.shut_down_first) {
        auto shut = co_await vless.shutdown();
        EXPECT_TRUE(shut.has_value());
      }
      for (const Bytes& piece : c.pieces) {
        auto sent = co_await server->write(piece);
        EXPECT_TRUE(sent.has_value());
      }
      auto ended = co_await server->shutdown();
      EXPECT_TRUE(ended.has_value());
      std::string payload;
      Bytes buf(64);
      for (;;) {
        auto n = co_await vless.read_some(buf);
        if (!n) co_return std::unexpected(std::move(n.error()));
        if (*n == 0) co_return payload;
        payload.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    }());
    if (!c.kind) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, c.payload);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), *c.kind);
    EXPECT_TRUE(result.error().message().starts_with(c.error_start)) << result.error().message();
    EXPECT_TRUE(result.error().message().ends_with(c.error_end)) << result.error().message();
    // An end the local side caused is no error of the connection.
    bool logged_error = false;
    for (const auto& e : logs.events()) logged_error |= e.level == log::Level::Error;
    EXPECT_EQ(logged_error, !c.shut_down_first);
  }
  log::set_max_level(log::Level::Info);
}

// A read that starts before any write still strips the response: it waits
// for the first write, which sends the request.
TEST(VlessResponse, ReadStartedBeforeTheFirstWriteStripsIt) {
  VlessStreamSetup setup = test_setup(ip("1.2.3.4", 443));
  setup.server_first_delay = 10s;  // never reached here
  Link link(std::move(setup));
  auto& [io, server, vless_ptr] = link;
  VlessStream& vless = *vless_ptr;
  const std::string got = test_support::run(io, [&]() -> asio::awaitable<std::string> {
    std::string read_text;
    auto reader = [&]() -> asio::awaitable<void> {
      Bytes buf(64);
      auto n = co_await vless.read_some(buf);
      if (n) read_text.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    };
    asio::co_spawn(io, reader(), asio::detached);
    asio::steady_timer pause(io, 20ms);
    co_await pause.async_wait(asio::use_awaitable);
    const Bytes ping = text("ping");
    auto wrote = co_await vless.write(ping);
    EXPECT_TRUE(wrote.has_value());
    const Bytes request = co_await one_read(*server);
    EXPECT_EQ(request, cat({hex("00"), kUserIdBytes, hex("00 01 01bb 01 01020304"), text("ping")}));
    const Bytes pong = cat({hex("0000"), text("pong")});
    auto answered = co_await server->write(pong);
    EXPECT_TRUE(answered.has_value());
    while (read_text.empty()) co_await asio::post(io, asio::use_awaitable);
    co_return read_text;
  }());
  EXPECT_EQ(got, "pong");
}

// A server that speaks first (a banner) gets the header alone once nothing
// was written within the delay; later writes follow it unchanged.
TEST(VlessResponse, ServerFirstProtocolGetsTheHeaderAloneAfterTheDelay) {
  VlessStreamSetup setup = test_setup(ip("1.2.3.4", 25));
  setup.server_first_delay = 30ms;
  Link link(std::move(setup));
  auto& [io, server, vless_ptr] = link;
  VlessStream& vless = *vless_ptr;
  test_support::run(io, [&]() -> asio::awaitable<bool> {
    const auto started = std::chrono::steady_clock::now();
    bool served = false;
    auto banner_server = [&]() -> asio::awaitable<void> {
      const Bytes request = co_await one_read(*server);
      EXPECT_EQ(request, cat({hex("00"), kUserIdBytes, hex("00 01 0019 01 01020304")}));
      EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
      const Bytes banner = cat({hex("0000"), text("220 ready\r\n")});
      auto greeted = co_await server->write(banner);
      EXPECT_TRUE(greeted.has_value());
      const Bytes next = co_await one_read(*server);
      EXPECT_EQ(next, text("EHLO a\r\n"));
      served = true;
    };
    asio::co_spawn(io, banner_server(), asio::detached);
    Bytes buf(64);
    auto n = co_await vless.read_some(buf);
    EXPECT_TRUE(n.has_value());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value_or(0))), "220 ready\r\n");
    const Bytes ehlo = text("EHLO a\r\n");
    auto wrote = co_await vless.write(ehlo);
    EXPECT_TRUE(wrote.has_value());
    while (!served) co_await asio::post(io, asio::use_awaitable);
    co_return true;
  }());
}

// Shut down before any write: no header ever goes, and a waiting read
// reads what the server sends as it is.
TEST(VlessResponse, ShutdownBeforeAnyWriteSendsNoHeader) {
  VlessStreamSetup setup = test_setup(ip("1.2.3.4", 443));
  setup.server_first_delay = 10s;
  Link link(std::move(setup));
  auto& [io, server, vless_ptr] = link;
  VlessStream& vless = *vless_ptr;
  test_support::run(io, [&]() -> asio::awaitable<bool> {
    std::optional<IoResult<std::size_t>> read;
    auto reader = [&]() -> asio::awaitable<void> {
      Bytes buf(64);
      read = co_await vless.read_some(buf);
    };
    asio::co_spawn(io, reader(), asio::detached);
    co_await asio::post(io, asio::use_awaitable);
    auto shut = co_await vless.shutdown();
    EXPECT_TRUE(shut.has_value());
    const Bytes none = co_await one_read(*server);  // the end
    EXPECT_TRUE(none.empty());
    auto ended = co_await server->shutdown();
    EXPECT_TRUE(ended.has_value());
    while (!read) co_await asio::post(io, asio::use_awaitable);
    EXPECT_EQ(read->value_or(99), 0u);
    co_return true;
  }());
  EXPECT_FALSE(vless.request_sent());
}

}  // namespace
}  // namespace vexo::engine::proxy::vless

namespace vexo::engine::proxy::vless {
namespace {

// The socket goes to a relay only while every byte passes unchanged: not
// before the request is out (its header is still to come), not before the
// response is read (its header must be stripped), never for UDP (framed).
TEST(VlessSplice, SocketIsHandedOutOnlyOnceBothHeadersArePast) {
  for (const bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket near(io);
    near.connect(acceptor.local_endpoint());
    auto tcp = std::make_unique<stream::TcpStream>(std::move(near));
    stream::TcpStream* const socket = tcp.get();
    stream::TcpStream server(acceptor.accept());
    VlessStreamSetup setup = test_setup(ip("1.2.3.4", 443));
    setup.udp = udp;
    VlessStream vless(io.get_executor(), std::move(tcp), std::move(setup));
    std::vector<stream::TcpStream*> seen;
    const bool read = test_support::run(io, [&]() -> asio::awaitable<bool> {
      seen.push_back(vless.plain_tcp());  // nothing sent
      const Bytes hi = text("hi");
      auto wrote = co_await vless.write(hi);
      EXPECT_TRUE(wrote.has_value());
      seen.push_back(vless.plain_tcp());  // the response not read
      const Bytes request = co_await one_read(server);
      EXPECT_FALSE(request.empty());
      const Bytes ok = cat({hex("0000"), text("ok")});
      auto answered = co_await server.write(ok);
      EXPECT_TRUE(answered.has_value());
      Bytes buf(64);
      auto n = co_await vless.read_some(buf);
      seen.push_back(vless.plain_tcp());
      co_return n.has_value() && *n == 2;
    }());
    EXPECT_TRUE(read);
    const std::vector<stream::TcpStream*> expected = {nullptr, nullptr, udp ? nullptr : socket};
    EXPECT_EQ(seen, expected);
  }
}

}  // namespace
}  // namespace vexo::engine::proxy::vless
