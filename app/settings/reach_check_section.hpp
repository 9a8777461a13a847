#pragma once
// The reach-check block of the network settings: the download check's
// switch and the two target lists (the user's own, or the country's
// defaults), each opening its editor sheet.
//
//   layout->addWidget(new ReachCheckSection(parent));
//
// Keys: "reach-probe-download" (the switch), "reach-probe-global" and
// "reach-probe-domestic" (the rows), "<row key>-subtitle".
#include <QFrame>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "app/shell/model_support.hpp"

namespace vexo::app::shell {
class AppStateModel;
}
namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::settings {

// "—" for none or any length but 2; the flag, a blank and the code for two
// capital letters A–Z; any other two characters as they are.
QString countryLabel(const std::optional<std::string>& country);

// The own list joined by ", "; without one, "Defaults for <country>", a
// line break and the defaults joined by ", " (or "—").
QString reachTargetsSubtitle(const texts::AppLocalizations& t, const std::vector<std::string>& own,
                             const std::vector<std::string>& defaults, const std::optional<std::string>& country);

// A tappable row: the title, the subtitle in the muted colour, a chevron.
class ReachTargetsRow final : public QFrame {
  Q_OBJECT
 public:
  ReachTargetsRow(const QString& key, const QString& title, const QString& subtitle, QWidget* parent = nullptr);

 signals:
  void tapped();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

class ReachCheckSection final : public QWidget {
  Q_OBJECT
 public:
  explicit ReachCheckSection(QWidget* parent, shell::LogSink log = shell::defaultLogSink());

  // The switch's user change: stores the same lists and country with the
  // download check off when `on` is false.
  void setDownloadCheck(bool on);
  void rebuildNow();
  // The rebuild on the next loop turn (once, however often asked).
  void scheduleRebuild();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  QPointer<shell::AppStateModel> state_;
  shell::LogSink log_;
  QWidget* body_ = nullptr;
  bool rebuildQueued_ = false;
};

}  // namespace vexo::app::settings
