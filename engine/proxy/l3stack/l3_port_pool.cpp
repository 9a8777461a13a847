/*
 * Fills a deque with the range, shuffles it, then uses it as a queue.
 */
#include "engine/proxy/l3stack/l3_port_pool.hpp"

#include <algorithm>
#include <random>

namespace vexo::engine::proxy::l3stack {

// A reversed range shrinks to its first port: (10, 5) becomes [10, 10].
L3PortPool::L3PortPool(std::uint16_t first, std::uint16_t last) : first_(first), last_(std::max(first, last)) {
  // The counter is 32 bits wide: with last_ at 65535 a 16-bit one would wrap to 0 and never end
  // the loop.
  for (std::uint32_t p = first_; p <= last_; ++p) ports_.push_back(static_cast<std::uint16_t>(p));
  thread_local std::mt19937 random{std::random_device{}()};
  std::shuffle(ports_.begin(), ports_.end(), random);
}

std::expected<std::uint16_t, std::string> L3PortPool::allocate() {
  if (ports_.empty()) return std::unexpected(std::string("virtual port pool is exhausted"));
  const std::uint16_t port = ports_.front();
  ports_.pop_front();
  return port;
}

void L3PortPool::release(std::uint16_t port) {
  if (port < first_ || port > last_) return;
  ports_.push_back(port);
}

}  // namespace vexo::engine::proxy::l3stack
