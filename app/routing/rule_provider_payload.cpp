/*
 * Splits a pasted or loaded text into single rule inputs and rewrites lines of the form
 * "KIND,payload" into the prefixed syntax that parseRuleInput reads. ruleProviderPayloadLines
 * first looks for a "payload:" key: with one it takes only the dash items below it, without one it
 * takes every line and splits it at commas and semicolons. Both ways go through
 * clashRuleKindPrefix, which finds the kind in a table, converts the payload and keeps the result
 * only if it parses as the expected kind. A rule line that cannot be converted is passed on
 * unchanged, not dropped.
 */
#include "app/routing/rule_provider_payload.hpp"

#include <array>
#include <string_view>

#include "app/routing/rule_input.hpp"

namespace vexo::app::routing {

namespace rule_provider_payload_detail {

// The white space of "\s" in the patterns these texts were written against
// (ECMAScript's set: the rule set without U+0085, with U+FEFF).
bool isPatternSpace(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0xA0 || u == 0x1680 || (u >= 0x2000 && u <= 0x200A) ||
         u == 0x2028 || u == 0x2029 || u == 0x202F || u == 0x205F || u == 0x3000 || u == 0xFEFF;
}

// Gives the text's size if only white space follows, so callers must test the result before they
// index with it.
qsizetype skipPatternSpace(QStringView text, qsizetype from) {
  while (from < text.size() && isPatternSpace(text[from])) ++from;
  return from;
}

// "payload", optional white space and ":" at `from`.
bool payloadKeyAt(QStringView text, qsizetype from) {
  if (!text.sliced(from).startsWith(u"payload")) return false;
  const qsizetype after = skipPatternSpace(text, from + 7);
  return after < text.size() && text[after] == u':';
}

bool isAsciiLetter(QChar c) {
  return (c.unicode() >= u'a' && c.unicode() <= u'z') || (c.unicode() >= u'A' && c.unicode() <= u'Z');
}
bool isAsciiDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }

// The lines of a text split at "\r?\n", each trimmed.
QStringList trimmedLines(QStringView text) {
  QStringList lines;
  qsizetype start = 0;
  // Runs one step past the end so that the last line is stored without a line break after it; an
  // empty text gives one empty line.
  for (qsizetype i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != u'\n') continue;
    qsizetype end = i;
    // Only a "\r" right before the break is cut off as part of it. The end > start test keeps an
    // empty line from looking back into the line before.
    if (end > start && text[end - 1] == u'\r') --end;
    lines.push_back(trimRuleText(text.sliced(start, end - start)));
    start = i + 1;
  }
  return lines;
}

// `bare` keeps the payload without a prefix; `whole` marks a kind that has no counterpart here, so
// its line stays as it is.
enum class Convert { full, domainSuffix, keyword, regexp, bare, geoip, geosite, port, process, whole };

struct KnownKind {
  std::u16string_view name;
  Convert convert;
  RuleInputKind kind;  // what the converted input must parse as
};

// The `whole` kinds are listed so that they are known in any letter case: "match,DIRECT" is kept
// as one line instead of being split at its comma. Their RuleInputKind is not read.
constexpr std::array<KnownKind, 34> kKnownKinds{{
    {u"DOMAIN", Convert::full, RuleInputKind::full},
    {u"DOMAIN-SUFFIX", Convert::domainSuffix, RuleInputKind::domain},
    {u"DOMAIN-KEYWORD", Convert::keyword, RuleInputKind::keyword},
    {u"DOMAIN-REGEX", Convert::regexp, RuleInputKind::regexp},
    {u"IP-CIDR", Convert::bare, RuleInputKind::cidr},
    {u"IP-CIDR6", Convert::bare, RuleInputKind::cidr},
    {u"GEOIP", Convert::geoip, RuleInputKind::geoip},
    {u"GEOSITE", Convert::geosite, RuleInputKind::geosite},
    {u"DST-PORT", Convert::port, RuleInputKind::port},
    {u"PROCESS-NAME", Convert::process, RuleInputKind::process},
    {u"DOMAIN-WILDCARD", Convert::whole, RuleInputKind::unknown},
    {u"IP-SUFFIX", Convert::whole, RuleInputKind::unknown},
    {u"IP-ASN", Convert::whole, RuleInputKind::unknown},
    {u"SRC-GEOIP", Convert::whole, RuleInputKind::unknown},
    {u"SRC-IP-ASN", Convert::whole, RuleInputKind::unknown},
    {u"SRC-IP-CIDR", Convert::whole, RuleInputKind::unknown},
    {u"SRC-IP-SUFFIX", Convert::whole, RuleInputKind::unknown},
    {u"SRC-PORT", Convert::whole, RuleInputKind::unknown},
    {u"IN-PORT", Convert::whole, RuleInputKind::unknown},
    {u"IN-TYPE", Convert::whole, RuleInputKind::unknown},
    {u"IN-USER", Convert::whole, RuleInputKind::unknown},
    {u"IN-NAME", Convert::whole, RuleInputKind::unknown},
    {u"PROCESS-PATH", Convert::whole, RuleInputKind::unknown},
    {u"PROCESS-NAME-REGEX", Convert::whole, RuleInputKind::unknown},
    {u"PROCESS-PATH-REGEX", Convert::whole, RuleInputKind::unknown},
    {u"UID", Convert::whole, RuleInputKind::unknown},
    {u"NETWORK", Convert::whole, RuleInputKind::unknown},
    {u"DSCP", Convert::whole, RuleInputKind::unknown},
    {u"RULE-SET", Convert::whole, RuleInputKind::unknown},
    {u"AND", Convert::whole, RuleInputKind::unknown},
    {u"OR", Convert::whole, RuleInputKind::unknown},
    {u"NOT", Convert::whole, RuleInputKind::unknown},
    {u"SUB-RULE", Convert::whole, RuleInputKind::unknown},
    {u"MATCH", Convert::whole, RuleInputKind::unknown},
}};

// The name must already be in upper case. The pointer leads into the constant table and stays
// valid.
const KnownKind* knownKind(QStringView upper) {
  for (const auto& k : kKnownKinds)
    if (QStringView(k.name.data(), static_cast<qsizetype>(k.name.size())) == upper) return &k;
  return nullptr;
}

QString joined(QStringView prefix, QStringView rest) {
  QString out;
  out.reserve(prefix.size() + rest.size());
  out.append(prefix);
  out.append(rest);
  return out;
}

QString converted(Convert convert, QStringView payload) {
  switch (convert) {
    case Convert::full:
      return joined(u"full:", payload);
    case Convert::domainSuffix:
      return domainSuffixInput(payload);
    case Convert::keyword:
      return joined(u"keyword:", payload);
    case Convert::regexp:
      return joined(u"regexp:", payload);
    case Convert::bare:
      return payload.toString();
    case Convert::geoip:
      // Only this kind changes case: "GEOIP,CN" becomes "geoip:cn", while a geosite name keeps its
      // letters.
      return joined(u"geoip:", payload.toString().toLower());
    case Convert::geosite:
      return joined(u"geosite:", payload);
    case Convert::port:
      return joined(u"port:", payload);
    case Convert::process:
      return joined(u"process:", payload);
    case Convert::whole:
      break;
  }
  return {};
}

}  // namespace rule_provider_payload_detail

namespace pd = rule_provider_payload_detail;

// Takes off one pair of equal quotes, so 'a.example' in quotes loses them, while a lone quote or a
// mixed pair stays. White space inside the quotes is kept.
QString unquoteRuleText(QStringView text) {
  if (text.size() >= 2 && (text.front() == u'"' || text.front() == u'\'') && text.back() == text.front())
    return text.sliced(1, text.size() - 2).toString();
  return text.toString();
}

// A payload that already parses as a domain needs no prefix; anything else gets "domain:", and the
// caller's check then decides whether that is a rule.
QString domainSuffixInput(QStringView payload) {
  const RuleInputCheck check = parseRuleInput(payload);
  if (check.valid && check.kind == RuleInputKind::domain) return payload.toString();
  return pd::joined(u"domain:", payload);
}

// No value means that the line is not of this form and may be split by the caller. A value is
// either the converted input or the unchanged line, which must then stay in one piece.
std::optional<QString> clashRuleKindPrefix(QStringView line) {
  if (line.isEmpty() || !pd::isAsciiLetter(line.front())) return std::nullopt;
  qsizetype wordEnd = 1;
  while (wordEnd < line.size() &&
         (pd::isAsciiLetter(line[wordEnd]) || pd::isAsciiDigit(line[wordEnd]) || line[wordEnd] == u'-'))
    ++wordEnd;
  const qsizetype comma = pd::skipPatternSpace(line, wordEnd);
  if (comma >= line.size() || line[comma] != u',') return std::nullopt;

  const QStringView word = line.first(wordEnd);
  const QString upper = word.toString().toUpper();
  const pd::KnownKind* known = pd::knownKind(upper);
  // An unknown word counts as a kind only if written in capitals: "FOO,bar" stays whole, while
  // "example,other" is left to be split as a list.
  if (!known && word != upper) return std::nullopt;

  QStringView payload = line.sliced(comma + 1);
  if (const qsizetype next = payload.indexOf(u','); next >= 0) payload = payload.first(next);
  const QString trimmed = trimRuleText(payload);
  if (trimmed.isEmpty() || !known || known->convert == pd::Convert::whole) return line.toString();

  QString input = pd::converted(known->convert, trimmed);
  // Parsing the result again catches a payload that does not fit its kind: if the payload of an
  // IP-CIDR line parses as a domain, the original line is returned.
  const RuleInputCheck check = parseRuleInput(input);
  if (check.valid && check.kind == known->kind) return input;
  return line.toString();
}

QStringList ruleProviderPayloadLines(QStringView text) {
  QStringList out;
  if (trimRuleText(text).isEmpty()) return out;
  const QStringList lines = pd::trimmedLines(text);

  // A "payload:" key on any line, indented or not, makes the text a
  // rule-provider file.
  bool block = false;
  for (qsizetype start = 0; start <= text.size() && !block;) {
    qsizetype end = text.indexOf(u'\n', start);
    if (end < 0) end = text.size();
    qsizetype at = start;
    while (at < end && (text[at] == u' ' || text[at] == u'\t')) ++at;
    // The view is cut at the end of the line because payloadKeyAt skips line breaks as white
    // space; otherwise a ":" on the next line would complete the key.
    block = pd::payloadKeyAt(text.first(end), at);
    start = end + 1;
  }

  if (block) {
    bool inside = false;
    for (const QString& line : lines) {
      if (!inside) {
        inside = pd::payloadKeyAt(line, 0);
        continue;
      }
      if (line.isEmpty() || line.startsWith(u'#')) continue;
      // The first line that is neither blank, a comment nor an item ends the block, so later keys
      // of the file add nothing.
      if (!line.startsWith(u'-')) break;
      const QString item = unquoteRuleText(trimRuleText(QStringView(line).sliced(1)));
      if (item.isEmpty()) continue;
      // Items are not split at commas, unlike the lines of a plain text.
      out.push_back(clashRuleKindPrefix(item).value_or(item));
    }
    return out;
  }

  for (const QString& line : lines) {
    if (line.isEmpty() || line.startsWith(u'#')) continue;
    QStringView rest = line;
    // The dash is a list mark only with white space behind it; in "-a" it stays part of the text.
    if (rest.size() > 1 && rest.front() == u'-' && pd::isPatternSpace(rest[1]))
      rest = rest.sliced(pd::skipPatternSpace(rest, 1));
    // Must come before the split, or "DOMAIN,a.example,PROXY" would turn into three pieces.
    if (auto clash = clashRuleKindPrefix(unquoteRuleText(rest))) {
      out.push_back(*clash);
      continue;
    }
    qsizetype start = 0;
    // "a.example, b.example;c.example" gives three inputs; the step past the end stores the last
    // one.
    for (qsizetype i = 0; i <= rest.size(); ++i) {
      if (i < rest.size() && rest[i] != u',' && rest[i] != u';') continue;
      const QString piece = trimRuleText(rest.sliced(start, i - start));
      start = i + 1;
      // Drops just this piece: in "a.example,#x,b.example" the last one is still taken.
      if (piece.isEmpty() || piece.startsWith(u'#')) continue;
      out.push_back(unquoteRuleText(piece));
    }
  }
  return out;
}

}  // namespace vexo::app::routing
