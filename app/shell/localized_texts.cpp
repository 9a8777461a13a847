/*
 * Attaches text catalogues to widgets and finds them again by climbing the parents, and supplies
 * the parts of the serial queue that need no template. A catalogue sits in a holder object among
 * the host's direct children, and the first holder met on the way up wins. The queue gets a tail
 * that is already complete and a way to post a step to the event loop.
 */
#include "app/shell/localized_texts.hpp"

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace vexo::app::shell {

namespace localized_texts_detail {

// Lives as a direct child of the host widget; found by type, not by name, so
// a widget cannot fake one through its object name.
class CatalogueHolder : public QObject {
 public:
  CatalogueHolder(QWidget* host, std::shared_ptr<const texts::AppLocalizations> catalogue)
      : QObject(host), catalogue_(std::move(catalogue)) {}
  std::shared_ptr<const texts::AppLocalizations> catalogue_;
};

CatalogueHolder* holderOf(const QWidget* widget) {
  for (QObject* child : widget->children())
    if (auto* holder = dynamic_cast<CatalogueHolder*>(child)) return holder;
  return nullptr;
}

}  // namespace localized_texts_detail

namespace ltd = localized_texts_detail;

void provideLocalizedTexts(QWidget* host, std::shared_ptr<const texts::AppLocalizations> catalogue) {
  // Refusing a null catalogue here lets localizedTexts() dereference the holder's pointer without
  // a check.
  if (!host || !catalogue) throw std::invalid_argument("provideLocalizedTexts: a host and a catalogue are needed");
  if (auto* holder = ltd::holderOf(host)) {
    // Replaced in place, so a host has one holder. A reference got earlier from localizedTexts()
    // does not keep the old catalogue alive; a handle from sharedLocalizedTexts() does.
    holder->catalogue_ = std::move(catalogue);
    return;
  }
  new ltd::CatalogueHolder(host, std::move(catalogue));
}

const texts::AppLocalizations& localizedTexts(const QWidget* widget) {
  // A null widget skips the loop and ends in the same exception.
  for (const QWidget* at = widget; at != nullptr; at = at->parentWidget())
    if (auto* holder = ltd::holderOf(at)) return *holder->catalogue_;
  throw NoLocalizedTexts("no text catalogue above this widget: it is not below the app root");
}

std::shared_ptr<const texts::AppLocalizations> sharedLocalizedTexts(const QWidget* widget) {
  for (const QWidget* at = widget; at != nullptr; at = at->parentWidget())
    if (auto* holder = ltd::holderOf(at)) return holder->catalogue_;
  return nullptr;
}

namespace localized_texts_detail {
// Complete from the start, so the first queued step waits on a tail like any other.
bridge::Future<void> completedTail() {
  bridge::Promise<void> done;
  done.set_value();
  return done.future();
}
}  // namespace localized_texts_detail

SerialQueue::SerialQueue() : serialTail_(ltd::completedTail()) {}

void serial_detail::postToLoop(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {
    fn();
    return;
  }
  // Queued even when called on the application's own thread, so fn does not run inside this call.
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace vexo::app::shell
