/*
 * Puts the route check on screen: one widget hands typed text to the model and updates its button
 * and answer card on the model's changed signal, while the row wrapper listens to the same signal
 * to frame the matching rule and bring it into view. The widgets remember the generation or match
 * counter they last acted on, which is how they tell a new answer from a repeated signal.
 * Scrolling takes two steps, reselect deciding and afterFrameStep acting once a frame has passed.
 */
#include "app/routing/route_check_field.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

#include "app/common/text_styles.hpp"
#include "app/routing/preset_page_ui_state.hpp"
#include "app/routing/route_check_result.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/place_log.hpp"
#include "app/shell/route_action_colors.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/corporate_editor_texts.hpp"
#include "app/texts/tunnel_detail_texts.hpp"

namespace vexo::app::routing {

namespace route_check_field_detail {

// Taken from the answer, not from the editor, so the labels fit the rules as they stood when the
// check ran; other kinds of answer have none.
std::vector<std::string> cardLabels(const RouteCheckModel::Result& result) {
  if (const auto* explained = std::get_if<RouteCheckModel::Explained>(&result)) return explained->ruleTexts;
  return {};
}

}  // namespace route_check_field_detail

namespace rcf = route_check_field_detail;

RouteCheckField::RouteCheckField(RouteCheckModel& model, QWidget* parent) : QWidget(parent), model_(&model) {
  setObjectName(QStringLiteral("rule-check"));
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const shell::AppColors& colors = shell::themeOf(this).colors;
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(8);
  auto* line = new QHBoxLayout;
  line->setSpacing(8);
  auto* box = new QFrame(this);
  box->setObjectName(QStringLiteral("rule-check-box"));
  box->setStyleSheet(QStringLiteral("#rule-check-box { border: 1px solid %1; border-radius: 7px; }")
                         .arg(colors.line.name(QColor::HexArgb)));
  auto* inner = new QHBoxLayout(box);
  inner->setContentsMargins(8, 0, 4, 0);
  inner->setSpacing(6);
  auto* icon = new QLabel(QString::fromUtf8("\u2315"), box);
  icon->setStyleSheet(QStringLiteral("color: %1;").arg(colors.textTertiary.name(QColor::HexArgb)));
  inner->addWidget(icon);
  field_ = new QLineEdit(box);
  field_->setObjectName(QStringLiteral("rule-check-field"));
  field_->setFont(common::monoTextStyle(12).font(font()));
  common::keepValueLeftToRight(field_);
  field_->setFrame(false);
  field_->setMinimumHeight(30);
  field_->setPlaceholderText(texts::checkAddressDomain(l));
  field_->setStyleSheet(QStringLiteral("QLineEdit { border: none; background: transparent; }"));
  inner->addWidget(field_, 1);
  close_ = new QPushButton(QString::fromUtf8("\u2715"), box);
  close_->setObjectName(QStringLiteral("rule-check-clear"));
  close_->setProperty("vexoKind", QStringLiteral("icon"));
  close_->setFixedSize(20, 20);
  close_->setToolTip(texts::clearAlt(l));
  close_->hide();
  inner->addWidget(close_);
  line->addWidget(box, 1);
  check_ = new QPushButton(this);
  check_->setObjectName(QStringLiteral("rule-check-button"));
  check_->setProperty("vexoKind", QStringLiteral("outlined"));
  line->addWidget(check_);
  column_->addLayout(line);

  connect(field_, &QLineEdit::returnPressed, this, [this] { runCheck(); });
  connect(check_, &QPushButton::clicked, this, [this] {
    // The answer is read, not typed on: the field lets the focus go.
    field_->clearFocus();
    runCheck();
  });
  connect(close_, &QPushButton::clicked, this, [this] {
    field_->clear();
    // Clearing a field that is already empty emits no textChanged, yet a check of empty text does
    // hold an answer, so the model is cleared here as well.
    if (model_) model_->clear();
  });
  connect(field_, &QLineEdit::textChanged, this, [this] {
    // Without this test every keystroke would raise the generation and redraw the widget.
    if (model_ && (model_->result() || model_->busy())) model_->clear();
  });
  connect(&model, &RouteCheckModel::changed, this, [this] { modelChanged(); });
  auto* places = new shell::PlaceLog(QStringLiteral("route check"), this);
  places->add(QStringLiteral("field"), field_);
  places->add(QStringLiteral("Check"), check_);
  modelChanged();
}

void RouteCheckField::runCheck() {
  // Return still works while the button is disabled, so a running check is guarded here.
  if (!model_ || model_->busy()) return;
  model_->check(field_->text().toStdString());
}

void RouteCheckField::modelChanged() {
  if (!model_) return;
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const bool busy = model_->busy();
  // While busy: a ring in place of the label, and no press.
  check_->setText(busy ? QString::fromUtf8("\u25CC") : texts::checkAlt(l));
  check_->setEnabled(!busy);
  const auto& result = model_->result();
  close_->setVisible(result.has_value());
  // Every check starts a new generation: a card stands for one answer.
  if (card_ != nullptr && (!result || cardFor_ != model_->generation())) {
    card_->hide();
    card_->deleteLater();
    card_ = nullptr;
  }
  if (result && card_ == nullptr) {
    card_ = new RouteCheckResult(*result, rcf::cardLabels(*result), this);
    card_->setObjectName(QStringLiteral("rule-check-result"));
    column_->addWidget(card_);
    cardFor_ = model_->generation();
    // The verdict names a rule, which may be a host: only in the test log.
    const QString said = card_->isVerdict() ? card_->headlineText() : card_->messageText();
    shell::uiTestLogLine(QStringLiteral("route check: ") + said);
  }
}

RuleRowHighlight::RuleRowHighlight(RouteCheckModel* model, PresetPageUiState* ui, int ruleIndex, QWidget* row,
                                   Options options, QWidget* parent)
    : QFrame(parent), model_(model), ui_(ui), ruleIndex_(ruleIndex), row_(row), options_(std::move(options)) {
  setObjectName(QStringLiteral("rule-row-highlight"));
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(2, 2, 2, 2);
  box->setSpacing(0);
  row_->setParent(this);
  box->addWidget(row_);
  if (model_) connect(model_, &RouteCheckModel::changed, this, [this] { reselect(); });
  reselect();
}

void RuleRowHighlight::setRuleIndex(int ruleIndex) {
  if (ruleIndex_ == ruleIndex) return;
  ruleIndex_ = ruleIndex;
  reselect();
}

int RuleRowHighlight::lastScrolled() const { return ui_ ? ui_->lastScrolledMatch() : ownLastScrolled_; }

void RuleRowHighlight::setLastScrolled(int value) {
  // Both places are written, so the value is still there if the page state goes away first; the
  // page state in turn carries it over a rebuild of the row.
  ownLastScrolled_ = value;
  if (ui_) ui_->setLastScrolledMatch(value);
}

void RuleRowHighlight::reselect() {
  std::optional<common::RuleActionUi> action;
  int counter = 0;
  if (model_ && model_->result()) {
    if (const auto* explained = std::get_if<RouteCheckModel::Explained>(&*model_->result())) {
      if (explained->answer.ruleIndex && *explained->answer.ruleIndex == ruleIndex_) {
        action = explained->answer.action;
        counter = model_->matchCount();
      }
    }
  }
  // Restyled only on a change of action; a row that has never matched carries no style sheet.
  if (action != matched_) {
    matched_ = action;
    const QColor border = matched_ ? shell::routeActionColors(shell::themeOf(this).colors, *matched_).main
                                   : QColor(Qt::transparent);
    setStyleSheet(QStringLiteral("#rule-row-highlight { border: 2px solid %1; border-radius: 8px; }")
                      .arg(border.name(QColor::HexArgb)));
  }
  selectedCounter_ = counter;
  // One scroll per match: with match 3 held and 2 scrolled last, the first signal schedules 3,
  // further signals before the frame meet scheduledFor_, and later ones meet lastScrolled.
  if (!matched_ || counter <= lastScrolled() || counter == scheduledFor_) return;
  scheduledFor_ = counter;
  QPointer<RuleRowHighlight> self(this);
  options_.afterFrame([self, counter] {
    if (self) self->afterFrameStep(counter);
  });
}

void RuleRowHighlight::afterFrameStep(int selected) {
  scheduledFor_ = 0;
  // Things may have moved on during the frame: if the counter went from 3 to 4, the step for 3 is
  // out of date and does nothing.
  if (!model_ || model_->matchCount() != selected || selected <= lastScrolled() || !matched_) return;
  // Recorded before the tests below, so a hidden row or one outside a scroll area uses up its
  // match and does not jump later.
  setLastScrolled(selected);
  QScrollArea* area = shell::enclosingScrollArea(this);
  if (area == nullptr || area->widget() == nullptr || !isVisible()) return;
  const QScrollBar* bar = area->verticalScrollBar();
  const int top = mapTo(area->widget(), QPoint(0, 0)).y();
  const int atTop = top;
  // The scroll offsets that show the whole row run from atBottom to atTop. A 40 px row at 500 in a
  // 300 px viewport gives 240 to 500, so offset 200 scrolls and 300 does not. A row taller than
  // the viewport has no such offset and scrolls for each new match.
  const int atBottom = top + height() - area->viewport()->height();
  const double offset = bar->value();
  const bool inView = offset <= atTop + 0.5 && offset >= atBottom - 0.5;
  if (!inView) {
    shell::scrollIntoView(*area, *this, kAlignment, options_.motion);
    ++scrolls_;
  }
  if (options_.onInView) options_.onInView();
}

}  // namespace vexo::app::routing
