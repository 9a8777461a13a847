/*
 * Merges two sources into one state: Qt's application state, through onApplicationState(), and the
 * followed window's events, through eventFilter(). Both end in setState(), which drops repeats and
 * emits the signals. windowHidden_ decides between them: while it is set, Qt's visible states are
 * ignored, and the window coming back clears it.
 */
#include "app/shell/app_lifecycle.hpp"

#include <QEvent>
#include <QGuiApplication>

namespace vexo::app::shell {

AppLifecycle::AppLifecycle(Qt::ApplicationState initial, QObject* parent) : QObject(parent), state_(initial) {}

bool AppLifecycle::isVisibleState(Qt::ApplicationState state) {
  return state != Qt::ApplicationHidden && state != Qt::ApplicationSuspended;
}

void AppLifecycle::follow(QWidget* window) {
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    connect(app, &QGuiApplication::applicationStateChanged, this, &AppLifecycle::onApplicationState);
  if (!window) return;
  window_ = window;
  window->installEventFilter(this);
  if (!window->isVisible()) {
    windowHidden_ = true;
    setState(Qt::ApplicationHidden);
  }
}

void AppLifecycle::setState(Qt::ApplicationState state) {
  if (state == state_) return;
  state_ = state;
  emit changed(state);
  // Listeners of changed() run first, so those of resumed() find the new state already handled.
  if (state == Qt::ApplicationActive) emit resumed();
}

void AppLifecycle::onApplicationState(Qt::ApplicationState state) {
  // A window in the tray stays hidden while Qt's focus comes and goes.
  if (windowHidden_ && isVisibleState(state)) return;
  setState(state);
}

bool AppLifecycle::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_) {
    // A minimised window gets no Hide event of its own, so its window state is checked as well.
    if (event->type() == QEvent::Hide || (event->type() == QEvent::WindowStateChange && window_->isMinimized())) {
      windowHidden_ = true;
      setState(Qt::ApplicationHidden);
    } else if ((event->type() == QEvent::Show || event->type() == QEvent::WindowStateChange) && windowHidden_ &&
               window_->isVisible() && !window_->isMinimized()) {
      // Back from the tray: the user sees the window again.
      windowHidden_ = false;
      setState(Qt::ApplicationActive);
    }
  }
  // The event is watched and not consumed, so the window still handles it.
  return QObject::eventFilter(watched, event);
}

}  // namespace vexo::app::shell
