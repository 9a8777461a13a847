#pragma once
// The route table of the whole UI: every location, the parameters it takes,
// the page it builds and how that page enters (see router.hpp for the
// matching). Until a screen lands, its route shows a placeholder page that
// names the screen, the frames around it, its arguments and the extra.

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/shell/router.hpp"

namespace vexo::app::shell {

// The extra of "/import" when a deep link opens it.
struct ImportLinkRequest {
  QString link;
};

// What a route asks to be shown: the screen, the frames around it (outer
// first) and its arguments in order ("none" for an absent one).
struct PageSpec {
  QString screen;
  QStringList frames;
  std::vector<std::pair<QString, QString>> arguments;
  QString key;  // the page's key, when the route gives one

  std::optional<QString> argument(const QString& name) const;
};

// The page a route shows until its screen lands.
class RoutePlaceholder final : public QWidget {
 public:
  RoutePlaceholder(PageSpec spec, const RouteState& state);
  const PageSpec& spec() const { return spec_; }

 private:
  PageSpec spec_;
};

struct RouteTableHooks {
  // Whether corporate connections are offered now: the controller exists,
  // the corporate switch is on and the region does not block them. Without
  // it they are not offered and the corporate routes lead to "/tunnels".
  std::function<bool()> corporateOffered;
  // The screens that have landed: a widget for the spec, or nullptr to keep
  // the placeholder.
  std::function<QWidget*(const PageSpec&, const RouteState&)> screen;
};

// The location "/splash" unless the platform asks for another start other
// than "/".
QString initialLocation(const QString& platformLocation);

// The routes in table order with the router's settings.
RouterConfig routeTableConfig(RouteTableHooks hooks, const QString& platformLocation = {});

// The router of the whole UI; the root application builds it once.
std::unique_ptr<Router> buildRouter(RouteTableHooks hooks = {}, const QString& platformLocation = {});

// The text a placeholder shows for an extra: the link of an
// ImportLinkRequest, the fields of a report context, a text, else the kind.
QString describeExtra(const std::any& extra);

}  // namespace vexo::app::shell
