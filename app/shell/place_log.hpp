#pragma once
// Where the controls of a widget are on screen, for the UI log: each
// registered control's centre in its window as "<tag>: <key> at <x>,<y>",
// logged once per loop turn after it moved, was resized or shown, and only
// when its place changed, stayed the same for two turns and it can be seen;
// only while the test log is on (`uiTestLog`). The end-to-end tests click
// these places.
//
//   PlaceLog places(QStringLiteral("proxy groups card"), this);
//   places.add(QStringLiteral("Test all"), button);
//
// Keys are names (of groups, servers, subscriptions), never addresses.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <map>
#include <utility>
#include <vector>

namespace vexo::app::shell {

class PlaceLog final : public QObject {
 public:
  // Lives as long as `owner`; the owner's own moves count too (it carries
  // the controls), as do those of the widgets it sits in.
  PlaceLog(QString tag, QWidget* owner);

  void add(const QString& key, QWidget* control);
  // Forgets the controls and what was logged: new controls' places are news.
  void clear();
  void schedule();
  // Logs every changed place now.
  void logNow();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void watchAncestors();

  QString tag_;
  QPointer<QWidget> owner_;
  std::vector<std::pair<QString, QPointer<QWidget>>> controls_;
  std::map<QString, QString> logged_;
  std::map<QString, QString> seen_;  // the place of the last turn, not logged yet
  std::vector<QPointer<QWidget>> ancestors_;
  bool queued_ = false;
};

}  // namespace vexo::app::shell
