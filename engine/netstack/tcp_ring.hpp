#pragma once
// The byte ring behind each direction of a TCP socket: its storage is taken
// at the first write (a connection that never carries data costs nothing),
// never zeroed (every byte is written before it is read), and addressed by
// offsets from its head so the socket can place out-of-order data past the
// readable part and send from any offset of the unacknowledged part.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "engine/netstack/ring_storage.hpp"

namespace vexo::engine::netstack {

class TcpRing {
 public:
  explicit TcpRing(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return size_; }
  std::size_t free() const { return capacity_ - size_; }

  // Appends what fits; answers how much that was.
  std::size_t push(std::span<const std::uint8_t> bytes) {
    const std::size_t n = std::min(bytes.size(), free());
    write_at(0, bytes.first(n));
    size_ += n;
    return n;
  }
  // Writes `bytes` at `offset` past the readable part without making them
  // readable; the caller has checked size() + offset + bytes.size() <= capacity().
  void write_at(std::size_t offset, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    data_.take(capacity_);
    std::size_t at = wrap(head_ + size_ + offset);
    const std::size_t first = std::min(bytes.size(), capacity_ - at);
    std::memcpy(data_.get() + at, bytes.data(), first);
    std::memcpy(data_.get(), bytes.data() + first, bytes.size() - first);
  }
  // Makes `n` bytes written past the readable part readable.
  void commit(std::size_t n) { size_ += n; }
  void clear() { head_ = size_ = 0; }
  // Whether the storage was taken yet.
  bool allocated() const { return static_cast<bool>(data_); }
  // Copies size() bytes from `offset` of the readable part into `out`.
  void copy_out(std::size_t offset, std::span<std::uint8_t> out) const {
    if (out.empty()) return;
    const std::size_t at = wrap(head_ + offset);
    const std::size_t first = std::min(out.size(), capacity_ - at);
    std::memcpy(out.data(), data_.get() + at, first);
    std::memcpy(out.data() + first, data_.get(), out.size() - first);
  }
  // The first contiguous run of readable bytes.
  std::span<const std::uint8_t> front() const {
    if (size_ == 0) return {};
    return {data_.get() + head_, std::min(size_, capacity_ - head_)};
  }
  // `rebase`: when the ring drains, start over at the front so runs stay
  // contiguous; only when nothing was written past the readable part.
  void pop(std::size_t n, bool rebase = true) {
    n = std::min(n, size_);
    head_ = wrap(head_ + n);
    size_ -= n;
    if (size_ == 0 && rebase) head_ = 0;
  }

 private:
  std::size_t wrap(std::size_t i) const { return i >= capacity_ ? i - capacity_ : i; }

  RingStorage data_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vexo::engine::netstack
