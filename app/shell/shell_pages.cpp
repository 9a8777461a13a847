/*
 * Answers the shell's questions about the top page from the router's matches and state, without
 * changing either, and builds the frame of secondary pages. An owner stores its router on a widget
 * as a dynamic property, and a frame somewhere below that widget finds it by walking up the
 * parents when a back action comes. Back keys and the mouse's back button end in one handler,
 * which acts in compact layout only. The compact flag it reads is refreshed on construction, show
 * and resize.
 */
#include "app/shell/shell_pages.hpp"

#include "app/shell/app_lifecycle.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QVariant>

#include "app/common/text_styles.hpp"

namespace vexo::app::shell {

namespace shell_pages_detail {
constexpr const char* kRouterProperty = "vexo_page_router";
}  // namespace shell_pages_detail

bool isSplashRoute(const RouteMatch& match) {
  // A plain match names what it matched; an error page only its location.
  const QString& where = match.route != nullptr ? match.state.matchedLocation : match.state.location;
  return where == QLatin1String(kSplashLocation);
}

bool isSplashRoute(const Router& router) {
  const auto matches = router.currentMatches();
  if (matches.empty()) return false;
  return isSplashRoute(matches.back());
}

bool appInForeground(const AppLifecycle* lifecycle) {
  return lifecycle == nullptr || lifecycle->state() == Qt::ApplicationActive;
}

bool showsRealPageAlone(const Router& router) {
  const RouteState* state = router.currentState();
  if (state == nullptr || !state->error.isEmpty()) return false;
  if (isSplashRoute(router)) return false;
  return !router.canPop();
}

std::optional<QString> subPageBackTarget(bool canPop, const QString& location) {
  if (canPop || location == QLatin1String("/")) return std::nullopt;
  return QStringLiteral("/");
}

void setPageRouter(QWidget* page, Router* router) {
  // The void pointer spares Router a metatype of its own, so the reader must cast back to exactly
  // Router*.
  page->setProperty(shell_pages_detail::kRouterProperty, QVariant::fromValue(static_cast<void*>(router)));
}

Router* pageRouter(const QWidget* widget) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    const QVariant v = w->property(shell_pages_detail::kRouterProperty);
    if (v.isValid()) {
      // A stored null does not end the search: the walk goes on to the ancestors, so setting null
      // on a page uncovers the router above it.
      if (auto* router = static_cast<Router*>(v.value<void*>())) return router;
    }
  }
  return nullptr;
}

SubPageFrame::SubPageFrame(QWidget* child, QWidget* navigationBar, QWidget* parent)
    : QWidget(parent), child_(child), bar_(navigationBar) {
  setObjectName(QStringLiteral("SubPageFrame"));
  setFocusPolicy(Qt::StrongFocus);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (child_) column->addWidget(child_, 1);
  if (bar_) column->addWidget(bar_);
  relayout();
}

void SubPageFrame::relayout() {
  compact_ = common::useCompactLayout(this);
  if (bar_) bar_->setVisible(compact_);
}

bool SubPageFrame::handleBack() {
  if (!compact_) return false;
  Router* router = pageRouter(this);
  if (router == nullptr) return false;
  const RouteState* state = router->currentState();
  // Without a state the location is empty, which is not "/", so a router with nothing to pop goes
  // home. On "/logs" with nothing to pop the target is "/" as well.
  const auto target = subPageBackTarget(router->canPop(), state ? state->location : QString());
  if (!target) {
    // Let through: the navigator pops what it can; on "/" nothing is ours.
    if (!router->canPop()) return false;
    router->pop();
    return true;
  }
  router->go(*target);
  return true;
}

void SubPageFrame::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void SubPageFrame::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  relayout();
}

void SubPageFrame::keyPressEvent(QKeyEvent* event) {
  // A key that was not handled goes to the base class, which ignores it so that the parent widget
  // gets its turn.
  if ((event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) && handleBack()) return;
  QWidget::keyPressEvent(event);
}

void SubPageFrame::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::BackButton && handleBack()) return;
  QWidget::mouseReleaseEvent(event);
}

}  // namespace vexo::app::shell
