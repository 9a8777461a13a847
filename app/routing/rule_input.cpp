#include "app/routing/rule_input.hpp"

#include <QByteArray>
#include <QChar>

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/common/punycode_labels.hpp"
#include "app/routing/rule_regex.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/rule_editor_texts.hpp"

namespace vexo::app::routing {

namespace rule_input_detail {

// Every member of the rule whitespace set lies in the BMP, so a surrogate
// unit is never one of them and a walk over UTF-16 units trims and finds
// exactly what a walk over code points would.
bool isRuleSpace(char16_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }
bool isHexDigit(QChar c) {
  const char16_t u = c.unicode();
  return isDigit(c) || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}
bool isLowerLetter(QChar c) { return c.unicode() >= u'a' && c.unicode() <= u'z'; }
bool isLetter(QChar c) { return isLowerLetter(c) || (c.unicode() >= u'A' && c.unicode() <= u'Z'); }

bool allDigits(QStringView text) {
  if (text.isEmpty()) return false;
  for (QChar c : text)
    if (!isDigit(c)) return false;
  return true;
}

// A run of digits as a number; none when it does not fit in 64 bits.
std::optional<std::uint64_t> digitsValue(QStringView digits) {
  std::uint64_t value = 0;
  for (QChar c : digits) {
    const std::uint64_t d = c.unicode() - u'0';
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

RuleInputCheck valid(RuleInputKind kind) { return {kind, true, std::nullopt}; }
RuleInputCheck invalid(RuleInputKind kind, RuleInputProblem problem) { return {kind, false, problem}; }

// The code points of a text; an unpaired surrogate stays as its own value
// (the category test refuses it).
std::vector<char32_t> codePoints(QStringView text) {
  std::vector<char32_t> out;
  out.reserve(static_cast<std::size_t>(text.size()));
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      out.push_back(QChar::surrogateToUcs4(c, text[i + 1]));
      ++i;
    } else {
      out.push_back(c.unicode());
    }
  }
  return out;
}

qsizetype codePointCount(QStringView text) {
  qsizetype n = 0;
  for (qsizetype i = 0; i < text.size(); ++i, ++n)
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
  return n;
}

bool isIgnorableCodePoint(char32_t c) {
  return c == 0xAD || c == 0x34F || (c >= 0x180B && c <= 0x180F) || c == 0x200B || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x206A && c <= 0x206F) || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF ||
         (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0100 && c <= 0xE01EF);
}

// Symbols that read like dots, slashes or punctuation in a name.
constexpr std::array<std::pair<char32_t, char32_t>, 25> kRefusedRanges{{
    {0x037E, 0x037E}, {0x2024, 0x2026}, {0x2047, 0x2049}, {0x2100, 0x2101}, {0x2105, 0x2106},
    {0x2474, 0x24B5}, {0xFE10, 0xFE10}, {0xFE12, 0xFE16}, {0xFE19, 0xFE19}, {0xFE30, 0xFE30},
    {0xFE35, 0xFE38}, {0xFE47, 0xFE48}, {0xFE50, 0xFE50}, {0xFE52, 0xFE52}, {0xFE54, 0xFE57},
    {0xFE59, 0xFE5C}, {0xFE5F, 0xFE62}, {0xFE64, 0xFE66}, {0xFE68, 0xFE6B}, {0xFF01, 0xFF0C},
    {0xFF0F, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF3E}, {0xFF40, 0xFF40}, {0xFF5B, 0xFF5E},
}};

constexpr std::size_t kAllowedMemoSize = 4096;

bool computeAllowed(char32_t c) {
  switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_PrivateUse:
    case QChar::Other_Surrogate:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
      return false;
    default:
      break;
  }
  for (const auto& [lo, hi] : kRefusedRanges)
    if (c >= lo && c <= hi) return false;
  return true;
}

// Long lists of international names ask about the same few scripts over
// and over; the table is emptied when full so it stays small.
bool isAllowedLabelCodePoint(char32_t c) {
  thread_local std::unordered_map<char32_t, bool> memo;
  if (const auto found = memo.find(c); found != memo.end()) return found->second;
  const bool allowed = computeAllowed(c);
  if (memo.size() >= kAllowedMemoSize) memo.clear();
  memo.emplace(c, allowed);
  return allowed;
}

bool isCombiningMark(char32_t c) {
  const auto category = QChar::category(c);
  return category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
         category == QChar::Mark_Enclosing;
}

bool isValidUnicodeLabel(const std::vector<char32_t>& label) {
  if (label.empty()) return true;
  if (isCombiningMark(label.front())) return false;
  for (char32_t c : label)
    if (c >= 128 && !isAllowedLabelCodePoint(c)) return false;
  return true;
}

bool isFullStop(QChar c) {
  const char16_t u = c.unicode();
  return u == u'.' || u == 0x3002 || u == 0xFF0E || u == 0xFF61;
}

RuleInputCheck checkProcessName(QStringView name) {
  if (name.contains(u'/') || name.contains(u'\\'))
    return invalid(RuleInputKind::process, RuleInputProblem::processPath);
  return valid(RuleInputKind::process);
}

bool hasControlUnit(QStringView text) {
  for (QChar c : text)
    if (c.unicode() < 32 || c.unicode() == 127) return true;
  return false;
}

// "^[0-9A-Fa-f:.]+$": the start of what was meant as an address.
bool looksLikeAddress(QStringView text) {
  if (text.isEmpty()) return false;
  for (QChar c : text)
    if (!isHexDigit(c) && c != u':' && c != u'.') return false;
  return true;
}

std::optional<PortSpecProblem> portRangeProblem(QStringView t) {
  const qsizetype dash = t.indexOf(u'-');
  const QStringView low = t.first(dash);
  const QStringView high = t.sliced(dash + 1);
  if (low.isEmpty() || high.isEmpty() || high.contains(u'-')) return PortSpecProblem::rangeMalformed;
  if (!allDigits(low) || !allDigits(high)) return PortSpecProblem::rangeBoundsNaN;
  const auto lo = digitsValue(low);
  const auto hi = digitsValue(high);
  if (!lo || !hi || *lo < 1 || *hi > 65535 || *hi < *lo) return PortSpecProblem::rangeOutOfBounds;
  return std::nullopt;
}

RuleInputProblem portProblem(PortSpecProblem p) {
  switch (p) {
    case PortSpecProblem::empty:
      return RuleInputProblem::portEmpty;
    case PortSpecProblem::rangeMalformed:
      return RuleInputProblem::portRangeMalformed;
    case PortSpecProblem::rangeBoundsNaN:
      return RuleInputProblem::portRangeBoundsNaN;
    case PortSpecProblem::rangeOutOfBounds:
      return RuleInputProblem::portRangeOutOfBounds;
    case PortSpecProblem::notANumber:
      return RuleInputProblem::portNotANumber;
    case PortSpecProblem::outOfRange:
      return RuleInputProblem::portOutOfRange;
  }
  return RuleInputProblem::portEmpty;
}

// The characters RFC 3986 allows in a registered name besides
// percent-escapes. Anything else of ASCII in a host makes no list address.
bool isRegNameChar(QChar c) {
  const char16_t u = c.unicode();
  if (u >= 0x80) return true;
  if (isLetter(c) || isDigit(c)) return true;
  return QStringView(u"-._~!$&'()*+;=%").contains(c);
}

// The parts of a URI that the list check reads. The parse is lenient about
// the path, query and fragment, and strict about the authority.
struct UriParts {
  QString scheme;  // lower case
  bool hasAuthority = false;
  QString userInfo;
  QString host;  // as written; an IPv6 address without its brackets
};

std::optional<UriParts> parseUri(QStringView text) {
  UriParts parts;
  const qsizetype colon = text.indexOf(u':');
  if (colon <= 0) return std::nullopt;
  const QStringView scheme = text.first(colon);
  if (!isLetter(scheme.front())) return std::nullopt;
  for (QChar c : scheme)
    if (!isLetter(c) && !isDigit(c) && c != u'+' && c != u'-' && c != u'.') return std::nullopt;
  parts.scheme = scheme.toString().toLower();
  QStringView rest = text.sliced(colon + 1);
  if (!rest.startsWith(u"//")) return parts;
  parts.hasAuthority = true;
  rest = rest.sliced(2);
  qsizetype end = 0;
  while (end < rest.size() && rest[end] != u'/' && rest[end] != u'?' && rest[end] != u'#') ++end;
  QStringView authority = rest.first(end);
  if (const qsizetype at = authority.lastIndexOf(u'@'); at >= 0) {
    parts.userInfo = authority.first(at).toString();
    authority = authority.sliced(at + 1);
  }
  QStringView port;
  if (authority.startsWith(u'[')) {
    const qsizetype close = authority.indexOf(u']');
    if (close < 0) return std::nullopt;
    const QStringView address = authority.sliced(1, close - 1);
    if (!isIpv6Literal(address.toLatin1().toStdString()) || !isAsciiOnly(address)) return std::nullopt;
    parts.host = address.toString();
    const QStringView after = authority.sliced(close + 1);
    if (!after.isEmpty()) {
      if (!after.startsWith(u':')) return std::nullopt;
      port = after.sliced(1);
    }
  } else {
    const qsizetype portColon = authority.lastIndexOf(u':');
    const QStringView host = portColon >= 0 ? authority.first(portColon) : authority;
    if (portColon >= 0) port = authority.sliced(portColon + 1);
    for (QChar c : host)
      if (!isRegNameChar(c)) return std::nullopt;
    parts.host = host.toString();
  }
  for (QChar c : port)
    if (!isDigit(c)) return std::nullopt;
  return parts;
}

// Percent-decoding to UTF-8 text; none on a broken escape or bytes that are
// no UTF-8.
std::optional<QString> percentDecoded(QStringView text) {
  QByteArray bytes;
  bytes.reserve(text.size());
  qsizetype plain = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != u'%') continue;
    bytes.append(text.sliced(plain, i - plain).toUtf8());
    if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return std::nullopt;
    bytes.append(static_cast<char>(text.sliced(i + 1, 2).toUInt(nullptr, 16)));
    i += 2;
    plain = i + 1;
  }
  bytes.append(text.sliced(plain).toUtf8());
  QString decoded = QString::fromUtf8(bytes);
  // fromUtf8 replaces what it cannot read; a true replacement character in
  // the input survives the round trip, a broken sequence does not.
  if (decoded.toUtf8() != bytes) return std::nullopt;
  return decoded;
}

// A prefix in any letter case, compared as ASCII only (Unicode case
// folding would let look-alike letters through).
bool startsWithAsciiNoCase(QStringView text, QStringView prefix) {
  if (text.size() < prefix.size()) return false;
  for (qsizetype i = 0; i < prefix.size(); ++i) {
    char16_t c = text[i].unicode();
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != prefix[i].unicode()) return false;
  }
  return true;
}

bool endsWithAsciiNoCase(QStringView text, QStringView suffix) {
  return text.size() >= suffix.size() && startsWithAsciiNoCase(text.last(suffix.size()), suffix);
}

}  // namespace rule_input_detail

namespace rd = rule_input_detail;

QString trimRuleText(QStringView text) {
  qsizetype start = 0;
  qsizetype end = text.size();
  while (start < end && rd::isRuleSpace(text[start].unicode())) ++start;
  while (end > start && rd::isRuleSpace(text[end - 1].unicode())) --end;
  return text.sliced(start, end - start).toString();
}

bool hasRuleWhitespace(QStringView text) {
  for (QChar c : text)
    if (rd::isRuleSpace(c.unicode())) return true;
  return false;
}

bool isAsciiOnly(QStringView text) {
  for (QChar c : text)
    if (c.unicode() >= 128) return false;
  return true;
}

bool isIpv4Literal(QStringView text) {
  int parts = 0;
  qsizetype i = 0;
  while (true) {
    qsizetype j = i;
    while (j < text.size() && rd::isDigit(text[j])) ++j;
    const qsizetype length = j - i;
    if (length < 1 || length > 3) return false;
    if (length > 1 && text[i] == u'0') return false;
    if (text.sliced(i, length).toInt() > 255) return false;
    ++parts;
    if (j == text.size()) return parts == 4;
    if (text[j] != u'.' || parts == 4) return false;
    i = j + 1;
  }
}

PortSpecCheck parsePortSpec(QStringView text) {
  const QString t = trimRuleText(text);
  if (t.isEmpty()) return {false, PortSpecProblem::empty, false};
  if (t.contains(u'-')) {
    const auto problem = rd::portRangeProblem(t);
    return {!problem, problem, true};
  }
  if (!rd::allDigits(t)) return {false, PortSpecProblem::notANumber, false};
  const auto value = rd::digitsValue(t);
  if (!value || *value < 1 || *value > 65535) return {false, PortSpecProblem::outOfRange, false};
  return {true, std::nullopt, false};
}

RuleInputCheck checkCidrPrefix(QStringView prefix, int largest, RuleInputProblem tooLarge) {
  // Digits only: the engine refuses a prefix written with a plus sign and
  // would drop the rule without a word.
  const QStringView digits = prefix;
  if (!rd::allDigits(digits)) return rd::invalid(RuleInputKind::cidr, RuleInputProblem::cidrPrefixNaN);
  const auto value = rd::digitsValue(digits);
  if (!value || *value > static_cast<std::uint64_t>(largest)) return rd::invalid(RuleInputKind::cidr, tooLarge);
  return rd::valid(RuleInputKind::cidr);
}

bool hasValidUrlPort(QStringView url) {
  const qsizetype marker = url.indexOf(u"://");
  if (marker < 0) return true;
  QStringView authority = url.sliced(marker + 3);
  qsizetype end = 0;
  while (end < authority.size() && !QStringView(u"/?#\\").contains(authority[end])) ++end;
  authority = authority.first(end);
  if (const qsizetype at = authority.lastIndexOf(u'@'); at >= 0) authority = authority.sliced(at + 1);
  const qsizetype colon = authority.lastIndexOf(u':');
  if (colon < 0 || colon < authority.lastIndexOf(u']')) return true;
  const QStringView port = authority.sliced(colon + 1);
  if (port.isEmpty()) return true;
  if (!rd::allDigits(port)) return false;
  const auto value = rd::digitsValue(port);
  return value && *value < 65536;
}

QString encodePunycode(QStringView label) { return common::unicodeToPunycode(label); }

std::optional<QString> decodePunycodeLabel(QStringView encoded) { return common::punycodeToUnicode(encoded); }

std::optional<QString> hostToAscii(QStringView host) {
  QString out;
  out.reserve(host.size());
  qsizetype start = 0;
  for (qsizetype i = 0; i <= host.size(); ++i) {
    if (i < host.size() && !rd::isFullStop(host[i])) continue;
    if (start > 0) out.append(u'.');
    const QString lowered = host.sliced(start, i - start).toString().toLower();
    start = i + 1;
    std::vector<char32_t> points = rd::codePoints(lowered);
    std::erase_if(points, rd::isIgnorableCodePoint);
    const QString label = QString::fromUcs4(points.data(), static_cast<qsizetype>(points.size()));
    if (!isAsciiOnly(label)) {
      if (!rd::isValidUnicodeLabel(points)) return std::nullopt;
      out.append(u"xn--");
      out.append(encodePunycode(label));
      continue;
    }
    if (label.startsWith(u"xn--")) {
      const auto decoded = decodePunycodeLabel(QStringView(label).sliced(4));
      if (!decoded || decoded->isEmpty() || isAsciiOnly(*decoded) || !rd::isValidUnicodeLabel(rd::codePoints(*decoded)))
        return std::nullopt;
    }
    out.append(label);
  }
  return out;
}

bool isValidListUrlHost(QStringView host) {
  constexpr qsizetype kLongest = 1024;
  if (host.contains(u'%')) {
    const auto decoded = rd::percentDecoded(host);
    if (!decoded || isAsciiOnly(*decoded) || rd::codePointCount(*decoded) > kLongest) return false;
    return hostToAscii(*decoded).has_value();
  }
  if (host.size() > kLongest) return false;
  return hostToAscii(host).has_value();
}

namespace rule_input_detail {

bool checkHostSyntax(QStringView host) {
  if (host.size() > 253) return false;
  qsizetype start = 0;
  QStringView last;
  while (true) {
    qsizetype end = host.indexOf(u'.', start);
    if (end < 0) end = host.size();
    const QStringView label = host.sliced(start, end - start);
    if (label.isEmpty() || label.size() > 63) return false;
    bool alnum = false;
    for (QChar c : label) {
      if (isLowerLetter(c) || isDigit(c)) {
        alnum = true;
      } else if (c != u'_' && c != u'-') {
        return false;
      }
    }
    if (!alnum) return false;
    last = label;
    if (end == host.size()) break;
    start = end + 1;
  }
  for (QChar c : last)
    if (isLowerLetter(c)) return true;
  return false;
}

}  // namespace rule_input_detail

std::optional<QString> normalizeRuleHost(QStringView text) {
  const QStringView host = text.endsWith(u'.') ? text.chopped(1) : text;
  if (rd::codePointCount(host) >= 254) return std::nullopt;
  std::optional<QString> candidate;
  if (isAsciiOnly(host)) {
    // The conversion leaves ASCII labels as they are, except that an "xn--"
    // label must decode to a name: a bad one would reach the engine as a
    // host nobody can have.
    candidate = hostToAscii(host.toString().toLower());
  } else if (!host.contains(u'%')) {
    candidate = hostToAscii(host);
  }
  if (!candidate || !rd::checkHostSyntax(*candidate)) return std::nullopt;
  return candidate;
}

std::optional<QString> normalizeDomainPattern(QStringView text) {
  if (text.startsWith(u"*.") || text.startsWith(u"+.")) return normalizeRuleHost(text.sliced(2));
  return normalizeRuleHost(text);
}

RuleInputCheck checkListUrl(QStringView text) {
  using K = RuleInputKind;
  using P = RuleInputProblem;
  const auto uri = rd::parseUri(text);
  if (!uri || uri->scheme.isEmpty()) return rd::invalid(K::list, P::listInvalid);
  if (uri->scheme != u"https") return rd::invalid(K::list, P::listNotHttps);
  if (uri->hasAuthority && !uri->host.isEmpty() && hasValidUrlPort(text) && isValidListUrlHost(uri->host)) {
    if (!uri->userInfo.isEmpty()) return rd::invalid(K::list, P::listCredentials);
    return rd::valid(K::list);
  }
  return rd::invalid(K::list, P::listInvalid);
}

RuleInputCheck parseRuleInput(QStringView text) {
  using K = RuleInputKind;
  using P = RuleInputProblem;
  const QString trimmed = trimRuleText(text);
  const QStringView s = trimmed;
  if (s.isEmpty()) return rd::invalid(K::unknown, P::empty);
  if (s.contains(u',')) return rd::invalid(K::unknown, P::comma);

  if (s.startsWith(u"process:")) {
    const QString name = trimRuleText(s.sliced(8));
    if (name.isEmpty()) return rd::invalid(K::process, P::processEmpty);
    return rd::checkProcessName(name);
  }
  if (s.startsWith(u"geosite:")) {
    const QString payload = trimRuleText(s.sliced(8));
    if (payload.isEmpty()) return rd::invalid(K::geosite, P::geositePayloadMissing);
    if (hasRuleWhitespace(payload)) return rd::invalid(K::geosite, P::geositeNoSpaces);
    return rd::valid(K::geosite);
  }
  if (s.startsWith(u"geoip:")) {
    const QString code = trimRuleText(s.sliced(6));
    if (code.isEmpty() || hasRuleWhitespace(code)) return rd::invalid(K::geoip, P::geoipInvalidCode);
    return rd::valid(K::geoip);
  }
  if (rd::startsWithAsciiNoCase(s, u"port:")) {
    const PortSpecCheck port = parsePortSpec(s.sliced(5));
    if (port.valid) return rd::valid(K::port);
    return rd::invalid(K::port, rd::portProblem(port.problem.value_or(PortSpecProblem::empty)));
  }
  if (hasRuleWhitespace(s)) return rd::invalid(K::unknown, P::whitespace);

  if (s.startsWith(u"domain:")) {
    if (!normalizeDomainPattern(s.sliced(7))) return rd::invalid(K::domain, P::domainInvalid);
    return rd::valid(K::domain);
  }
  if (s.startsWith(u"full:")) {
    if (!normalizeRuleHost(s.sliced(5))) return rd::invalid(K::full, P::domainInvalid);
    return rd::valid(K::full);
  }
  if (s.startsWith(u"keyword:")) {
    const QStringView value = s.sliced(8);
    if (value.isEmpty() || !isAsciiOnly(value) || rd::hasControlUnit(value))
      return rd::invalid(K::keyword, P::keywordInvalid);
    return rd::valid(K::keyword);
  }
  if (s.startsWith(u"regexp:")) {
    const QStringView value = s.sliced(7);
    if (value.isEmpty() || !isAsciiOnly(value) || !checkRuleRegex(value.toLatin1().toStdString()))
      return rd::invalid(K::regexp, P::regexpInvalid);
    return rd::valid(K::regexp);
  }
  if (s.contains(u"://")) return checkListUrl(s);

  const qsizetype slash = s.indexOf(u'/');
  if (slash >= 0) {
    const QStringView address = s.first(slash);
    const QStringView prefix = s.sliced(slash + 1);
    if (isIpv4Literal(address)) return checkCidrPrefix(prefix, 32, P::cidrPrefixV4Range);
    if (isAsciiOnly(address) && isIpv6Literal(address.toLatin1().toStdString()))
      return checkCidrPrefix(prefix, 128, P::cidrPrefixV6Range);
  }
  if (isIpv4Literal(s) || (isAsciiOnly(s) && isIpv6Literal(s.toLatin1().toStdString()))) return rd::valid(K::cidr);

  if (rd::endsWithAsciiNoCase(s, u".exe")) {
    if (s.contains(u':')) return rd::invalid(K::process, P::processPath);
    return rd::checkProcessName(s);
  }
  if (!s.contains(u'.')) return rd::invalid(K::unknown, P::notRecognized);
  if (normalizeDomainPattern(s)) return rd::valid(K::domain);
  if (slash >= 0 && rd::looksLikeAddress(s.first(slash))) return rd::invalid(K::unknown, P::cidrAddrInvalid);
  return rd::invalid(K::unknown, P::domainInvalid);
}

QString ruleInputProblemText(const texts::AppLocalizations& t, const RuleInputCheck& check) {
  using P = RuleInputProblem;
  if (check.valid) return {};
  switch (check.problem.value_or(P::notRecognized)) {
    case P::empty:
    case P::portEmpty:
      return texts::empty(t);
    case P::comma:
      return texts::commaWouldSplit(t);
    case P::whitespace:
      return texts::noSpacesExcept(t);
    case P::processEmpty:
      return texts::processNeedsAName(t);
    case P::processPath:
      return texts::processFileName(t);
    case P::geositePayloadMissing:
      return texts::geositePayloadMissing(t);
    case P::geositeNoSpaces:
      return texts::noSpacesGeosite(t);
    case P::geoipInvalidCode:
      return texts::invalidGeoipCode(t);
    case P::portRangeMalformed:
      return texts::malformedRange(t);
    case P::portRangeBoundsNaN:
      return texts::rangeBoundsNotNumeric(t);
    case P::portRangeOutOfBounds:
      return texts::rangeMustLo(t);
    case P::portNotANumber:
      return texts::notANumber(t);
    case P::portOutOfRange:
      return texts::mustBe(t);
    case P::domainInvalid:
      return texts::notValidDomain(t);
    case P::keywordInvalid:
      return texts::keywordNeedsAscii(t);
    case P::regexpInvalid:
      return texts::regexpNeedsAscii(t);
    case P::listNotHttps:
      return texts::listURLMustStart(t);
    case P::listInvalid:
      return texts::notValidList(t);
    case P::listCredentials:
      return texts::listURLMust(t);
    case P::cidrPrefixNaN:
      return texts::cidrPrefixNot(t);
    case P::cidrPrefixV4Range:
      return texts::iPv4PrefixMustBe(t);
    case P::cidrPrefixV6Range:
      return texts::iPv6PrefixMustBe(t);
    case P::cidrAddrInvalid:
      return texts::cidrAddressNot(t);
    case P::notRecognized:
      break;
  }
  return texts::notDomainIPCidr(t);
}

}  // namespace vexo::app::routing
