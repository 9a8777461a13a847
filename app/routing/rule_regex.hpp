#pragma once
// The check of a "regexp:" rule's pattern before the UI accepts the rule.
//
// The engine matches such a rule as a DOMAIN-REGEX with RE2. The walk here
// refuses what the engine's dialect lacks or what the UI cannot vouch for
// (look-around, back-references, ranged braces, shorthand ranges, ...), and
// then the pattern as written is compiled with RE2 under the engine's own
// options: a pattern RE2 refuses would fail the connect, so it never
// passes. The result is only yes or no; nothing rewritten is kept.

#include <cstddef>
#include <optional>
#include <string_view>

namespace vexo::app::routing {

// True when the pattern is acceptable. Never throws for bad input.
bool checkRuleRegex(std::string_view pattern);

// True when RE2 knows "\p{name}" (a Unicode general category or script).
bool scriptPropertyExists(std::string_view name);

// True for a text holding ":", only hexadecimal digits, ":" and ".", that
// reads as an IPv6 address in its standard text form (an IPv4 tail allowed).
bool isIpv6Literal(std::string_view text);

// The flags of an inline flag group "(?flags)" or "(?flags:": an empty text
// only in the colon form, at most one "-" and not last, no letter twice.
bool checkInlineFlags(std::string_view flags, bool colonForm);

struct EscapedCodePoint {
  char32_t value = 0;
  std::size_t next = 0;  // the index after the escape
  bool operator==(const EscapedCodePoint&) const = default;
};

// A "\x", "\u" or "\U" escape whose letter ends before `index`: "{hex}" or
// 2, 4 or 8 digits; none when malformed, above U+10FFFF or a surrogate.
std::optional<EscapedCodePoint> readEscapedCodePoint(std::string_view pattern, std::size_t index, char letter);

}  // namespace vexo::app::routing
