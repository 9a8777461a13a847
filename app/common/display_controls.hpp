#pragma once
// Small display pieces several screens share: the delay beside a server
// (`LatencyBadge`), a bordered card (`InfoCard`), an upper-case caption
// (`CaptionText`), a box of selectable monospace text (`CodeBox`) and rows
// of equal cells (`GridRows`). Each is built from its inputs and keeps no
// state of its own.

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/common/control_colors.hpp"

namespace vexo::app::common {

// ---- LatencyBadge ----

// The badge's colours are its own: they say good, fair or poor the same
// way in every theme.
inline const QColor kLatencyNoneColor{0x9E, 0x9E, 0x9E};
inline const QColor kLatencyGoodColor{0x38, 0x8E, 0x3C};
inline const QColor kLatencyFairColor{0xF5, 0x7C, 0x00};
inline const QColor kLatencyPoorColor{0xD3, 0x2F, 0x2F};

// Below 100 ms green, below 500 ms orange, else red; grey without a delay.
QColor latencyColor(std::optional<std::int64_t> ms);
// "{n} ms", or "—" without a delay.
QString latencyText(std::optional<std::int64_t> ms);

class LatencyBadge final : public QLabel {
 public:
  explicit LatencyBadge(std::optional<std::int64_t> ms, QWidget* parent = nullptr);
  QColor color() const { return color_; }
  // The rounded background: the colour at 15 %, none without a delay.
  std::optional<QColor> background() const { return background_; }

 private:
  QColor color_;
  std::optional<QColor> background_;
};

// ---- InfoCard ----

class InfoCard final : public QFrame {
 public:
  // Takes `child`.
  InfoCard(QWidget* child, const ControlColors& colors, QWidget* parent = nullptr);
};

// ---- CaptionText ----

inline constexpr int kCaptionMaxLines = 2;

class CaptionText final : public QLabel {
 public:
  struct Inputs {
    QString text;
    QString languageCode;  // the UI language, for the upper case
    bool wrap = false;     // false: at most two lines, cut with an ellipsis
    ControlColors colors{};
  };
  explicit CaptionText(Inputs inputs, QWidget* parent = nullptr);
  // The whole upper-cased text (the label may show it cut).
  const QString& fullText() const { return full_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The text cut to two lines at `width`, ending in "…" when it was cut.
  QString shownAt(int width) const;

  QString full_;
  bool wrap_;
};

// ---- CodeBox ----

struct CodeBoxLook {
  QColor box;
  QColor border;
  QColor text;
  bool operator==(const CodeBoxLook&) const = default;
};
// Raised surface, border and secondary text; with the error flag the
// danger colour at 14 % and 40 % and the danger colour itself.
CodeBoxLook codeBoxLook(const ControlColors& colors, bool error);

class CodeBox final : public QFrame {
 public:
  CodeBox(const QString& text, bool error, const ControlColors& colors, QWidget* parent = nullptr);
  QLabel* textLabel() const { return text_; }
  const CodeBoxLook& look() const { return look_; }

 private:
  QLabel* text_;
  CodeBoxLook look_;
};

// ---- GridRows ----

// Where item `index` stands in rows of `columns` cells.
struct GridCell {
  int row = 0;
  int column = 0;
  bool operator==(const GridCell&) const = default;
};
GridCell gridCellOf(int index, int columns);
// The number of rows `items` take; the last row may have empty cells.
int gridRowCount(int items, int columns);

class GridRows final : public QWidget {
 public:
  struct Inputs {
    int columns = 2;
    std::vector<QWidget*> items;  // taken
    int columnGap = 8;
    int rowGap = 8;
  };
  explicit GridRows(Inputs inputs, QWidget* parent = nullptr);
  int rowCount() const { return rows_; }

 private:
  int rows_ = 0;
};

}  // namespace vexo::app::common
