/*
 * Turns a corporate connection record into JSON, back again, and into the bridge's profile, and
 * names corporate failures and channels for statistics and for the user. fromJson reads keys
 * through typed helpers that share one rule: missing or null means the default, a wrong type
 * throws. toJson writes the same keys in a form those helpers accept, with createdAt passing
 * through corporateTimeText on the way out and tryParseTime on the way in. A caught error goes
 * through corpErrorFailure to become a CorpFailure, which corporateFailureKind and corpFailureText
 * then map to a key or a message.
 */
#include "app/corporate/corporate_connection.hpp"

#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTimeZone>

#include <stdexcept>

#include "app/common/secret_store.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/corporate_status_texts.hpp"

namespace vexo::app::corporate {

namespace corporate_connection_detail {

// Does not return, so the readers below can convert the value right after their type check without
// an else branch.
[[noreturn]] void badValue(const char* key) {
  throw std::runtime_error(std::string("corporate.json: \"") + key + "\" has the wrong type");
}

// Folds JSON null into Undefined, so callers need a single isUndefined() test: "name":null reads
// just like a record without "name".
QJsonValue present(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isNull() ? QJsonValue(QJsonValue::Undefined) : v;
}

// Missing or null keys take their default; a present value of another type
// fails the read rather than being defaulted.
std::string text(const QJsonObject& o, const char* key) {
  const QJsonValue v = present(o, key);
  if (v.isUndefined()) return {};
  if (!v.isString()) badValue(key);
  return v.toString().toStdString();
}
// Unlike text(), keeps absent apart from empty: a missing key gives nullopt, while "" gives a
// present, empty string.
std::optional<std::string> optionalText(const QJsonObject& o, const char* key) {
  const QJsonValue v = present(o, key);
  if (v.isUndefined()) return std::nullopt;
  if (!v.isString()) badValue(key);
  return v.toString().toStdString();
}
// The fallback passed by fromJson has to agree with the member's initializer in the struct, or a
// record read from a sparse file would differ from a newly made one.
bool flag(const QJsonObject& o, const char* key, bool fallback) {
  const QJsonValue v = present(o, key);
  if (v.isUndefined()) return fallback;
  if (!v.isBool()) badValue(key);
  return v.toBool();
}
std::vector<std::string> texts(const QJsonObject& o, const char* key) {
  const QJsonValue v = present(o, key);
  if (v.isUndefined()) return {};
  if (!v.isArray()) badValue(key);
  std::vector<std::string> out;
  for (const QJsonValue& item : v.toArray()) {
    // Items do not go through present(), so a null inside the list is a wrong type too, and one
    // bad item fails the whole read.
    if (!item.isString()) badValue(key);
    out.push_back(item.toString().toStdString());
  }
  return out;
}

// Writes an absent value as null rather than leaving the key out; present() turns that null back
// into nullopt on reading.
QJsonValue orNull(const std::optional<std::string>& v) {
  return v ? QJsonValue(QString::fromStdString(*v)) : QJsonValue(QJsonValue::Null);
}
QJsonArray arrayOf(const std::vector<std::string>& v) {
  QJsonArray out;
  for (const auto& s : v) out.append(QString::fromStdString(s));
  return out;
}

}  // namespace corporate_connection_detail

CorporateConnection CorporateConnection::fromJson(const QJsonValue& value) {
  using namespace corporate_connection_detail;
  if (!value.isObject()) throw std::runtime_error("corporate.json: an item is not an object");
  const QJsonObject o = value.toObject();
  // Read without present() because an id has no default: missing, null and non-string all throw
  // here. An empty string is accepted.
  const QJsonValue id = o.value(QLatin1String("id"));
  if (!id.isString()) throw std::runtime_error("corporate.json: an item without \"id\"");
  CorporateConnection c;
  c.id = id.toString().toStdString();
  c.name = text(o, "name");
  c.serverUrl = text(o, "serverUrl");
  c.username = text(o, "username");
  c.group = optionalText(o, "group");
  c.rememberPassword = flag(o, "rememberPassword", false);
  c.userNets = texts(o, "userNets");
  c.userDomains = texts(o, "userDomains");
  c.allowLocalLan = flag(o, "allowLocalLan", true);
  // The match is exact and case-sensitive. Another string, such as "Everything", does not fail the
  // read but gives privateAndCompanyDomain; a non-string value still throws in text().
  c.allTraffic = text(o, "allTraffic") == "everything" ? CorpAllTrafficPolicy::everything
                                                       : CorpAllTrafficPolicy::privateAndCompanyDomain;
  c.viaMainVpn = flag(o, "viaMainVpn", false);
  // "auto" is never compared: it reaches automatic through the same fallback as a missing key or
  // an unknown name.
  c.channel = text(o, "channel") == "tlsOnly" ? CorpChannelPolicy::tlsOnly : CorpChannelPolicy::automatic;
  c.autoConnect = flag(o, "autoConnect", false);
  // When the key is absent the struct's own initializer, 300, stays in place.
  const QJsonValue timeout = present(o, "reconnectTimeoutSecs");
  if (!timeout.isUndefined()) {
    if (!timeout.isDouble()) badValue("reconnectTimeoutSecs");
    // The cast drops the fraction, so 90.7 becomes 90.
    c.reconnectTimeoutSecs = static_cast<int>(timeout.toDouble());
  }
  c.serverPin = optionalText(o, "serverPin");
  c.caPem = optionalText(o, "caPem");
  c.userAgent = optionalText(o, "userAgent");
  c.claimGatewayDomain = flag(o, "claimGatewayDomain", true);
  // A string that is not a time gives the epoch instead of failing the read, which makes the
  // record sort as the oldest. A value that is not a string still throws.
  if (const auto created = optionalText(o, "createdAt"))
    c.createdAt = tryParseTime(QString::fromStdString(*created)).value_or(std::chrono::system_clock::time_point{});
  return c;
}

QJsonObject CorporateConnection::toJson() const {
  using namespace corporate_connection_detail;
  QJsonObject o;
  o.insert(QStringLiteral("id"), QString::fromStdString(id));
  o.insert(QStringLiteral("name"), QString::fromStdString(name));
  o.insert(QStringLiteral("serverUrl"), QString::fromStdString(serverUrl));
  o.insert(QStringLiteral("username"), QString::fromStdString(username));
  o.insert(QStringLiteral("group"), orNull(group));
  o.insert(QStringLiteral("rememberPassword"), rememberPassword);
  o.insert(QStringLiteral("userNets"), arrayOf(userNets));
  o.insert(QStringLiteral("userDomains"), arrayOf(userDomains));
  o.insert(QStringLiteral("allowLocalLan"), allowLocalLan);
  // These names must stay the ones fromJson compares with, since a changed spelling would be read
  // back as the default without an error.
  o.insert(QStringLiteral("allTraffic"), allTraffic == CorpAllTrafficPolicy::everything
                                             ? QStringLiteral("everything")
                                             : QStringLiteral("privateAndCompanyDomain"));
  o.insert(QStringLiteral("viaMainVpn"), viaMainVpn);
  o.insert(QStringLiteral("channel"),
           channel == CorpChannelPolicy::tlsOnly ? QStringLiteral("tlsOnly") : QStringLiteral("auto"));
  o.insert(QStringLiteral("autoConnect"), autoConnect);
  o.insert(QStringLiteral("reconnectTimeoutSecs"), reconnectTimeoutSecs);
  o.insert(QStringLiteral("serverPin"), orNull(serverPin));
  o.insert(QStringLiteral("caPem"), orNull(caPem));
  o.insert(QStringLiteral("userAgent"), orNull(userAgent));
  o.insert(QStringLiteral("claimGatewayDomain"), claimGatewayDomain);
  o.insert(QStringLiteral("createdAt"), corporateTimeText(createdAt));
  return o;
}

CorporateConnection CorporateConnection::copyWith(const Changes& changes) const {
  CorporateConnection copy = *this;
  // Clearing comes first, so when both clearGroup and group are given the new group wins. An empty
  // optional in Changes means "keep", which is why removing the group needs its own flag.
  if (changes.clearGroup) copy.group.reset();
  if (changes.group) copy.group = changes.group;
  if (changes.serverPin) copy.serverPin = changes.serverPin;
  if (changes.rememberPassword) copy.rememberPassword = *changes.rememberPassword;
  return copy;
}

// The record has no password field, so the caller passes one in; without it the profile's password
// is empty.
bridge::CorpProfile CorporateConnection::toProfile(std::optional<std::string> password) const {
  bridge::CorpProfile p;
  p.id = id;
  p.name = name;
  p.server_url = serverUrl;
  p.username = username;
  p.group = group;
  p.password = std::move(password);
  p.user_nets = userNets;
  p.user_domains = userDomains;
  p.allow_local_lan = allowLocalLan;
  p.all_traffic = allTraffic == CorpAllTrafficPolicy::everything ? bridge::CorpAllTraffic::everything
                                                                 : bridge::CorpAllTraffic::privateAndCompanyDomain;
  p.via_main_vpn = viaMainVpn;
  p.reconnect_timeout_secs = static_cast<std::uint32_t>(reconnectTimeoutSecs);
  p.server_pin = serverPin;
  p.ca_pem = caPem;
  p.user_agent = userAgent;
  p.tls_only = channel == CorpChannelPolicy::tlsOnly;
  p.claim_gateway_domain = claimGatewayDomain;
  return p;
}

// Depends on the id alone, so renaming a connection or changing its server keeps its saved
// password reachable.
std::string corporatePasswordKey(std::string_view id) { return common::kCorpPasswordKeyPrefix + std::string(id); }

// Qt parses date, time and zone, and the fraction is added afterwards.
// "2024-05-01T10:00:00.123456+02:00" reaches Qt as "2024-05-01T10:00:00+02:00", which is 08:00:00
// UTC, and then gains 123456 microseconds.
std::optional<std::chrono::system_clock::time_point> tryParseTime(const QString& text) {
  // Qt keeps milliseconds only: the fraction is read here so that
  // microseconds written by corporateTimeText come back whole.
  static const QRegularExpression shape(QStringLiteral(
      R"(^(\d{4}-\d{2}-\d{2})(?:[T ](\d{2}:\d{2}(?::\d{2})?)(?:[.,](\d+))?)?\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?$)"));
  const auto m = shape.match(text.trimmed());
  if (!m.hasMatch()) return std::nullopt;
  // Groups are 1 date, 2 time, 3 fraction, 4 zone; one that did not take part is an empty string.
  // A date alone therefore means midnight.
  QString base = m.captured(1) + QLatin1Char('T') +
                 (m.captured(2).isEmpty() ? QStringLiteral("00:00:00") : m.captured(2));
  if (m.captured(2).size() == 5) base += QStringLiteral(":00");
  // Brings the zone to the form "+02:00": "+02" gets its minutes, "+0200" gets its colon. With no
  // zone at all Qt takes the text as local time.
  QString zone = m.captured(4).toUpper();
  if (zone.size() == 3) zone += QStringLiteral(":00");
  if (zone.size() == 5) zone.insert(3, QLatin1Char(':'));
  const QDateTime at = QDateTime::fromString(base + zone, Qt::ISODate);
  // The pattern checks digits, not ranges, so a month 13 gets this far and is turned away here.
  if (!at.isValid()) return std::nullopt;
  // Scales the fraction to six digits: "5" becomes "500000" microseconds, and digits past the
  // sixth are cut off, not rounded.
  QString fraction = m.captured(3).left(6);
  while (fraction.size() < 6) fraction += QLatin1Char('0');
  const auto micros = std::chrono::microseconds(fraction.toLongLong());
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(at.toMSecsSinceEpoch())) + micros;
}

QString corporateTimeText(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // Anything finer than a microsecond is dropped, so a time with nanoseconds does not compare
  // equal after a save and a read.
  const auto sinceEpoch = duration_cast<microseconds>(at.time_since_epoch());
  auto seconds = duration_cast<std::chrono::seconds>(sinceEpoch);
  auto micros = sinceEpoch - seconds;
  // duration_cast rounds toward zero, which leaves a negative remainder before 1970. Borrowing a
  // second fixes that: -0.25 s becomes second -1 plus 750000 microseconds, printed as
  // 23:59:59.750.
  if (micros.count() < 0) {
    micros += std::chrono::seconds(1);
    seconds -= std::chrono::seconds(1);
  }
  const QDateTime whole = QDateTime::fromSecsSinceEpoch(seconds.count(), Qt::UTC);
  QString out = whole.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
  const auto us = micros.count();
  // The zero padding keeps the place value: 5000 microseconds print as ".005", and 123456 as
  // ".123" followed by "456".
  out += QStringLiteral(".%1").arg(us / 1000, 3, 10, QLatin1Char('0'));
  if (us % 1000 != 0) out += QStringLiteral("%1").arg(us % 1000, 3, 10, QLatin1Char('0'));
  return out + QLatin1Char('Z');
}

// An exception_ptr can't be inspected directly, so it is rethrown and sorted by the catch clauses.
// The pointer must not be null, as rethrow_exception requires.
std::optional<bridge::CorpFailure> corpFailureOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const bridge::WgErrorException& e) {
    // A WgError of another kind falls out of the try block to the same nullopt as a foreign
    // exception.
    if (const auto* corp = std::get_if<bridge::WgError::Corp>(&e.error().value)) return corp->field0;
  } catch (...) {
  }
  return std::nullopt;
}

bridge::CorpFailure corpErrorFailure(const std::exception_ptr& error) {
  if (auto corp = corpFailureOf(error)) return *std::move(corp);
  // Takes the text from errorLogText, which replaces a web address with "<url>", because this
  // detail is later shown to the user by corpFailureText.
  return bridge::CorpFailure{bridge::CorpFailure::Protocol{diagnostics::errorLogText(error).toStdString()}};
}

// The chain is resolved by type at compile time. A failure type added to the variant would compile
// without notice and be counted as "other", as Disabled is now.
std::optional<std::string> corporateFailureKind(const bridge::CorpFailure& failure) {
  using F = bridge::CorpFailure;
  return std::visit(
      [](const auto& f) -> std::string {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, F::Refused>) return "auth";
        else if constexpr (std::is_same_v<T, F::Unreachable>) return "unreachable";
        else if constexpr (std::is_same_v<T, F::UntrustedCertificate>) return "pin_mismatch";
        else if constexpr (std::is_same_v<T, F::ClientRejected>) return "client_rejected";
        else if constexpr (std::is_same_v<T, F::HostScanRequired>) return "host_scan_required";
        else if constexpr (std::is_same_v<T, F::ClientCertificateRequired>) return "client_cert_required";
        else if constexpr (std::is_same_v<T, F::SsoRequired>) return "sso_required";
        else if constexpr (std::is_same_v<T, F::TunRequired>) return "tun_required";
        else if constexpr (std::is_same_v<T, F::NoRuntime>) return "no_runtime";
        else if constexpr (std::is_same_v<T, F::Protocol>) return "protocol";
        else return "other";  // disabled
      },
      failure.value);
}

std::optional<std::string> corpChannelKey(const bridge::CorpChannel& channel) {
  if (std::holds_alternative<bridge::CorpChannel::Dtls12>(channel.value)) return "dtls12";
  if (std::holds_alternative<bridge::CorpChannel::Dtls10>(channel.value)) return "dtls10";
  // Past the two DTLS checks the value has to be Tls; std::get throws for any other alternative.
  switch (std::get<bridge::CorpChannel::Tls>(channel.value).reason) {
    case bridge::CorpTlsReason::setting:
      return "tls_setting";
    case bridge::CorpTlsReason::notOffered:
      return "tls_not_offered";
    case bridge::CorpTlsReason::unavailable:
      return "tls_dtls_failed";
    case bridge::CorpTlsReason::starting:
      break;
  }
  return std::nullopt;
}

// The last branch stands for UntrustedCertificate, so a newly added failure type would show the
// certificate message until it gets a branch of its own.
std::optional<QString> corpFailureText(const texts::AppLocalizations& l, const bridge::CorpFailure& failure) {
  using F = bridge::CorpFailure;
  return std::visit(
      [&](const auto& f) -> QString {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, F::Refused>) return texts::serverRefusedSign(l);
        else if constexpr (std::is_same_v<T, F::Disabled>) return texts::corporateNetworksTurned(l);
        else if constexpr (std::is_same_v<T, F::Protocol>)
          return texts::protocolError(l, QString::fromStdString(f.detail));
        else if constexpr (std::is_same_v<T, F::NoRuntime>) return texts::zaviraCorporateNetworks(l);
        else if constexpr (std::is_same_v<T, F::TunRequired>) return texts::corporateNetworksNeed(l);
        else if constexpr (std::is_same_v<T, F::Unreachable>) return texts::theServerIsUnreachable(l);
        else if constexpr (std::is_same_v<T, F::SsoRequired>) return texts::serverRequiresSign(l);
        else if constexpr (std::is_same_v<T, F::ClientCertificateRequired>) return texts::serverRequiresClient(l);
        else if constexpr (std::is_same_v<T, F::HostScanRequired>) return texts::serverRequiresComputer(l);
        else if constexpr (std::is_same_v<T, F::ClientRejected>) return texts::serverRejectedClient(l, f.status);
        else return texts::serverCertificateNot(l);  // untrustedCertificate
      },
      failure.value);
}

}  // namespace vexo::app::corporate
