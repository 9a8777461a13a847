/*
 * Maps the router's location to the four main tabs, computes the two-pane split, and draws the
 * bottom bar from those rules. The constructor builds only the buttons; refresh(), run on each
 * show, looks up router, texts and theme through the widget tree and fills in labels, colours and
 * selection. Buttons are found again by object name, so itemName() ties construction and refresh
 * together. A tap goes through navTapTarget() to the router and leaves the highlight as it is
 * until the next refresh().
 */
#include "app/tunnels/screens/navigation.hpp"

#include <QHBoxLayout>
#include <QToolButton>

#include <algorithm>

#include "app/routing/routing_problem_views.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/shell_texts.hpp"

namespace vexo::app::tunnels::screens {

QString navRoute(NavDestination destination) { return QString::fromUtf8(common::mobileNavTabRoute(destination)); }

QString navLabel(const texts::AppLocalizations& catalogue, NavDestination destination) {
  switch (destination) {
    case NavDestination::home:
      return texts::start(catalogue);
    case NavDestination::routing:
      return texts::routingAlt(catalogue);
    case NavDestination::logs:
      return texts::logs(catalogue);
    case NavDestination::settings:
      return texts::settings(catalogue);
  }
  // Reached only by a value outside the enumerators, which gets an empty label.
  return {};
}

// Items keep the order of kNavDestinations, and since its entries differ, at most one is selected.
std::array<NavBarItem, 4> navBarItems(const QString& location) {
  const NavDestination current = common::mainTabForLocation(location.toStdString());
  std::array<NavBarItem, 4> items;
  for (std::size_t i = 0; i < kNavDestinations.size(); ++i)
    items[i] = NavBarItem{kNavDestinations[i], kNavDestinations[i] == current};
  return items;
}

std::optional<QString> navTapTarget(NavDestination destination, const QString& location) {
  const QString route = navRoute(destination);
  // The whole string is compared, so from a longer location within a tab, tapping that tab still
  // leads to its own route.
  if (route == location) return std::nullopt;
  return route;
}

TwoPaneGeometry twoPaneLayout(int width) {
  width = std::max(0, width);
  if (width < kTwoPaneBreakpoint) return TwoPaneGeometry{false, width, 0, 0, 0};
  // Flex 40 : 60 over what the divider leaves, the list's share rounded
  // down as a flex row lays it out.
  const int free = width - 1;
  // At width 700, free is 699 and the list gets 279 (27960 / 100); the divider sits at 279 and the
  // detail pane starts at 280 with 420. The detail pane takes the remainder, so the parts always
  // add up to the width.
  const int list = free * 40 / 100;
  return TwoPaneGeometry{true, list, list, list + 1, free - list};
}

}  // namespace vexo::app::tunnels::screens

namespace vexo::app::tunnels::screens {

namespace navigation_detail {

// These names are lookup keys as well: refresh() finds each button by them, so they must stay
// distinct.
const char* itemName(NavDestination destination) {
  switch (destination) {
    case NavDestination::home:
      return "nav-home";
    case NavDestination::routing:
      return "nav-routing";
    case NavDestination::logs:
      return "nav-logs";
    case NavDestination::settings:
      return "nav-settings";
  }
  return "nav-home";
}

const char* itemIcon(NavDestination destination) {
  switch (destination) {
    case NavDestination::home:
      return "⌂";
    case NavDestination::routing:
      return "⇄";
    case NavDestination::logs:
      return "☰";
    case NavDestination::settings:
      return "⚙";
  }
  return "";
}

}  // namespace navigation_detail

MainTabBar::MainTabBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("compactNavigationBar"));
  // A plain QWidget subclass paints its style sheet background only with this attribute.
  setAttribute(Qt::WA_StyledBackground, true);
  setMinimumHeight(kMinHeight);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 4, 0, 4);
  row->setSpacing(0);
  for (NavDestination destination : kNavDestinations) {
    auto* item = new QToolButton;
    item->setObjectName(QString::fromLatin1(navigation_detail::itemName(destination)));
    item->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    item->setAutoRaise(true);
    // The same expanding policy on each item lets the row share its width among them.
    item->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    QFont font = item->font();
    font.setPixelSize(10);
    font.setWeight(QFont::Medium);
    item->setFont(font);
    connect(item, &QToolButton::clicked, this, [this, destination] { tap(destination); });
    row->addWidget(item);
  }
}

void MainTabBar::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refresh();
}

void MainTabBar::refresh() {
  // Runs once: the routing button is taken out of the row and the dot built around it goes into
  // the same place.
  if (routingDot_ == nullptr) {
    // The dot needs the tree's theme and texts: it joins once the bar is there.
    auto* row = static_cast<QHBoxLayout*>(layout());
    auto* routing = findChild<QToolButton*>(QString::fromLatin1(navigation_detail::itemName(NavDestination::routing)));
    // The index must be read before the removal; afterwards indexOf() would give -1 and
    // insertWidget() would append the dot at the end.
    const int index = row->indexOf(routing);
    row->removeWidget(routing);
    const shell::ProviderScope* scope = shell::scopeOf(this);
    routingDot_ = new routing::RoutingProblemsDot(scope ? scope->share<routing::RoutingIssuesModel>() : nullptr,
                                                  routing, this);
    // The dot now stands in the row for the button, so it needs the button's policy to keep an
    // equal share.
    routingDot_->setSizePolicy(routing->sizePolicy());
    row->insertWidget(index, routingDot_);
  }
  shell::Router* router = shell::pageRouter(this);
  // Without a router the bar still draws, with the tab that "/" maps to.
  const QString location = router != nullptr ? router->currentLocation() : QStringLiteral("/");
  const auto& catalogue = shell::localizedTexts(this);
  const auto& colors = shell::themeOf(this).colors;
  QColor background = colors.surface;
  background.setAlphaF(0.92f);
  // The selector names this bar's object name, so the background and border don't spread to child
  // widgets. HexArgb keeps the alpha, which the default colour name would drop.
  setStyleSheet(QStringLiteral("QWidget#compactNavigationBar { background: %1; border-top: 1px solid %2; }")
                    .arg(background.name(QColor::HexArgb), colors.line.name(QColor::HexArgb)));
  for (const NavBarItem& item : navBarItems(location)) {
    // findChild() searches all descendants, so the routing button need not be a direct child of
    // the bar.
    auto* button = findChild<QToolButton*>(QString::fromLatin1(navigation_detail::itemName(item.destination)));
    // The icons lie outside Latin-1 and need fromUtf8(), unlike the object names.
    button->setText(QString::fromUtf8(navigation_detail::itemIcon(item.destination)) + QLatin1Char('\n') +
                    navLabel(catalogue, item.destination));
    button->setProperty("selected", item.selected);
    const QColor color = item.selected ? colors.accentPalette.accent : colors.textTertiary;
    button->setStyleSheet(QStringLiteral("QToolButton { color: %1; }").arg(color.name(QColor::HexArgb)));
  }
}

void MainTabBar::tap(NavDestination destination) {
  shell::Router* router = shell::pageRouter(this);
  // With no router around the bar, a tap does nothing.
  if (router == nullptr) return;
  if (const auto target = navTapTarget(destination, router->currentLocation())) router->go(*target);
}

}  // namespace vexo::app::tunnels::screens
