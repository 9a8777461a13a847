/*
 * Turns the bytes of a downloaded list into the stored form of a rule set. An MRS stream is kept
 * byte for byte once its header checks out; text is cut into entries by collect_entries, the whole
 * list is classed as classical, ipcidr or domain, and each entry is then rewritten by the parser
 * for that class. The results go through a BoundedRuleSet, which merges duplicates and enforces
 * the cap, before the header and rules are written. An entry that cannot be used adds to a dropped
 * count instead of failing the list, and the counts of the payload reader and of the later steps
 * are summed.
 */
#include "core/rule_set/normalize.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <idn2.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"

namespace vexo::rule_set {
namespace {

using Kind = NormalizeError::Kind;

NormalizeError error(Kind kind, std::uint64_t number, std::string text = {}) { return {kind, number, std::move(text)}; }

std::string_view trim(std::string_view t) { return encoding::trim_white_space(t); }

// Takes off one white-space character per pass by its length in bytes, so a multi-byte space goes
// as a whole; a length of 0 ends the loop.
std::string_view trim_start(std::string_view t) {
  while (std::size_t n = encoding::white_space_length(t)) t.remove_prefix(n);
  return t;
}

bool is_ascii(std::string_view t) {
  return std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Looks for U+0000 to U+001F and U+007F to U+009F, tab and LF included. A quoted flow item may
// span lines, and an LF kept inside a rule would break the stored text, which holds one rule per
// line.
bool has_control(std::string_view t) {
  for (std::size_t i = 0; i < t.size();) {
    const auto ch = encoding::decode_utf8(t, i);
    const char32_t cp = ch.code_point;
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) return true;
    // A decoded length of 0 still moves on by one byte, so the loop ends.
    i += ch.length == 0 ? 1 : ch.length;
  }
  return false;
}

// Changes a to z alone and leaves bytes from 0x80 up as they are, so the result does not depend on
// the locale.
std::string ascii_upper(std::string_view t) {
  std::string out(t);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// ---- YAML payload

// The blanks of the payload reader: space, tab, LF, CR, NEL, LS, PS.
std::size_t blank_at(std::string_view t, std::size_t i) {
  // Needs i < t.size(). The result is the length of the blank in bytes, 0 for none, so callers can
  // add it to their index.
  const char c = t[i];
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return 1;
  const std::string_view rest = t.substr(i);
  if (rest.starts_with("\xC2\x85")) return 2;
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

// Looks backwards from i, so the multi-byte blanks are matched as endings of the text before it.
// The start of the text counts as following a blank.
bool after_blank(std::string_view t, std::size_t i) {
  if (i == 0) return true;
  const std::string_view before = t.substr(0, i);
  const char c = before.back();
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || before.ends_with("\xC2\x85") ||
         before.ends_with("\xE2\x80\xA8") || before.ends_with("\xE2\x80\xA9");
}

// A "#" opens a comment only at the start or after a blank: "a #b" has one, "a#b" is plain text.
bool comment_at(std::string_view t, std::size_t i) { return t[i] == '#' && after_blank(t, i); }

// Gives the index of the first byte that belongs to neither a blank nor a comment, or t.size()
// when there is none, so callers must check the end before reading t[i].
std::size_t skip_blanks_and_comments(std::string_view t, std::size_t i) {
  while (i < t.size()) {
    if (std::size_t n = blank_at(t, i)) {
      i += n;
    } else if (comment_at(t, i)) {
      const auto lf = t.find('\n', i);
      // Stops on the LF, not past it. The next pass takes it as a blank, and a "#" at the start of
      // the following line is then seen as another comment.
      i = lf == std::string_view::npos ? t.size() : lf;
    } else {
      break;
    }
  }
  return i;
}

// Accepts an optional sign, then inf, infinity or nan in any case, or a decimal number with an
// optional exponent. Digits on both sides of the point are counted together, so "1." and ".5" pass
// while "." does not.
bool is_float_text(std::string_view t) {
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  for (std::string_view word : {"inf", "infinity", "nan"}) {
    if (encoding::ascii_iequals(t, word)) return true;
  }
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp;
    // An exponent mark needs digits after it: "1e5" is a number, "1e" is not.
    if (exp == 0) return false;
  }
  return i == t.size();
}

// Tells whether an unquoted item reads as a boolean, a null or a number. Quoted items do not come
// here, so 'true' in quotes stays an entry while a plain true is dropped.
bool is_yaml_non_string(std::string_view t) {
  for (std::string_view word : {"true", "false", "yes", "no", "on", "off", "null", "~"}) {
    if (encoding::ascii_iequals(t, word)) return true;
  }
  return is_float_text(t);
}

// What a reader found: items are raw texts, not yet checked as rules, and dropped counts those
// refused while reading. normalize_rule_list carries on counting from that number.
struct Entries {
  std::vector<std::string> items;
  std::uint64_t dropped = 0;
};

// The position of the closing quote of the quoted text at `t[0]`, from
// `from` on; npos when there is none.
std::size_t closing_quote(std::string_view t, std::size_t from) {
  // `from` lets a caller search on past a quote it has rejected; the quote character itself is
  // always read from t[0].
  const char q = t[0];
  for (std::size_t j = from; j < t.size(); ++j) {
    // A backslash hides the next byte in double quotes only, so \" does not close the text. If the
    // backslash is the last byte, j passes the end and the result is npos.
    if (q == '"' && t[j] == '\\') {
      ++j;
      continue;
    }
    if (t[j] == q) {
      // A doubled single quote is content. In 'it''s' the quotes at 3 and 4 are passed over and
      // the one at 6 closes the text.
      if (q == '\'' && j + 1 < t.size() && t[j + 1] == '\'') {
        ++j;
        continue;
      }
      return j;
    }
  }
  return std::string_view::npos;
}

// The text between the quotes as an item: '' read as ', a double-quoted
// text with escapes skipped (they are not decoded).
void add_quoted(Entries& out, char quote, std::string_view inner) {
  // An empty quoted item is skipped without being counted as dropped.
  if (inner.empty()) return;
  if (quote == '"') {
    if (inner.find('\\') != std::string_view::npos) {
      ++out.dropped;
      return;
    }
    out.items.emplace_back(inner);
    return;
  }
  std::string item;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    item.push_back(inner[i]);
    // The first quote of a pair has just been copied, so the second is stepped over: it''s becomes
    // it's.
    if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
  }
  out.items.push_back(std::move(item));
}

void add_plain(Entries& out, std::string_view item) {
  if (item.empty()) return;
  if (is_yaml_non_string(item)) {
    ++out.dropped;
    return;
  }
  out.items.emplace_back(item);
}

const NormalizeError kMalformed{Kind::NotARuleList, 0, "flow-style payload is malformed"};
const NormalizeError kNotFlat{Kind::NotARuleList, 0, "flow-style payload must be flat"};

// From just after the "[".
std::expected<Entries, NormalizeError> read_flow_list(std::string_view t, std::size_t i) {
  // Each pass reads one item and then insists on "," or "]". Text after the closing "]" is not
  // looked at, while a nested list or map fails the whole payload.
  Entries out;
  while (true) {
    i = skip_blanks_and_comments(t, i);
    if (i >= t.size()) return std::unexpected(kMalformed);
    const char c = t[i];
    if (c == ']') return out;
    // Surplus commas are passed over, so "[a, , b,]" gives two items.
    if (c == ',') {
      ++i;
      continue;
    }
    if (c == '[' || c == '{') return std::unexpected(kNotFlat);
    if (c == '"' || c == '\'') {
      const std::string_view rest = t.substr(i);
      const std::size_t close = closing_quote(rest, 1);
      if (close == std::string_view::npos) return std::unexpected(kMalformed);
      add_quoted(out, c, rest.substr(1, close - 1));
      // `close` counts from the opening quote at i, so one more step lands just after the closing
      // quote.
      i += close + 1;
    } else {
      std::size_t j = i;
      // A plain item runs to ",", "]" or a comment, not to the end of the line. One that spans
      // lines keeps its LF and is dropped later by has_control.
      for (; j < t.size(); ++j) {
        const char d = t[j];
        if (d == ',' || d == ']' || comment_at(t, j)) break;
        if (d == '[' || d == '{') return std::unexpected(kNotFlat);
      }
      const std::string_view item = trim(t.substr(i, j - i));
      // In a plain flow item a leading "*", "&" or "!" marks an alias, an anchor or a tag, none of
      // which is resolved here; the item counts as dropped. A name such as *.example has to be
      // quoted to get through.
      if (!item.empty() && (item[0] == '*' || item[0] == '&' || item[0] == '!')) {
        ++out.dropped;
      } else {
        add_plain(out, item);
      }
      i = j;
    }
    i = skip_blanks_and_comments(t, i);
    // Running out of text before "]" is an error even when the last item was complete.
    if (i >= t.size()) return std::unexpected(kMalformed);
    if (t[i] == ',') {
      ++i;
    } else if (t[i] == ']') {
      return out;
    } else if (t[i] == '[' || t[i] == '{') {
      return std::unexpected(kNotFlat);
    } else {
      return std::unexpected(kMalformed);
    }
  }
}

// Reads "- item" lines from `first` on, whatever their indentation. Blank lines and comments are
// passed over, other indented lines are ignored, and the first unindented line that is not an item
// ends the list, so the items of a later key are not picked up. It has no failing exit.
Entries read_block_list(const std::vector<std::string_view>& lines, std::size_t first) {
  Entries out;
  for (std::size_t n = first; n < lines.size(); ++n) {
    const std::string_view line = trim_start(lines[n]);
    const bool indented = line.size() != lines[n].size();
    if (line.empty() || line.starts_with('#')) continue;
    // The dash must stand alone or be followed by white space: "-5" is no item, and an unindented
    // "---" ends the list.
    if (line[0] == '-' && (line.size() == 1 || encoding::white_space_length(line.substr(1)) > 0)) {
      const std::string_view item = trim_start(line.substr(1));
      if (item.empty()) continue;
      if (item[0] == '"' || item[0] == '\'') {
        const std::string_view whole = trim(item);
        // A quote counts as the closing one only if nothing, or white space and a "#", follows it;
        // otherwise the search goes on behind it. In 'a' 'b' # c the quotes at 2 and 4 are
        // rejected and the one at 6 is taken, giving a' 'b as the text.
        std::size_t from = 1;
        bool closed = false;
        while (true) {
          const std::size_t close = closing_quote(whole, from);
          if (close == std::string_view::npos) break;
          const std::string_view after = whole.substr(close + 1);
          if (after.empty() || (encoding::white_space_length(after) > 0 && trim_start(after).starts_with('#'))) {
            add_quoted(out, whole[0], whole.substr(1, close - 1));
            closed = true;
            break;
          }
          from = close + 1;
        }
        // With no acceptable closing quote the text goes on as it stands, opening quote included,
        // and is left to the later checks.
        if (!closed) out.items.emplace_back(whole);
        continue;
      }
      std::string_view text = item;
      // Cuts a trailing comment at the first "#" that follows white space: "plain.example #note"
      // becomes plain.example after the trim.
      for (std::size_t j = 1; j < text.size(); ++j) {
        if (text[j] == '#' && encoding::is_white_space(static_cast<unsigned char>(text[j - 1]))) {
          text = text.substr(0, j);
          break;
        }
      }
      add_plain(out, trim(text));
      continue;
    }
    if (!indented) break;
  }
  return out;
}

// The first line that opens with "payload:", at any indentation, makes the text a YAML payload,
// and nothing before it is used. Without such a line each line is an entry of its own. Only the
// flow reader can return an error.
std::expected<Entries, NormalizeError> collect_entries(std::string_view text) {
  std::vector<std::string_view> lines;
  // The offset of each line in `text`, index for index with `lines`. The flow reader works on the
  // whole text, so a hit in a line has to be turned back into an offset.
  std::vector<std::size_t> starts;
  for (std::size_t at = 0;;) {
    const auto lf = text.find('\n', at);
    std::string_view line = text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    // A CR is removed only in front of an LF; the last line, when no LF ends it, keeps its CR
    // until the trims further on.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    starts.push_back(at);
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view lead = trim_start(lines[n]);
    if (!lead.starts_with("payload:")) continue;
    // Line start, plus the white space that trim_start removed, plus the 8 bytes of the key.
    const std::size_t after = starts[n] + (lines[n].size() - lead.size()) + std::string_view("payload:").size();
    const std::size_t next = skip_blanks_and_comments(text, after);
    // The "[" may stand on a later line, behind blanks and comments, as in "payload: # list"
    // followed by " [ a.example ]".
    if (next < text.size() && text[next] == '[') return read_flow_list(text, next + 1);
    return read_block_list(lines, n + 1);
  }
  Entries out;
  for (std::string_view line : lines) {
    line = trim(line);
    // Comments are recognised for whole lines only; a "#" after a name stays part of the entry.
    if (line.empty() || line.starts_with('#') || line.starts_with("//")) continue;
    out.items.emplace_back(line);
  }
  return out;
}

// ---- rules

constexpr std::array<std::string_view, 34> kKinds = {"DOMAIN",
                                                     "DOMAIN-SUFFIX",
                                                     "DOMAIN-KEYWORD",
                                                     "DOMAIN-REGEX",
                                                     "DOMAIN-WILDCARD",
                                                     "GEOSITE",
                                                     "GEOIP",
                                                     "IP-CIDR",
                                                     "IP-CIDR6",
                                                     "IP-SUFFIX",
                                                     "IP-ASN",
                                                     "SRC-GEOIP",
                                                     "SRC-IP-ASN",
                                                     "SRC-IP-CIDR",
                                                     "SRC-IP-SUFFIX",
                                                     "DST-PORT",
                                                     "SRC-PORT",
                                                     "IN-PORT",
                                                     "IN-TYPE",
                                                     "IN-USER",
                                                     "IN-NAME",
                                                     "PROCESS-PATH",
                                                     "PROCESS-PATH-REGEX",
                                                     "PROCESS-NAME",
                                                     "PROCESS-NAME-REGEX",
                                                     "UID",
                                                     "NETWORK",
                                                     "DSCP",
                                                     "RULE-SET",
                                                     "AND",
                                                     "OR",
                                                     "NOT",
                                                     "SUB-RULE",
                                                     "MATCH"};

// True when RE2 accepts the pattern within the memory bound. A pattern that is too large fails
// just as a malformed one does.
bool regex_compiles(const std::string& pattern) {
  re2::RE2::Options options;
  // A bad pattern is ordinary input here and is reported through the result, so RE2 is kept from
  // logging it.
  options.set_log_errors(false);
  // RE2 gives its program about two thirds of max_mem.
  options.set_max_mem(kRegexProgramBytes * 3 / 2);
  re2::RE2 re(pattern, options);
  return re.ok();
}

// Reads a port from 0 to 65535, with white space around it and one leading "+" allowed.
std::optional<std::uint16_t> read_port(std::string_view t) {
  t = trim(t);
  if (t.starts_with('+')) t.remove_prefix(1);
  // The test for empty text is needed because all_of holds for an empty range; it is what refuses
  // "" and "+".
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars reports digits too long for `unsigned` through ec, and the last test refuses values
  // that fit but are no port, such as 65536.
  if (ec != std::errc() || end != t.data() + t.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Splits the entry at its commas into kind, value and parameters, checks the value by kind and
// writes it in one normal form. Other parameters, such as a policy name, are left out:
// "domain-suffix , Google.COM , Proxy" becomes "DOMAIN-SUFFIX,google.com".
std::optional<std::string> classical_rule(std::string_view entry, RegexAllowance& allowance) {
  std::vector<std::string_view> fields;
  for (std::size_t at = 0;;) {
    const auto comma = entry.find(',', at);
    fields.push_back(trim(entry.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at)));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  // Also guards the span below, which starts at the third field and needs at least two to exist.
  if (fields.size() < 2 || fields[1].empty()) return std::nullopt;
  const std::string kind = ascii_upper(fields[0]);
  const std::string_view value = fields[1];
  const std::span<const std::string_view> params(fields.begin() + 2, fields.end());
  const bool no_resolve = std::any_of(params.begin(), params.end(),
                                      [](std::string_view p) { return encoding::ascii_iequals(p, "no-resolve"); });
  // Added for the CIDR kinds and GEOIP only; on other kinds the flag is accepted and left out of
  // the rule.
  const std::string suffix = no_resolve ? ",no-resolve" : "";
  auto rule = [&](std::string_view written) { return fmt::format("{},{}", kind, written); };

  if (kind == "DOMAIN" || kind == "DOMAIN-SUFFIX") {
    auto name = normalize_domain_name(value);
    if (!name) return std::nullopt;
    return rule(*name);
  }
  if (kind == "DOMAIN-KEYWORD") {
    if (!is_ascii(value) || std::any_of(value.begin(), value.end(), [](char c) {
          return encoding::is_white_space(static_cast<unsigned char>(c));
        })) {
      return std::nullopt;
    }
    return rule(encoding::ascii_lower(value));
  }
  if (kind == "DOMAIN-REGEX") {
    // The comma split would cut a pattern that contains a comma, so any further field refuses the
    // line rather than storing half an expression.
    if (!is_ascii(value) || !params.empty() || allowance.left == 0) return std::nullopt;
    // Spent before compiling, so patterns that fail use up the allowance too and the number of
    // compilations stays bounded.
    --allowance.left;
    if (!regex_compiles(std::string(value))) return std::nullopt;
    return rule(value);
  }
  if (kind == "IP-CIDR" || kind == "IP-CIDR6" || kind == "SRC-IP-CIDR") {
    // parse_ip_entry would accept a bare address and give it a full prefix; in these kinds the
    // prefix must be written out.
    if (value.find('/') == std::string_view::npos) return std::nullopt;
    auto net = parse_ip_entry(value);
    if (!net) return std::nullopt;
    return rule(*net) + suffix;
  }
  if (kind == "GEOIP") {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (value.size() != 2 || !letter(value[0]) || !letter(value[1])) return std::nullopt;
    return rule(ascii_upper(value)) + suffix;
  }
  if (kind == "DST-PORT" || kind == "SRC-PORT") {
    if (!is_port_range(value)) return std::nullopt;
    return rule(value);
  }
  if (kind == "NETWORK") {
    if (!encoding::ascii_iequals(value, "tcp") && !encoding::ascii_iequals(value, "udp")) return std::nullopt;
    return rule(ascii_upper(value));
  }
  if (kind == "PROCESS-NAME") {
    if (value.size() > 255) return std::nullopt;
    return rule(value);
  }
  if (kind == "PROCESS-PATH") {
    if (value.size() > 1024) return std::nullopt;
    return rule(value);
  }
  // Kinds that split_rule_kind knows but no branch handles, such as GEOSITE or MATCH, end here.
  // They still make the list classical, and each counts as dropped.
  return std::nullopt;
}

}  // namespace

std::string NormalizeError::display() const {
  switch (kind) {
    case Kind::TooLarge:
      return fmt::format("{} bytes is over the {}-byte limit", number, kMaxRuleListInput);
    case Kind::TooManyRules:
      return fmt::format("more than {} rules", number);
    case Kind::NotARuleList:
      return fmt::format("not a rule list: {}", text);
    case Kind::BadMrs:
      return fmt::format("bad mrs file: {}", text);
    case Kind::NoUsableRules:
      return fmt::format("no usable rules ({} unsupported lines)", number);
  }
  return text;
}

bool BoundedRuleSet::insert(std::string text) {
  // Checked before the cap, so a repeated text still succeeds when the set is full.
  if (held_.contains(text)) return true;
  if (held_.size() >= cap_) return false;
  auto [it, added] = held_.insert(std::move(text));
  // Elements of an unordered_set keep their address when it rehashes, so these pointers hold as
  // long as nothing is erased from held_.
  order_.push_back(&*it);
  return true;
}

void write_rule_set_header(std::string& out, std::uint64_t rules, std::uint64_t dropped, RuleSetBehavior behavior) {
  out += kTextHeaderPrefix;
  out += fmt::format("behavior={} rules={} dropped={}", behavior_name(behavior), rules, dropped);
}

std::optional<std::string> normalize_domain_name(std::string_view text) {
  // Takes off a single final dot; a second one leaves an empty label, which is refused below.
  if (text.ends_with('.')) text.remove_suffix(1);
  if (!encoding::is_valid_utf8(text)) return std::nullopt;
  std::size_t chars = 0;
  // Counts code points by leaving out UTF-8 continuation bytes (10xxxxxx): "ü" is two bytes but
  // one character. The ASCII form is measured again later, as it can be longer.
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars > 253) return std::nullopt;
  std::string name;
  if (is_ascii(text)) {
    name = encoding::ascii_lower(text);
  } else {
    if (text.find('%') != std::string_view::npos) return std::nullopt;
    char* out = nullptr;
    const std::string input(text);
    // NFC input makes composed and decomposed spellings give the same name. On success the library
    // allocates `out`, which has to be copied before idn2_free releases it.
    if (idn2_to_ascii_8z(input.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK) return std::nullopt;
    name = out;
    idn2_free(out);
    name = encoding::ascii_lower(name);
    in_addr v4{};
    in6_addr v6{};
    // The IDNA mapping can turn full-width digits into ASCII ones, so what came in as a name may
    // read as an address by now.
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1 || inet_pton(AF_INET6, name.c_str(), &v6) == 1) return std::nullopt;
  }
  if (name.empty() || name.size() > 253) return std::nullopt;
  std::string_view last;
  for (std::size_t at = 0;;) {
    const auto dot = name.find('.', at);
    const std::string_view label = std::string_view(name).substr(at, dot == std::string::npos ? std::string::npos
                                                                                              : dot - at);
    // An empty label means a leading dot or two dots in a row.
    if (label.empty() || label.size() > 63) return std::nullopt;
    bool alnum = false;
    for (char c : label) {
      const bool letter = c >= 'a' && c <= 'z';
      const bool digit = c >= '0' && c <= '9';
      if (!letter && !digit && c != '-' && c != '_') return std::nullopt;
      alnum = alnum || letter || digit;
    }
    // Hyphens and underscores alone do not make a label, so "-.example" is refused.
    if (!alnum) return std::nullopt;
    last = label;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  if (std::none_of(last.begin(), last.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return std::nullopt;
  return name;
}

// Doubles as the test for a classical entry: text before the comma that is no known kind gives
// none. The second part is an untrimmed view into `entry`, so the entry must outlive it.
std::optional<std::pair<std::string, std::string_view>> split_rule_kind(std::string_view entry) {
  const auto comma = entry.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string kind = ascii_upper(trim(entry.substr(0, comma)));
  if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end()) return std::nullopt;
  return std::pair{std::move(kind), entry.substr(comma + 1)};
}

std::optional<std::string> parse_ip_entry(std::string_view entry) {
  const auto slash = entry.find('/');
  // inet_pton needs a terminated string, hence the copy. Without a slash the npos length takes the
  // whole entry.
  const std::string address(entry.substr(0, slash));
  std::array<std::uint8_t, 16> raw{};
  int family = AF_INET;
  unsigned max_prefix = 32;
  if (inet_pton(AF_INET, address.c_str(), raw.data()) != 1) {
    if (inet_pton(AF_INET6, address.c_str(), raw.data()) != 1) return std::nullopt;
    family = AF_INET6;
    max_prefix = 128;
  }
  unsigned prefix = max_prefix;
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    // At most three digits get here, so the value is 999 at most and the conversion cannot
    // overflow; the range test follows.
    std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (prefix > max_prefix) return std::nullopt;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, raw.data(), text, sizeof text) == nullptr) return std::nullopt;
  return fmt::format("{}/{}", text, prefix);
}

// Removes one prefix at most: "+.*.a" leaves "*.a", which normalize_domain_name then refuses. Both
// parts are views into `entry`.
std::pair<std::string_view, std::string_view> strip_wildcard_prefix(std::string_view entry) {
  for (std::string_view prefix : {"+.", "*.", "."}) {
    if (entry.starts_with(prefix)) return {entry.substr(0, prefix.size()), entry.substr(prefix.size())};
  }
  return {entry.substr(0, 0), entry};
}

bool is_port_range(std::string_view text) {
  // Splits at the first dash, so in "1-2-3" the second part is "2-3", which is no port.
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return read_port(text).has_value();
  auto first = read_port(text.substr(0, dash));
  auto second = read_port(text.substr(dash + 1));
  return first && second && *first <= *second;
}

// Tries a written kind first, then a bare address, then a name. A name becomes a DOMAIN-SUFFIX
// rule whatever prefix it had, so "+.a.example" and "a.example" end up as the same rule.
std::optional<std::string> rule_list_line(std::string_view entry, RegexAllowance& allowance) {
  if (split_rule_kind(entry)) return classical_rule(entry, allowance);
  if (auto net = parse_ip_entry(entry)) {
    return fmt::format("{},{},no-resolve", net->find(':') != std::string::npos ? "IP-CIDR6" : "IP-CIDR", *net);
  }
  auto [prefix, rest] = strip_wildcard_prefix(entry);
  if (auto name = normalize_domain_name(rest)) return "DOMAIN-SUFFIX," + *name;
  return std::nullopt;
}

// The steps depend on their order: size, MRS magic, UTF-8, entries, control characters, class of
// the list, then the rules. The magic is tested before UTF-8 because an MRS stream is binary.
std::expected<NormalizedRuleList, NormalizeError> normalize_rule_list(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxRuleListInput) return std::unexpected(error(Kind::TooLarge, bytes.size()));
  if (bytes.size() >= 4 && std::equal(bytes.begin(), bytes.begin() + 4, std::begin(kZstdMagic))) {
    auto header = check_mrs_header(bytes);
    if (!header) return std::unexpected(error(Kind::BadMrs, 0, header.error()));
    if (header->count == 0) return std::unexpected(error(Kind::NoUsableRules, 0));
    NormalizedRuleList out;
    out.content.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    out.rules = static_cast<std::uint64_t>(header->count);
    out.behavior = header->behavior;
    out.format = RuleSetFormat::Mrs;
    return out;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!encoding::is_valid_utf8(text)) return std::unexpected(error(Kind::NotARuleList, 0, "not UTF-8 text"));
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (trim_start(text).starts_with('<')) return std::unexpected(error(Kind::NotARuleList, 0, "an HTML page"));

  auto entries = collect_entries(text);
  if (!entries) return std::unexpected(entries.error());
  std::uint64_t dropped = entries->dropped;
  std::vector<std::string> items;
  items.reserve(entries->items.size());
  // Entries with control characters go before the list is classed, so they cannot influence which
  // behaviour is chosen.
  for (std::string& item : entries->items) {
    if (has_control(item)) {
      ++dropped;
    } else {
      items.push_back(std::move(item));
    }
  }

  RuleSetBehavior behavior = RuleSetBehavior::Ipcidr;
  // One entry with a known kind is enough to make the whole list classical.
  const bool classical = std::any_of(items.begin(), items.end(),
                                     [](const std::string& e) { return split_rule_kind(e).has_value(); });
  // Runs parallel to items, with an empty place for each entry that is no address, and supplies
  // the rules of an ipcidr list without a second parse.
  std::vector<std::optional<std::string>> ips;
  std::size_t ip_count = 0;
  if (!classical) {
    ips.reserve(items.size());
    for (const std::string& e : items) {
      ips.push_back(parse_ip_entry(e));
      ip_count += ips.back().has_value();
    }
  }
  // Addresses mixed with anything else also become classical, where both can be written. With no
  // entries the behaviour stays Ipcidr and the function ends in NoUsableRules.
  if (classical || (ip_count > 0 && ip_count < items.size())) {
    behavior = RuleSetBehavior::Classical;
  } else if (ip_count == 0 && !items.empty()) {
    behavior = RuleSetBehavior::Domain;
  }

  BoundedRuleSet rules(behavior == RuleSetBehavior::Classical ? kClassicalRuleCap : kRuleCap);
  // False means the cap was passed and nothing else; an unusable entry is counted and reported as
  // true. A duplicate adds to neither the rules nor the dropped count.
  auto add = [&](std::optional<std::string> rule) -> bool {
    if (!rule) {
      ++dropped;
      return true;
    }
    return rules.insert(std::move(*rule));
  };
  bool within = true;
  if (behavior == RuleSetBehavior::Classical) {
    RegexAllowance allowance;
    // Once `within` is false the && skips both parsing and adding for the remaining entries.
    for (const std::string& e : items) within = within && add(rule_list_line(e, allowance));
  } else if (behavior == RuleSetBehavior::Ipcidr) {
    for (auto& ip : ips) within = within && add(std::move(ip));
  } else {
    // One "+." or "*." shows that the list spells out its prefixes, so a bare name then stays
    // exact: "*.third.org" beside "Example.com" keeps example.com. Without either, a bare name
    // gets "+.", while a "." prefix is kept in both cases.
    const bool keep_prefixes = std::any_of(
        items.begin(), items.end(), [](const std::string& e) { return e.starts_with("+.") || e.starts_with("*."); });
    for (const std::string& e : items) {
      auto [prefix, rest] = strip_wildcard_prefix(e);
      std::optional<std::string> rule;
      if (auto name = normalize_domain_name(rest)) {
        rule = (keep_prefixes || prefix == ".") ? std::string(prefix) + *name : "+." + *name;
      }
      within = within && add(std::move(rule));
    }
  }
  if (!within) return std::unexpected(error(Kind::TooManyRules, rules.cap()));
  if (rules.size() == 0) return std::unexpected(error(Kind::NoUsableRules, dropped));

  NormalizedRuleList out;
  // The header comes first in the file but holds the final counts, so writing has to wait until
  // all rules are in the set.
  write_rule_set_header(out.content, rules.size(), dropped, behavior);
  out.content.push_back('\n');
  for (const std::string* rule : rules.ordered()) {
    out.content += *rule;
    out.content.push_back('\n');
  }
  out.rules = rules.size();
  out.dropped = dropped;
  out.behavior = behavior;
  out.format = RuleSetFormat::Text;
  return out;
}

}  // namespace vexo::rule_set
