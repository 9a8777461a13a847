/*
 * Shows the log buffer as a filtered list with a toolbar, an empty state and a status bar. Changes
 * of the model are gathered into one rebuild on the next event loop turn, which derives a new view
 * from the snapshot, if there is one, or else from the live buffer. `live_`, `snapshot_` and
 * `hasSelection_` decide together whether rows move: a snapshot freezes them, and a live list
 * without a selection goes to the newest line. `adjusting_` marks scrolling done by the screen
 * itself, so that it is not taken for the user's.
 */
#include "app/diagnostics/logs/logs_screen.hpp"

#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QIcon>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>
#include <utility>

#include "app/common/display_texts.hpp"
#include "app/common/text_styles.hpp"
#include "app/diagnostics/logs/log_rows.hpp"
#include "app/diagnostics/logs/logs_model.hpp"
#include "app/shell/link_inbox.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/import_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/shell_texts.hpp"
#include "app/tunnels/control/action_dialogs.hpp"
#include "app/tunnels/control/save_text_as.hpp"

namespace vexo::app::diagnostics {

namespace logs_screen_detail {

// The toolbar folds into two rows below this width (times the text scale).
constexpr int kWideToolbarFrom = 760;
// Rows are one line from this window width.
constexpr int kWideRowsFrom = 540;

// The glyph says nothing to a screen reader, so the tooltip's text also serves as the accessible
// name.
QPushButton* iconButton(const QString& glyph, const QString& tooltip, const QString& name, QWidget* parent) {
  auto* button = new QPushButton(glyph, parent);
  button->setObjectName(name);
  button->setProperty("vexoKind", QStringLiteral("icon"));
  button->setToolTip(tooltip);
  button->setAccessibleName(tooltip);
  button->setFixedSize(32, 32);
  return button;
}

// A small icon drawn from a text glyph.
QIcon glyphIcon(const QString& glyph, const QColor& color) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  QFont font;
  font.setPixelSize(22);
  p.setFont(font);
  p.setPen(color);
  p.drawText(pixmap.rect(), Qt::AlignCenter, glyph);
  return QIcon(pixmap);
}

// Plain text is set explicitly because a `QLabel` otherwise guesses the format and could render a
// text containing tags as rich text.
QLabel* plainLabel(const QString& text, const QString& name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setObjectName(name);
  return label;
}

// `HexArgb` keeps the alpha channel, which the default form of `QColor::name` drops, so
// translucent colours stay translucent.
QString chipSheet(const QColor& text, const QColor& border, const QColor& checkedBackground) {
  return QStringLiteral(
             "QPushButton { color: %1; border: 1px solid %2; border-radius: 14px; padding: 4px 10px; "
             "background: transparent; }"
             "QPushButton:checked { background: %3; }")
      .arg(text.name(QColor::HexArgb), border.name(QColor::HexArgb), checkedBackground.name(QColor::HexArgb));
}

// Takes every item out of `layout` (widgets stay with their parent) and
// deletes it with its nested layouts.
void dropLayout(QWidget* owner) {
  QLayout* old = owner->layout();
  if (old == nullptr) return;
  std::vector<QLayout*> stack{old};
  while (!stack.empty()) {
    QLayout* l = stack.back();
    stack.pop_back();
    // `takeAt(0)` shifts the remaining items down and returns null once the layout is empty, which
    // ends the loop.
    while (QLayoutItem* item = l->takeAt(0)) {
      if (QLayout* inner = item->layout()) {
        stack.push_back(inner);
        continue;  // deleted with its parent layout
      }
      delete item;
    }
  }
  // A widget accepts a new layout only when it has none, so the old one must be deleted before
  // `layoutToolbar` builds the next.
  delete old;
}

}  // namespace logs_screen_detail

namespace lsd = logs_screen_detail;

// The model is used but not owned, so it must outlive the screen. Texts and theme are looked up
// from `textsFrom`, or from the screen itself when that is null.
LogsScreen::LogsScreen(LogsModel& model, QWidget* textsFrom, Options options, QWidget* parent)
    : QWidget(parent), model_(model), textsFrom_(textsFrom ? textsFrom : this), clock_(std::move(options.clock)) {
  if (!clock_) clock_ = common::systemClock();
  setObjectName(QStringLiteral("logs-screen"));
  const texts::AppLocalizations& l = shell::localizedTexts(textsFrom_);
  const shell::AppTheme& theme = shell::themeOf(textsFrom_);
  const shell::AppColors& c = theme.colors;

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  // App bar: back and the title.
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("logs-app-bar"));
  bar->setProperty("vexoKind", QStringLiteral("appBar"));
  bar->setMinimumHeight(56);
  auto* barRow = new QHBoxLayout(bar);
  barRow->setContentsMargins(8, 8, 16, 8);
  auto* back = new QPushButton(QStringLiteral("←"), bar);
  back->setObjectName(QStringLiteral("logs-back"));
  back->setProperty("vexoKind", QStringLiteral("icon"));
  back->setAccessibleName(texts::back(l));
  back->setToolTip(texts::back(l));
  connect(back, &QPushButton::clicked, this, [this] {
    // Without a router the click does nothing.
    if (shell::Router* router = tunnels::actionRouterOf(this)) router->popOrGo(QStringLiteral("/"));
  });
  barRow->addWidget(back, 0, Qt::AlignVCenter);
  auto* title = lsd::plainLabel(texts::logs(l), QStringLiteral("logs-title"), bar);
  QFont titleFont = title->font();
  titleFont.setPixelSize(18);
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  barRow->addWidget(title, 1, Qt::AlignVCenter);
  outer->addWidget(bar);

  // Toolbar controls; their rows are laid out by form.
  toolbar_ = new QWidget(this);
  toolbar_->setObjectName(QStringLiteral("logs-toolbar"));
  chipsScroll_ = new QScrollArea(toolbar_);
  chipsScroll_->setObjectName(QStringLiteral("logs-chips-scroll"));
  chipsScroll_->setFrameShape(QFrame::NoFrame);
  // The chips keep their own width and scroll sideways when they do not fit.
  chipsScroll_->setWidgetResizable(false);
  chipsScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  chipsScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  chipsScroll_->setStyleSheet(
      QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  // Created without a parent because `setWidget` hands it to the scroll area, which then owns it.
  chipsHolder_ = new QWidget;
  chipsHolder_->setObjectName(QStringLiteral("logs-chips"));
  chipsScroll_->setWidget(chipsHolder_);

  const LogRowColors colors = logRowColorsOf(textsFrom_);
  // Entry 0 is the chip for all levels and entry i belongs to `kLogLineLevels[i - 1]`, so these
  // names must keep the order of that array.
  static constexpr const char* kChipNames[] = {"logs-level-all",  "logs-level-error", "logs-level-warn",
                                               "logs-level-info", "logs-level-debug", "logs-level-trace"};
  for (std::size_t i = 0; i < levelChips_.size(); ++i) {
    auto* chip = new QPushButton(toolbar_);
    chip->setObjectName(QString::fromLatin1(kChipNames[i]));
    chip->setCheckable(true);
    chip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The chips do not uncheck each other; `updateChips` sets all the check marks from the filter.
    chip->setAutoExclusive(false);
    const QColor text = i == 0 ? c.textPrimary : logLevelColor(colors, kLogLineLevels[i - 1]);
    chip->setStyleSheet(lsd::chipSheet(text, c.lineStrong, c.overlay));
    const std::optional<LogLineLevel> level = i == 0 ? std::nullopt
                                                     : std::optional<LogLineLevel>(kLogLineLevels[i - 1]);
    // `level` is captured by value, since it ends with this pass of the loop while the chip lives
    // on.
    connect(chip, &QPushButton::clicked, this, [this, level] { setLevel(level); });
    levelChips_[i] = chip;
  }

  search_ = new QLineEdit(toolbar_);
  search_->setObjectName(QStringLiteral("logs-search"));
  search_->setPlaceholderText(texts::searchMessages(l));
  search_->setAccessibleName(texts::searchMessages(l));
  search_->setClearButtonEnabled(true);
  search_->addAction(lsd::glyphIcon(QStringLiteral("⌕"), c.textTertiary), QLineEdit::LeadingPosition);
  search_->setMinimumWidth(120);
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) { setQuery(text); });

  moduleChip_ = new QPushButton(toolbar_);
  moduleChip_->setObjectName(QStringLiteral("logs-module-chip"));
  moduleChip_->setStyleSheet(lsd::chipSheet(c.textPrimary, c.accentPalette.accent, c.accentPalette.accentSoft));
  moduleChip_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Hidden until a module is chosen; `updateChips` shows it together with its text.
  moduleChip_->hide();
  connect(moduleChip_, &QPushButton::clicked, this, [this] { setModule(std::nullopt); });

  liveChip_ = new QPushButton(toolbar_);
  liveChip_->setObjectName(QStringLiteral("logs-live"));
  liveChip_->setStyleSheet(lsd::chipSheet(c.textPrimary, c.lineStrong, c.overlay));
  connect(liveChip_, &QPushButton::clicked, this, [this] { live_ ? pause() : resume(); });

  report_ = lsd::iconButton(QStringLiteral("⤴"), texts::reportAProblem(l), QStringLiteral("logs-report"), toolbar_);
  export_ = lsd::iconButton(QStringLiteral("⤓"), texts::exportToFile(l), QStringLiteral("logs-export"), toolbar_);
  copy_ = lsd::iconButton(QStringLiteral("❐"), texts::copyAll(l), QStringLiteral("logs-copy"), toolbar_);
  clear_ = lsd::iconButton(QStringLiteral("⊘"), texts::clearBuffer(l), QStringLiteral("logs-clear"), toolbar_);
  clear_->setStyleSheet(QStringLiteral("QPushButton { color: %1; } QPushButton:disabled { color: %2; }")
                            .arg(c.status.danger.name(QColor::HexArgb), c.textFaint.name(QColor::HexArgb)));
  connect(report_, &QPushButton::clicked, this, [this] { openReport(); });
  connect(export_, &QPushButton::clicked, this, [this] { exportLogsToFile(); });
  connect(copy_, &QPushButton::clicked, this, [this] { copyLogsToClipboard(); });
  connect(clear_, &QPushButton::clicked, this, [this] { clearLogs(); });
  outer->addWidget(toolbar_);
  auto* rule = new QFrame(this);
  rule->setObjectName(QStringLiteral("logs-toolbar-rule"));
  rule->setFixedHeight(1);
  rule->setStyleSheet(QStringLiteral("background: %1;").arg(c.line.name(QColor::HexArgb)));
  outer->addWidget(rule);

  // The list or the empty state, with the floating jump button.
  body_ = new QStackedWidget(this);
  body_->setObjectName(QStringLiteral("logs-body"));
  list_ = new LogListView(body_);
  list_->setColors(colors);
  empty_ = lsd::plainLabel(QString(), QStringLiteral("logs-empty"), body_);
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setWordWrap(true);
  empty_->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(c.textSecondary.name(QColor::HexArgb)));
  body_->addWidget(list_);
  body_->addWidget(empty_);
  outer->addWidget(body_, 1);
  // A child of the stack but not one of its pages: it floats above them and `placeJumpButton`
  // positions it by hand.
  jump_ = new QPushButton(QStringLiteral("↓  ") + texts::jumpToLatest(l), body_);
  jump_->setObjectName(QStringLiteral("logs-jump"));
  jump_->setProperty("vexoKind", QStringLiteral("filled"));
  jump_->hide();
  // Going to the newest line means going live again, so the button shares `resume()` with the live
  // chip.
  connect(jump_, &QPushButton::clicked, this, [this] { resume(); });

  connect(list_, &LogListView::targetClicked, this, [this](const QString& target) { toggleModule(target); });
  connect(list_, &LogListView::selectionPresenceChanged, this, [this](bool present) { onSelectionPresence(present); });
  // The scroll bar's signals also fire for the screen's own scrolling, which both handlers tell
  // apart by `adjusting_`.
  connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { onScrolled(); });
  connect(list_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { onRangeChanged(); });

  // Status bar.
  auto* status = new QWidget(this);
  status->setObjectName(QStringLiteral("logs-status"));
  auto* statusRow = new QHBoxLayout(status);
  statusRow->setContentsMargins(14, 6, 14, 6);
  statusRow->setSpacing(6);
  auto* dot = lsd::plainLabel(QStringLiteral("●"), QStringLiteral("logs-status-dot"), status);
  dot->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(c.accentPalette.accent.name(QColor::HexArgb)));
  status_ = lsd::plainLabel(QString(), QStringLiteral("logs-status-text"), status);
  unparsed_ = lsd::plainLabel(QString(), QStringLiteral("logs-status-unparsed"), status);
  unparsed_->setToolTip(texts::linesWhoseLog(l));
  levelNote_ = lsd::plainLabel(texts::levelSetSettings(l), QStringLiteral("logs-status-level-note"), status);
  for (QLabel* label : {status_, unparsed_, levelNote_})
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(c.textSecondary.name(QColor::HexArgb)));
  statusRow->addWidget(dot);
  statusRow->addWidget(status_);
  statusRow->addWidget(unparsed_);
  statusRow->addStretch(1);
  statusRow->addWidget(levelNote_);
  outer->addWidget(status);

  connect(&model_, &LogsModel::changed, this, [this] { scheduleRebuild(); });
  // These two touch nearly every control, so they run once all exist. The form comes first because
  // the rebuild reads `narrow_`.
  updateForm();
  rebuild();
}

LogsScreen::~LogsScreen() = default;

// There is no early return for an unchanged level: a click on the chosen chip has already flipped
// its check mark, and the rebuild sets it back.
void LogsScreen::setLevel(std::optional<LogLineLevel> level) {
  filter_.level = level;
  rebuild();
}

void LogsScreen::toggleModule(const QString& target) {
  // A second click on the target that is being filtered by removes the filter.
  setModule(filter_.module == target ? std::nullopt : std::optional<QString>(target));
}

void LogsScreen::setModule(std::optional<QString> module) {
  if (filter_.module == module) return;
  filter_.module = std::move(module);
  // The chip gets its place in the row before the rebuild fills in its text and shows it; while
  // hidden it takes no room.
  layoutToolbar();
  rebuild();
}

void LogsScreen::setQuery(const QString& query) {
  if (filter_.query == query) return;
  filter_.query = query;
  // For a query set from code. `setText` calls back into this method through `textChanged`, and
  // that inner call returns at once because the filter already holds the new query.
  if (search_->text() != query) search_->setText(query);
  rebuild();
}

void LogsScreen::pause() {
  // Cleared before the rebuild below, which then keeps the scroll position and does not jump to
  // the newest line.
  live_ = false;
  // A selection may have frozen the rows already; its snapshot is kept, so pausing does not move
  // them.
  if (!snapshot_) {
    snapshot_ = model_.lines();
    // Lines that came in since the last rebuild join the frozen view now.
    if (rebuildPending_) rebuild();
  }
  updateLiveChip();
}

void LogsScreen::resume() {
  live_ = true;
  // Dropped before the rebuild, which would otherwise show the frozen lines once more.
  snapshot_.reset();
  updateLiveChip();
  rebuild();
}

void LogsScreen::scheduleRebuild() {
  // A frozen view shows its snapshot: new lines change nothing on screen.
  if (snapshot_ || rebuildPending_) return;
  rebuildPending_ = true;
  QTimer::singleShot(0, this, [this] {
    // A rebuild made in the meantime, by a changed filter for example, has already taken in the
    // waiting lines.
    if (!rebuildPending_) return;
    rebuild();
  });
}

void LogsScreen::rebuild() {
  rebuildPending_ = false;
  const texts::AppLocalizations& l = shell::localizedTexts(textsFrom_);
  // The view gets its own copy of the lines, so the model can drop old ones while the list still
  // shows them.
  view_ = buildLogView(snapshot_ ? *snapshot_ : model_.lines(), filter_);
  std::vector<LogListView::Row> rows;
  rows.reserve(view_.shown.size());
  // The rows point into `view_`, which must therefore stay unchanged for as long as the list shows
  // them.
  for (const int i : view_.shown) rows.push_back({&view_.parsed[i], &view_.source[i]});

  // Read before the rows are exchanged, because that can move the scroll bar.
  const int keptValue = list_->verticalScrollBar()->value();
  // Without this flag the jumps of the scroll bar below would look like the user scrolling away
  // and pause a live list.
  adjusting_ = true;
  list_->setRows(std::move(rows), filter_.module);
  // The new scroll range must be known first: `setValue` clamps to the current range, and a stale
  // one would stop short.
  list_->settleLayout();
  if (live_ && !hasSelection_) {
    list_->jumpToLatest();
  } else {
    // The value counts from the top, so the same rows stay in view as long as those above them are
    // unchanged. In a list that became shorter it is clamped to the new end.
    list_->verticalScrollBar()->setValue(keptValue);
  }
  atLatest_ = list_->offsetFromLatest() <= kLatestSlack;
  adjusting_ = false;

  updateChips();
  // Judged by the source and not by the shown rows: a filter that hides every line leaves export,
  // copy and clear enabled.
  const bool anyLine = !view_.source.empty();
  export_->setEnabled(anyLine);
  copy_->setEnabled(anyLine);
  clear_->setEnabled(anyLine);
  if (view_.shown.empty()) {
    // Tells a filter without matches from a buffer without lines.
    empty_->setText(anyLine ? texts::noLogLines(l) : texts::noLogsYet(l));
    body_->setCurrentWidget(empty_);
  } else {
    body_->setCurrentWidget(list_);
  }
  status_->setText(texts::buffer(l, static_cast<std::int64_t>(view_.shown.size()),
                                 static_cast<std::int64_t>(view_.parsed.size()),
                                 static_cast<std::int64_t>(LogsModel::kCapacity)));
  // Lines of unknown level have no chip of their own, so the status bar is where their number
  // appears.
  const int unknown = view_.count(LogLineLevel::unknown);
  unparsed_->setVisible(unknown > 0);
  if (unknown > 0) unparsed_->setText(texts::unparsed(l, unknown));
  // Changing the page must not leave the button underneath it.
  jump_->raise();
}

void LogsScreen::onScrolled() {
  if (adjusting_) return;
  const bool at = list_->offsetFromLatest() <= kLatestSlack;
  // Acts when the list crosses the edge of the slack and not on each pixel in between.
  if (at == atLatest_) return;
  atLatest_ = at;
  // Leaving the newest line pauses, but scrolling back to it does not resume; that takes the live
  // chip or the jump button.
  if (!atLatest_ && live_) pause();
}

void LogsScreen::onRangeChanged() {
  // A paused list or one with a selection keeps its position when the range changes.
  if (adjusting_ || !live_ || hasSelection_) return;
  // New rows or a new width: a live list stays on the newest line.
  adjusting_ = true;
  list_->jumpToLatest();
  atLatest_ = true;
  adjusting_ = false;
}

void LogsScreen::onSelectionPresence(bool present) {
  if (present == hasSelection_) return;
  // Stored before the check for `live_`, since rebuilds of a paused view also lead up to a later
  // `resume()` that reads it.
  hasSelection_ = present;
  // A paused view has its own snapshot, which must survive the end of a selection.
  if (!live_) return;
  // `live_` stays true during a selection, so the view follows again once it ends. The snapshot is
  // taken from the view and not from the model, because lines may have arrived that are not on
  // screen yet.
  if (present) {
    // The rows stop moving under the user's selection.
    if (!snapshot_) snapshot_ = view_.source;
  } else if (snapshot_) {
    // Reset first, because `scheduleRebuild` does nothing while a snapshot exists.
    snapshot_.reset();
    scheduleRebuild();
  }
}

void LogsScreen::updateChips() {
  for (std::size_t i = 0; i < levelChips_.size(); ++i) {
    QPushButton* chip = levelChips_[i];
    if (i == 0) {
      chip->setText(texts::all(shell::localizedTexts(textsFrom_)));
      chip->setChecked(!filter_.level);
    } else {
      const LogLineLevel level = kLogLineLevels[i - 1];
      // The number covers all lines of the view, whatever the filter: with "error" chosen, the
      // chip for warnings still shows how many there are.
      chip->setText(logLineLevelLabel(level) + QStringLiteral("  ") + QString::number(view_.count(level)));
      // Without a chosen level this comparison is false for each level, and only the first chip is
      // checked.
      chip->setChecked(filter_.level == level);
    }
  }
  if (filter_.module) {
    moduleChip_->setText(texts::module_(shell::localizedTexts(textsFrom_), *filter_.module) + QStringLiteral("  ✕"));
  }
  moduleChip_->setVisible(filter_.module.has_value());
  // The scroll area does not resize its content, so the holder has to grow itself when a count
  // gains a digit or the module chip appears.
  if (narrow_) chipsHolder_->adjustSize();
}

void LogsScreen::updateLiveChip() {
  const texts::AppLocalizations& l = shell::localizedTexts(textsFrom_);
  const QString text = live_ ? texts::liveAutoScrolling(l) : texts::paused(l);
  // The narrow form has room for a glyph alone; the words remain in the tooltip and the accessible
  // name.
  if (narrow_) {
    liveChip_->setText(live_ ? QStringLiteral("▶") : QStringLiteral("⏸"));
  } else {
    liveChip_->setText((live_ ? QStringLiteral("● ") : QStringLiteral("○ ")) + text);
  }
  liveChip_->setToolTip(text);
  liveChip_->setAccessibleName(text);
  jump_->setVisible(!live_);
  placeJumpButton();
}

void LogsScreen::updateForm() {
  const QWidget* window = this->window();
  const int width = window->width();
  // The limit grows with the text: at a scale of 1.5 the toolbar folds below 1140 pixels.
  const bool narrow = common::useCompactLayout(this) || width < lsd::kWideToolbarFrom * common::textScaleOf(this);
  // Set before the early return because rows have a limit of their own: at 600 pixels and normal
  // text size the toolbar is folded while rows are still one line.
  list_->setWide(width >= lsd::kWideRowsFrom);
  levelNote_->setVisible(!common::useCompactLayout(this));
  // `formKnown_` lets the first call through, so the toolbar gets a layout even when `narrow_`
  // already has the right value.
  if (formKnown_ && narrow == narrow_) return;
  formKnown_ = true;
  narrow_ = narrow;
  layoutToolbar();
  updateLiveChip();
}

void LogsScreen::layoutToolbar() {
  // Both layouts go, since the chips move between the toolbar and the scrolling holder, and adding
  // a widget to a layout makes it a child of that layout's widget.
  lsd::dropLayout(toolbar_);
  lsd::dropLayout(chipsHolder_);
  const auto icons = [this](QHBoxLayout* row, int spacing) {
    for (QPushButton* b : {report_, export_, copy_, clear_}) {
      row->addWidget(b);
      // No gap follows the last button, so the row's margin alone sets the distance to the edge.
      if (b != clear_) row->addSpacing(spacing);
    }
  };
  const bool module = filter_.module.has_value();
  if (!narrow_) {
    // In the wide form the chips sit directly in the toolbar and the scroll area is empty.
    chipsScroll_->hide();
    auto* row = new QHBoxLayout(toolbar_);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(0);
    for (std::size_t i = 0; i < levelChips_.size(); ++i) {
      row->addWidget(levelChips_[i]);
      if (i + 1 < levelChips_.size()) row->addSpacing(6);
    }
    row->addSpacing(12);
    row->addWidget(search_, 1);
    if (module) {
      row->addSpacing(10);
      row->addWidget(moduleChip_);
    }
    row->addSpacing(10);
    row->addWidget(liveChip_);
    row->addSpacing(10);
    icons(row, 2);
    return;
  }
  auto* column = new QVBoxLayout(toolbar_);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(8);
  auto* chips = new QHBoxLayout(chipsHolder_);
  chips->setContentsMargins(0, 0, 0, 0);
  chips->setSpacing(0);
  for (std::size_t i = 0; i < levelChips_.size(); ++i) {
    chips->addWidget(levelChips_[i]);
    if (i + 1 < levelChips_.size()) chips->addSpacing(6);
  }
  if (module) {
    chips->addSpacing(10);
    chips->addWidget(moduleChip_);
  }
  chips->addStretch(1);
  chipsScroll_->show();
  // Done after the chips are in place, because the holder's size comes from its layout.
  chipsHolder_->adjustSize();
  // Room for the horizontal scroll bar is kept even while it is hidden; otherwise it would cover
  // part of the chips when it appears.
  chipsScroll_->setFixedHeight(chipsHolder_->sizeHint().height() +
                               chipsScroll_->horizontalScrollBar()->sizeHint().height() + 2);
  column->addWidget(chipsScroll_);
  // Made without a parent, as `addLayout` gives it to the column.
  auto* second = new QHBoxLayout;
  second->setSpacing(0);
  second->addWidget(search_, 1);
  second->addSpacing(8);
  second->addWidget(liveChip_);
  second->addSpacing(4);
  icons(second, 0);
  column->addLayout(second);
}

void LogsScreen::placeJumpButton() {
  if (jump_ == nullptr) return;
  // The button is in no layout, so its size and place must be worked out again whenever its
  // surroundings change.
  jump_->adjustSize();
  const QSize size = jump_->sizeHint();
  // Keeps 16 pixels to the right and bottom edges: in a body of 800 by 500 a button of 140 by 32
  // goes to 644, 452.
  jump_->setGeometry(body_->width() - size.width() - 16, body_->height() - size.height() - 16, size.width(),
                     size.height());
  jump_->raise();
}

void LogsScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  updateForm();
  placeJumpButton();
}

// The constructor may have measured before the screen was placed in its final window, so form and
// button position are worked out again here.
void LogsScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  updateForm();
  placeJumpButton();
}

// Writes the whole buffer as it is when the call is made, without regard to filter or pause. Lines
// that arrive while the user is choosing a file are not included.
bridge::Future<void> LogsScreen::exportLogsToFile() {
  // The screen can be deleted while the coroutine waits, and this pointer becomes null when that
  // happens.
  QPointer<LogsScreen> self = this;
  const texts::AppLocalizations& l = shell::localizedTexts(textsFrom_);
  const tunnels::SaveTextAs save = tunnels::saveTextAsOf(this);
  std::exception_ptr failure;
  std::optional<QString> path;
  try {
    auto saving = save(this, QStringList{QStringLiteral("txt"), QStringLiteral("log")}, texts::exportLogs(l),
                       logExportFileName(clock_->now()), model_.text());
    path = co_await saving;
  } catch (...) {
    // Kept for later, so that success and failure both pass the check for a deleted screen before
    // anything is shown.
    failure = std::current_exception();
  }
  if (self.isNull()) co_return;
  // Looked up again after the wait, since the texts fetched before it may no longer be the current
  // ones.
  const texts::AppLocalizations& shownIn = shell::localizedTexts(self->textsFrom_);
  if (failure) {
    tunnels::showActionSnack(&shell::appScaffoldMessengerKey(),
                             texts::exportFailed(shownIn, common::userErrorText(shownIn, failure)));
    co_return;
  }
  // No path and no failure means nothing was saved, so no message appears.
  if (!path) co_return;
  tunnels::showActionSnack(&shell::appScaffoldMessengerKey(), texts::exportedTo(shownIn, *path));
}

void LogsScreen::copyLogsToClipboard() {
  // Takes the model's whole text, including lines that the filter hides.
  QGuiApplication::clipboard()->setText(model_.text());
  tunnels::showActionSnack(&shell::appScaffoldMessengerKey(),
                           texts::logsCopiedToClipboard(shell::localizedTexts(textsFrom_)));
}

// The view follows through `changed()`; a frozen one goes on showing its snapshot until it is
// released.
void LogsScreen::clearLogs() { model_.clear(); }

void LogsScreen::openReport() {
  if (shell::Router* router = tunnels::actionRouterOf(this)) router->push(QStringLiteral("/report"));
}

LogsPage::LogsPage(QWidget* parent) : BuiltOnShowPage(QStringLiteral("logs-page"), parent) {}

// Returns null when no provider scope or no model is found, so the caller must be ready for a page
// without a screen.
LogsScreen* LogsPage::build() {
  const shell::ProviderScope* scope = shell::scopeOf(this);
  if (scope == nullptr) return nullptr;
  LogsModel* model = scope->find<LogsModel>();
  if (model == nullptr) return nullptr;
  // The page is passed as the place to look up texts and theme, because the new screen is given no
  // parent here and its constructor already needs both.
  return new LogsScreen(*model, this, LogsScreen::Options{.clock = scope->share<common::Clock>()});
}

}  // namespace vexo::app::diagnostics
