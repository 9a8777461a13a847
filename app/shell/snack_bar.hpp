#pragma once
// The app's snack bars: one messenger over the router's view shows them one
// at a time at the bottom, each for its duration, the others waiting in
// order. The hosts outside the router app reach it through the process-wide
// key `appScaffoldMessengerKey()`; while no messenger is attached the key
// has none and the hosts show nothing. A shown bar with an action logs the
// action's place ("snack bar: action <label> at x,y"), never its text.

#include <QColor>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"

class QLabel;
class QPushButton;
class QToolButton;

namespace vexo::app::shell {

enum class SnackBarClosedReason {
  Action,   // its action was pressed
  Dismiss,  // the close icon
  Hide,     // hidden by code (hideCurrentSnackBar, handle.close())
  Remove,   // removed by code without being shown out
  Timeout,  // its duration ran out
};

struct SnackBar {
  // The content: a plain text (outside texts welcome: never read as markup)
  // or a widget of its own, which the messenger takes.
  QString text;
  QWidget* content = nullptr;
  std::chrono::milliseconds duration{4000};
  // Stays until its action, its close icon or code closes it (no timeout).
  bool persist = false;
  QString actionLabel;  // empty: no action
  std::function<void()> onAction;
  bool showCloseIcon = false;
  std::function<void()> onShown;  // when it comes on screen
  // A background of its own (a refused action's red); none: the theme's.
  std::optional<QColor> background;
};

// A shown or waiting snack bar.
class SnackBarHandle {
 public:
  // Hides it when shown, drops it when still waiting; nothing after it closed.
  void close(SnackBarClosedReason reason = SnackBarClosedReason::Hide) const;
  bool isShown() const;
  bool isClosed() const;
  // Settles once with the reason it closed.
  bridge::Future<SnackBarClosedReason> closed() const;

  struct State;
  explicit SnackBarHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

struct AppTheme;

struct SnackBarColors {
  QColor background;
  QColor text;
  QColor action;
  QColor closeIcon;
};

// A snack bar's colours in a theme: the highest surface, the primary text,
// the accent for the action and the secondary text for the close icon.
SnackBarColors snackBarColors(const AppTheme& theme);

class PlaceLog;

class ScaffoldMessenger {
 public:
  // Lays its overlay over `host` (the router app's area), which owns it.
  // The durations run on `clock` (tests hand in one they move).
  explicit ScaffoldMessenger(QWidget* host, std::shared_ptr<common::Clock> clock = common::systemClock());
  ~ScaffoldMessenger();
  ScaffoldMessenger(const ScaffoldMessenger&) = delete;
  ScaffoldMessenger& operator=(const ScaffoldMessenger&) = delete;

  SnackBarHandle showSnackBar(SnackBar bar);
  void hideCurrentSnackBar();    // reason Hide; the next one follows
  void removeCurrentSnackBar();  // reason Remove
  void clearSnackBars();         // the shown one and all waiting ones, reason Remove

  // The shown snack bar's widget (nullptr when none), for the layers and tests.
  QWidget* currentWidget() const;
  int waitingCount() const;

  // The colours of the shown bar: those of the host's theme when it came.
  const SnackBarColors& colors() const { return colors_; }

 private:
  class Overlay;
  friend class SnackBarHandle;
  void closeState(std::shared_ptr<SnackBarHandle::State> state, SnackBarClosedReason reason);
  void showNext();
  void place();

  QPointer<QWidget> host_;
  QPointer<Overlay> overlay_;
  PlaceLog* places_ = nullptr;  // the overlay's
  std::shared_ptr<common::Clock> clock_;
  SnackBarColors colors_;
  std::shared_ptr<SnackBarHandle::State> current_;
  std::deque<std::shared_ptr<SnackBarHandle::State>> waiting_;
  std::optional<common::Clock::TimerId> timer_;
  std::shared_ptr<bool> alive_;
};

// The process-wide key of the app's messenger.
class ScaffoldMessengerKey {
 public:
  ScaffoldMessenger* currentState() const { return messenger_; }
  void attach(ScaffoldMessenger* messenger) { messenger_ = messenger; }
  // Detaches only when `messenger` is the one attached.
  void detach(const ScaffoldMessenger* messenger) {
    if (messenger_ == messenger) messenger_ = nullptr;
  }

 private:
  ScaffoldMessenger* messenger_ = nullptr;
};

ScaffoldMessengerKey& appScaffoldMessengerKey();

}  // namespace vexo::app::shell
