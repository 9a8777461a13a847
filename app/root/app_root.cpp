/*
 * Builds the root widget as nested frameless boxes with the router's view in the innermost one,
 * and turns route specs into page widgets. The constructor makes the layers, then the router, the
 * messenger and the notices, because the later ones are built over the earlier. The notices get
 * their models only afterwards, when bindModels looks them up in the provider tree, and they
 * answer the user's choices by calling the router. shellScreen links the route table to the pages
 * and reads any value a navigation carried in the route state.
 */
#include "app/import/import_screen.hpp"
#include "app/root/app_root.hpp"

#include <QTimer>
#include <QVBoxLayout>

#include "app/common/values.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/diagnostics/logs/logs_screen.hpp"
#include "app/diagnostics/report/problem_report_screen.hpp"
#include "app/routing/connection_failure_notice.hpp"
#include "app/routing/clash_preset_import_screen.hpp"
#include "app/routing/preset_catalog.hpp"
#include "app/routing/preset_screen.hpp"
#include "app/routing/routing_issues_card.hpp"
#include "app/routing/routing_screen.hpp"
#include "app/settings/screens/about_settings_page.hpp"
#include "app/settings/screens/appearance_settings_screen.hpp"
#include "app/settings/screens/diagnostics_section.hpp"
#include "app/settings/screens/general_settings_screen.hpp"
#include "app/settings/screens/settings_navigation.hpp"
#include "app/settings/screens/statistics_view.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/other_vpn_hold.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/root/splash_page.hpp"
#include "app/root/zaviras_page.hpp"
#include "app/shell/route_table.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/terms_screen.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/screens/navigation.hpp"
#include "app/tunnels/screens/update_page.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

namespace vexo::app::shell {

// The constructor walks this list backwards, so the last name becomes the outermost page layer and
// the first becomes the page slot that holds the router's view.
QStringList pageLayerNames() {
  return {QStringLiteral("StatusItemBridge"),        QStringLiteral("HeldConnectionsNotice"),
          QStringLiteral("CorporateNoticeListener"), QStringLiteral("PresetReplacedNoticeHost"),
          QStringLiteral("DraftLanguageOfferHost"),  QStringLiteral("RoutingOfferHost"),
          QStringLiteral("PresetOfferHost")};
}

// These sit outside RouterApp. The last name is the first box built and the only layer added
// straight to the root.
QStringList appLayerNames() {
  return {QStringLiteral("AutoGroupNoticeListener"), QStringLiteral("RoutingIssueNotice"),
          QStringLiteral("ConnectFailureNotice")};
}

namespace app_root_detail {
// One pass-through layer: a frameless box holding the next one.
QWidget* passThrough(const QString& name, QWidget* parent) {
  auto* layer = new QWidget(parent);
  layer->setObjectName(name);
  auto* layout = new QVBoxLayout(layer);
  // Layers nest eleven deep (three app layers, RouterApp, seven page layers), so any default
  // margin left here would be taken from the page eleven times over on each side.
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // Being a child alone does not size the layer; it has to join the parent's layout to fill it.
  // This is why the root gets its own layout before the first layer is made.
  if (parent && parent->layout()) parent->layout()->addWidget(layer);
  return layer;
}

// A secondary page in its frame, over the app's navigation bar when compact.
SubPageFrame* subPage(QWidget* child) { return new SubPageFrame(child, new tunnels::screens::MainTabBar); }

// The shell's own pages; the screens still to come keep their placeholder.
QWidget* shellScreen(const PageSpec& spec, const RouteState& state) {
  // The splash, import, Zaviras and terms pages are returned bare; the other screens go through
  // subPage.
  if (spec.screen == QLatin1String("SplashScreen")) return new SplashPage;
  if (spec.screen == QLatin1String("ImportScreen")) {
    std::optional<QString> link;
    // The pointer form of any_cast gives null when the state carries nothing or another type, so a
    // plain visit opens the import screen without a link instead of throwing.
    if (const auto* request = std::any_cast<ImportLinkRequest>(&state.extra)) link = request->link;
    return new imports::ImportScreen(link);
  }
  if (spec.screen == QLatin1String("SettingsScreen")) return subPage(new settings::SettingsScreen);
  if (spec.screen == QLatin1String("GeneralSettingsScreen")) {
    settings::GeneralSettingsScreenOptions options;
    // Passed as a factory, so the section is made only when it is called, under the parent the
    // caller supplies.
    options.diagnosticsSection = [](QWidget* parent) { return new settings::DiagnosticsSection(parent); };
    return subPage(new settings::SettingsSectionHost(settings::SettingsSection::general,
                                                     new settings::GeneralSettingsScreen(std::move(options))));
  }
  if (spec.screen == QLatin1String("AboutScreen"))
    return subPage(
        new settings::SettingsSectionHost(settings::SettingsSection::about, new settings::AboutSettingsPage));
  if (spec.screen == QLatin1String("AppearanceSettingsScreen"))
    return subPage(new settings::SettingsSectionHost(settings::SettingsSection::appearance,
                                                     new settings::AppearanceSettingsScreen));
  if (spec.screen == QLatin1String("ZavirasPage")) return new ZavirasPage(ZavirasPageFields::fromSpec(spec, state));
  if (spec.screen == QLatin1String("PresetCatalogScreen")) return subPage(new routing::PresetCatalogPage);
  // The route's name is decoded already: one path segment, "/" and all.
  if (spec.screen == QLatin1String("PresetScreen"))
    return subPage(new routing::PresetScreen(spec.argument(QStringLiteral("name")).value_or(QString())));
  if (spec.screen == QLatin1String("LogsScreen")) return subPage(new diagnostics::LogsPage);
  if (spec.screen == QLatin1String("UpdateScreen")) return subPage(new tunnels::UpdatePage);
  if (spec.screen == QLatin1String("RoutingScreen")) return subPage(new routing::RoutingPage);
  if (spec.screen == QLatin1String("ClashPresetImportScreen")) return subPage(new routing::ClashPresetImportPage);
  if (spec.screen == QLatin1String("StatisticsView")) return subPage(new settings::StatisticsPage);
  if (spec.screen == QLatin1String("TermsScreen")) return new TermsPage;
  if (spec.screen == QLatin1String("ProblemReportScreen")) {
    std::optional<common::ReportContext> context;
    // A visit that carries no report context leaves the optional empty, and the screen is still
    // opened.
    if (const auto* report = std::any_cast<common::ReportContext>(&state.extra)) context = *report;
    return subPage(new diagnostics::ProblemReportScreen(std::move(context)));
  }
  // Has to stay below the named screens, or it would replace those whose spec has this frame with
  // a placeholder. A route without frames gives an empty string here, fails the comparison and
  // ends in null.
  if (spec.frames.value(0) == QLatin1String("SubPageFrame")) return subPage(new RoutePlaceholder(spec, state));
  return nullptr;
}
}  // namespace app_root_detail

// When this returns the router already has a page open and the notices exist, but they hold no
// models until bindModels runs.
AppRoot::AppRoot(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("AppRoot"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // Outermost first: the app layers, then the router app, then the page layers.
  QWidget* outer = this;
  const QStringList app_layers = appLayerNames();
  // Each new box becomes the child of the one before. The app names give root >
  // ConnectFailureNotice > RoutingIssueNotice > AutoGroupNoticeListener, and RouterApp then goes
  // inside the last.
  for (auto it = app_layers.rbegin(); it != app_layers.rend(); ++it) outer = app_root_detail::passThrough(*it, outer);
  outer = app_root_detail::passThrough(QStringLiteral("RouterApp"), outer);
  // Kept apart because outer moves on inward, while the messenger needs this box as its host.
  QWidget* router_app = outer;
  const QStringList page_layers = pageLayerNames();
  for (auto it = page_layers.rbegin(); it != page_layers.rend(); ++it) outer = app_root_detail::passThrough(*it, outer);
  page_slot_ = outer;
  // The router keeps its place and stack across rebuilds of what is around it.
  // It opens the table's first location at once.
  RouteTableHooks hooks;
  hooks.screen = &app_root_detail::shellScreen;
  // corporateRouteGuard: read without subscribing, at each match.
  hooks.corporateOffered = [this] {
    // Looked up on each call, so a controller that joins the tree after construction counts from
    // the next match. Without a controller the corporate routes are not offered.
    const auto* corporate = findModel<corporate::CorporateController>(this);
    return corporate != nullptr && corporate->corporateAvailable();
  };
  router_ = buildRouter(std::move(hooks));
  setPageRouter(this, router_.get());
  page_slot_->layout()->addWidget(router_->view());
  // The router app owns the messenger; its bars lie over every page.
  messenger_ = std::make_unique<ScaffoldMessenger>(router_app);
  // The notices are given this key and not the messenger itself, so it is attached before they are
  // built.
  appScaffoldMessengerKey().attach(messenger_.get());
  // The router may call its listeners without the location having changed; logged_ holds the last
  // one written, so a repeat adds no line.
  auto logLocation = [this] {
    const QString now = router_->currentLocation();
    if (now == logged_) return;
    logged_ = now;
    uiLog(QStringLiteral("route: ") + now);
  };
  // Called once by hand, since the first location was opened before the listener is added.
  logLocation();
  router_->addListener(logLocation);
  setWindowTitle(QString::fromLatin1(kAppTitle));

  auto_notices_ = std::make_unique<AutoGroupNoticeListener>(
      appScaffoldMessengerKey(), this,
      [this](const std::string& id) { router_->go(QStringLiteral("/zavira/") + QString::fromStdString(id)); });
  held_notice_ = std::make_unique<HeldConnectionsNotice>(appScaffoldMessengerKey(), *router_, this);
  corporate_notices_ = std::make_unique<CorporateNoticeListener>(appScaffoldMessengerKey(), *router_, this);
  // A failed connect's "Report" opens the problem report with its message.
  failure_notice_ = std::make_unique<routing::ConnectionFailureNotice>(
      appScaffoldMessengerKey(), this, [this](const QString& message) {
        // The context travels in the route state's extra, where shellScreen looks for exactly this
        // type. Passing another type would open the report without the message.
        router_->push(QStringLiteral("/report"), common::ReportContext::connectFailed(message.toStdString()));
      });
  // New routing issues: "Details" opens the routing screen, and no notice
  // shows while it is on view.
  issues_notice_ = std::make_unique<routing::RoutingIssuesNotice>(
      appScaffoldMessengerKey(), this, [this] { router_->go(QStringLiteral("/routing")); },
      [this] {
        const RouteState* top = router_->currentState();
        return top != nullptr && top->path == QLatin1String("/routing");
      });
  // The start-up sequence attaches the provider tree right after building us.
  QTimer::singleShot(0, this, [this] { bindModels(); });
}

// Left to themselves, members are destroyed in reverse order of declaration, which would take the
// messenger and the router before the notices. After this body the messenger goes, then the
// router, and QWidget deletes the layer boxes last.
AppRoot::~AppRoot() {
  // The notices go before the router they listen to.
  issues_notice_.reset();
  failure_notice_.reset();
  held_notice_.reset();
  corporate_notices_.reset();
  auto_notices_.reset();
}

namespace app_root_detail {
// The start-up hold record as the held-connections notice reads it.
HeldRecordAccess holdAccess(OtherVpnStartHold* hold) {
  if (hold == nullptr) return {};
  // The closures below may outlive the hold, so they reach it through a QPointer, which turns null
  // when the object is deleted. Reading then gives an empty record and clearing does nothing.
  QPointer<OtherVpnStartHold> ref = hold;
  return {hold,
          [ref] {
            HeldAtStart held;
            if (!ref) return held;
            held.heldZaviraId = ref->heldZaviraId();
            held.heldCorporateIds.assign(ref->heldCorporateIds().begin(), ref->heldCorporateIds().end());
            for (const auto& name : ref->otherVpnNames()) held.otherVpnNames << QString::fromStdString(name);
            return held;
          },
          [ref] {
            if (ref) ref->clear();
          }};
}
}  // namespace app_root_detail

// Looks each model up afresh, so a repeated call replaces the earlier bindings. The lookups start
// from this widget's place in the tree, which is why the constructor queues the first call on a
// zero timer. A model that is not found is passed on as null.
void AppRoot::bindModels() {
  auto_notices_->setModel(findModel<tunnels::AutoGroupModel>(this));
  // The tree's record unless one was handed in.
  HeldRecordAccess hold = held_record_.notifier != nullptr
                              ? held_record_
                              : app_root_detail::holdAccess(findModel<OtherVpnStartHold>(this));
  // Moving hold is harmless to later calls because it is a copy; held_record_ keeps its value for
  // the next bind.
  held_notice_->setModels(std::move(hold), findModel<tunnels::ActiveZaviraController>(this),
                          findModel<tunnels::ZaviraListModel>(this), findModel<corporate::CorporateController>(this));
  corporate_notices_->setModel(findModel<corporate::CorporateController>(this));
  failure_notice_->setModels(findModel<tunnels::ActiveZaviraController>(this), findModel<AppStateModel>(this));
  const ProviderScope* scope = scopeOf(this);
  issues_notice_->setModel(scope != nullptr ? scope->share<routing::RoutingIssuesModel>() : nullptr);
}

// A record with a notifier takes precedence over the tree's from now on, and one without a
// notifier brings the tree's back. Binding again at once makes the change take effect.
void AppRoot::setHeldRecord(HeldRecordAccess hold) {
  held_record_ = std::move(hold);
  bindModels();
}

}  // namespace vexo::app::shell
