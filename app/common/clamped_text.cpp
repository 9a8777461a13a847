#include "app/common/clamped_text.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <utility>

namespace vexo::app::common {

QStringList clampedLines(const QString& text, const QFont& font, int width, int maxLines) {
  QStringList lines;
  if (text.isEmpty() || maxLines <= 0) return lines;
  const int w = std::max(width, 1);
  const QFontMetrics metrics(font);
  // Each paragraph (a stored announcement may follow on its own line)
  // breaks on its own.
  const QStringList paragraphs = text.split(QLatin1Char('\n'));
  for (qsizetype p = 0; p < paragraphs.size(); ++p) {
    const QString& paragraph = paragraphs[p];
    if (paragraph.isEmpty()) {
      // A blank line between paragraphs takes a line of its own; on the
      // last line allowed it only says that more follows.
      if (static_cast<int>(lines.size()) >= maxLines - 1) {
        if (p + 1 < paragraphs.size()) lines << QString(QChar(0x2026));
        return lines;
      }
      lines << QString();
      continue;
    }
    QTextLayout layout(paragraph, font);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(w);
      if (static_cast<int>(lines.size()) >= maxLines - 1) {
        // The last line holds the rest of its paragraph, cut when it does
        // not fit or when more lines follow.
        const QString rest = paragraph.mid(line.textStart());
        QString shown = metrics.elidedText(rest, Qt::ElideRight, w);
        if (shown == rest && p + 1 < paragraphs.size())
          shown = metrics.elidedText(rest + QChar(0x2026), Qt::ElideRight, w);
        lines << shown;
        layout.endLayout();
        return lines;
      }
      lines << paragraph.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
  }
  return lines;
}

ClampedText::ClampedText(QString text, int maxLines, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), maxLines_(maxLines) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void ClampedText::setColor(const QColor& color) {
  color_ = color;
  update();
}

QStringList ClampedText::shownLines() const { return clampedLines(text_, font(), width(), maxLines_); }

int ClampedText::heightForWidth(int width) const {
  const auto lines = clampedLines(text_, font(), width, maxLines_);
  return static_cast<int>(std::max<qsizetype>(lines.size(), 1)) * QFontMetrics(font()).lineSpacing();
}

QSize ClampedText::sizeHint() const {
  const QFontMetrics m(font());
  const int w = std::min(m.horizontalAdvance(text_) + 2, 480);
  return {w, heightForWidth(w)};
}

QSize ClampedText::minimumSizeHint() const { return {0, QFontMetrics(font()).lineSpacing()}; }

void ClampedText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(color_.isValid() ? color_ : palette().color(QPalette::WindowText));
  const int step = QFontMetrics(font()).lineSpacing();
  int y = 0;
  for (const QString& line : shownLines()) {
    p.drawText(QRect(0, y, width(), step), Qt::AlignVCenter | Qt::AlignLeading | Qt::TextSingleLine, line);
    y += step;
  }
}

}  // namespace vexo::app::common
