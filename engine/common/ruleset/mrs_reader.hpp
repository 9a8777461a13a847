#pragma once
// The binary rule-set format ("mrs"): a zstd stream holding either a
// succinct domain set or a list of IP address ranges. Nothing in a file is
// trusted: lengths are bounded before memory is taken, the domain set is
// checked for being a well-formed tree, and ranges are expanded into CIDR
// prefixes under fixed budgets. A read yields complete content or the
// first fault's text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/common/ruleset/cidr_trie.hpp"
#include "engine/common/ruleset/rule_set_behavior.hpp"
#include "engine/common/ruleset/succinct_domain_set.hpp"
#include "engine/session/ip_network.hpp"

namespace vexo::engine::ruleset {

inline constexpr std::uint64_t kMrsMaxDecompressed = 67'108'864;
inline constexpr std::uint64_t kMrsMaxRanges = kMrsMaxDecompressed / 32;
inline constexpr std::uint64_t kMrsMaxCidrs = 1'048'576;
// The most nodes the prefixes of one list may ask of a CidrTrie.
inline constexpr std::uint64_t kCidrNodeBudget = 8'388'608;

// What a file holds: a domain set (behaviour Domain) or an IP table
// (behaviour Ipcidr).
using MrsContent = std::variant<SuccinctDomainSet, std::shared_ptr<CidrTrie>>;

std::expected<MrsContent, std::string> read_mrs_rule_set(std::span<const std::uint8_t> data, RuleSetBehavior behavior,
                                                         std::string_view name);

// The fewest aligned prefixes that cover first..last (inclusive) exactly,
// ascending; an IPv4 range uses the first four octets of each. Empty when
// first is greater than last.
std::vector<session::IpNetwork> expand_ip_range(bool v6, const std::array<std::uint8_t, 16>& first,
                                                const std::array<std::uint8_t, 16>& last);

}  // namespace vexo::engine::ruleset
