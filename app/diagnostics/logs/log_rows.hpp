#pragma once
// The log viewer's list: one painted row per shown `LogLine`, newest at the
// bottom, so the scroll offset from the bottom (`offsetFromLatest`) is 0 at
// the newest line. Rows are painted, never widgets: a rebuild over the
// whole buffer only swaps the row list.
//
// Wide rows (`setWide(true)`) are one line: time ("—" without one), level
// in a 56-pixel column, target (at most 280 pixels, two lines, then an
// ellipsis), message wrapping freely. Narrow rows put level, target and
// time on a first line and the message under it. Error rows are tinted;
// error and warn rows carry a 2-pixel bar in the level's colour. All text
// is drawn as plain text.
//
// Selection: a drag across rows selects them (a click selects nothing);
// Copy (Ctrl+C) puts their stored lines on the clipboard. A click on a
// row's target reports the target (`targetClicked`).
#include <QColor>
#include <QFont>
#include <QListView>
#include <QString>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/diagnostics/logs/log_line.hpp"

namespace vexo::app::diagnostics {

class LogRowsModel;

struct LogRowColors {
  QColor error, warn, info, debug, trace;
  QColor text, secondary, tertiary, errorTint, selection, background;
};
// The level's colour: error the theme's error colour, warn its warning
// colour, info its accent, debug and trace muted text colours; unknown the
// secondary text colour.
QColor logLevelColor(const LogRowColors& colors, LogLineLevel level);
// The colours of the theme above `widget`.
LogRowColors logRowColorsOf(const QWidget* widget);

// One row's places inside its rectangle (origin at the row's top left).
struct LogRowGeometry {
  QRect time, level, target, message;
  QStringList targetLines;  // at most two, the second elided
  int height = 0;
};

class LogListView final : public QListView {
  Q_OBJECT

 public:
  // A row as shown: the parsed line and its stored text (what Copy copies).
  struct Row {
    const LogLine* line = nullptr;
    const std::string* stored = nullptr;
  };

  explicit LogListView(QWidget* parent = nullptr);
  ~LogListView() override;

  // The rows, oldest first; the pointers stay valid until the next call.
  void setRows(std::vector<Row> rows, std::optional<QString> module);
  int rowCount() const;
  void setWide(bool wide);
  bool wide() const { return wide_; }
  void setColors(const LogRowColors& colors);
  const LogRowColors& colors() const { return colors_; }

  // Pixels between the bottom of the view and the bottom of the newest row.
  int offsetFromLatest() const;
  void jumpToLatest();
  // Lays the rows out now (the view does it on its next turn otherwise),
  // so the scroll range is the new one.
  void settleLayout() { executeDelayedItemsLayout(); }
  void scrollToOffset(int offset);

  // Rows from..to (inclusive, any order); clearRowSelection drops it.
  void selectRows(int from, int to);
  void clearRowSelection();
  bool hasRowSelection() const { return selFrom_ >= 0; }
  QString selectedText() const;

  LogRowGeometry geometryOf(int row) const;
  QRect rowRect(int row) const;
  // The row's target rectangle in viewport coordinates; empty without one.
  QRect targetRect(int row) const;

  const QFont& monoFont() const { return mono_; }
  const QFont& bodyFont() const { return body_; }

 signals:
  void targetClicked(const QString& target);
  // The selection turned from empty to non-empty or back.
  void selectionPresenceChanged(bool present);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  friend class LogRowDelegate;
  int heightOf(int row, int width) const;
  LogRowGeometry layoutRow(const LogLine& line, int width) const;
  void setSelection(int from, int to);

  LogRowsModel* model_ = nullptr;
  std::vector<Row> rows_;
  std::optional<QString> module_;
  LogRowColors colors_;
  QFont mono_;
  QFont body_;
  bool wide_ = true;
  int selFrom_ = -1;
  int selTo_ = -1;
  int pressRow_ = -1;
  QPoint pressAt_;
  bool dragging_ = false;
  // Row heights by stored line, for the current width and form: a rebuild
  // keeps the lines it had.
  mutable std::unordered_map<std::string, int> heights_;
  mutable int heightsWidth_ = -1;
};

}  // namespace vexo::app::diagnostics
