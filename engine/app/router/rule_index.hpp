#pragma once
// Lookup tables over many rules of one kind. A lookup collects the lists
// of rule numbers whose pattern matches; the router then asks for the
// first number at or after its position, so the first-match order of the
// rule list is kept exactly.

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/app/router/domain_trie.hpp"

namespace vexo::engine::router {

using RuleNumbers = std::vector<std::uint32_t>;  // ascending
using HitList = boost::container::small_vector<const RuleNumbers*, 8>;

// The smallest number at least `from` in any of the lists.
std::optional<std::uint32_t> first_at_least(const HitList& hits, std::uint32_t from);

// DOMAIN and DOMAIN-SUFFIX rules by folded name. A suffix rule matches the
// name itself or any tail that follows a ".", so looking up the host and
// each such tail finds every suffix rule that matches.
class DomainIndex {
 public:
  void add_domain(std::string_view domain, std::uint32_t number);
  void add_suffix(std::string_view suffix, std::uint32_t number);
  void finish();
  bool empty() const { return exact_.empty() && suffix_.empty(); }
  // `host` is already folded to lower case.
  void collect(std::string_view host, HitList& hits) const;

 private:
  using Map = std::unordered_map<std::string, RuleNumbers, TransparentStringHash, std::equal_to<>>;
  Map exact_;
  Map suffix_;
};

}  // namespace vexo::engine::router
