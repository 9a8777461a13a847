/*
 * Builds a trie of reversed names as bit strings and answers membership by walking it. Nodes are
 * written level by level: each child adds a clear bit and a label byte, then a set bit closes the
 * node, so the n-th clear bit, counted from 1, leads to node n. Arrays handed in ready-made must
 * first prove the same shape. Both ways end by filling the rank and select tables that lookups
 * navigate with.
 */
#include "engine/common/ruleset/succinct_domain_set.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <tuple>

namespace vexo::engine::ruleset {

namespace {

// A false value still grows the vector, so trailing clear bits have a word to be read from.
void set_bit(std::vector<std::uint64_t>& v, std::uint64_t pos, bool value) {
  std::size_t word = pos / 64;
  if (v.size() <= word) v.resize(word + 1, 0);
  if (value) v[word] |= std::uint64_t{1} << (pos % 64);
}

// Beyond this many bitmap words a node count no longer fits the 32-bit
// tables.
constexpr std::size_t kMaxBitmapWords = 33'554'432;

}  // namespace

SuccinctDomainSet SuccinctDomainSet::from_sorted_copy(std::vector<std::string> keys) {
  // Reversing can change the order: a.net and b.com become ten.a and moc.b. from_keys needs its
  // keys sorted and distinct.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return from_keys(keys);
}

// Each queue entry is a range of keys with the same first `column` bytes. Keys ab and ac give bits
// 0 1 0 0 1 1 1, labels a b c, and leaves at nodes 2 and 3.
SuccinctDomainSet SuccinctDomainSet::from_keys(std::span<const std::string> keys) {
  SuccinctDomainSet set;
  if (keys.empty()) return set;
  // Level order: the queue position of an entry is its node number.
  struct Entry {
    std::size_t first, end, column;
  };
  std::vector<Entry> queue;
  queue.push_back({0, keys.size(), 0});
  std::uint64_t bit_index = 0;
  for (std::size_t node = 0; node < queue.size(); ++node) {
    // Copied, not referenced: the push below may move the queue's storage.
    auto [s, e, c] = queue[node];
    // Among sorted, distinct keys only the first of a range can end here.
    if (keys[s].size() == c) {
      set_bit(set.leaves_, node, true);
      ++s;
    }
    for (std::size_t f = s; f < e;) {
      unsigned char byte = static_cast<unsigned char>(keys[f][c]);
      std::size_t j = f + 1;
      while (j < e && static_cast<unsigned char>(keys[j][c]) == byte) ++j;
      queue.push_back({f, j, c + 1});
      set.labels_.push_back(byte);
      set_bit(set.label_bitmap_, bit_index++, false);
      f = j;
    }
    set_bit(set.label_bitmap_, bit_index++, true);
  }
  // Every node has a word in leaves, as a checked file has.
  set.leaves_.resize((queue.size() + 63) / 64, 0);
  // Held for the provider's life: give back what growing left over.
  set.leaves_.shrink_to_fit();
  set.label_bitmap_.shrink_to_fit();
  set.labels_.shrink_to_fit();
  set.init_tables();
  return set;
}

std::expected<SuccinctDomainSet, std::string> SuccinctDomainSet::from_arrays(std::vector<std::uint64_t> leaves,
                                                                             std::vector<std::uint64_t> label_bitmap,
                                                                             std::vector<std::uint8_t> labels) {
  if (leaves.empty() && label_bitmap.empty() && labels.empty()) return SuccinctDomainSet{};
  if (label_bitmap.size() >= kMaxBitmapWords) {
    return std::unexpected(fmt::format("label bitmap of {} words is too long", label_bitmap.size()));
  }
  // Zero bits after the last set bit are padding, not labels: the word 0b1110010 has 7 used bits,
  // 4 nodes and 3 labels.
  std::uint64_t nodes = 0;
  std::uint64_t used_bits = 0;
  for (std::size_t w = 0; w < label_bitmap.size(); ++w) {
    if (label_bitmap[w] == 0) continue;
    nodes += static_cast<std::uint64_t>(std::popcount(label_bitmap[w]));
    used_bits = w * 64 + 64 - static_cast<std::uint64_t>(std::countl_zero(label_bitmap[w]));
  }
  if (nodes == 0) return std::unexpected(std::string("label bitmap ends no node"));
  std::uint64_t edges = used_bits - nodes;
  if (edges != nodes - 1) {
    return std::unexpected(fmt::format("{} nodes are joined by {} labels, not {}", nodes, edges, nodes - 1));
  }
  if (edges != labels.size()) {
    return std::unexpected(fmt::format("label bitmap counts {} labels, the file holds {}", edges, labels.size()));
  }
  // The k-th set bit closes node k; its labels end (exclusive) at the
  // number of clear bits before it.
  std::uint64_t k = 0;
  std::uint64_t begin = 0;
  for (std::size_t w = 0; w < label_bitmap.size(); ++w) {
    for (std::uint64_t bits = label_bitmap[w]; bits != 0; bits &= bits - 1) {
      std::uint64_t pos = w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
      std::uint64_t end = pos - k;
      // Labels up to node k lead to nodes 1 to `end`, which must include k + 1. Bits 1 0 1 pass
      // the counts above, yet node 1 would be its own child.
      if (k + 1 < nodes && end < k + 1) {
        return std::unexpected(fmt::format("node {} comes before the node that leads to it", k + 1));
      }
      for (std::uint64_t i = begin + 1; i < end; ++i) {
        if (labels[i - 1] >= labels[i]) return std::unexpected(fmt::format("the labels of node {} do not increase", k));
      }
      begin = end;
      ++k;
    }
  }
  if (leaves.size() < (nodes + 63) / 64) {
    return std::unexpected(fmt::format("leaves cover {} of {} nodes", leaves.size() * 64, nodes));
  }
  // With 70 nodes, bits 6 and up of word 1 must be clear; spare zero words pass.
  for (std::size_t w = nodes / 64; w < leaves.size(); ++w) {
    std::uint64_t beyond = leaves[w];
    if (w == nodes / 64) beyond &= ~((std::uint64_t{1} << (nodes % 64)) - 1);
    if (beyond != 0) return std::unexpected(std::string("a leaf is marked for a node that is not there"));
  }
  SuccinctDomainSet set;
  set.leaves_ = std::move(leaves);
  set.label_bitmap_ = std::move(label_bitmap);
  set.labels_ = std::move(labels);
  set.init_tables();
  return set;
}

void SuccinctDomainSet::init_tables() {
  // ranks_[w] counts the set bits before word w; the extra last entry is the total.
  ranks_.assign(1, 0);
  ranks_.reserve(label_bitmap_.size() + 1);
  for (std::uint64_t word : label_bitmap_) {
    ranks_.push_back(ranks_.back() + static_cast<std::uint32_t>(std::popcount(word)));
  }
  // Keeps the positions of set bits 0, 64, 128 and so on, so select starts near its target.
  selects_.clear();
  std::uint64_t count = 0;
  for (std::size_t w = 0; w < label_bitmap_.size(); ++w) {
    for (std::uint64_t bits = label_bitmap_[w]; bits != 0; bits &= bits - 1) {
      if (count % 64 == 0) selects_.push_back(static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits)));
      ++count;
    }
  }
  selects_.shrink_to_fit();
}

bool SuccinctDomainSet::bit(std::uint64_t pos) const {
  if (label_bitmap_.empty()) return false;
  return (label_bitmap_[pos / 64] >> (pos % 64)) & 1;
}

bool SuccinctDomainSet::leaf(std::uint64_t node) const {
  if (leaves_.empty()) return false;
  return (leaves_[node / 64] >> (node % 64)) & 1;
}

std::uint64_t SuccinctDomainSet::clear_before(std::uint64_t pos) const {
  std::uint64_t word = pos / 64;
  std::uint64_t below = pos % 64 == 0 ? 0 : label_bitmap_[word] & ((std::uint64_t{1} << (pos % 64)) - 1);
  return pos - ranks_[word] - static_cast<std::uint64_t>(std::popcount(below));
}

// `i` must be below the node count: nothing else ends the scan. The remainder counts from the
// start of the sampled word, not from the sampled bit.
std::uint64_t SuccinctDomainSet::select(std::uint64_t i) const {
  std::uint64_t w = selects_[i / 64] / 64;
  std::uint64_t r = i - ranks_[w];
  for (;; ++w) {
    std::uint64_t bits = label_bitmap_[w];
    auto ones = static_cast<std::uint64_t>(std::popcount(bits));
    if (r < ones) {
      for (; r > 0; --r) bits &= bits - 1;
      return w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
    }
    r -= ones;
  }
}

bool SuccinctDomainSet::has(std::string_view name) const {
  if (label_bitmap_.empty()) return false;
  std::string key(name.rbegin(), name.rend());
  for (char& ch : key) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  struct Cursor {
    std::uint64_t pos;
    std::size_t index;
  };
  std::vector<Cursor> stack;
  int budget = 64;
  std::uint64_t node = 0;
  std::uint64_t pos = 0;
  std::size_t i = 0;
  while (true) {
    // Walk the key through the labels.
    bool stuck = false;
    while (i < key.size()) {
      if (bit(pos)) {
        stuck = true;
        break;
      }
      if (labels_.empty()) return false;
      unsigned char label = labels_[clear_before(pos)];
      if (label == '+') return true;
      // Saved for later while the scan goes on, so an exact label is tried before the wildcard.
      // '*' sorts below letters, digits and '.', so it is met before an exact match leaves the
      // node.
      if (label == '*') {
        stack.push_back({pos, i});
        ++pos;
        continue;
      }
      if (label == static_cast<unsigned char>(key[i])) {
        // Counts this clear bit too, giving the child's number; its labels start after the bit
        // closing the node before it. With keys ab and ac, c at bit 3 leads to node 3, which
        // starts at bit 6.
        node = clear_before(pos + 1);
        pos = select(node - 1) + 1;
        ++i;
        continue;
      }
      ++pos;
    }
    if (!stuck && leaf(node)) return true;
    // Backtrack into the newest wildcard.
    bool restarted = false;
    while (!stack.empty() && !restarted) {
      Cursor cursor = stack.back();
      stack.pop_back();
      // Needing a 65th cursor ends the lookup with false, even for a member, which bounds the
      // work.
      if (budget == 0) return false;
      --budget;
      std::uint64_t m = clear_before(cursor.pos + 1);
      std::uint64_t q = select(m - 1);
      std::size_t dot = key.find('.', cursor.index);
      if (dot == std::string::npos) {
        if (leaf(m)) return true;
        continue;
      }
      for (std::uint64_t p = q + 1; !bit(p); ++p) {
        if (labels_[clear_before(p)] == '.') {
          node = m;
          pos = p;
          i = dot;
          restarted = true;
          break;
        }
      }
    }
    if (!restarted) return false;
  }
}

// Counts capacity, so spare room is included; the object itself is not.
std::size_t SuccinctDomainSet::memory_bytes() const {
  return leaves_.capacity() * 8 + label_bitmap_.capacity() * 8 + labels_.capacity() + ranks_.capacity() * 4 +
         selects_.capacity() * 4;
}

}  // namespace vexo::engine::ruleset
