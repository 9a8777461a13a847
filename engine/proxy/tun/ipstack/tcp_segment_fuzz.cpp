// libFuzzer target: arbitrary bytes as a run of packets from the TUN device
// (each behind a two-byte big-endian length) through the TCP listener's
// intake, its pending-SYN table and its interface, with the streams it hands
// out read, written and dropped as an application would. Besides crashes
// and reads out of bounds it checks that every packet the listener emits
// parses and carries valid checksums.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/netstack/headers.hpp"
#include "engine/proxy/tun/ipstack/tcp_listener.hpp"

namespace {

namespace asio = boost::asio;
namespace ns = vexo::engine::netstack;
using namespace vexo::engine::proxy::tun::ipstack;

void check(bool ok) {
  if (!ok) std::abort();
}

asio::awaitable<void> check_output(PacketQueuePtr output) {
  for (;;) {
    auto p = co_await output->pop();
    if (!p) co_return;
    const auto ip = ns::parse_ip(*p);
    check(ip.has_value());
    if (!ip->v6) check(ip->ipv4.checksum_valid());
    check(ns::transport_checksum(*ip, ip->payload) == 0);
  }
}

asio::awaitable<void> use(std::unique_ptr<TcpStream> stream, std::uint8_t how) {
  std::vector<std::uint8_t> buf(64, how);
  if (how & 1) {
    auto op = stream->write(buf);
    (void)co_await std::move(op);
  }
  if (how & 2) {
    auto op = stream->shutdown();
    (void)co_await std::move(op);
  }
  if (how & 4) {
    auto op = stream->read_some(buf);
    (void)co_await std::move(op);
  }
}

asio::awaitable<void> accept_all(TcpListener* listener, std::uint8_t how) {
  for (;;) {
    auto op = listener->accept();
    auto stream = co_await std::move(op);
    if (!stream) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, use(std::move(stream), how++), asio::detached);
  }
}

void settle(asio::io_context& io) {
  for (int i = 0; i < 8; ++i) {
    io.restart();
    io.poll();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto intake = std::make_shared<PacketQueue>(io.get_executor(), kIntakeQueueCapacity);
  auto output = std::make_shared<PacketQueue>(io.get_executor(), kOutputQueueCapacity);
  auto listener = std::make_unique<TcpListener>(io.get_executor(), intake, output);
  asio::co_spawn(io, check_output(output), asio::detached);
  asio::co_spawn(io, accept_all(listener.get(), size > 0 ? data[0] : 0), asio::detached);
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t length = std::min<std::size_t>((std::size_t{data[at]} << 8) | data[at + 1], size - at - 2);
    Packet packet(data + at + 2, data + at + 2 + length);
    at += 2 + length;
    (void)intake->try_push(packet);
    settle(io);
  }
  listener->reset();
  settle(io);
  listener.reset();
  intake->close();
  settle(io);
  return 0;
}
