#pragma once
// GEOSITE rules: a named domain list of the geosite data, optionally
// narrowed to entries with given attributes ("cn@ads,tracker") or negated
// ("!cn"), turned into one matcher when the rule is built.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/app/router/domain_trie.hpp"
#include "engine/app/router/services.hpp"
#include "engine/session/engine_error.hpp"

namespace re2 {
class RE2;
}

namespace vexo::engine::router {

class GeoSiteMatcher {
 public:
  struct SubMatcher {
    std::string keyword;                    // plain entries: lower-case substring
    std::shared_ptr<const re2::RE2> regex;  // regular-expression entries
  };

  GeoSiteMatcher(DomainTrie trie, std::vector<SubMatcher> sub_matchers, bool negated);
  ~GeoSiteMatcher();

  // Whether the host is in the list (inverted for a negated list). Letter
  // case is ignored.
  bool matches(std::string_view host) const;
  bool negated() const { return negated_; }

 private:
  DomainTrie trie_;
  std::vector<SubMatcher> sub_matchers_;
  bool negated_;
};

// Fails with "invalid geosite matcher, country code is empty",
// "GeoDataLookup is not available. Maybe config.geosite is not set?",
// "geosite matcher, country code CODE not found", "invalid regex: ..." or
// "invalid domain type: N" (InvalidConfig).
std::expected<std::shared_ptr<const GeoSiteMatcher>, EngineError> build_geosite_matcher(std::string_view geosite_text,
                                                                                        const GeoDataLookup* geosite);

}  // namespace vexo::engine::router
