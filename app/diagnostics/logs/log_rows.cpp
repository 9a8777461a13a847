/*
 * Shows log lines as rows of varying height in a QListView. The rows live in the view, the model
 * knows just their count, and the delegate reads from the view by row number. layoutRow() computes
 * the positions that measuring, painting and target clicks share, so the three agree. Selection is
 * a pair of row numbers kept by the view, apart from Qt's selection model. Measured heights are
 * cached, so whatever changes the wrapping has to empty that cache and cause a new items layout.
 */
#include "app/diagnostics/logs/log_rows.hpp"

#include <QAbstractListModel>
#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/shell/theme.hpp"

namespace vexo::app::diagnostics {

namespace log_rows_detail {

constexpr int kPadH = 14;
constexpr int kPadV = 5;
constexpr int kGap = 10;
constexpr int kLevelColumn = 56;
constexpr int kTargetMax = 280;
constexpr int kBar = 2;

// Messages wrap at word boundaries, and inside a word (a long address, a
// run of hex) only when it is wider than the row.
QTextOption wrapOption() {
  QTextOption option(Qt::AlignLeft | Qt::AlignTop);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // The painter takes the application's direction: a right-to-left UI
  // would push the core's English lines to the right edge of their column.
  option.setTextDirection(Qt::LeftToRight);
  return option;
}

// Lays the text out without painting it, using the same wrap option that paint() passes to
// drawText(); with a different one, the reserved height would not fit the lines drawn. Rounded up
// so that a fractional height does not cut into the last line.
int wrappedHeight(const QString& text, const QFont& font, int width) {
  QTextLayout layout(text, font);
  layout.setTextOption(wrapOption());
  layout.beginLayout();
  qreal height = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // The width comes before the height is read, since it decides how much text this line takes
    // and where the next one starts.
    line.setLineWidth(width);
    height += line.height();
  }
  layout.endLayout();
  return static_cast<int>(std::ceil(height));
}

const QString& noTime() {
  static const QString dash = QStringLiteral("—");
  return dash;
}

// A target has no spaces: it breaks anywhere, at most two lines, the
// second elided.
QStringList targetLines(const QString& target, const QFontMetrics& fm, int width) {
  if (fm.horizontalAdvance(target) <= width) return {target};
  // Starts at 1, so the first line takes a character even when the width is too small for it. With
  // room for ten equally wide characters, a target of 25 gives its first ten, then the other 15
  // elided to the same width.
  qsizetype fits = 1;
  while (fits < target.size() && fm.horizontalAdvance(target.left(fits + 1)) <= width) ++fits;
  return {target.left(fits), fm.elidedText(target.mid(fits), Qt::ElideRight, width)};
}

}  // namespace log_rows_detail

namespace lrd = log_rows_detail;

QColor logLevelColor(const LogRowColors& colors, LogLineLevel level) {
  switch (level) {
    case LogLineLevel::error:
      return colors.error;
    case LogLineLevel::warn:
      return colors.warn;
    case LogLineLevel::info:
      return colors.info;
    case LogLineLevel::debug:
      return colors.debug;
    case LogLineLevel::trace:
      return colors.trace;
    case LogLineLevel::unknown:
      break;
  }
  return colors.secondary;
}

// Returns a copy of the theme's colours at this moment; rows take on a changed theme only when a
// new set is passed to setColors().
LogRowColors logRowColorsOf(const QWidget* widget) {
  const shell::AppTheme& theme = shell::themeOf(widget);
  const shell::AppColors& c = theme.colors;
  LogRowColors colors;
  colors.error = theme.scheme.error;
  colors.warn = c.status.warning;
  colors.info = c.accentPalette.accent;
  colors.debug = c.textSecondary;
  colors.trace = c.textTertiary;
  colors.text = c.textPrimary;
  colors.secondary = c.textSecondary;
  colors.tertiary = c.textTertiary;
  colors.errorTint = c.status.dangerSoft;
  colors.selection = c.accentPalette.accentSoft;
  colors.background = c.background;
  return colors;
}

// Supplies nothing but the number of rows; data() is empty because the delegate paints from the
// view's rows_. reset() therefore has to follow each change of rows_, or the indexes and the rows
// would no longer match.
class LogRowsModel final : public QAbstractListModel {
 public:
  explicit LogRowsModel(QObject* parent) : QAbstractListModel(parent) {}
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : count_; }
  QVariant data(const QModelIndex&, int) const override { return {}; }
  void reset(int count) {
    beginResetModel();
    count_ = count;
    endResetModel();
  }

 private:
  int count_ = 0;
};

// The view is its parent as well as its source of rows, fonts and colours, so view_ stays valid
// while the delegate is in use.
class LogRowDelegate final : public QStyledItemDelegate {
 public:
  explicit LogRowDelegate(LogListView* view) : QStyledItemDelegate(view), view_(view) {}

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    // The height depends on the wrap width, so it is measured at the viewport's width. paint()
    // lays out again at the width of the item's rectangle, and the two must agree for the text to
    // fill its row exactly.
    const int width = view_->viewport()->width();
    return {width, view_->heightOf(index.row(), width)};
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const int row = index.row();
    if (row < 0 || row >= static_cast<int>(view_->rows_.size())) return;
    const LogLine& line = *view_->rows_[row].line;
    const LogRowColors& colors = view_->colors_;
    const QRect r = option.rect;
    const LogRowGeometry g = view_->layoutRow(line, r.width());
    p->save();
    // The second end may lie above the first after an upward drag: 7 to 3 selects rows 3 to 7.
    const bool selected = view_->selFrom_ >= 0 && row >= std::min(view_->selFrom_, view_->selTo_) &&
                          row <= std::max(view_->selFrom_, view_->selTo_);
    // Painted from back to front: the selection covers the error tint, and the coloured edge comes
    // last, so a selected error or warning still shows its level.
    if (line.level == LogLineLevel::error) p->fillRect(r, colors.errorTint);
    if (selected) p->fillRect(r, colors.selection);
    const QColor levelColor = logLevelColor(colors, line.level);
    if (line.level == LogLineLevel::error || line.level == LogLineLevel::warn)
      p->fillRect(QRect(r.left(), r.top(), lrd::kBar, r.height()), levelColor);
    const QPoint at = r.topLeft();

    QFont mono = view_->mono_;
    // An empty rectangle means that the part is not drawn. In the wide form the time rectangle is
    // there even without a stamp, and the dash fills it; in the narrow form it is left out.
    if (!g.time.isEmpty()) {
      p->setFont(mono);
      p->setPen(colors.tertiary);
      p->drawText(g.time.translated(at), Qt::AlignLeft | Qt::AlignTop, line.shortTime().value_or(lrd::noTime()));
    }
    if (!g.level.isEmpty()) {
      QFont heavy = mono;
      const bool strong = line.level == LogLineLevel::error || line.level == LogLineLevel::warn;
      heavy.setWeight(strong ? QFont::Bold : QFont::Medium);
      p->setFont(heavy);
      p->setPen(levelColor);
      p->drawText(g.level.translated(at), Qt::AlignLeft | Qt::AlignTop, logLineLevelLabel(line.level));
    }
    if (!g.targetLines.isEmpty()) {
      QFont target = view_->body_;
      // Marks targets equal to the module given to setRows(). The underline is set on a copy, so
      // body_, which is also used for measuring, stays plain.
      target.setUnderline(view_->module_ && line.target == view_->module_);
      p->setFont(target);
      p->setPen(colors.secondary);
      const int lineHeight = QFontMetrics(target).lineSpacing();
      QRect box = g.target.translated(at);
      // The split was made in layoutRow(), so each piece is drawn on its own; wrapping again here
      // could break the target at another place.
      for (const QString& text : g.targetLines) {
        p->drawText(QRect(box.left(), box.top(), box.width(), lineHeight), Qt::AlignLeft | Qt::AlignTop, text);
        box.translate(0, lineHeight);
      }
    }
    p->setFont(view_->body_);
    p->setPen(colors.text);
    p->drawText(QRectF(g.message.translated(at)), line.message, lrd::wrapOption());
    p->restore();
  }

 private:
  LogListView* view_;
};

LogListView::LogListView(QWidget* parent) : QListView(parent) {
  setObjectName(QStringLiteral("logs-list"));
  // Log lines are the core's own English text with addresses and targets in
  // it: every row keeps its left-to-right order and columns in any UI
  // language.
  setLayoutDirection(Qt::LeftToRight);
  model_ = new LogRowsModel(this);
  setModel(model_);
  setItemDelegate(new LogRowDelegate(this));
  // Qt's own selection is off, as selFrom_ and selTo_ take its place; with both active, two
  // different selections could show.
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Makes the scroll bar count pixels, the unit in which the offsets from the latest row are given
  // and restored; per item, it would count rows.
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setResizeMode(QListView::Adjust);
  setUniformItemSizes(false);
  setFrameShape(QFrame::NoFrame);
  setMouseTracking(false);
  setFocusPolicy(Qt::StrongFocus);
  mono_ = QFont(QStringLiteral("JetBrains Mono"));
  mono_.setStyleHint(QFont::Monospace);
  mono_.setPixelSize(11);
  body_ = font();
  body_.setPixelSize(12);
}

LogListView::~LogListView() = default;

// Old row numbers mean nothing in the new list, so the selection and any press in progress are
// dropped. The signal goes out last, when rows_ and the model agree again and a slot can query the
// view.
void LogListView::setRows(std::vector<Row> rows, std::optional<QString> module) {
  const bool hadSelection = hasRowSelection();
  rows_ = std::move(rows);
  module_ = std::move(module);
  selFrom_ = selTo_ = -1;
  pressRow_ = -1;
  dragging_ = false;
  // Heights are stored by line text, not by row number, so they survive a reload of the same
  // lines. The cache is emptied once it far outgrows the list: with 100 rows, above 464 entries.
  if (heights_.size() > 4 * rows_.size() + 64) heights_.clear();
  model_->reset(static_cast<int>(rows_.size()));
  if (hadSelection) emit selectionPresenceChanged(false);
}

int LogListView::rowCount() const { return static_cast<int>(rows_.size()); }

void LogListView::setWide(bool wide) {
  if (wide == wide_) return;
  wide_ = wide;
  // The width stays the same here, so heightOf() would not notice the change and would go on
  // returning heights of the other form.
  heights_.clear();
  scheduleDelayedItemsLayout();
}

void LogListView::setColors(const LogRowColors& colors) {
  colors_ = colors;
  // HexArgb keeps the alpha of the background, which the default colour name would lose.
  setStyleSheet(
      QStringLiteral("QListView { background: %1; border: none; }").arg(colors.background.name(QColor::HexArgb)));
  viewport()->update();
}

// Distance in pixels from the end of the list, 0 at the very end. With a maximum of 5000 and a
// value of 4700 it is 300, and scrollToOffset(300) returns to the same distance from the end even
// after the list has grown.
int LogListView::offsetFromLatest() const {
  const QScrollBar* bar = verticalScrollBar();
  return bar->maximum() - bar->value();
}

void LogListView::jumpToLatest() {
  // After setRows() the layout is still pending and the scroll bar has its old range; without this
  // call the jump would go to the old end.
  executeDelayedItemsLayout();
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void LogListView::scrollToOffset(int offset) {
  executeDelayedItemsLayout();
  // An offset larger than the range ends at the top, because the scroll bar limits its value.
  verticalScrollBar()->setValue(verticalScrollBar()->maximum() - offset);
}

void LogListView::selectRows(int from, int to) {
  const int last = rowCount() - 1;
  // std::clamp needs a lower bound no greater than the upper, so an empty list, with last at -1,
  // has to leave first.
  if (last < 0) return;
  setSelection(std::clamp(from, 0, last), std::clamp(to, 0, last));
}

void LogListView::clearRowSelection() { setSelection(-1, -1); }

void LogListView::setSelection(int from, int to) {
  const bool had = hasRowSelection();
  selFrom_ = from;
  selTo_ = to;
  viewport()->update();
  // Reports only a change between some selection and none: widening rows 3 to 5 into 3 to 6
  // repaints without a signal.
  if (had != hasRowSelection()) emit selectionPresenceChanged(hasRowSelection());
}

QString LogListView::selectedText() const {
  if (!hasRowSelection()) return {};
  QStringList lines;
  // Copies the stored text rather than the parsed parts, from top to bottom whichever way the
  // selection was made.
  for (int row = std::min(selFrom_, selTo_); row <= std::max(selFrom_, selTo_); ++row)
    lines << QString::fromStdString(*rows_[row].stored);
  return lines.join(QLatin1Char('\n'));
}

// Rectangles are relative to the row's top left corner; paint() and targetRect() move them into
// place. The wide form puts time, level, target and message side by side. The narrow form has
// level and target on the left and the time on the right, with the message below at full width.
LogRowGeometry LogListView::layoutRow(const LogLine& line, int width) const {
  LogRowGeometry g;
  const QFontMetrics mono(mono_);
  const QFontMetrics body(body_);
  const int left = lrd::kPadH;
  // Leaves at least 40 pixels between the edges, so widths stay positive in a tiny viewport: at a
  // width of 50, right is 54 and not 36.
  const int right = std::max(left + 40, width - lrd::kPadH);
  const std::optional<QString> time = line.shortTime();
  const QString level = logLineLevelLabel(line.level);
  if (wide_) {
    int x = left;
    // Measured from a sample, not from the line's own stamp, so the column is equally wide in each
    // row and the levels line up.
    const int timeWidth = mono.horizontalAdvance(QStringLiteral("0000-00-00 00:00:00"));
    g.time = QRect(x, lrd::kPadV, timeWidth, mono.lineSpacing());
    x += timeWidth + lrd::kGap;
    if (!level.isEmpty()) g.level = QRect(x, lrd::kPadV, lrd::kLevelColumn, mono.lineSpacing());
    // Advances even without a level, to keep the following parts aligned with other rows.
    x += lrd::kLevelColumn;
    int tall = mono.lineSpacing();
    // Unlike time and level, the target takes only the width of its text, and none when absent, so
    // messages start at different places.
    if (line.target) {
      g.targetLines = lrd::targetLines(*line.target, body, lrd::kTargetMax);
      int targetWidth = 0;
      for (const QString& text : g.targetLines) targetWidth = std::max(targetWidth, body.horizontalAdvance(text));
      const int lines = static_cast<int>(g.targetLines.size());
      g.target = QRect(x, lrd::kPadV, targetWidth, body.lineSpacing() * lines);
      x += targetWidth + lrd::kGap;
      tall = std::max(tall, g.target.height());
    }
    // With a row width of 900 and a time 125 wide, right is 886 and x is 14 + 125 + 10 + 56 = 205,
    // which leaves 681 for the message when there is no target.
    const int messageWidth = std::max(40, right - x);
    const int need = lrd::wrappedHeight(line.message, body_, messageWidth);
    g.message = QRect(x, lrd::kPadV, messageWidth, std::max(need, body.lineSpacing()));
    g.height = std::max(tall, g.message.height()) + 2 * lrd::kPadV;
    return g;
  }
  int x = left;
  int first = body.lineSpacing();
  if (!level.isEmpty()) {
    g.level = QRect(x, lrd::kPadV, mono.horizontalAdvance(level), mono.lineSpacing());
    x += g.level.width() + 8;
  }
  int timeWidth = 0;
  if (time) {
    timeWidth = mono.horizontalAdvance(*time);
    g.time = QRect(right - timeWidth, lrd::kPadV, timeWidth, mono.lineSpacing());
  }
  if (line.target) {
    // Keeps the time and a gap of 8 free on the right. At a row width of 360, a level 33 wide and
    // a time 125 wide give 346 - 55 - 133 = 158 for the target.
    const int room = std::max(40, right - x - (timeWidth > 0 ? timeWidth + 8 : 0));
    g.targetLines = lrd::targetLines(*line.target, body, std::min(room, lrd::kTargetMax));
    int targetWidth = 0;
    for (const QString& text : g.targetLines) targetWidth = std::max(targetWidth, body.horizontalAdvance(text));
    g.target = QRect(x, lrd::kPadV, targetWidth, body.lineSpacing() * static_cast<int>(g.targetLines.size()));
    first = std::max(first, g.target.height());
  }
  // The message starts below the taller of one text line and the target, which may take two lines:
  // with first at 15, top is 5 + 15 + 2 = 22.
  const int top = lrd::kPadV + first + 2;
  const int messageWidth = right - left;
  const int need = lrd::wrappedHeight(line.message, body_, messageWidth);
  g.message = QRect(left, top, messageWidth, std::max(need, body.lineSpacing()));
  g.height = top + g.message.height() + lrd::kPadV;
  return g;
}

// Measures a text once and reuses the result for rows with the same stored text, which relies on
// equal text having equal parsed parts. The cache serves one width at a time and is emptied when
// asked for another. A row out of range has height 0.
int LogListView::heightOf(int row, int width) const {
  if (row < 0 || row >= rowCount()) return 0;
  if (width != heightsWidth_) {
    heights_.clear();
    heightsWidth_ = width;
  }
  const std::string& key = *rows_[row].stored;
  if (const auto it = heights_.find(key); it != heights_.end()) return it->second;
  const int height = layoutRow(*rows_[row].line, width).height;
  heights_.emplace(key, height);
  return height;
}

LogRowGeometry LogListView::geometryOf(int row) const {
  if (row < 0 || row >= rowCount()) return {};
  return layoutRow(*rows_[row].line, viewport()->width());
}

QRect LogListView::rowRect(int row) const { return visualRect(model_->index(row, 0)); }

// Given in viewport coordinates, like the mouse positions it is compared with, so it moves as the
// list scrolls. Empty for a row without a target.
QRect LogListView::targetRect(int row) const {
  const LogRowGeometry g = geometryOf(row);
  if (g.targetLines.isEmpty()) return {};
  return g.target.translated(rowRect(row).topLeft());
}

void LogListView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QListView::mousePressEvent(event);
  setFocus(Qt::MouseFocusReason);
  // Only remembered here: whether this becomes a click or a drag is decided by later moves and the
  // release. A press beside the rows gives -1, which rules out both a drag and a target click.
  pressRow_ = indexAt(event->position().toPoint()).row();
  pressAt_ = event->position().toPoint();
  dragging_ = false;
}

void LogListView::mouseMoveEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton) || pressRow_ < 0) return;
  const QPoint at = event->position().toPoint();
  // Small movements still count as a click. Once dragging_ is set the distance no longer matters,
  // so a drag can shrink back to its first row.
  if (!dragging_ && (at - pressAt_).manhattanLength() < QApplication::startDragDistance()) return;
  dragging_ = true;
  int row = indexAt(at).row();
  // A point above the viewport stands for the first row of the whole list, any other point off the
  // rows for the last one.
  if (row < 0) row = at.y() < 0 ? 0 : rowCount() - 1;
  selectRows(pressRow_, row);
}

void LogListView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QListView::mouseReleaseEvent(event);
  const bool wasDrag = dragging_;
  dragging_ = false;
  const int row = pressRow_;
  pressRow_ = -1;
  // The moves have already set the selection, so the release of a drag must not go on to clear it.
  if (wasDrag) return;
  // A click: no selection, and a click on a target picks it.
  clearRowSelection();
  // Press and release have to hit the same row, and the release must lie on the target's own
  // rectangle, so a click on the message picks nothing.
  if (row >= 0 && row == indexAt(event->position().toPoint()).row() &&
      targetRect(row).contains(event->position().toPoint()) && rows_[row].line->target) {
    emit targetClicked(*rows_[row].line->target);
  }
}

void LogListView::mouseDoubleClickEvent(QMouseEvent* event) {
  // A double click selects its row, as a word selection would.
  const int row = indexAt(event->position().toPoint()).row();
  if (event->button() == Qt::LeftButton && row >= 0) selectRows(row, row);
}

void LogListView::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy)) {
    // Without a selection the copy key is still consumed, but the clipboard keeps its content.
    // Escape, in contrast, goes on to QListView when there is nothing to clear.
    if (hasRowSelection()) QGuiApplication::clipboard()->setText(selectedText());
    return;
  }
  if (event->key() == Qt::Key_Escape && hasRowSelection()) {
    clearRowSelection();
    return;
  }
  QListView::keyPressEvent(event);
}

void LogListView::resizeEvent(QResizeEvent* event) {
  QListView::resizeEvent(event);
  // A new width wraps messages differently; the new layout asks for size hints again, and
  // heightOf() then drops the heights of the old width.
  scheduleDelayedItemsLayout();
}

}  // namespace vexo::app::diagnostics
