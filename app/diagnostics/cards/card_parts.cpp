/*
 * Holds the drawing and building blocks the diagnostic cards share: the rounded surface, the small
 * buttons, the line glyphs and the helpers that assemble a card's frame and labels. The painted
 * widgets keep only small state such as open, selected or busy; their setters store it and ask for
 * a repaint, and the paint handlers read the theme anew each time, so a repaint is enough to pick
 * up changed colours. The glyphs share one painter function that works in fractions of a square,
 * which lets the same drawing serve the header and the buttons at different sizes.
 */
#include "app/diagnostics/cards/card_parts.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/shell/theme.hpp"

namespace vexo::app::diagnostics::cards {

namespace card_parts_detail {

constexpr int kCardRadius = 10;

// Takes the colour by value, so the theme's own colour stays unchanged. Alpha is a fraction from 0
// to 1.
QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

}  // namespace card_parts_detail

CardSurface::CardSurface(QWidget* parent) : QWidget(parent) {}

void CardSurface::paintEvent(QPaintEvent*) {
  const auto& colors = shell::themeOf(this).colors;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // The inset of half a pixel centres the 1 pixel outline on pixel middles and keeps it inside the
  // widget: at a width of 100 the path runs from 0.5 to 99.5 and the stroke covers 0 to 100.
  // Without it the outer half would be cut off. The fill comes first so that it does not cover the
  // line.
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), card_parts_detail::kCardRadius,
                      card_parts_detail::kCardRadius);
  p.fillPath(path, colors.surface);
  p.setPen(QPen(colors.line, 1));
  p.drawPath(path);
}

ChevronButton::ChevronButton(QWidget* parent) : QAbstractButton(parent) {
  setFixedSize(22, 22);
  setCursor(Qt::PointingHandCursor);
}

// Only the look changes here. A click does not flip the state by itself; the owner has to call
// this.
void ChevronButton::setOpen(bool open) {
  open_ = open;
  update();
}

void ChevronButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(shell::themeOf(this).colors.textTertiary, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  const QPointF c = QRectF(rect()).center();
  // Screen y grows downwards. In the 22 pixel button the centre is (11, 11), so open gives ends at
  // y 13.5 and a middle at 8.5, which points up; closed swaps the two.
  const qreal dy = open_ ? -2.5 : 2.5;  // up while open
  QPainterPath path;
  path.moveTo(c.x() - 5, c.y() - dy);
  path.lineTo(c.x(), c.y() + dy);
  path.lineTo(c.x() + 5, c.y() - dy);
  p.drawPath(path);
}

// Draws in fractions of the largest square that fits, centred in the box: a 20 by 12 box gives s =
// 12 and an origin moved 4 to the right, so at(0.5, 0.5) is the box centre. The pen is a tenth of
// the side but at least 1.2, so small glyphs stay visible. Save and restore keep the caller's pen
// and brush intact. The round cap matters too, as it turns each drawPoint into a round dot.
void paintCardGlyph(QPainter& p, CardGlyph glyph, const QRectF& box, const QColor& color) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = std::min(box.width(), box.height());
  const QPointF o = box.topLeft() + QPointF((box.width() - s) / 2, (box.height() - s) / 2);
  const auto at = [&](qreal x, qreal y) { return o + QPointF(x * s, y * s); };
  QPen pen(color, std::max<qreal>(1.2, s / 10.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (glyph) {
    case CardGlyph::history: {
      // A clock face whose rim is an arrow turning back.
      const QRectF face(at(0.14, 0.14), QSizeF(s * 0.72, s * 0.72));
      // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock.
      // Starting at 200 degrees and going 290 clockwise ends at six o'clock and leaves a 70 degree
      // gap at the lower left.
      p.drawArc(face, 200 * 16, -290 * 16);
      const QPointF c = face.center();
      p.drawLine(c, QPointF(c.x(), face.top() + s * 0.14));
      p.drawLine(c, QPointF(c.x() + s * 0.14, c.y() + s * 0.1));
      // This is the arc's 200 degree end worked out by hand: with a radius of 0.36 s it lies about
      // 0.02 s from the left edge and 0.12 s below the centre. Changing the start angle or the
      // face size means moving the tip as well.
      const QPointF tip(face.left() + s * 0.02, c.y() + s * 0.12);
      p.drawLine(tip, tip + QPointF(-s * 0.1, -s * 0.12));
      p.drawLine(tip, tip + QPointF(s * 0.14, -s * 0.06));
      break;
    }
    case CardGlyph::servers:
      // Three stacked server boxes, each with its lamp.
      for (int i = 0; i < 3; ++i) {
        // The tops fall at 0.1, 0.38 and 0.66; with a height of 0.22 that leaves gaps of 0.06 and
        // ends at 0.88. The lamp's 0.11 is half a box height.
        const qreal top = 0.1 + i * 0.28;
        p.drawRoundedRect(QRectF(at(0.12, top), QSizeF(s * 0.76, s * 0.22)), s * 0.05, s * 0.05);
        p.drawPoint(at(0.26, top + 0.11));
      }
      break;
    case CardGlyph::info:
      p.drawEllipse(QRectF(at(0.1, 0.1), QSizeF(s * 0.8, s * 0.8)));
      p.drawLine(at(0.5, 0.45), at(0.5, 0.7));
      p.drawPoint(at(0.5, 0.31));
      break;
    case CardGlyph::speed: {
      // A gauge: the upper arc and its needle.
      const QRectF dial(at(0.08, 0.16), QSizeF(s * 0.84, s * 0.84));
      p.drawArc(dial, 0, 180 * 16);
      p.drawLine(dial.center(), at(0.72, 0.34));
      break;
    }
    case CardGlyph::warning: {
      QPainterPath triangle;
      triangle.moveTo(at(0.5, 0.08));
      triangle.lineTo(at(0.94, 0.88));
      triangle.lineTo(at(0.06, 0.88));
      triangle.closeSubpath();
      p.drawPath(triangle);
      p.drawLine(at(0.5, 0.36), at(0.5, 0.6));
      p.drawPoint(at(0.5, 0.74));
      break;
    }
    case CardGlyph::copy:
      p.drawRoundedRect(QRectF(at(0.32, 0.3), QSizeF(s * 0.56, s * 0.6)), s * 0.08, s * 0.08);
      // The rear sheet is an open line that stops short of the front one. Nothing is filled, so a
      // full rectangle would show through the front sheet.
      p.drawPolyline(QPolygonF{at(0.2, 0.7), at(0.12, 0.7), at(0.12, 0.1), at(0.64, 0.1), at(0.64, 0.18)});
      break;
    case CardGlyph::searchOff:
      // A magnifier crossed out.
      p.drawEllipse(QRectF(at(0.14, 0.14), QSizeF(s * 0.5, s * 0.5)));
      // The handle starts where the lens rim crosses the diagonal: centre 0.39 plus 0.25 times
      // 0.71 is about 0.57.
      p.drawLine(at(0.56, 0.56), at(0.86, 0.86));
      p.drawLine(at(0.08, 0.92), at(0.92, 0.08));
      break;
  }
  p.restore();
}

GlyphView::GlyphView(CardGlyph glyph, int size, QWidget* parent) : QWidget(parent), glyph_(glyph) {
  setFixedSize(size, size);
}

// An empty value means the theme's accent, looked up at paint time, so such a glyph follows the
// theme while a set colour stays fixed.
void GlyphView::setColor(std::optional<QColor> color) {
  color_ = color;
  update();
}

void GlyphView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintCardGlyph(p, glyph_, QRectF(rect()), color_.value_or(shell::themeOf(this).colors.accentPalette.accent));
}

SmallCardButton::SmallCardButton(CardGlyph glyph, QWidget* parent) : QAbstractButton(parent), glyph_(glyph) {
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SmallCardButton::setSelected(bool selected) {
  selected_ = selected;
  update();
}

// Changes only the drawing; the button still takes clicks while busy unless the caller also
// disables it.
void SmallCardButton::setBusy(bool busy) {
  busy_ = busy;
  update();
}

QSize SmallCardButton::sizeHint() const {
  const QFontMetrics metrics(font());
  // Left margin 8, mark 12, gap 5, text, right margin 9: a text 40 pixels wide gives 74. The paint
  // handler repeats the first three as its text start of 25, so both must change together.
  return {8 + 12 + 5 + metrics.horizontalAdvance(text()) + 9, 24};
}

void SmallCardButton::paintEvent(QPaintEvent*) {
  const auto& colors = shell::themeOf(this).colors;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  // Disabled wins over selected for the text and mark, while the border and fill below still show
  // the selection.
  const QColor ink = !isEnabled() ? colors.textFaint : selected_ ? colors.accentPalette.accent : colors.textSecondary;
  p.setPen(QPen(selected_ ? card_parts_detail::withAlpha(colors.accentPalette.accent, 0.5) : colors.line, 1));
  p.setBrush(selected_ ? colors.accentPalette.accentSoft : QColor(Qt::transparent));
  p.drawRoundedRect(frame, 6, 6);
  const QRectF mark(8, (height() - 12) / 2.0, 12, 12);
  if (busy_) {
    // The small progress ring of a running test.
    p.setPen(QPen(card_parts_detail::withAlpha(ink, 0.25), 1.6));
    p.drawEllipse(mark.adjusted(1, 1, -1, -1));
    p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap));
    // A fixed arc of 110 degrees clockwise from twelve o'clock. The inset of 1 keeps the 1.6 wide
    // stroke within the 12 pixel mark, since 5 plus 0.8 is less than 6.
    p.drawArc(mark.adjusted(1, 1, -1, -1), 90 * 16, -110 * 16);
  } else {
    paintCardGlyph(p, glyph_, mark, ink);
  }
  // After the glyph branch the painter is back on the border pen, so the text needs its colour set
  // again.
  p.setPen(ink);
  p.drawText(QRectF(8 + 12 + 5, 0, width() - 25, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// The owner must not have a layout yet, since Qt refuses a second one. The caller gets plain
// pointers to parts the widget tree owns, and sets the title text itself. A key of "x" names the
// parts "xCard" and "xTitle".
CardFrame makeCardFrame(QWidget* owner, CardGlyph glyph, const QString& key) {
  CardFrame frame;
  auto* outer = new QVBoxLayout(owner);
  outer->setContentsMargins(0, 0, 0, 0);
  frame.surface = new CardSurface(owner);
  frame.surface->setObjectName(key + QStringLiteral("Card"));
  outer->addWidget(frame.surface);
  frame.column = new QVBoxLayout(frame.surface);
  frame.column->setContentsMargins(18, 10, 18, 12);
  frame.column->setSpacing(0);
  frame.header = new QHBoxLayout;
  frame.header->setContentsMargins(0, 0, 0, 0);
  frame.header->setSpacing(6);
  frame.header->addWidget(new GlyphView(glyph, 14), 0, Qt::AlignVCenter);
  frame.header->addSpacing(4);
  frame.title = new QLabel;
  frame.title->setObjectName(key + QStringLiteral("Title"));
  frame.header->addWidget(frame.title, 0, Qt::AlignVCenter);
  // Whatever the caller adds to the header later lands after this stretch, and so at the right
  // edge.
  frame.header->addStretch(1);
  // The glyph and title were created without a parent; joining the surface's column is what makes
  // the surface own them.
  frame.column->addLayout(frame.header);
  return frame;
}

// Replaces the widget's whole style sheet, so any rules set on it before are lost. Opaque red
// becomes "color: rgba(255, 0, 0, 255);".
void setTextColor(QWidget* w, const QColor& color) {
  w->setStyleSheet(QStringLiteral("color: rgba(%1, %2, %3, %4);")
                       .arg(color.red())
                       .arg(color.green())
                       .arg(color.blue())
                       .arg(color.alpha()));
}

QLabel* plainLabel(const QString& text, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(parent);
  // Server names and search texts are outside texts: never read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  // An invalid colour, such as a default QColor, leaves the label with its inherited text colour.
  if (color.isValid()) setTextColor(label, color);
  return label;
}

QPushButton* textButton(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  // Set at creation, before the button is first polished, because Qt does not re-evaluate style
  // sheet rules when a property changes later.
  button->setProperty("vexoKind", QStringLiteral("text"));
  button->setFlat(true);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

}  // namespace vexo::app::diagnostics::cards
