#pragma once
// Addresses as the stack's sockets see them, the stack's clock, and the
// errors its socket calls answer. Plain values: no Asio types, so the
// stack's hot path stays free of them.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/netstack/headers.hpp"

namespace vexo::engine::netstack {

// The stack runs on the caller's clock: every call that needs the time
// takes it, so tests drive the timers by hand.
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4

  static IpAddress from_v4(const Ipv4Address& a);
  static IpAddress from_v6(const Ipv6Address& a);
  // 4 or 16 bytes; anything else gives the unspecified IPv4 address.
  static IpAddress from_bytes(ConstBytes a);

  ConstBytes view() const { return ConstBytes(bytes.data(), v6 ? 16 : 4); }
  Ipv4Address v4_bytes() const;
  Ipv6Address v6_bytes() const;
  bool is_unspecified() const;
  bool operator==(const IpAddress&) const = default;
};

struct IpEndpoint {
  IpAddress address;
  std::uint16_t port = 0;
  bool operator==(const IpEndpoint&) const = default;
};

// "a.b.c.d:port" or "[v6]:port", for log texts.
std::string to_string(const IpAddress& address);
std::string to_string(const IpEndpoint& endpoint);

struct IpEndpointHash {
  std::size_t operator()(const IpEndpoint& e) const noexcept;
};

enum class SocketError {
  invalid_state,  // the call does not fit the socket's state
  unaddressable,  // port 0, an unspecified or mixed-family address
  already_bound,  // bind on a bound socket
  not_bound,      // UDP send before bind
  buffer_full,    // no room for the datagram
  too_large,      // a datagram larger than the buffer's payload space or the MTU allows
  exhausted,      // nothing left to receive
  truncated,      // a received datagram larger than the caller's buffer
};

// The error's text, as the device loop puts it into its log and refusal texts.
std::string_view socket_error_text(SocketError error);

}  // namespace vexo::engine::netstack
