/*
 * Builds and paints the parts of a status card: a frame with slots for other widgets, a title that
 * shrinks to fit, a moving progress line and small chips. The frame lays out its body and bottom
 * with box layouts, but positions the leading widget by hand over a placeholder square, following
 * that square through an event filter. Setters ignore unchanged values and otherwise request just
 * the layout or repaint they need. The progress line keeps one pending clock timer while it is
 * shown, and must cancel it before it goes away because the callback uses the widget.
 */
#include "app/shell/status_card_parts.hpp"

#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/shell/paint_blur.hpp"
#include "app/shell/theme.hpp"

namespace vexo::app::shell {

namespace status_card_parts_detail {

// Multiplies the colour's own alpha instead of replacing it: a colour at 0.8 with alpha 0.5 comes
// out at 0.4. The factor is clamped to 0 to 1 first.
QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(std::clamp(alpha, 0.0, 1.0) * c.alphaF());
  return c;
}

// Puts `next` in `slot`'s place in `layout` (the old one deleted).
void replaceIn(QBoxLayout* layout, int index, QWidget*& slot, QWidget* next, QWidget* owner, int stretch = 1,
               Qt::Alignment alignment = {}) {
  // Without this test, setting the same widget again would delete it and then insert the dead
  // pointer.
  if (slot == next) return;
  // The slot is a plain pointer that is not cleared if its widget is deleted elsewhere, so a
  // widget placed here has to be removed through this function.
  if (slot) {
    layout->removeWidget(slot);
    delete slot;
  }
  slot = next;
  if (next) {
    next->setParent(owner);
    layout->insertWidget(index, next, stretch, alignment);
    next->show();
  }
}

}  // namespace status_card_parts_detail

using status_card_parts_detail::withAlpha;

CardMetrics cardMetrics(bool compact) {
  if (compact) return {.leadingSide = 88, .gap = 14, .titleSize = 22, .subtitleSize = 12};
  // Equal to the defaults of CardMetrics, so a default-built set compares equal to this one;
  // change both together.
  return {.leadingSide = 108, .gap = 22, .titleSize = 26, .subtitleSize = 13};
}

// ---- StatusCardFrame ----

StatusCardFrame::StatusCardFrame(CardMetrics metrics, QWidget* parent) : QWidget(parent), metrics_(metrics) {
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  column_->setSpacing(kBottomGap);
  row_ = new QHBoxLayout;
  row_->setContentsMargins(0, 0, 0, 0);
  row_->setSpacing(metrics_.gap);
  // An empty placeholder that reserves the square at index 0 of the row. The body therefore goes
  // in at index 1, as the bottom does in the column below the row.
  leadingBox_ = new QWidget(this);
  leadingBox_->setObjectName(QStringLiteral("status-card-leading"));
  leadingBox_->setFixedSize(metrics_.leadingSide, metrics_.leadingSide);
  leadingBox_->installEventFilter(this);
  row_->addWidget(leadingBox_, 0, Qt::AlignTop);
  column_->addLayout(row_);
}

// Takes ownership of the widget and deletes the one before. It may be called before the first
// layout pass: the event filter centres the widget again once the square gets its real place.
void StatusCardFrame::setLeading(QWidget* leading) {
  if (leading == leading_) return;
  delete leading_;
  leading_ = leading;
  if (!leading) return;
  // A child of the frame, not of the square, so its glow may spread past the square.
  leading->setParent(this);
  leading->show();
  placeLeading();
}

// The square and the leading widget are both children of the frame, so their geometries share one
// coordinate system. A 140-pixel widget over a 108-pixel square reaches 16 pixels past it on each
// side.
void StatusCardFrame::placeLeading() {
  if (!leading_) return;
  const QSize size = leading_->sizeHint().expandedTo(leading_->minimumSizeHint());
  QRect box(QPoint(0, 0), size);
  box.moveCenter(leadingBox_->geometry().center());
  leading_->setGeometry(box);
  leading_->raise();
}

// The layout moves the square without knowing of the leading widget, so this is what keeps the two
// together.
bool StatusCardFrame::eventFilter(QObject* watched, QEvent* event) {
  if (watched == leadingBox_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) placeLeading();
  return QWidget::eventFilter(watched, event);
}

void StatusCardFrame::setBody(QWidget* body) { status_card_parts_detail::replaceIn(row_, 1, body_, body, this); }

void StatusCardFrame::setBottom(QWidget* bottom) {
  status_card_parts_detail::replaceIn(column_, 1, bottom_, bottom, this);
}

// Applies only the gap and the square's side; the resized square then re-centres the leading
// widget through the event filter. The title and subtitle sizes are just stored, so whoever owns
// those widgets has to pass the sizes on.
void StatusCardFrame::setMetrics(CardMetrics metrics) {
  if (metrics == metrics_) return;
  metrics_ = metrics;
  row_->setSpacing(metrics_.gap);
  leadingBox_->setFixedSize(metrics_.leadingSide, metrics_.leadingSide);
}

void StatusCardFrame::setConnected(bool connected) {
  if (connected == connected_) return;
  connected_ = connected;
  update();
}

void StatusCardFrame::paintEvent(QPaintEvent*) {
  const AppColors& c = themeOf(this).colors;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The inset is half the 3-pixel glow pen: centred on this outline, the stroke reaches from the
  // widget's edge to 3 pixels inside.
  const QRectF box = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
  QPainterPath shape;
  shape.addRoundedRect(box, kRadius, kRadius);
  if (connected_) {
    const QColor accent = c.accentPalette.accent;
    // The soft glow stays inside the widget: a blurred outline, then the card over it.
    paintBlurred(p, box, 4.0, [&](QPainter& q) {
      q.setRenderHint(QPainter::Antialiasing);
      q.setPen(QPen(withAlpha(accent, 0.45), 3));
      q.drawPath(shape);
    });
    p.fillPath(shape, c.surface);
    p.fillPath(shape, withAlpha(accent, 0.08));
    p.setPen(QPen(withAlpha(accent, 0.7), 1));
  } else {
    p.fillPath(shape, c.surface);
    p.setPen(QPen(c.line, 1));
  }
  p.drawPath(shape);
}

// ---- StatusCardTitle ----

StatusCardTitle::StatusCardTitle(QString text, double fontSize, bool connected, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), fontSize_(fontSize), connected_(connected) {
  setObjectName(QStringLiteral("status-card-title"));
  // Ignored lets the layout give the title whatever width there is, whatever the size hint says;
  // shownScale then fits the text into it.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void StatusCardTitle::setText(QString text) {
  if (text == text_) return;
  text_ = std::move(text);
  updateGeometry();
  update();
}

void StatusCardTitle::setConnected(bool connected) {
  if (connected == connected_) return;
  connected_ = connected;
  // Only the colours change, so no new layout is requested, unlike in setText and setFontSize.
  update();
}

void StatusCardTitle::setFontSize(double size) {
  if (size == fontSize_) return;
  fontSize_ = size;
  updateGeometry();
  update();
}

QFont StatusCardTitle::titleFont() const {
  QFont f = font();
  // Qt needs a pixel size above zero, so a size that rounds to 0, such as 0.3, becomes 1.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(fontSize_))));
  f.setWeight(QFont::DemiBold);
  return f;
}

// Text 200 pixels wide in a 100-pixel widget gives 0.5. Empty text or text that fits gives 1, so
// the title is never enlarged, and the floor of 0.01 keeps the scale above zero at width 0.
double StatusCardTitle::shownScale() const {
  const double natural = QFontMetricsF(titleFont()).horizontalAdvance(text_);
  if (natural <= 0 || natural <= width()) return 1.0;
  return std::max(0.01, width() / natural);
}

QSize StatusCardTitle::sizeHint() const {
  const QFontMetricsF m(titleFont());
  return {static_cast<int>(std::ceil(m.horizontalAdvance(text_))), static_cast<int>(std::ceil(m.height()))};
}

// The zero minimum width lets the title be squeezed below its text, while the height stays that of
// the unscaled font.
QSize StatusCardTitle::minimumSizeHint() const { return {0, sizeHint().height()}; }

void StatusCardTitle::paintEvent(QPaintEvent*) {
  const AppColors& c = themeOf(this).colors;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const double scale = shownScale();
  const QFont f = titleFont();
  const QFontMetricsF m(f);
  // The baseline centres the unscaled line: with height 40, ascent 24 and descent 8 it is 28,
  // leaving 4 pixels above and below the text.
  auto drawText = [&](QPainter& q, const QColor& colour) {
    q.save();
    q.setFont(f);
    q.setPen(colour);
    // Scaled about the start so a shrunk word stays where its line begins:
    // the left edge, or the right one in a right-to-left UI.
    const double baseline = (height() + m.ascent() - m.descent()) / 2.0;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    q.translate(rtl ? width() : 0, baseline);
    q.scale(scale, scale);
    // The offset is in unscaled units because the painter is already scaled. Right to left, with
    // width 100, advance 200 and scale 0.5, the text starts at 100 - 200 * 0.5 = 0 and ends at the
    // right edge.
    q.drawText(QPointF(rtl ? -m.horizontalAdvance(text_) : 0, 0), text_);
    q.restore();
  };
  if (connected_) {
    const QColor accent = c.accentPalette.accent;
    paintBlurred(p, QRectF(rect()), 3.0, [&](QPainter& q) { drawText(q, withAlpha(accent, 0.4)); });
    drawText(p, accent);
  } else {
    drawText(p, c.textPrimary);
  }
}

// ---- StatusProgressBar ----

StatusProgressBar::StatusProgressBar(std::shared_ptr<common::Clock> clock, QWidget* parent)
    : QWidget(parent), clock_(std::move(clock)), started_(clock_->now()) {
  // The start time is read from clock_, which works because clock_ is declared before started_;
  // the clock must not be null. Hiding and showing the bar does not reset this time.
  setObjectName(QStringLiteral("status-progress"));
  setFixedSize(kWidth, kHeight);
}

StatusProgressBar::~StatusProgressBar() { stop(); }

// The second modulo keeps the result in range even if the clock goes back: 2100 ms gives 700 of
// 1400, so 0.5, and -350 ms gives 1050, so 0.75. The result never reaches 1.
double StatusProgressBar::cyclePosition() const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - started_);
  const auto cycle = kCycle.count();
  const auto within = ((elapsed.count() % cycle) + cycle) % cycle;
  return static_cast<double>(within) / static_cast<double>(cycle);
}

void StatusProgressBar::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A pending timer means a chain of frames is already running, and a second one would escape
  // stop(), which knows a single id.
  if (!timer_) scheduleFrame();
}

void StatusProgressBar::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  stop();
}

// Each timer fires once and schedules the next. The id is dropped first because it is spent, and
// the chain ends by itself when the bar is no longer visible.
void StatusProgressBar::scheduleFrame() {
  timer_ = clock_->schedule(kFrame, [this] {
    timer_.reset();
    update();
    if (isVisible()) scheduleFrame();
  });
}

void StatusProgressBar::stop() {
  if (!timer_) return;
  clock_->cancel(*timer_);
  timer_.reset();
}

void StatusProgressBar::paintEvent(QPaintEvent*) {
  const QColor accent = themeOf(this).colors.accentPalette.accent;
  QPainter p(this);
  p.fillRect(rect(), withAlpha(accent, 0.18));
  // A segment of two fifths of the width runs from the left edge out of the right one.
  const double segment = width() * 0.4;
  // At width 160 the segment is 64 wide: position 0 puts it at -64, just out of sight, 0.5 at 48,
  // and a position near 1 almost at 160. The jump back to the start is therefore hardly visible.
  const double x = -segment + cyclePosition() * (width() + segment);
  p.fillRect(QRectF(x, 0, segment, height()).intersected(QRectF(rect())), accent);
}

// ---- StatusChip ----

StatusChip::StatusChip(QString label, StatusChipStyle style, StatusChipIcon icon, QWidget* parent)
    : QWidget(parent), label_(std::move(label)), style_(style), icon_(icon) {
  setObjectName(QStringLiteral("status-chip"));
  setToolTip(QString());
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QFont StatusChip::labelFont() const {
  QFont f = font();
  f.setPixelSize(static_cast<int>(kLabelSize));
  f.setWeight(QFont::Medium);
  return f;
}

// Must match the steps in paintEvent: 10 pixels at each end and, with an icon, 12 plus a gap of 5.
// A label 40.2 pixels wide with an icon needs 77.2, rounded up to 78 so that it is not elided.
QSize StatusChip::sizeHint() const {
  const double text = QFontMetricsF(labelFont()).horizontalAdvance(label_);
  const double iconPart = icon_ == StatusChipIcon::none ? 0 : kIconSize + 5;
  return {static_cast<int>(std::ceil(10 + iconPart + text + 10)), kHeight};
}

void StatusChip::paintEvent(QPaintEvent*) {
  const AppTheme& theme = themeOf(this);
  const AppColors& c = theme.colors;
  const bool accent = style_ == StatusChipStyle::accent;
  const QColor background = accent ? theme.scheme.primaryContainer : theme.scheme.surfaceContainerHighest;
  const QColor foreground = accent ? c.accentPalette.accent : c.textSecondary;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath pill;
  pill.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
  p.fillPath(pill, background);
  double x = 10;
  if (icon_ != StatusChipIcon::none) {
    const QRectF box(x, (height() - kIconSize) / 2.0, kIconSize, kIconSize);
    p.setPen(QPen(foreground, 1.2));
    p.setBrush(Qt::NoBrush);
    if (icon_ == StatusChipIcon::globe) {
      const QRectF r = box.adjusted(1, 1, -1, -1);
      p.drawEllipse(r);
      // The same circle with 28 percent taken off each side, leaving a meridian 44 percent as
      // wide.
      p.drawEllipse(r.adjusted(r.width() * 0.28, 0, -r.width() * 0.28, 0));
      p.drawLine(QPointF(r.left(), r.center().y()), QPointF(r.right(), r.center().y()));
    } else if (icon_ == StatusChipIcon::checkCircle) {
      const QRectF r = box.adjusted(1, 1, -1, -1);
      p.drawEllipse(r);
      QPolygonF tick;
      tick << QPointF(r.left() + r.width() * 0.28, r.top() + r.height() * 0.52)
           << QPointF(r.left() + r.width() * 0.45, r.top() + r.height() * 0.68)
           << QPointF(r.left() + r.width() * 0.74, r.top() + r.height() * 0.36);
      p.drawPolyline(tick);
    } else {
      // Two stacked sheets.
      const QRectF r = box.adjusted(1, 1, -1, -1);
      // This branch takes every icon not tested above, so a new StatusChipIcon value needs its own
      // branch. The sheets are 5.5 high in a 10-pixel box, the lower starting 4.5 down, so they
      // overlap by 1 pixel.
      const double w = r.width(), h = r.height() * 0.55;
      for (double top : {r.top() + r.height() - h, r.top()}) {
        QPolygonF sheet;
        sheet << QPointF(r.left() + w / 2, top) << QPointF(r.right(), top + h / 2) << QPointF(r.left() + w / 2, top + h)
              << QPointF(r.left(), top + h / 2);
        p.drawPolygon(sheet);
      }
    }
    x += kIconSize + 5;
  }
  p.setFont(labelFont());
  p.setPen(foreground);
  // Narrower than its label (a row narrower than the chip): elided.
  const double room = width() - x - 10;
  p.drawText(QRectF(x, 0, room, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
             QFontMetricsF(labelFont()).elidedText(label_, Qt::ElideRight, room));
}

}  // namespace vexo::app::shell
