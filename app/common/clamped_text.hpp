#pragma once
// Plain text cut to a number of lines, the last one ending with an
// ellipsis when the text needs more: for names and descriptions from
// outside that a card shows in a bounded space.
#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>

class QFont;

namespace vexo::app::common {

// `text` broken into at most `maxLines` lines at `width` in `font`; when it
// needs more, the last shown line ends with an ellipsis.
QStringList clampedLines(const QString& text, const QFont& font, int width, int maxLines);

// Plain text of at most `maxLines` lines (one: a line cut at the width),
// the last one cut with an ellipsis; `text()` keeps it whole.
class ClampedText final : public QWidget {
 public:
  ClampedText(QString text, int maxLines, QWidget* parent = nullptr);
  const QString& text() const { return text_; }
  void setColor(const QColor& color);
  // What is drawn at the current width.
  QStringList shownLines() const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  int maxLines_;
  QColor color_;
};

}  // namespace vexo::app::common
