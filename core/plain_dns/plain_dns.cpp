/*
 * Sends one DNS query over a fresh UDP socket and waits for the datagram that answers it. The
 * public lookup builds the query, then runs the exchange under a single time limit by way of
 * doh::on_strand_of. Inside, socket errors end the exchange at once, while undecodable or
 * unrelated datagrams only lead to another receive. Errors travel as values in LookupResult.
 */
#include "core/plain_dns/plain_dns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <functional>
#include <memory>
#include <span>

#include "core/doh/arrivals.hpp"
#include "engine/stream/task_timeout.hpp"
#include "platform/secure_random.hpp"

namespace vexo::core::plain_dns {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

LookupError socket_error(std::string_view step, const boost::system::error_code& ec) {
  return LookupError{LookupErrorKind::Transport, std::string(step) + ": " + ec.message(), 0};
}

// An unpredictable id makes a forged answer harder to slip in.
std::uint16_t random_id() {
  std::array<std::uint8_t, 2> bytes{};
  platform::fill_secure_random(bytes);
  // The first byte is the high one: 0x12, 0x34 give 0x1234. Every 16-bit value is possible, 0
  // included.
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

asio::awaitable<LookupResult> exchange(udp::endpoint server, doh::DnsQuery query) {
  udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  const bool v6 = server.address().is_v6();
  // The socket's family must match the server's, or the connect below fails.
  socket.open(v6 ? udp::v6() : udp::v4(), ec);
  if (ec) co_return std::unexpected(socket_error("open", ec));
  socket.bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), 0), ec);
  if (ec) co_return std::unexpected(socket_error("bind", ec));
  // Sends nothing, but makes the kernel deliver only datagrams from this server and report a
  // refused port as a socket error instead of silence.
  socket.connect(server, ec);
  if (ec) co_return std::unexpected(socket_error("connect", ec));
  auto [send_ec, sent] = co_await socket.async_send(asio::buffer(query.wire), asio::as_tuple(asio::use_awaitable));
  (void)sent;
  if (send_ec) co_return std::unexpected(socket_error("send", send_ec));
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  // Has no limit of its own; the timeout in bounded_exchange ends it when only strays arrive.
  for (;;) {
    auto [recv_ec, got] = co_await socket.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (recv_ec) co_return std::unexpected(socket_error("receive", recv_ec));
    // Only the first `got` bytes belong to this datagram; the rest may be left from an earlier
    // one.
    auto message = engine::dns::decode_dns_message(std::span<const std::uint8_t>(buffer.data(), got));
    if (!message) continue;
    if (auto answer = doh::answer_to(*message, query)) co_return std::move(*answer);
  }
}

asio::awaitable<LookupResult> bounded_exchange(udp::endpoint server, doh::DnsQuery query,
                                               std::chrono::nanoseconds timeout) {
  // The coroutine reads its captures from this function object, which must therefore outlive it.
  std::function<asio::awaitable<LookupResult>()> task = [server,
                                                         query = std::move(query)]() -> asio::awaitable<LookupResult> {
    co_return co_await exchange(server, query);
  };
  auto done = co_await engine::stream::with_timeout(std::move(task), timeout);
  // An empty outer result means the time ran out; a failed exchange arrives as a value inside it.
  if (!done) co_return std::unexpected(doh::timed_out_error());
  co_return std::move(*done);
}

}  // namespace

asio::awaitable<LookupResult> plain_dns_lookup(udp::endpoint server, std::string name, Family family,
                                               std::chrono::nanoseconds timeout) {
  auto query = doh::make_query(name, family, random_id());
  if (!query) co_return std::unexpected(std::move(query.error()));
  const auto executor = co_await asio::this_coro::executor;
  // Nothing runs yet: an awaitable starts when it is awaited, and the time limit with it.
  auto work = bounded_exchange(server, std::move(*query), timeout);
  co_return co_await doh::on_strand_of(executor, std::move(work));
}

}  // namespace vexo::core::plain_dns
