#pragma once
// The app's four main destinations with the rule that finds the current one
// from the router's location, the bar's items, and the two-pane layout of
// the tunnel list beside the selected tunnel, as pure functions of the
// width it is given.

#include <QString>

#include <array>
#include <optional>

#include "app/common/enums.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::tunnels::screens {

// The main tabs; which one a location selects is `common::mainTabForLocation`.
using NavDestination = common::MobileNavTab;

inline constexpr std::array<NavDestination, 4> kNavDestinations = {NavDestination::home, NavDestination::routing,
                                                                   NavDestination::logs, NavDestination::settings};

QString navRoute(NavDestination destination);
QString navLabel(const texts::AppLocalizations& catalogue, NavDestination destination);

struct NavBarItem {
  NavDestination destination = NavDestination::home;
  bool selected = false;
  bool operator==(const NavBarItem&) const = default;
};
std::array<NavBarItem, 4> navBarItems(const QString& location);
// Where a tap on the item leads: its route, unless that is exactly the
// current location.
std::optional<QString> navTapTarget(NavDestination destination, const QString& location);

// From this width on list and detail stand side by side.
inline constexpr int kTwoPaneBreakpoint = 700;

// The list pane (flex 40), a one-pixel divider and the detail pane (flex
// 60) from the breakpoint on; below it the list alone at full width.
struct TwoPaneGeometry {
  bool bothPanes = false;
  int listWidth = 0;
  int dividerX = 0;
  int detailX = 0;
  int detailWidth = 0;
  bool operator==(const TwoPaneGeometry&) const = default;
};
TwoPaneGeometry twoPaneLayout(int width);

}  // namespace vexo::app::tunnels::screens

#include <QWidget>

namespace vexo::app::routing {
class RoutingProblemsDot;
}

namespace vexo::app::tunnels::screens {

// The compact window's bottom bar: four tabs of equal width (home,
// routing, logs, settings), icon and label, the selected one in the accent
// colour; a tap goes to the tab's route unless it is the location. At least
// 64 high, on the card surface at 92 % with a line along its top. The
// routing tab carries the dot of new routing problems, following the
// scope's `RoutingIssuesModel`. Its object name is the compact bar's, so
// hosts find it as before.
class MainTabBar final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMinHeight = 64;
  explicit MainTabBar(QWidget* parent = nullptr);
  // Reads the router's location and the catalogue again.
  void refresh();
  void tap(NavDestination destination);
  // Null until the bar was first refreshed.
  routing::RoutingProblemsDot* routingDot() const { return routingDot_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  routing::RoutingProblemsDot* routingDot_ = nullptr;
};

}  // namespace vexo::app::tunnels::screens
