/*
 * Builds an immutable matcher from the text of a GEOSITE rule and tests hosts against it. Building
 * splits the text into an optional "!", a list code and attribute names, looks the code up and
 * sorts the entries by kind: exact names and subtrees go into the trie, keywords and regular
 * expressions into a list. A match scans that list only when the trie misses, and negation is
 * applied last.
 */
#include "engine/app/router/geosite.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "engine/app/router/rule_text.hpp"

namespace vexo::engine::router {

GeoSiteMatcher::GeoSiteMatcher(DomainTrie trie, std::vector<SubMatcher> sub_matchers, bool negated)
    : trie_(std::move(trie)), sub_matchers_(std::move(sub_matchers)), negated_(negated) {}

GeoSiteMatcher::~GeoSiteMatcher() = default;

bool GeoSiteMatcher::matches(std::string_view host) const {
  FoldedHost folded(host);
  bool hit = trie_.domain_trie_search(folded.view());
  if (!hit) {
    hit = std::any_of(sub_matchers_.begin(), sub_matchers_.end(), [&](const SubMatcher& m) {
      // The regex gets the host as it came, since its options already ignore letter case; keywords
      // need the folded host because they were lower-cased when built.
      if (m.regex) return re2::RE2::PartialMatch(re2::StringPiece(host.data(), host.size()), *m.regex);
      return folded.view().find(m.keyword) != std::string_view::npos;
    });
  }
  return hit != negated_;
}

namespace {

EngineError invalid(std::string text) { return EngineError::InvalidConfig(std::move(text)); }

// With no names this holds for every entry, so a rule without "@" keeps the whole list; otherwise
// an entry must carry all of them.
bool has_attributes(const GeoSiteDomain& entry, const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    return std::any_of(entry.attributes.begin(), entry.attributes.end(),
                       [&](const GeoSiteAttribute& a) { return a.key == name; });
  });
}

}  // namespace

std::expected<std::shared_ptr<const GeoSiteMatcher>, EngineError> build_geosite_matcher(std::string_view geosite_text,
                                                                                        const GeoDataLookup* geosite) {
  std::string text = unicode_lower(geosite_text);
  if (text.empty()) return std::unexpected(invalid("invalid geosite matcher, country code is empty"));
  bool negated = false;
  std::string_view rest = text;
  if (rest.starts_with('!')) {
    negated = true;
    rest.remove_prefix(1);
  }
  auto at = rest.find('@');
  std::string_view code = rest.substr(0, at);
  std::vector<std::string> attributes;
  if (at != std::string_view::npos) {
    std::string_view attrs = rest.substr(at + 1);
    // A second "@" ends the attribute list: "cn@ads@ignored" filters on "ads" alone.
    attrs = attrs.substr(0, attrs.find('@'));
    while (true) {
      auto comma = attrs.find(',');
      attributes.emplace_back(attrs.substr(0, comma));
      if (comma == std::string_view::npos) break;
      attrs.remove_prefix(comma + 1);
    }
  }
  // Checked after the empty text, so an empty rule reports its own error even when no data is set.
  if (geosite == nullptr) {
    return std::unexpected(invalid("GeoDataLookup is not available. Maybe config.geosite is not set?"));
  }
  auto entries = geosite->lookup(code);
  if (!entries) return std::unexpected(invalid(fmt::format("geosite matcher, country code {} not found", code)));

  DomainTrie trie;
  std::vector<GeoSiteMatcher::SubMatcher> sub_matchers;
  for (const GeoSiteDomain& entry : *entries) {
    if (!has_attributes(entry, attributes)) continue;
    switch (entry.kind) {
      case 0:
        sub_matchers.push_back({ascii_lower(entry.value), nullptr});
        break;
      case 1: {
        re2::RE2::Options options;
        options.set_log_errors(false);
        options.set_case_sensitive(false);
        auto regex = std::make_shared<const re2::RE2>(re2::StringPiece(entry.value.data(), entry.value.size()),
                                                      options);
        // RE2 reports a bad pattern through ok() and does not throw; one such entry refuses the
        // whole rule.
        if (!regex->ok()) return std::unexpected(invalid(fmt::format("invalid regex: {}", regex->error())));
        sub_matchers.push_back({{}, std::move(regex)});
        break;
      }
      case 2:
        // An entry "Root.test" becomes "+.root.test", which covers root.test and x.root.test.
        trie.domain_trie_insert("+." + ascii_lower(entry.value));
        break;
      case 3:
        trie.domain_trie_insert(ascii_lower(entry.value));
        break;
      default:
        return std::unexpected(invalid(fmt::format("invalid domain type: {}", entry.kind)));
    }
  }
  return std::make_shared<const GeoSiteMatcher>(std::move(trie), std::move(sub_matchers), negated);
}

}  // namespace vexo::engine::router
