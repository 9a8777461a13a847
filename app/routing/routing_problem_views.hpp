#pragma once
// The small views of routing issues: the routing problems card's header
// and its lines, and the dot that marks the routing icon while there are
// problems the user has not seen yet. Display texts come from sources and
// the core, so every label here shows them as plain text.
//
//   auto* dot = new RoutingProblemsDot(issues, routingIcon, parent);

#include <QFrame>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <string>

#include "app/bridge/types_settings.hpp"
#include "app/routing/routing_issues_model.hpp"
#include "app/texts/app_localizations.hpp"

class QAbstractButton;
class QLabel;

namespace vexo::app::routing {

// "GeoIP" (geoip and geoipDat), "GeoSite", the catalogue's "List"; none
// without a role.
std::optional<QString> sourceRoleLabel(const texts::AppLocalizations& l, std::optional<bridge::SourceRole> role);

// The sentence of an issue; a failed download whose key is
// `countryDatabaseKey` (the default country database's address) points to
// the settings instead of naming the host.
QString routingProblemText(const texts::AppLocalizations& l, const RoutingIssue& issue,
                           const std::string& countryDatabaseKey);

class RoutingProblemsHeader : public QFrame {
  Q_OBJECT

 public:
  // `button` (may be null) is placed at the end of the row. The texts and
  // the theme come from `textsFrom` when given, else from `parent`.
  RoutingProblemsHeader(int count, QAbstractButton* button, QWidget* parent = nullptr,
                        const QWidget* textsFrom = nullptr);
  // The title as read: "ROUTING PROBLEMS  3".
  QString titleText() const;

 private:
  QLabel* title_ = nullptr;
  QString titlePlain_;
};

class RoutingProblemLine : public QFrame {
  Q_OBJECT

 public:
  RoutingProblemLine(RoutingIssue issue, std::string countryDatabaseKey, QWidget* parent = nullptr,
                     const QWidget* textsFrom = nullptr);
  // The role prefix (empty without one) and the sentence, as shown.
  QString prefixText() const;
  QString sentenceText() const;
  // Null when the issue has no detail.
  QLabel* detailLabel() const { return detail_; }

 private:
  QLabel* prefix_ = nullptr;
  QLabel* sentence_ = nullptr;
  QLabel* detail_ = nullptr;
};

// Holds `child` and lays a small warning dot over its top right corner
// while the model has unacknowledged issues; follows the model once per
// loop turn.
class RoutingProblemsDot : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kDotSize = 8;

  RoutingProblemsDot(std::shared_ptr<RoutingIssuesModel> issues, QWidget* child, QWidget* parent = nullptr);
  // The dot (key "routing-issues-dot"); shown or hidden with the issues.
  QWidget* dot() const { return dot_; }
  bool dotShown() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refresh();
  void placeDot();

  std::shared_ptr<RoutingIssuesModel> issues_;
  QPointer<QWidget> child_;
  QWidget* dot_ = nullptr;
  bool refreshQueued_ = false;
};

}  // namespace vexo::app::routing
