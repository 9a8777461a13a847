/*
 * Tells what a pasted text is and derives from it the address, name and comparison texts an import
 * works with, by string work alone. detectImportKind asks subscriptionLinkOf first, which hands
 * vexotunnel links to parseInstallConfigLink and searches the query of other links itself; both
 * rely on decodeQueryComponentOrNull for escapes. Unusable input mostly comes back as an empty
 * optional, while detectImportKind reports it by throwing. The functions share no changing state,
 * so they can be called in any order.
 */
#include "app/import/import_recognition.hpp"

#include <QStringDecoder>

#include <array>

#include "app/common/display_texts.hpp"
#include "app/texts/import_texts.hpp"

namespace vexo::app::imports {

namespace recognition_detail {

// White space as the import texts' trimming counts it (Unicode White_Space
// and the byte-order mark).
bool isTrimSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 ||
         c == 0xFEFF;
}

// "\s" of the top-level key test: the same set without U+0085.
bool isPatternSpace(char16_t c) { return c != 0x85 && isTrimSpace(c); }

QString trimmedLeft(const QString& text) {
  qsizetype i = 0;
  while (i < text.size() && isTrimSpace(text[i].unicode())) ++i;
  return text.mid(i);
}

QString trimmed(const QString& text) {
  qsizetype end = text.size();
  while (end > 0 && isTrimSpace(text[end - 1].unicode())) --end;
  qsizetype begin = 0;
  while (begin < end && isTrimSpace(text[begin].unicode())) ++begin;
  return text.mid(begin, end - begin);
}

// Letters beyond ASCII stay as they are, so the Kelvin sign U+212A, which QString::toLower turns
// into "k", is not taken for one.
char16_t asciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

QString asciiLowered(const QString& text) {
  QString out = text;
  for (QChar& c : out) c = QChar(asciiLower(c.unicode()));
  return out;
}

// `text` begins with `prefix` (lower-case ASCII) when ASCII letters are
// folded; other characters must be equal.
bool startsWithFolded(QStringView text, QStringView prefix) {
  if (text.size() < prefix.size()) return false;
  for (qsizetype i = 0; i < prefix.size(); ++i) {
    if (asciiLower(text[i].unicode()) != prefix[i].unicode()) return false;
  }
  return true;
}

bool isAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool isSchemeChar(char16_t c) {
  return isAsciiLetter(c) || (c >= u'0' && c <= u'9') || c == u'+' || c == u'.' || c == u'-';
}

// Length of "<scheme>" when `text` begins with "<scheme>://", else -1.
qsizetype schemeLength(QStringView text) {
  if (text.isEmpty() || !isAsciiLetter(text[0].unicode())) return -1;
  qsizetype i = 1;
  while (i < text.size() && isSchemeChar(text[i].unicode())) ++i;
  if (text.mid(i).startsWith(u"://")) return i;
  return -1;
}

bool isHttpAddress(QStringView text) {
  return startsWithFolded(text, u"http://") || startsWithFolded(text, u"https://");
}

// A line of the text begins with a top-level key of a Clash profile, then
// optional white space (line breaks included) and a colon.
bool hasClashTopLevelKey(const QString& text) {
  static const std::array<QStringView, 5> keys = {u"proxies", u"rules", u"mixed-port", u"listener", u"proxy-groups"};
  const auto isLineBreak = [](char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029; };
  for (qsizetype start = 0; start <= text.size(); ++start) {
    if (start > 0 && !isLineBreak(text[start - 1].unicode())) continue;
    const QStringView line = QStringView(text).mid(start);
    for (QStringView key : keys) {
      if (!line.startsWith(key)) continue;
      // The colon decides: in "listeners:" the key ends at 8 and an "s" follows, so it fails. With
      // "proxy-groups", a line break and ":", the key ends at 12, the break is skipped and the
      // colon at 13 matches.
      qsizetype i = key.size();
      while (i < line.size() && isPatternSpace(line[i].unicode())) ++i;
      if (i < line.size() && line[i] == u':') return true;
    }
  }
  return false;
}

// The first value of parameter `name` in a query of "&"-separated pairs,
// decoded; nothing when absent or not decodable.
std::optional<QString> queryValue(QStringView query, QStringView name) {
  // Names are decoded before comparing and their case counts, unlike in queryParamPosition. The
  // first matching pair settles the answer: if its value cannot be decoded, a later pair of the
  // same name is not tried.
  for (QStringView pair : query.split(u'&')) {
    const qsizetype eq = pair.indexOf(u'=');
    const QStringView rawName = eq < 0 ? pair : pair.left(eq);
    auto decodedName = decodeQueryComponentOrNull(rawName.toString());
    if (!decodedName || *decodedName != name) continue;
    return decodeQueryComponentOrNull(eq < 0 ? QString() : pair.mid(eq + 1).toString());
  }
  return std::nullopt;
}

int hexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// At most `limit` code points of `text`.
QString firstCodePoints(const QString& text, qsizetype limit) {
  qsizetype points = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    // Tested before the next character is counted, so text of exactly limit code points leaves the
    // loop and is returned whole. A surrogate pair is stepped over as one, so the cut cannot split
    // it.
    if (points == limit) return text.left(i);
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
    ++points;
  }
  return text;
}

// Zero-width characters the one-line cleaning keeps (all in the BMP).
bool isZeroWidth(char16_t c) { return (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF; }

}  // namespace recognition_detail

using namespace recognition_detail;

ImportKind detectImportKind(const QString& text) {
  const QString input = trimmedLeft(text);
  if (input.isEmpty()) throw ImportDetectionError(ImportDetectionFailure::empty);
  // First: a share link that carries an http(s) "url" is a subscription.
  if (subscriptionLinkOf(input)) return ImportKind::subscription;
  static const std::array<QStringView, 10> shareSchemes = {u"vless://",     u"vmess://", u"ss://",   u"trojan://",
                                                           u"hysteria2://", u"hy2://",   u"tuic://", u"wireguard://",
                                                           u"wg://",        u"vpn://"};
  for (QStringView scheme : shareSchemes) {
    if (input.startsWith(scheme)) return ImportKind::protocolUrl;
  }
  if (startsWithFolded(input, u"[interface]")) return ImportKind::wireguard;
  // Goes last because it looks at the start of each line, not just of the text: an [Interface]
  // text with a later line "rules:" has already been answered as wireguard.
  if (hasClashTopLevelKey(input)) return ImportKind::clash;
  throw ImportDetectionError(ImportDetectionFailure::undetected);
}

QString importDetectionText(const texts::AppLocalizations& l, ImportDetectionFailure failure) {
  return failure == ImportDetectionFailure::empty ? texts::emptyInputPaste(l) : texts::couldNotDetect(l);
}

std::optional<QString> subscriptionLinkOf(const QString& text) {
  const QString input = trimmed(text);
  if (isHttpAddress(input)) return input;
  if (isAppSchemeLink(input)) {
    if (auto link = parseInstallConfigLink(input)) return link->url;
    return std::nullopt;
  }
  const qsizetype scheme = schemeLength(input);
  if (scheme < 0) return std::nullopt;
  const qsizetype question = input.indexOf(u'?', scheme + 3);
  if (question < 0) return std::nullopt;
  const qsizetype fragment = input.indexOf(u'#', question);
  const QStringView query = QStringView(input).mid(question + 1, fragment < 0 ? -1 : fragment - question - 1);
  auto url = queryValue(query, u"url");
  if (url && isHttpAddress(*url)) return url;
  return std::nullopt;
}

bool isAppSchemeLink(const QString& text) { return startsWithFolded(trimmedLeft(text), u"vexotunnel:"); }

// Unlike the general search in subscriptionLinkOf, this accepts an unescaped address together with
// its own "&" parts. An unusable address rejects the link; an unusable name does not.
std::optional<InstallConfigLink> parseInstallConfigLink(const QString& text) {
  const QString input = trimmed(text);
  InstallConfigLink link;
  QStringView rest;
  if (startsWithFolded(input, u"clash://install-config")) {
    link.scheme = InstallLinkScheme::clash;
    // 22 here and 27 below are the lengths of the prefixes just matched; change them together with
    // the literals.
    rest = QStringView(input).mid(22);
  } else if (startsWithFolded(input, u"vexotunnel://install-config")) {
    link.scheme = InstallLinkScheme::vexotunnel;
    rest = QStringView(input).mid(27);
  } else {
    return std::nullopt;
  }
  if (rest.startsWith(u'/')) rest = rest.mid(1);
  if (!rest.startsWith(u'?')) return std::nullopt;
  const QString query = rest.mid(1).toString();

  const qsizetype a = queryParamPosition(query, QStringLiteral("url"));
  if (a < 0) return std::nullopt;
  const qsizetype d = queryParamPosition(query, QStringLiteral("name"));

  // An address before the name runs up to the "&" of "name=", so its own
  // unencoded "&" stay with it.
  QString address = a < d ? query.mid(a + 4, (d - 1) - (a + 4)) : query.mid(a + 4);
  // An address already readable is kept undecoded, so its own escapes and "+" survive. An escaped
  // one ends at the first "&", as an "&" belonging to it would be written %26.
  if (!isHttpAddress(address)) {
    const qsizetype amp = address.indexOf(u'&');
    auto decoded = decodeQueryComponentOrNull(amp < 0 ? address : address.left(amp));
    if (!decoded) return std::nullopt;
    address = trimmed(*decoded);
  }
  const QUrl parsed(address, QUrl::TolerantMode);
  const QString scheme = parsed.scheme().toLower();
  if (!parsed.isValid() || (scheme != u"http" && scheme != u"https") || parsed.host().isEmpty()) return std::nullopt;
  link.url = address;

  if (d >= 0) {
    const qsizetype start = d + 5;
    const qsizetype amp = query.indexOf(u'&', start);
    // A name after the address takes the rest of the query, so "name=Best&x=1" gives "Best&x=1"; a
    // name before it must end at the next "&" or it would swallow the address.
    const QString raw = (d > a || amp < 0) ? query.mid(start) : query.mid(start, amp - start);
    link.linkName = cleanLinkName(decodeQueryComponentOrNull(raw).value_or(raw));
  }
  return link;
}

// Folding only ASCII keeps the length, so a position found in the lowered copy is valid in query.
// Parameter names written with escapes are not recognised.
qsizetype queryParamPosition(const QString& query, const QString& name) {
  const QString lowered = asciiLowered(query);
  const QString wanted = asciiLowered(name) + u'=';
  if (lowered.startsWith(wanted)) return 0;
  const qsizetype at = lowered.indexOf(u'&' + wanted);
  return at < 0 ? -1 : at + 1;
}

std::optional<QString> decodeQueryComponentOrNull(const QString& text) {
  QByteArray bytes;
  bytes.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c == u'%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexValue(text[i + 1].unicode());
      const int low = hexValue(text[i + 2].unicode());
      if (high < 0 || low < 0) return std::nullopt;
      // Bytes are collected and decoded only at the end, because one character may span several
      // escapes: %D0%9C is a single letter.
      bytes.append(char(high * 16 + low));
      i += 2;
    } else if (c == u'+') {
      bytes.append(' ');
    } else if (c < 0x80) {
      bytes.append(char(c));
    } else {
      // Characters written as they are (not escaped) keep their meaning.
      const qsizetype width = (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ? 2
                                                                                                                 : 1;
      if (width == 1 && text[i].isSurrogate()) return std::nullopt;
      bytes.append(text.mid(i, width).toUtf8());
      i += width - 1;
    }
  }
  // Stateless makes a sequence broken off at the end an error; otherwise the decoder would hold it
  // back for a next call.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString decoded = decoder.decode(bytes);
  if (decoder.hasError()) return std::nullopt;
  return decoded;
}

std::optional<QString> cleanLinkName(const QString& text) {
  QString kept;
  kept.reserve(text.size());
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if (u < 32 || (u >= 127 && u <= 159)) continue;
    kept.append(c);
  }
  kept = trimmed(kept);
  if (kept.isEmpty()) return std::nullopt;
  const QString cut = firstCodePoints(kept, kLinkNameMax);
  if (cut.size() == kept.size()) return kept;
  // The cut can end on a space: 99 letters, a space and a "b" are 101 code points, and the first
  // 100 end in that space. kept begins with a character that is not white space, so the result is
  // not empty.
  return trimmed(cut);
}

QString cleanDisplayName(const QString& text) {
  // The one-line cleaning (control characters, direction marks, white space
  // runs) after the invisible characters a provider's name must not hide
  // behind; then the shorter limit, with no second trim.
  QString visible;
  visible.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (!isZeroWidth(text[i].unicode())) visible.append(text[i]);
  }
  return firstCodePoints(common::sanitizeSingleLine(visible), kDisplayNameMax);
}

std::optional<QString> linkScheme(const QString& text) {
  const qsizetype length = schemeLength(text);
  if (length < 0) return std::nullopt;
  return asciiLowered(text.left(length));
}

QString subscriptionAddressKey(const QString& address) {
  QString input = trimmed(address);
  if (const qsizetype hash = input.indexOf(u'#'); hash >= 0) input.truncate(hash);
  const qsizetype scheme = schemeLength(input);
  if (scheme < 0) return input;
  const QString schemeText = asciiLowered(input.left(scheme));
  const qsizetype authorityStart = scheme + 3;
  qsizetype authorityEnd = authorityStart;
  while (authorityEnd < input.size() && input[authorityEnd] != u'/' && input[authorityEnd] != u'?') ++authorityEnd;
  const QString authority = input.mid(authorityStart, authorityEnd - authorityStart);
  const qsizetype at = authority.lastIndexOf(u'@');
  const QString userInfo = authority.left(at + 1);
  QString hostPort = authority.mid(at + 1).toLower();
  // The port goes only with its own scheme, so https with ":80" keeps it. The colon belongs to the
  // test, or "8080" would pass for 80.
  if ((schemeText == u"https" && hostPort.endsWith(u":443")) || (schemeText == u"http" && hostPort.endsWith(u":80"))) {
    hostPort.truncate(hostPort.lastIndexOf(u':'));
  }
  return schemeText + QStringLiteral("://") + userInfo + hostPort + input.mid(authorityEnd);
}

QString importUserAgent(const QString& versionText) {
  // The base text is spelled out here and in kClashMetaUserAgentBase; both must change together,
  // or the two answers of clashMetaUserAgent would disagree.
  return QStringLiteral("clash.meta/1.19.15 VexoZavira/") + versionText;
}

QString clashMetaUserAgent(const std::optional<QString>& versionText) {
  if (versionText && !versionText->isEmpty()) return importUserAgent(*versionText);
  return QString::fromLatin1(kClashMetaUserAgentBase);
}

bool isClashMetaUserAgent(const std::optional<QString>& text) {
  return text && startsWithFolded(trimmed(*text), u"clash.meta/");
}

UserAgentKind userAgentKind(const QString& userAgent) {
  if (trimmed(userAgent).isEmpty()) return UserAgentKind::v2rayNg;
  if (isClashMetaUserAgent(userAgent)) return UserAgentKind::clashMeta;
  return UserAgentKind::custom;
}

AppVersionInfo appVersionInfoOf(const QString& packageVersion, const QString& buildLabel, const QDateTime& buildDate) {
  AppVersionInfo info;
  const qsizetype plus = packageVersion.indexOf(u'+');
  // The cut comes before the trim: " 2.1.0 +build.7" is cut at 7 to " 2.1.0 ", whose spaces then
  // go.
  info.versionText = trimmed(plus < 0 ? packageVersion : packageVersion.left(plus));
  if (!buildLabel.isEmpty()) info.buildLabel = buildLabel;
  info.buildDate = buildDate;
  return info;
}

}  // namespace vexo::app::imports
