#pragma once
// A Device over two queues in memory: for tests, the fuzz target and
// stacks wired back to back. It copies every packet into a vector of its
// own, so it is no model for a device on a hot path.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "engine/netstack/interface.hpp"

namespace vexo::engine::netstack {

class MemoryDevice : public Device {
 public:
  using Packet = std::vector<std::uint8_t>;

  explicit MemoryDevice(std::size_t mtu = 1500) : mtu_(mtu) {}

  // Queues a packet for the interface to receive.
  void inject(ConstBytes packet) { incoming_.emplace_back(packet.begin(), packet.end()); }
  // What the interface transmitted, oldest first; the caller may take them.
  std::deque<Packet>& transmitted() { return outgoing_; }
  // Moves everything transmitted here into `peer`'s incoming queue.
  void deliver_to(MemoryDevice& peer) {
    while (!outgoing_.empty()) {
      peer.incoming_.push_back(std::move(outgoing_.front()));
      outgoing_.pop_front();
    }
  }
  bool idle() const { return incoming_.empty() && outgoing_.empty(); }

  std::optional<MutableBytes> receive() override {
    if (incoming_.empty()) return std::nullopt;
    current_ = std::move(incoming_.front());
    incoming_.pop_front();
    return MutableBytes(current_);
  }
  void transmit(ConstBytes packet) override { outgoing_.emplace_back(packet.begin(), packet.end()); }
  std::size_t mtu() const override { return mtu_; }

 private:
  std::size_t mtu_;
  std::deque<Packet> incoming_;
  std::deque<Packet> outgoing_;
  Packet current_;
};

}  // namespace vexo::engine::netstack
