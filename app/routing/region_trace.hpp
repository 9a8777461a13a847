#pragma once
// The region trace over HTTPS and the HTTP client of the UI's own HTTPS
// requests (region trace, country database download, update manifest and
// download).
//
// traceHttpClient trusts the system's root certificates plus one public
// root that ships inside the program; a client is made for each use and
// dropped with its connections as soon as the exchange ends.
#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/future.hpp"

class QNetworkAccessManager;

namespace vexo::app::routing {

// Trace bodies beyond this size are not read: no answer.
inline constexpr std::size_t kTraceBodyLimit = 16384;

// The trace endpoint: a public trace service by address literal, path
// "/cdn-cgi/trace". A setting, so that tests point it at loopback.
QUrl traceEndpoint();
void setTraceEndpoint(std::optional<QUrl> endpoint);  // none: the default

// The root shipped with the program, as PEM text. Tests may add their CA in
// its place (before the first client of the process, or again later).
QByteArray shippedTraceRootPem();
void setShippedTraceRootPem(std::optional<QByteArray> pem);  // none: the shipped one

// The roots a trace client trusts: the system's plus the shipped one.
QList<QSslCertificate> traceTrustedRoots();

// The TLS settings of every request of such a client: the peer verified
// against traceTrustedRoots.
QSslConfiguration traceTlsConfiguration();

// A new client: no proxy whatever the system says, redirects not followed,
// TLS verified against traceTrustedRoots.
std::unique_ptr<QNetworkAccessManager> traceHttpClient();

// GET `address` with no User-Agent of ours (Qt's HTTP layer adds its
// generic "Mozilla/5.0" to every request): the body as UTF-8 text (malformed
// sequences replaced) for a 200; none for another status or a body over
// kTraceBodyLimit. The exchange is limited to `timeout`. Fails with
// TraceTimeout, TraceTlsError or TraceNetworkError.
bridge::Future<std::optional<std::string>> fetchTraceText(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                                          std::optional<QUrl> address = std::nullopt);

}  // namespace vexo::app::routing
