#pragma once
// AppLifecycle: the one lifecycle the models follow. It is Qt's application
// state, except that the main window hidden to the tray (or minimised) is
// hidden whatever Qt says, and the window coming back is a resume. Only
// changes are reported, so a focus change that Qt reports twice counts once.
//
// Resumed is Qt::ApplicationActive; hidden is Qt::ApplicationHidden; a
// suspended application is paused. Tests drive it through setState().

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace vexo::app::shell {

class AppLifecycle : public QObject {
  Q_OBJECT

 public:
  // Starts at `initial`; nothing is followed until follow() is called.
  explicit AppLifecycle(Qt::ApplicationState initial = Qt::ApplicationActive, QObject* parent = nullptr);

  // Follows QGuiApplication::applicationStateChanged and the window's
  // hide and show. A window not shown yet starts hidden.
  void follow(QWidget* window);

  Qt::ApplicationState state() const { return state_; }
  // Neither hidden nor suspended.
  bool visible() const { return isVisibleState(state_); }
  static bool isVisibleState(Qt::ApplicationState state);

  // A new state; `changed` only when it differs, `resumed` on the way to
  // Qt::ApplicationActive.
  void setState(Qt::ApplicationState state);
  // What Qt reports; ignored while the window is hidden.
  void onApplicationState(Qt::ApplicationState state);

 signals:
  void changed(Qt::ApplicationState state);
  void resumed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Qt::ApplicationState state_;
  QPointer<QWidget> window_;
  bool windowHidden_ = false;
};

}  // namespace vexo::app::shell
