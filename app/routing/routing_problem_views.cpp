/*
 * Turns routing issues into display strings and builds three small widgets around them: a header
 * with a count, a line for one issue and a warning dot over a child widget. The header and the
 * line read the catalogue and the theme once, in their constructors, so a change of language or
 * look needs new ones. The dot keeps following its model: a change signal queues a refresh, which
 * shows or hides the dot and puts it in place.
 */
#include "app/routing/routing_problem_views.hpp"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QResizeEvent>

#include "app/common/figure_texts.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"

namespace vexo::app::routing {

namespace routing_problem_views_detail {

// The format is set explicitly because QLabel's default guesses, and would render a subject that
// looks like HTML as markup.
QLabel* plainProblemLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// Taken from the catalogue's locale, not the system's, so that capitals follow the rules of the
// language the text is written in.
QString languageOf(const texts::AppLocalizations& l) { return texts::languageCode(QLocale(l.localeName())); }

// Gives #AARRGGBB, which keeps the alpha. Qt's style sheets read the alpha first, unlike CSS on
// the web, where it comes last.
QString cssColor(const QColor& c) { return c.name(QColor::HexArgb); }

}  // namespace routing_problem_views_detail

std::optional<QString> sourceRoleLabel(const texts::AppLocalizations& l, std::optional<bridge::SourceRole> role) {
  if (!role) return std::nullopt;
  switch (*role) {
    case bridge::SourceRole::geoip:
    case bridge::SourceRole::geoipDat:
      return QStringLiteral("GeoIP");
    case bridge::SourceRole::geosite:
      return QStringLiteral("GeoSite");
    case bridge::SourceRole::list:
      return texts::list(l);
  }
  // Reached only by a value outside the enum. With no default case in the switch, compilers can
  // warn when a new role is left unhandled.
  return std::nullopt;
}

QString routingProblemText(const texts::AppLocalizations& l, const RoutingIssue& issue,
                           const std::string& countryDatabaseKey) {
  const QString shown = QString::fromStdString(issue.subject);
  switch (issue.kind) {
    case RoutingIssueKind::downloadFailed:
      // Without the check for empty, an unset database key would match an issue whose own key is
      // empty and give it the wrong sentence.
      if (!countryDatabaseKey.empty() && issue.key == countryDatabaseKey) return texts::couldNotSave(l);
      return texts::couldNotDownloadFrom(l, shown);
    case RoutingIssueKind::missingAtConnect:
      return texts::notDownloadedYet(l, shown);
    case RoutingIssueKind::failedInCore:
      return texts::coreCouldNot(l, shown);
    case RoutingIssueKind::entrySkipped:
      return texts::invalidRuleSkipped(l, shown);
    case RoutingIssueKind::checkFailed:
      return texts::couldNotCheck(l, shown);
    case RoutingIssueKind::cleanupFailed:
      return texts::couldNotRemove(l);
  }
  // A kind outside the enum still shows something: the bare subject.
  return shown;
}

// ---- header ----

RoutingProblemsHeader::RoutingProblemsHeader(int count, QAbstractButton* button, QWidget* parent,
                                             const QWidget* textsFrom)
    : QFrame(parent) {
  namespace d = routing_problem_views_detail;
  setObjectName(QStringLiteral("routing-problems-header"));
  // textsFrom comes first so that a header built without a parent can still take its language and
  // colours from a widget already on screen.
  const QWidget* context = textsFrom != nullptr ? textsFrom : parent != nullptr ? parent : this;
  const texts::AppLocalizations& l = shell::localizedTexts(context);
  const shell::AppTheme& theme = shell::themeOf(context);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  auto* icon = new QLabel(QStringLiteral("⚠"), this);
  icon->setStyleSheet(QStringLiteral("color: %1;").arg(d::cssColor(theme.colors.status.warning)));
  row->addWidget(icon);
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("routing-problems-title"));
  title_->setTextFormat(Qt::RichText);
  // Catalogue text and a number only; escaped all the same.
  const QString capsPlain = common::upperForLanguage(texts::routingProblems(l), d::languageOf(l));
  // Kept beside the label because title_->text() would return the markup, not the words as read.
  titlePlain_ = capsPlain + QStringLiteral("  ") + QString::number(count);
  const QString caps = capsPlain.toHtmlEscaped();
  // The first arg call fills %1 to %3 in one pass; the count then goes to %4, the lowest marker
  // left.
  title_->setText(QStringLiteral("<span style=\"color:%1\">%2</span>&nbsp;&nbsp;<span style=\"color:%3\">%4</span>")
                      .arg(d::cssColor(theme.colors.status.warning), caps, d::cssColor(theme.colors.textSecondary))
                      .arg(count));
  QFont mono = title_->font();
  mono.setFamily(QStringLiteral("JetBrains Mono"));
  mono.setPixelSize(11);
  title_->setFont(mono);
  // The stretch gives the title all the spare width, which pushes the button to the end of the
  // row.
  row->addWidget(title_, 1);
  if (button != nullptr) {
    // The header becomes the button's parent and so deletes it along with itself.
    button->setParent(this);
    row->addWidget(button);
  }
}

QString RoutingProblemsHeader::titleText() const { return titlePlain_; }

// ---- line ----

RoutingProblemLine::RoutingProblemLine(RoutingIssue issue, std::string countryDatabaseKey, QWidget* parent,
                                       const QWidget* textsFrom)
    : QFrame(parent) {
  namespace d = routing_problem_views_detail;
  setObjectName(QStringLiteral("routing-problem-line"));
  const QWidget* context = textsFrom != nullptr ? textsFrom : parent != nullptr ? parent : this;
  const texts::AppLocalizations& l = shell::localizedTexts(context);
  const shell::AppTheme& theme = shell::themeOf(context);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  column->addLayout(row);
  if (const auto label = sourceRoleLabel(l, issue.role)) {
    prefix_ = d::plainProblemLabel(*label + QStringLiteral(" · "), this);
    prefix_->setObjectName(QStringLiteral("routing-problem-prefix"));
    // The helper turns wrapping on. The prefix has to stay on one line, aligned to the top, so
    // that it sits beside the first line of a sentence that wraps.
    prefix_->setWordWrap(false);
    QFont mono = prefix_->font();
    mono.setFamily(QStringLiteral("JetBrains Mono"));
    mono.setPointSizeF(11.5 * 0.75);
    mono.setWeight(QFont::Medium);
    prefix_->setFont(mono);
    prefix_->setStyleSheet(QStringLiteral("color: %1;").arg(d::cssColor(theme.colors.status.warning)));
    row->addWidget(prefix_, 0, Qt::AlignTop);
  }
  sentence_ = d::plainProblemLabel(routingProblemText(l, issue, countryDatabaseKey), this);
  sentence_->setObjectName(QStringLiteral("routing-problem-text"));
  row->addWidget(sentence_, 1);
  // An empty detail counts as none: detail_ stays null and the line gets no blank second row.
  if (issue.detail && !issue.detail->empty()) {
    detail_ = d::plainProblemLabel(QString::fromStdString(*issue.detail), this);
    detail_->setObjectName(QStringLiteral("routing-problem-detail"));
    QFont small = detail_->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    detail_->setFont(small);
    detail_->setStyleSheet(QStringLiteral("color: %1;").arg(d::cssColor(theme.colors.textSecondary)));
    column->addWidget(detail_);
  }
}

QString RoutingProblemLine::prefixText() const { return prefix_ != nullptr ? prefix_->text() : QString(); }
QString RoutingProblemLine::sentenceText() const { return sentence_->text(); }

// ---- dot ----

RoutingProblemsDot::RoutingProblemsDot(std::shared_ptr<RoutingIssuesModel> issues, QWidget* child, QWidget* parent)
    : QWidget(parent), issues_(std::move(issues)), child_(child) {
  namespace d = routing_problem_views_detail;
  auto* box = new QHBoxLayout(this);
  // Room at the right for the half of the dot beyond the child's corner.
  box->setContentsMargins(0, 0, kDotSize / 2, 0);
  // The layout makes this widget the child's parent. child_ is a QPointer, so it turns null if the
  // child is deleted earlier.
  if (child != nullptr) box->addWidget(child);
  dot_ = new QWidget(this);
  dot_->setObjectName(QStringLiteral("routing-issues-dot"));
  dot_->setFixedSize(kDotSize, kDotSize);
  const shell::AppTheme& theme = shell::themeOf(parent != nullptr ? parent : this);
  // A radius of half the size, 8 / 2 = 4, makes the square a circle; the border in the background
  // colour sets it off from the icon below.
  dot_->setStyleSheet(QStringLiteral("background: %1; border: 1px solid %2; border-radius: %3px;")
                          .arg(d::cssColor(theme.colors.status.warning), d::cssColor(theme.colors.background))
                          .arg(kDotSize / 2));
  dot_->setToolTip(texts::newRoutingProblems(shell::localizedTexts(parent != nullptr ? parent : this)));
  dot_->hide();
  if (issues_) {
    // With this as the context object the connection ends with the widget, even though the shared
    // model may live on.
    connect(issues_.get(), &RoutingIssuesModel::changed, this, [this] {
      shell::queueOncePerTurn(this, refreshQueued_, [this] {
        // Lowered before the refresh, so that a change arriving from here on can queue another
        // one.
        refreshQueued_ = false;
        refresh();
      });
    });
  }
  // Issues already in the model send no signal for a new dot, so the first state is read here.
  refresh();
}

// isHidden() reports the dot's own setting, so the answer is right even before the window is
// shown, when isVisible() would still be false.
bool RoutingProblemsDot::dotShown() const { return !dot_->isHidden(); }

void RoutingProblemsDot::refresh() {
  const bool shown = issues_ && issues_->hasUnacknowledged();
  dot_->setVisible(shown);
  if (shown) {
    // The dot is the child's sibling and is not in the layout, so its stacking and position are
    // set by hand.
    dot_->raise();
    placeDot();
  }
}

void RoutingProblemsDot::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The layout moves the child but not the dot, which would otherwise stay at the old corner.
  placeDot();
}

void RoutingProblemsDot::placeDot() {
  // Over the child's top right corner, a little outside it.
  const QRect area = child_ ? child_->geometry() : rect();
  // QRect's right() is left + width - 1. For a 24 by 24 child at the origin, x is 23 - 4 = 19, and
  // y would be 0 - 2, so it is held at 0 to keep the dot from being cut off at the top. A child
  // whose top is at 6 gets y = 4.
  dot_->move(area.right() - kDotSize / 2, area.top() - kDotSize / 4 < 0 ? 0 : area.top() - kDotSize / 4);
}

}  // namespace vexo::app::routing
