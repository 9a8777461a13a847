#pragma once
// RingBuffer: the byte ring between a TUN TCP stream and the listener's
// task, one producer and one consumer on different threads, no lock. Only
// the producer moves the write position and only the consumer the read
// position; each publishes its own after copying (release) and reads the
// other's before (acquire). One byte always stays free, so equal positions
// mean empty.
//
// The storage is taken by the producer at its first enqueue: a connection
// that never carries data in a direction (a port scan's SYNs) costs no
// buffer memory there. It is never zeroed: every byte is written before
// the consumer can see it.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "engine/netstack/ring_storage.hpp"

namespace vexo::engine::proxy::tun::ipstack {

class RingBuffer {
 public:
  static constexpr std::size_t kCapacity = 524'288;

  explicit RingBuffer(std::size_t capacity = kCapacity) : capacity_(std::max<std::size_t>(capacity, 2)) {}
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  std::size_t capacity() const { return capacity_; }
  // Bytes the consumer may take.
  std::size_t available() const {
    return distance(read_.load(std::memory_order_acquire), write_.load(std::memory_order_acquire));
  }
  // Bytes the producer may add.
  std::size_t free_space() const { return capacity_ - 1 - available(); }
  bool empty() const { return available() == 0; }
  bool full() const { return free_space() == 0; }
  // Whether the producer took the storage yet.
  bool allocated() const { return allocated_.load(std::memory_order_acquire); }

  // Producer: copies what fits (in two pieces when it wraps); answers how
  // much that was, 0 when full.
  std::size_t enqueue(std::span<const std::uint8_t> bytes) {
    const std::size_t w = write_.load(std::memory_order_relaxed);
    const std::size_t r = read_.load(std::memory_order_acquire);
    const std::size_t n = std::min(bytes.size(), capacity_ - 1 - distance(r, w));
    if (n == 0) return 0;
    if (!data_) {
      data_.take(capacity_);
      allocated_.store(true, std::memory_order_release);
    }
    const std::size_t first = std::min(n, capacity_ - w);
    std::memcpy(data_.get() + w, bytes.data(), first);
    std::memcpy(data_.get(), bytes.data() + first, n - first);
    write_.store(wrap(w + n), std::memory_order_release);
    return n;
  }

  // Consumer: the first contiguous run of readable bytes (empty when none);
  // valid until consume().
  std::span<const std::uint8_t> readable() const {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    const std::size_t w = write_.load(std::memory_order_acquire);
    if (r == w) return {};
    return {data_.get() + r, w > r ? w - r : capacity_ - r};
  }
  // Consumer: drops the first `n` readable bytes (at most what is there).
  void consume(std::size_t n) {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    n = std::min(n, distance(r, write_.load(std::memory_order_acquire)));
    read_.store(wrap(r + n), std::memory_order_release);
  }
  // Consumer: copies up to `out.size()` bytes out; answers how many, 0 when
  // empty.
  std::size_t dequeue(std::span<std::uint8_t> out) {
    std::size_t total = 0;
    while (total < out.size()) {
      const auto run = readable();
      if (run.empty()) break;
      const std::size_t n = std::min(run.size(), out.size() - total);
      std::memcpy(out.data() + total, run.data(), n);
      consume(n);
      total += n;
    }
    return total;
  }

 private:
  std::size_t wrap(std::size_t i) const { return i >= capacity_ ? i - capacity_ : i; }
  // (to - from) mod capacity.
  std::size_t distance(std::size_t from, std::size_t to) const {
    return to >= from ? to - from : capacity_ - from + to;
  }

  const std::size_t capacity_;
  // Written by the producer before it first publishes a write position.
  netstack::RingStorage data_;
  std::atomic<bool> allocated_{false};
  std::atomic<std::size_t> write_{0};
  std::atomic<std::size_t> read_{0};
};

}  // namespace vexo::engine::proxy::tun::ipstack
