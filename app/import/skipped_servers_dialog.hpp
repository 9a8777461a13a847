#pragma once
// The list of a subscription's servers the last import left out ("Not
// loaded: N"): its name and each skipped entry with the reason in words, a
// router dialog entry closed with Close; a long list scrolls between the
// title and the button.
#include <QString>
#include <QWidget>

#include <vector>

#include "app/bridge/future.hpp"
#include "app/import/subscription.hpp"

namespace vexo::app::imports {

// The words for why a server was left out, chosen by its code; the detail
// is the argument where the text has one (empty when absent).
QString refusalReasonText(const texts::AppLocalizations& l, const SkippedServer& server);

class SkippedServersDialog : public QWidget {
  Q_OBJECT

 public:
  SkippedServersDialog(const texts::AppLocalizations& l, const QString& name, const std::vector<SkippedServer>& skipped,
                       QWidget* parent = nullptr);

 signals:
  void closed();
};

// Shown above `item`'s router; settles once it is closed (at once without a
// router).
bridge::Future<void> showSkippedServersDialog(QWidget* item, QString name, std::vector<SkippedServer> skipped);

}  // namespace vexo::app::imports
