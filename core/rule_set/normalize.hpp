#pragma once
// The normaliser of downloaded rule lists: a plain text list, a rule
// provider's YAML payload or an MRS stream in; the stored file out (a text
// that opens with one header line, or the MRS bytes unchanged), with the
// list's behaviour and how many entries were kept and dropped. Pure: no
// file, no network, no clock.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/rule_set/rule_set.hpp"

namespace vexo::rule_set {

inline constexpr std::uint64_t kMaxRuleListInput = 8ull * 1024 * 1024;
inline constexpr std::size_t kClassicalRuleCap = 100000;
inline constexpr std::size_t kRuleCap = 1000000;
// DOMAIN-REGEX lines compiled per list, and the compiled size of each.
inline constexpr std::uint32_t kRegexAllowance = 1000;
inline constexpr std::int64_t kRegexProgramBytes = 65536;

struct NormalizedRuleList {
  std::string content;
  std::uint64_t rules = 0;
  std::uint64_t dropped = 0;
  RuleSetBehavior behavior = RuleSetBehavior::Domain;
  RuleSetFormat format = RuleSetFormat::Text;
};

struct NormalizeError {
  enum class Kind : std::uint8_t { TooLarge, TooManyRules, NotARuleList, BadMrs, NoUsableRules };
  Kind kind = Kind::NotARuleList;
  std::uint64_t number = 0;  // the size, the cap or the dropped count
  std::string text;          // the reason or the MRS error
  // "{size} bytes is over the 8388608-byte limit", "more than {cap} rules",
  // "not a rule list: {reason}", "bad mrs file: {error}", "no usable rules
  // ({dropped} unsupported lines)".
  std::string display() const;
};

std::expected<NormalizedRuleList, NormalizeError> normalize_rule_list(std::span<const std::uint8_t> bytes);

// Appends the header line without its LF.
void write_rule_set_header(std::string& out, std::uint64_t rules, std::uint64_t dropped, RuleSetBehavior behavior);

// The checked, lower-case ASCII form of a domain name, or none.
std::optional<std::string> normalize_domain_name(std::string_view text);

// The DOMAIN-REGEX lines a list may still compile.
struct RegexAllowance {
  std::uint32_t left = kRegexAllowance;
};

// One entry of a classical list as its rule text, or none.
std::optional<std::string> rule_list_line(std::string_view entry, RegexAllowance& allowance);

// The upper-case kind and the text after the first "," when the text
// before it names a known kind.
std::optional<std::pair<std::string, std::string_view>> split_rule_kind(std::string_view entry);

// "address/prefix" of a network or a bare address (full prefix), or none.
std::optional<std::string> parse_ip_entry(std::string_view entry);

// The first of "+.", "*.", "." that the entry starts with ("" for none) and
// the rest.
std::pair<std::string_view, std::string_view> strip_wildcard_prefix(std::string_view entry);

// A port, or two ports joined by "-" with the first not above the second.
bool is_port_range(std::string_view text);

// Distinct texts in insertion order, at most `cap` of them.
class BoundedRuleSet {
 public:
  explicit BoundedRuleSet(std::size_t cap) : cap_(cap) {}
  // False (and nothing changed) when a new text would pass the cap; a text
  // already held succeeds without change.
  bool insert(std::string text);
  const std::vector<const std::string*>& ordered() const { return order_; }
  std::size_t size() const { return order_.size(); }
  std::size_t cap() const { return cap_; }

 private:
  std::size_t cap_;
  std::unordered_set<std::string> held_;
  std::vector<const std::string*> order_;
};

}  // namespace vexo::rule_set
