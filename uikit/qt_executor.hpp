#pragma once
// The event loop of a Qt thread as a messenger executor.

#include <QPointer>
#include <QObject>

#include "uikit/messenger.hpp"

namespace vexo::uikit {

class QtExecutor final : public Executor {
 public:
  // Work runs on context's thread; it is dropped once context is gone.
  explicit QtExecutor(QObject* context);
  void post(std::function<void()> fn) override;

 private:
  QPointer<QObject> context_;
};

}  // namespace vexo::uikit
