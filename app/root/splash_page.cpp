/*
 * Shows a dark start page and moves on to "/" once the tunnel list has loaded or a time limit has
 * passed. The constructor builds the widgets and takes the process-wide first-show flag; showEvent
 * then either leaves after the next frame or calls startWaiting. That puts up to three jobs on one
 * clock: the fade, the fallback exit and, through onListChanged, the handover. The ways out meet
 * in goHome, which checks the router before it moves. The clock has to be chosen before a timer is
 * scheduled, and the destructor cancels what is still pending.
 */
#include "app/root/splash_page.hpp"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QVBoxLayout>

#include "app/shell/after_frame.hpp"
#include "app/shell/brand_title.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/root/app_root.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/texts/shell_texts.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

namespace vexo::app::shell {

namespace splash_page_detail {
// Process-wide: only the first splash of a run fades and waits.
bool& splashShownOnce() {
  static bool shown = false;
  return shown;
}
constexpr int kMarkSize = 96;
constexpr int kMarkGap = 22;
// The splash keeps its own dark look whatever the theme: it shows before
// the appearance settings are read.
const QColor kSplashBackground(14, 17, 24);
const QColor kSplashTitle(0xF2, 0xF4, 0xF8);
const QColor kSplashAccent(0x3D, 0xDB, 0xB0);
const QColor kSplashCaption(0x8A, 0x93, 0xA6);

// The colours are matched by position, so their order here has to follow BrandColors.
shell::BrandColors splashColors() { return {kSplashTitle, kSplashAccent, kSplashCaption, kSplashBackground}; }
}  // namespace splash_page_detail

// Both limits are exclusive: at 500 ms the subtraction gives 0, and at -300 ms it gives 500 + 300
// = 800, so the result stays within 0 to 800. A list that loads after 350 ms leaves 150 ms to
// wait; if the clock went back and shows -200 ms, 700 are left.
std::chrono::milliseconds splashRemainingDelay(std::chrono::milliseconds elapsed) {
  if (elapsed > kSplashShortest) return std::chrono::milliseconds{0};
  if (elapsed < -(kSplashFallback - kSplashShortest)) return kSplashFallback;
  return kSplashShortest - elapsed;
}

void SplashPage::resetShownOnce() { splash_page_detail::splashShownOnce() = false; }

SplashPage::SplashPage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("SplashScreen"));
  bool& shown = splash_page_detail::splashShownOnce();
  // Read before it is set. The flag is taken at construction, so a second page built before the
  // first is shown already counts as a later one.
  first_ = !shown;
  shown = true;
  // A child widget paints its Window colour only with auto-fill on; without it the parent would
  // show through.
  setAutoFillBackground(true);
  QPalette background = palette();
  background.setColor(QPalette::Window, splash_page_detail::kSplashBackground);
  setPalette(background);

  auto* column = new QVBoxLayout(this);
  column->addStretch(1);
  auto* mark = new BrandMark(splash_page_detail::kMarkSize, splash_page_detail::splashColors());
  mark->setObjectName(QStringLiteral("appMark"));
  column->addWidget(mark, 0, Qt::AlignHCenter);
  column->addSpacing(splash_page_detail::kMarkGap);
  auto* block = new QWidget;
  block->setObjectName(QStringLiteral("splashFade"));
  auto* blockColumn = new QVBoxLayout(block);
  blockColumn->setContentsMargins(0, 0, 0, 0);
  title_ = new BrandTitle(splash_page_detail::splashColors());
  blockColumn->addWidget(title_);
  column->addWidget(block, 0, Qt::AlignHCenter);
  column->addStretch(1);
  // The block stays invisible until the intro runs (and for good on a later show).
  fadeEffect_ = new QGraphicsOpacityEffect(block);
  fadeEffect_->setOpacity(0.0);
  block->setGraphicsEffect(fadeEffect_);
  if (first_) {
    fade_ = new QPropertyAnimation(fadeEffect_, "opacity", this);
    fade_->setDuration(static_cast<int>(kSplashFade.count()));
    fade_->setStartValue(0.0);
    fade_->setEndValue(1.0);
    QEasingCurve easeOut(QEasingCurve::BezierSpline);
    // One cubic segment from (0, 0) to (1, 1): the fade starts fast and slows down towards full
    // opacity.
    easeOut.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    fade_->setEasingCurve(easeOut);
  }
}

SplashPage::~SplashPage() {
  // clock_ is null when the page never began to wait. The timer callbacks guard themselves with a
  // QPointer, but cancelling keeps them from lingering in a clock that outlives the page.
  if (clock_) {
    for (const auto& id : {fallback_, handover_, fadeDelay_})
      if (id) clock_->cancel(*id);
  }
  if (listConnection_) disconnect(listConnection_);
}

double SplashPage::fadeOpacity() const { return fadeEffect_ ? fadeEffect_->opacity() : 0.0; }

void SplashPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Qt sends a show event each time the page is shown again, and the timers must be set up once.
  if (started_) return;
  started_ = true;
  // The catalogue is reached once the page sits in the tree.
  // Outside the app root (a bare root in tests) the tagline stays empty.
  try {
    if (title_) title_->setCaption(texts::proxyClient(localizedTexts(this)));
  } catch (const NoLocalizedTexts&) {
  }
  if (!first_) {
    // A later splash: no intro; home right after the first frame.
    QPointer<SplashPage> self = this;
    afterNextFrame([self] {
      if (self) self->goHome();
    });
    return;
  }
  startWaiting();
}

void SplashPage::startWaiting() {
  if (const ProviderScope* scope = scopeOf(this)) clock_ = scope->share<common::Clock>();
  if (!clock_) clock_ = common::systemClock();
  QPointer<SplashPage> self = this;
  fadeDelay_ = clock_->schedule(kSplashFadeDelay, [self] {
    if (!self) return;
    // The id is dropped first, so that the destructor does not cancel a timer that has already
    // fired.
    self->fadeDelay_.reset();
    if (self->fade_) self->fade_->start();
  });
  start_ = clock_->now();
  list_ = findModel<tunnels::ZaviraListModel>(this);
  // Set before the list is looked at, so a missing list or one that never loads still ends in
  // goHome.
  fallback_ = clock_->schedule(kSplashFallback, [self] {
    if (!self) return;
    self->fallback_.reset();
    self->goHome();
  });
  if (!list_) return;  // the fallback decides
  if (!list_->loaded()) {
    listConnection_ = connect(list_.data(), &tunnels::ZaviraListModel::changed, this, &SplashPage::onListChanged);
    return;
  }
  // A list loaded before the page was shown takes the same path, so the page still stays for about
  // 500 ms.
  onListChanged();
}

void SplashPage::onListChanged() {
  // The changed signal can come before the list is loaded, and a set handover_ means that the exit
  // is already scheduled.
  if (!list_ || !list_->loaded() || handover_) return;
  if (listConnection_) disconnect(listConnection_);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - start_);
  QPointer<SplashPage> self = this;
  handover_ = clock_->schedule(splashRemainingDelay(elapsed), [self] {
    if (!self) return;
    self->handover_.reset();
    self->goHome();
  });
}

void SplashPage::goHome() {
  // Empty when the fallback itself fired and on a later splash. After a handover it may still be
  // pending and would call goHome a second time.
  if (fallback_ && clock_) {
    clock_->cancel(*fallback_);
    fallback_.reset();
  }
  // Only while this page is still the one shown.
  Router* router = pageRouter(this);
  if (router == nullptr || !isVisible()) return;
  if (router->currentLocation() != QLatin1String(kSplashLocation)) return;
  router->go(QStringLiteral("/"));
}

}  // namespace vexo::app::shell
