/*
 * Flattens the update controller's state into the plain view that the update page and panel draw
 * from. `updateViewOf` reads the controller once and copies what it finds, so the view doesn't
 * follow later changes and has to be taken again after them. What the controller leaves unset
 * keeps the view's default. Small helpers translate its release, phase and failure types.
 */
#include "app/tunnels/screens/update_view.hpp"

#include <QTime>

#include "app/settings/update/update_controller.hpp"

namespace vexo::app::tunnels {

namespace {

ReleaseNotesItem itemOf(const settings::UpdateRelease& release) {
  ReleaseNotesItem item;
  item.version = release.version;
  // A release has a day but no time. Noon UTC keeps that day in local time from UTC-12 to UTC+11;
  // midnight would slip to the day before west of Greenwich.
  if (release.date.isValid()) item.released = QDateTime(release.date, QTime(12, 0), Qt::UTC);
  // All three lists have the same type, so a swapped order here would still compile.
  for (const auto& [language, notes] : release.notes)
    item.byLanguage[language] = ReleaseNotes{notes.critical, notes.added, notes.fixed};
  return item;
}

UpdatePhase phaseOf(settings::DownloadPhase phase) {
  using P = settings::DownloadPhase;
  switch (phase) {
    case P::downloading:
      return UpdatePhase::downloading;
    case P::waiting:
      return UpdatePhase::waitingForNetwork;
    case P::verifying:
      return UpdatePhase::verifying;
    case P::ready:
      return UpdatePhase::ready;
    case P::installing:
      return UpdatePhase::installing;
    case P::failed:
      return UpdatePhase::failed;
    case P::none:
      break;
  }
  return UpdatePhase::idle;
}

UpdateFailureKind failureOf(const std::optional<settings::DownloadFailure>& failure) {
  using F = settings::DownloadFailure;
  // No failure and a cancelled download both end as `other`, for which the panel shows its idle
  // layout even in the failed phase.
  if (!failure) return UpdateFailureKind::other;
  switch (*failure) {
    case F::damaged:
      return UpdateFailureKind::damaged;
    case F::diskFull:
      return UpdateFailureKind::diskFull;
    case F::signature:
      return UpdateFailureKind::signature;
    case F::server:
      return UpdateFailureKind::server;
    case F::network:
      return UpdateFailureKind::network;
    case F::cancelled:
      break;
  }
  return UpdateFailureKind::other;
}

}  // namespace

UpdateView updateViewOf(const settings::UpdateController& c) {
  UpdateView v;
  if (const auto& offer = c.offer()) {
    AvailableRelease r;
    r.version = offer->build.version;
    r.build = offer->build.build;
    r.sizeBytes = offer->build.sizeBytes;
    r.buildTime = offer->build.builtAt;
    for (const auto& release : offer->releases) r.notes.push_back(itemOf(release));
    r.critical = offer->critical;
    r.sameVersion = offer->sameVersionRebuild;
    r.earlierChanges = offer->notesIncomplete;
    v.release = std::move(r);
  }
  if (c.installedVersion()) v.runningVersion = c.installedVersion()->version;
  if (c.manifest())
    for (const auto& release : c.manifest()->releases) v.notesDocument.push_back(itemOf(release));
  for (const QString& language : {QStringLiteral("en"), QStringLiteral("ru")}) {
    const QUrl link = c.releaseNotesLink(language);
    if (!link.isEmpty()) v.notesAddresses[language] = link.toString();
  }
  if (c.outcome() == settings::ResumeOutcome::updated) v.resume = UpdateResumeState::updated;
  v.phase = phaseOf(c.phase());
  if (c.progress()) {
    v.receivedBytes = c.progress()->received;
    v.expectedBytes = c.progress()->total;
  }
  // Without an install failure the state stays at its default `other`, which therefore means that
  // nothing went wrong; `notStarted` stands for any failure but the missing permission.
  if (c.installFailure())
    v.installState = *c.installFailure() == settings::InstallFailure::permissionNeeded
                         ? UpdateInstallState::permissionNeeded
                         : UpdateInstallState::notStarted;
  v.failure = failureOf(c.downloadFailure());
  v.canUpdateItself = c.canInstallItself();
  return v;
}

QString releaseNotesAddress(const UpdateView& view, const QString& language) {
  // Any language but "ru" falls back to English, so "de" gets the "en" page.
  const QString lang = language == QLatin1String("ru") ? QStringLiteral("ru") : QStringLiteral("en");
  const auto it = view.notesAddresses.find(lang);
  return it != view.notesAddresses.end() ? it->second : QString();
}

}  // namespace vexo::app::tunnels
