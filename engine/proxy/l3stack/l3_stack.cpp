#include "engine/proxy/l3stack/l3_stack.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "base/log/log.hpp"
#include "engine/proxy/l3stack/l3_resolve.hpp"
#include "engine/proxy/l3stack/l3_stack_state.hpp"

namespace vexo::engine::proxy::l3stack {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::l3stack");

// The window a connection inside the tunnel can offer is its receive
// buffer, and one connection moves at most a window per round trip: 1 MiB
// held a download at 20 ms to about 35 MiB/s where the kernel, whose
// buffers grow to 6 MiB, went on. The storage is taken at the first byte and
// only the touched pages become resident, so idle connections pay nothing.
constexpr std::size_t kTcpBuffer = 4 << 20;
constexpr std::size_t kUdpSlots = 256;
constexpr std::size_t kUdpBytes = 384000;

// A UDP destination given as a name (IP literals never get here): the
// tunnel's name servers when it has any, else the engine's resolver.
asio::awaitable<std::optional<session::IpAddr>> resolve_udp_destination(std::shared_ptr<L3Stack> stack,
                                                                        std::string host) {
  if (!stack->options.dns_servers.empty()) co_return co_await l3_resolve(*stack, std::move(host));
  if (!stack->options.resolver) co_return std::nullopt;
  auto found = co_await stack->options.resolver->resolve(std::move(host), false);
  if (!found) co_return std::nullopt;
  co_return *found;
}

}  // namespace

void abandon_l3_open(L3OpenRequest& request) {
  if (auto* udp = std::get_if<L3UdpOpenRequest>(&request)) {
    udp->channels->received.close();
    udp->channels->send->close();
  }
}

L3Stack::L3Stack(const asio::any_io_executor& executor, L3StackOptions opts, std::shared_ptr<L3PacketQueue> to,
                 std::shared_ptr<L3PacketQueue> from)
    : strand(asio::make_strand(executor)),
      options(std::move(opts)),
      to_tunnel(std::move(to)),
      from_tunnel(std::move(from)),
      stream_chunks(std::make_shared<ChunkPool>()),
      // Enough spares for a burst of a full window's packets.
      packets(std::make_shared<ChunkPool>(1024, 64 * 1024)),
      inbound_room(strand) {}

void L3Stack::submit(L3OpenRequest request) {
  asio::post(strand, [self = shared_from_this(), request = std::move(request)]() mutable {
    if (self->loop_ended) return abandon_l3_open(request);
    self->opens.push_back(std::move(request));
    self->notify();
  });
}

void L3Stack::notify() {
  wake_pending = true;
  if (loop_timer) loop_timer->cancel();
}

L3StackPtr start_l3_stack(const asio::any_io_executor& executor, L3StackOptions options,
                          std::shared_ptr<L3PacketQueue> to_tunnel, std::shared_ptr<L3PacketQueue> from_tunnel) {
  auto stack = std::make_shared<L3Stack>(executor, std::move(options), std::move(to_tunnel), std::move(from_tunnel));
  asio::co_spawn(stack->strand, receive_l3_packets(stack),
                 asio::bind_cancellation_slot(stack->receiver_stop.slot(), [](std::exception_ptr) {}));
  asio::co_spawn(stack->strand, run_l3_device_loop(stack), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& failure) {
      kLog.error("l3 stack device loop failed: {}", failure.what());
    }
  });
  return stack;
}

void stop_l3_stack(L3Stack& stack) {
  asio::post(stack.strand, [self = stack.shared_from_this()] {
    self->stop_requested = true;
    self->notify();
  });
}

bool l3_stack_running(const L3Stack& stack) { return stack.running.load(std::memory_order_acquire); }

const std::vector<session::SocketAddr>& l3_dns_servers(const L3Stack& stack) { return stack.options.dns_servers; }

bool l3_has_ipv6(const L3Stack& stack) { return stack.options.ipv6.has_value(); }

stream::ChunkPoolPtr l3_packet_pool(const L3Stack& stack) { return stack.packets; }

asio::awaitable<L3TcpOpen> l3_connect_tcp(L3Stack& stack, const session::SocketAddr& destination) {
  const auto executor = co_await asio::this_coro::executor;
  auto [stream, device] = make_l3_tcp_channels(executor, stack.stream_chunks);
  auto [sender, record] = make_l3_outcome_channel();
  netstack::TcpConfig config;
  config.receive_buffer = kTcpBuffer;
  config.send_buffer = kTcpBuffer;
  // The socket's buffers are made here, on the opener's task, not on the loop.
  stack.submit(L3TcpOpenRequest{netstack::TcpSocket(config), destination, std::move(device), std::move(sender)});
  co_return L3TcpOpen{std::move(stream), std::move(record)};
}

asio::awaitable<stream::ProxyDatagramPtr> l3_udp_socket(L3Stack& stack) {
  const auto executor = co_await asio::this_coro::executor;
  auto channels = std::make_shared<L3UdpChannels>(executor, kL3UdpQueueCapacity);
  netstack::UdpConfig config;
  config.slots = kUdpSlots;
  config.payload_bytes = kUdpBytes;
  stack.submit(L3UdpOpenRequest{netstack::UdpSocket(config), channels});
  auto self = stack.shared_from_this();
  co_return std::make_unique<L3Datagram>(
      std::move(channels), [self](std::string host) { return resolve_udp_destination(self, std::move(host)); });
}

}  // namespace vexo::engine::proxy::l3stack
