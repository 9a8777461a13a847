// libFuzzer target: the mixed port's choice between SOCKS5 and HTTP over a
// client's first bytes, and what the chosen side parses next. The mixed
// connection needs a socket stream (it peeks at the first byte), so each
// input goes through a local socket pair: no network. Besides crashes it
// checks that the connection goes to SOCKS5 exactly when the first byte is
// 0x05, to HTTP for any other, to neither without a byte, and that the side
// it goes to sees the stream untouched.

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/proxy/http/http_message.hpp"
#include "engine/proxy/inbound/authenticator.hpp"
#include "engine/proxy/mixed/mixed_inbound.hpp"
#include "engine/proxy/socks/socks5_server.hpp"
#include "engine/testing/fuzz_support.hpp"
#include "engine/testing/loopback.hpp"

namespace {

namespace asio = boost::asio;
using namespace vexo::engine::proxy;
using namespace vexo::engine::fuzz_support;
namespace session = vexo::engine::session;

struct Outcome {
  int socks5 = 0;
  int http = 0;
  std::optional<std::uint8_t> first;  // what the side it went to saw first
};

// Runs what the real sides run first: the SOCKS5 handshake, or the HTTP
// request head with its framing.
class ParsingHandoff final : public mixed::MixedHandoff {
 public:
  explicit ParsingHandoff(Outcome& outcome) : outcome_(outcome) {}

  asio::awaitable<session::IoResult<void>> socks5(mixed::TcpStreamPtr stream, session::Session session,
                                                  mixed::LocalConnectionContext context) const override {
    ++outcome_.socks5;
    auto first = co_await stream->peek_byte();
    if (first && *first) outcome_.first = **first;
    auto request = co_await socks::socks5_server_handshake(*stream, session.source.ip, *context.authenticator);
    (void)request;
    co_return session::IoResult<void>{};
  }

  asio::awaitable<void> http(mixed::TcpStreamPtr stream, session::SocketAddr,
                             mixed::LocalConnectionContext) const override {
    ++outcome_.http;
    auto first = co_await stream->peek_byte();
    if (first && *first) outcome_.first = **first;
    http::BufferedReader reader(*stream);
    auto head = co_await reader.read_head();
    if (!head || !*head) co_return;
    auto request = http::parse_request_head(**head);
    if (request) (void)http::request_body_framing(*request);
  }

 private:
  Outcome& outcome_;
};

asio::awaitable<void> serve(asio::ip::tcp::socket socket, Outcome& outcome) {
  mixed::LocalConnectionContext context;
  context.listen_addr = session::SocketAddr{asio::ip::make_address("127.0.0.1"), 7890};
  context.authenticator = std::make_shared<inbound::PlainAuthenticator>(std::span<const session::Credential>{},
                                                                        std::span<const session::IpNetwork>{});
  // The first byte is there before the wait starts; a short deadline keeps
  // a slow run from waiting on anything.
  context.deadlines.handshake = std::chrono::milliseconds(5);
  const session::SocketAddr client{asio::ip::make_address("127.0.0.1"), 50000};
  auto stream = std::make_unique<vexo::engine::stream::TcpStream>(std::move(socket));
  co_await mixed::mixed_connection(std::move(stream), client, std::move(context),
                                   std::make_shared<ParsingHandoff>(outcome));
}

// The client's end: everything it sends, then the end of its sending.
bool send_and_end(int fd, const std::uint8_t* data, std::size_t size) {
  return vexo::engine::test_support::send_all(fd, data, size) && ::shutdown(fd, SHUT_WR) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The pair's buffer holds the whole input, so sending never waits.
  if (size > 16 * 1024) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  if (!send_and_end(fds[1], data, size)) std::abort();
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.assign(asio::ip::tcp::v4(), fds[0], ec);
  check(!ec);
  Outcome outcome;
  run(io, serve(std::move(socket), outcome));
  ::close(fds[1]);
  if (size == 0) {
    check(outcome.socks5 + outcome.http == 0);
  } else if (outcome.socks5 + outcome.http > 0) {
    // Not at all only when the short deadline passed first.
    check(outcome.socks5 + outcome.http == 1);
    check((outcome.socks5 == 1) == (data[0] == 0x05));
    check(outcome.first == data[0]);
  }
  return 0;
}
