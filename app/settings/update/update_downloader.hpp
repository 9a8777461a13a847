#pragma once
// Fetches an offered build's installer into the update folder so that it
// survives cancels, network loss and restarts: a ".part" file with a
// ".part.json" description beside it, ranged requests to resume, a second
// link for builds on the product site, the tunnel's local proxy as a
// fallback, growing waits between passes, and the size and SHA-256 check.

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/common/enums.hpp"
#include "app/settings/update/update_manifest.hpp"
#include "app/settings/update/update_sources.hpp"

namespace vexo::app::settings {

struct DownloadProgress {
  std::int64_t received = 0;  // bytes in the partial file
  std::int64_t total = 0;     // the build's size_bytes
  bool operator==(const DownloadProgress&) const = default;
};

using common::DownloadFailure;
const char* downloadFailureName(DownloadFailure f);

struct DownloadDone {
  std::filesystem::path installer;
};
using DownloadResult = std::variant<DownloadDone, DownloadFailure>;

// Free bytes on the folder's drive, none when unknown.
using FreeSpaceProbe = std::function<bridge::Future<std::optional<std::int64_t>>(const std::filesystem::path&)>;

struct UpdateDownloaderOptions {
  std::filesystem::path folder;
  QString userAgent = kUpdateUserAgent;
  ProxyPortCallback port;
  std::vector<UpdateSource> sources;                                      // for the allowed redirect hosts
  UpdateSourceSettings sourceSettings = UpdateSourceSettings::builtIn();  // for the mirror link
  FreeSpaceProbe freeSpace;                                               // default: diagnostics::freeSpaceBytes
  std::shared_ptr<common::Clock> clock;  // the back-off waits; default: the system clock
};

// A 206 answer's "content-range" for a request from byte `have`: accepted
// only as "bytes <have>-<last>/<total or *>" (refused when missing).
bool contentRangeAccepted(const std::optional<QByteArray>& contentRange, std::int64_t have);

// Where a download's redirect (status 300 to 399) leads: none after
// kDownloadRedirectLimit followed redirects, with more than one "location"
// value, or when followRedirect refuses the target.
inline constexpr int kDownloadRedirectLimit = 5;
std::optional<QUrl> downloadRedirectTarget(const QUrl& current, const QList<QByteArray>& locations,
                                           const QSet<QString>& allowedHosts, int followed);

// The installer's file name for a build: its link's last path segment,
// decoded, with characters Windows refuses replaced; "update" when nothing
// but dots and white space is left; a reserved device name ("con.exe",
// "LPT1") behind a "_".
QString installerFileName(const UpdateBuild& build);

class UpdateDownloader {
 public:
  explicit UpdateDownloader(UpdateDownloaderOptions options);
  ~UpdateDownloader();

  // Fails with bridge::StateError "A download is already running" when one
  // runs. File-system errors end as diskFull (no space) or damaged.
  bridge::Future<DownloadResult> download(const UpdateBuild& build, std::function<void(DownloadProgress)> onProgress,
                                          std::function<void(bool)> onWaiting);
  void cancel();

  std::filesystem::path installerPath(const UpdateBuild& build) const;
  std::filesystem::path partialPath(const UpdateBuild& build) const;
  std::filesystem::path descriptionPath(const UpdateBuild& build) const;
  const std::filesystem::path& folder() const;

  std::optional<std::filesystem::path> completeInstaller(const UpdateBuild& build) const;
  bool sidecarMatches(const UpdateBuild& build) const;
  // Streamed; throws std::filesystem::filesystem_error when unreadable.
  static QString fileSha256(const std::filesystem::path& file);
  // Every plain file but "install.log" and, given a build, its three files.
  void deleteFilesExcept(const std::optional<UpdateBuild>& build) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vexo::app::settings
