/*
 * Builds the pieces dialogs are put together from: a padded column, labels, a scrolling area, an
 * answer row and the painted frame. The labels, the scroller and the row are created without a
 * parent, so the caller must place them in a layout or widget that takes ownership. Height depends
 * on width: the answer row stacks when narrow, the scroller follows its content up to a limit, and
 * dialogSizeHint asks the dialog's column for its height at the width that is really available.
 */
#include "app/corporate/dialog_parts.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

namespace vexo::app::corporate::dialog_parts {

QVBoxLayout* panelColumn(QWidget* panel) {
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(10);
  return column;
}

QLabel* plainLabel(const QString& text, const QFont& font, const QString& name, QColor color) {
  auto* label = new QLabel(text);
  label->setObjectName(name);
  // Plain text keeps markup in a message from being rendered; angle brackets show as typed.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(font);
  // The app's style sheet sets every widget's font and colour; the label's
  // own must win, so they go into its sheet too.
  const double size = font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 96.0 / 72.0;
  // A font sized in points reports a pixelSize of -1, so its size is converted at 96 dpi: 12 pt
  // becomes 16 px.
  QString css = QStringLiteral("QLabel { font-family: \"%1\"; font-size: %2px; font-weight: %3;")
                    .arg(font.family())
                    .arg(size)
                    .arg(font.weight());
  if (color.isValid()) css += QStringLiteral(" color: %1;").arg(color.name(QColor::HexArgb));
  label->setStyleSheet(css + QStringLiteral(" }"));
  return label;
}

QLabel* plainLabel(const QString& text, const shell::TextStyle& style, const QString& name, QColor color) {
  return plainLabel(text, style.font(), name, color);
}

QLabel* dialogTitle(const shell::AppTheme& theme, const QString& text, const QString& name) {
  shell::TextStyle style = theme.text.titleLarge;
  style.size = 18;
  style.weight = 600;
  return plainLabel(text, style, name);
}

namespace dialog_parts_detail {

constexpr int kAnswerGap = 8;

// Two buttons at the end of one line, or stacked at full width.
class AnswerRowLayout final : public QLayout {
 public:
  ~AnswerRowLayout() override {
    while (QLayoutItem* item = takeAt(0)) delete item;
  }
  void addItem(QLayoutItem* item) override { items_.push_back(item); }
  QLayoutItem* itemAt(int index) const override {
    return index >= 0 && index < static_cast<int>(items_.size()) ? items_[index] : nullptr;
  }
  // The caller owns the item from here on, and null past the end is what stops the destructor's
  // loop.
  QLayoutItem* takeAt(int index) override {
    if (index < 0 || index >= static_cast<int>(items_.size())) return nullptr;
    QLayoutItem* item = items_[index];
    items_.erase(items_.begin() + index);
    return item;
  }
  int count() const override { return static_cast<int>(items_.size()); }
  QSize sizeHint() const override { return {lineWidth(), lineHeight()}; }
  // Only the widest button counts, not the whole line, so the row may be squeezed until it stacks.
  QSize minimumSize() const override {
    int widest = 0;
    for (const QLayoutItem* item : items_) widest = std::max(widest, item->minimumSize().width());
    return {widest, lineHeight()};
  }
  bool hasHeightForWidth() const override { return true; }
  // With buttons 80 and 120 wide and 36 high the line needs 208: at 208 the height is 36, at 207
  // it is 36 + 36 + 8 = 80. setGeometry must switch at the same width.
  int heightForWidth(int width) const override {
    if (width >= lineWidth()) return lineHeight();
    int height = 0;
    for (const QLayoutItem* item : items_) height += item->sizeHint().height();
    return height + kAnswerGap * std::max(count() - 1, 0);
  }
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    if (rect.width() >= lineWidth()) {
      // QRect::right() is the last pixel inside, hence the + 1. Placing runs from the right: in a
      // rect 300 wide from 0, buttons of 80 and 120 start at 92 and 180.
      int x = rect.right() + 1;
      for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        const QSize hint = (*it)->sizeHint();
        x -= hint.width();
        (*it)->setGeometry(QRect(QPoint(x, rect.top()), QSize(hint.width(), lineHeight())));
        x -= kAnswerGap;
      }
      return;
    }
    int y = rect.top();
    for (QLayoutItem* item : items_) {
      const int h = item->sizeHint().height();
      item->setGeometry(QRect(rect.left(), y, rect.width(), h));
      y += h + kAnswerGap;
    }
  }

 private:
  int lineWidth() const {
    int width = kAnswerGap * std::max(count() - 1, 0);
    for (const QLayoutItem* item : items_) width += item->sizeHint().width();
    return width;
  }
  int lineHeight() const {
    int height = 0;
    for (const QLayoutItem* item : items_) height = std::max(height, item->sizeHint().height());
    return height;
  }

  std::vector<QLayoutItem*> items_;
};

class DialogScroller final : public QScrollArea {
 public:
  DialogScroller(int width, int maxHeight) : width_(width), maxHeight_(maxHeight) {}

  QSize sizeHint() const override { return {width_, heightForWidth(width_)}; }
  bool hasHeightForWidth() const override { return true; }
  // As high as the content at that width, up to the limit.
  int heightForWidth(int width) const override {
    const QWidget* content = widget();
    if (content == nullptr) return 0;
    const QLayout* layout = content->layout();
    const int wanted = layout != nullptr && layout->hasHeightForWidth() ? layout->heightForWidth(width)
                                                                        : content->sizeHint().height();
    return std::min(maxHeight_, wanted);
  }
  // At most 80 high, so a dialog short of room can shrink the area and let it scroll.
  QSize minimumSizeHint() const override { return {0, std::min(sizeHint().height(), 80)}; }

 private:
  int width_;
  int maxHeight_;
};

}  // namespace dialog_parts_detail

QScrollArea* scrollingArea(QWidget* content, int width, int maxHeight, const QString& name) {
  auto* scroller = new dialog_parts_detail::DialogScroller(width, maxHeight);
  scroller->setObjectName(name);
  scroller->setFrameShape(QFrame::NoFrame);
  scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroller->setWidgetResizable(true);
  scroller->setMaximumWidth(width);
  scroller->setWidget(content);
  scroller->viewport()->setAutoFillBackground(false);
  // This must follow setWidget, which turns the content's autoFillBackground on; set earlier, it
  // would be lost and the content would cover the dialog's own background.
  content->setAutoFillBackground(false);
  return scroller;
}

QSize dialogSizeHint(const QWidget* dialog, int width) {
  const QLayout* column = dialog->layout();
  if (column == nullptr) return {width, 0};
  int laidOut = width;
  // The width returned is the one asked for, but the height is measured at the width left between
  // the side insets, since wrapped text grows taller when narrow. std::clamp needs width to be at
  // least 1.
  if (const QWidget* shade = dialog->parentWidget(); shade != nullptr && shade->width() > 0)
    laidOut = std::clamp(shade->width() - 2 * kSideInset, 1, width);
  return {width, column->hasHeightForWidth() ? column->heightForWidth(laidOut) : column->sizeHint().height()};
}

void paintBorderedBox(QWidget* box) {
  const shell::AppTheme& theme = shell::themeOf(box);
  QPainter p(box);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(theme.colors.line, 1));
  p.setBrush(theme.colors.surfaceRaised);
  // Pulled in by half the pen, so the 1 px line falls on whole pixels: in a box 100 wide it runs
  // from 0.5 to 99.5 and stays inside.
  p.drawRoundedRect(QRectF(box->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

QLayout* answerRow(QPushButton* no, QPushButton* yes) {
  no->setProperty("vexoKind", QStringLiteral("text"));
  yes->setProperty("vexoKind", QStringLiteral("filled"));
  auto* row = new dialog_parts_detail::AnswerRowLayout;
  // Order decides the place: yes, added last, is rightmost in a line and lowest in a stack.
  row->addWidget(no);
  row->addWidget(yes);
  return row;
}

void makeDangerButton(QPushButton* button, const shell::AppTheme& theme) {
  const QColor fill = theme.scheme.error;
  // Hover darkens each channel by 8 percent and keeps the alpha: 200 becomes 184.
  const QColor hover = QColor::fromRgbF(fill.redF() * 0.92, fill.greenF() * 0.92, fill.blueF() * 0.92, fill.alphaF());
  button->setStyleSheet(
      QStringLiteral("QPushButton { background-color: %1; color: %2; }"
                     "QPushButton:hover, QPushButton:pressed, QPushButton:focus "
                     "{ background-color: %3; }")
          .arg(fill.name(QColor::HexArgb), theme.scheme.onError.name(QColor::HexArgb), hover.name(QColor::HexArgb)));
}

}  // namespace vexo::app::corporate::dialog_parts
