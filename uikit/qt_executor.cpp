#include "uikit/qt_executor.hpp"

#include <QMetaObject>

namespace vexo::uikit {

QtExecutor::QtExecutor(QObject* context) : context_(context) {}

void QtExecutor::post(std::function<void()> fn) {
  QObject* context = context_.data();
  if (!context) return;
  // Queued even on the context's own thread: never runs inside post().
  QMetaObject::invokeMethod(
      context, [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

}  // namespace vexo::uikit
