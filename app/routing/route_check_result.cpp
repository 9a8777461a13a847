#include "app/routing/route_check_result.hpp"

#include <algorithm>
#include <map>

#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>

#include "app/common/display_texts.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/route_action_colors.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/tunnel_detail_texts.hpp"
#include "app/tunnels/control/routing_hooks.hpp"

namespace vexo::app::routing {

namespace route_check_result_detail {

QString reasonLine(const texts::AppLocalizations& l, common::CheckReason reason, const QString& names) {
  using common::CheckReason;
  switch (reason) {
    case CheckReason::ipRuleForDomain:
      return texts::ipRulesCheck(l, names);
    case CheckReason::mrsList:
      return texts::listsMrsFormat(l, names);
    case CheckReason::notDownloaded:
      return texts::notDownloadedYetAlt(l, names);
    case CheckReason::processRule:
      return texts::processRulesWhich(l, names);
    case CheckReason::portNotGiven:
      return texts::portRulesAdd(l, names);
    case CheckReason::connectionRule:
      return texts::listsLinesAbout(l, names);
    case CheckReason::unreadableData:
      return texts::rulesWhoseData(l, names);
    case CheckReason::decidedAfterLookup:
      return texts::decidedAddressLooked(l);
    case CheckReason::other:
      break;
  }
  return texts::rulesCheckCould(l, names);
}

QLabel* resultLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

QString actionIcon(common::RuleActionUi action) {
  switch (action) {
    case common::RuleActionUi::block:
      return QStringLiteral("⊘");
    case common::RuleActionUi::direct:
      return QStringLiteral("⇥");
    case common::RuleActionUi::proxy:
      break;
  }
  return QStringLiteral("⇄");
}

}  // namespace route_check_result_detail

QString ruleLabelText(const texts::AppLocalizations& l, const std::vector<std::string>& labels, std::int64_t index) {
  QString text = index >= 0 && static_cast<std::uint64_t>(index) < labels.size()
                     ? QString::fromStdString(labels[static_cast<std::size_t>(index)])
                     : QStringLiteral("#") + QString::number(index + 1);
  text = text.trimmed();
  if (text.contains(QStringLiteral("://")))
    return texts::listFrom(l, QString::fromStdString(tunnels::displayHost(text.toStdString())));
  return text;
}

QString routeCheckHeadline(const texts::AppLocalizations& l, const common::RouteCheckAnswer& answer,
                           const std::vector<std::string>& labels) {
  using common::RuleActionUi;
  if (answer.aiViaComss) return texts::directViaComss(l, texts::aiServicesViaComss(l));
  if (!answer.ruleIndex)
    return texts::everythingElse(l,
                                 answer.action == RuleActionUi::direct ? texts::direct(l) : texts::throughTheProxy(l));
  const QString label = ruleLabelText(l, labels, *answer.ruleIndex);
  switch (answer.action) {
    case RuleActionUi::block:
      return texts::blockedRule(l, label);
    case RuleActionUi::direct:
      return texts::directRule(l, label);
    case RuleActionUi::proxy:
      break;
  }
  return texts::throughTheProxyRule(l, label);
}

QStringList uncheckedRuleLines(const texts::AppLocalizations& l, const common::RouteCheckAnswer& answer,
                               const std::vector<std::string>& labels) {
  std::vector<common::CheckReason> order;
  std::map<common::CheckReason, QStringList> names;
  for (const common::RouteCheckStep& step : answer.steps) {
    if (!names.contains(step.reason)) order.push_back(step.reason);
    names[step.reason].push_back(ruleLabelText(l, labels, step.index));
  }
  QStringList lines;
  for (common::CheckReason reason : order) {
    const QStringList& group = names[reason];
    QString text = group.mid(0, 2).join(QStringLiteral(", "));
    if (group.size() > 2) text += u' ' + texts::andMore(l, group.size() - 2);
    lines.push_back(route_check_result_detail::reasonLine(l, reason, text));
  }
  return lines;
}

QString routeCheckMessage(const texts::AppLocalizations& l, const RouteCheckModel::Result& result) {
  if (const auto* invalid = std::get_if<RouteCheckModel::Invalid>(&result)) {
    switch (invalid->reason) {
      case common::CheckInputError::empty:
        return texts::enterDomainIP(l);
      case common::CheckInputError::badPort:
        return texts::portNumber(l);
      case common::CheckInputError::notAnAddress:
        break;
    }
    return texts::notDomainIP(l);
  }
  if (const auto* failed = std::get_if<RouteCheckModel::Failed>(&result))
    return texts::couldNotCheckAlt(l, common::userErrorText(l, failed->error));
  return {};
}

RouteCheckResult::RouteCheckResult(const RouteCheckModel::Result& result, std::vector<std::string> ruleLabels,
                                   QWidget* parent)
    : QFrame(parent) {
  namespace d = route_check_result_detail;
  setObjectName(QStringLiteral("route-check-result"));
  const QWidget* context = parent != nullptr ? parent : this;
  const texts::AppLocalizations& l = shell::localizedTexts(context);
  const shell::AppColors& colors = shell::themeOf(context).colors;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);

  const auto* explained = std::get_if<RouteCheckModel::Explained>(&result);
  if (explained == nullptr) {
    message_ = d::resultLabel(routeCheckMessage(l, result), this);
    message_->setObjectName(QStringLiteral("route-check-message"));
    message_->setStyleSheet(QStringLiteral("color: %1;").arg(colors.status.danger.name(QColor::HexArgb)));
    column->addWidget(message_);
    return;
  }
  verdict_ = true;
  const common::RouteCheckAnswer& answer = explained->answer;
  const shell::RouteActionColors pair = shell::routeActionColors(colors, answer.action);
  QColor outline = pair.main;
  outline.setAlphaF(0.6F);
  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("route-check-verdict"));
  card->setStyleSheet(
      QStringLiteral("#route-check-verdict { background: %1; border: 1px solid %2; border-radius: 10px; }")
          .arg(pair.tint.name(QColor::HexArgb), outline.name(QColor::HexArgb)));
  column->addWidget(card);
  auto* grid = new QGridLayout(card);
  grid->setContentsMargins(12, 10, 12, 10);
  grid->setHorizontalSpacing(10);
  grid->setColumnStretch(1, 1);
  auto* icon = d::resultLabel(d::actionIcon(answer.action), card);
  icon->setStyleSheet(QStringLiteral("color: %1;").arg(pair.main.name(QColor::HexArgb)));
  grid->addWidget(icon, 0, 0, Qt::AlignTop);
  headline_ = d::resultLabel(routeCheckHeadline(l, answer, ruleLabels), card);
  headline_->setObjectName(QStringLiteral("route-check-headline"));
  QFont strong = headline_->font();
  strong.setWeight(QFont::DemiBold);
  headline_->setFont(strong);
  grid->addWidget(headline_, 0, 1);

  const QStringList lines = uncheckedRuleLines(l, answer, ruleLabels);
  if (lines.isEmpty()) return;
  auto* scroll = new QScrollArea(card);
  scroll->setObjectName(QStringLiteral("route-check-unchecked"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  scroll->viewport()->setAutoFillBackground(false);
  auto* inner = new QWidget(scroll);
  inner->setAutoFillBackground(false);
  auto* list = new QVBoxLayout(inner);
  list->setContentsMargins(0, 4, 0, 0);
  list->setSpacing(2);
  QStringList all{texts::unlessEarlierRule(l)};
  all += lines;
  for (const QString& line : all) {
    QLabel* label = d::resultLabel(line, inner);
    QFont small = label->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    label->setFont(small);
    lines_.push_back(label);
    list->addWidget(label);
  }
  scroll->setWidget(inner);
  const QScreen* screen = card->screen();
  const int cap = uncheckedLinesMaxHeight(screen != nullptr ? screen->availableGeometry().height() : 0);
  scroll->setMaximumHeight(std::min(cap, inner->sizeHint().height() + 2));
  grid->addWidget(scroll, 1, 1);
}

QString RouteCheckResult::messageText() const { return message_ != nullptr ? message_->text() : QString(); }
QString RouteCheckResult::headlineText() const { return headline_ != nullptr ? headline_->text() : QString(); }

QStringList RouteCheckResult::lineTexts() const {
  QStringList out;
  for (const QLabel* line : lines_) out.push_back(line->text());
  return out;
}

}  // namespace vexo::app::routing
