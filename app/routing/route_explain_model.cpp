/*
 * Turns typed text into an address and asks the core how the current settings route it. The parser
 * tries an IPv6 literal, then a URL, then a bracketed literal, then a host with an optional port,
 * and that order decides ambiguous texts. The request runs up to the core call at once, then
 * suspends; on return it stores its outcome only if it is still the newest request and the
 * settings, read again, equal the ones it was asked with. Failures of the core end up in the
 * result, not in the returned future.
 */
#include "app/routing/route_explain_model.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <utility>

#include <QPointer>
#include <QString>
#include <QUrl>

#include "app/bridge/errors.hpp"
#include "app/bridge/types_settings.hpp"

namespace vexo::app::routing {

namespace route_explain_detail {

// Takes the bare literal only: brackets, a port or a zone suffix make it fail, so callers unwrap
// the brackets first.
bool isIpv6Text(const std::string& text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// 1 to 65535 in decimal digits only.
std::optional<std::uint16_t> portOf(std::string_view text) {
  // Five characters keep the value at 99999 or less, so it cannot overflow; 70000 passes here and
  // fails the range check below.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit without reporting an error, so "80a"
  // is caught only by comparing the end.
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Letters (any script), digits, '-', '_', '.', '*'; no empty labels.
bool isHostText(const QString& host) {
  if (host.isEmpty() || host.size() > 253) return false;
  if (host.startsWith('.') || host.contains(QStringLiteral(".."))) return false;
  for (const QChar c : host) {
    if (c.isLetterOrNumber() || c == '-' || c == '_' || c == '.' || c == '*') continue;
    return false;
  }
  return true;
}

using Parsed = std::variant<common::CheckAddress, common::CheckInputInvalid>;

Parsed invalid(common::CheckInputError e) { return common::CheckInputInvalid{e}; }

// The port is judged before the host, so a text wrong in both reports the port. No port text means
// no port, but an empty one, as in "example.com:", is a bad port. IPv6 hosts keep their spelling;
// other hosts are lowercased.
Parsed hostAndPort(const QString& host, std::optional<std::string_view> portText) {
  std::optional<std::uint16_t> port;
  if (portText) {
    port = portOf(*portText);
    if (!port) return invalid(common::CheckInputError::badPort);
  }
  if (isIpv6Text(host.toStdString())) return common::CheckAddress{host.toStdString(), port};
  if (!isHostText(host)) return invalid(common::CheckInputError::notAnAddress);
  return common::CheckAddress{host.toLower().toStdString(), port};
}

}  // namespace route_explain_detail

namespace red = route_explain_detail;

std::variant<common::CheckAddress, common::CheckInputInvalid> parseRouteTarget(std::string_view text) {
  const QString trimmed = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
  if (trimmed.isEmpty()) return red::invalid(common::CheckInputError::empty);
  const std::string whole = trimmed.toStdString();
  // Must come before a colon is read as a port separator: 2001:db8::1:53 is a valid literal as a
  // whole, so its 53 belongs to the address.
  if (red::isIpv6Text(whole)) return common::CheckAddress{whole, std::nullopt};
  if (trimmed.contains(QStringLiteral("://"))) {
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return red::invalid(common::CheckInputError::notAnAddress);
    // The fully encoded host is plain ASCII, so the Latin-1 conversion that fromAce needs loses
    // nothing.
    const QString encoded = url.host(QUrl::FullyEncoded);
    QString host = QUrl::fromAce(encoded.toLatin1());
    if (host.isEmpty()) host = encoded;
    const int port = url.port(-1);
    // Has to outlive the call below, which only views it. A URL that names no port gives none;
    // nothing is derived from the scheme.
    const std::string portText = port < 0 ? std::string() : std::to_string(port);
    return red::hostAndPort(host, port < 0 ? std::nullopt : std::optional<std::string_view>(portText));
  }
  if (trimmed.startsWith('[')) {
    const qsizetype close = trimmed.indexOf(']');
    if (close < 0) return red::invalid(common::CheckInputError::notAnAddress);
    // For [2001:db8::1]:53 the bracket closes at index 12, so the 11 characters between are the
    // literal and the rest is ":53".
    const std::string inner = trimmed.mid(1, close - 1).toStdString();
    if (!red::isIpv6Text(inner)) return red::invalid(common::CheckInputError::notAnAddress);
    const QString rest = trimmed.mid(close + 1);
    if (rest.isEmpty()) return common::CheckAddress{inner, std::nullopt};
    if (!rest.startsWith(':')) return red::invalid(common::CheckInputError::notAnAddress);
    const auto port = red::portOf(rest.mid(1).toStdString());
    if (!port) return red::invalid(common::CheckInputError::badPort);
    return common::CheckAddress{inner, port};
  }
  const qsizetype colon = trimmed.lastIndexOf(':');
  if (colon < 0) return red::hostAndPort(trimmed, std::nullopt);
  const std::string portText = trimmed.mid(colon + 1).toStdString();
  return red::hostAndPort(trimmed.left(colon), std::string_view(portText));
}

// The api is kept by reference and must outlive the model. The settings are not read here but at
// each request.
RouteExplainModel::RouteExplainModel(const bridge::CoreApi& api, SettingsReader settings, QObject* parent)
    : QObject(parent), api_(api), settings_(std::move(settings)) {}

namespace route_explain_detail {

// The core's refusal of the target itself, and the bridge's refusal of
// the call's arguments, both mean the text is no address.
bool refusesTarget(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const bridge::WgErrorException& e) {
    // Other errors of the core, such as a clash, are no fault of the text and stay failures.
    return std::holds_alternative<bridge::WgError::PresetEntryInvalid>(e.error().value);
  } catch (const std::invalid_argument&) {
    return true;
  } catch (const bridge::FormatError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace route_explain_detail

bridge::Future<void> RouteExplainModel::explain(std::string text) {
  QPointer<RouteExplainModel> self(this);
  auto target = parseRouteTarget(text);
  // Raised before the text is judged, so an invalid text also supersedes a request still waiting
  // for the core.
  const std::uint64_t request = ++requests_;
  if (const auto* bad = std::get_if<common::CheckInputInvalid>(&target)) {
    result_ = Invalid{bad->error};
    busy_ = false;
    snapshot_.reset();
    emit changed();
    co_return;
  }
  const common::CheckAddress address = std::get<common::CheckAddress>(target);
  RouteExplainSettings snapshot = settings_();
  busy_ = true;
  result_.reset();
  snapshot_.reset();
  emit changed();

  Result outcome = Failed{};
  std::exception_ptr failure;
  try {
    auto asking = api_.explainRoute(snapshot.preset, address.host, address.port, snapshot.flag);
    // The model may be destroyed while this is suspended. Until self is checked below, only locals
    // and free functions may be used.
    const bridge::RouteExplanation explanation = co_await asking;
    outcome = Explained{common::RouteCheckAnswer::fromExplanation(explanation), snapshot.listNames};
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (red::refusesTarget(failure)) outcome = Invalid{common::CheckInputError::notAnAddress};
    else outcome = Failed{failure};
  }
  // A superseded request leaves without touching busy_, which by now belongs to the newer one.
  if (!self || request != requests_) co_return;
  busy_ = false;
  // The snapshot was taken before the wait. If the settings differ now, the outcome is dropped and
  // result_ stays empty, but busy_ is cleared and the change is still announced.
  if (settings_() == snapshot) {
    if (const auto* explained = std::get_if<Explained>(&outcome); explained && explained->answer.ruleIndex)
      ++explainedWithRule_;
    result_ = std::move(outcome);
    snapshot_ = std::move(snapshot);
  }
  emit changed();
}

}  // namespace vexo::app::routing
