/*
 * Cuts a dotted name into label views in text order; DomainTrie puts both stored patterns and
 * looked-up names through it.
 */
#include "engine/common/ruleset/domain_trie.hpp"

namespace vexo::engine::ruleset {

std::optional<std::vector<std::string_view>> split_domain_labels(std::string_view text) {
  if (!text.empty() && text.back() == '.') return std::nullopt;
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    // Views into `text`: the caller's characters must outlive them.
    labels.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() == 1) {
    // Only "" gets here, since "." was refused above as a trailing dot.
    if (labels[0].empty()) return std::nullopt;
    return labels;
  }
  // A leading "." (an empty first label) is allowed; "a..b" is not.
  for (std::size_t i = 1; i < labels.size(); ++i) {
    if (labels[i].empty()) return std::nullopt;
  }
  return labels;
}

}  // namespace vexo::engine::ruleset
