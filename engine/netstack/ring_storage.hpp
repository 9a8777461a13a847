#pragma once
// The storage of a byte ring that takes its memory at its first byte (the
// TCP sockets' buffers, the TUN streams' rings). What all of them hold is
// counted process-wide: a flood of connections that carry no data must
// cost no buffer memory, and this is how that is checked.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vexo::engine::netstack {

namespace detail {
inline std::atomic<std::size_t> ring_bytes_in_use{0};

struct RingRelease {
  std::size_t size = 0;
  void operator()(std::uint8_t* p) const {
    ring_bytes_in_use.fetch_sub(size, std::memory_order_relaxed);
    delete[] p;
  }
};
}  // namespace detail

class RingStorage {
 public:
  RingStorage() = default;

  // Bytes of ring storage taken and not yet released, process-wide.
  static std::size_t bytes_in_use() { return detail::ring_bytes_in_use.load(std::memory_order_relaxed); }

  // Takes `size` bytes unless taken already; never zeroed.
  void take(std::size_t size) {
    if (data_) return;
    data_ = Data(new std::uint8_t[size], detail::RingRelease{size});
    detail::ring_bytes_in_use.fetch_add(size, std::memory_order_relaxed);
  }
  std::uint8_t* get() const { return data_.get(); }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  using Data = std::unique_ptr<std::uint8_t[], detail::RingRelease>;
  Data data_;
};

}  // namespace vexo::engine::netstack
