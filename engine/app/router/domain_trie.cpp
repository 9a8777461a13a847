#include "engine/app/router/domain_trie.hpp"

namespace vexo::engine::router {

DomainTrie::DomainTrie() : root_(std::make_unique<Node>()) {}
DomainTrie::~DomainTrie() = default;
DomainTrie::DomainTrie(DomainTrie&&) noexcept = default;
DomainTrie& DomainTrie::operator=(DomainTrie&&) noexcept = default;

bool DomainTrie::empty() const { return root_->children.empty() && !root_->exact && !root_->subtree; }

void DomainTrie::domain_trie_insert(std::string_view pattern) {
  bool subtree = false;
  if (pattern.starts_with("+.")) {
    subtree = true;
    pattern.remove_prefix(2);
  }
  Node* node = root_.get();
  std::string_view rest = pattern;
  while (true) {
    auto dot = rest.rfind('.');
    std::string_view label = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
    auto it = node->children.find(label);
    if (it == node->children.end()) {
      it = node->children.emplace(std::string(label), std::make_unique<Node>()).first;
    }
    node = it->second.get();
    if (dot == std::string_view::npos) break;
    rest = rest.substr(0, dot);
  }
  if (subtree) {
    node->subtree = true;
  } else {
    node->exact = true;
  }
}

bool DomainTrie::domain_trie_search(std::string_view host) const {
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) {
    return false;
  }
  const Node* node = root_.get();
  std::string_view rest = host;
  while (true) {
    auto dot = rest.rfind('.');
    std::string_view label = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
    auto it = node->children.find(label);
    if (it == node->children.end()) return false;
    node = it->second.get();
    if (dot == std::string_view::npos) return node->exact || node->subtree;
    if (node->subtree) return true;
    rest = rest.substr(0, dot);
  }
}

}  // namespace vexo::engine::router
