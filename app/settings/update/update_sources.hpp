#pragma once
// Where the update manifest is published (the product site, then the
// code-hosting release) and the client that fetches it, directly or through
// the running tunnel's local proxy port; the redirect rule the manifest
// fetch and the installer download share.

#include <QByteArray>
#include <QNetworkProxy>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/common/enums.hpp"
#include "app/settings/update/update_manifest.hpp"

namespace vexo::app::settings {

struct UpdateSource {
  QUrl manifestLink;
  bool productSite = false;
  std::map<QString, QUrl> instructionsPage;  // "en", "ru"
  std::map<QString, QUrl> changelogPage;     // "en", "ru"
  QSet<QString> allowedRedirectHosts;        // lower case
};

// The product site's and code-hosting project's addresses and the three
// release hosts are settings of the build; tests give their own.
struct UpdateSourceSettings {
  QUrl productSite;     // e.g. https://vexo.example
  QUrl releaseProject;  // e.g. https://code.example/vexo/zavira
  QSet<QString> releaseHosts;
  // The build's settings; the environment variables VEXO_UPDATE_SITE,
  // VEXO_UPDATE_PROJECT and VEXO_UPDATE_RELEASE_HOSTS, when set and not
  // empty, replace them for a run.
  static UpdateSourceSettings builtIn();
};
// The two sources in their fixed order: the product site, then the release
// page. A setting left empty gives a source without a manifest link, which
// fetch skips as a network failure without asking anyone.
std::vector<UpdateSource> updateSources(const UpdateSourceSettings& settings = UpdateSourceSettings::builtIn());
const UpdateSource& productSiteSource(const std::vector<UpdateSource>& sources);
const UpdateSource& releasePageSource(const std::vector<UpdateSource>& sources);

inline constexpr const char* kUpdateUserAgent = "VexoZavira/1.0.8.14 (windows-x64)";
inline constexpr qint64 kManifestByteLimit = 262144;

using common::FetchFailure;
const char* fetchFailureName(FetchFailure f);

struct ManifestFetched {
  std::string text;
  UpdateSource source;
};
using ManifestFetchResult = std::variant<ManifestFetched, FetchFailure>;

// True when the text is a JSON object with the key "schema" (what a
// manifest at least is); false for a text that is no JSON. The client takes
// a source's answer only when it looks so.
bool looksLikeManifest(const std::string& text);

// The proxy choice of a proxy text: "DIRECT" (no proxy at all) or
// "PROXY 127.0.0.1:<port>" (the tunnel's local HTTP proxy); none for any
// other text.
std::optional<QNetworkProxy> updateProxyOf(const QString& proxyText);

// The running tunnel's local proxy port, none without one.
using ProxyPortCallback = std::function<std::optional<int>()>;

class UpdateManifestClient {
 public:
  explicit UpdateManifestClient(std::vector<UpdateSource> sources, ProxyPortCallback port = {},
                                QString userAgent = kUpdateUserAgent);
  // Never fails: every problem is a FetchFailure.
  bridge::Future<ManifestFetchResult> fetch() const;
  bridge::Future<ManifestFetchResult> fetchFrom(const UpdateSource& source) const;
  // `proxy`: "DIRECT" or "PROXY 127.0.0.1:<port>".
  bridge::Future<ManifestFetchResult> get(const UpdateSource& source, const QString& proxy) const;
  const std::vector<UpdateSource>& sources() const { return sources_; }

 private:
  std::vector<UpdateSource> sources_;
  ProxyPortCallback port_;
  QString userAgent_;
};

// The next link of a redirect, none when it must not be followed.
std::optional<QUrl> followRedirect(const QUrl& current, const std::optional<QString>& location,
                                   const QSet<QString>& allowedHosts);
QSet<QString> allowedDownloadHosts(const std::vector<UpdateSource>& sources, const QUrl& link);
std::optional<QUrl> mirrorLink(const UpdateSourceSettings& settings, const UpdateBuild& build);

}  // namespace vexo::app::settings
