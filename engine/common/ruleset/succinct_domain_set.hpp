#pragma once
// The compact, read-only form a domain rule set is matched in: a trie of
// reversed names in level order as bit vectors, with rank and select tables
// for navigation. Label bytes '+' (the name and everything below it), '*'
// (one domain label) and '.' (the separator wildcards look for) have a
// meaning in lookups.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/ruleset/domain_trie.hpp"

namespace vexo::engine::ruleset {

class SuccinctDomainSet {
 public:
  // The empty set: matches nothing.
  SuccinctDomainSet() = default;

  // From sorted, distinct reversed keys.
  static SuccinctDomainSet from_keys(std::span<const std::string> keys);

  // From a trie's members, reversed, sorted and made distinct.
  template <typename T>
  static SuccinctDomainSet from_trie(const DomainTrie<T>& trie) {
    std::vector<std::string> keys;
    trie.members([&](std::string text) { keys.emplace_back(text.rbegin(), text.rend()); });
    return from_sorted_copy(std::move(keys));
  }

  // From arrays of unknown origin (a file): checks that they form a tree
  // every lookup stays inside, then adds the tables. The error names the
  // first fault.
  static std::expected<SuccinctDomainSet, std::string> from_arrays(std::vector<std::uint64_t> leaves,
                                                                   std::vector<std::uint64_t> label_bitmap,
                                                                   std::vector<std::uint8_t> labels);

  // Whether `name` is a member; ASCII letters are folded to lower case.
  bool has(std::string_view name) const;

  bool empty() const { return label_bitmap_.empty(); }
  // Bytes held by the arrays and tables.
  std::size_t memory_bytes() const;

  const std::vector<std::uint64_t>& leaves() const { return leaves_; }
  const std::vector<std::uint64_t>& label_bitmap() const { return label_bitmap_; }
  const std::vector<std::uint8_t>& labels() const { return labels_; }

 private:
  static SuccinctDomainSet from_sorted_copy(std::vector<std::string> keys);
  void init_tables();

  bool bit(std::uint64_t pos) const;
  bool leaf(std::uint64_t node) const;
  // Clear bits of the label bitmap before `pos`.
  std::uint64_t clear_before(std::uint64_t pos) const;
  // Position of the set bit with index `i` (from 0).
  std::uint64_t select(std::uint64_t i) const;

  std::vector<std::uint64_t> leaves_;
  std::vector<std::uint64_t> label_bitmap_;
  std::vector<std::uint8_t> labels_;
  std::vector<std::uint32_t> ranks_;
  std::vector<std::uint32_t> selects_;
};

}  // namespace vexo::engine::ruleset
