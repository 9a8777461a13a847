/*
 * Describes the app's pages as data and builds the router's table from them. Each route turns its
 * RouteState into a PageSpec (screen name, frames, arguments as text), and one shared function
 * turns the spec into a widget: the one from the screen hook, or a placeholder that prints the
 * spec. The hooks are shared by the stored lambdas, so they are asked at each navigation and not
 * when the table is built.
 */
#include "app/shell/route_table.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include <utility>

#include "app/common/enums.hpp"
#include "app/common/values.hpp"

namespace vexo::app::shell {

// A linear search where the first pair of that name wins. An absent value was stored as the text
// "none" by orNone, so nullopt means that the page has no argument of that name at all.
std::optional<QString> PageSpec::argument(const QString& name) const {
  for (const auto& [n, v] : arguments) {
    if (n == name) return v;
  }
  return std::nullopt;
}

namespace route_table_detail {

const QString kNone = QStringLiteral("none");

// Keeps the argument in the list even without a value, so a page has the same argument names on
// every visit.
QString orNone(const std::optional<QString>& value) { return value.value_or(kNone); }

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// Data and size are passed together, so the name needs no terminating zero.
QString sectionText(common::SettingsNavId id) {
  return QString::fromUtf8(common::enumName(id).data(), static_cast<qsizetype>(common::enumName(id).size()));
}

// `ZavirasPage` with its five fields.
PageSpec zavirasPage(std::optional<QString> selected, bool listMode, std::optional<QString> corporatePane,
                     std::optional<QString> subscriptionFilter, std::optional<QString> backLocation = std::nullopt) {
  // All five arguments are set on each call; routes differ only in the values. For /zavira/42 the
  // selected id is "42", listMode is "false" and the other three are "none", unless a sub query
  // gives the filter.
  PageSpec spec;
  spec.screen = QStringLiteral("ZavirasPage");
  spec.arguments = {{QStringLiteral("selectedZaviraId"), orNone(selected)},
                    {QStringLiteral("listMode"), boolText(listMode)},
                    {QStringLiteral("corporatePane"), orNone(corporatePane)},
                    {QStringLiteral("subscriptionFilter"), orNone(subscriptionFilter)},
                    {QStringLiteral("backLocation"), orNone(backLocation)}};
  return spec;
}

// Leaving out the frames gives one SubPageFrame; a page that wants no frame must pass an empty
// list, as the splash, import, update and terms pages do.
PageSpec framed(QString screen, QStringList frames = {QStringLiteral("SubPageFrame")},
                std::vector<std::pair<QString, QString>> arguments = {}) {
  PageSpec spec;
  spec.screen = std::move(screen);
  spec.frames = std::move(frames);
  spec.arguments = std::move(arguments);
  return spec;
}

// The section text and the screen name are passed separately and nothing checks that they belong
// together, so each caller must pair them correctly.
PageSpec settingsSection(common::SettingsNavId section, QString screen) {
  return framed(std::move(screen), {QStringLiteral("SubPageFrame"), QStringLiteral("SettingsSectionFrame")},
                {{QStringLiteral("section"), sectionText(section)}});
}

}  // namespace route_table_detail

// Tries the known types one after another. The pointer form of any_cast gives null on a mismatch
// instead of throwing, and it matches the exact type: a const char* is not taken for a QString and
// ends at the type name in the last line.
QString describeExtra(const std::any& extra) {
  if (!extra.has_value()) return route_table_detail::kNone;
  if (const auto* link = std::any_cast<ImportLinkRequest>(&extra)) {
    return QStringLiteral("ImportLinkRequest(link: ") + link->link + QLatin1Char(')');
  }
  if (const auto* report = std::any_cast<common::ReportContext>(&extra)) {
    return QStringLiteral("ReportContext(kind: ") + QString::fromStdString(report->kind) +
           QStringLiteral(", detail: ") + QString::fromStdString(report->detail) + QLatin1Char(')');
  }
  if (const auto* text = std::any_cast<QString>(&extra)) return *text;
  if (const auto* text = std::any_cast<std::string>(&extra)) return QString::fromStdString(*text);
  return QStringLiteral("a value of type ") + QString::fromUtf8(extra.type().name());
}

// Shows the spec as lines of text: the chain of frames and screen, the route, each argument, the
// key if there is one, and the extra. A settings section reads "SubPageFrame >
// SettingsSectionFrame > AboutScreen". The object names are fixed per kind of line, so several
// labels can be called placeholderArgument.
RoutePlaceholder::RoutePlaceholder(PageSpec spec, const RouteState& state) : spec_(std::move(spec)) {
  setObjectName(QStringLiteral("routePlaceholder"));
  auto* column = new QVBoxLayout(this);
  // Locations, names and links come from outside: never read as markup.
  const auto line = [&](const QString& text, const char* name) {
    // Created without a parent; addWidget hands it to this widget, which owns the layout and
    // deletes the label with itself.
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setObjectName(QString::fromLatin1(name));
    label->setText(text);
    column->addWidget(label);
  };
  QStringList chain = spec_.frames;
  chain.push_back(spec_.screen);
  line(chain.join(QStringLiteral(" > ")), "placeholderScreen");
  line(QStringLiteral("route: ") + state.fullPath + QStringLiteral("  location: ") + state.location,
       "placeholderRoute");
  for (const auto& [name, value] : spec_.arguments) line(name + QStringLiteral(": ") + value, "placeholderArgument");
  if (!spec_.key.isEmpty()) line(QStringLiteral("key: ") + spec_.key, "placeholderKey");
  line(QStringLiteral("extra: ") + describeExtra(state.extra), "placeholderExtra");
  // The stretch takes the spare height, so the lines stay together at the top.
  column->addStretch(1);
}

// Both an empty location and "/" start at the splash page; any other location, such as "/tunnels",
// is kept as it is and opens directly.
QString initialLocation(const QString& platformLocation) {
  if (!platformLocation.isEmpty() && platformLocation != QStringLiteral("/")) return platformLocation;
  return QStringLiteral("/splash");
}

RouterConfig routeTableConfig(RouteTableHooks hooks, const QString& platformLocation) {
  using namespace route_table_detail;
  // The lambdas below are stored in the returned config and outlive this call, so they share
  // ownership of the hooks instead of referring to the parameter.
  auto shared = std::make_shared<RouteTableHooks>(std::move(hooks));
  const auto widgetFor = [shared](const PageSpec& spec, const RouteState& state) -> QWidget* {
    // The hook may be unset, or may return null for a page it does not build; both cases fall
    // through to the placeholder, so there is a widget for every route.
    if (shared->screen) {
      if (QWidget* w = shared->screen(spec, state)) return w;
    }
    return new RoutePlaceholder(spec, state);
  };
  // Wraps a spec function for routes that fix their PageKind. The spec is computed from the state
  // on each call, so a new id or query gives new arguments.
  const auto page = [widgetFor](PageKind kind, std::function<PageSpec(const RouteState&)> specOf) {
    return [widgetFor, kind, specOf = std::move(specOf)](const RouteState& state) {
      return Page{kind, widgetFor(specOf(state), state)};
    };
  };
  // The same for routes that return a bare widget and leave the page kind open.
  const auto builder = [widgetFor](std::function<PageSpec(const RouteState&)> specOf) {
    return [widgetFor, specOf = std::move(specOf)](const RouteState& state) { return widgetFor(specOf(state), state); };
  };
  // corporateRouteGuard: the corporate pages only while they are offered.
  const RouteRedirect corporateGuard = [shared](const RouteState&) -> std::optional<QString> {
    // No redirect means the page stands. An unset hook counts as not offered. The target /tunnels
    // has no guard of its own, so the redirect ends there after one step.
    if (shared->corporateOffered && shared->corporateOffered()) return std::nullopt;
    return QStringLiteral("/tunnels");
  };
  // Stays optional, so a location without a sub query shows "none" as its filter; the id below
  // falls back to an empty string instead.
  const auto sub = [](const RouteState& s) { return s.queryParameter(QStringLiteral("sub")); };
  const auto id = [](const RouteState& s) { return s.pathParameter(QStringLiteral("id")).value_or(QString()); };

  RouterConfig config;
  config.initialLocation = initialLocation(platformLocation);
  config.redirectLimit = 5;

  // The fields of each entry are the path, the redirect, the page function, the builder and the
  // children; an entry fills either the page function or the builder. This list is moved into the
  // "/" route further down, so a new child must be added before that. Child paths carry no leading
  // slash.
  std::vector<RouteDef> rootChildren;
  rootChildren.push_back(RouteDef{QStringLiteral("routing"),
                                  {},
                                  {},
                                  builder([](const RouteState&) { return framed(QStringLiteral("RoutingScreen")); }),
                                  {}});
  rootChildren.push_back(RouteDef{QStringLiteral("settings"),
                                  {},
                                  {},
                                  builder([](const RouteState&) { return framed(QStringLiteral("SettingsScreen")); }),
                                  {}});
  // The general section's screen-scoped model comes with its screen.
  rootChildren.push_back(RouteDef{QStringLiteral("settings/general"),
                                  {},
                                  page(PageKind::Standard,
                                       [](const RouteState&) {
                                         return settingsSection(common::SettingsNavId::general,
                                                                QStringLiteral("GeneralSettingsScreen"));
                                       }),
                                  {},
                                  {}});
  // A single route of two segments beside "settings", not a child of it, so SettingsScreen is not
  // its parent route.
  rootChildren.push_back(RouteDef{QStringLiteral("settings/appearance"),
                                  {},
                                  page(PageKind::Standard,
                                       [](const RouteState&) {
                                         return settingsSection(common::SettingsNavId::appearance,
                                                                QStringLiteral("AppearanceSettingsScreen"));
                                       }),
                                  {},
                                  {}});
  rootChildren.push_back(RouteDef{QStringLiteral("settings/about"),
                                  {},
                                  page(PageKind::Standard,
                                       [](const RouteState&) {
                                         return settingsSection(common::SettingsNavId::about,
                                                                QStringLiteral("AboutScreen"));
                                       }),
                                  {},
                                  {}});
  rootChildren.push_back(RouteDef{QStringLiteral("logs"),
                                  {},
                                  {},
                                  builder([](const RouteState&) { return framed(QStringLiteral("LogsScreen")); }),
                                  {}});

  auto& r = config.routes;
  r.push_back(RouteDef{
      QStringLiteral("/splash"),
      {},
      page(PageKind::NoTransition, [](const RouteState&) { return framed(QStringLiteral("SplashScreen"), {}); }),
      {},
      {}});
  // One constant page: no tunnel, no pane, no filter, whatever the query.
  r.push_back(
      RouteDef{QStringLiteral("/"),
               {},
               page(PageKind::NoTransition,
                    [](const RouteState&) { return zavirasPage(std::nullopt, false, std::nullopt, std::nullopt); }),
               {},
               std::move(rootChildren)});
  // For /zavira/42?sub=s1 this selects "42" and filters by "s1"; listMode stays false, which tells
  // it from /tunnels.
  r.push_back(RouteDef{QStringLiteral("/zavira/:id"),
                       {},
                       page(PageKind::NoTransition,
                            [id, sub](const RouteState& s) { return zavirasPage(id(s), false, std::nullopt, sub(s)); }),
                       {},
                       {}});
  // The pattern /corporate/:id would fit this path too, with the id "new", so the order of the two
  // entries matters to a matcher that takes the first fit.
  r.push_back(RouteDef{QStringLiteral("/corporate/new"),
                       corporateGuard,
                       page(PageKind::NoTransition,
                            [](const RouteState&) {
                              return zavirasPage(std::nullopt, false,
                                                 QStringLiteral("CorporateSettingsScreen(new profile)"), std::nullopt);
                            }),
                       {},
                       {}});
  // No tunnel is selected here: the id goes into the text of corporatePane, as in
  // "CorporateDetailScreen(7)".
  r.push_back(RouteDef{QStringLiteral("/corporate/:id"),
                       corporateGuard,
                       page(PageKind::NoTransition,
                            [id](const RouteState& s) {
                              PageSpec spec = zavirasPage(
                                  std::nullopt, false,
                                  QStringLiteral("CorporateDetailScreen(") + id(s) + QLatin1Char(')'), std::nullopt);
                              // The key holds the id, so the specs of two profiles differ in their
                              // keys, and the prefix keeps this page apart from the settings page
                              // of the same profile.
                              spec.key = QStringLiteral("corporate-detail-") + id(s);
                              return spec;
                            }),
                       {},
                       {}});
  r.push_back(RouteDef{QStringLiteral("/corporate/:id/settings"),
                       corporateGuard,
                       page(PageKind::NoTransition,
                            [id](const RouteState& s) {
                              // The only route that sets backLocation: the settings of profile 7
                              // name /corporate/7, the detail page of the same profile.
                              PageSpec spec = zavirasPage(std::nullopt, false,
                                                          QStringLiteral("CorporateSettingsScreen(") + id(s) +
                                                              QLatin1Char(')'),
                                                          std::nullopt, QStringLiteral("/corporate/") + id(s));
                              spec.key = QStringLiteral("corporate-settings-") + id(s);
                              return spec;
                            }),
                       {},
                       {}});
  // The same page as the tunnel routes, but with listMode true and nothing selected. It is also
  // where the guard sends corporate locations, so it must stay reachable without a condition.
  r.push_back(
      RouteDef{QStringLiteral("/tunnels"),
               {},
               page(PageKind::NoTransition,
                    [sub](const RouteState& s) { return zavirasPage(std::nullopt, true, std::nullopt, sub(s)); }),
               {},
               {}});
  r.push_back(
      RouteDef{QStringLiteral("/import"),
               {},
               page(PageKind::FullScreenDialog,
                    [](const RouteState& s) {
                      // The link travels in the extra, not in the location. Without an extra, or
                      // with one of another type, the page still opens and its link is "none".
                      std::optional<QString> link;
                      if (const auto* request = std::any_cast<ImportLinkRequest>(&s.extra)) link = request->link;
                      return framed(QStringLiteral("ImportScreen"), {}, {{QStringLiteral("link"), orNone(link)}});
                    }),
               {},
               {}});
  r.push_back(RouteDef{QStringLiteral("/telemetry"),
                       {},
                       {},
                       builder([](const RouteState&) { return framed(QStringLiteral("StatisticsView")); }),
                       {}});
  r.push_back(RouteDef{QStringLiteral("/report"),
                       {},
                       {},
                       builder([](const RouteState& s) {
                         std::optional<QString> context;
                         if (const auto* report = std::any_cast<common::ReportContext>(&s.extra)) {
                           // The report is wrapped in a std::any for this call, so the argument
                           // has the same text that the placeholder prints for the extra.
                           context = describeExtra(*report);
                         }
                         return framed(QStringLiteral("ProblemReportScreen"), {QStringLiteral("SubPageFrame")},
                                       {{QStringLiteral("context"), orNone(context)}});
                       }),
                       {}});
  // The name is a path segment, so /preset/work gives the argument name "work".
  r.push_back(RouteDef{QStringLiteral("/preset/:name"),
                       {},
                       {},
                       builder([](const RouteState& s) {
                         return framed(
                             QStringLiteral("PresetScreen"), {QStringLiteral("SubPageFrame")},
                             {{QStringLiteral("name"), s.pathParameter(QStringLiteral("name")).value_or(QString())}});
                       }),
                       {}});
  // Its first segment is "preset-catalog" as a whole, so /preset/:name does not fit it and the
  // order of the two does not matter.
  r.push_back(RouteDef{QStringLiteral("/preset-catalog"),
                       {},
                       {},
                       builder([](const RouteState&) { return framed(QStringLiteral("PresetCatalogScreen")); }),
                       {}});
  r.push_back(RouteDef{QStringLiteral("/preset-import-clash"),
                       {},
                       {},
                       builder([](const RouteState&) { return framed(QStringLiteral("ClashPresetImportScreen")); }),
                       {}});
  r.push_back(RouteDef{QStringLiteral("/update"),
                       {},
                       {},
                       builder([](const RouteState&) { return framed(QStringLiteral("UpdateScreen"), {}); }),
                       {}});
  // The terms to read: without the accept and quit of the terms app.
  r.push_back(RouteDef{QStringLiteral("/terms"),
                       {},
                       {},
                       builder([](const RouteState&) {
                         // Both callbacks are present with the value "none", so a screen hook that
                         // asks for them gets that text and not nullopt.
                         return framed(QStringLiteral("TermsScreen"), {},
                                       {{QStringLiteral("onAccept"), kNone}, {QStringLiteral("onQuit"), kNone}});
                       }),
                       {}});
  return config;
}

// The hooks move into the table and live as long as the functions stored in it.
std::unique_ptr<Router> buildRouter(RouteTableHooks hooks, const QString& platformLocation) {
  auto router = std::make_unique<Router>(routeTableConfig(std::move(hooks), platformLocation));
  return router;
}

}  // namespace vexo::app::shell
