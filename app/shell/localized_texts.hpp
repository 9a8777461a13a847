#pragma once
// The one way a screen, notice or dialog reaches its user-visible texts, and
// the serial action queue of one owning model.

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>

#include "app/bridge/future.hpp"
#include "app/texts/app_localizations.hpp"

class QWidget;

namespace vexo::app::shell {

// No catalogue above the widget: a widget outside the app root. Never an
// empty or English catalogue in its place, so such a bug shows at once.
class NoLocalizedTexts : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Places a catalogue at `host`: every widget below it (and `host` itself)
// reads this one until a nearer host places another. The holder is a child
// of `host` and goes with it. Placing again replaces the catalogue.
void provideLocalizedTexts(QWidget* host, std::shared_ptr<const texts::AppLocalizations> catalogue);

// The catalogue of the nearest host at or above `widget`. Throws
// NoLocalizedTexts when there is none.
const texts::AppLocalizations& localizedTexts(const QWidget* widget);
// The same catalogue as a shared handle; none when there is none.
std::shared_ptr<const texts::AppLocalizations> sharedLocalizedTexts(const QWidget* widget);

// The owner's queue: the tail completes once the last queued step has
// finished, however it ended.
class SerialQueue {
 public:
  SerialQueue();

 private:
  template <class F>
  friend auto runSerialized(SerialQueue& owner, F action);
  bridge::Future<void> serialTail_;
};

namespace serial_detail {

template <class F>
using ActionResult = typename std::invoke_result_t<F&>::value_type;

// Runs fn on the next turn of the event loop (at once without one).
void postToLoop(std::function<void()> fn);

}  // namespace serial_detail

// Runs `action` (a callable returning Future<T>) after every step queued
// before it on `owner`, whatever their outcome, and returns its result: its
// value or its error reaches the caller, never a later step. No limit, no
// time-out: a step that never settles holds every later one. Steps still
// queued when the owner goes away run all the same: guard what they touch.
template <class F>
auto runSerialized(SerialQueue& owner, F action) {
  using T = serial_detail::ActionResult<F>;
  bridge::Promise<T> result;
  bridge::Promise<void> tail;
  owner.serialTail_.then([action = std::move(action), result, tail](const bridge::Future<void>&) mutable {
    serial_detail::postToLoop([action = std::move(action), result, tail]() mutable {
      bridge::Future<T> step = [&]() -> bridge::Future<T> {
        try {
          return action();
        } catch (...) {
          return bridge::Future<T>::failure(std::current_exception());
        }
      }();
      step.then([result, tail](const bridge::Future<T>& done) mutable {
        if (done.failed()) {
          result.set_error(done.error());
        } else if constexpr (std::is_void_v<T>) {
          result.set_value();
        } else {
          result.set_value(done.get());
        }
        tail.set_value();
      });
    });
  });
  owner.serialTail_ = tail.future();
  return result.future();
}

}  // namespace vexo::app::shell
