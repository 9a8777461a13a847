// Half-closed clients in a running engine: a client of the mixed port sends
// its request, ends its sending side and still gets the answer the
// destination sends after that, through a VMess outbound to Debian's v2ray
// and a Trojan outbound to Debian's trojan. The destination answers once it
// has the whole request (neither server passes the client's end on).

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "engine/lib/proxy_e2e_test_support.hpp"
#include "engine/proxy/trojan/trojan_test_support.hpp"
#include "engine/proxy/vmess/v2ray_test_support.hpp"
#include "engine/testing/echo_peers.hpp"

namespace vexo::engine::lib {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kRequestSize = 100000;

// Through the HTTP proxy at `proxy`: CONNECT to 127.0.0.1:`target`, the
// request, the end of the sending side, then everything until the end.
std::string half_closed_exchange(std::uint16_t proxy, std::uint16_t target) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy), ec);
  if (ec) return "connect: " + ec.message();
  // A receive time-out, so a lost answer fails the check instead of hanging.
  timeval limit{15, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string connect = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", target);
  asio::write(socket, asio::buffer(connect), ec);
  if (ec) return "CONNECT: " + ec.message();
  asio::streambuf head;
  const std::size_t head_end = asio::read_until(socket, head, "\r\n\r\n", ec);
  if (ec) return "CONNECT answer: " + ec.message();
  const std::string answer_head(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
  if (!answer_head.starts_with("HTTP/1.1 200")) return "CONNECT answered " + answer_head;
  std::string back = answer_head.substr(head_end);
  asio::write(socket, asio::buffer(std::string(kRequestSize, 'x')), ec);
  if (ec) return "request: " + ec.message();
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return "shutdown: " + ec.message();
  for (;;) {
    std::array<char, 4096> chunk{};
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    back.append(chunk.data(), n);
    if (ec == asio::error::eof) return back;
    if (ec) return back + " then " + ec.message();
  }
}

class HalfCloseEngine : public testing::EngineThroughProxy {
 protected:
  void SetUp() override {
    EngineThroughProxy::SetUp();
    peer_port_ = test_support::start_counting_peer(peer_io_, kRequestSize);
    peer_thread_ = std::thread([this] { peer_io_.run(); });
  }
  void TearDown() override {
    engine_.reset();
    peer_io_.stop();
    if (peer_thread_.joinable()) peer_thread_.join();
  }

  asio::io_context peer_io_;
  std::thread peer_thread_;
  std::uint16_t peer_port_ = 0;
};

TEST_F(HalfCloseEngine, VmessToV2ray) {
  proxy::vmess::v2ray_test::V2rayServer v2ray;
  if (auto why = v2ray.start(0, false); !why.empty()) GTEST_SKIP() << why;
  start_engine(fmt::format("{{name: p, type: vmess, server: 127.0.0.1, port: {}, uuid: {}, alter-id: 0, cipher: auto}}",
                           v2ray.port(), proxy::vmess::v2ray_test::kUserId));
  EXPECT_EQ(half_closed_exchange(mixed_, peer_port_), fmt::format("got {} bytes", kRequestSize)) << v2ray.log();
}

TEST_F(HalfCloseEngine, TrojanToTrojan) {
  proxy::trojan::trojan_test::TrojanServer trojan;
  // Nothing falls back: the password is right.
  if (auto why = trojan.start(test_support::free_loopback_port()); !why.empty()) GTEST_SKIP() << why;
  start_engine(
      fmt::format("{{name: p, type: trojan, server: 127.0.0.1, port: {}, password: {}, sni: localhost, "
                  "skip-cert-verify: true}}",
                  trojan.port(), proxy::trojan::trojan_test::kPassword));
  EXPECT_EQ(half_closed_exchange(mixed_, peer_port_), fmt::format("got {} bytes", kRequestSize)) << trojan.log();
}

}  // namespace
}  // namespace vexo::engine::lib
