#include "engine/proxy/tun/run_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <random>
#include <utility>
#include <vector>

#include "base/log/log.hpp"
#include "engine/proxy/tun/tun_inbound.hpp"
#include "engine/session/outbound_interface.hpp"
#include "engine/stream/strand.hpp"

namespace vexo::engine::proxy::tun {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::tun");

using Loop = std::shared_ptr<RunLoopInputs>;

RunLoopResult stopped_unexpectedly(int branch) {
  return RunLoopResult{false, fmt::format("tun stopped unexpectedly {}", branch)};
}

asio::awaitable<RunLoopResult> stack_to_device(Loop loop) {
  for (;;) {
    auto next = loop->stack->next();
    std::optional<Packet> packet = co_await std::move(next);
    if (!packet) break;
    // One write at a time: the device sees the stack's order.
    auto writing = loop->device_writer->write(std::move(*packet));
    auto written = co_await std::move(writing);
    if (!written) {
      kLog.error("failed to send pkt to tun: {}", written.error().message());
      break;
    }
  }
  co_return stopped_unexpectedly(0);
}

asio::awaitable<RunLoopResult> device_to_stack(Loop loop) {
  for (;;) {
    auto reading = loop->device_reader->read();
    auto read = co_await std::move(reading);
    if (!read) {
      kLog.error("tun stream error: {}", read.error().message());
      break;
    }
    if (!*read) break;
    auto submitted = loop->stack->submit(std::move(**read));
    if (!submitted) {
      // What the device hands over is outside input: one packet that is
      // not IP must not end the iteration and every connection with it.
      kLog.debug("dropping a packet from the tun: {}", submitted.error().message());
      continue;
    }
    auto flushed = loop->stack->flush();
    if (!flushed) {
      kLog.error("failed to send pkt to stack: {}", flushed.error().message());
      break;
    }
  }
  co_return stopped_unexpectedly(1);
}

asio::awaitable<RunLoopResult> accept_tcp(Loop loop) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto accepting = loop->listener->accept();
    std::unique_ptr<ipstack::TcpStream> stream = co_await std::move(accepting);
    if (!stream) break;
    if (kLog.enabled(log::Level::Debug)) {
      kLog.debug("new tun TCP connection: {} -> {}", session::to_string(stream->source()),
                 session::to_string(stream->destination()));
    }
    // A thread of its own for each connection; it may outlive the
    // iteration, its stream then ends with the stack.
    asio::co_spawn(stream::new_strand(executor),
                   tun_stream_inbound(std::move(stream), loop->so_mark, loop->dispatcher, loop->outbound_interface),
                   asio::detached);
  }
  co_return stopped_unexpectedly(2);
}

asio::awaitable<RunLoopResult> handle_udp(Loop loop) {
  if (!loop->udp) co_return stopped_unexpectedly(3);
  const auto executor = co_await asio::this_coro::executor;
  auto to_dispatcher = std::make_shared<TunUdpQueue>(executor, kTunUdpQueueCapacity);
  auto to_stack = std::make_shared<TunUdpQueue>(executor, kTunUdpQueueCapacity);

  session::Session session;
  session.network = session::Network::Udp;
  session.inbound_type = session::Type::Tun;
  session.so_mark = loop->so_mark;
  if (loop->outbound_interface) session.iface = loop->outbound_interface();
  if (session.iface) kLog.debug("selecting outbound interface: {} for tun UDP traffic", session.iface->name);

  // However the branch ends (cancelled too), the dispatcher's side of the
  // session ends with it: its reader sees the end, its tasks are stopped.
  struct EndSession {
    TunUdpQueuePtr to_dispatcher;
    TunUdpQueuePtr to_stack;
    proxy::inbound::FlowCloseHandle flow;
    ~EndSession() {
      to_dispatcher->close();
      to_stack->close();
      flow.close();
    }
  } end{to_dispatcher, to_stack, {}};

  auto dispatching = loop->dispatcher->dispatch_datagram(std::move(session),
                                                         std::make_unique<TunDatagram>(to_dispatcher, to_stack));
  end.flow = co_await std::move(dispatching);

  auto intake = asio::co_spawn(
      executor, tun_datagram_inbound(*loop->udp, to_dispatcher, loop->resolver, loop->dns_hijack), asio::deferred);
  auto back = asio::co_spawn(executor, tun_datagram_return(to_stack, loop->udp->outbound()), asio::deferred);
  kLog.debug("tun UDP ready");
  auto group = asio::experimental::make_parallel_group(std::move(intake), std::move(back));
  auto handling = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_await std::move(handling);
  co_return stopped_unexpectedly(3);
}

asio::awaitable<RunLoopResult> wait_for_stop(Loop loop) {
  auto waiting = loop->stop.wait();
  co_await std::move(waiting);
  co_return RunLoopResult{true, {}};
}

constexpr std::size_t kBranches = 5;
using Branch = asio::awaitable<RunLoopResult> (*)(Loop);
constexpr std::array<Branch, kBranches> kBranchTable{stack_to_device, device_to_stack, accept_tcp, handle_udp,
                                                     wait_for_stop};

std::size_t random_start() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, kBranches - 1)(generator);
}

}  // namespace

asio::awaitable<RunLoopResult> tun_run_loop(RunLoopInputs inputs) {
  const auto executor = co_await asio::this_coro::executor;
  auto loop = std::make_shared<RunLoopInputs>(std::move(inputs));

  // All branches on this task's executor, one at a time. They start from a
  // random one, so that none is always first to take what is ready.
  using Operation = decltype(asio::co_spawn(executor, kBranchTable[0](loop), asio::deferred));
  std::vector<Operation> operations;
  std::array<std::size_t, kBranches> branch_of{};
  const std::size_t start = random_start();
  for (std::size_t i = 0; i < kBranches; ++i) {
    branch_of[i] = (start + i) % kBranches;
    operations.push_back(asio::co_spawn(executor, kBranchTable[branch_of[i]](loop), asio::deferred));
  }
  // The first branch to end ends the loop; the others are cancelled and
  // waited for, so that none of them outlives the iteration.
  auto group = asio::experimental::make_parallel_group(std::move(operations));
  auto running = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, failures, results] = co_await std::move(running);

  const std::size_t first = order.front();
  if (!failures[first]) co_return std::move(results[first]);
  // A branch that threw first: this task was cancelled (a stop as well), or
  // the branch failed in a way of its own, which ends it like its end does.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none || branch_of[first] == kBranches - 1 ||
      loop->stop.is_cancelled()) {
    co_return RunLoopResult{true, {}};
  }
  co_return stopped_unexpectedly(static_cast<int>(branch_of[first]));
}

asio::awaitable<void> drain_stack_on_stop(ipstack::NetStack& stack, PacketWriter& device,
                                          std::chrono::milliseconds per_read) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(per_read);
    auto next = stack.next();
    auto limit = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // `||` waits for the loser too: nothing touches the stack after this.
    auto either = std::move(next) || std::move(limit);
    auto got = co_await std::move(either);
    if (got.index() == 1) co_return;
    std::optional<Packet>& packet = std::get<0>(got);
    if (!packet) co_return;
    auto writing = device.write(std::move(*packet));
    auto written = co_await std::move(writing);
    if (!written) {
      kLog.debug("tun stop: the device takes no more: {}", written.error().message());
      co_return;
    }
  }
}

}  // namespace vexo::engine::proxy::tun
