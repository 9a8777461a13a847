#pragma once
// Domain patterns mapped to shared data. A pattern is a domain name, or one
// with a leading wildcard: "*." for exactly one label, "+." for the name
// and every subdomain, "." for every subdomain but not the name itself.
// Generic over the data kind: rule providers keep a plain flag, the DNS
// side its own records. Labels are matched byte for byte; callers that want
// case-insensitive matching lower-case both sides.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexo::engine::ruleset {

// The labels of `text`, or none when it is not a valid name or pattern:
// empty, a trailing ".", or an empty label anywhere but first.
std::optional<std::vector<std::string_view>> split_domain_labels(std::string_view text);

namespace detail {
struct LabelHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

template <typename T>
class DomainTrie {
 public:
  struct Node {
    std::unordered_map<std::string, std::unique_ptr<Node>, detail::LabelHash, std::equal_to<>> children;
    std::shared_ptr<T> data;

    const Node* child(std::string_view label) const {
      auto it = children.find(label);
      return it == children.end() ? nullptr : it->second.get();
    }
  };

  DomainTrie() = default;
  DomainTrie(DomainTrie&&) noexcept = default;
  DomainTrie& operator=(DomainTrie&&) noexcept = default;

  // False (nothing stored) for an invalid pattern. A pattern stored again
  // gets the new data.
  bool insert(std::string_view pattern, std::shared_ptr<T> data) {
    auto labels = split_domain_labels(pattern);
    if (!labels) return false;
    if (labels->front() == "+") {
      // The name itself, then every subdomain, sharing one data handle.
      store(std::span(*labels).subspan(1), data);
      (*labels)[0] = std::string_view{};
      store(*labels, std::move(data));
    } else {
      store(*labels, std::move(data));
    }
    return true;
  }

  // The node of the pattern that matches `name` (its data is set), or null.
  const Node* search(std::string_view name) const {
    auto labels = split_domain_labels(name);
    if (!labels || labels->front().empty()) return nullptr;
    const Node* found = walk(&root_, *labels, labels->size());
    return found && found->data ? found : nullptr;
  }

  // The data of the matching pattern, or null.
  std::shared_ptr<T> lookup(std::string_view name) const {
    const Node* found = search(name);
    return found ? found->data : nullptr;
  }

  // Calls `yield` with the pattern text of every node below the root that
  // holds data ("+." before a subdomain-only pattern, "+" for the root's
  // empty-label child), in hash-map order.
  template <typename F>
  void members(F&& yield) const {
    std::vector<std::string_view> path;
    for (const auto& [label, child] : root_.children) collect(label, *child, path, yield);
  }

  bool empty() const { return root_.children.empty() && !root_.data; }

 private:
  void store(std::span<const std::string_view> labels, std::shared_ptr<T> data) {
    Node* node = &root_;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
      auto found = node->children.find(*it);
      if (found == node->children.end()) {
        found = node->children.emplace(std::string(*it), std::make_unique<Node>()).first;
      }
      node = found->second.get();
    }
    node->data = std::move(data);
  }

  // Exact label first, then "*", then the empty label, at every level from
  // the top-level label down.
  static const Node* walk(const Node* node, const std::vector<std::string_view>& labels, std::size_t remaining) {
    if (remaining == 0) return node;
    if (const Node* exact = node->child(labels[remaining - 1])) {
      const Node* r = walk(exact, labels, remaining - 1);
      if (r && r->data) return r;
    }
    if (const Node* star = node->child("*")) {
      const Node* r = walk(star, labels, remaining - 1);
      if (r && r->data) return r;
    }
    return node->child("");
  }

  template <typename F>
  static void collect(std::string_view label, const Node& node, std::vector<std::string_view>& path, F& yield) {
    path.push_back(label);
    if (node.data) {
      std::string text;
      for (auto it = path.rbegin(); it != path.rend(); ++it) {
        if (it != path.rbegin()) text.push_back('.');
        text.append(*it);
      }
      // The root's empty-label child (pattern "+") is every name: "+" too.
      if (text.empty() || text.starts_with('.')) text.insert(text.begin(), '+');
      yield(std::move(text));
    }
    for (const auto& [child_label, child] : node.children) collect(child_label, *child, path, yield);
    path.pop_back();
  }

  Node root_;
};

template <typename T>
DomainTrie<T> create_domain_trie() {
  return DomainTrie<T>{};
}

}  // namespace vexo::engine::ruleset
