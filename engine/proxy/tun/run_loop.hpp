#pragma once
// One iteration of the TUN inbound: moves packets between the device and a
// fresh NetStack and hands the stack's TCP connections and UDP traffic to
// the dispatcher (with the DNS hijack), until one branch ends or the stop
// signal comes.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/dns/dns_resolver.hpp"
#include "engine/proxy/tun/ipstack/stack.hpp"
#include "engine/proxy/tun/ipstack/tcp_listener.hpp"
#include "engine/proxy/inbound/inbound_dispatcher.hpp"
#include "engine/proxy/tun/packet_io.hpp"
#include "engine/proxy/tun/tun_settings.hpp"
#include "engine/stream/stop_signal.hpp"

namespace vexo::engine::proxy::tun {

struct RunLoopInputs {
  ipstack::NetStack* stack = nullptr;
  ipstack::TcpListener* listener = nullptr;
  std::unique_ptr<ipstack::UdpSocket> udp;
  PacketReader* device_reader = nullptr;
  PacketWriter* device_writer = nullptr;
  proxy::inbound::InboundDispatcherPtr dispatcher;
  dns::DnsResolverPtr resolver;
  bool dns_hijack = false;
  std::optional<std::uint32_t> so_mark;
  OutboundInterfaceSource outbound_interface;
  stream::StopSignal stop;
};

// Stopped (the stop signal), or the branch's error: "tun stopped
// unexpectedly N" for N = 0 (stack to device), 1 (device to stack),
// 2 (TCP listener), 3 (UDP handling).
struct RunLoopResult {
  bool stopped = false;
  std::string error;
};

boost::asio::awaitable<RunLoopResult> tun_run_loop(RunLoopInputs inputs);

// Moves what the stack still yields into the device until nothing comes
// for `per_read`, the stack ends or the device fails.
boost::asio::awaitable<void> drain_stack_on_stop(ipstack::NetStack& stack, PacketWriter& device,
                                                 std::chrono::milliseconds per_read);

}  // namespace vexo::engine::proxy::tun
