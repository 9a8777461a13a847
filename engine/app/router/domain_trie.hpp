#pragma once
// A set of domain patterns searched label by label from the right. A
// pattern "+.a.test" matches a.test and every name under it; any other
// pattern matches exactly that name. Labels compare byte for byte; callers
// fold letter case first where they want it ignored.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vexo::engine::router {

struct TransparentStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class DomainTrie {
 public:
  DomainTrie();
  ~DomainTrie();
  DomainTrie(DomainTrie&&) noexcept;
  DomainTrie& operator=(DomainTrie&&) noexcept;

  void domain_trie_insert(std::string_view pattern);
  // A host that is empty, ends with "." or has an empty label gives false.
  bool domain_trie_search(std::string_view host) const;
  bool empty() const;

 private:
  struct Node {
    std::unordered_map<std::string, std::unique_ptr<Node>, TransparentStringHash, std::equal_to<>> children;
    bool exact = false;
    bool subtree = false;  // "+." pattern: this name and everything under it
  };
  std::unique_ptr<Node> root_;
};

}  // namespace vexo::engine::router
