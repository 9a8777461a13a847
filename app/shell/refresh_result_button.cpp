/*
 * Shows a refresh icon, a spinner while busy, and for a while a tick or cross for the last result.
 * New inputs go through apply() into mark_, which decides whether a press is allowed and how long
 * the result has been showing. scheduleFrame() keeps at most one timer on the injected clock, and
 * paintEvent derives the picture from the current time, so no animation state is stored between
 * frames.
 */
#include "app/shell/refresh_result_button.hpp"

#include <QEvent>
#include <QLineF>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "app/shell/localized_texts.hpp"
#include "app/shell/theme.hpp"

namespace vexo::app::shell {

using namespace std::chrono_literals;

// Returns the part of the line that covers the given share of its length, cutting the last segment
// where needed. The tick is about 16.29 long, so at 0.5 there are 8.14 to spend: the whole first
// segment (5.66) and 2.49 of the second, ending near (9.14, 11.63). A fraction of zero or fewer
// than two points gives an empty polygon.
QPolygonF polylinePrefix(const QPolygonF& line, double fraction) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  if (fraction <= 0.0 || line.size() < 2) return {};
  double total = 0;
  for (qsizetype i = 0; i + 1 < line.size(); ++i) total += QLineF(line[i], line[i + 1]).length();
  double left = total * fraction;
  QPolygonF out{line.front()};
  for (qsizetype i = 0; i + 1 < line.size() && left > 0; ++i) {
    const QLineF segment(line[i], line[i + 1]);
    const double length = segment.length();
    // A zero-length segment takes this branch too, so the division below never has a zero divisor.
    if (length <= left) {
      out << line[i + 1];
      left -= length;
    } else {
      out << segment.pointAt(left / length);
      left = 0;
    }
  }
  return out;
}

std::vector<QPolygonF> ResultMarkPainter::strokes(QSizeF canvas) const {
  // The coordinates below belong to a square of side kSide; this offset centres it in the canvas.
  const QPointF o((canvas.width() - kSide) / 2.0, (canvas.height() - kSide) / 2.0);
  const auto at = [&](double x, double y) { return o + QPointF(x, y); };
  std::vector<QPolygonF> out;
  const auto add = [&](const QPolygonF& full, double fraction) {
    QPolygonF part = polylinePrefix(full, fraction);
    if (!part.isEmpty()) out.push_back(std::move(part));
  };
  if (ok_) {
    add(QPolygonF{at(3.5, 9.5), at(7.5, 13.5), at(14.5, 5.5)}, progress_);
  } else {
    add(QPolygonF{at(4.5, 4.5), at(13.5, 13.5)}, std::clamp(2 * progress_, 0.0, 1.0));
    // The arms are drawn one after the other. At progress 0.75 the first is complete and the
    // second half drawn; up to 0.5 the second is empty and add() drops it.
    add(QPolygonF{at(13.5, 4.5), at(4.5, 13.5)}, std::clamp(2 * progress_ - 1, 0.0, 1.0));
  }
  return out;
}

void ResultMarkPainter::paint(QPainter& p, QSizeF canvas) const {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color_, kStroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  for (const QPolygonF& s : strokes(canvas)) p.drawPolyline(s);
  p.restore();
}

namespace refresh_button_detail {

// A circular arrow: an open ring with an arrowhead at its end.
void paintRefreshIcon(QPainter& p, const QRectF& box, const QColor& color) {
  const double s = box.width();
  const QPointF c = box.center();
  const double r = s * 0.32;
  p.setPen(QPen(color, std::max(1.5, s * 0.09), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  const QRectF ring(c.x() - r, c.y() - r, 2 * r, 2 * r);
  // From one o'clock round to eleven, counter-clockwise in Qt's angles.
  p.drawArc(ring, 60 * 16, 300 * 16);
  // The arrow tip lies on the ring at 60 degrees, where the arc begins. The sine is subtracted
  // because y grows downwards on screen.
  const double a = 60.0 * M_PI / 180.0;
  const QPointF tip(c.x() + r * std::cos(a), c.y() - r * std::sin(a));
  const double head = s * 0.22;
  QPainterPath arrow;
  arrow.moveTo(tip + QPointF(-head, -head * 0.15));
  arrow.lineTo(tip);
  arrow.lineTo(tip + QPointF(head * 0.1, -head));
  p.drawPath(arrow);
}

void paintSpinner(QPainter& p, const QRectF& box, const QColor& color, double turn) {
  const double half = RefreshResultButton::kSpinnerStroke / 2.0;
  p.setPen(QPen(color, RefreshResultButton::kSpinnerStroke, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  // Qt counts arc angles in sixteenths of a degree, counter-clockwise, so the minus sign turns the
  // spinner clockwise: a quarter turn gives -1440.
  const int start = static_cast<int>(std::lround(-turn * 360.0 * 16.0));
  // Inset by half the stroke, so the line's outer edge stays inside the box.
  p.drawArc(box.adjusted(half, half, -half, -half), start, 270 * 16);
}

constexpr auto kFrame = 16ms;
constexpr auto kDrawIn = 300ms;
constexpr auto kFadeFrom = 2800ms;
constexpr auto kSpinnerTurn = 1000ms;

}  // namespace refresh_button_detail

// mark_ is built from clock_, so clock_ has to be initialised first. The callback repaints when
// the mark ends, which is needed because no frame timer runs when animations are disabled.
RefreshResultButton::RefreshResultButton(Inputs inputs, std::shared_ptr<common::Clock> clock, QWidget* parent)
    : QAbstractButton(parent), clock_(std::move(clock)), inputs_(std::move(inputs)), mark_(clock_, [this] {
        // The mark's three seconds are over.
        scheduleFrame();
        update();
      }) {
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
  setMinimumSize(kMinSize, kMinSize);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (mark_.pressEnabled() && inputs_.onRefresh) inputs_.onRefresh();
  });
  apply();
}

RefreshResultButton::~RefreshResultButton() {
  // The pending callback captures this and must not fire after destruction.
  if (frame_) clock_->cancel(*frame_);
}

void RefreshResultButton::setInputs(Inputs inputs) {
  inputs_ = std::move(inputs);
  apply();
}

void RefreshResultButton::apply() {
  // Comes first, since both the enabled state and the frame timing are read from mark_.
  mark_.update(inputs_.busy, inputs_.lastResult);
  setEnabled(mark_.pressEnabled());
  scheduleFrame();
  update();
}

void RefreshResultButton::scheduleFrame() {
  namespace d = refresh_button_detail;
  // Dropping the old timer first keeps a single chain of frames, however often inputs change or
  // the button is shown.
  if (frame_) clock_->cancel(*frame_);
  frame_.reset();
  // Hidden: no frames; showing the button again restarts them.
  if (!isVisible()) return;
  std::chrono::milliseconds delay{0};
  if (inputs_.busy) {
    delay = d::kFrame;
  } else if (mark_.showing() && !inputs_.animationsDisabled) {
    // At 100 ms the next frame follows after 16 ms. At 1000 ms a single wait of 1800 ms bridges
    // the still phase up to the fade, and from 2800 ms frames come every 16 ms again.
    const auto t = mark_.elapsed();
    // Frames only while the mark moves: the draw-in and the fade.
    delay = (t < d::kDrawIn || t >= d::kFadeFrom) ? d::kFrame : d::kFadeFrom - t;
  } else {
    return;
  }
  frame_ = clock_->schedule(delay, [this] {
    // This timer has fired, so its handle is cleared before scheduleFrame() could try to cancel
    // it.
    frame_.reset();
    update();
    scheduleFrame();
  });
}

double RefreshResultButton::markProgress() const {
  if (!mark_.showing()) return 0.0;
  return common::resultMarkProgress(mark_.elapsed(), inputs_.animationsDisabled);
}

double RefreshResultButton::markOpacity() const {
  if (!mark_.showing()) return 0.0;
  return common::resultMarkOpacity(mark_.elapsed(), inputs_.animationsDisabled);
}

QString RefreshResultButton::tooltipText() const { return common::refreshButtonText(localizedTexts(this), face()); }

bool RefreshResultButton::event(QEvent* e) {
  // Qt already counts the widget as visible when Show arrives, so scheduleFrame() gets past its
  // visibility check.
  if (e->type() == QEvent::Show) scheduleFrame();
  // The text is read when it is asked for: the button may be built before it
  // is placed under the catalogue's host.
  if (e->type() == QEvent::ToolTip) setToolTip(tooltipText());
  // The base class shows the tooltip from the stored text, so the text is refreshed before this
  // call.
  return QAbstractButton::event(e);
}

void RefreshResultButton::paintEvent(QPaintEvent*) {
  namespace d = refresh_button_detail;
  const AppColors& colors = themeOf(this).colors;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c = QRectF(rect()).center();
  const auto box = [&](double side) { return QRectF(c.x() - side / 2, c.y() - side / 2, side, side); };
  switch (face()) {
    case common::RefreshButtonFace::spinner: {
      // The angle comes from the clock alone: 12345 ms leaves 345 of a 1000 ms turn, so 0.345. A
      // repaint for another reason therefore does not disturb the rotation.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch());
      const double turn = static_cast<double>(ms.count() % d::kSpinnerTurn.count()) / d::kSpinnerTurn.count();
      d::paintSpinner(p, box(kSpinnerBox), colors.textTertiary, turn);
      break;
    }
    case common::RefreshButtonFace::refresh:
      d::paintRefreshIcon(p, box(kIconSize), colors.textTertiary);
      break;
    case common::RefreshButtonFace::tick:
    case common::RefreshButtonFace::cross: {
      const bool ok = face() == common::RefreshButtonFace::tick;
      p.setOpacity(markOpacity());
      // ResultMarkPainter draws from its canvas origin, so the origin moves to the icon box.
      p.translate(box(kIconSize).topLeft());
      ResultMarkPainter(ok, markProgress(), ok ? colors.accentPalette.accent : colors.signalColors.danger)
          .paint(p, QSizeF(kIconSize, kIconSize));
      break;
    }
  }
  if (hasFocus()) {
    // Undoes the mark's shift and fade, which would otherwise move the focus frame and fade it out
    // too.
    p.resetTransform();
    p.setOpacity(1.0);
    p.setPen(QPen(colors.textTertiary, 1, Qt::DotLine));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
  }
}

}  // namespace vexo::app::shell
