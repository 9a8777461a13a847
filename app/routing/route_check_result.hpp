#pragma once
// What the route check shows under its field: a hint for input it cannot
// use, the error of a failed check, or the verdict card naming the rule
// that decides and the rules the check could not evaluate. Rule labels come
// from presets and lists, so they are shown as plain text.
//
//   auto* result = new RouteCheckResult(*model.result(), ruleLabels, parent);

#include <QFrame>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app/common/values.hpp"
#include "app/routing/route_check_model.hpp"
#include "app/texts/app_localizations.hpp"

class QLabel;

namespace vexo::app::routing {

// The label of rule `index`: its label when there is one, else "#" and the
// one-based number; a label holding "://" is a list's address and reads
// "list from <host>".
QString ruleLabelText(const texts::AppLocalizations& l, const std::vector<std::string>& labels, std::int64_t index);

QString routeCheckHeadline(const texts::AppLocalizations& l, const common::RouteCheckAnswer& answer,
                           const std::vector<std::string>& labels);

// One line per reason of the rules that could not be checked, in the order
// the reasons first occur; at most two labels each, then "and N more".
QStringList uncheckedRuleLines(const texts::AppLocalizations& l, const common::RouteCheckAnswer& answer,
                               const std::vector<std::string>& labels);

// The one-line message of a result that is no verdict (empty for one).
QString routeCheckMessage(const texts::AppLocalizations& l, const RouteCheckModel::Result& result);

// The lines' column is at most this high, or a fifth of the screen.
inline constexpr int kUncheckedLinesMinCap = 72;
inline int uncheckedLinesMaxHeight(int screenHeight) { return std::max(kUncheckedLinesMinCap, screenHeight / 5); }

class RouteCheckResult : public QFrame {
  Q_OBJECT

 public:
  RouteCheckResult(const RouteCheckModel::Result& result, std::vector<std::string> ruleLabels,
                   QWidget* parent = nullptr);

  bool isVerdict() const { return verdict_; }
  // The hint or error; empty for a verdict.
  QString messageText() const;
  QString headlineText() const;
  // The intro and the lines under the headline; empty without them.
  QStringList lineTexts() const;

 private:
  bool verdict_ = false;
  QLabel* message_ = nullptr;
  QLabel* headline_ = nullptr;
  std::vector<QLabel*> lines_;
};

}  // namespace vexo::app::routing
