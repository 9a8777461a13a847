#pragma once
// ProxyGroupsCard: the running engine's proxy groups with the delays
// measured there. Each listed group has its "Test group" control; with two
// or more listed groups a "Test all" control sweeps every group of the
// snapshot (the automatic server group too, which the card does not list),
// one group after another, at most three probes at a time.
//
// Keys: "proxy-groups-test-all", "proxy-group-test-" + group name, and
// "proxy-group-delay-" + member name on each delay label.
//
// The UI log gets "proxy groups card: <group> <member> <delay>" once per
// measured delay shown, and "proxy groups card: Test all at <x>,<y>" (the
// button's centre in its window) whenever that place changes: names only,
// never an address.
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/tunnels/control/zavira_proxies_model.hpp"

namespace vexo::app::tunnels {

class ActiveZaviraController;

// The groups the card lists: the snapshot's, without the automatic group.
std::vector<const ProxyGroupView*> listedProxyGroups(const ProxiesView& view);
// Whether the card shows "Test all".
bool showsTestAll(const ProxiesView& view);

class ProxyGroupsCard : public QWidget {
  Q_OBJECT

 public:
  // `controller` must outlive the card.
  ProxyGroupsCard(const ActiveZaviraController& controller, QWidget* parent = nullptr);

  // The "Test all" action: nothing without a running tunnel.
  void testAll();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  void scheduleRebuild();
  void rebuild();
  void scheduleTestAllPlace();
  void logTestAllPlace();

  const ActiveZaviraController& controller_;
  std::shared_ptr<ZaviraProxiesModel> proxies_;
  bool rebuildPending_ = false;
  QPointer<QPushButton> testAllButton_;
  QString loggedPlace_;
  bool placePending_ = false;
  // group + member → the delay text last logged.
  std::map<std::pair<std::string, std::string>, QString> loggedDelays_;
};

}  // namespace vexo::app::tunnels
