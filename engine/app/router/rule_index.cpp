/*
 * Finds which rule numbers match a host and which of them comes first from a given position.
 * Numbers may be added in any order, but finish() has to sort each list before a lookup, because
 * first_at_least() bisects them.
 */
#include "engine/app/router/rule_index.hpp"

#include <algorithm>

#include "engine/app/router/rule_text.hpp"

namespace vexo::engine::router {

std::optional<std::uint32_t> first_at_least(const HitList& hits, std::uint32_t from) {
  std::optional<std::uint32_t> best;
  for (const RuleNumbers* numbers : hits) {
    auto n = std::lower_bound(numbers->begin(), numbers->end(), from);
    if (n != numbers->end() && (!best || *n < *best)) best = *n;
  }
  return best;
}

void DomainIndex::add_domain(std::string_view domain, std::uint32_t number) {
  exact_[ascii_lower(domain)].push_back(number);
}

void DomainIndex::add_suffix(std::string_view suffix, std::uint32_t number) {
  suffix_[ascii_lower(suffix)].push_back(number);
}

void DomainIndex::finish() {
  for (auto* map : {&exact_, &suffix_}) {
    for (auto& [key, numbers] : *map) std::sort(numbers.begin(), numbers.end());
  }
}

// The hits point into the maps, so the index must outlive them and stay unchanged meanwhile.
void DomainIndex::collect(std::string_view host, HitList& hits) const {
  auto consider = [&](const Map& map, std::string_view key) {
    if (map.empty()) return;
    auto it = map.find(key);
    if (it != map.end()) hits.push_back(&it->second);
  };
  consider(exact_, host);
  if (suffix_.empty()) return;
  consider(suffix_, host);
  // For a.badshop.test the tails are badshop.test and test, so a suffix shop.test is not hit.
  for (std::size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
    consider(suffix_, host.substr(dot + 1));
  }
}

}  // namespace vexo::engine::router
