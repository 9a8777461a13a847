/*
 * Turns typed host names and URLs into a checked list and stores that list after each change made
 * in a bottom sheet. The strings in shown_ lead: an edit, add, delete or reset changes them first,
 * then the rows are marked or rebuilt from them and a filtered copy goes to the save queue. The
 * queue's work is a coroutine over shared state, so it makes one store call at a time and can
 * finish after the widget is gone. The opening function looks up the router and the model from a
 * widget, shows the sheet and waits until it closes.
 */
#include "app/settings/reach_entries_editor.hpp"

#include <algorithm>

#include <QBoxLayout>
#include <QEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>

#include "app/shell/app_state_model.hpp"
#include "app/shell/general_settings_actions.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/network_settings_texts.hpp"

namespace vexo::app::settings {

namespace reach_editor_detail {

const QRegularExpression& anyWhiteSpace() {
  // With Unicode properties on, \s also matches spaces outside ASCII, such as the no-break space
  // U+00A0; without the option a URL holding one would pass.
  static const QRegularExpression re(QStringLiteral("\\s"), QRegularExpression::UseUnicodePropertiesOption);
  return re;
}

const QRegularExpression& hostNameChars() {
  // Both anchors are needed so that the whole name is checked and not a part of it. The $ would
  // also match before a final newline, but the caller has trimmed that away.
  static const QRegularExpression re(QStringLiteral("^[\\p{L}\\p{N}.-]+$"),
                                     QRegularExpression::UseUnicodePropertiesOption);
  return re;
}

// Marks where the host of a URL stops: in "example.com?q=1" the match is at the question mark, so
// the host is "example.com".
const QRegularExpression& urlHostEnd() {
  static const QRegularExpression re(QStringLiteral("[/?#]"));
  return re;
}

QFont reachMonoFont() { return QFontDatabase::systemFont(QFontDatabase::FixedFont); }

// The sheet's width: the navigator's less its margins, at most a phone's.
constexpr int kSheetMaxWidth = 560;
constexpr int kSheetMargin = 8;
constexpr int kCloseIconSize = 14;

// Takes its colour from the parent's theme when it is made; with a null parent the label keeps the
// default colour.
QLabel* reachErrorLine(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  if (const QWidget* w = parent)
    label->setStyleSheet(
        QStringLiteral("color: %1;").arg(shell::themeOf(w).colors.status.danger.name(QColor::HexArgb)));
  // An explicit hide keeps the line down when its parent is shown, and a hidden widget takes no
  // room in the layout.
  label->hide();
  return label;
}

}  // namespace reach_editor_detail

namespace red = reach_editor_detail;

std::optional<QString> normalizeReachEntry(const QString& text) {
  const QString trimmed = text.trimmed();
  const QString lower = trimmed.toLower();
  // The scheme is matched on the lower-case copy, while the host is cut from the trimmed text, so
  // the match ignores case without changing what is returned.
  for (const QLatin1String scheme : {QLatin1String("http://"), QLatin1String("https://")}) {
    if (!lower.startsWith(scheme)) continue;
    const QString rest = trimmed.mid(scheme.size());
    const qsizetype cut = rest.indexOf(red::urlHostEnd());
    const QString host = cut < 0 ? rest : rest.left(cut);
    if (host.isEmpty() || trimmed.contains(red::anyWhiteSpace())) return std::nullopt;
    return trimmed;
  }
  // Text without an http(s) scheme ends up here, the empty string included, which fails for want
  // of a dot just as "localhost" does.
  if (!trimmed.contains(QLatin1Char('.'))) return std::nullopt;
  for (const QChar edge : {QLatin1Char('.'), QLatin1Char('-')}) {
    if (trimmed.startsWith(edge) || trimmed.endsWith(edge)) return std::nullopt;
  }
  // Slashes, colons and spaces are outside the allowed set, so "example.com/path" is refused here;
  // a path needs a scheme in front.
  if (!red::hostNameChars().match(trimmed).hasMatch()) return std::nullopt;
  return QStringLiteral("https://") + trimmed + QLatin1Char('/');
}

std::vector<std::string> reachListToStore(const QStringList& shown) {
  std::vector<std::string> out;
  for (const QString& entry : shown)
    if (normalizeReachEntry(entry)) out.push_back(entry.trimmed().toStdString());
  return out;
}

// ---- ReachSaveQueue ----

struct ReachSaveQueue::State {
  Store store;
  // No value means there is nothing to save. An empty vector is a real request, the one reset()
  // makes, so emptiness of the list cannot serve as the sign.
  std::optional<std::vector<std::string>> waiting;
  // True from the save that starts a drain until that drain finds nothing waiting; it keeps a
  // second drain from starting.
  bool running = false;
};

namespace reach_editor_detail {

bridge::Future<void> drainReachSaves(std::shared_ptr<ReachSaveQueue::State> state);

}  // namespace reach_editor_detail

ReachSaveQueue::ReachSaveQueue(Store store) : state_(std::make_shared<State>()) { state_->store = std::move(store); }

bool ReachSaveQueue::running() const { return state_->running; }

// Replaces whatever list was waiting. If A is being stored when B and then C arrive, the store
// gets A and then C.
void ReachSaveQueue::save(std::vector<std::string> list) {
  state_->waiting = std::move(list);
  if (state_->running) return;
  // Must come before the call below: the drain clears the flag at its end, and if it finished
  // within the call, a later set would leave the flag true with nothing running.
  state_->running = true;
  red::drainReachSaves(state_);
}

// The state is taken by value, so the coroutine holds its own share of it. A reference would
// dangle once the queue is destroyed during a store call.
bridge::Future<void> reach_editor_detail::drainReachSaves(std::shared_ptr<ReachSaveQueue::State> state) {
  // Tested again after each store call, because save() may have left a newer list during the wait.
  while (state->waiting) {
    std::vector<std::string> list = std::move(*state->waiting);
    // Moving out of an optional does not empty it. Without the reset the loop would go round again
    // and store the moved-from list.
    state->waiting.reset();
    // A failed save is the store's to report; the next list still goes.
    try {
      auto storing = state->store(std::move(list));
      co_await storing;
    } catch (...) {
    }
  }
  // Nothing suspends between the loop's last test and this line, so code on the same thread cannot
  // leave a list in between and see it stranded.
  state->running = false;
}

// ---- ReachEntryRow ----

ReachEntryRow::ReachEntryRow(int index, const QString& text, const QString& errorText,
                             std::function<void(QString)> onChange, std::function<void()> onDelete, QWidget* parent)
    : QWidget(parent) {
  // The object names carry the row's position, which is one reason the rows are made anew when
  // positions shift.
  const QString key = QStringLiteral("reach-entry-%1").arg(index);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  auto* line = new QHBoxLayout;
  line->setSpacing(4);
  field_ = new QLineEdit(text, this);
  field_->setObjectName(key);
  field_->setFont(red::reachMonoFont());
  line->addWidget(field_, 1);
  auto* remove = new QToolButton(this);
  remove->setObjectName(key + QStringLiteral("-delete"));
  remove->setProperty("vexoKind", QStringLiteral("icon"));
  remove->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
  remove->setIconSize(QSize(red::kCloseIconSize, red::kCloseIconSize));
  line->addWidget(remove);
  column->addLayout(line);
  error_ = red::reachErrorLine(errorText, this);
  error_->setObjectName(key + QStringLiteral("-invalid"));
  column->addWidget(error_);
  // The signal fires for the user's typing and not for setText(), so filling a field from code
  // does not start a save.
  connect(field_, &QLineEdit::textEdited, this, [onChange = std::move(onChange)](const QString& t) { onChange(t); });
  connect(remove, &QToolButton::clicked, this, [onDelete = std::move(onDelete)] { onDelete(); });
}

void ReachEntryRow::setInvalid(bool invalid) { error_->setVisible(invalid); }

// Reads the line's own hidden flag. isVisible() would be false for a marked row as long as the
// sheet itself is not on screen.
bool ReachEntryRow::invalidShown() const { return !error_->isHidden(); }

// ---- ReachEntriesEditor ----

ReachEntriesEditor::ReachEntriesEditor(QPointer<shell::AppStateModel> model, bool global, QWidget* textsFrom,
                                       shell::LogSink log, QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      global_(global),
      log_(std::move(log)),
      saves_([model = model_, global, log = log_](std::vector<std::string> list) {
        // The lambda holds copies and not the editor, since a drain may call it after the editor
        // is destroyed. Its captures read model_ and log_, which must therefore stay declared
        // ahead of saves_ in the class.
        return shell::storeReachList(model, global ? shell::ReachListSide::global : shell::ReachListSide::domestic,
                                     std::move(list), log);
      }) {
  const auto& l = shell::localizedTexts(textsFrom);
  invalidText_ = texts::invalid(l);
  setObjectName(QStringLiteral("reach-sheet"));
  // A plain QWidget subclass paints the background and border of its style sheet only with this
  // attribute set.
  setAttribute(Qt::WA_StyledBackground, true);
  // The look comes from textsFrom because the sheet may have no parent yet to find a theme
  // through.
  applyLook(textsFrom);
  if (model_) {
    const auto& stored = global_ ? model_->reachProbe.global : model_->reachProbe.domestic;
    const auto& defaults = global_ ? model_->reachDefaults.global : model_->reachDefaults.domestic;
    // Copied once: a later change of the stored list in the model does not reach the open sheet.
    for (const auto& e : stored.empty() ? defaults : stored) shown_.push_back(QString::fromStdString(e));
  }

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 12);
  column->setSpacing(8);
  auto* title = new QLabel(global_ ? texts::globalAddresses(l) : texts::addressesInsideTheCountry(l), this);
  title->setObjectName(QStringLiteral("reach-title"));
  title->setTextFormat(Qt::PlainText);
  QFont titleFont = title->font();
  titleFont.setWeight(QFont::DemiBold);
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.15);
  title->setFont(titleFont);
  column->addWidget(title);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  auto* rowsHost = new QWidget;
  rowsHost->setObjectName(QStringLiteral("reach-rows"));
  rows_ = new QVBoxLayout(rowsHost);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(6);
  // The stretch stays last and pushes the rows to the top; rebuildRows() inserts in front of it.
  rows_->addStretch(1);
  rowsHost->setAutoFillBackground(false);
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setWidget(rowsHost);
  column->addWidget(scroll, 1);

  auto* addLine = new QHBoxLayout;
  addField_ = new QLineEdit(this);
  addField_->setObjectName(QStringLiteral("reach-add"));
  addField_->setFont(red::reachMonoFont());
  addField_->setPlaceholderText(QStringLiteral("example.com"));
  addLine->addWidget(addField_, 1);
  auto* addButton = new QToolButton(this);
  addButton->setObjectName(QStringLiteral("reach-add-button"));
  addButton->setProperty("vexoKind", QStringLiteral("icon"));
  addButton->setText(QStringLiteral("+"));
  addLine->addWidget(addButton);
  column->addLayout(addLine);
  addError_ = red::reachErrorLine(invalidText_, this);
  addError_->setObjectName(QStringLiteral("reach-add-invalid"));
  column->addWidget(addError_);

  auto* resetLine = new QHBoxLayout;
  resetLine->addStretch(1);
  auto* resetButton = new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), texts::reset(l), this);
  resetButton->setObjectName(QStringLiteral("reach-reset"));
  resetButton->setProperty("vexoKind", QStringLiteral("text"));
  resetLine->addWidget(resetButton);
  column->addLayout(resetLine);

  // Typing lifts the mark without judging the new text; that waits for the next add().
  connect(addField_, &QLineEdit::textEdited, this, [this] {
    if (addInvalid_) setAddInvalid(false);
  });
  connect(addField_, &QLineEdit::returnPressed, this, &ReachEntriesEditor::add);
  connect(addButton, &QToolButton::clicked, this, &ReachEntriesEditor::add);
  connect(resetButton, &QPushButton::clicked, this, &ReachEntriesEditor::reset);
  rebuildRows();
}

void ReachEntriesEditor::applyLook(const QWidget* themeFrom) {
  const auto& colours = shell::themeOf(themeFrom).colors;
  // The rules name their widgets by id, so the border and radii do not spread to the labels and
  // fields inside.
  const QString sheet = QStringLiteral(
                            "QWidget#reach-sheet { background: %1; border: 1px solid %2; border-top-left-radius: "
                            "16px; border-top-right-radius: 16px; } QWidget#reach-rows { background: transparent; }")
                            .arg(colours.surfaceRaised.name(QColor::HexArgb), colours.line.name(QColor::HexArgb));
  // Setting the same sheet again would only send another palette change.
  if (styleSheet() != sheet) setStyleSheet(sheet);
}

// The parent change matters because openReachEntriesEditor() makes the sheet without a parent;
// once it is put into a tree, the theme is looked up from there.
void ReachEntriesEditor::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A new theme on the root reaches the sheet as a palette change.
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) applyLook(this);
}

ReachEntryRow* ReachEntriesEditor::row(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= rowWidgets_.size()) return nullptr;
  return rowWidgets_[static_cast<std::size_t>(index)];
}

// Called when positions change: add, remove and reset. edit() must not call it, as that would
// replace the field being typed in and lose its focus and cursor.
void ReachEntriesEditor::rebuildRows() {
  for (ReachEntryRow* r : rowWidgets_) {
    rows_->removeWidget(r);
    // A delete button's click leads here while the row's own signal is still running, so the row
    // cannot be destroyed on the spot. Hiding it takes it off the screen until the event loop
    // deletes it.
    r->deleteLater();
    r->hide();
  }
  rowWidgets_.clear();
  for (int i = 0; i < shown_.size(); ++i) {
    // The callbacks keep the index i, which stays right because each change of positions builds
    // new rows.
    auto* r = new ReachEntryRow(
        i, shown_[i], invalidText_, [this, i](QString text) { edit(i, text); }, [this, i] { remove(i); },
        rows_->parentWidget());
    r->setInvalid(!normalizeReachEntry(shown_[i]));
    rows_->insertWidget(i, r);
    rowWidgets_.push_back(r);
  }
}

// An invalid text stays in shown_ and on screen; the filter in reachListToStore() leaves it out of
// what is saved.
void ReachEntriesEditor::edit(int index, const QString& text) {
  if (index < 0 || index >= shown_.size()) return;
  shown_[index] = text;
  if (ReachEntryRow* r = row(index)) r->setInvalid(!normalizeReachEntry(text));
  save(reachListToStore(shown_));
}

// Blank input is ignored without a mark. Refused input stays in the field to be corrected. When
// the defaults are on show, the first add stores those defaults along with the new entry.
void ReachEntriesEditor::add() {
  const QString text = addField_->text().trimmed();
  if (text.isEmpty()) return;
  if (!normalizeReachEntry(text)) {
    setAddInvalid(true);
    return;
  }
  shown_.push_back(text);
  addField_->clear();
  setAddInvalid(false);
  rebuildRows();
  save(reachListToStore(shown_));
}

void ReachEntriesEditor::remove(int index) {
  if (index < 0 || index >= shown_.size()) return;
  shown_.removeAt(index);
  rebuildRows();
  save(reachListToStore(shown_));
}

// Reads the defaults from the model at the time of the press; if the model is gone, the sheet
// shows no rows.
void ReachEntriesEditor::reset() {
  shown_.clear();
  if (model_) {
    for (const auto& e : global_ ? model_->reachDefaults.global : model_->reachDefaults.domestic)
      shown_.push_back(QString::fromStdString(e));
  }
  rebuildRows();
  // The empty list stands for the defaults.
  save({});
}

void ReachEntriesEditor::save(std::vector<std::string> list) { saves_.save(std::move(list)); }

void ReachEntriesEditor::setAddInvalid(bool invalid) {
  addInvalid_ = invalid;
  addError_->setVisible(invalid);
}

bridge::Future<void> openReachEntriesEditor(QWidget* from, bool global) {
  shell::Router* router = from != nullptr ? shell::pageRouter(from) : nullptr;
  auto* model = from != nullptr ? shell::findModel<shell::AppStateModel>(from) : nullptr;
  if (router == nullptr || model == nullptr) co_return;
  QWidget* view = router->view();
  auto* sheet = new ReachEntriesEditor(model, global, from);
  // A view 640 wide gives min(560, 624) = 560 and an anchor at x = 40; one 400 wide gives 384 at x
  // = 8. The inner max keeps a very narrow view from giving a negative width.
  const int width = std::min(red::kSheetMaxWidth, std::max(0, view->width() - 2 * red::kSheetMargin));
  // Fixed before adjustSize(), so that the height is worked out for the final width.
  sheet->setFixedWidth(width);
  sheet->adjustSize();
  // The bottom edge: the router keeps an anchored entry inside the view.
  const QRect anchor((view->width() - width) / 2, view->height(), width, 0);
  auto showing = router->showDialog(sheet, shell::Router::DialogOptions{.barrierDismissible = true, .anchor = anchor});
  co_await showing;
}

}  // namespace vexo::app::settings
