#pragma once
// The update flow's model as the screens read it: the release on offer, the
// phase of its download and install, and the actions a screen may start.
// The downloader and installer behind it plug in through `UpdateActions`;
// until then start-up leaves the actions empty and the model idle.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"

#include "app/common/values.hpp"

namespace vexo::app::shell {

enum class UpdatePhase { idle, downloading, waitingForNetwork, verifying, ready, installing, failed };
enum class UpdateInstallState { notStarted, permissionNeeded, other };
enum class UpdateFailureKind { damaged, diskFull, signature, server, network, other };
enum class UpdateResumeState { none, updated };
enum class UpdateNoticeKind { none, available, critical };

// One version's notes in one language.
struct ReleaseNotes {
  QStringList critical;
  QStringList added;
  QStringList fixed;
};

struct ReleaseNotesItem {
  QString version;
  std::optional<QDateTime> released;
  std::map<QString, ReleaseNotes> byLanguage;  // "ru", "en"
};

struct AvailableRelease {
  QString version;
  // The offered build's id: a new build of the same version is another
  // offer, so a snooze is kept per build, not per version text.
  QString build;
  std::int64_t sizeBytes = 0;
  QDateTime buildTime;
  std::vector<ReleaseNotesItem> notes;
  bool critical = false;
  bool sameVersion = false;
  bool earlierChanges = false;
};

struct UpdateSnapshot {
  std::optional<AvailableRelease> release;
  std::optional<QString> runningVersion;
  std::vector<ReleaseNotesItem> notesDocument;
  std::map<QString, QString> notesAddresses;  // language code → address
  UpdateResumeState resume = UpdateResumeState::none;
  UpdatePhase phase = UpdatePhase::idle;
  std::int64_t receivedBytes = 0;
  std::int64_t expectedBytes = 0;  // 0: not known yet
  UpdateInstallState installState = UpdateInstallState::other;
  UpdateFailureKind failure = UpdateFailureKind::other;
  bool canUpdateItself = false;
  // What the home screen's compact notice tells; none hides it.
  UpdateNoticeKind notice = UpdateNoticeKind::none;
};

struct UpdateActions {
  std::function<void()> cancelDownload;
  std::function<void(std::optional<std::string> reconnectTunnelId)> install;
  // Settles once the user is back from the permission's setting.
  std::function<bridge::Future<void>()> requestPermission;
  std::function<void()> startAgain;
  std::function<void(const common::UpdatePrefs&)> writeState;
};

class UpdateController final : public QObject {
  Q_OBJECT
 public:
  explicit UpdateController(UpdateActions actions = {}, QObject* parent = nullptr);

  const UpdateSnapshot& snapshot() const { return snapshot_; }
  // Replaces what the model holds and notifies.
  void setSnapshot(UpdateSnapshot s);

  const common::UpdatePrefs& prefs() const { return prefs_; }
  // Stores the preferences through the writer, when one is given.
  void writeState(common::UpdatePrefs prefs);

  void cancelDownload();
  // Acts only in the ready phase with a release it can install by itself.
  void install(std::optional<std::string> reconnectTunnelId);
  // Settles once the user is back from the setting (at once without one).
  bridge::Future<void> requestPermission();
  void startAgain();
  // The user has looked at the update: the notice stays away for it.
  // Notifies only when a notice was shown.
  void dismissNotice();

 signals:
  void changed();

 private:
  UpdateActions actions_;
  UpdateSnapshot snapshot_;
  common::UpdatePrefs prefs_;
};

// The release-notes pages per language for a controller that names none: a
// setting of the installation, empty unless set (then the link opens nothing).
void setBuiltInReleaseNotesAddresses(std::map<QString, QString> addresses);
QString builtInReleaseNotesAddress(const QString& language);
// The controller's address for "ru" or "en", else the built-in one.
QString releaseNotesAddress(const UpdateSnapshot& s, const QString& language);
// What a snooze of `release` is kept under: its build id, or its version
// text while the release names no build.
std::string snoozeKeyOf(const AvailableRelease& release);

}  // namespace vexo::app::shell
