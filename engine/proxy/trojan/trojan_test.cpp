// The Trojan request and UDP framing byte for byte, the datagram channel
// over an in-memory stream, the handler's public forms and the converter.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "engine/stream/memory_stream.hpp"
#include "engine/app/outbound/outbound_loader.hpp"
#include "engine/proxy/registry/protocol_registry.hpp"
#include "engine/proxy/trojan/trojan.hpp"
#include "engine/proxy/trojan/trojan_outbound.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::trojan {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using test_support::hex;

const auto kV4 = asio::ip::make_address("127.0.0.1");
const auto kV6 = asio::ip::make_address("2001:db8::1");

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

SocksAddr domain(std::string name, std::uint16_t port) { return *SocksAddr::domain(std::move(name), port); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---------------------------------------------------------------- request

TEST(TrojanRequest, DigestIsLowerCaseHexOfSha224) {
  const std::string digest = trojan_password_digest("password");
  EXPECT_EQ(digest, "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01");
  EXPECT_EQ(digest.size(), kPasswordDigestLength);
  // The empty password has a digest too.
  EXPECT_EQ(trojan_password_digest(""), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
}

TEST(TrojanRequest, LayoutPerCommandAndAddressForm) {
  const std::string digest = trojan_password_digest("password");
  const Bytes prefix = concat({bytes(digest), hex("0d0a")});
  struct Case {
    const char* what;
    std::uint8_t command;
    SocksAddr destination;
    Bytes tail;  // after digest and CRLF
  };
  const std::vector<Case> cases{
      {"connect ipv4", kCmdConnect, SocksAddr(kV4, 80), hex("01 01 7f000001 0050 0d0a")},
      {"udp ipv4", kCmdUdpAssociate, SocksAddr(kV4, 53), hex("03 01 7f000001 0035 0d0a")},
      {"connect ipv6", kCmdConnect, SocksAddr(kV6, 443), hex("01 04 20010db8000000000000000000000001 01bb 0d0a")},
      {"connect domain", kCmdConnect, domain("example.com", 443),
       concat({hex("01 03 0b"), bytes("example.com"), hex("01bb 0d0a")})},
      {"udp domain", kCmdUdpAssociate, domain("a.b", 1), concat({hex("03 03 03"), bytes("a.b"), hex("0001 0d0a")})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_trojan_request(digest, c.command, c.destination), concat({prefix, c.tail})) << c.what;
  }
}

// ---------------------------------------------------------------- UDP frames

TEST(TrojanUdpFrame, EncodeLayout) {
  struct Case {
    const char* what;
    SocksAddr addr;
    Bytes payload;
    Bytes frame;
  };
  const std::vector<Case> cases{
      {"ipv4", SocksAddr(kV4, 53), bytes("ping"), concat({hex("01 7f000001 0035 0004 0d0a"), bytes("ping")})},
      {"ipv6 empty", SocksAddr(kV6, 7), {}, hex("04 20010db8000000000000000000000001 0007 0000 0d0a")},
      {"domain", domain("dns.test", 853), bytes("q"),
       concat({hex("03 08"), bytes("dns.test"), hex("0355 0001 0d0a 71")})},
  };
  for (const auto& c : cases) {
    Bytes out;
    ASSERT_TRUE(encode_trojan_udp_frame(c.addr, c.payload, out)) << c.what;
    EXPECT_EQ(out, c.frame) << c.what;
    // What goes out parses back to the same address and payload.
    auto parsed = parse_trojan_udp_frame(out);
    auto* frame = std::get_if<TrojanUdpFrame>(&parsed);
    ASSERT_NE(frame, nullptr) << c.what;
    EXPECT_EQ(frame->addr, c.addr) << c.what;
    EXPECT_EQ(Bytes(frame->payload.begin(), frame->payload.end()), c.payload) << c.what;
    EXPECT_EQ(frame->consumed, out.size()) << c.what;
    // Every proper prefix asks for more bytes.
    for (std::size_t n = 0; n < out.size(); ++n) {
      auto partial = parse_trojan_udp_frame(std::span<const std::uint8_t>(out.data(), n));
      EXPECT_TRUE(std::holds_alternative<TrojanNeedMore>(partial)) << c.what << " prefix " << n;
    }
  }
  Bytes out;
  const Bytes huge(65536, 0);
  auto refused = encode_trojan_udp_frame(SocksAddr(kV4, 1), huge, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), session::IoErrorKind::InvalidInput);
  EXPECT_TRUE(out.empty());
}

TEST(TrojanUdpFrame, MalformedFramesEndWithTheirText) {
  struct Case {
    const char* what;
    Bytes frame;
    std::string error;
  };
  const std::vector<Case> cases{
      {"CRLF swapped", hex("01 7f000001 0035 0001 0a0d 00"), "invalid trojan data"},
      {"address type 2", hex("02 7f000001 0035 0001 0d0a 00"), "invalid socks addr type: 2"},
      {"address type 0", hex("00"), "invalid socks addr type: 0"},
      {"domain not UTF-8", hex("03 02 c328 0035 0000 0d0a"),
       "failed to read socks addr from Trojan stream: invalid domain"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_trojan_udp_frame(c.frame);
    auto* error = std::get_if<TrojanFrameError>(&parsed);
    ASSERT_NE(error, nullptr) << c.what;
    EXPECT_EQ(error->message, c.error) << c.what;
  }
}

// ---------------------------------------------------------------- TrojanDatagram

TEST(TrojanDatagram, FrameInThreePiecesIsDeliveredOnceAndTheNextFollows) {
  log::set_max_level(log::Level::Trace);
  log::CaptureSink logs;
  auto outcome = test_support::run([]() -> asio::awaitable<std::vector<UdpPacket>> {
    auto [ours, server] = stream::make_memory_stream_pair(co_await asio::this_coro::executor);
    const SocksAddr session_dst(kV4, 5353);
    TrojanDatagram channel(std::move(ours), session_dst);

    Bytes big(3000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    Bytes first;
    (void)encode_trojan_udp_frame(SocksAddr(kV4, 53), big, first);
    Bytes second;
    (void)encode_trojan_udp_frame(domain("echo.test", 7), bytes("next"), second);
    // Three pieces; the last one also carries the whole next frame and a
    // frame with "\n\r" in place of CRLF.
    const Bytes p1(first.begin(), first.begin() + 5);
    const Bytes p2(first.begin() + 5, first.begin() + 1500);
    Bytes p3 = concat({Bytes(first.begin() + 1500, first.end()), second, hex("01 7f000001 0035 0001 0a0d 00")});
    std::vector<UdpPacket> got;
    for (const Bytes* piece : std::initializer_list<const Bytes*>{&p1, &p2, &p3}) {
      auto w = co_await server->write(*piece);
      EXPECT_TRUE(w);
    }
    for (int i = 0; i < 3; ++i) {
      auto packet = co_await channel.recv_from();
      if (!packet) break;
      got.push_back(std::move(*packet));
    }
    // Once ended it stays ended.
    auto after = co_await channel.recv_from();
    EXPECT_FALSE(after);
    co_return got;
  }());
  ASSERT_EQ(outcome.size(), 2u);
  EXPECT_EQ(outcome[0].data.size(), 3000u);
  EXPECT_EQ(outcome[0].data[2999], static_cast<std::uint8_t>(2999 * 7));
  EXPECT_EQ(outcome[0].dst_addr, SocksAddr(kV4, 53));
  EXPECT_EQ(outcome[0].src_addr, SocksAddr(kV4, 5353));
  EXPECT_EQ(outcome[1].data, bytes("next"));
  EXPECT_EQ(outcome[1].dst_addr, domain("echo.test", 7));
  EXPECT_TRUE(logs.contains("invalid trojan data"));
  log::set_max_level(log::Level::Info);
}

TEST(TrojanDatagram, SendFramesEachPacketWithItsOwnDestinationAndEndOfStreamEnds) {
  log::set_max_level(log::Level::Trace);
  log::CaptureSink logs;
  auto written = test_support::run([]() -> asio::awaitable<Bytes> {
    auto [ours, server] = stream::make_memory_stream_pair(co_await asio::this_coro::executor);
    TrojanDatagram channel(std::move(ours), SocksAddr(kV4, 53));
    UdpPacket a{bytes("one"), SocksAddr(), SocksAddr(kV4, 53), std::nullopt};
    UdpPacket b{bytes("two"), SocksAddr(), SocksAddr(kV6, 443), std::nullopt};
    EXPECT_TRUE(co_await channel.send_to(std::move(a)));
    EXPECT_TRUE(co_await channel.send_to(std::move(b)));
    Bytes got;
    const std::size_t want = 14 + 26;
    while (got.size() < want) {
      Bytes buf(64);
      auto n = co_await server->read_some(buf);
      if (!n || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    // The server's end of stream ends the packet stream.
    server.reset();
    auto none = co_await channel.recv_from();
    EXPECT_FALSE(none);
    co_return got;
  }());
  EXPECT_EQ(written, concat({hex("01 7f000001 0035 0003 0d0a"), bytes("one"),
                             hex("04 20010db8000000000000000000000001 01bb 0003 0d0a"), bytes("two")}));
  EXPECT_TRUE(logs.contains("failed to read socks addr from Trojan stream: early eof"));
  log::set_max_level(log::Level::Info);
}

// ---------------------------------------------------------------- handler and converter

// The handler's request on the wire, over plain TCP (no TLS layer) to a
// listener that records it.
TEST(TrojanHandler, WritesTheRequestThenTheApplicationBytes) {
  struct Case {
    const char* what;
    bool udp;
    Bytes want;
  };
  const std::string digest = trojan_password_digest("pw");
  const SocksAddr dst = domain("dest.test", 8443);
  const std::vector<Case> cases{
      {"tcp", false, concat({bytes(digest), hex("0d0a 01 03 09"), bytes("dest.test"), hex("20fb 0d0a"), bytes("app")})},
      {"udp", true,
       concat({bytes(digest), hex("0d0a 03 03 09"), bytes("dest.test"), hex("20fb 0d0a"),
               hex("01 7f000001 0035 0003 0d0a"), bytes("app")})},
  };
  for (const auto& c : cases) {
    auto got = test_support::run([&]() -> asio::awaitable<Bytes> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(kV4, 0));
      TrojanOptions options;
      options.name = "plain";
      options.server = "127.0.0.1";
      options.port = acceptor.local_endpoint().port();
      options.password = "pw";
      options.udp = true;
      auto handler = std::make_shared<Trojan>(std::move(options));
      Session session;
      session.destination = dst;
      const ResolverPtr resolver;
      Bytes received;
      auto reader = [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        const std::size_t want = c.want.size();
        while (received.size() < want) {
          std::array<std::uint8_t, 512> buf{};
          auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          received.insert(received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
      };
      auto done = std::make_shared<bool>(false);
      asio::co_spawn(ex, reader(), [done](std::exception_ptr) { *done = true; });
      if (c.udp) {
        auto channel = co_await handler->connect_datagram(session, resolver);
        EXPECT_TRUE(channel);
        if (!channel) co_return received;
        EXPECT_EQ((*channel)->chain()->names(), std::vector<std::string>{"plain"});
        UdpPacket packet{bytes("app"), SocksAddr(), SocksAddr(kV4, 53), std::nullopt};
        EXPECT_TRUE(co_await (*channel)->send_to(std::move(packet)));
        asio::steady_timer timer(ex);
        while (!*done) {
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(asio::use_awaitable);
        }
      } else {
        auto stream = co_await handler->connect_stream(session, resolver);
        EXPECT_TRUE(stream);
        if (!stream) co_return received;
        EXPECT_EQ((*stream)->chain()->names(), std::vector<std::string>{"plain"});
        const Bytes app = bytes("app");
        EXPECT_TRUE(co_await (*stream)->write(app));
        EXPECT_TRUE(co_await (*stream)->flush());
        asio::steady_timer timer(ex);
        while (!*done) {
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(asio::use_awaitable);
        }
      }
      co_return received;
    }());
    EXPECT_EQ(got, c.want) << c.what;
  }
}

OutboundTrojan record(std::string name = "tj") {
  OutboundTrojan r;
  r.common.name = std::move(name);
  r.common.server = "trojan.example";
  r.common.port = 443;
  r.password = "s3cret-pass";
  return r;
}

TEST(TrojanConverter, TlsOptionsFollowTheRecord) {
  struct Case {
    const char* what;
    std::optional<std::string> network;
    std::optional<std::vector<std::string>> alpn;
    std::optional<std::string> sni;
    std::vector<std::string> want_alpn;
    std::string want_server_name;
  };
  const std::vector<Case> cases{
      {"defaults", std::nullopt, std::nullopt, std::nullopt, {"h2", "http/1.1"}, "trojan.example"},
      {"tcp", "tcp", std::nullopt, "front.test", {"h2", "http/1.1"}, "front.test"},
      {"ws", "ws", std::nullopt, std::nullopt, {"http/1.1"}, "trojan.example"},
      {"grpc", "grpc", std::nullopt, std::nullopt, {"h2", "http/1.1"}, "trojan.example"},
      {"explicit alpn", "ws", std::vector<std::string>{"h3"}, std::nullopt, {"h3"}, "trojan.example"},
  };
  for (const auto& c : cases) {
    auto r = record();
    r.network = c.network;
    r.alpn = c.alpn;
    r.sni = c.sni;
    const auto tls = trojan_tls_options(r);
    ASSERT_TRUE(tls.alpn) << c.what;
    EXPECT_EQ(*tls.alpn, c.want_alpn) << c.what;
    EXPECT_EQ(tls.server_name, c.want_server_name) << c.what;
    EXPECT_FALSE(tls.skip_cert_verify) << c.what;
  }
  auto skip = record();
  skip.skip_cert_verify = true;
  EXPECT_TRUE(trojan_tls_options(skip).skip_cert_verify);
}

TEST(TrojanConverter, NetworkChoicesAreCheckedWithClearTexts) {
  struct Case {
    const char* what;
    std::function<void(OutboundTrojan&)> edit;
    std::string error;
  };
  const std::vector<Case> cases{
      {"ws without options", [](auto& r) { r.network = "ws"; }, "invalid config: ws_opts is required for ws"},
      {"ws with a header that would split the request",
       [](auto& r) {
         r.network = "ws";
         r.ws_opts = proxy::transport::ws::WsOpt{};
         r.ws_opts->headers = std::map<std::string, std::string>{{"X-A\r\nInjected", "1"}};
       },
       "invalid config: invalid ws_opts: "},
      {"grpc without options", [](auto& r) { r.network = "grpc"; }, "invalid config: grpc_opts is required for grpc"},
      {"h2", [](auto& r) { r.network = "h2"; }, "invalid config: unsupported trojan network: h2"},
      {"xhttp", [](auto& r) { r.network = "xhttp"; }, "invalid config: unsupported trojan network: xhttp"},
      {"ech text that is not base64",
       [](auto& r) {
         r.ech_opts = proxy::transport::EchOpts{true, "%%"};
       },
       "invalid config: ech config: invalid base64 in ech-opts.config"},
  };
  for (const auto& c : cases) {
    auto r = record();
    c.edit(r);
    auto handler = convert_trojan_outbound(r);
    ASSERT_FALSE(handler) << c.what;
    EXPECT_TRUE(handler.error().display().starts_with(c.error)) << c.what << ": " << handler.error().display();
  }
  // GREASE ECH and an ECH list (one X25519 configuration for
  // public.example) both build.
  for (const char* config :
       {"", "AEH+DQA9AQAgACCrq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urqwAEAAEAAQAOcHVibGljLmV4YW1wbGUAAA=="}) {
    auto r = record();
    r.ech_opts = proxy::transport::EchOpts{true, *config ? std::optional<std::string>(config) : std::nullopt};
    auto handler = convert_trojan_outbound(r);
    EXPECT_TRUE(handler) << config << ": " << handler.error().display();
  }
  for (const char* network : {"ws", "grpc"}) {
    auto r = record();
    r.network = network;
    r.ws_opts = proxy::transport::ws::WsOpt{};
    r.grpc_opts = proxy::transport::grpc::GrpcOpt{};
    auto handler = convert_trojan_outbound(r);
    EXPECT_TRUE(handler) << network << ": " << handler.error().display();
  }
}

TEST(TrojanConverter, HandlerFormsNeverShowThePassword) {
  log::set_max_level(log::Level::Trace);
  log::CaptureSink logs;
  auto r = record();
  r.skip_cert_verify = true;
  r.client_fingerprint = "chrome";
  auto handler = convert_trojan_outbound(r);
  ASSERT_TRUE(handler) << handler.error().display();
  const Trojan& t = **handler;
  EXPECT_EQ(t.handler_name(), "tj");
  EXPECT_EQ(t.outbound_type(), OutboundType::Trojan);
  EXPECT_FALSE(test_support::run(t.support_udp()));  // "udp" absent: no UDP
  EXPECT_EQ(t.debug_text(), "Trojan { name: \"tj\" }");
  const auto fields = t.extra_api_fields();
  EXPECT_EQ(fields.dump(), R"({"server":"trojan.example","port":443,"password":true,"tls":true})");
  EXPECT_TRUE(logs.contains("skipping TLS cert verification for tj"));
  EXPECT_TRUE(logs.contains("client-fingerprint `chrome` parsed as Chrome131 for proxy tj; wired into the TLS client"));
  auto unknown = record();
  unknown.client_fingerprint = "randomized";
  ASSERT_TRUE(convert_trojan_outbound(unknown));
  EXPECT_TRUE(logs.contains(
      "unknown client-fingerprint `randomized` for proxy tj; using the TLS library's default ClientHello"));

  const std::string digest = trojan_password_digest(r.password);
  for (const auto& event : logs.events()) {
    EXPECT_EQ(event.message.find(r.password), std::string::npos) << event.message;
    EXPECT_EQ(event.message.find(digest), std::string::npos) << event.message;
  }
  EXPECT_EQ(t.debug_text().find(r.password), std::string::npos);

  auto with_udp = record();
  with_udp.udp = true;
  EXPECT_TRUE(test_support::run((*convert_trojan_outbound(with_udp))->support_udp()));
  log::set_max_level(log::Level::Info);
}

TEST(TrojanConverter, RegistersUnderTrojan) {
  proxy::registry::clear_outbound_factories();
  register_protocol();
  const std::vector<schema::OutboundDefinition> records{schema::common_definition("trojan", record("a")), [] {
                                                          auto r = record("b");
                                                          r.network = "h2";
                                                          return schema::common_definition("trojan", r);
                                                        }()};
  log::CaptureSink logs;
  const auto handlers = outbound::load_outbound_proxies(records);
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_EQ(handlers[0]->handler_name(), "a");
  EXPECT_TRUE(logs.contains("failed to load trojan outbound b: invalid config: unsupported trojan network: h2"));
  proxy::registry::clear_outbound_factories();
}

}  // namespace
}  // namespace vexo::engine::proxy::trojan
