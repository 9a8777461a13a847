#include "app/tunnels/control/zavira_proxies_model.hpp"

namespace vexo::app::tunnels {

void ZaviraProxiesModel::setSnapshot(bridge::ProxiesSnapshot snapshot) {
  snapshot_ = std::move(snapshot);
  emit changed();
}

void ZaviraProxiesModel::clear() {
  snapshot_.reset();
  delays_.clear();
  underTest_.clear();
  emit changed();
}

}  // namespace vexo::app::tunnels
