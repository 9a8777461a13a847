#pragma once
// The list of a subscription's servers the last import left out: its name
// and each skipped entry, a router dialog entry closed with Close.
#include <QString>
#include <QWidget>

#include <vector>

#include "app/bridge/future.hpp"
#include "app/import/subscription.hpp"

namespace vexo::app::imports {

class SkippedServersDialog : public QWidget {
  Q_OBJECT

 public:
  SkippedServersDialog(const texts::AppLocalizations& l, const QString& name,
                       const std::vector<SkippedServer>& skipped, QWidget* parent = nullptr);

 signals:
  void closed();
};

// Shown above `item`'s router; settles once it is closed (at once without a
// router).
bridge::Future<void> showSkippedServersDialog(QWidget* item, QString name, std::vector<SkippedServer> skipped);

}  // namespace vexo::app::imports
