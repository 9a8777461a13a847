#pragma once
// The two records every report carries about this build and its settings,
// the "app" object of a queued day record, and where reports are posted.
//
//   QueueItem app = reportAppInfo(currentReportBuild());
//   QueueItem config = reportConfigInfo(appState.state());
//   QueueItem dayApp = dayRecordAppInfo(app, currentDayRecordLocale(...));
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/bridge/types_settings.hpp"
#include "app/tunnels/control/report_delivery.hpp"

namespace vexo::app::diagnostics {

using QueueItem = nlohmann::ordered_json;

// What a build says of itself.
struct ReportBuild {
  std::string version;
  std::string build;
  std::string channel;
  std::string osVersion;
  bool isTestBuild = true;
};

// The running build: the package version and build label, the channel and
// pre-release flag set when it was built, and the system's version text.
ReportBuild currentReportBuild();

// "version", "build", "channel", "platform" ("windows"), "osVersion",
// "deviceModel" (null), "isTestBuild", in this order.
QueueItem reportAppInfo(const ReportBuild& build);
// "backend" ("clash"), "tunEnabled", "systemProxyMode", "killSwitchEnabled",
// "logLevel", in this order.
QueueItem reportConfigInfo(const bridge::AppState& state);
// "doNotChange", "set" or "clear".
const char* systemProxyModeName(bridge::SystemProxyMode mode);

// The language facts of a day record.
struct DayRecordLocale {
  // The language the UI shows (any code; canonicalised here).
  std::string uiLanguage;
  bool languageChosen = false;
  // The first preferred system locale's language, when the system names one.
  std::optional<std::string> systemLanguage;
  // The system region code as read, when there is one.
  std::optional<std::string> systemRegion;
};

// `app` followed by "language", "languageChosen", "systemLanguage" (only
// when known; "other" outside the UI languages) and "country" (only a
// two-letter code after trimming and upper-casing).
QueueItem dayRecordAppInfo(const QueueItem& app, const DayRecordLocale& locale);

// The report endpoint of this build: "https://<host>/v1/report" and the
// ingest key, both empty unless the build set them (then nothing is sent).
// The environment variables VEXO_REPORT_HOST and VEXO_REPORT_INGEST_KEY,
// when set and not empty, replace them, as SSL_CERT_FILE replaces the
// trusted roots; read at each call (once per sender, at start-up).
tunnels::ReportSenderSettings buildReportSenderSettings();
// The endpoint URL of a host; empty for an empty host.
std::string reportEndpointOfHost(const std::string& host);

}  // namespace vexo::app::diagnostics
