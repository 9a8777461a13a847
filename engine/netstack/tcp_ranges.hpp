#pragma once
// A small sorted set of disjoint sequence ranges [left, right): the
// receiver's out-of-order segments (whose SACK blocks it reports) and the
// sender's SACK scoreboard. Bounded: an insert that would need one range
// more than it holds is refused, and the segment behind it dropped.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/netstack/headers.hpp"
#include "engine/netstack/tcp_seq.hpp"

namespace vexo::engine::netstack {

template <std::size_t N>
class TcpRanges {
 public:
  std::span<const SackBlock> ranges() const { return std::span(r_).first(n_); }
  bool empty() const { return n_ == 0; }
  std::size_t size() const { return n_; }

  // Adds [left, right), merging with ranges it touches or overlaps. False
  // when it would make more than N ranges (nothing changes then).
  bool insert(std::uint32_t left, std::uint32_t right) {
    using namespace tcp_seq;
    if (!lt(left, right)) return true;
    std::size_t i = 0;
    while (i < n_ && lt(r_[i].right, left)) ++i;  // ranges wholly before
    std::size_t j = i;
    while (j < n_ && le(r_[j].left, right)) {  // ranges that touch or overlap
      left = min(left, r_[j].left);
      right = max(right, r_[j].right);
      ++j;
    }
    if (i == j) {
      if (n_ == N) return false;
      for (std::size_t k = n_; k > i; --k) r_[k] = r_[k - 1];
      ++n_;
    } else {
      // Ranges i..j-1 become one at i.
      for (std::size_t k = j, d = i + 1; k < n_; ++k, ++d) r_[d] = r_[k];
      n_ -= j - i - 1;
    }
    r_[i] = {left, right};
    return true;
  }

  // Drops everything below `seq`, trimming a range that straddles it.
  void drop_below(std::uint32_t seq) {
    using namespace tcp_seq;
    std::size_t i = 0;
    while (i < n_ && le(r_[i].right, seq)) ++i;
    if (i > 0) {
      for (std::size_t k = i; k < n_; ++k) r_[k - i] = r_[k];
      n_ -= i;
    }
    if (n_ > 0 && lt(r_[0].left, seq)) r_[0].left = seq;
  }

  // The range that holds `seq`, or none.
  const SackBlock* find(std::uint32_t seq) const {
    for (std::size_t i = 0; i < n_; ++i) {
      if (tcp_seq::le(r_[i].left, seq) && tcp_seq::lt(seq, r_[i].right)) return &r_[i];
    }
    return nullptr;
  }

  // Bytes covered within [from, to).
  std::uint32_t covered(std::uint32_t from, std::uint32_t to) const {
    using namespace tcp_seq;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      const std::uint32_t l = max(r_[i].left, from), r = min(r_[i].right, to);
      if (lt(l, r)) sum += r - l;
    }
    return sum;
  }

  void clear() { n_ = 0; }

 private:
  std::array<SackBlock, N + 1> r_{};
  std::size_t n_ = 0;
};

}  // namespace vexo::engine::netstack
