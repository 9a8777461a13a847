// The codec against shadowsocks-libev (Debian's 3.3.5) on loopback: our
// client through ss-server to echo peers (TCP and UDP), and ss-local's
// client (behind its SOCKS5 port) to our server, which echoes. ss-server
// refuses the 2022 names, so those are tested codec against codec.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "engine/proxy/shadowsocks/codec/ss_codec.hpp"
#include "engine/proxy/shadowsocks/codec/ss_test_support.hpp"
#include "engine/testing/echo_peers.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::proxy::shadowsocks::codec {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using asio::use_awaitable;
using namespace test_support;
using engine::test_support::PeerProcess;
using engine::test_support::ScratchDir;

// Leaves room for the slowest UDP case: two datagrams with four tries of 5 s each take 40 s.
constexpr auto kLimit = std::chrono::seconds(60);

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

SocksAddr loopback_target(std::uint16_t port) { return SocksAddr(session::IpAddr(kLoopback), port); }

// Runs the test's task and the echo peers on one io_context until the task
// ends, at most kLimit.
template <class Task>
void run_bounded(asio::io_context& io, Task task) {
  bool finished = false;
  std::exception_ptr failure;
  // The handler stops io because other work on it, such as the echo peers, does not end with the
  // task; without the stop, run_for would last the full limit.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
    io.stop();
  });
  io.run_for(kLimit);
  // ASSERT_TRUE leaves this function and not the calling test, whose remaining checks still run.
  ASSERT_TRUE(finished) << "the exchange did not finish";
  // An exception thrown inside the coroutine surfaces here in the test body, where gtest reports
  // it as a failure.
  if (failure) std::rethrow_exception(failure);
}

// Reads from `s` and opens into `plain` until it holds `want` bytes.
template <class Stream>
asio::awaitable<void> read_opened(tcp::socket& s, Stream& codec, std::size_t want, Bytes& plain) {
  std::array<std::uint8_t, 16 * 1024> buf{};
  while (plain.size() < want) {
    // A read may end in the middle of a chunk, so the codec is handed whatever arrived and plain
    // may not grow in a round. If the peer closes early, the await throws and ends the loop.
    const std::size_t n = co_await s.async_read_some(asio::buffer(buf), use_awaitable);
    auto opened = codec.open(std::span(buf).first(n), plain);
    if (!opened) throw std::runtime_error("open: " + opened.error().text);
  }
}

// A datagram sent until an answer comes (UDP may drop one on a busy
// machine), at most four tries of five seconds.
asio::awaitable<Bytes> ask_udp(udp::socket& s, const udp::endpoint& to, const Bytes& datagram) {
  // Larger than the biggest UDP payload, so an answer cannot be truncated.
  std::array<std::uint8_t, 65536> buf{};
  for (int attempt = 0; attempt < 4; ++attempt) {
    co_await s.async_send_to(asio::buffer(datagram), to, use_awaitable);
    asio::steady_timer timer(s.get_executor(), std::chrono::seconds(5));
    // On expiry the handler cancels the pending receive, which then completes with an error in ec
    // instead of throwing, and the next try begins. When an answer came first, timer.cancel()
    // gives the handler an error and it leaves the socket alone.
    timer.async_wait([&s](const boost::system::error_code& ec) {
      if (!ec) s.cancel();
    });
    udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = co_await s.async_receive_from(asio::buffer(buf), from,
                                                        asio::redirect_error(use_awaitable, ec));
    timer.cancel();
    if (!ec) co_return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  throw std::runtime_error("no UDP answer");
}

// Fixture run once per cipher. It finds the two shadowsocks-libev programs and builds the
// arguments both share; a missing program skips the test instead of failing it.
class LibevTest : public ::testing::TestWithParam<Cipher> {
 protected:
  void SetUp() override {
    // Pairs each program name with the member that receives its path. A skip in SetUp also keeps
    // the test body from running.
    for (auto [program, field] : {std::pair{"ss-server", &ss_server_}, std::pair{"ss-local", &ss_local_}}) {
      auto found = engine::test_support::require_program(program, "shadowsocks-libev");
      if (!found) GTEST_SKIP() << found.error();
      *field = *found;
    }
  }
  // The program path is not included, so each test inserts it at the front. For ss-server -s and
  // -p give the address to listen on, for ss-local the server to connect to. The -m value comes
  // from cipher_name, so our names must match the ones libev knows.
  std::vector<std::string> common_args(std::uint16_t server_port) const {
    return {"-s", "127.0.0.1",
            "-p", std::to_string(server_port),
            "-k", test_password(GetParam()),
            "-m", std::string(cipher_name(GetParam()))};
  }

  std::string ss_server_;
  std::string ss_local_;
  ScratchDir dir_{"ss-libev"};
};

TEST_P(LibevTest, OurClientThroughSsServer) {
  const ServerConfig config = test_config(GetParam());
  asio::io_context io;
  const std::uint16_t tcp_echo = engine::test_support::start_tcp_echo(io);
  const std::uint16_t udp_echo = engine::test_support::start_udp_echo(io);
  // ss-server uses one port number for both protocols, so it must be free for TCP and for UDP.
  const std::uint16_t port = engine::test_support::free_loopback_port_both();
  PeerProcess server("ss-server", dir_.path());
  auto args = common_args(port);
  args.insert(args.begin(), ss_server_);
  // Turns on the UDP relay next to TCP, which the second half of the exchange needs.
  args.push_back("-u");
  ASSERT_TRUE(server.start_listening(args, port)) << server.log_tail();
  ASSERT_TRUE(server.wait_udp(port)) << server.log_tail();

  // Long enough to need several chunks: the AEAD format allows at most 16,383 bytes in one, so the
  // 99,900 bytes left after the first write must be split.
  const Bytes payload = pattern(100'000, 7);
  run_bounded(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    const tcp::endpoint to{kLoopback, port};
    co_await s.async_connect(to, use_awaitable);
    ClientStream client(config, std::make_shared<Context>(), loopback_target(tcp_echo));
    Bytes wire;
    // The header with the first bytes, then the rest in chunks.
    if (!client.seal(std::span(payload).first(100), wire)) throw std::runtime_error("seal");
    co_await asio::async_write(s, asio::buffer(wire), use_awaitable);
    wire.clear();
    if (!client.seal(std::span(payload).subspan(100), wire)) throw std::runtime_error("seal");
    co_await asio::async_write(s, asio::buffer(wire), use_awaitable);
    Bytes echoed;
    // The same ClientStream opens the answer, so it has to live across both directions of the
    // connection.
    co_await read_opened(s, client, payload.size(), echoed);
    EXPECT_EQ(echoed, payload);

    udp::socket u(ex, udp::endpoint(kLoopback, 0));
    // One context serves both encoding and decoding of the datagrams, separate from the one given
    // to the TCP stream.
    Context context;
    const UdpControl control{};
    // Size 0 checks a datagram that carries an address and no payload; 1400 is near what an
    // Ethernet packet holds.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1400}}) {
      auto datagram = encode_client_packet(config, context, control, loopback_target(udp_echo),
                                           std::span(payload).first(size));
      if (!datagram) throw std::runtime_error("encode");
      const udp::endpoint to{kLoopback, port};
      const Bytes answer = co_await ask_udp(u, to, *datagram);
      auto decoded = decode_server_packet(config, context, control, answer);
      if (!decoded) throw std::runtime_error("decode: " + decoded.error().text);
      // A server's UDP answer names the host it came from, which here is the echo peer and not
      // ss-server.
      EXPECT_EQ(decoded->address, loopback_target(udp_echo));
      EXPECT_EQ(decoded->payload, Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(size)));
    }
  });
  // Catches a server that answered and then crashed.
  EXPECT_TRUE(server.running()) << server.log_tail();
}

// ss-local's client reaches our server, which echoes what it opens; the
// test speaks SOCKS5 to ss-local.
TEST_P(LibevTest, SsLocalToOurServer) {
  const ServerConfig config = test_config(GetParam());
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor is listening before ss-local starts, so its
  // connection cannot arrive too early.
  tcp::acceptor acceptor(io, {kLoopback, 0});
  const std::uint16_t server_port = acceptor.local_endpoint().port();
  const std::uint16_t socks_port = engine::test_support::free_loopback_port();
  PeerProcess local("ss-local", dir_.path());
  auto args = common_args(server_port);
  args.insert(args.begin(), ss_local_);
  args.insert(args.end(), {"-b", "127.0.0.1", "-l", std::to_string(socks_port)});
  ASSERT_TRUE(local.start_listening(args, socks_port)) << local.log_tail();

  const auto destination = *SocksAddr::domain("echo.test", 4321);
  // Written by the server coroutine and read after run_bounded returns. Both run on this one
  // thread, so no lock is needed.
  std::optional<SocksAddr> seen;
  // Nothing runs yet: the coroutine gets its turns once run_bounded drives io. It accepts one
  // connection and serves it until that closes.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket s = co_await acceptor.async_accept(use_awaitable);
        ServerStream server(config, std::make_shared<Context>(), nullptr);
        std::array<std::uint8_t, 16 * 1024> buf{};
        boost::system::error_code ec;
        for (;;) {
          const std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
          // The end of the connection arrives here too and is the normal way out.
          if (ec) co_return;
          Bytes plain;
          if (auto opened = server.open(std::span(buf).first(n), plain); !opened) {
            // The coroutine is detached, so nobody would see an exception from it; the failure is
            // recorded directly. Returning closes the socket.
            ADD_FAILURE() << "open: " << opened.error().text;
            co_return;
          }
          if (server.destination()) seen = server.destination();
          // A read may bring only the header or part of a chunk. There is nothing to echo then,
          // and the next read continues.
          if (plain.empty()) continue;
          Bytes wire;
          if (!server.seal(plain, wire)) co_return;
          co_await asio::async_write(s, asio::buffer(wire), use_awaitable);
        }
      },
      asio::detached);

  const Bytes payload = pattern(60'000, 8);
  run_bounded(io, [&]() -> asio::awaitable<void> {
    tcp::socket s(co_await asio::this_coro::executor);
    const tcp::endpoint to{kLoopback, socks_port};
    co_await s.async_connect(to, use_awaitable);
    const std::string host = "echo.test";
    // Sized once and written in place: inserting after the listed bytes
    // makes GCC 12 at -O3 report a copy past their end.
    Bytes hello(8 + host.size() + 2);
    // Two SOCKS5 messages sent at once. The greeting 5, 1, 0 offers one method, no authentication;
    // the request 5, 1, 0, 3 asks to connect to a domain name, whose length follows. With the 9
    // bytes of the name and 2 of the port, hello has 19 bytes.
    const std::uint8_t head[] = {5, 1, 0, 5, 1, 0, 3, static_cast<std::uint8_t>(host.size())};
    auto at = std::copy(std::begin(head), std::end(head), hello.begin());
    at = std::copy(host.begin(), host.end(), at);
    // The port goes high byte first: 0x10 * 256 + 0xE1 = 4096 + 225 = 4321.
    at[0] = 0x10;  // 4321
    at[1] = 0xE1;
    co_await asio::async_write(s, asio::buffer(hello), use_awaitable);
    // Two bytes answer the greeting; ten answer the request: four of header, an IPv4 address and a
    // port.
    std::array<std::uint8_t, 2 + 10> replies{};
    co_await asio::async_read(s, asio::buffer(replies), use_awaitable);
    // Index 1 is the chosen method and index 3 the status of the request, its second byte after
    // the two of the greeting. Zero means accepted in both.
    if (replies[0] != 5 || replies[1] != 0 || replies[3] != 0) throw std::runtime_error("SOCKS5 refused");
    co_await asio::async_write(s, asio::buffer(payload), use_awaitable);
    // Sized in advance because async_read fills the whole buffer and throws if the stream ends
    // sooner.
    Bytes echoed(payload.size());
    co_await asio::async_read(s, asio::buffer(echoed), use_awaitable);
    EXPECT_EQ(echoed, payload);
  });
  // An optional that was never set compares unequal, so this also fails when no header was opened.
  EXPECT_EQ(seen, destination);
}

constexpr std::array kLibevCiphers = {Cipher::Aes128Gcm, Cipher::Aes256Gcm, Cipher::Chacha20IetfPoly1305,
                                      Cipher::XChacha20IetfPoly1305, Cipher::Rc4Md5};

// Test names may hold only letters, digits and underscores, so the hyphenated cipher names cannot
// serve directly.
INSTANTIATE_TEST_SUITE_P(LibevCiphers, LibevTest, ::testing::ValuesIn(kLibevCiphers),
                         [](const auto& info) { return cipher_test_name(info.param); });

}  // namespace
}  // namespace vexo::engine::proxy::shadowsocks::codec
