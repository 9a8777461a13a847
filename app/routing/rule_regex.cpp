#include "app/routing/rule_regex.hpp"

#include <re2/re2.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexo::app::routing {

namespace rule_regex_detail {

// The deepest group nesting the walk lets through.
constexpr int kMaxGroupDepth = 250;

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool oneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// The options the engine compiles a DOMAIN-REGEX rule with (host names are
// matched case-insensitively there).
re2::RE2::Options engineOptions() {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(false);
  return options;
}

bool compilesForEngine(std::string_view pattern) {
  const re2::RE2 compiled(re2::StringPiece(pattern.data(), pattern.size()), engineOptions());
  return compiled.ok();
}

// A property name goes into a pattern text of its own: only letters,
// digits, "_" and a leading "^" (RE2's negated form), so no name can add
// syntax of its own (a "}" or "|" would).
bool plainPropertyName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t k = 0; k < name.size(); ++k) {
    const char c = name[k];
    if (isAsciiLetter(c) || isAsciiDigit(c) || c == '_' || (c == '^' && k == 0 && name.size() > 1)) continue;
    return false;
  }
  return true;
}

// "{start}", "{end}", "{start-half}" or "{end-half}" at `at`: its length, else 0.
std::size_t wordBoundarySuffix(std::string_view pattern, std::size_t at) {
  for (std::string_view suffix : {"{start-half}", "{end-half}", "{start}", "{end}"})
    if (pattern.substr(at, suffix.size()) == suffix) return suffix.size();
  return 0;
}

// The walk's state inside a character class.
struct ClassState {
  bool atStart = false;          // no member yet
  bool prevShorthand = false;    // the last member was \d, \s, \w, \p{..} ...
  bool prevClosedRange = false;  // the last member ended a range
  bool rangePending = false;     // a range dash waits for its end member

  void member(bool shorthand) {
    atStart = false;
    prevClosedRange = rangePending;
    rangePending = false;
    prevShorthand = shorthand;
  }
};

bool walk(std::string_view p) {
  const std::size_t n = p.size();
  std::size_t i = 0;
  int depth = 0;
  bool inClass = false;
  ClassState cls;
  while (i < n) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= n) return false;
      const char e = p[i + 1];
      if (isAsciiDigit(e) || e == 'k') return false;  // back-references
      if (e == 'p' || e == 'P') {
        std::string_view name;
        std::size_t next = 0;
        if (i + 2 < n && p[i + 2] == '{') {
          const std::size_t close = p.find('}', i + 3);
          if (close == std::string_view::npos) return false;
          name = p.substr(i + 3, close - (i + 3));
          next = close + 1;
        } else {
          if (i + 2 >= n) return false;
          name = p.substr(i + 2, 1);
          next = i + 3;
        }
        if (!scriptPropertyExists(name)) return false;
        if (inClass) cls.member(true);
        i = next;
        continue;
      }
      if (e == 'x' || e == 'u' || e == 'U') {
        const auto code = readEscapedCodePoint(p, i + 2, e);
        if (!code) return false;
        if (inClass) cls.member(false);
        i = code->next;
        continue;
      }
      if (isAsciiLetter(e) && !oneOf(e, inClass ? "afnrtvdDsSwW" : "afnrtvAzbBdDsSwW")) return false;
      if (inClass && (e == '<' || e == '>')) return false;
      if (inClass) cls.member(oneOf(e, "dDsSwW"));
      i += 2;
      if (!inClass && e == 'b') i += wordBoundarySuffix(p, i);
      continue;
    }
    if (!inClass) {
      switch (c) {
        case '(': {
          if (depth + 1 > kMaxGroupDepth) return false;
          if (i + 1 < n && p[i + 1] == '?') {
            const std::string_view rest = p.substr(i + 2);
            if (rest.starts_with("=") || rest.starts_with("!") || rest.starts_with("<=") || rest.starts_with("<!"))
              return false;  // look-around
            std::size_t j = i + 2;
            while (j < n && oneOf(p[j], "imsUuxR-")) ++j;
            if (j < n && (p[j] == ')' || p[j] == ':')) {
              const bool colon = p[j] == ':';
              if (!checkInlineFlags(p.substr(i + 2, j - (i + 2)), colon)) return false;
              if (colon) ++depth;
              i = j + 1;
              continue;
            }
            ++depth;
            i += rest.starts_with("P<") ? 4 : 2;
            continue;
          }
          ++depth;
          ++i;
          continue;
        }
        case ')':
          --depth;  // an unbalanced pattern is refused by the compile
          ++i;
          continue;
        case '{': {
          std::size_t j = i + 1;
          while (j < n && isAsciiDigit(p[j])) ++j;
          if (j == i + 1 || j >= n || p[j] != '}') return false;  // only "{n}"; a literal brace is escaped
          i = j + 1;
          continue;
        }
        case '[':
          inClass = true;
          cls = ClassState{};
          ++i;
          if (i < n && p[i] == '^') ++i;
          if (i < n && p[i] == ']') {
            cls.member(false);  // a "]" first is a literal member
            ++i;
          } else {
            cls.atStart = true;
          }
          continue;
        default:
          ++i;
          continue;
      }
    }
    if (c == ']') {
      inClass = false;
      ++i;
      continue;
    }
    if (c == '-' && !cls.atStart && !cls.prevClosedRange && !(i + 1 < n && p[i + 1] == ']')) {
      if (cls.prevShorthand) return false;
      if (i + 2 < n && p[i + 1] == '\\' && oneOf(p[i + 2], "dDsSwWpP")) return false;
      cls.rangePending = true;
      ++i;
      continue;
    }
    // A character written in several UTF-8 bytes is one member.
    cls.member(false);
    ++i;
    while (i < n && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) ++i;
  }
  return !inClass;
}

}  // namespace rule_regex_detail

bool checkRuleRegex(std::string_view pattern) {
  // The walk refuses what the engine's dialect lacks; RE2 then decides on
  // the text the engine will get.
  return rule_regex_detail::walk(pattern) && rule_regex_detail::compilesForEngine(pattern);
}

bool scriptPropertyExists(std::string_view name) {
  if (!rule_regex_detail::plainPropertyName(name)) return false;
  const std::string plain = "\\p{" + std::string(name) + "}";
  return rule_regex_detail::compilesForEngine(plain);
}

bool checkInlineFlags(std::string_view flags, bool colonForm) {
  if (flags.empty()) return colonForm;
  bool dash = false;
  std::string seen;
  for (std::size_t k = 0; k < flags.size(); ++k) {
    const char f = flags[k];
    if (f == '-') {
      if (dash || k + 1 == flags.size()) return false;
      dash = true;
      continue;
    }
    if (seen.find(f) != std::string::npos) return false;
    seen.push_back(f);
  }
  return true;
}

std::optional<EscapedCodePoint> readEscapedCodePoint(std::string_view pattern, std::size_t index, char letter) {
  std::string_view digits;
  std::size_t next = 0;
  if (index < pattern.size() && pattern[index] == '{') {
    const std::size_t close = pattern.find('}', index + 1);
    if (close == std::string_view::npos) return std::nullopt;
    digits = pattern.substr(index + 1, close - (index + 1));
    next = close + 1;
  } else {
    const std::size_t length = letter == 'x' ? 2 : letter == 'u' ? 4 : 8;
    if (index > pattern.size() || pattern.size() - index < length) return std::nullopt;
    digits = pattern.substr(index, length);
    next = index + length;
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (!rule_regex_detail::isHexDigit(c)) return std::nullopt;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 8) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    const int d = rule_regex_detail::isAsciiDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * 16 + static_cast<std::uint64_t>(d);
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return EscapedCodePoint{static_cast<char32_t>(value), next};
}

namespace rule_regex_detail {

// The address is read here rather than by QHostAddress, which takes a
// "::" beside eight groups ("1:2:3:4:5:6:7:8::") as an address.
//
// One ":"-separated run of an IPv6 text: 16-bit groups of 1 to 4 digits,
// the last one possibly a dotted IPv4 tail (counted as two groups).
bool readIpv6Groups(std::string_view run, bool tailAllowed, int& groups) {
  if (run.empty()) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = run.find(':', start);
    const std::string_view part = run.substr(start, colon == std::string_view::npos ? run.npos : colon - start);
    const bool last = colon == std::string_view::npos;
    if (part.find('.') != std::string_view::npos) {
      if (!last || !tailAllowed) return false;
      int octets = 0;
      std::size_t at = 0;
      while (true) {
        const std::size_t dot = part.find('.', at);
        const std::string_view octet = part.substr(at, dot == std::string_view::npos ? part.npos : dot - at);
        if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet.front() == '0')) return false;
        int value = 0;
        for (char c : octet) {
          if (!isAsciiDigit(c)) return false;
          value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        ++octets;
        if (dot == std::string_view::npos) break;
        at = dot + 1;
      }
      if (octets != 4) return false;
      groups += 2;
      return true;
    }
    if (part.empty() || part.size() > 4) return false;
    for (char c : part)
      if (!isHexDigit(c)) return false;
    ++groups;
    if (last) return true;
    start = colon + 1;
  }
}

}  // namespace rule_regex_detail

bool isIpv6Literal(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return false;
  for (char c : text)
    if (!rule_regex_detail::isHexDigit(c) && c != ':' && c != '.') return false;
  const std::size_t gap = text.find("::");
  int groups = 0;
  if (gap == std::string_view::npos) {
    return rule_regex_detail::readIpv6Groups(text, true, groups) && groups == 8;
  }
  const std::string_view head = text.substr(0, gap);
  const std::string_view tail = text.substr(gap + 2);
  if (tail.find("::") != std::string_view::npos) return false;
  if (!rule_regex_detail::readIpv6Groups(head, false, groups)) return false;
  if (!rule_regex_detail::readIpv6Groups(tail, true, groups)) return false;
  return groups <= 7;  // "::" stands for at least one group
}

}  // namespace vexo::app::routing
