#include "app/tunnels/screens/corporate_pane_transition.hpp"

#include <QGraphicsOpacityEffect>

#include "app/shell/provider_scope.hpp"

#include <algorithm>

namespace vexo::app::tunnels::screens {

PaneSlide corporatePaneSlide(const std::optional<CorporatePaneRef>& from, const CorporatePaneRef& to) {
  if (!from || from->profileId != to.profileId) return PaneSlide::none;
  if (from->kind == to.kind) return PaneSlide::none;
  return from->kind == CorporatePaneRef::Kind::editor ? PaneSlide::reverse : PaneSlide::forward;
}

CorporatePaneTransition::CorporatePaneTransition(Options options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
  setObjectName(QStringLiteral("corporatePaneTransition"));
}

// The tree's clock, looked up when the first slide starts: the host may be
// built before it is placed below the scope.
common::Clock& CorporatePaneTransition::clock() {
  if (!options_.clock) {
    if (const shell::ProviderScope* scope = shell::scopeOf(this)) options_.clock = scope->share<common::Clock>();
    if (!options_.clock) options_.clock = common::systemClock();
  }
  return *options_.clock;
}

CorporatePaneTransition::~CorporatePaneTransition() {
  if (timer_ != 0) clock().cancel(timer_);
}

void CorporatePaneTransition::setPage(const CorporatePaneRef& ref, QWidget* page,
                                      std::optional<CorporatePaneRef> previous) {
  const std::optional<CorporatePaneRef> from = shown_ ? shown_ : previous;
  slide_ = corporatePaneSlide(from, ref);
  reverse_ = slide_ == PaneSlide::reverse;
  shown_ = ref;
  if (timer_ != 0) finish();
  delete leaving_.data();
  leaving_ = current_;
  current_ = page;
  if (page != nullptr) {
    page->setParent(this);
    page->setGeometry(rect());
    page->show();
  }
  start();
}

void CorporatePaneTransition::slideFrom(const CorporatePaneRef& previous) {
  if (!shown_ || timer_ != 0) return;
  slide_ = corporatePaneSlide(previous, *shown_);
  reverse_ = slide_ == PaneSlide::reverse;
  start();
}

void CorporatePaneTransition::start() {
  if (slide_ == PaneSlide::none || options_.animationsDisabled) {
    finish();
    return;
  }
  started_ = clock().now();
  place(0);
  timer_ = clock().schedule(kFrame, [this] { step(); });
}

void CorporatePaneTransition::step() {
  timer_ = 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - started_);
  if (elapsed >= kDuration) {
    finish();
    return;
  }
  place(static_cast<double>(elapsed.count()) / static_cast<double>(kDuration.count()));
  // The last frame lands on the end of the slide.
  timer_ = clock().schedule(std::min(kFrame, kDuration - elapsed), [this] { step(); });
}

// The incoming page comes in from the side it moves from and fades in; the
// leaving one goes the other way and fades out.
void CorporatePaneTransition::place(double progress) {
  const int direction = reverse_ ? -1 : 1;
  auto fade = [](QWidget* w, double opacity) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
    if (effect == nullptr) {
      effect = new QGraphicsOpacityEffect(w);
      w->setGraphicsEffect(effect);
    }
    effect->setOpacity(opacity);
  };
  if (current_) {
    current_->setGeometry(rect().translated(static_cast<int>(direction * kSlideDistance * (1 - progress)), 0));
    fade(current_, progress);
  }
  if (leaving_) {
    leaving_->setGeometry(rect().translated(static_cast<int>(-direction * kSlideDistance * progress), 0));
    fade(leaving_, 1 - progress);
  }
}

void CorporatePaneTransition::finish() {
  if (timer_ != 0) clock().cancel(timer_);
  timer_ = 0;
  delete leaving_.data();
  if (current_) {
    current_->setGraphicsEffect(nullptr);
    current_->setGeometry(rect());
  }
}

void CorporatePaneTransition::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (timer_ == 0 && current_) current_->setGeometry(rect());
}

}  // namespace vexo::app::tunnels::screens
