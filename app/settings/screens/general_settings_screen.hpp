#pragma once
// The General section ("/settings/general"): the section page around the
// `GeneralSettingsPage`, whose slots it fills: the connection switches, the
// system proxy cards (mixed-port and bypass list with their dialogs, the
// restart note), the home screen's display switches, the GeoIP card, and
// under the diagnostics section the Updates group (only with an update
// controller) and the experiments.
//
// Every switch shows its model's value and hands a change to that model;
// the page keeps no setting of its own. A change whose core call fails
// keeps the switch where it was: the failures the user is told of show
// as a 4 s notice, the rest are logged, none reaches the event loop.
#include <functional>
#include <optional>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/bridge/future.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::settings {

class GeneralSettingsPage;
class SettingsSectionPage;

// The mixed-port field's check: trimmed, a decimal integer in 1..65535.
struct MixedPortCheck {
  std::optional<int> port;
  std::optional<QString> error;  // "Must be an integer" / "Out of range — use 1..65535"
};
MixedPortCheck checkMixedPortText(const texts::AppLocalizations& t, const QString& text);

// The two editing dialogs as router dialog entries over `anchor`'s router:
// the port (none when cancelled) and the bypass text, trimmed (none when
// cancelled; an empty text clears the list).
bridge::Future<std::optional<int>> askMixedPort(QPointer<QWidget> anchor, int current);
bridge::Future<std::optional<std::string>> askBypassList(QPointer<QWidget> anchor, std::string current);

struct GeneralSettingsScreenOptions {
  // Builds the diagnostics section at the top of the diagnostics group
  // (the app root hands in `DiagnosticsSection`); none leaves the groups
  // below it alone.
  std::function<QWidget*(QWidget* parent)> diagnosticsSection;
};

// Keys: "settings-connection", "autostart-switch", "auto-connect-switch",
// "reconnect-switch", "clash-links-switch", "mixed-port-tile",
// "bypass-list-tile", "bypass-local-switch", "restart-note",
// "show-throughput-switch", "show-activity-switch", "settings-updates",
// "update-check-enabled", "settings-experiments", "experiment-auto-servers",
// "experiment-ai-via-comss", "experiment-corporate".
class GeneralSettingsScreen final : public QWidget {
  Q_OBJECT

 public:
  explicit GeneralSettingsScreen(GeneralSettingsScreenOptions options = {}, QWidget* parent = nullptr,
                                 shell::LogSink log = shell::defaultLogSink());

  GeneralSettingsPage* page() const { return page_; }
  SettingsSectionPage* sectionPage() const { return section_; }
  // Fills the slots once the page is bound to the scope (on first show).
  void bind();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  GeneralSettingsScreenOptions options_;
  shell::LogSink log_;
  GeneralSettingsPage* page_ = nullptr;
  SettingsSectionPage* section_ = nullptr;
  bool filled_ = false;
};

}  // namespace vexo::app::settings
