#include "app/shell/after_frame.hpp"

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <utility>
#include <vector>

namespace vexo::app::shell {
namespace after_frame_detail {

// Watches the paint events of windows; the first one after a registration
// queues the waiting batch behind itself.
class FrameWatch final : public QObject {
 public:
  static FrameWatch& instance() {
    static QPointer<FrameWatch> watch;
    if (watch == nullptr) {
      watch = new FrameWatch(qApp);
      qApp->installEventFilter(watch);
    }
    return *watch;
  }

  void add(std::function<void()> callback) {
    waiting_.push_back(std::move(callback));
    // A frame is due: every shown window repaints once.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible()) w->update();
    }
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // A window whose opaque children cover it gets no paint of its own, but
    // every repaint of it runs inside its update request.
    const bool frame = event->type() == QEvent::Paint || event->type() == QEvent::UpdateRequest;
    if (frame && !waiting_.empty() && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow()) {
      auto batch = std::move(waiting_);
      waiting_.clear();
      // Queued: runs when this paint and the flush after it are done.
      QMetaObject::invokeMethod(
          this,
          [batch = std::move(batch)]() {
            for (const auto& callback : batch) callback();
          },
          Qt::QueuedConnection);
    }
    return false;
  }

 private:
  using QObject::QObject;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace after_frame_detail

void afterNextFrame(std::function<void()> callback) {
  if (!callback) return;
  after_frame_detail::FrameWatch::instance().add(std::move(callback));
}

}  // namespace vexo::app::shell
