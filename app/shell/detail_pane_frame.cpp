#include "app/shell/detail_pane_frame.hpp"

#include <QEasingCurve>
#include <QEvent>
#include <QPalette>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "app/shell/theme.hpp"

namespace vexo::app::shell {

namespace detail_pane_detail {
constexpr std::chrono::milliseconds kFrameStep{16};
// How far the list moves left while the detail covers it.
constexpr double kListShift = 0.25;
}  // namespace detail_pane_detail

std::chrono::milliseconds detailPaneAnimationLength(bool reducedMotion, bool applePlatform) {
  if (reducedMotion) return std::chrono::milliseconds{0};
  return std::chrono::milliseconds{applePlatform ? 400 : 300};
}

DetailPaneFrame::DetailPaneFrame(QWidget* list, DetailPaneFrameOptions options, QWidget* parent, QWidget* detail)
    : QWidget(parent), options_(std::move(options)), list_(list) {
  setObjectName(QStringLiteral("detailPaneFrame"));
  if (!options_.clock) options_.clock = common::systemClock();
  if (list_) list_->setParent(this);
  if (detail != nullptr) {
    adopt(detail);
    value_ = 1.0;
  }
  relayout();
}

void DetailPaneFrame::adopt(QWidget* detail) {
  // The detail layer paints the theme's background under the page.
  detail->setParent(this);
  detail->setAutoFillBackground(true);
  paintLayerBackground(detail);
  if (last_ && last_ != detail) last_->deleteLater();
  detail_ = detail;
  last_ = detail;
  detail->show();
}

void DetailPaneFrame::slideInFromClosed() {
  if (detail_ == nullptr) return;
  run(true);
}

void DetailPaneFrame::slideOutFrom(QWidget* previous) {
  if (previous == nullptr) return;
  if (detail_ != nullptr) {
    previous->deleteLater();
    return;
  }
  adopt(previous);
  detail_ = nullptr;
  value_ = 1.0;
  run(false);
}

DetailPaneFrame::~DetailPaneFrame() {
  if (tick_) options_.clock->cancel(*tick_);
}

QWidget* DetailPaneFrame::shownDetail() const {
  if (detail_) return detail_;
  return value_ > 0.0 ? last_.data() : nullptr;
}

void DetailPaneFrame::setDetail(QWidget* detail) {
  if (detail == detail_) return;
  const bool had = detail_ != nullptr;
  if (detail != nullptr) {
    adopt(detail);
    if (!had) run(true);
  } else {
    detail_ = nullptr;
    run(false);
  }
  relayout();
}

void DetailPaneFrame::run(bool forward) {
  if (tick_) {
    options_.clock->cancel(*tick_);
    tick_.reset();
  }
  forward_ = forward;
  // Opening starts from 0; closing from where the value stands.
  from_ = forward ? 0.0 : value_;
  value_ = from_;
  length_ = detailPaneAnimationLength(options_.reducedMotion, options_.applePlatform);
  start_ = options_.clock->now();
  step();
}

void DetailPaneFrame::step() {
  tick_.reset();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock->now() - start_);
  const double target = forward_ ? 1.0 : 0.0;
  // The whole run takes `length_`; a reverse from part way takes its share.
  const double span = std::abs(target - from_);
  const auto total = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(length_.count() * span)));
  const double done = total.count() <= 0
                          ? 1.0
                          : std::clamp(static_cast<double>(elapsed.count()) / static_cast<double>(total.count()), 0.0,
                                       1.0);
  value_ = from_ + (target - from_) * done;
  if (done < 1.0) {
    // The last frame lands on the end itself.
    const auto next = std::min(detail_pane_detail::kFrameStep, total - elapsed);
    QPointer<DetailPaneFrame> self = this;
    tick_ = options_.clock->schedule(next, [self] {
      if (self) self->step();
    });
  } else if (!forward_ && last_) {
    // Fully closed: the remembered page goes.
    last_->deleteLater();
    last_ = nullptr;
  }
  relayout();
}

void DetailPaneFrame::paintLayerBackground(QWidget* layer) {
  QPalette p = layer->palette();
  p.setColor(QPalette::Window, themeOf(this).colors.background);
  layer->setPalette(p);
}

void DetailPaneFrame::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A new theme on the root: the detail layer takes its background.
  if (event->type() != QEvent::PaletteChange && event->type() != QEvent::ParentChange) return;
  if (QWidget* shown = shownDetail(); shown != nullptr && !changingLook_) {
    changingLook_ = true;
    paintLayerBackground(shown);
    changingLook_ = false;
  }
}

void DetailPaneFrame::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void DetailPaneFrame::relayout() {
  const int w = width();
  const int h = height();
  const double t = QEasingCurve(QEasingCurve::OutCubic).valueForProgress(value_);
  QWidget* shown = shownDetail();
  if (list_) {
    list_->setGeometry(static_cast<int>(-detail_pane_detail::kListShift * w * t), 0, w, h);
    list_->setVisible(!fullyOpen());
    list_->setAttribute(Qt::WA_TransparentForMouseEvents, detail_ != nullptr);
    if (detail_ != nullptr && list_->isAncestorOf(focusWidget())) detail_->setFocus();
  }
  if (shown != nullptr) {
    shown->setGeometry(static_cast<int>(w * (1.0 - t)), 0, w, h);
    shown->setVisible(true);
    shown->raise();
    shown->setAttribute(Qt::WA_TransparentForMouseEvents, running());
  }
}

}  // namespace vexo::app::shell
