#pragma once
// BurstBuffer: a read buffer that costs little while its connection is
// idle. It starts on a small area inside the object; a reader that sees a
// burst coming (a read that filled the small area, or content larger than
// it) moves to a large block from the heap, and gives the block back once
// the data is consumed and the burst is over. The large block is never
// zero-filled. Content is contiguous: data() then room().
//
// An idle connection's pending read thus holds only the small area, while
// a bulk transfer reads and writes in large blocks.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

namespace vexo::engine::stream {

template <std::size_t Small>
class BurstBuffer {
 public:
  // `large` bytes when on the heap; a `large` not above Small keeps the
  // buffer on (that much of) the small area for good.
  explicit BurstBuffer(std::size_t large) : large_(large), small_cap_(std::min(Small, large)) {}
  BurstBuffer(const BurstBuffer&) = delete;
  BurstBuffer& operator=(const BurstBuffer&) = delete;

  std::span<std::uint8_t> data() { return {base() + begin_, end_ - begin_}; }
  std::span<const std::uint8_t> data() const { return {base() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  std::size_t capacity() const { return heap_ ? large_ : small_cap_; }
  bool on_heap() const { return heap_ != nullptr; }
  // The largest capacity this buffer can have.
  std::size_t large_capacity() const { return std::max(large_, small_cap_); }

  // Free space after the content.
  std::span<std::uint8_t> room() { return {base() + end_, capacity() - end_}; }
  // `n` bytes were read into room().
  void commit(std::size_t n) { end_ += n; }
  // The first `n` bytes of the content are used up.
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void clear() { begin_ = end_ = 0; }

  // Moves the content to the front, so that room() is as large as it gets.
  void compact() {
    if (begin_ == 0) return;
    std::memmove(base(), base() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }

  // Moves to the large block, content included. False when already there,
  // when the large block is no larger than the small area, or when no
  // memory could be had (the buffer then goes on with the small area).
  bool grow() {
    if (heap_ || large_ <= small_cap_) return false;
    std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[large_]);
    if (!block) return false;
    const std::size_t n = size();
    if (n > 0) std::memcpy(block.get(), base() + begin_, n);
    heap_ = std::move(block);
    begin_ = 0;
    end_ = n;
    return true;
  }

  // Gives the large block back and returns to the small area; only while
  // the content fits there.
  void shrink() {
    if (!heap_ || size() > small_cap_) return;
    const std::size_t n = size();
    if (n > 0) std::memcpy(small_.data(), heap_.get() + begin_, n);
    heap_.reset();
    begin_ = 0;
    end_ = n;
  }

 private:
  std::uint8_t* base() { return heap_ ? heap_.get() : small_.data(); }
  const std::uint8_t* base() const { return heap_ ? heap_.get() : small_.data(); }

  std::size_t large_;
  std::size_t small_cap_;
  std::unique_ptr<std::uint8_t[]> heap_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::array<std::uint8_t, Small> small_;  // left uninitialised: only read after a write
};

}  // namespace vexo::engine::stream
