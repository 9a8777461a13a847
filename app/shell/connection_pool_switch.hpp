#pragma once
// The developer dialog's switch of the engine's shared HTTP/2 connection
// pool: shown on while the marker file "connection-pool-off" is absent
// from the folder it was given. It never reports a failure: after every
// toggle it shows whether the marker is there. Until the first look (made
// once the current event is done) it is an empty area 72 px high.

#include <QCheckBox>
#include <QLabel>
#include <QString>
#include <QWidget>

#include "app/bridge/future.hpp"

namespace vexo::app::shell {

class ConnectionPoolSwitch final : public QWidget {
  Q_OBJECT

 public:
  ConnectionPoolSwitch(QString folder, QWidget* textsFrom, QWidget* parent = nullptr);

  // Switched to `poolOn`: writes or deletes the marker, then shows what is
  // on disk. Busy meanwhile.
  bridge::Future<void> toggle(bool poolOn);

  bool poolOff() const { return poolOff_; }
  // The first look has finished.
  bool markerKnown() const { return known_; }
  bool busy() const { return busy_; }
  QCheckBox* control() const { return box_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void show();

  QString folder_;
  QWidget* row_ = nullptr;
  QCheckBox* box_ = nullptr;
  QLabel* caption_ = nullptr;
  QWidget* note_ = nullptr;
  QWidget* placeholder_ = nullptr;
  bool known_ = false;
  bool poolOff_ = false;
  bool busy_ = false;
};

}  // namespace vexo::app::shell
