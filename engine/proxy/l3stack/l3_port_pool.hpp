#pragma once
// The local ports of one packet-tunnel stack, for its TCP connections or
// its UDP sockets: every port of the range once, in an order shuffled when
// the pool is made, so that ports are not reused in a guessable order; a
// released port goes to the back and comes again only after all the others.
// Only the stack's device loop touches a pool: no lock.

#include <cstdint>
#include <deque>
#include <expected>
#include <string>

namespace vexo::engine::proxy::l3stack {

inline constexpr std::uint16_t kFirstL3Port = 1025;
inline constexpr std::uint16_t kLastL3Port = 59999;

class L3PortPool {
 public:
  // [first, last]; tests narrow it.
  explicit L3PortPool(std::uint16_t first = kFirstL3Port, std::uint16_t last = kLastL3Port);

  // The port at the front; "virtual port pool is exhausted" when none is left.
  std::expected<std::uint16_t, std::string> allocate();
  // Back to the end of the queue; a port outside the range is ignored.
  void release(std::uint16_t port);

  std::size_t available() const { return ports_.size(); }

 private:
  std::uint16_t first_;
  std::uint16_t last_;
  std::deque<std::uint16_t> ports_;
};

}  // namespace vexo::engine::proxy::l3stack
