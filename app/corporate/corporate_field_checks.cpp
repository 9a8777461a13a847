/*
 * Turns the raw texts of the form into normal values or a typed error. Each validator trims or
 * splits its text, tests the pieces against anchored patterns and then applies the ranges a
 * pattern cannot express. The list validators share splitListEntries and give up at the first bad
 * entry, which they hand back as typed, so the message can quote it. The patterns are
 * function-local statics, compiled on first use and shared by later calls. corporateFieldErrorText
 * maps an error to its message as a separate step, so the validators need no catalogue.
 */
#include "app/corporate/corporate_field_checks.hpp"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

#include "app/texts/corporate_editor_texts.hpp"

namespace vexo::app::corporate {

namespace corporate_field_checks_detail {

// Digits are ASCII digits only: "\d" would also take other scripts' digits.
const QRegularExpression& schemePattern() {
  // Group 1 is the scheme's name, while the whole match includes "://". A host with a port, such
  // as "vpn.example.com:8443", has no "://" and so is not taken for a scheme.
  static const QRegularExpression p(QStringLiteral("^([A-Za-z][A-Za-z0-9+.\\-]*)://"));
  return p;
}
const QRegularExpression& pinPattern() {
  // 43 base64 characters and one "=" are the encoding of 32 bytes, the size of a SHA-256 digest. A
  // passing pin is 11 + 43 + 1 = 55 characters long.
  static const QRegularExpression p(QStringLiteral("^pin-sha256:[A-Za-z0-9+/]{43}=$"));
  return p;
}
const QRegularExpression& controlPattern() {
  static const QRegularExpression p(QStringLiteral("[\\x{0}-\\x{1F}\\x{7F}]"));
  return p;
}
const QRegularExpression& secondsPattern() {
  // Five digits at most keep the later toInt far from overflow: the largest text that passes is
  // 99999.
  static const QRegularExpression p(QStringLiteral("^[0-9]{1,5}$"));
  return p;
}
const QRegularExpression& separatorPattern() {
  static const QRegularExpression p(QStringLiteral("[\\s,;]+"));
  return p;
}
const QRegularExpression& cidrPattern() {
  static const QRegularExpression p(
      QStringLiteral("^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})(?:/([0-9]{1,2}))?$"));
  return p;
}
const QRegularExpression& labelPattern() {
  // The optional tail must end in a letter or digit, so a hyphen can stand inside a label but not
  // at either end; a single character passes too.
  static const QRegularExpression p(QStringLiteral("^[a-z0-9]([a-z0-9-]*[a-z0-9])?$"));
  return p;
}

// A number without a leading zero ("0" itself allowed), at most `max`.
std::optional<int> plainNumber(const QString& digits, int max) {
  // Refuses "010" and "08" but lets "0" through. Some address parsers read a leading zero as
  // octal, which would make 010 mean 8.
  if (digits.size() > 1 && digits.front() == QLatin1Char('0')) return std::nullopt;
  bool ok = false;
  const int n = digits.toInt(&ok);
  if (!ok || n > max) return std::nullopt;
  return n;
}

template <class T>
FieldCheck<T> failed(CorporateFieldError error, std::optional<QString> entry = std::nullopt) {
  return {std::nullopt, error, std::move(entry)};
}

}  // namespace corporate_field_checks_detail

namespace cfc = corporate_field_checks_detail;

FieldCheck<QString> validateServerUrl(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return cfc::failed<QString>(CorporateFieldError::serverRequired);
  QString rest = trimmed;
  if (const auto m = cfc::schemePattern().match(trimmed); m.hasMatch()) {
    const QString scheme = m.captured(1).toLower();
    if (scheme == QLatin1String("http")) return cfc::failed<QString>(CorporateFieldError::serverHttp);
    if (scheme != QLatin1String("https")) return cfc::failed<QString>(CorporateFieldError::serverInvalid);
    rest = trimmed.mid(m.capturedLength(0));
  }
  const auto invalid = cfc::failed<QString>(CorporateFieldError::serverInvalid);
  if (rest.isEmpty() || std::any_of(rest.begin(), rest.end(), [](QChar c) { return c.isSpace(); })) return invalid;
  const QString address = QStringLiteral("https://") + rest;
  // Strict mode makes QUrl report malformed text as invalid, where the tolerant mode would try to
  // repair it.
  const QUrl url(address, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
    return invalid;
  // The authority as typed: QUrl forgets an "@" with nothing before it and a
  // ":" with no port after it.
  const qsizetype authorityEnd = rest.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
  const QString authority = authorityEnd < 0 ? rest : rest.left(authorityEnd);
  if (authority.contains(QLatin1Char('@')) || authority.endsWith(QLatin1Char(':'))) return invalid;
  // port() is -1 when none was given, which is accepted; an explicit 0 is refused here.
  if (url.port() != -1 && (url.port() < 1 || url.port() > 65535)) return invalid;
  // Gives the text that was assembled, not QUrl's own form, so the host keeps the case it was
  // typed in.
  return {address, std::nullopt, std::nullopt};
}

FieldCheck<QString> validateServerPin(const QString& text) {
  const QString trimmed = text.trimmed();
  // Neither value nor error is set, so ok() is true without a value. Callers must ask ok(), not
  // value, to learn whether the check passed.
  if (trimmed.isEmpty()) return {};
  if (!cfc::pinPattern().match(trimmed).hasMatch()) return cfc::failed<QString>(CorporateFieldError::pinInvalid);
  return {trimmed, std::nullopt, std::nullopt};
}

FieldCheck<QString> validateUserAgent(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return {};
  // The prefix is case-sensitive. Trimming has already removed a tab or line break at the ends, so
  // the control pattern refuses those left inside the text.
  if (!trimmed.startsWith(QLatin1String("AnyConnect")) || cfc::controlPattern().match(trimmed).hasMatch())
    return cfc::failed<QString>(CorporateFieldError::userAgentInvalid);
  return {trimmed, std::nullopt, std::nullopt};
}

FieldCheck<int> validateReconnectSeconds(const QString& text) {
  const QString trimmed = text.trimmed();
  if (!cfc::secondsPattern().match(trimmed).hasMatch()) return cfc::failed<int>(CorporateFieldError::reconnectRange);
  const int seconds = trimmed.toInt();
  // Leading zeros are allowed within the five digits: "0300" gives 300, while "000030" has six
  // digits and has already failed the pattern.
  if (seconds < 30 || seconds > 3600) return cfc::failed<int>(CorporateFieldError::reconnectRange);
  return {seconds, std::nullopt, std::nullopt};
}

QStringList splitListEntries(const QString& text) { return text.split(cfc::separatorPattern(), Qt::SkipEmptyParts); }

std::optional<QString> normalizeIpv4Cidr(const QString& entry) {
  const auto m = cfc::cidrPattern().match(entry);
  if (!m.hasMatch()) return std::nullopt;
  QStringList parts;
  for (int i = 1; i <= 4; ++i) {
    const auto octet = cfc::plainNumber(m.captured(i), 255);
    if (!octet) return std::nullopt;
    // Printed again from the number, so equal addresses give equal text and can be compared as
    // strings.
    parts << QString::number(*octet);
  }
  int prefix = 32;
  if (m.capturedLength(5) > 0) {
    const auto given = cfc::plainNumber(m.captured(5), 32);
    if (!given) return std::nullopt;
    prefix = *given;
  }
  return parts.join(QLatin1Char('.')) + QLatin1Char('/') + QString::number(prefix);
}

FieldCheck<std::vector<QString>> validateCidrList(const QString& text) {
  std::vector<QString> nets;
  for (const QString& entry : splitListEntries(text)) {
    const auto normal = normalizeIpv4Cidr(entry);
    if (!normal) return cfc::failed<std::vector<QString>>(CorporateFieldError::netInvalid, entry);
    if (std::find(nets.begin(), nets.end(), *normal) == nets.end()) nets.push_back(*normal);
  }
  return {std::move(nets), std::nullopt, std::nullopt};
}

bool isValidHostName(const QString& name) {
  if (name.isEmpty() || name.size() > 253) return false;
  // The split keeps empty pieces, so "corp..example" and "corp.example." produce an empty label,
  // which the pattern refuses.
  const QStringList labels = name.split(QLatin1Char('.'));
  for (const QString& label : labels)
    if (label.size() > 63 || !cfc::labelPattern().match(label).hasMatch()) return false;
  const QString& last = labels.back();
  return !std::all_of(last.begin(), last.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

FieldCheck<std::vector<QString>> validateDomainList(const QString& text) {
  std::vector<QString> domains;
  for (const QString& entry : splitListEntries(text)) {
    // Must come before isValidHostName, which would refuse the same entry as domainInvalid and
    // lose the more precise message.
    if (std::any_of(entry.begin(), entry.end(), [](QChar c) { return c.unicode() > 127; }))
      return cfc::failed<std::vector<QString>>(CorporateFieldError::domainNonAscii, entry);
    QString name = entry.toLower();
    // One prefix is removed, not several: "*.*.corp.example" leaves "*.corp.example", which fails.
    // "*." alone leaves an empty name, which fails too.
    if (name.startsWith(QLatin1String("*."))) name.remove(0, 2);
    else if (name.startsWith(QLatin1Char('.'))) name.remove(0, 1);
    if (!isValidHostName(name)) return cfc::failed<std::vector<QString>>(CorporateFieldError::domainInvalid, entry);
    if (std::find(domains.begin(), domains.end(), name) == domains.end()) domains.push_back(name);
  }
  return {std::move(domains), std::nullopt, std::nullopt};
}

QString corporateFieldErrorText(const texts::AppLocalizations& l, CorporateFieldError error,
                                const std::optional<QString>& entry) {
  // Empty for the errors without an entry; the three list errors are the ones that put it into
  // their text.
  const QString shown = entry.value_or(QString());
  switch (error) {
    case CorporateFieldError::serverRequired:
      return texts::enterTheServerAddress(l);
    case CorporateFieldError::serverHttp:
      return texts::onlyHttpsAddresses(l);
    case CorporateFieldError::serverInvalid:
      return texts::doesNotLook(l);
    case CorporateFieldError::netInvalid:
      return texts::notIPv4Subnet(l, shown);
    case CorporateFieldError::domainInvalid:
      return texts::notValidDomainUse(l, shown);
    case CorporateFieldError::domainNonAscii:
      return texts::namesOtherAlphabets(l, shown);
    case CorporateFieldError::reconnectRange:
      return texts::enterToSeconds(l);
    case CorporateFieldError::pinInvalid:
      return texts::expectedPinSha256(l);
    case CorporateFieldError::userAgentInvalid:
      return texts::mustStartAnyConnect(l, QStringLiteral("AnyConnect"));
  }
  return {};
}

}  // namespace vexo::app::corporate
