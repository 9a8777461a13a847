#pragma once
#include <QObject>
#include <map>
#include <optional>
#include <set>
#include <string>
#include "app/bridge/types_tunnel.hpp"

namespace vexo::app::tunnels {

// The running tunnel's latest proxies snapshot, the measured delay of each
// proxy and the proxies under test; empty again at disconnect.
class ZaviraProxiesModel : public QObject {
  Q_OBJECT

 public:
  const std::optional<bridge::ProxiesSnapshot>& snapshot() const { return snapshot_; }
  const std::map<std::string, int>& delays() const { return delays_; }
  const std::set<std::string>& underTest() const { return underTest_; }

  void setSnapshot(bridge::ProxiesSnapshot snapshot);
  void clear();

 signals:
  void changed();

 private:
  std::optional<bridge::ProxiesSnapshot> snapshot_;
  std::map<std::string, int> delays_;
  std::set<std::string> underTest_;
};

}  // namespace vexo::app::tunnels
