#include "app/common/punycode_labels.hpp"
#include "app/tunnels/screens/connection_rows.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <limits>

#include "app/common/text_styles.hpp"
#include "app/shell/general_settings_actions.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/activity_logs_texts.hpp"
#include "app/texts/settings_texts.hpp"
#include "app/texts/tunnel_detail_texts.hpp"
#include "app/tunnels/screens/traffic_cards.hpp"

namespace vexo::app::tunnels::screens {

namespace connection_rows_detail {

std::string trimmedText(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

std::string lowerAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One "xn--" label in Unicode; none when it is not valid punycode.
QLabel* rowLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);  // hosts and names come from outside
  return label;
}

void styleRowLabel(QLabel* label, const QColor& color, double monoSize, std::optional<int> weight = std::nullopt) {
  QString css = QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb));
  if (weight) css += QStringLiteral(" font-weight: %1;").arg(*weight);
  const common::TextStyle mono = common::monoTextStyle(monoSize);
  if (mono.family) css += QStringLiteral(" font-family: \"%1\";").arg(*mono.family);
  css += QStringLiteral(" font-size: %1px;").arg(monoSize);
  label->setStyleSheet(css);
}

QColor badgeColor(const shell::AppColors& c, RouteKind route, bool corporate) {
  if (corporate) return c.accentPalette.accent;
  switch (route) {
    case RouteKind::block: return c.status.danger;
    case RouteKind::direct: return c.textSecondary;
    case RouteKind::proxy: return c.accentPalette.accent;
  }
  return c.accentPalette.accent;
}

}  // namespace connection_rows_detail

std::string decodePunycodeLabels(const std::string& host) {
  return common::decodePunycodeLabels(QString::fromStdString(host)).toStdString();
}

RuleDescription describeRule(const std::string& ruleType, const std::string& payload,
                             const std::map<std::string, std::string>& sourceNames) {
  namespace crd = connection_rows_detail;
  const std::string t = crd::trimmedText(ruleType);
  const std::string k = crd::lowerAscii(t);
  const std::string p = crd::trimmedText(payload);
  if (k.empty() || k == "match") return {RuleKind::everythingElse, {}};
  if (p.empty()) return {RuleKind::entry, t};
  if (k == "ruleset") {
    const auto it = sourceNames.find(p);
    if (it != sourceNames.end()) return {RuleKind::list, it->second};
    return {RuleKind::entry, p};
  }
  if (k == "geosite") return {RuleKind::entry, "geosite:" + p};
  if (k == "geoip") return {RuleKind::entry, "geoip:" + crd::lowerAscii(p)};
  if (k == "ipcidr" || k == "ipcidr6") return {RuleKind::entry, p};
  if (k == "domainsuffix") return {RuleKind::entry, decodePunycodeLabels(p)};
  if (k == "domain") return {RuleKind::entry, "full:" + decodePunycodeLabels(p)};
  if (k == "domainkeyword") return {RuleKind::entry, "keyword:" + p};
  if (k == "domainregex") return {RuleKind::entry, "regexp:" + p};
  if (k == "process") return {RuleKind::entry, "process:" + p};
  if (k == "port" || k == "dstport") return {RuleKind::entry, "port:" + p};
  return {RuleKind::entry, t + " " + p};
}

QString ruleDescriptionText(const texts::AppLocalizations& l, const RuleDescription& rule) {
  switch (rule.kind) {
    case RuleKind::everythingElse: return texts::everythingElseAlt(l);
    case RuleKind::list: return texts::listFrom(l, QString::fromStdString(rule.text));
    case RuleKind::entry: break;
  }
  return QString::fromStdString(rule.text);
}

QString routeTargetText(const texts::AppLocalizations& l, const std::vector<std::string>& chain,
                        const RouteTargetContext& context) {
  if (chain.empty()) return QStringLiteral("—");
  if (chain.size() == 1) return QString::fromStdString(chain.front());
  std::optional<std::string> g;
  if (chain.size() == 2 && chain.back() == "PROXY" && chain.front().size() > 6 && chain.front().starts_with("PROXY-"))
    g = chain.front().substr(6);
  if (g && context.active) {
    const ActiveEntryFacts& active = *context.active;
    const QString separator = QStringLiteral(" › ");
    if (active.automatic) {
      std::optional<QString> title = context.savedTitle ? context.savedTitle(*g) : std::nullopt;
      if (title) return texts::auto_(l) + separator + *title;
      if (context.memberName) {
        const std::string member = context.memberName(active.id, chain.front());
        if (member.empty()) return texts::auto_(l);
        return texts::auto_(l) + separator + QString::fromStdString(member);
      }
    } else if (active.fromSubscription && active.id == *g) {
      return QStringLiteral("PROXY");
    }
  }
  QStringList names;
  for (const std::string& name : chain) names << QString::fromStdString(name);
  return names.join(QStringLiteral(" → "));
}

std::optional<QString> corporateTargetName(const texts::AppLocalizations& l, const ConnectionRecord& record,
                                           const RouteTargetContext& context) {
  if (record.route == RouteKind::block || record.chains.empty()) return std::nullopt;
  const std::string& last = record.chains.back();
  if (!last.starts_with("corp-")) return std::nullopt;
  if (context.corporateName) {
    std::optional<QString> name = context.corporateName(last.substr(5));
    if (name) return name;
  }
  return texts::corporateNetwork(l);
}

QString connectionDetailText(const texts::AppLocalizations& l, const ConnectionRecord& record,
                             const std::map<std::string, std::string>& sourceNames,
                             const RouteTargetContext& context) {
  if (std::optional<QString> corporate = corporateTargetName(l, record, context)) return *corporate;
  return routeTargetText(l, record.chains, context) + QStringLiteral(" · ") +
         ruleDescriptionText(l, describeRule(record.rule, record.rulePayload, sourceNames));
}

QString connectionHostText(const ConnectionRecord& record) {
  if (record.host && !record.host->empty()) {
    QString text = QString::fromStdString(*record.host);
    if (record.port) text += QLatin1Char(':') + QString::number(*record.port);
    return text;
  }
  // The id is the engine's; cut by characters, not bytes.
  const QString id = QString::fromStdString(record.id);
  return id.left(8) + QStringLiteral("…");
}

QString connectionTrafficText(const ConnectionRecord& record, bool compact) {
  QString text = QStringLiteral("↑") + byteSizeText(record.upload) + QStringLiteral(" ↓") + byteSizeText(record.download);
  if (!compact) {
    // The engine's counters are 64-bit: a sum past the top shows the top.
    const std::uint64_t sum = record.upload > std::numeric_limits<std::uint64_t>::max() - record.download
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : record.upload + record.download;
    text += QStringLiteral(" · ") + byteSizeText(sum);
  }
  return text;
}

QString connectionAgeText(const texts::AppLocalizations& l, const ConnectionRecord& record,
                          common::Clock::TimePoint now) {
  using namespace std::chrono;
  const common::Clock::TimePoint end = record.closedAt.value_or(now);
  // A clock that went back shows no negative age.
  const auto seconds = std::max<std::int64_t>(0, duration_cast<std::chrono::seconds>(end - record.startedAt).count());
  if (seconds < 60) return record.closedAt ? texts::closed(l) : QString::number(seconds) + QLatin1Char('s');
  if (seconds < 3600) return QString::number(seconds / 60) + QLatin1Char('m');
  if (seconds >= 24 * 3600) return QString::number(seconds / 86400) + QLatin1Char('d');
  return QString::number(seconds / 3600) + QLatin1Char('h');
}

QString routeBadgeText(RouteKind route, bool corporate) {
  if (corporate) return QStringLiteral("CORP");
  switch (route) {
    case RouteKind::block: return QStringLiteral("BLOCK");
    case RouteKind::direct: return QStringLiteral("DIRECT");
    case RouteKind::proxy: break;
  }
  return QStringLiteral("PROXY");
}

ConnectionRow::ConnectionRow(const ConnectionRecord& record, const std::map<std::string, std::string>& sourceNames,
                             const RouteTargetContext& context, common::Clock::TimePoint now, bool compact,
                             const shell::AppColors& colors, QWidget* parent)
    : QFrame(parent) {
  namespace crd = connection_rows_detail;
  const texts::AppLocalizations& l = shell::localizedTexts(parent != nullptr ? parent : this);
  const std::optional<QString> corporate = corporateTargetName(l, record, context);
  texts_.badge = routeBadgeText(record.route, corporate.has_value());
  texts_.host = connectionHostText(record);
  texts_.detail = connectionDetailText(l, record, sourceNames, context);
  texts_.traffic = connectionTrafficText(record, compact);
  texts_.age = connectionAgeText(l, record, now);
  if (record.host && !record.host->empty()) {
    host_ = *record.host;
    setCursor(Qt::PointingHandCursor);
  }
  setObjectName(QStringLiteral("activity-row"));
  const bool closed = record.closedAt.has_value();
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(0, 6, 0, 6);

  auto* badge = crd::rowLabel(texts_.badge, this);
  badge->setObjectName(QStringLiteral("activity-row-badge"));
  QColor badgeInk = crd::badgeColor(colors, record.route, corporate.has_value());
  if (closed) badgeInk.setAlphaF(0.45);
  crd::styleRowLabel(badge, badgeInk, 10.5, 600);
  // As wide as the widest badge, so the hosts line up.
  int badgeWidth = 0;
  for (const char* text : {"PROXY", "DIRECT", "BLOCK", "CORP"})
    badgeWidth = std::max(badgeWidth, badge->fontMetrics().horizontalAdvance(QString::fromLatin1(text)));
  badge->setFixedWidth(badgeWidth + 6);
  line->addWidget(badge);

  auto* middle = new QVBoxLayout();
  middle->setSpacing(1);
  auto* host = crd::rowLabel(texts_.host, this);
  host->setObjectName(QStringLiteral("activity-row-text"));
  crd::styleRowLabel(host, closed ? colors.textTertiary : colors.textPrimary, 12, 500);
  auto* detail = crd::rowLabel(texts_.detail, this);
  detail->setObjectName(QStringLiteral("activity-row-detail"));
  detail->setToolTip(texts_.detail);
  crd::styleRowLabel(detail, colors.textTertiary, 10.5);
  for (QLabel* label : {host, detail}) label->setMinimumWidth(1);  // cut rather than widen the card
  middle->addWidget(host);
  middle->addWidget(detail);
  line->addLayout(middle, 3);

  auto* right = new QVBoxLayout();
  right->setSpacing(1);
  auto* traffic = crd::rowLabel(texts_.traffic, this);
  traffic->setObjectName(QStringLiteral("activity-row-traffic"));
  traffic->setAlignment(Qt::AlignRight);
  crd::styleRowLabel(traffic, closed ? colors.textTertiary : colors.textSecondary, 11.5, 500);
  auto* age = crd::rowLabel(texts_.age, this);
  age->setObjectName(QStringLiteral("activity-row-age"));
  age->setAlignment(Qt::AlignRight);
  crd::styleRowLabel(age, colors.textTertiary, 10.5);
  right->addWidget(traffic);
  right->addWidget(age);
  line->addLayout(right, 2);  // at most 40 % of the row
}

void ConnectionRow::mouseReleaseEvent(QMouseEvent* event) {
  QFrame::mouseReleaseEvent(event);
  if (host_.empty() || event->button() != Qt::LeftButton) return;
  shell::copyWithNotice(QPointer<QWidget>(this), QString::fromStdString(host_));
}

}  // namespace vexo::app::tunnels::screens
