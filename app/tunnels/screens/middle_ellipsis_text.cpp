/*
 * Shortens the name inside a line of text until the line fits, then shows the result in a label.
 * middleEllipsis() decides purely from the measurements it is handed, and fontEllipsisMeasure()
 * supplies those for a real font. The label keeps the full line and name and computes the shown
 * text from them again on each resize, font change or new line, so a widened label gets its
 * characters back.
 */
#include "app/tunnels/screens/middle_ellipsis_text.hpp"

#include <QEvent>
#include <QFontMetricsF>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include "app/common/text_styles.hpp"

namespace vexo::app::tunnels::screens {

namespace middle_ellipsis_detail {

// The user-perceived characters of `text`.
QStringList graphemes(const QString& text) {
  // Cutting at grapheme boundaries keeps a surrogate pair or a letter with its combining marks in
  // one entry.
  QStringList out;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype start = 0;
  while (finder.toNextBoundary() != -1) {
    const qsizetype at = finder.position();
    if (at > start) out.append(text.mid(start, at - start));
    start = at;
  }
  return out;
}

QString piece(const QStringList& chars, int k) {
  QString out;
  for (int i = 0; i < k; ++i) out += chars[i];
  return out + QChar(0x2026);
}

}  // namespace middle_ellipsis_detail

QString middleEllipsis(const QString& line, const QString& name, int maxLines, double width,
                       const EllipsisMeasure& measure) {
  namespace d = middle_ellipsis_detail;
  // indexOf() finds an empty name at 0, so that case is mapped to "not found" by hand.
  const qsizetype at = name.isEmpty() ? -1 : line.indexOf(name);
  if (at < 0 || measure.lineCount(line, width) <= maxLines) return line;
  const QStringList chars = d::graphemes(name);
  const int n = static_cast<int>(chars.size());
  if (n <= 8) return line;
  const QString head = line.left(at);
  const QString tail = line.mid(at + name.size());
  int k = 0;
  // Finds the longest start of at most 8 graphemes that fits on one line with its ellipsis. If
  // none does, k stays 0 and the name shrinks to the bare ellipsis.
  for (int c = 8; c >= 1; --c) {
    if (measure.pieceWidth(d::piece(chars, c)) <= width) {
      k = c;
      break;
    }
  }
  // The text around the name may need more than maxLines by itself, so the limit rises to what the
  // shortest form takes.
  const int limit = std::max(maxLines, measure.lineCount(head + d::piece(chars, k) + tail, width));
  int low = k;
  int high = n - 1;
  while (low < high) {
    // Rounding up keeps the search moving: with low 10 and high 11, mid is 11, whereas rounding
    // down would give 10 forever.
    const int mid = low + (high - low + 1) / 2;
    const QString p = d::piece(chars, mid);
    if (measure.lineCount(head + p + tail, width) <= limit && measure.pieceWidth(p) <= width) low = mid;
    else high = mid - 1;
  }
  return head + d::piece(chars, low) + tail;
}

EllipsisMeasure fontEllipsisMeasure(const QFont& font) {
  EllipsisMeasure m;
  // The font is captured by value, so the measure may outlive the argument.
  m.lineCount = [font](const QString& text, double width) {
    QTextLayout layout(text, font);
    QTextOption option;
    // This mode also breaks inside a word too wide for the line, so a line count alone can't
    // reveal a split name; pieceWidth covers that.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    for (;;) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(width);
      ++lines;
    }
    layout.endLayout();
    return lines;
  };
  m.pieceWidth = [font](const QString& text) {
    const QFontMetricsF metrics(font);
    double widest = 0;
    for (const QString& p : common::labelSegments(text)) widest = std::max(widest, metrics.horizontalAdvance(p));
    return widest;
  };
  return m;
}

MiddleEllipsisText::MiddleEllipsisText(QString line, QString name, int maxLines, QWidget* parent)
    : QLabel(parent), line_(std::move(line)), name_(std::move(name)), maxLines_(maxLines) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setText(line_);
}

void MiddleEllipsisText::setLine(QString line, QString name) {
  line_ = std::move(line);
  name_ = std::move(name);
  refit();
}

void MiddleEllipsisText::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  refit();
}

void MiddleEllipsisText::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) refit();
}

void MiddleEllipsisText::refit() {
  const double w = contentsRect().width();
  const QString shown = w > 0 ? middleEllipsis(line_, name_, maxLines_, w, fontEllipsisMeasure(font())) : line_;
  // Setting only changed text ends the cycle when new text itself causes a resize.
  if (shown != text()) setText(shown);
}

}  // namespace vexo::app::tunnels::screens
