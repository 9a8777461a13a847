/*
 * Builds the list of places a manifest can come from and fetches the manifest over HTTP, one
 * source after another. Each GET runs as a shared exchange: send issues a request, finished either
 * follows a redirect through send again or judges the answer, and settle closes the exchange once
 * with its result. Above that, two coroutines decide what to try next: the tunnel's proxy after a
 * direct network failure, then the next source. A network failure moves the search on, while a
 * server or size failure ends it. The redirect rule, the allowed hosts and the mirror link are
 * plain functions over the same source settings.
 */
#include "app/settings/update/update_sources.hpp"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

#include "app/routing/region_trace.hpp"

#ifndef VEXO_UPDATE_SITE
#define VEXO_UPDATE_SITE ""
#endif
#ifndef VEXO_UPDATE_PROJECT
#define VEXO_UPDATE_PROJECT ""
#endif
#ifndef VEXO_UPDATE_RELEASE_HOSTS
#define VEXO_UPDATE_RELEASE_HOSTS ""
#endif

namespace vexo::app::settings {

namespace {

constexpr int kExchangeLimitMs = 15000;
constexpr int kRedirectLimit = 5;

// `base` with its path extended by `path` (and a fragment); nothing for a
// base that is no link.
QUrl under(const QUrl& base, const QString& path, const QString& fragment = {}) {
  if (!base.isValid() || base.host().isEmpty()) return {};
  QUrl u = base;
  QString basePath = base.path(QUrl::FullyEncoded);
  while (basePath.endsWith(QLatin1Char('/'))) basePath.chop(1);
  // Both parts are already percent-encoded. Tolerant mode keeps their escapes, where the default
  // decoded mode would turn "%20" into "%2520".
  u.setPath(basePath + path, QUrl::TolerantMode);
  u.setQuery(QString());
  // A null string removes the fragment; an empty but non-null one would leave a bare "#" at the
  // end of the link.
  u.setFragment(fragment.isEmpty() ? QString() : fragment);
  return u;
}

std::map<QString, QUrl> perLanguage(const QUrl& en, const QUrl& ru) {
  return {{QStringLiteral("en"), en}, {QStringLiteral("ru"), ru}};
}

QString setting(const char* name, const char* built) {
  const QString value = qEnvironmentVariable(name);
  return value.isEmpty() ? QString::fromUtf8(built) : value;
}

ManifestFetchResult failed(FetchFailure f) { return f; }

bridge::Future<ManifestFetchResult> readyResult(ManifestFetchResult r) {
  bridge::Promise<ManifestFetchResult> p;
  p.set_value(std::move(r));
  return p.future();
}

// One GET with its redirects, between the reply's signals.
struct Exchange {
  bridge::Promise<ManifestFetchResult> promise;
  std::unique_ptr<QNetworkAccessManager> client;
  // Not owned here: the reply is a child of the client and goes with it, unless a redirect drops
  // it earlier.
  QNetworkReply* reply = nullptr;
  QTimer* limit = nullptr;
  UpdateSource source;
  QString userAgent;
  QUrl current;
  int redirects = 0;
  // Filled only from a 200 answer, so it is still empty when a redirect's next request starts.
  QByteArray body;
  bool settled = false;
};

// Ends the exchange with its first result; later calls do nothing. The flag is set before abort,
// which can emit finished at once. The signal handlers hold the exchange and the exchange holds
// the client, so giving up the client here also breaks that cycle. Deletion is deferred because
// this often runs inside a handler of the client's own reply or timer. After this call `client` is
// null.
void settle(const std::shared_ptr<Exchange>& ex, ManifestFetchResult result) {
  if (ex->settled) return;
  ex->settled = true;
  ex->limit->stop();
  if (ex->reply != nullptr) {
    ex->reply->disconnect();
    ex->reply->abort();
  }
  // Dropping the client closes its connections, kept-alive ones too.
  ex->client.release()->deleteLater();
  ex->promise.set_value(std::move(result));
}

int statusOf(QNetworkReply* reply) {
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // 0 stands for "no HTTP answer came", which finished reports as a network failure.
  return status.isValid() ? status.toInt() : 0;
}

// Declared ahead because finished and send call each other, once per redirect.
void send(const std::shared_ptr<Exchange>& ex);

void finished(const std::shared_ptr<Exchange>& ex) {
  QNetworkReply* reply = ex->reply;
  const int status = statusOf(reply);
  if (status == 0) return settle(ex, failed(FetchFailure::network));
  if (status >= 300 && status <= 399) {
    // Qt's HTTP layer keeps only the last "location" of a response, so a
    // second one cannot be seen here; the one kept still has to pass
    // followRedirect.
    std::optional<QString> location;
    if (reply->hasRawHeader("location")) location = QString::fromUtf8(reply->rawHeader("location"));
    // Five redirects are followed; a sixth 3xx answer arrives with the count at 5 and ends the
    // exchange.
    if (ex->redirects >= kRedirectLimit) return settle(ex, failed(FetchFailure::network));
    const auto next = followRedirect(ex->current, location, ex->source.allowedRedirectHosts);
    if (!next) return settle(ex, failed(FetchFailure::network));
    ++ex->redirects;
    ex->current = *next;
    // The old reply is disconnected and cleared before the next request, so a late signal from it
    // cannot be taken for the new reply's.
    reply->disconnect();
    reply->deleteLater();
    ex->reply = nullptr;
    return send(ex);
  }
  // Checked before the reply's error, since Qt also sets an error for a 404 or 503, and those have
  // to count as server failures.
  if (status != 200) return settle(ex, failed(FetchFailure::server));
  // A 200 whose body broke off is a failure of the way, not of the server.
  if (reply->error() != QNetworkReply::NoError) return settle(ex, failed(FetchFailure::network));
  // Picks up what arrived after the last readyRead, so the size has to be checked once more.
  ex->body += reply->readAll();
  if (ex->body.size() > kManifestByteLimit) return settle(ex, failed(FetchFailure::tooLarge));
  // Decoding serves only as a check for invalid UTF-8. The decoder works lazily, so the conversion
  // to QString is what makes hasError meaningful; the bytes handed on are the original ones.
  QStringDecoder utf8(QStringDecoder::Utf8);
  (void)QString(utf8(ex->body));
  if (utf8.hasError()) return settle(ex, failed(FetchFailure::server));
  settle(ex, ManifestFetched{ex->body.toStdString(), ex->source});
}

void send(const std::shared_ptr<Exchange>& ex) {
  QNetworkRequest request(ex->current);
  request.setSslConfiguration(routing::traceTlsConfiguration());
  request.setHeader(QNetworkRequest::UserAgentHeader, ex->userAgent);
  // Neither read from a cache nor saved to one, so an older manifest is not served again.
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  // This limits silence on one request; the exchange's own timer limits the total and is not
  // restarted by a redirect.
  request.setTransferTimeout(kExchangeLimitMs);
  QNetworkReply* reply = ex->client->get(request);
  ex->reply = reply;
  QObject::connect(reply, &QNetworkReply::readyRead, ex->client.get(), [ex, reply] {
    if (ex->settled || ex->reply != reply) return;
    if (statusOf(reply) != 200) {
      reply->readAll();  // a redirect's or an error page's body: dropped
      return;
    }
    // Counted as the bytes arrive, so an endless body stops at the limit.
    ex->body += reply->readAll();
    // A body of exactly 262144 bytes passes, one byte more is too large.
    if (ex->body.size() > kManifestByteLimit) settle(ex, failed(FetchFailure::tooLarge));
  });
  QObject::connect(reply, &QNetworkReply::finished, ex->client.get(), [ex, reply] {
    if (!ex->settled && ex->reply == reply) finished(ex);
  });
}

}  // namespace

bool looksLikeManifest(const std::string& text) {
  try {
    const auto j = nlohmann::json::parse(text);
    // Only the key's presence counts: {"schema": null} passes, while a valid JSON array gives
    // false.
    return j.is_object() && j.contains("schema");
  } catch (const nlohmann::json::parse_error&) {
    return false;
  }
}

namespace {

// One attempt at one source over one route. A proxy text that updateProxyOf refuses fails the
// future with invalid_argument, unlike a fetch problem, which arrives as a FetchFailure value.
bridge::Future<ManifestFetchResult> getFrom(UpdateSource source, QString proxyText, QString userAgent) {
  const auto proxy = updateProxyOf(proxyText);
  if (!proxy)
    return bridge::Future<ManifestFetchResult>::failure(
        std::make_exception_ptr(std::invalid_argument("not a proxy choice: " + proxyText.toStdString())));
  // A source whose address the build leaves out is never asked.
  if (!source.manifestLink.isValid() || source.manifestLink.host().isEmpty())
    return readyResult(failed(FetchFailure::network));
  auto ex = std::make_shared<Exchange>();
  auto answer = ex->promise.future();
  ex->client = routing::traceHttpClient();
  ex->client->setProxy(*proxy);
  ex->source = std::move(source);
  ex->userAgent = std::move(userAgent);
  ex->current = ex->source.manifestLink;
  // The timer must exist before send, because settle stops it without a null check. As the
  // client's child it is deleted with it.
  ex->limit = new QTimer(ex->client.get());
  ex->limit->setSingleShot(true);
  // The whole exchange, redirects and body included.
  QObject::connect(ex->limit, &QTimer::timeout, ex->client.get(), [ex] { settle(ex, failed(FetchFailure::network)); });
  ex->limit->start(kExchangeLimitMs);
  send(ex);
  return answer;
}

// The parameters are taken by value so that they live in the coroutine's frame across each
// co_await.
bridge::Future<ManifestFetchResult> fetchFromSource(UpdateSource source, ProxyPortCallback port, QString userAgent) {
  auto direct = getFrom(source, QStringLiteral("DIRECT"), userAgent);
  ManifestFetchResult result = co_await direct;
  // Only a network failure is worth another route; a server or size failure came from an answer.
  // The port is asked for after the direct try, so it is the one current then. With both tries
  // timing out, a source takes about 30 seconds.
  if (const auto* f = std::get_if<FetchFailure>(&result); f != nullptr && *f == FetchFailure::network && port) {
    if (const auto p = port()) {
      auto proxied = getFrom(source, QStringLiteral("PROXY 127.0.0.1:") + QString::number(*p), userAgent);
      result = co_await proxied;
    }
  }
  co_return result;
}

bridge::Future<ManifestFetchResult> fetchAll(std::vector<UpdateSource> sources, ProxyPortCallback port,
                                             QString userAgent) {
  // The first answer that is no manifest (an error page served with 200,
  // say) is kept in case no source has one: the reader then says why.
  std::optional<ManifestFetched> kept;
  for (const auto& source : sources) {
    auto asking = fetchFromSource(source, port, userAgent);
    ManifestFetchResult result = co_await asking;
    if (const auto* f = std::get_if<FetchFailure>(&result)) {
      // Example: the first source serves an HTML page with 200 and the second times out. The loop
      // ends and the kept page is returned instead of the network failure.
      if (*f == FetchFailure::network) continue;
      // A 503 from the first source is returned without asking the second; after a kept text, that
      // text wins over the failure.
      if (kept) co_return *kept;
      co_return result;
    }
    auto& fetched = std::get<ManifestFetched>(result);
    if (looksLikeManifest(fetched.text)) co_return result;
    if (!kept) kept = std::move(fetched);
  }
  if (kept) co_return *kept;
  co_return failed(FetchFailure::network);
}

}  // namespace

std::optional<QNetworkProxy> updateProxyOf(const QString& text) {
  // NoProxy is explicit, so a proxy set for the whole application is not used either.
  if (text == QLatin1String("DIRECT")) return QNetworkProxy(QNetworkProxy::NoProxy);
  const QString prefix = QStringLiteral("PROXY 127.0.0.1:");
  if (!text.startsWith(prefix)) return std::nullopt;
  bool ok = false;
  const int port = text.mid(prefix.size()).toInt(&ok);
  // The range check keeps the cast below from wrapping: 65536 would become port 0.
  if (!ok || port <= 0 || port > 65535) return std::nullopt;
  return QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
}

UpdateSourceSettings UpdateSourceSettings::builtIn() {
  UpdateSourceSettings s;
  s.productSite = QUrl(setting("VEXO_UPDATE_SITE", VEXO_UPDATE_SITE), QUrl::StrictMode);
  s.releaseProject = QUrl(setting("VEXO_UPDATE_PROJECT", VEXO_UPDATE_PROJECT), QUrl::StrictMode);
  // "A.example, b.example," gives a.example and b.example; the empty part after the last comma is
  // dropped.
  for (const QString& h : setting("VEXO_UPDATE_RELEASE_HOSTS", VEXO_UPDATE_RELEASE_HOSTS).split(QLatin1Char(',')))
    if (const QString t = h.trimmed().toLower(); !t.isEmpty()) s.releaseHosts.insert(t);
  return s;
}

std::vector<UpdateSource> updateSources(const UpdateSourceSettings& settings) {
  const QUrl& site = settings.productSite;
  const QUrl& project = settings.releaseProject;
  UpdateSource product;
  // This source gets no redirect hosts, and followRedirect refuses everything for an empty set, so
  // a redirect from the product site counts as a network failure.
  product.manifestLink = under(site, QStringLiteral("/update/v1.json"));
  product.productSite = true;
  product.instructionsPage = perLanguage(under(site, QStringLiteral("/"), QStringLiteral("update")),
                                         under(site, QStringLiteral("/ru/"), QStringLiteral("update")));
  product.changelogPage = perLanguage(under(site, QStringLiteral("/changelog/")),
                                      under(site, QStringLiteral("/ru/changelog/")));

  UpdateSource release;
  release.manifestLink = under(project, QStringLiteral("/releases/latest/download/v1.json"));
  const QUrl latest = under(project, QStringLiteral("/releases/latest"));
  // The release pages have no language variants, so both keys lead to the same link.
  release.instructionsPage = perLanguage(latest, latest);
  const QUrl all = under(project, QStringLiteral("/releases"));
  release.changelogPage = perLanguage(all, all);
  for (const QString& h : settings.releaseHosts) release.allowedRedirectHosts.insert(h.toLower());
  return {product, release};
}

// These two rely on the order updateSources returns; at() throws on a shorter list.
const UpdateSource& productSiteSource(const std::vector<UpdateSource>& sources) { return sources.at(0); }
const UpdateSource& releasePageSource(const std::vector<UpdateSource>& sources) { return sources.at(1); }

const char* fetchFailureName(FetchFailure f) { return common::enumName(f).data(); }

UpdateManifestClient::UpdateManifestClient(std::vector<UpdateSource> sources, ProxyPortCallback port, QString userAgent)
    : sources_(std::move(sources)), port_(std::move(port)), userAgent_(std::move(userAgent)) {}

bridge::Future<ManifestFetchResult> UpdateManifestClient::fetch() const {
  // The members are copied into the coroutine, so a running fetch does not depend on this client
  // staying alive.
  return fetchAll(sources_, port_, userAgent_);
}

bridge::Future<ManifestFetchResult> UpdateManifestClient::fetchFrom(const UpdateSource& source) const {
  return fetchFromSource(source, port_, userAgent_);
}

bridge::Future<ManifestFetchResult> UpdateManifestClient::get(const UpdateSource& source, const QString& proxy) const {
  return getFrom(source, proxy, userAgent_);
}

std::optional<QUrl> followRedirect(const QUrl& current, const std::optional<QString>& location,
                                   const QSet<QString>& allowedHosts) {
  if (!location || location->isEmpty() || allowedHosts.isEmpty()) return std::nullopt;
  const QUrl relative(*location, QUrl::StrictMode);
  if (!relative.isValid()) return std::nullopt;
  // A relative location such as "/a/b" takes the current scheme and host, and that host must still
  // be in the allowed set.
  const QUrl target = current.resolved(relative);
  const QString scheme = target.scheme().toLower();
  if (!target.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) return std::nullopt;
  // A link that started on https may not drop to http; one that started on http may go to either.
  if (current.scheme().toLower() == QLatin1String("https") && scheme != QLatin1String("https")) return std::nullopt;
  const QString host = target.host().toLower();
  if (host.isEmpty() || !allowedHosts.contains(host)) return std::nullopt;
  return target;
}

QSet<QString> allowedDownloadHosts(const std::vector<UpdateSource>& sources, const QUrl& link) {
  QSet<QString> hosts;
  const QString host = link.host().toLower();
  if (host.isEmpty()) return hosts;
  for (const auto& s : sources)
    if (s.manifestLink.host().toLower() == host) hosts.unite(s.allowedRedirectHosts);
  return hosts;
}

std::optional<QUrl> mirrorLink(const UpdateSourceSettings& settings, const UpdateBuild& build) {
  const QString siteHost = settings.productSite.host().toLower();
  if (siteHost.isEmpty() || build.url.host().toLower() != siteHost) return std::nullopt;
  // Split while still encoded, so that an escaped "/" stays inside its
  // segment.
  QStringList segments = build.url.path(QUrl::FullyEncoded).split(QLatin1Char('/'));
  if (!segments.isEmpty() && segments.front().isEmpty()) segments.removeFirst();
  // A path ending in "/" has no file name to look for.
  if (segments.isEmpty() || segments.back().isEmpty()) return std::nullopt;
  // Decoded here and encoded again below, so that the name ends up escaped exactly once and an
  // escaped "/" stays within one segment.
  const QByteArray fileName = QUrl::fromPercentEncoding(segments.back().toUtf8()).toUtf8();
  const QString tail = QStringLiteral("/releases/download/") +
                       QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("v") + build.version)) +
                       QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(fileName)));
  QUrl link = under(settings.releaseProject, tail);
  if (link.isEmpty()) return std::nullopt;
  return link;
}

}  // namespace vexo::app::settings
