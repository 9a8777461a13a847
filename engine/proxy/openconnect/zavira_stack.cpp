/*
 * Joins the link to the user-space IP stack through two queues. A pushed configuration becomes
 * options, the options become a running stack, and each packet from the gateway is then counted,
 * clamped, checked and queued for it. Packets the stack emits wait in the other queue for the
 * link's loop. The MSS state is created with the stack and shared by pointer, while the counters
 * come from the caller and so outlast a single link.
 */
#include "engine/proxy/openconnect/zavira_stack.hpp"

#include "base/log/log.hpp"
#include "engine/netstack/headers.hpp"

namespace vexo::engine::proxy::openconnect {

namespace {
constexpr log::Logger kStackLog("vexo_wg_core::openconnect::stack");
}  // namespace

// The members are tested because a default-made object holds null pointers. The stack is stopped
// before its queues are closed under it.
ZaviraStack::~ZaviraStack() {
  if (stack) l3stack::stop_l3_stack(*stack);
  if (to_stack) to_stack->close();
  if (from_stack) from_stack->close();
}

ZaviraStackOptions zavira_stack_options(const ZaviraConfig& config, dns::DnsResolverPtr resolver) {
  ZaviraStackOptions options;
  options.address = config.address;
  options.mtu = config.mtu;
  for (const auto& server : config.dns) options.dns_servers.push_back(session::SocketAddr{server, 53});
  options.resolver = std::move(resolver);
  return options;
}

ZaviraStackPtr build_zavira_stack(const boost::asio::any_io_executor& executor, ZaviraStackOptions options) {
  auto out = std::make_shared<ZaviraStack>();
  out->address = options.address;
  out->mtu = options.mtu;
  out->mss = std::make_shared<MssClampState>();
  out->to_stack = std::make_shared<l3stack::L3PacketQueue>(executor, kStackQueueCapacity);
  out->from_stack = std::make_shared<l3stack::L3PacketQueue>(executor, kStackQueueCapacity);
  l3stack::L3StackOptions stack_options;
  stack_options.ipv4 = options.address.to_bytes();
  stack_options.resolver = std::move(options.resolver);
  stack_options.dns_servers = std::move(options.dns_servers);
  stack_options.mtu = options.mtu;
  // The queues are passed from the stack's point of view: first the one it writes to, then the one
  // it reads from. Both have the same type, so a swap would compile and send packets the wrong
  // way.
  out->stack = l3stack::start_l3_stack(executor, std::move(stack_options), out->from_stack, out->to_stack);
  return out;
}

bool stack_can_take(std::span<const std::uint8_t> packet, const boost::asio::ip::address_v4& address) {
  const auto ip = netstack::parse_ipv4(packet);
  if (!ip || !ip->checksum_valid()) return false;
  if (ip->destination != address.to_bytes()) return false;
  return ip->protocol == netstack::kProtocolTcp || ip->protocol == netstack::kProtocolUdp;
}

boost::asio::awaitable<void> deliver_to_stack(ZaviraStack& stack, TrafficCounters& counters,
                                              std::vector<std::uint8_t> packet) {
  if (packet.empty()) co_return;
  // Counted before the checks, so packets dropped below are included in the received bytes.
  counters.rx_bytes.fetch_add(packet.size(), std::memory_order_relaxed);
  if (stack.mss) clamp_mss(packet, *stack.mss, true, false);
  if (!stack_can_take(packet, stack.address)) {
    kStackLog.trace("corporate tunnel: dropping a packet the stack cannot take");
    co_return;
  }
  // Waits for room: reading from the gateway pauses rather than drop.
  co_await stack.to_stack->push(std::move(packet));
}

}  // namespace vexo::engine::proxy::openconnect
