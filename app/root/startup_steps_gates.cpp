/*
 * Runs the terms screen and the administrator prompt as small apps in the root view and holds
 * start-up until the user goes on. Each step function first checks whether its gate is needed and
 * returns early if not. Otherwise it collects the process callbacks in a GateHost, places a
 * GateApp and awaits a future. That future is completed from a button callback through a shared
 * promise, so the gate's buttons decide when the coroutine resumes.
 */
#include "app/root/startup_steps_gates.hpp"

#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QVBoxLayout>

#include "app/common/display_texts.hpp"
#include "app/shell/admin_rights_dialog.hpp"
#include "app/shell/appearance_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/root/app_root.hpp"
#include "app/root/startup_sequence.hpp"
#include "app/shell/terms_acceptance.hpp"
#include "app/shell/terms_screen.hpp"
#include "app/shell/theme_transition.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/network_settings_texts.hpp"

namespace vexo::app::shell {

// The order matters: texts and theme are set on this widget before the router exists, because the
// router's page looks them up through its parents.
GateApp::GateApp(const QString& name, const AppTheme& theme, std::shared_ptr<const texts::AppLocalizations> catalogue,
                 std::function<QWidget*()> page, QWidget* parent)
    : QWidget(parent) {
  setObjectName(name);
  provideLocalizedTexts(this, std::move(catalogue));
  // The gate's page is built before it is placed: without the palette on
  // the application its unstyled parts (the terms' answer bar) keep the
  // style's light default in a dark theme.
  auto* transition = new ThemeTransition(this, {}, &installApplicationPalette);
  transition->setTheme(theme);
  RouterConfig config;
  RouteDef only;
  only.path = QStringLiteral("/");
  // The page callback is moved into the route, so the router's configuration owns it and whatever
  // it captured.
  only.pageBuilder = [page = std::move(page)](const RouteState&) { return Page{PageKind::NoTransition, page()}; };
  config.routes.push_back(std::move(only));
  config.initialLocation = QStringLiteral("/");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The view goes under this root first, so the page sees the theme and texts.
  auto* area = new QWidget(this);
  auto* areaLayout = new QVBoxLayout(area);
  areaLayout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(area);
  router_ = std::make_unique<Router>(std::move(config));
  areaLayout->addWidget(router_->view());
  // The messenger sits over the same area as the router's view. Attaching it to the shared key
  // lets code without a GateApp pointer reach the snack bars.
  messenger_ = std::make_unique<ScaffoldMessenger>(area);
  appScaffoldMessengerKey().attach(messenger_.get());
}

// Members go in reverse order, the messenger before the router, and both before QWidget deletes
// the children that remain.
GateApp::~GateApp() = default;

namespace gates_detail {

// The title goes to the top-level window around the root view, not to the gate. An empty title
// clears the one set before, as the administrator prompt does.
void placeGate(const GateHost& host, GateApp* gate, const QString& title) {
  setRootContent(host.rootView, gate);
  if (QWidget* window = host.rootView ? host.rootView->window() : nullptr) window->setWindowTitle(title);
}

// A null appearance model gives the default settings. The system's light or dark choice is read
// once here, so the returned theme does not follow later changes.
AppTheme termsAppTheme(const UiLocale& locale, const AppearanceModel* appearance) {
  const AppearanceSettings settings = appearance ? appearance->settings() : AppearanceSettings{};
  return buildTheme(settings.mode, settings.accent, settings.density, languageFontFallback(locale),
                    systemPrefersDark());
}

}  // namespace gates_detail

// Only a successful write completes the returned future. Declining or a failed write leaves it
// pending, and start-up with it.
bridge::Future<void> runTermsApp(const GateHost& host, const UiLocale& locale,
                                 std::shared_ptr<const texts::AppLocalizations> catalogue,
                                 const AppearanceModel* appearance, std::shared_ptr<TermsAcceptance> terms) {
  auto done = std::make_shared<bridge::Promise<void>>();
  TermsScreenOptions options;
  // The accept callback is built before the gate exists, so it shares a holder that is filled in
  // later. The QPointer inside turns null if the gate is destroyed while a write is still running.
  auto shown = std::make_shared<QPointer<GateApp>>();
  options.onAccept = [done, terms, shown] {
    terms->recordTermsAcceptance().then([done, shown](const bridge::Future<void>& written) {
      if (!written.failed()) {
        uiLog(QStringLiteral("terms: version %1 accepted").arg(QString::fromLatin1(kTermsVersion)));
        done->set_value();
        return;
      }
      // The signal stays open and the page stays: the user sees why and may
      // press again.
      uiLog(QStringLiteral("terms: saving the acceptance failed: ") + uiErrorLogText(written.error()));
      // With the gate gone there is nowhere to show the error; the log line above is all that
      // remains.
      if (!*shown) return;
      const texts::AppLocalizations& l = localizedTexts(*shown);
      SnackBar bar;
      bar.text = texts::couldntSave(l, common::userErrorText(l, written.error()));
      bar.duration = std::chrono::milliseconds(4000);
      (*shown)->messenger().showSnackBar(std::move(bar));
    });
  };
  // The exit function is copied because the callback runs long after this call returns, when the
  // caller's temporary GateHost is gone.
  options.onDecline = [exit = host.exitProcess] {
    uiLog(QStringLiteral("terms: declined; quitting"));
    if (exit) exit(0);
  };
  auto* gate = new GateApp(QStringLiteral("TermsApp"), gates_detail::termsAppTheme(locale, appearance), catalogue,
                           [options, catalogue]() -> QWidget* { return new TermsScreen(options, catalogue); });
  *shown = gate;
  gates_detail::placeGate(host, gate, QString::fromLatin1(kAppTitle));
  // The current state is checked first, since back() on an empty entry list is undefined. The
  // focus lets the keyboard reach the page at once.
  if (QWidget* page = gate->router().currentState() ? gate->router().entries().back().widget : nullptr)
    page->setFocus();
  uiLog(QStringLiteral("terms: the terms app is shown"));
  // The window is raised last, when the terms page is already in place.
  if (host.showMainWindow) host.showMainWindow();
  return done->future();
}

// Places a blank page first and opens the dialog over it one frame later. Only the continue button
// completes the future.
bridge::Future<void> runAdministratorPrompt(const GateHost& host,
                                            std::shared_ptr<const texts::AppLocalizations> catalogue,
                                            std::function<bridge::Future<void>()> relaunchAsAdmin) {
  auto done = std::make_shared<bridge::Promise<void>>();
  // The default look: dark with the default accent and density, no
  // language fallbacks, following the system's light or dark choice.
  const AppTheme theme = buildTheme(AppThemeMode::system, AppAccent::mint, AppDensity::standard, {},
                                    systemPrefersDark());
  auto* gate = new GateApp(QStringLiteral("AdministratorPrompt"), theme, catalogue, [] {
    auto* blank = new QWidget;
    blank->setObjectName(QStringLiteral("admin-blank-page"));
    return blank;
  });
  gates_detail::placeGate(host, gate, QString());
  QPointer<GateApp> shown(gate);
  afterNextFrame([shown, done, relaunch = std::move(relaunchAsAdmin)] {
    // The gate may have been replaced before the frame came; then no dialog is opened.
    if (!shown) return;
    Router& router = shown->router();
    QPointer<GateApp> owner = shown;
    // Closing has to tolerate a missing gate and a router with nothing to pop, as it may be called
    // after either.
    auto close = [owner] {
      if (owner && owner->router().canPop()) owner->router().pop();
    };
    // The restart path does not touch the promise. Its future goes to the dialog, which reports a
    // failure, while start-up stays held either way.
    auto restart = [relaunch]() -> bridge::Future<void> {
      uiLog(QStringLiteral("administrator prompt: restart as administrator requested"));
      return relaunch();
    };
    auto onContinue = [done] {
      uiLog(QStringLiteral("administrator prompt: continuing read-only"));
      done->set_value();
    };
    QWidget* parentForLook = router.view();
    auto* dialog = new AdminRightsDialog(restart, onContinue, close, parentForLook);
    (void)router.showDialog(
        dialog, Router::DialogOptions{.barrierDismissible = false, .sideInset = AdminRightsDialog::kWindowInset});
    dialog->setFocus();
    uiLog(QStringLiteral("administrator prompt: the dialog is shown"));
  });
  return done->future();
}

namespace startup_detail {

// Copies the callbacks out of the context, so the closures in the host do not refer back to it. An
// empty invoke function makes showMainWindow do nothing.
GateHost gateHost(StartupContext& c) {
  GateHost host;
  host.rootView = c.root_view;
  auto invoke = c.invoke_host_method;
  host.showMainWindow = [invoke] {
    if (invoke) invoke("vexo/status_item", "show");
  };
  // At the gates the core is not started and nothing is open or unsaved:
  // the process ends at once with the code, without the teardown of the
  // desktop program's window around the module.
  host.exitProcess = c.exit_process ? c.exit_process : std::function<void(int)>([](int code) {
    // _Exit runs no destructors or atexit handlers and need not flush stdio, so open output
    // streams are flushed first.
    std::fflush(nullptr);
    std::_Exit(code);
  });
  return host;
}

bridge::Future<void> termsGateStep(StartupContext& c) {
  if (!c.app_support) {
    // Without a state folder nothing could be remembered; the terms are
    // still asked for, and asked again next time.
    uiLog(QStringLiteral("terms: no state folder; the acceptance cannot be kept"));
  }
  // The path is fixed here and captured by value, so changing app_support later does not move the
  // file this gate writes.
  const std::filesystem::path file = c.app_support ? termsFile(*c.app_support) : std::filesystem::path();
  c.terms = std::make_shared<TermsAcceptance>([file] { return file; });
  bool accepted = false;
  if (c.app_support) {
    auto pending = c.terms->termsAccepted();
    accepted = co_await pending;
  }
  if (accepted) co_return;
  // Locale and texts fall back separately: a missing locale means English, and missing texts are
  // loaded for whichever locale was chosen.
  const UiLocale locale = c.locale ? *c.locale : UiLocale{QStringLiteral("en"), {}};
  auto catalogue = c.texts
                       ? c.texts
                       : std::shared_ptr<const texts::AppLocalizations>(texts::catalogueForLocale(locale.toQLocale()));
  auto gate = runTermsApp(gateHost(c), locale, catalogue, c.appearance.get(), c.terms);
  co_await gate;
}

// If the check fails, co_await rethrows its error: the step fails, c.elevated is left as it was
// and no prompt appears.
bridge::Future<void> administratorGateStep(StartupContext& c) {
  auto check = c.services.checkAdmin();
  const bool elevated = co_await check;
  c.elevated = elevated;
  if (elevated) co_return;
  uiLog(QStringLiteral("startup: not elevated; asking for administrator rights"));
  auto relaunch = c.services.relaunchAsAdminNow;
  // An already failed future stands in for the missing function, so pressing restart takes the
  // dialog's normal failure path instead of calling an empty std::function.
  if (!relaunch)
    relaunch = [] {
      bridge::Promise<void> none;
      none.set_error(std::make_exception_ptr(std::logic_error("no restart as administrator here")));
      return none.future();
    };
  auto catalogue = c.texts ? c.texts
                           : std::shared_ptr<const texts::AppLocalizations>(
                                 texts::catalogueForLocale(QLocale(QStringLiteral("en"))));
  auto prompt = runAdministratorPrompt(gateHost(c), catalogue, relaunch);
  co_await prompt;
}

}  // namespace startup_detail

}  // namespace vexo::app::shell
