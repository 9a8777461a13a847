#pragma once
// What the update page and its panel show, read off the `UpdateController`
// in one go: the release on offer with its notes, the running version, and
// the phase of the download and install. The page's layout decisions are
// pure functions over this view, so they are tested without a controller.

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace vexo::app::settings {
class UpdateController;
}

namespace vexo::app::tunnels {

enum class UpdatePhase { idle, downloading, waitingForNetwork, verifying, ready, installing, failed };
enum class UpdateInstallState { notStarted, permissionNeeded, other };
enum class UpdateFailureKind { damaged, diskFull, signature, server, network, other };
enum class UpdateResumeState { none, updated };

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
  QString build;
  std::int64_t sizeBytes = 0;
  QDateTime buildTime;
  std::vector<ReleaseNotesItem> notes;
  bool critical = false;
  bool sameVersion = false;
  bool earlierChanges = false;
};

struct UpdateView {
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
};

UpdateView updateViewOf(const settings::UpdateController& controller);

// The release-notes page for "ru" or "en" (empty: none known).
QString releaseNotesAddress(const UpdateView& view, const QString& language);

}  // namespace vexo::app::tunnels
