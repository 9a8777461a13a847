#include "uikit/plugins/connectivity.hpp"

#include <QNetworkInformation>
#include <QObject>

namespace vexo::uikit {
namespace {

Reachability from_qt(QNetworkInformation::Reachability r) {
  switch (r) {
    case QNetworkInformation::Reachability::Disconnected:
      return Reachability::disconnected;
    case QNetworkInformation::Reachability::Local:
      return Reachability::local;
    case QNetworkInformation::Reachability::Site:
      return Reachability::site;
    case QNetworkInformation::Reachability::Online:
      return Reachability::online;
    default:
      return Reachability::unknown;
  }
}

}  // namespace

std::string_view reachability_name(Reachability r) {
  switch (r) {
    case Reachability::disconnected:
      return "disconnected";
    case Reachability::local:
      return "local";
    case Reachability::site:
      return "site";
    case Reachability::online:
      return "online";
    case Reachability::unknown:
      break;
  }
  return "unknown";
}

struct LinuxConnectivity::Impl {
  QNetworkInformation* info = nullptr;  // process-wide, owned by Qt
  QObject context;                      // ends the signal connection with us
  std::function<void(Reachability)> listener;
};

LinuxConnectivity::LinuxConnectivity() : impl_(std::make_unique<Impl>()) {
  if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
    impl_->info = QNetworkInformation::instance();
  }
  if (impl_->info) {
    Impl* impl = impl_.get();
    QObject::connect(impl_->info, &QNetworkInformation::reachabilityChanged, &impl_->context,
                     [impl](QNetworkInformation::Reachability r) {
                       if (impl->listener) impl->listener(from_qt(r));
                     });
  }
}

LinuxConnectivity::~LinuxConnectivity() = default;

bool LinuxConnectivity::has_backend() const { return impl_->info != nullptr; }

Reachability LinuxConnectivity::reachability() const {
  return impl_->info ? from_qt(impl_->info->reachability()) : Reachability::unknown;
}

void LinuxConnectivity::set_listener(std::function<void(Reachability)> listener) {
  impl_->listener = std::move(listener);
}

void FakeConnectivity::set(Reachability r) {
  if (r == value_) return;
  value_ = r;
  if (listener_) listener_(r);
}

}  // namespace vexo::uikit
