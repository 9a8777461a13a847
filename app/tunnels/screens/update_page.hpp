#pragma once
// The page of "/update": the running version, what a just-installed version
// brought, and the release on offer with its notes and the update panel.
// What the page shows is decided by pure functions over the controller's
// view (`UpdateView`); the widget takes its models from the provider scope.

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/settings/update/update_controller.hpp"
#include "app/tunnels/screens/update_view.hpp"
#include "app/tunnels/screens/update_panel.hpp"

class QLabel;

namespace vexo::app::shell {
class Router;
}

namespace vexo::app::tunnels {

// "ru" for a Russian UI, else "en".
QString notesLanguage(const QString& localeName);
// The item's notes in `language`, else in the other one, else empty.
ReleaseNotes notesIn(const ReleaseNotesItem& item, const QString& language);
// The release's date: its notes item's time (its own notes, then the
// document), else its build time in local time.
QDate releaseDateOf(const AvailableRelease& release, const std::vector<ReleaseNotesItem>& document);
// A date as year, short month and day in the UI language.
QString releaseDateText(const QDate& date, const QString& localeName);
// A section label in capitals; Turkish and Azerbaijani dot the capital I.
QString sectionLabelText(const QString& text, const QString& localeName);

struct NotesBoxPlan {
  QString heading;  // "<version> · <date>" when the release has several items
  QStringList added;
  QStringList fixed;
  bool operator==(const NotesBoxPlan&) const = default;
};
std::vector<NotesBoxPlan> releaseNotesBoxes(const AvailableRelease& release,
                                            const std::vector<ReleaseNotesItem>& document, const QString& localeName);
// Every critical reason of the release's items, when it is critical.
QStringList criticalReasons(const AvailableRelease& release, const QString& language);

struct UpdatePageSections {
  std::optional<QString> justUpdatedVersion;
  bool releaseCard = false;
  bool latestVersionLine = false;
  bool operator==(const UpdatePageSections&) const = default;
};
// `snapshot` is none without a controller.
UpdatePageSections updatePageSections(const UpdateView* snapshot);

struct UpdatePageHooks {
  // Opens an address outside the app; false when it could not. Empty:
  // `shell::openExternalLink` (http and https only).
  std::function<bool(const QString&)> openLink;
  // Pops the page, else goes to "/"; the router's when empty.
  std::function<void()> close;
};

// The just-updated notice's action: opens "/update", waits until the page
// is closed, then dismisses the install outcome (when the controller is
// still there).
bridge::Future<void> openUpdatePageFromNotice(shell::Router& router, QPointer<settings::UpdateController> controller);

// What the page reads of the other models for its update panel: the
// tunnel to reconnect after the update and whether the kill switch is on.
struct UpdatePageReadout {
  std::optional<ReconnectTunnel> tunnel;
  bool killSwitchOn = false;
  bool operator==(const UpdatePageReadout&) const = default;
};

class UpdatePage final : public QWidget {
  Q_OBJECT
 public:
  explicit UpdatePage(UpdatePageHooks hooks = {}, QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void scheduleRebuild();
  void rebuild();
  UpdatePageReadout readout() const;
  void openAddress(const QString& address);
  void close();
  void remindLater();

  UpdatePageHooks hooks_;
  QPointer<settings::UpdateController> controller_;
  bool bound_ = false;
  bool rebuildQueued_ = false;
  UpdatePageReadout shownReadout_;
  QLabel* title_ = nullptr;
  QWidget* column_ = nullptr;
};

}  // namespace vexo::app::tunnels
