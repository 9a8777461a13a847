/*
 * Runs one HTTPS GET as a self-contained exchange and answers through a future. fetchTraceText
 * builds a client, starts the request and connects three triggers (data arriving, the reply
 * finishing, an overall timer), all of which lead to traceSettle; the first to end the exchange
 * settles the promise and tears everything down. The endpoint and the root certificate are
 * process-wide settings read when a fetch starts, so a change applies to later fetches. The work
 * runs on the caller's event loop, which must keep turning for an answer to come.
 */
#include "app/routing/region_trace.hpp"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

#include <utility>

#include "app/routing/region_detector.hpp"
#include "app/routing/trace_root_pem.hpp"

namespace vexo::app::routing {

namespace region_trace_detail {

struct TraceSettings {
  std::optional<QUrl> endpoint;
  std::optional<QByteArray> rootPem;
};

TraceSettings& traceSettings() {
  static TraceSettings settings;
  return settings;
}

// Shared by the three handlers. The flags are set just before traceSettle is called, to tell it
// why the exchange ends early.
struct TraceExchange {
  bridge::Promise<std::optional<std::string>> promise;
  QByteArray body;
  bool tooLarge = false;
  bool timedOut = false;
  std::unique_ptr<QNetworkAccessManager> client;
};

void traceSettle(const std::shared_ptr<TraceExchange>& state, QNetworkReply* reply) {
  // The abort below makes a running reply emit finished, which calls this function again; the
  // settled promise stops that second pass.
  if (state->promise.settled()) return;
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Our own reasons come first: a status may already have arrived when the timer or the size limit
  // ends the exchange.
  if (state->timedOut) {
    state->promise.set_error(std::make_exception_ptr(TraceTimeout("the trace timed out")));
  } else if (state->tooLarge) {
    state->promise.set_value(std::nullopt);
  } else if (status.isValid()) {
    if (status.toInt() == 200 && reply->error() == QNetworkReply::NoError) {
      // Bytes that came after the last readyRead are taken here, hence the second size test: 16384
      // bytes pass, 16385 give none.
      state->body += reply->readAll();
      if (state->body.size() > static_cast<qsizetype>(kTraceBodyLimit)) {
        state->promise.set_value(std::nullopt);
      } else {
        state->promise.set_value(QString::fromUtf8(state->body).toStdString());
      }
    } else {
      state->promise.set_value(std::nullopt);
    }
  } else if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
    state->promise.set_error(std::make_exception_ptr(TraceTlsError("the TLS handshake failed")));
  } else if (reply->error() == QNetworkReply::TimeoutError) {
    state->promise.set_error(std::make_exception_ptr(TraceTimeout("the trace timed out")));
  } else {
    // The error text may carry the address: only the kind is passed on.
    state->promise.set_error(
        std::make_exception_ptr(TraceNetworkError("network error " + std::to_string(reply->error()))));
  }
  // Closed at once and forcibly: the connections go with the client.
  reply->abort();
  reply->deleteLater();
  // The client owns the timer and is the context of the handlers, and this may be running inside
  // one of them, so deletion waits for the event loop. Releasing it also breaks a ring: the state
  // owns the client, whose connections hold the state.
  state->client.release()->deleteLater();
}

}  // namespace region_trace_detail

QUrl traceEndpoint() {
  const auto& configured = region_trace_detail::traceSettings().endpoint;
  return configured ? *configured : QUrl(QStringLiteral("https://1.1.1.1/cdn-cgi/trace"));
}
void setTraceEndpoint(std::optional<QUrl> endpoint) {
  region_trace_detail::traceSettings().endpoint = std::move(endpoint);
}

QByteArray shippedTraceRootPem() {
  const auto& configured = region_trace_detail::traceSettings().rootPem;
  return configured ? *configured : QByteArray(kShippedTraceRootPem);
}
void setShippedTraceRootPem(std::optional<QByteArray> pem) {
  region_trace_detail::traceSettings().rootPem = std::move(pem);
}

QList<QSslCertificate> traceTrustedRoots() {
  QList<QSslCertificate> roots = QSslConfiguration::systemCaCertificates();
  // The system store as OpenSSL names it by environment (Qt reads only its
  // folders): a bundle given this way counts as the platform's.
  if (const QString bundle = qEnvironmentVariable("SSL_CERT_FILE"); !bundle.isEmpty())
    roots += QSslCertificate::fromPath(bundle, QSsl::Pem);
  roots += QSslCertificate::fromData(shippedTraceRootPem(), QSsl::Pem);
  return roots;
}

QSslConfiguration traceTlsConfiguration() {
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setCaCertificates(traceTrustedRoots());
  // Set outright, since other code in the process can change the default configuration.
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  return tls;
}

std::unique_ptr<QNetworkAccessManager> traceHttpClient() {
  auto client = std::make_unique<QNetworkAccessManager>();
  client->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  client->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  // traceSettle deletes the reply itself; automatic deletion would make two owners.
  client->setAutoDeleteReplies(false);
  return client;
}

bridge::Future<std::optional<std::string>> fetchTraceText(std::chrono::milliseconds timeout,
                                                          std::optional<QUrl> address) {
  namespace rtd = region_trace_detail;
  auto state = std::make_shared<rtd::TraceExchange>();
  auto answer = state->promise.future();
  state->client = traceHttpClient();
  QNetworkRequest request(address ? *address : traceEndpoint());
  request.setSslConfiguration(traceTlsConfiguration());
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  // The whole exchange, not only the connection, is limited.
  request.setTransferTimeout(static_cast<int>(timeout.count()));
  QNetworkReply* reply = state->client->get(request);
  QNetworkAccessManager* owner = state->client.get();
  QObject::connect(reply, &QNetworkReply::readyRead, owner, [state, reply] {
    if (state->tooLarge) return;
    state->body += reply->readAll();
    if (state->body.size() > static_cast<qsizetype>(kTraceBodyLimit)) {
      state->tooLarge = true;
      rtd::traceSettle(state, reply);
    }
  });
  QObject::connect(reply, &QNetworkReply::finished, owner, [state, reply] { rtd::traceSettle(state, reply); });
  // The transfer timeout counts time without progress, so a slow trickle could outlast it; this
  // timer caps the total.
  auto* limit = new QTimer(owner);
  limit->setSingleShot(true);
  QObject::connect(limit, &QTimer::timeout, owner, [state, reply] {
    state->timedOut = true;
    rtd::traceSettle(state, reply);
  });
  limit->start(timeout);
  return answer;
}

}  // namespace vexo::app::routing
