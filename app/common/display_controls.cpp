#include "app/common/display_controls.hpp"

#include <QGridLayout>
#include <QResizeEvent>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>

#include "app/common/figure_texts.hpp"
#include "app/common/text_styles.hpp"

namespace vexo::app::common {

// ---- LatencyBadge ----

QColor latencyColor(std::optional<std::int64_t> ms) {
  if (!ms) return kLatencyNoneColor;
  if (*ms < 100) return kLatencyGoodColor;
  if (*ms < 500) return kLatencyFairColor;
  return kLatencyPoorColor;
}

QString latencyText(std::optional<std::int64_t> ms) {
  if (!ms) return QStringLiteral("\u2014");
  return QString::number(*ms) + QStringLiteral(" ms");
}

LatencyBadge::LatencyBadge(std::optional<std::int64_t> ms, QWidget* parent)
    : QLabel(latencyText(ms), parent), color_(latencyColor(ms)) {
  setObjectName(QStringLiteral("latency-badge"));
  setTextFormat(Qt::PlainText);
  QFont f = font();
  f.setPixelSize(11);
  f.setWeight(QFont::Medium);
  setFont(f);
  if (ms) background_ = withOpacity(color_, 0.15);
  setStyleSheet(
      QStringLiteral("QLabel#latency-badge { color: %1; background: %2; border-radius: 6px; padding: 1px 6px; }")
          .arg(cssColor(color_), background_ ? cssColor(*background_) : QStringLiteral("transparent")));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// ---- InfoCard ----

InfoCard::InfoCard(QWidget* child, const ControlColors& colors, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("info-card"));
  setStyleSheet(QStringLiteral("QFrame#info-card { background: %1; border: 1px solid %2; border-radius: 12px; }")
                    .arg(cssColor(colors.cardSurface), cssColor(colors.border)));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 14, 16, 14);
  if (child != nullptr) column->addWidget(child);
}

// ---- CaptionText ----

CaptionText::CaptionText(Inputs inputs, QWidget* parent)
    : QLabel(parent), full_(upperForLanguage(inputs.text, inputs.languageCode)), wrap_(inputs.wrap) {
  setObjectName(QStringLiteral("caption-text"));
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  // The section label's look: small, semi-bold, spaced out.
  QFont f = font();
  f.setPixelSize(11);
  f.setWeight(QFont::DemiBold);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 0.84);
  setFont(f);
  setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(cssColor(inputs.colors.mutedText)));
  setText(full_);
}

QString CaptionText::shownAt(int width) const {
  if (wrap_ || width <= 0) return full_;
  QTextLayout layout(full_, font());
  layout.beginLayout();
  QString shown;
  int lines = 0;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    if (++lines == kCaptionMaxLines) {
      const QString rest = full_.mid(line.textStart());
      const bool more = layout.createLine().isValid();
      const QFontMetrics metrics(font());
      // The last line keeps what fits, then the ellipsis.
      shown += more || metrics.horizontalAdvance(rest) > width
                   ? metrics.elidedText(rest + QStringLiteral("\u2026"), Qt::ElideRight, width)
                   : rest;
      break;
    }
    shown += full_.mid(line.textStart(), line.textLength());
  }
  layout.endLayout();
  return shown;
}

int CaptionText::heightForWidth(int width) const {
  const QFontMetrics metrics(font());
  const int wrapped = QLabel::heightForWidth(width);
  if (wrap_) return wrapped;
  return std::min(wrapped, metrics.lineSpacing() * kCaptionMaxLines + 2);
}

void CaptionText::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  const QString shown = shownAt(event->size().width());
  if (shown != text()) setText(shown);
}

// ---- CodeBox ----

CodeBoxLook codeBoxLook(const ControlColors& colors, bool error) {
  if (!error) return {colors.raisedSurface, colors.border, colors.secondaryText};
  return {withOpacity(colors.danger, 0.14), withOpacity(colors.danger, 0.40), colors.danger};
}

CodeBox::CodeBox(const QString& text, bool error, const ControlColors& colors, QWidget* parent)
    : QFrame(parent), look_(codeBoxLook(colors, error)) {
  setObjectName(QStringLiteral("code-box"));
  setLayoutDirection(Qt::LeftToRight);
  setStyleSheet(QStringLiteral("QFrame#code-box { background: %1; border: 1px solid %2; border-radius: 10px; }")
                    .arg(cssColor(look_.box), cssColor(look_.border)));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 10, 12, 10);
  text_ = new QLabel(text);
  text_->setObjectName(QStringLiteral("code-box-text"));
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  text_->setLayoutDirection(Qt::LeftToRight);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text_->setFont(monoTextStyle(11).font(text_->font()));
  text_->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(cssColor(look_.text)));
  column->addWidget(text_);
}

// ---- GridRows ----

GridCell gridCellOf(int index, int columns) {
  columns = std::max(1, columns);
  return {index / columns, index % columns};
}

int gridRowCount(int items, int columns) {
  columns = std::max(1, columns);
  return items <= 0 ? 0 : (items + columns - 1) / columns;
}

GridRows::GridRows(Inputs inputs, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("grid-rows"));
  const int columns = std::max(1, inputs.columns);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(inputs.columnGap);
  grid->setVerticalSpacing(inputs.rowGap);
  // Equal columns, also where the last row leaves cells empty.
  for (int c = 0; c < columns; ++c) {
    grid->setColumnStretch(c, 1);
    grid->setColumnMinimumWidth(c, 0);
  }
  for (int i = 0; i < static_cast<int>(inputs.items.size()); ++i) {
    const GridCell cell = gridCellOf(i, columns);
    QWidget* item = inputs.items[static_cast<std::size_t>(i)];
    item->setSizePolicy(QSizePolicy::Ignored, item->sizePolicy().verticalPolicy());
    grid->addWidget(item, cell.row, cell.column);
  }
  rows_ = gridRowCount(static_cast<int>(inputs.items.size()), columns);
}

}  // namespace vexo::app::common
