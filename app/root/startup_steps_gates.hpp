#pragma once
// The two gates before the main app: the terms of use (step 6) and the
// administrator prompt of a run without the rights (step 10). Each runs as
// an app of its own in the root view until the user goes on.

#include <functional>
#include <memory>
#include <string>

#include <QWidget>

#include "app/bridge/future.hpp"
#include "app/shell/router.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/ui_language.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::shell {

class AppearanceModel;
class TermsAcceptance;
class ThemeTransition;
struct StartupContext;

// A gate's own root: a theme, the catalogue, a one-page router and a
// snack-bar messenger over it.
class GateApp : public QWidget {
 public:
  GateApp(const QString& name, const AppTheme& theme, std::shared_ptr<const texts::AppLocalizations> catalogue,
          std::function<QWidget*()> page, QWidget* parent = nullptr);
  ~GateApp() override;
  Router& router() { return *router_; }
  ScaffoldMessenger& messenger() { return *messenger_; }

 private:
  std::unique_ptr<Router> router_;
  std::unique_ptr<ScaffoldMessenger> messenger_;
};

// What the gate apps need of the process.
struct GateHost {
  QWidget* rootView = nullptr;
  // "show" on "vexo/status_item": the desktop program raises its window.
  std::function<void()> showMainWindow;
  // Ends the process with the code (Decline ends with 0).
  std::function<void(int)> exitProcess;
};

// The terms app: completes once the acceptance is written. A failed write
// shows "Couldn't save: …" and leaves the screen and its button usable.
bridge::Future<void> runTermsApp(const GateHost& host, const UiLocale& locale,
                                 std::shared_ptr<const texts::AppLocalizations> catalogue,
                                 const AppearanceModel* appearance, std::shared_ptr<TermsAcceptance> terms);

// The administrator prompt: completes when the user continues read-only; a
// successful restart request never completes it (the elevated instance
// takes over).
bridge::Future<void> runAdministratorPrompt(const GateHost& host,
                                            std::shared_ptr<const texts::AppLocalizations> catalogue,
                                            std::function<bridge::Future<void>()> relaunchAsAdmin);

namespace startup_detail {
bridge::Future<void> termsGateStep(StartupContext& c);
bridge::Future<void> administratorGateStep(StartupContext& c);
}  // namespace startup_detail

}  // namespace vexo::app::shell
