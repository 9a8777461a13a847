#pragma once
// The frame of every secondary page and the small navigation rules the
// shell pages share: the splash-route test the app-wide hosts use before
// they show anything, and the back rules of the compact layout.
//
// Compact means narrower than 700 logical pixels or portrait
// (`common::useCompactLayout`); the frames re-decide on every resize.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

#include "app/shell/router.hpp"

class QVBoxLayout;

namespace vexo::app::shell {

inline constexpr const char* kSplashLocation = "/splash";

// True when the match shows "/splash": the matched location of a plain
// route match, the whole location of an error match.
bool isSplashRoute(const RouteMatch& match);
// The same test on the router's top page; false before the first page.
bool isSplashRoute(const Router& router);

class AppLifecycle;

// Offers come only while the app is in the foreground: resumed, or no
// lifecycle known yet.
bool appInForeground(const AppLifecycle* lifecycle);

// The hosts of app-wide notices show something only on a real page (not
// the splash, not an error page) with nothing stacked above it.
bool showsRealPageAlone(const Router& router);

// Where the back action of a compact secondary page leads: none when the
// back is let through (the navigator can pop, or the page is "/" itself),
// else "/".
std::optional<QString> subPageBackTarget(bool canPop, const QString& location);

// The router of the nearest AppRoot-like owner: the hosts hand it to the
// pages they build. Pages look it up from here at the time of the action.
void setPageRouter(QWidget* page, Router* router);
Router* pageRouter(const QWidget* widget);

// The frame of a secondary page: the child alone in wide layout; in compact
// layout the child over the compact navigation bar, with a back handler.
// The bar is the home screens' (they sit above this folder), handed in by
// whoever builds the frame; without one the compact page is the child alone.
class SubPageFrame final : public QWidget {
  Q_OBJECT
 public:
  // Takes `child` and `navigationBar`.
  explicit SubPageFrame(QWidget* child, QWidget* navigationBar = nullptr, QWidget* parent = nullptr);

  QWidget* child() const { return child_; }
  QWidget* navigationBar() const { return bar_; }
  bool compact() const { return compact_; }
  // The back gesture (Escape, the back key or the mouse's back button):
  // pops or lets it through, else goes to "/". True when handled.
  bool handleBack();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void relayout();

  QPointer<QWidget> child_;
  QPointer<QWidget> bar_;
  bool compact_ = false;
};

}  // namespace vexo::app::shell
