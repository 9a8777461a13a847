#pragma once
// The one check of a preset rule entry ("geosite:ads", "*.example.org",
// "port:80-90", an https list URL, ...): every reader of entries (preset
// files and imports, the engine adapter writing the engine's rules, the
// route explanation, the geo cache) goes through classify_rule_entry, so an
// entry is accepted or refused the same way everywhere, with the same
// reason. Also the engine rule line of an entry and the form of an entry
// that notices and logs may show.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/records/preset_file.hpp"

namespace vexo::core::preset {

using records::RuleAction;
using records::RuleEntry;
using records::RuleEntryKind;

// The check table of "regexp:" patterns: at most this many patterns (it is
// emptied when full), none longer than kRegexCachedPatternMax bytes.
inline constexpr std::size_t kRegexCheckTableSize = 4096;
inline constexpr std::size_t kRegexCachedPatternMax = 1024;
// The compiled-size limit of a "regexp:" pattern, in the case-insensitive
// form the engine runs it in.
inline constexpr std::int64_t kRegexProgramLimit = 1 << 20;

// The entry's kind and value, or Invalid with the reason ("entry contains a
// comma", "port: range out of bounds", ...). Never fails; safe on any
// thread (the pattern table is shared under a lock).
RuleEntry classify_rule_entry(std::string_view entry);

// "REJECT", "DIRECT", "PROXY".
std::string_view rule_target(RuleAction action);

// The engine rule line of a valid entry: "GEOIP,CN,REJECT,no-resolve",
// "DST-PORT,80-90,DIRECT", "RULE-SET,rs-<16 hex>,PROXY", ... An Invalid
// entry gives the empty text (it is never written).
std::string preset_rule_lines(const RuleEntry& entry, RuleAction action);

// What a notice or log may show of an entry: a list URL loses its user,
// password, path and query ("https://host/…"); a text with "://" that does
// not read as a URL shows as "<url>"; anything else as it is.
std::string entry_for_display(std::string_view entry);

// The check as the records' routines take it.
records::RuleEntryCheck rule_entry_check();

}  // namespace vexo::core::preset
