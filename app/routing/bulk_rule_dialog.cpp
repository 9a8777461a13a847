/*
 * Builds a two-view dialog for pasting many routing rules under one action, and the call that
 * shows it. Every text change runs `recount`, which splits the pasted text into `lines_`, parses
 * them and refreshes the badges and the add button from the result. The add button hands those
 * cached lines and the chosen action to the caller's callback, whose answer is the list of refused
 * lines. An empty answer closes the dialog; otherwise the stacked layout turns to the result view,
 * whose one button closes it. Closing goes through the router, and that lets `openBulkRuleDialog`
 * finish.
 */
#include "app/routing/bulk_rule_dialog.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <any>
#include <utility>

#include "app/common/text_styles.hpp"
#include "app/common/wrap_row_layout.hpp"
#include "app/routing/rule_provider_payload.hpp"
#include "app/shell/dialog_kit.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/route_action_colors.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/rule_editor_texts.hpp"
#include "app/texts/shell_texts.hpp"

namespace vexo::app::routing {

namespace bulk_rule_dialog_detail {

constexpr int kContentWidth = 480;

// Colours are written with their alpha, as #AARRGGBB, because the default `name()` drops it and a
// translucent tint would turn opaque: half-transparent red must give "#80ff0000", not "#ff0000".
QString badgeSheet(const QColor& fg, const QColor& bg) {
  return QStringLiteral("QLabel { color: %1; background: %2; border-radius: 9px; padding: 2px 8px; }")
      .arg(fg.name(QColor::HexArgb), bg.name(QColor::HexArgb));
}

QFont monoFont(const QWidget* context, double size) { return common::monoTextStyle(size).font(context->font()); }

// The length is passed along because a `string_view` need not end in a null character.
QString nameOf(RuleActionValue action) {
  const std::string_view name = common::enumName(action);
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

}  // namespace bulk_rule_dialog_detail

namespace brd = bulk_rule_dialog_detail;

// `textsFrom` supplies the texts and theme colours, since the dialog has no place in the window
// yet. `texts_` and `router_` are kept as references, so both must outlive the dialog. The colours
// are read once, here.
BulkRuleDialog::BulkRuleDialog(shell::Router& router, RuleActionValue start, AddRules add, QWidget* textsFrom)
    : router_(router), texts_(shell::localizedTexts(textsFrom)), addRules_(std::move(add)), action_(start) {
  setObjectName(QStringLiteral("rules-bulk-dialog"));
  const texts::AppLocalizations& l = texts_;
  const shell::AppColors& colors = shell::themeOf(textsFrom).colors;
  // 480 px of content, narrower only when the window is.
  setMaximumWidth(brd::kContentWidth + 48);
  // The content width plus the 24 px margins on both sides gives 528, so the minimum comes out as
  // min(528, 320) = 320 and the width can range from 320 to 528.
  setMinimumWidth(std::min(brd::kContentWidth + 48, 320));
  setAttribute(Qt::WA_StyledBackground);
  // The selector names this object, so the border and background don't spread to the child
  // widgets, as a bare declaration would.
  setStyleSheet(QStringLiteral("#rules-bulk-dialog { background: %1; border: 1px solid %2; border-radius: 10px; }")
                    .arg(colors.surfaceRaised.name(QColor::HexArgb), colors.line.name(QColor::HexArgb)));
  views_ = new QStackedLayout(this);

  // The input view, scrollable when the window is short.
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* input = new QWidget;
  auto* column = new QVBoxLayout(input);
  column->setContentsMargins(24, 20, 24, 20);
  column->setSpacing(10);
  auto* title = shell::dialogLabel(texts::addRulesInBulk(l), QStringLiteral("rules-bulk-title"), input);
  QFont titleFont = title->font();
  titleFont.setPixelSize(18);
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  column->addWidget(title);
  auto* actionLabel = shell::dialogLabel(texts::action(l), QStringLiteral("rules-bulk-action-label"), input);
  actionLabel->setStyleSheet(QStringLiteral("color: %1;").arg(colors.textSecondary.name(QColor::HexArgb)));
  column->addWidget(actionLabel);
  // The chips and the buttons go on to a further line when the width runs out.
  auto* chips = new common::WrapRowLayout(8);
  for (RuleActionValue a : {RuleActionValue::block, RuleActionValue::direct, RuleActionValue::proxy}) {
    const RuleActionStyle style = ruleActionStyle(l, colors, a);
    auto* chip = new QPushButton(style.icon + QStringLiteral(" ") + style.name, input);
    chip->setObjectName(QStringLiteral("rules-bulk-action-") + bulk_rule_dialog_detail::nameOf(a));
    chip->setCheckable(true);
    // The foreground colours the text in both states, and the border once checked; the tinted
    // background appears in the checked state alone.
    chip->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: transparent; border: 1px solid %3; border-radius: 8px;"
                       " padding: 4px 10px; } QPushButton:checked { background: %2; border-color: %1; }")
            .arg(style.foreground.name(QColor::HexArgb), style.background.name(QColor::HexArgb),
                 colors.line.name(QColor::HexArgb)));
    // `a` is captured by value because the loop variable is gone by the time a click arrives.
    connect(chip, &QPushButton::clicked, this, [this, a] { setAction(a); });
    chips->addWidget(chip);
    choices_[a] = chip;
  }
  column->addLayout(chips);

  text_ = new QPlainTextEdit(input);
  text_->setObjectName(QStringLiteral("rules-bulk-text"));
  text_->setFont(brd::monoFont(this, 12.5));
  common::keepValueLeftToRight(text_);
  text_->setPlaceholderText(texts::ruleListInputHint(l));
  // Tab moves on to the next control instead of typing a tab character, so the keyboard can leave
  // the field.
  text_->setTabChangesFocus(true);
  {
    // Measured after the font is set, as the height follows its line spacing. With 18 px lines and
    // a 1 px frame, the field gets 2 + 8 = 10 px extra and ranges from 12 * 18 + 10 = 226 to 20 *
    // 18 + 10 = 370 px.
    const int line = QFontMetrics(text_->font()).lineSpacing();
    const int frame = 2 * text_->frameWidth() + 8;
    text_->setMinimumHeight(12 * line + frame);
    text_->setMaximumHeight(20 * line + frame);
  }
  connect(text_, &QPlainTextEdit::textChanged, this, [this] { recount(); });
  column->addWidget(text_, 1);
  auto* note = shell::dialogLabel(texts::plainTextClash(l), QStringLiteral("rules-bulk-note"), input);
  note->setStyleSheet(QStringLiteral("color: %1;").arg(colors.textTertiary.name(QColor::HexArgb)));
  note->setMaximumHeight(6 * note->fontMetrics().lineSpacing());
  column->addWidget(note);

  auto* badges = new QHBoxLayout;
  badges->setSpacing(8);
  const shell::RouteActionColors proxy = shell::routeActionColors(colors, RuleActionValue::proxy);
  validBadge_ = shell::dialogLabel(QString(), QStringLiteral("rules-bulk-valid"), input);
  validBadge_->setWordWrap(false);
  validBadge_->setStyleSheet(brd::badgeSheet(proxy.main, proxy.tint));
  invalidBadge_ = shell::dialogLabel(QString(), QStringLiteral("rules-bulk-invalid"), input);
  invalidBadge_->setWordWrap(false);
  invalidBadge_->setStyleSheet(brd::badgeSheet(colors.status.danger, colors.status.dangerSoft));
  badges->addWidget(validBadge_);
  badges->addWidget(invalidBadge_);
  badges->addStretch(1);
  column->addLayout(badges);

  auto* buttons = new common::WrapRowLayout(8);
  buttons->setAlignment(Qt::AlignRight);
  cancel_ = new QPushButton(texts::cancelAlt(l), input);
  cancel_->setObjectName(QStringLiteral("rules-bulk-cancel"));
  cancel_->setProperty("vexoKind", QStringLiteral("text"));
  // Created without a caption: `recount` writes it, with the number of valid lines.
  add_ = new QPushButton(input);
  add_->setObjectName(QStringLiteral("rules-bulk-add"));
  add_->setProperty("vexoKind", QStringLiteral("filled"));
  buttons->addWidget(cancel_);
  buttons->addWidget(add_);
  column->addLayout(buttons);
  connect(cancel_, &QPushButton::clicked, this, [this] { closeSelf(); });
  connect(add_, &QPushButton::clicked, this, [this] { addValid(); });
  // The scroll area takes ownership of `input`, which was made without a parent. This comes after
  // the layout is filled, as Qt wants the layout in place before `setWidget`.
  scroll->setWidget(input);
  // As tall as its content up to what most windows have; the router keeps
  // it inside a smaller one and the view scrolls.
  scroll->setMinimumHeight(std::min(input->sizeHint().height(), 560));
  // The first widget added to a `QStackedLayout` becomes the current one, so the dialog opens on
  // the input view and `result_`, added later, stays hidden.
  views_->addWidget(scroll);

  // The result view, shown after an add that refused lines.
  result_ = new QWidget(this);
  result_->setObjectName(QStringLiteral("rules-bulk-result"));
  auto* rcol = new QVBoxLayout(result_);
  rcol->setContentsMargins(24, 20, 24, 20);
  rcol->setSpacing(10);
  auto* rtitle = shell::dialogLabel(texts::addRulesInBulk(l), QStringLiteral("rules-bulk-result-title"), result_);
  rtitle->setFont(titleFont);
  rcol->addWidget(rtitle);
  added_ = shell::dialogLabel(QString(), QStringLiteral("rules-bulk-added"), result_);
  rcol->addWidget(added_);
  refusedTitle_ = shell::dialogLabel(QString(), QStringLiteral("rules-bulk-refused-title"), result_);
  refusedTitle_->setStyleSheet(QStringLiteral("color: %1;").arg(colors.status.danger.name(QColor::HexArgb)));
  rcol->addWidget(refusedTitle_);
  // Read-only but selectable: the refused lines are there to be copied.
  refused_ = new QPlainTextEdit(result_);
  refused_->setObjectName(QStringLiteral("rules-bulk-refused"));
  refused_->setReadOnly(true);
  refused_->setFont(brd::monoFont(this, 12));
  common::keepValueLeftToRight(refused_);
  refused_->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid %1; border-radius: 6px; }")
                              .arg(colors.line.name(QColor::HexArgb)));
  rcol->addWidget(refused_, 1);
  auto* rbuttons = new QHBoxLayout;
  rbuttons->addStretch(1);
  close_ = new QPushButton(texts::close(l), result_);
  close_->setObjectName(QStringLiteral("rules-bulk-close"));
  close_->setProperty("vexoKind", QStringLiteral("filled"));
  rbuttons->addWidget(close_);
  rcol->addLayout(rbuttons);
  connect(close_, &QPushButton::clicked, this, [this] { closeSelf(); });
  views_->addWidget(result_);

  // These two calls come last because they write to the chips, the badges and the add button,
  // which must exist by now. They check the starting chip and set the badges and button for the
  // still empty field.
  setAction(start);
  recount();
}

// Null for an action that has no chip; the constructor makes chips for block, direct and proxy.
QPushButton* BulkRuleDialog::actionChoice(RuleActionValue action) const {
  const auto it = choices_.find(action);
  return it == choices_.end() ? nullptr : it->second;
}

void BulkRuleDialog::setAction(RuleActionValue action) {
  action_ = action;
  // Keeps exactly one chip checked. Clicking the chosen chip makes Qt uncheck it before `clicked`
  // arrives, so it has to be checked again here. `setChecked` doesn't emit `clicked`, so this
  // can't call itself.
  for (auto& [a, chip] : choices_) chip->setChecked(a == action_);
}

// Parses the whole text anew on each change and keeps the lines for `addValid`, so what is added
// is what was counted.
void BulkRuleDialog::recount() {
  const texts::AppLocalizations& l = texts_;
  lines_ = ruleProviderPayloadLines(text_->toPlainText());
  valid_ = 0;
  for (const QString& line : lines_) {
    if (parseRuleInput(line).valid) ++valid_;
  }
  // With five lines of which three parse, `valid_` is 3 and this is 2: both badges show and adding
  // is allowed. With no valid line the first badge still shows its count, but the button is
  // disabled.
  const int invalid = static_cast<int>(lines_.size()) - valid_;
  validBadge_->setText(QString::fromUtf8("\u2713 ") + texts::valid(l, valid_));
  invalidBadge_->setText(invalid > 0 ? QString::fromUtf8("\u26A0 ") + texts::invalidCount(l, invalid) : QString());
  invalidBadge_->setVisible(invalid > 0);
  add_->setText(texts::addValid(l, valid_));
  add_->setEnabled(valid_ > 0);
}

QString BulkRuleDialog::validText() const { return validBadge_->text(); }
QString BulkRuleDialog::invalidText() const {
  // `isVisibleTo` asks about the badge relative to the dialog, so the answer is right even before
  // the dialog is on screen. Once the result view has replaced the input view, this is empty.
  return invalidBadge_->isVisibleTo(this) ? invalidBadge_->text() : QString();
}
bool BulkRuleDialog::showingResult() const { return views_->currentWidget() == result_; }
QString BulkRuleDialog::resultAddedText() const { return added_->text(); }
QString BulkRuleDialog::resultRefusedTitle() const { return refusedTitle_->text(); }
QString BulkRuleDialog::resultRefusedLines() const { return refused_->toPlainText(); }

void BulkRuleDialog::addValid() {
  // Calling an empty `std::function` would throw, so a dialog without a callback stays open and
  // does nothing.
  if (valid_ <= 0 || !addRules_) return;
  // The whole list goes out, invalid lines included; the callback sorts them and returns those it
  // refused.
  const QStringList refused = addRules_(lines_, action_);
  if (refused.isEmpty()) {
    closeSelf();
    return;
  }
  // Blank lines don't count as added. With seven lines, one blank and two refused, `nonEmpty` is 6
  // and the title reports 6 - 2 = 4 added.
  int nonEmpty = 0;
  for (const QString& line : lines_) {
    if (!line.trimmed().isEmpty()) ++nonEmpty;
  }
  const texts::AppLocalizations& l = texts_;
  const int refusedCount = static_cast<int>(refused.size());
  added_->setText(texts::addedRules(l, nonEmpty - refusedCount));
  refusedTitle_->setText(texts::linesNotRules(l, refusedCount));
  refused_->setPlainText(refused.join(u'\n'));
  // One-way: nothing switches back to the input view, so another paste needs a new dialog.
  views_->setCurrentWidget(result_);
}

// The router finds the entry by the widget it holds, so the dialog needs no handle to its own
// entry.
void BulkRuleDialog::closeSelf() { shell::popDialogHolding(router_, this); }

// `add` is taken by value and moved into the dialog, which keeps it for as long as it lives.
bridge::Future<void> openBulkRuleDialog(shell::Router& router, RuleActionValue start, BulkRuleDialog::AddRules add,
                                        QWidget* textsFrom) {
  auto showing = router.showDialog(new BulkRuleDialog(router, start, std::move(add), textsFrom));
  co_await showing;
}

}  // namespace vexo::app::routing
