#include "app/tunnels/screens/navigation.hpp"

#include <algorithm>

#include "app/texts/connections_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/shell_texts.hpp"

namespace vexo::app::tunnels::screens {

QString navRoute(NavDestination destination) {
  switch (destination) {
    case NavDestination::home: return QStringLiteral("/");
    case NavDestination::routing: return QStringLiteral("/routing");
    case NavDestination::logs: return QStringLiteral("/logs");
    case NavDestination::settings: return QStringLiteral("/settings");
  }
  return QStringLiteral("/");
}

QString navLabel(const texts::AppLocalizations& catalogue, NavDestination destination) {
  switch (destination) {
    case NavDestination::home: return texts::start(catalogue);
    case NavDestination::routing: return texts::routingAlt(catalogue);
    case NavDestination::logs: return texts::logs(catalogue);
    case NavDestination::settings: return texts::settings(catalogue);
  }
  return {};
}

NavDestination navDestinationOf(const QString& location) {
  if (location.startsWith(QLatin1String("/settings"))) return NavDestination::settings;
  if (location.startsWith(QLatin1String("/logs"))) return NavDestination::logs;
  if (location.startsWith(QLatin1String("/routing")) || location.startsWith(QLatin1String("/preset")))
    return NavDestination::routing;
  return NavDestination::home;
}

std::array<NavBarItem, 4> navBarItems(const QString& location) {
  const NavDestination current = navDestinationOf(location);
  std::array<NavBarItem, 4> items;
  for (std::size_t i = 0; i < kNavDestinations.size(); ++i)
    items[i] = NavBarItem{kNavDestinations[i], kNavDestinations[i] == current};
  return items;
}

std::optional<QString> navTapTarget(NavDestination destination, const QString& location) {
  const QString route = navRoute(destination);
  if (route == location) return std::nullopt;
  return route;
}

TwoPaneGeometry twoPaneLayout(int width) {
  width = std::max(0, width);
  if (width < kTwoPaneBreakpoint) return TwoPaneGeometry{false, width, 0, 0, 0};
  // Flex 40 : 60 over what the divider leaves, the list's share rounded
  // down as a flex row lays it out.
  const int free = width - 1;
  const int list = free * 40 / 100;
  return TwoPaneGeometry{true, list, list, list + 1, free - list};
}

}  // namespace vexo::app::tunnels::screens
