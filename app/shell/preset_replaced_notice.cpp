/*
 * Tells the user once that the active preset was replaced, then clears the pending flag in the
 * lineup file. showOnce may be called on every trigger: it starts a run only when none is going
 * and the matter is not settled. A run reads the file, asks the host whether a dialog may appear,
 * waits for it to close and rewrites the flag. The host functions keep these steps apart from the
 * router, which routerPresetReplacedHost ties in at the end.
 */
#include "app/shell/preset_replaced_notice.hpp"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <any>
#include <exception>
#include <string>
#include <typeinfo>
#include <utility>

#include "app/shell/preset_migrations.hpp"
#include "app/shell/dialog_kit.hpp"
#include "app/shell/router.hpp"

namespace vexo::app::shell {

// Shared with the running coroutine, which may outlive the notice object while the dialog is open.
// `handled` ends the matter for this object; `inProgress` only keeps two runs from overlapping.
struct PresetReplacedNotice::State {
  std::filesystem::path file;
  Host host;
  LogSink log;
  std::shared_ptr<common::Clock> clock;
  bool handled = false;
  bool inProgress = false;
};

namespace preset_replaced_detail {

// Gives the type of the exception and leaves out its message, so what() never reaches the log from
// here.
std::string noticeErrorType(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return typeid(e).name();
  } catch (...) {
    return "unknown";
  }
}

// A host without an `alive` function counts as alive, whereas one without `navigatorReady` counts
// as not ready.
bool noticeHostAlive(const PresetReplacedNotice::State& s) { return !s.host.alive || s.host.alive(); }

bridge::Future<void> noticeSteps(std::shared_ptr<PresetReplacedNotice::State> s) {
  std::exception_ptr failure;
  common::LineupState state;
  try {
    auto reading = readLineup(s->file);
    state = co_await reading;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    s->log("preset replaced notice: reading the state failed: " + noticeErrorType(failure));
    // A failed read is not tried again by this object; the file is untouched, so a later start can
    // still show the notice.
    s->handled = true;
    co_return;
  }
  // The host may have gone during the read. Nothing is marked as handled, because nothing was
  // decided.
  if (!noticeHostAlive(*s)) co_return;
  // Both flags are needed. (false, true) means the retirement has not finished, so the notice is
  // left to a later start, which may bring it to (true, true).
  if (!state.russiaDefaultRetired || !state.replacedNoticePending) {
    s->handled = true;
    co_return;
  }
  // Not ready yet: the next trigger tries again.
  if (!s->host.navigatorReady || !s->host.navigatorReady()) co_return;
  // `show` is called without a check, so a host that can become ready must provide it.
  auto showing = s->host.show();
  const bool closed = co_await showing;
  // Closed without OK: the flag on disk and `handled` stay as they are, so a later trigger may
  // show the notice again.
  if (!closed) co_return;
  // Set before the write, so a failure to clear the flag cannot bring the dialog up twice from
  // this object.
  s->handled = true;
  try {
    // The dialog may have been open for long, so the file is read again. with(std::nullopt, false)
    // keeps the retired flag as found and clears only the other: (true, true) becomes (true,
    // false).
    auto again = readLineup(s->file);
    const common::LineupState now = co_await again;
    auto writing = writeLineup(s->file, now.with(std::nullopt, false), s->clock);
    co_await writing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) s->log("preset replaced notice: clearing the flag failed: " + noticeErrorType(failure));
}

bridge::Future<void> noticeRun(std::shared_ptr<PresetReplacedNotice::State> s) {
  std::exception_ptr failure;
  try {
    auto running = noticeSteps(s);
    co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached on success and on failure alike. If it were skipped, showOnce would turn away every
  // later trigger.
  s->inProgress = false;
  if (failure) s->log("preset replaced notice: " + noticeErrorType(failure));
}

}  // namespace preset_replaced_detail

namespace preset_replaced_detail {

class PresetReplacedPanel final : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override { paintDialogPanel(this); }
};

}  // namespace preset_replaced_detail

// The widget is returned without a parent, so the caller has to hand it on;
// routerPresetReplacedHost gives it to showDialog.
QWidget* makePresetReplacedDialog(const QString& text, std::function<void()> close) {
  auto* content = new preset_replaced_detail::PresetReplacedPanel;
  content->setObjectName(QStringLiteral("preset-replaced-notice"));
  QVBoxLayout* column = dialogColumn(content, 12);
  column->addWidget(dialogLabel(text, QStringLiteral("preset-replaced-notice-text"), content));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, content);
  QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
  ok->setObjectName(QStringLiteral("preset-replaced-notice-ok"));
  ok->setDefault(true);
  // With `content` as the context object, the connection ends when the dialog is destroyed.
  QObject::connect(ok, &QPushButton::clicked, content, [close] { close(); });
  column->addWidget(buttons);
  content->setFixedWidth(480);
  return content;
}

PresetReplacedNotice::PresetReplacedNotice(std::filesystem::path lineupFile, Host host, LogSink log,
                                           std::shared_ptr<common::Clock> clock)
    : state_(std::make_shared<State>()) {
  state_->file = std::move(lineupFile);
  state_->host = std::move(host);
  // An empty sink or clock is replaced here, so the steps can use both without checking.
  state_->log = log ? std::move(log) : defaultLogSink();
  state_->clock = clock ? std::move(clock) : common::systemClock();
}

bool PresetReplacedNotice::handled() const { return state_->handled; }

bridge::Future<void> PresetReplacedNotice::showOnce() {
  if (state_->handled || state_->inProgress || !preset_replaced_detail::noticeHostAlive(*state_)) {
    bridge::Promise<void> done;
    done.set_value();
    return done.future();
  }
  // Set before the run starts: a run that ended at once would clear it first, and setting it
  // afterwards would block all later ones.
  state_->inProgress = true;
  return preset_replaced_detail::noticeRun(state_);
}

PresetReplacedNotice::Host routerPresetReplacedHost(Router& router, std::function<bool()> alive,
                                                    std::function<QString()> text) {
  PresetReplacedNotice::Host host;
  // The host's functions keep this pointer, so the router must outlive them.
  Router* r = &router;
  host.alive = std::move(alive);
  // Never over another page or dialog: it waits for the next route change.
  host.navigatorReady = [r] { return !nowhereOrSplash(*r) && freeNavigator(*r) != nullptr; };
  host.show = [r, text]() -> bridge::Future<bool> {
    bridge::Promise<bool> closed;
    // The text is asked for when the dialog opens and not when the host is built.
    QWidget* content = makePresetReplacedDialog(text(), [r] { r->pop(std::any(true)); });
    r->showDialog(content, Router::DialogOptions{.barrierDismissible = false})
        .then([closed](const bridge::Future<std::any>& shown) mutable {
          // A pop by the OK button carries true; the router's teardown
          // carries nothing: the host went away first.
          const bool* ok = shown.failed() ? nullptr : std::any_cast<bool>(&shown.get());
          // Only true lets the steps clear the flag. A failed future, an empty value or another
          // type gives false, and the notice stays pending.
          closed.set_value(ok != nullptr && *ok);
        });
    return closed.future();
  };
  return host;
}

}  // namespace vexo::app::shell
