/*
 * Turns Qt's reachability and the kernel's list of links into the module's own enums, and reports
 * changes of both. LinuxConnectivity keeps its state in Impl: a Qt signal feeds the reachability
 * listener, while a link watch with a socket notifier triggers a fresh reading that is compared
 * with the last known kinds. Direct queries take a new reading and leave that remembered state
 * alone. FakeConnectivity holds values set by hand and calls its listeners at once, within the
 * setter.
 */
#include "uikit/plugins/connectivity.hpp"

#include <QNetworkInformation>
#include <QObject>
#include <QSocketNotifier>

#include <algorithm>
#include <array>
#include <set>

#include "platform/network_kinds.hpp"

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

// One table serves both directions, so a name read back gives the kind it came from. A kind
// without a row would be named "other" and come back as that.
constexpr std::array<std::pair<NetworkKind, std::string_view>, 8> kKindNames{{
    {NetworkKind::none, "none"},
    {NetworkKind::wifi, "wifi"},
    {NetworkKind::ethernet, "ethernet"},
    {NetworkKind::mobile, "mobile"},
    {NetworkKind::vpn, "vpn"},
    {NetworkKind::bluetooth, "bluetooth"},
    {NetworkKind::satellite, "satellite"},
    {NetworkKind::other, "other"},
}};

NetworkKind from_link_kind(platform::LinkKind kind) {
  switch (kind) {
    case platform::LinkKind::wifi:
      return NetworkKind::wifi;
    case platform::LinkKind::ethernet:
      return NetworkKind::ethernet;
    case platform::LinkKind::vpn:
      return NetworkKind::vpn;
    case platform::LinkKind::mobile:
      return NetworkKind::mobile;
    case platform::LinkKind::other:
      break;
  }
  return NetworkKind::other;
}

// Links that are down are passed on too, with their flag; network_kinds_of_links does the
// filtering.
NetworkKindsResult read_link_kinds() {
  auto rows = platform::list_link_kinds();
  if (!rows) return std::unexpected(rows.error().text);
  std::vector<std::pair<NetworkKind, bool>> links;
  for (const auto& row : *rows) links.emplace_back(from_link_kind(row.kind), row.up);
  return network_kinds_of_links(links);
}

}  // namespace

std::string_view network_kind_name(NetworkKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return "other";
}

// The comparison is exact, so "WiFi" finds nothing; the caller decides what an unknown name means.
std::optional<NetworkKind> network_kind_by_name(std::string_view name) {
  for (const auto& [k, n] : kKindNames) {
    if (n == name) return k;
  }
  return std::nullopt;
}

std::vector<NetworkKind> network_kinds_of_links(const std::vector<std::pair<NetworkKind, bool>>& kind_and_up) {
  // The set drops duplicates and sorts by enum value: vpn, ethernet, wifi, ethernet, all up,
  // become wifi, ethernet, vpn. Two readings can therefore be compared with == whatever order the
  // links were listed in.
  std::set<NetworkKind> kinds;
  for (const auto& [kind, up] : kind_and_up) {
    // A link of kind none is skipped, so that none appears only alone, as the answer for no usable
    // link.
    if (up && kind != NetworkKind::none) kinds.insert(kind);
  }
  if (kinds.empty()) return {NetworkKind::none};
  return {kinds.begin(), kinds.end()};
}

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

// Lives on the heap at a fixed address, which lets the signal handlers keep a raw pointer to it.
// Members are destroyed in reverse order, so the notifier goes before the watch whose descriptor
// it observes.
struct LinuxConnectivity::Impl {
  QNetworkInformation* info = nullptr;  // process-wide, owned by Qt
  QObject context;                      // ends the signal connection with us
  std::function<void(Reachability)> listener;
  std::function<void(std::vector<NetworkKind>)> kinds_listener;
  std::optional<platform::LinkChangeWatch> watch;
  std::unique_ptr<QSocketNotifier> notifier;
  std::optional<std::vector<NetworkKind>> last_kinds;

  // Reads the kinds again after a kernel notice; tells only a real change.
  void on_link_notice() {
    // The notifier keeps firing while the descriptor has unread data, so the notices are drained
    // first. Draining before the reading also means that a change arriving during it raises a new
    // notice.
    if (!watch || !watch->drain()) return;
    auto kinds = read_link_kinds();
    // A failed reading leaves last_kinds as it was, so the next good one is compared with the last
    // good one. With no earlier reading at all, the first good one is reported.
    if (!kinds || (last_kinds && *kinds == *last_kinds)) return;
    last_kinds = *kinds;
    if (kinds_listener) kinds_listener(*kinds);
  }
};

LinuxConnectivity::LinuxConnectivity() : impl_(std::make_unique<Impl>()) {
  // If no backend loads, info stays null and reachability() answers unknown.
  if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
    impl_->info = QNetworkInformation::instance();
  }
  if (impl_->info) {
    Impl* impl = impl_.get();
    // Destroying Impl destroys the context object and with it the connection, so the raw pointer
    // is not used afterwards. The listener is looked up at each signal, which is why set_listener
    // need not reconnect.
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

NetworkKindsResult LinuxConnectivity::network_kinds() const { return read_link_kinds(); }

void LinuxConnectivity::set_kinds_listener(std::function<void(std::vector<NetworkKind>)> listener) {
  impl_->kinds_listener = std::move(listener);
  if (!impl_->kinds_listener) {
    // The notifier is dropped first because it observes the descriptor that belongs to the watch.
    impl_->notifier.reset();
    impl_->watch.reset();
    return;
  }
  // Replacing one listener by another keeps the open watch and the remembered kinds.
  if (impl_->watch) return;
  // Without the watch the kinds are still answered; only the notices stay away.
  auto watch = platform::LinkChangeWatch::open();
  if (!watch) return;
  impl_->watch.emplace(std::move(*watch));
  // Read after the watch is open, so a change between the two still raises a notice. The result is
  // only the baseline: the listener is not told the present kinds.
  if (auto kinds = read_link_kinds()) impl_->last_kinds = *kinds;
  impl_->notifier = std::make_unique<QSocketNotifier>(impl_->watch->fd(), QSocketNotifier::Read);
  Impl* impl = impl_.get();
  QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, &impl_->context,
                   [impl] { impl->on_link_notice(); });
}

void FakeConnectivity::set_kinds(NetworkKindsResult kinds) {
  if (kinds == kinds_) return;
  kinds_ = std::move(kinds);
  // An error is stored but not announced, since the listener takes kinds only. Going from wifi to
  // an error and back to wifi therefore announces wifi again.
  if (kinds_ && kinds_listener_) kinds_listener_(*kinds_);
}

void FakeConnectivity::set(Reachability r) {
  if (r == value_) return;
  // Stored before the listener runs, so a query made from inside it sees the new value.
  value_ = r;
  if (listener_) listener_(r);
}

}  // namespace vexo::uikit
