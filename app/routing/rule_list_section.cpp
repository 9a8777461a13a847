/*
 * Shows a preset's rules as a filterable, editable and reorderable list, with controls above it
 * that are either pinned or scroll along with the rows. The editor model owns the rules: rows
 * report by local id, the section looks up the current index, changes the model, and the model's
 * changed signal leads back to rebuild, which matches the row widgets to the rules. bind must have
 * found the editor before rebuild does anything, and it builds the controls first. Route check
 * matches become selections for the scroller, which sees the list through the section's view
 * methods. Work that depends on finished layout, such as restoring the scroll offset, is put off
 * with afterFrame.
 */
#include "app/routing/rule_list_section.hpp"

#include <QApplication>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/common/display_texts.hpp"
#include "app/common/text_styles.hpp"
#include "app/routing/bulk_rule_dialog.hpp"
#include "app/routing/preset_page_ui_state.hpp"
#include "app/routing/route_check_field.hpp"
#include "app/routing/route_check_model.hpp"
#include "app/routing/rule_list_preview_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/pinned_controls_layout.hpp"
#include "app/shell/place_log.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/rule_editor_texts.hpp"

namespace vexo::app::routing {

namespace rule_list_section_detail {

// The alpha channel is kept, as #AARRGGBB, which Qt style sheets accept.
QString hex(const QColor& c) { return c.name(QColor::HexArgb); }

QFont ruleFont(const QWidget* context) {
  QFont font = common::monoTextStyle(12.5).font(context->font());
  font.setPixelSize(13);  // 12.5 rounded: pixel sizes are whole
  return font;
}

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

bool isListRule(const RuleInputCheck& check) { return check.valid && check.kind == RuleInputKind::list; }

// A focus loss counts as leaving the field unless the window itself lost
// the focus (the user went to another application) or the application is
// hidden.
bool leavesInForeground(const QFocusEvent* event) {
  if (event->reason() == Qt::ActiveWindowFocusReason) return false;
  const Qt::ApplicationState state = QGuiApplication::applicationState();
  return state != Qt::ApplicationHidden && state != Qt::ApplicationSuspended;
}

// The rule text of a row when not editing: a click starts editing.
class RuleTextLabel final : public QLabel {
 public:
  std::function<void()> onClick;
  // The full text, cut to two lines of the width the label has.
  QString full;
  using QLabel::QLabel;
  void showFull(const QString& text);

 protected:
  // The cut depends on the width, so every resize cuts again from full; text() may already hold a
  // shortened version and cannot serve as the source.
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    showFull(full);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && onClick) onClick();
  }
};

// At most two lines, cut with an ellipsis: the first line takes what fits,
// the second the rest.
QString twoLines(const QLabel& label, const QString& text, int width) {
  const QFontMetrics metrics(label.font());
  // Before the first layout there may be no usable width, and then the text stays uncut until a
  // resize.
  if (width <= 0 || metrics.horizontalAdvance(text) <= width) return text;
  // Finds the longest prefix that fits. With characters 8 px wide and a width of 100, 12
  // characters (96 px) make the first line; of a 30 character text the other 18 go to the second
  // line, which is elided to the same width.
  int cut = 0;
  while (cut < text.size() && metrics.horizontalAdvance(text.left(cut + 1)) <= width) ++cut;
  // Not even one character fits, so a first line would be empty; a single elided line is used
  // instead.
  if (cut == 0) return metrics.elidedText(text, Qt::ElideRight, width);
  return text.left(cut) + u'\n' + metrics.elidedText(text.mid(cut), Qt::ElideRight, width);
}

void RuleTextLabel::showFull(const QString& text) {
  full = text;
  setText(twoLines(*this, text, width()));
}

}  // namespace rule_list_section_detail

namespace rls = rule_list_section_detail;

ListStatusLook listStatusLook(const texts::AppLocalizations& l, const shell::AppColors& colors,
                              const ListPreviewState& state) {
  using Status = ListPreviewState::Status;
  switch (state.status) {
    case Status::loading:
      return {texts::loading(l), colors.textTertiary};
    case Status::ready: {
      // For 120 rules with 3 skipped after a fresh download, the line has three parts joined by
      // dots: the rule count, the skipped count and the note on the next connect. With nothing
      // skipped and an older copy only the first part remains.
      const common::RuleListCounts counts = state.preview.value_or(common::RuleListCounts{});
      QString text = texts::rules(l, counts.rules);
      if (counts.skipped > 0) text += QStringLiteral(" · ") + texts::skipped(l, counts.skipped);
      if (state.fresh) text += QStringLiteral(" · ") + texts::appliesNextConnect(l);
      return {text, colors.textTertiary};
    }
    case Status::missing:
      return {texts::notDownloadedYetAlt2(l), colors.status.warning};
    case Status::failed:
      break;
  }
  // The error is set when reading the counts threw. A download that failed with nothing stored
  // carries none and gets the general text.
  const QString text = state.error ? texts::error(l, common::userErrorText(l, state.error))
                                   : texts::couldNotDownload(l);
  return {text, colors.status.danger};
}

ListStatusLine::ListStatusLine(RuleListPreviewModel* model, std::string url, QWidget* parent)
    : QLabel(parent), model_(model), url_(std::move(url)) {
  setObjectName(QStringLiteral("list-status"));
  // An error text may come from the list's server.
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setContentsMargins(4, 2, 4, 0);
  QFont small = font();
  small.setPixelSize(11);
  setFont(small);
  if (model_) connect(model_, &RuleListPreviewModel::changed, this, [this] { refresh(); });
  refresh();
}

void ListStatusLine::setUrl(std::string url) {
  if (url_ == url) return;
  url_ = std::move(url);
  refresh();
}

void ListStatusLine::refresh() {
  std::optional<ListPreviewState> state = model_ ? model_->stateOf(url_) : std::nullopt;
  // A disposed model records nothing, so without the last condition each refresh would start
  // another load that leaves no state behind. The empty URL is what a row's status line starts
  // with, before it is given a list.
  if (model_ && !state && !url_.empty() && !model_->disposed()) {
    // The first line shown for a list starts its preview; the model records
    // "loading" at once, so a second line for the same list starts nothing.
    model_->loadPreview(url_);
    state = model_->stateOf(url_);
  }
  if (!state) {
    // No model, or one that cannot preview: nothing to show.
    clear();
    setVisible(false);
    return;
  }
  const ListStatusLook look = listStatusLook(shell::localizedTexts(this), shell::themeOf(this).colors, *state);
  // The counts only, never the list's address; and only for the tests.
  if (look.text != text()) shell::uiTestLogLine(QStringLiteral("rule list: ") + look.text);
  setText(look.text);
  setStyleSheet(QStringLiteral("color: %1;").arg(rls::hex(look.colour)));
  setVisible(true);
}

// The row checks and trims the input itself; onAdd gets only text that parsed as a valid rule,
// together with the action the chip shows at that moment.
RuleAddRow::RuleAddRow(bool compact, RuleAction action, std::function<void(RuleAction)> onActionChanged, OnAdd onAdd,
                       QWidget* parent)
    : QWidget(parent), compact_(compact), onAdd_(std::move(onAdd)) {
  setObjectName(QStringLiteral("rules-add-row"));
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const shell::AppColors& colors = shell::themeOf(this).colors;
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("rules-add-field"));
  field_->setPlaceholderText(texts::addARule(l));
  field_->setFont(rls::ruleFont(this));
  column->addWidget(field_);
  problem_ = new QLabel(this);
  problem_->setObjectName(QStringLiteral("rules-add-problem"));
  problem_->setTextFormat(Qt::PlainText);
  problem_->setWordWrap(true);
  problem_->setStyleSheet(QStringLiteral("color: %1;").arg(rls::hex(colors.status.danger)));
  problem_->hide();
  column->addWidget(problem_);
  line->addLayout(column, 1);
  chip_ = new RuleActionChip(action, compact_, std::move(onActionChanged), this);
  chip_->setObjectName(QStringLiteral("rules-add-action"));
  line->addWidget(chip_, 0, Qt::AlignTop);
  add_ = new QPushButton(this);
  add_->setObjectName(QStringLiteral("rules-add"));
  line->addWidget(add_, 0, Qt::AlignTop);
  restyleAdd();
  connect(add_, &QPushButton::clicked, this, [this] { submit(); });
  // Enter adds and leaves the focus in the field for the next rule.
  connect(field_, &QLineEdit::returnPressed, this, [this] { submit(); });
  // textEdited fires for the user's typing only, not for clear() in submit, so a problem stays
  // until the text is really being corrected.
  connect(field_, &QLineEdit::textEdited, this, [this] {
    problem_->clear();
    problem_->hide();
  });
  auto* places = new shell::PlaceLog(QStringLiteral("rules"), this);
  places->add(QStringLiteral("add field"), field_);
}

void RuleAddRow::setCompact(bool compact) {
  if (compact_ == compact) return;
  compact_ = compact;
  chip_->setCompact(compact);
  restyleAdd();
}

void RuleAddRow::setAction(RuleAction action) { chip_->setAction(action); }

// isHidden tells whether the label itself was hidden, so the answer is right even while the whole
// row is not on screen; isVisible would depend on the parents.
QString RuleAddRow::problemText() const { return problem_->isHidden() ? QString() : problem_->text(); }

void RuleAddRow::restyleAdd() {
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const shell::AppColors& colors = shell::themeOf(this).colors;
  const QString tonal = QStringLiteral(
                            "QPushButton { color: %1; background: %2; border: none; border-radius: 8px;"
                            " padding: 0px 12px; }")
                            .arg(rls::hex(colors.accentPalette.accent), rls::hex(colors.accentPalette.accentSoft));
  add_->setStyleSheet(tonal);
  if (compact_) {
    add_->setText(QStringLiteral("+"));
    add_->setToolTip(texts::add(l));
    add_->setFixedSize(34, 34);
  } else {
    add_->setText(QStringLiteral("+ ") + texts::add(l));
    add_->setToolTip(QString());
    // setFixedSize in the compact branch set both the minimum and the maximum, so both have to be
    // given again here or the button would stay 34 px wide.
    add_->setMinimumSize(0, 34);
    add_->setMaximumSize(QWIDGETSIZE_MAX, 34);
  }
}

void RuleAddRow::submit() {
  const QString text = trimRuleText(field_->text());
  // Empty input, or input that trims to nothing, is ignored without a problem text.
  if (text.isEmpty()) return;
  const RuleInputCheck check = parseRuleInput(text);
  // Refused text stays in the field so that it can be corrected in place.
  if (!check.valid) {
    problem_->setText(ruleInputProblemText(shell::localizedTexts(this), check));
    problem_->show();
    return;
  }
  // The field is emptied before the callback runs, because adding changes the model and so can
  // rebuild the section around this row. The text to add is already a copy.
  field_->clear();
  problem_->clear();
  problem_->hide();
  if (onAdd_) onAdd_(text.toStdString(), chip_->action());
}

RuleRowView::RuleRowView(Inputs inputs, Callbacks callbacks, RuleListPreviewModel* preview,
                         shell::FrameScheduler afterFrame, QWidget* parent)
    : QFrame(parent),
      inputs_(std::move(inputs)),
      callbacks_(std::move(callbacks)),
      preview_(preview),
      afterFrame_(std::move(afterFrame)) {
  setObjectName(QStringLiteral("rule-row"));
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  kind_ = new RuleKindChip(RuleInputKind::unknown, this);
  auto* text = new rls::RuleTextLabel(this);
  text->setObjectName(QStringLiteral("rule-text"));
  // Rules come from presets and their sources: never markup.
  text->setTextFormat(Qt::PlainText);
  text->setFont(rls::ruleFont(this));
  text->setMinimumWidth(40);
  // The ignored width hint keeps a long rule from pushing the row wider: the label takes what the
  // layout leaves it, down to 40 px, and cuts its text to that.
  text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // The inputs are read at the click, so a preset that has turned read-only since the row was made
  // no longer starts an edit.
  text->onClick = [this] {
    if (!inputs_.readOnly && callbacks_.startEdit) callbacks_.startEdit(localId());
  };
  text_ = text;
  edit_ = new shell::RuleInlineEditor(rls::fromStd(inputs_.rule.text), afterFrame_, this);
  edit_->setObjectName(QStringLiteral("rule-edit-field"));
  edit_->setFont(rls::ruleFont(this));
  edit_->installEventFilter(this);
  connect(edit_, &QLineEdit::returnPressed, this, [this] { commitOnce(edit_->text()); });
  // Each change of the text runs the check again, so the kind chip and the red border follow what
  // is being typed.
  connect(edit_, &QLineEdit::textChanged, this, [this] { refresh(); });
  warning_ = new QLabel(QString::fromUtf8("\u26A0"), this);
  warning_->setObjectName(QStringLiteral("rule-warning"));
  warning_->setStyleSheet(QStringLiteral("color: %1;").arg(rls::hex(shell::themeOf(this).colors.status.warning)));
  chip_ = new RuleActionChip(inputs_.rule.action, inputs_.compact, {}, this);
  menu_ = new QPushButton(QString::fromUtf8("\u22EE"), this);
  menu_->setObjectName(QStringLiteral("rule-menu"));
  menu_->setProperty("vexoKind", QStringLiteral("icon"));
  menu_->setToolTip(texts::actions(l));
  connect(menu_, &QPushButton::clicked, this, [this] { openMenu(); });
  handle_ = new QLabel(QString::fromUtf8("\u283F"), this);
  handle_->setObjectName(QStringLiteral("rule-drag-handle"));
  handle_->setToolTip(texts::dragToReorder(l));
  handle_->setCursor(Qt::OpenHandCursor);
  handle_->installEventFilter(this);
  // Set to the opposite of the real mode so that the update below sees a difference and runs
  // relayout. That first run also creates status_, which refresh uses without a null check.
  laidOutCompact_ = !inputs_.compact;
  update(inputs_);
}

// While editing, the text in the field is judged, not the stored rule; both the look of the row
// and the kind chip rest on this result.
RuleInputCheck RuleRowView::check() const {
  return parseRuleInput(inputs_.editing ? edit_->text() : rls::fromStd(inputs_.rule.text));
}

void RuleRowView::update(const Inputs& inputs) {
  // Must be worked out before inputs_ is overwritten. Only the step from not editing to editing
  // opens the row for a new commit; an update in the middle of an edit leaves committed_ alone.
  const bool started = inputs.editing && !inputs_.editing;
  inputs_ = inputs;
  if (started) committed_ = false;
  chip_->setAction(inputs_.rule.action);
  chip_->setCompact(inputs_.compact);
  if (inputs_.readOnly) {
    chip_->setOnChange({});
  } else {
    chip_->setOnChange([this](RuleAction action) {
      if (callbacks_.setAction) callbacks_.setAction(localId(), action);
    });
  }
  chip_->setEnabled(!inputs_.readOnly);
  edit_->setEditing(inputs_.editing, rls::fromStd(inputs_.rule.text));
  if (laidOutCompact_ != inputs_.compact) relayout();
  refresh();
}

void RuleRowView::relayout() {
  laidOutCompact_ = inputs_.compact;
  // A widget can have only one layout, so the old one has to go before a new one is installed.
  // Deleting it takes its nested layouts along but not the widgets, which are children of the row
  // and are placed again below.
  delete layout();
  auto* textColumn = new QVBoxLayout;
  textColumn->setSpacing(0);
  textColumn->addWidget(text_);
  textColumn->addWidget(edit_);
  // Made once and then carried over from layout to layout.
  if (status_ == nullptr) {
    status_ = new ListStatusLine(preview_, std::string(), this);
    status_->hide();
  }
  if (inputs_.compact) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 6, 6, 6);
    column->setSpacing(4);
    auto* first = new QHBoxLayout;
    first->setSpacing(8);
    first->addWidget(kind_, 0, Qt::AlignTop);
    first->addLayout(textColumn, 1);
    first->addWidget(menu_, 0, Qt::AlignTop);
    first->addWidget(handle_, 0, Qt::AlignTop);
    column->addLayout(first);
    auto* second = new QHBoxLayout;
    second->setSpacing(6);
    second->addWidget(chip_);
    second->addWidget(warning_);
    second->addStretch(1);
    column->addLayout(second);
    column->addWidget(status_);
  } else {
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(10, 6, 6, 6);
    line->setSpacing(8);
    line->addWidget(kind_, 0, Qt::AlignVCenter);
    textColumn->addWidget(status_);
    line->addLayout(textColumn, 1);
    line->addWidget(warning_);
    line->addWidget(chip_);
    line->addWidget(menu_);
    line->addWidget(handle_);
  }
}

void RuleRowView::refresh() {
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const shell::AppColors& colors = shell::themeOf(this).colors;
  const RuleInputCheck result = check();
  kind_->setKind(result.kind);
  const QString ruleText = rls::fromStd(inputs_.rule.text);
  text_->setVisible(!inputs_.editing);
  edit_->setVisible(inputs_.editing);
  if (!inputs_.editing) {
    static_cast<rls::RuleTextLabel*>(text_)->showFull(ruleText);
    // Qt tooltips can render text as markup, so the rule is escaped here just as the label is set
    // to plain text.
    text_->setToolTip(ruleText.toHtmlEscaped());
  }
  const bool refused = !result.valid;
  warning_->setVisible(!inputs_.editing && refused);
  if (refused) {
    const QString problem = ruleInputProblemText(l, result);
    // A refused rule always gets some tooltip: the general word for invalid stands in when the
    // check has no text of its own.
    warning_->setToolTip((problem.isEmpty() ? texts::invalid(l) : problem).toHtmlEscaped());
  }
  edit_->setStyleSheet(refused && inputs_.editing
                           ? QStringLiteral("QLineEdit { border: 1px solid %1; }").arg(rls::hex(colors.status.danger))
                           : QString());
  const bool showStatus = !inputs_.editing && rls::isListRule(result);
  if (showStatus) {
    status_->setUrl(inputs_.rule.text);
  } else {
    status_->hide();
  }
  menu_->setVisible(!inputs_.readOnly);
  handle_->setVisible(inputs_.reorderEnabled);
  const QColor border = refused ? colors.status.danger : colors.line;
  const QColor background = hovered_ ? colors.surfaceRaised : colors.surface;
  menu_->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; }").arg(rls::hex(hovered_ ? colors.textPrimary : colors.textTertiary)));
  // The selector names the row, so the background and border do not spread to the labels and
  // buttons inside it.
  setStyleSheet(QStringLiteral("#rule-row { background: %1; border: 1px solid %2; border-radius: 8px; }")
                    .arg(rls::hex(background), rls::hex(border)));
}

// One edit can end twice, for example when Enter commits and the field then loses the focus as it
// is hidden. The first call wins; later ones are dropped until update sees a new edit start.
void RuleRowView::commitOnce(const QString& text) {
  if (!inputs_.editing || committed_) return;
  committed_ = true;
  if (callbacks_.commit) callbacks_.commit(localId(), text.toStdString());
}

bool RuleRowView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit_) {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      // Escape keeps the rule as it was: only the editing ends.
      commitOnce(rls::fromStd(inputs_.rule.text));
      // The key is consumed, so Escape ends only this edit and does not travel on to the widgets
      // around the field.
      return true;
    }
    // The event is not consumed, since the field needs it as well. A row that is no longer visible
    // does not commit: losing the focus because the row or its page was hidden is not the user
    // leaving the field.
    if (event->type() == QEvent::FocusOut && rls::leavesInForeground(static_cast<QFocusEvent*>(event)) && isVisible()) {
      commitOnce(edit_->text());
    }
  } else if (watched == handle_ && inputs_.reorderEnabled) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    switch (event->type()) {
      // Press, move and release on the handle are consumed and passed on with global positions,
      // because the row itself moves within the list during the drag and local ones would shift
      // with it.
      case QEvent::MouseButtonPress:
        if (mouse->button() == Qt::LeftButton && callbacks_.dragStart)
          callbacks_.dragStart(localId(), mouse->globalPosition().toPoint());
        return true;
      case QEvent::MouseMove:
        if ((mouse->buttons() & Qt::LeftButton) && callbacks_.dragMove)
          callbacks_.dragMove(localId(), mouse->globalPosition().toPoint());
        return true;
      case QEvent::MouseButtonRelease:
        if (mouse->button() == Qt::LeftButton && callbacks_.dragEnd)
          callbacks_.dragEnd(localId(), mouse->globalPosition().toPoint());
        return true;
      default:
        break;
    }
  }
  return QFrame::eventFilter(watched, event);
}

void RuleRowView::enterEvent(QEnterEvent* event) {
  QFrame::enterEvent(event);
  hovered_ = true;
  refresh();
}

void RuleRowView::leaveEvent(QEvent* event) {
  QFrame::leaveEvent(event);
  hovered_ = false;
  refresh();
}

void RuleRowView::openMenu() {
  if (inputs_.readOnly) return;
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const shell::AppColors& colors = shell::themeOf(this).colors;
  QPointer<RuleRowView> self(this);
  // The order matters: the answer is an index, 0 for edit and 1 for delete, and is compared with
  // those numbers below.
  std::vector<MenuEntry> entries{{QString::fromUtf8("\u270E"), texts::edit(l), colors.textSecondary},
                                 {QString::fromUtf8("\u2715"), texts::delete_(l), colors.status.danger}};
  // The lambda captures nothing on purpose of lifetime: parameters are copied into the coroutine's
  // frame, while captures would be gone with the temporary lambda at the first suspension.
  [](QPointer<RuleRowView> row, std::vector<MenuEntry> items) -> bridge::Future<void> {
    auto choosing = chooseMenuEntry(row, QStringLiteral("rule-menu-list"), std::move(items), 160, 280);
    const std::optional<int> chosen = co_await choosing;
    // The row may have been removed while the menu was open, and a dismissed menu answers nothing.
    if (!row || !chosen) co_return;
    if (*chosen == 0 && row->callbacks_.startEdit) row->callbacks_.startEdit(row->localId());
    if (*chosen == 1 && row->callbacks_.remove) row->callbacks_.remove(row->localId());
  }(self, std::move(entries));
}

RuleListSection::RuleListSection(QWidget* parent) : RuleListSection(parent, Options{}) {}

RuleListSection::RuleListSection(QWidget* parent, Options options) : QWidget(parent), options_(std::move(options)) {
  setObjectName(QStringLiteral("rules-section"));
  layout_ = new shell::PinnedControlsLayout(this);
  controls_ = new QWidget(this);
  controls_->setObjectName(QStringLiteral("rules-controls"));
  // Watches the controls for a change of height, on which the choice between pinned and scrolling
  // depends.
  controls_->installEventFilter(this);
  controlsColumn_ = new QVBoxLayout(controls_);
  controlsColumn_->setSpacing(10);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("rules-scroll"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("rules-content"));
  contentColumn_ = new QVBoxLayout(content_);
  contentColumn_->setSpacing(kRowGap);
  hint_ = new QLabel(content_);
  hint_->setObjectName(QStringLiteral("rules-reorder-hint"));
  hint_->setTextFormat(Qt::PlainText);
  hint_->hide();
  contentColumn_->addWidget(hint_);
  // The rows have a box and layout of their own, so a position in rows_ counts rows only, not the
  // hint, the empty view or the controls that may share contentColumn_.
  rowsBox_ = new QWidget(content_);
  rows_ = new QVBoxLayout(rowsBox_);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(kRowGap);
  contentColumn_->addWidget(rowsBox_);
  contentColumn_->addStretch(1);
  scroll_->setWidget(content_);
  layout_->setRegion(shell::PinnedRegion::controls, controls_);
  layout_->setRegion(shell::PinnedRegion::list, scroll_);
  selection_ = std::make_unique<shell::RuleSelectionModel>();
  scroller_ = std::make_unique<shell::RuleListScroller>(*selection_, *this, options_.afterFrame);
  // Without a parent the models are looked up later, from showEvent.
  if (parent != nullptr) bind();
}

RuleListSection::~RuleListSection() {
  // The scroller was handed references to the selection and to this section, so it goes first,
  // while both are still whole.
  scroller_.reset();
  // The page's flag must not stay on for an edit that went with the section.
  if (editingRuleId_ && ui_) {
    QPointer<PresetPageUiState> ui = ui_;
    options_.afterFrame([ui] {
      if (ui) ui->setRuleEditing(false);
    });
  }
}

bool RuleListSection::bind() {
  // Called from the constructor and again at every show; once an editor is found, further calls
  // change nothing.
  if (editor_) return true;
  editor_ = shell::findModel<PresetEditorModel>(this);
  if (!editor_) return false;
  preview_ = shell::findModel<RuleListPreviewModel>(this);
  check_ = shell::findModel<RouteCheckModel>(this);
  ui_ = shell::findModel<PresetPageUiState>(this);
  // Takes over the last reveal the page has recorded, so that a new section does not scroll once
  // more to a match an earlier one already dealt with.
  if (ui_) seenReveal_ = ui_->lastRevealRequest();
  compact_ = width() > 0 && width() < kCompactBelow;
  // The controls must exist before the first rebuild, which uses the header, the filter bar and
  // the add row without checking them.
  buildControls();
  editorConnection_ = connect(editor_, &PresetEditorModel::changed, this, [this] { rebuild(); });
  if (check_) connect(check_, &RouteCheckModel::changed, this, [this] { routeCheckChanged(); });
  rebuild();
  return true;
}

void RuleListSection::buildControls() {
  defaultAction_ = new DefaultActionControl(editor_->defaultAction(), {}, controls_);
  filterBar_ = new RuleFilterBar(compact_, {}, controls_);
  header_ = new RulesHeader(defaultAction_, filterBar_, compact_, controls_);
  controlsColumn_->addWidget(header_);
  connect(filterBar_->field(), &QLineEdit::textChanged, this, [this](const QString& text) {
    if (text == filterText_) return;
    filterText_ = text;
    rebuild();
  });
  if (check_) {
    checkField_ = new RouteCheckField(*check_, controls_);
    controlsColumn_->addWidget(checkField_);
  }
  addRow_ = new RuleAddRow(
      compact_, effectiveNewRuleAction(),
      [this](RuleAction action) {
        // Remembering the choice makes later rebuilds keep it; otherwise effectiveNewRuleAction
        // would put the chip back to the opposite of the default.
        newRuleAction_ = action;
        addRow_->setAction(action);
      },
      [this](const std::string& text, RuleAction action) { add(text, action); }, controls_);
  controlsColumn_->addWidget(addRow_);
}

// An action the user picked wins from then on, even if the default changes later. Until then a
// direct default gives proxy, and any other default, or no editor, gives direct.
RuleAction RuleListSection::effectiveNewRuleAction() const {
  if (newRuleAction_) return *newRuleAction_;
  // A new rule does the opposite of the default.
  return editor_ && editor_->defaultAction() == DefaultAction::direct ? RuleAction::proxy : RuleAction::direct;
}

QLineEdit* RuleListSection::filterField() const { return filterBar_ ? filterBar_->field() : nullptr; }

RuleRowView* RuleListSection::rowFor(int localId) const {
  const RuleRowHighlight* h = highlightFor(localId);
  return h == nullptr ? nullptr : static_cast<RuleRowView*>(h->row());
}

RuleRowHighlight* RuleListSection::highlightFor(int localId) const {
  const auto it = rowWidgets_.find(localId);
  return it == rowWidgets_.end() ? nullptr : it->second;
}

std::vector<int> RuleListSection::shownRuleIds() const {
  std::vector<int> ids;
  for (int i = 0; i < rows_->count(); ++i) {
    if (auto* h = dynamic_cast<RuleRowHighlight*>(rows_->itemAt(i)->widget())) {
      ids.push_back(static_cast<RuleRowView*>(h->row())->localId());
    }
  }
  return ids;
}

// Brings the whole section in line with the editor, the filter and the width. It can run at any
// time, including in the middle of an edit, because rows are matched by local id and keep their
// widgets.
void RuleListSection::rebuild() {
  if (!editor_) return;
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const bool readOnly = editor_->readOnly();
  const std::vector<RuleItem> rules = editor_->rules();
  const QString needle = filterText_.toLower();
  std::vector<int> visible;
  for (int i = 0; i < static_cast<int>(rules.size()); ++i) {
    // The filter ignores case and looks for a substring; visible holds indexes into the full rule
    // list, not positions on screen.
    if (needle.isEmpty() || rls::fromStd(rules[static_cast<std::size_t>(i)].text).toLower().contains(needle)) {
      visible.push_back(i);
    }
  }
  // A drop uses the position on screen as the new index in the model, which holds only when every
  // rule is shown. With a filter that leaves rules 1 and 4, the second position would wrongly mean
  // index 1.
  const bool reorderEnabled = !readOnly && filterText_.isEmpty();
  // The edited rule may have been removed by another route; without this the page would keep its
  // editing flag.
  if (editingRuleId_ && editor_->indexOfRule(*editingRuleId_) < 0) setEditing(std::nullopt);

  // Controls.
  const int margin = sideMargin();
  controlsColumn_->setContentsMargins(margin, 8, margin, 8);
  contentColumn_->setContentsMargins(margin, pinned_ ? 4 : 0, margin, 16);
  header_->setCompact(compact_);
  defaultAction_->setValue(
      editor_->defaultAction(), readOnly ? DefaultActionControl::OnChoose{} : [this](DefaultAction a) {
        if (editor_) editor_->setDefaultAction(a);
      });
  filterBar_->setOnBulk(readOnly ? std::function<void()>{} : [this] { openBulk(); });
  addRow_->setVisible(!readOnly);
  addRow_->setCompact(compact_);
  addRow_->setAction(effectiveNewRuleAction());

  // Rows, kept by local id.
  std::map<int, RuleRowHighlight*> kept;
  std::vector<RuleRowHighlight*> ordered;
  for (int index : visible) {
    const RuleItem& rule = rules[static_cast<std::size_t>(index)];
    RuleRowView::Inputs in{rule, index, readOnly, compact_, reorderEnabled, editingRuleId_ == rule.localId};
    RuleRowHighlight* holder = nullptr;
    // A rule that still shows keeps its widget, and with it the focus and the text being edited.
    // Taking the entry out of the old map leaves behind just the rows that are no longer wanted.
    if (auto it = rowWidgets_.find(rule.localId); it != rowWidgets_.end()) {
      holder = it->second;
      rowWidgets_.erase(it);
      static_cast<RuleRowView*>(holder->row())->update(in);
      holder->setRuleIndex(index);
    } else {
      RuleRowView::Callbacks calls;
      // The callbacks carry the local id and not the index, since a kept row outlives insertions,
      // removals and moves that shift the indexes.
      calls.startEdit = [this](int id) { startEdit(id); };
      calls.commit = [this](int id, const std::string& text) { commit(id, text); };
      calls.remove = [this](int id) { remove(id); };
      calls.setAction = [this](int id, RuleAction a) { setAction(id, a); };
      calls.dragStart = [this](int id, QPoint) { dragging_ = id; };
      calls.dragMove = [this](int id, QPoint at) { dragMove(id, at); };
      calls.dragEnd = [this](int id, QPoint at) { dragEnd(id, at); };
      auto* row = new RuleRowView(in, std::move(calls), preview_, options_.afterFrame, rowsBox_);
      RuleRowHighlight::Options hopts;
      hopts.afterFrame = options_.afterFrame;
      hopts.motion = options_.motion;
      hopts.motion.duration = RuleRowHighlight::kScrollTime;
      hopts.onInView = [this] { selection_->markHandled(selection_->generation()); };
      holder = new RuleRowHighlight(check_, ui_, index, row, std::move(hopts), rowsBox_);
    }
    kept[rule.localId] = holder;
    ordered.push_back(holder);
  }
  for (auto& [id, gone] : rowWidgets_) {
    // Out of the tree at once, deleted once the press that removed it
    // has returned.
    rows_->removeWidget(gone);
    gone->hide();
    gone->setParent(nullptr);
    gone->deleteLater();
  }
  rowWidgets_ = std::move(kept);
  for (int i = 0; i < static_cast<int>(ordered.size()); ++i) {
    // Rows already in place are not touched. This also puts back a row that a drag has moved on
    // screen without the model following.
    if (rows_->indexOf(ordered[static_cast<std::size_t>(i)]) != i) {
      rows_->removeWidget(ordered[static_cast<std::size_t>(i)]);
      rows_->insertWidget(i, ordered[static_cast<std::size_t>(i)]);
    }
    // A child added to a parent that is already visible stays hidden until it is shown.
    ordered[static_cast<std::size_t>(i)]->show();
  }

  // The empty view and the reorder hint.
  if (empty_ != nullptr) {
    contentColumn_->removeWidget(empty_);
    empty_->deleteLater();
    empty_ = nullptr;
  }
  // Made anew on each rebuild because its text depends on the filter.
  if (visible.empty()) {
    empty_ = new RulesEmptyView(filterText_, content_);
    contentColumn_->insertWidget(contentColumn_->indexOf(rowsBox_) + 1, empty_);
  }
  hint_->setText(texts::clearFilterReorder(l));
  hint_->setVisible(!filterText_.isEmpty() && !readOnly && !visible.empty());
  // The contents above may have changed the height of the controls, for instance by hiding the add
  // row, so the pinning is judged again.
  checkPinned(false);
}

// Keeps the section's own state and the page's flag in step, so editingRuleId_ should change only
// here. It does not redraw; callers rebuild or change the model afterwards.
void RuleListSection::setEditing(std::optional<int> localId) {
  editingRuleId_ = localId;
  if (ui_) ui_->setRuleEditing(localId.has_value());
}

// Starts a load even for a list that already has a state, unlike ListStatusLine, which starts only
// the first. Texts that are not valid list rules are passed over.
void RuleListSection::listPreview(const std::vector<std::string>& texts) {
  if (!preview_) return;
  for (const std::string& text : texts) {
    const QString trimmed = trimRuleText(rls::fromStd(text));
    if (rls::isListRule(parseRuleInput(trimmed))) preview_->loadPreview(trimmed.toStdString());
  }
}

void RuleListSection::add(const std::string& text, RuleAction action) {
  if (!editor_) return;
  editor_->addRule(text, action);
  listPreview({text});
}

void RuleListSection::startEdit(int localId) {
  setEditing(localId);
  rebuild();
}

void RuleListSection::commit(int localId, const std::string& text) {
  if (!editor_) return;
  const int index = editor_->indexOfRule(localId);
  const QString trimmed = trimRuleText(rls::fromStd(text));
  std::optional<std::string> changed;
  // Text that trims to nothing leaves the rule as it was rather than deleting it, and so does a
  // rule that has disappeared meanwhile.
  if (index >= 0 && !trimmed.isEmpty()) {
    // The old text is copied before the change and compared afterwards: an edit ended with the
    // same text, as Escape does, loads no preview.
    const std::string old = editor_->rules()[static_cast<std::size_t>(index)].text;
    // Editing ends before the model changes, because the change can trigger a rebuild at once and
    // that one should already show the row closed.
    setEditing(std::nullopt);
    editor_->setRuleText(index, text);
    if (trimmed.toStdString() != old) changed = trimmed.toStdString();
  }
  // Always: the edit ends, whatever was stored.
  setEditing(std::nullopt);
  rebuild();
  if (changed) listPreview({*changed});
}

void RuleListSection::remove(int localId) {
  if (!editor_) return;
  const int index = editor_->indexOfRule(localId);
  if (index < 0) return;
  // The page's flag is cleared first, so the rebuild that the removal triggers finds no edit left.
  // There is no rebuild call here; the editor's changed signal brings it.
  if (editingRuleId_ == localId) setEditing(std::nullopt);
  editor_->removeRuleAt(index);
}

void RuleListSection::setAction(int localId, RuleAction action) {
  if (!editor_) return;
  const int index = editor_->indexOfRule(localId);
  // The index is looked up at the time of the call; a negative one means the rule is gone and the
  // choice is dropped.
  if (index >= 0) editor_->setRuleAction(index, action);
}

void RuleListSection::reorder(int from, int to) {
  if (editor_) editor_->moveRule(from, to);
}

void RuleListSection::openBulk() {
  if (!editor_ || editor_->readOnly()) return;
  shell::Router* router = shell::pageRouter(this);
  if (router == nullptr) return;
  QPointer<RuleListSection> self(this);
  openBulkRuleDialog(
      *router, effectiveNewRuleAction(),
      [self](const QStringList& lines, RuleAction action) -> QStringList {
        // The dialog's callback can come after the section is gone; an empty answer then reports
        // no refused lines.
        if (!self || !self->editor_) return {};
        std::vector<std::string> in;
        in.reserve(static_cast<std::size_t>(lines.size()));
        for (const QString& line : lines) in.push_back(line.toStdString());
        const std::vector<std::string> refused = self->editor_->addRules(
            in, action, [self](const std::string& text, RuleInputKind kind) {
              // Lines reported as lists start their previews here, as a single added rule does
              // through listPreview.
              if (self && self->preview_ && kind == RuleInputKind::list) self->preview_->loadPreview(text);
            });
        QStringList out;
        for (const std::string& line : refused) out << rls::fromStd(line);
        return out;
      },
      this);
}

void RuleListSection::routeCheckChanged() {
  if (!check_) return;
  const int request = check_->revealRequest();
  // The route check signals for other changes too; only a new request number is a new reveal.
  if (request == seenReveal_) return;
  seenReveal_ = request;
  if (ui_) ui_->setLastRevealRequest(request);
  const std::optional<std::int64_t> matched = check_->matchedRule();
  // The selection knows a rule by its model index written as text, rule 7 as "7", and
  // filteredIndexOf turns that back into a number.
  if (matched) selection_->select(QString::number(*matched));
}

// ---- The match scroller's view ----

bool RuleListSection::shown() const { return isVisible(); }

// Translates a model index into a position among the rows on screen. If a filter leaves rules 2, 5
// and 9, "5" gives 1 and "3" gives nothing, as does text that is not a number.
std::optional<int> RuleListSection::filteredIndexOf(const QString& ruleId) const {
  bool ok = false;
  const int index = ruleId.toInt(&ok);
  if (!ok) return std::nullopt;
  int position = 0;
  for (int i = 0; i < rows_->count(); ++i) {
    if (auto* h = dynamic_cast<RuleRowHighlight*>(rows_->itemAt(i)->widget())) {
      if (h->ruleIndex() == index) return position;
      ++position;
    }
  }
  return std::nullopt;
}

void RuleListSection::clearFilter() {
  // Clearing the field fires textChanged, which updates filterText_ and rebuilds, so all rules are
  // back when this returns.
  if (filterBar_ != nullptr) filterBar_->field()->clear();
}

// Counts the rows that pass the filter, not the rules of the preset.
int RuleListSection::count() const { return static_cast<int>(rowWidgets_.size()); }

QScrollBar* RuleListSection::scrollBar() const { return scroll_->verticalScrollBar(); }

// Measured in the scrolled content, so it includes the controls while they scroll with the rows.
int RuleListSection::headerEnd() const { return rowsBox_->mapTo(content_, QPoint(0, 0)).y(); }

int RuleListSection::viewportHeight() const { return scroll_->viewport()->height(); }

// ---- Layout ----

void RuleListSection::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  bind();
}

void RuleListSection::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The new height has to be noted before either branch, as both end in checkPinned.
  lastMaxHeight_ = height();
  const bool compact = width() < kCompactBelow;
  if (compact != compact_) {
    compact_ = compact;
    rebuild();
  } else {
    checkPinned(false);
  }
}

bool RuleListSection::eventFilter(QObject* watched, QEvent* event) {
  if (watched == controls_ && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)) {
    const int measured = controls_->sizeHint().height();
    if (measured != controlsHeight_) {
      controlsHeight_ = measured;
      QPointer<RuleListSection> self(this);
      // The switch moves the controls to another parent, so it waits until their own resize or
      // layout event is over. By then the section may be deleted or hidden.
      options_.afterFrame([self] {
        if (self && self->isVisible()) self->checkPinned(true);
      });
    }
  }
  return QWidget::eventFilter(watched, event);
}

void RuleListSection::checkPinned(bool remeasured) {
  controlsHeight_ = controls_->sizeHint().height();
  // Pins the controls as long as at least kListRoom is left for the rows. A negative height means
  // none has been measured yet and counts as fitting.
  const bool fits = lastMaxHeight_ < 0 || lastMaxHeight_ - controlsHeight_ >= kListRoom;
  if (fits != pinned_) applyPinned(fits, remeasured);
}

bool RuleListSection::focusInControls() const {
  const QWidget* focus = QApplication::focusWidget();
  return focus != nullptr && controls_->isAncestorOf(focus);
}

// Moves the controls between the fixed region above the list and the top of the scrolled content,
// then corrects the scroll offset so that the same rows stay in view. Offset and focus are noted
// before the move, since the move disturbs both.
void RuleListSection::applyPinned(bool pinned, bool remeasured) {
  QScrollBar* bar = scroll_->verticalScrollBar();
  const int noted = bar->value();
  if (!pinned) savedOffset_ = noted;
  const bool focusWasInControls = focusInControls();
  QWidget* focus = focusWasInControls ? QApplication::focusWidget() : nullptr;
  pinned_ = pinned;
  if (pinned) {
    contentColumn_->removeWidget(controls_);
    layout_->setRegion(shell::PinnedRegion::controls, controls_);
  } else {
    layout_->setRegion(shell::PinnedRegion::controls, nullptr);
    // The widget must become a child of the content first, so that it scrolls and is clipped with
    // the rows.
    controls_->setParent(content_);
    contentColumn_->insertWidget(0, controls_);
  }
  // Changing its parent hides a widget in Qt.
  controls_->show();
  // Moving the block takes the focus with it; the field keeps it.
  if (focus != nullptr) focus->setFocus(Qt::OtherFocusReason);
  const int height = controlsHeight_;
  const int saved = savedOffset_;
  QPointer<RuleListSection> self(this);
  // The scroll range fits the new arrangement only after the next layout, so the offset is set
  // then.
  options_.afterFrame([self, pinned, noted, height, saved, remeasured, focusWasInControls] {
    if (!self || !self->isVisible()) return;
    QScrollBar* b = self->scroll_->verticalScrollBar();
    int target = b->value();
    if (pinned) {
      // With controls 150 px high, offset 550 becomes 400 when they leave the content, the reverse
      // of 400 becoming 550 when they enter it. Below 150 the controls were still partly in view,
      // and the offset from before unpinning is restored.
      target = noted < height ? saved : noted - height;
    } else if (!focusWasInControls && noted != 0) {
      // At offset 0, or with the focus in the controls, the offset is left alone, so that the
      // controls do not scroll out of sight.
      target = noted + height;
    }
    b->setValue(std::clamp(target, b->minimum(), b->maximum()));
    QWidget* focused = QApplication::focusWidget();
    if (focused != nullptr && self->rowsBox_->isAncestorOf(focused)) self->scroll_->ensureWidgetVisible(focused);
    // Whoever is typing in the controls is not scrolled away to a match.
    if (!self->check_ || self->focusInControls()) return;
    const int pending = self->check_->revealRequest();
    const int performed = self->ui_ ? self->ui_->lastPerformedReveal() : 0;
    // A match still waiting to be shown is asked for again, because the move may have upset the
    // scroll to it; after a remeasure this is done regardless of the counters.
    if (remeasured || (pending > self->seenReveal_ && pending > performed)) self->check_->renewReveal();
  });
}

// ---- Dragging by the handle ----

int RuleListSection::dropIndexAt(QPoint global) const {
  const int y = rowsBox_->mapFromGlobal(global).y();
  int index = 0;
  for (int i = 0; i < rows_->count(); ++i) {
    const QWidget* w = rows_->itemAt(i)->widget();
    if (w == nullptr) continue;
    if (y > w->geometry().center().y()) index = i + 1;
  }
  return index;
}

void RuleListSection::dragMove(int localId, QPoint global) {
  if (dragging_ != localId) return;
  RuleRowHighlight* holder = highlightFor(localId);
  if (holder == nullptr) return;
  const int from = rows_->indexOf(holder);
  int to = dropIndexAt(global);
  // Taking the row out closes its old place, so gaps behind it move up by one. Dragging row 0 to
  // gap 2 puts it at position 1, between the former second and third rows.
  if (to > from) --to;
  to = std::clamp(to, 0, rows_->count() - 1);
  if (to == from) return;
  // The row follows the pointer; the model changes on release.
  rows_->removeWidget(holder);
  rows_->insertWidget(to, holder);
}

void RuleListSection::dragEnd(int localId, QPoint global) {
  if (dragging_ != localId) return;
  // The release may be at a point no move event reported, so the row is placed once more before
  // its position is read.
  dragMove(localId, global);
  dragging_.reset();
  RuleRowHighlight* holder = highlightFor(localId);
  if (holder == nullptr || !editor_) return;
  const int from = editor_->indexOfRule(localId);
  // The layout holds the wanted order and the editor still the old one; the position can serve as
  // a model index because reordering is offered only without a filter.
  const int to = rows_->indexOf(holder);
  if (from >= 0 && to >= 0 && from != to) {
    reorder(from, to);
  } else {
    // Nothing to move, so the rows are simply set back to the model's order.
    rebuild();
  }
}

}  // namespace vexo::app::routing
