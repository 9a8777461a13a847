// Compiled on its own: the channel, pre-release flag, endpoint host and
// ingest key are this file's definitions, set when the program is built.
#include "app/diagnostics/report/report_records.hpp"

#include <QString>
#include <QtGlobal>
#include <QSysInfo>

#include "app/import/import_recognition.hpp"
#include "app/shell/ui_language.hpp"
#include "app/tunnels/control/zavira_starter.hpp"

#ifndef VEXO_RELEASE_CHANNEL
#define VEXO_RELEASE_CHANNEL "dev"
#endif
#ifndef VEXO_PRERELEASE
// Compared with zero in currentReportBuild(), so it has to be a number; a build that does not
// define it counts as a test build.
#define VEXO_PRERELEASE 1
#endif
#ifndef VEXO_REPORT_HOST
// A host, with a port if needed, but no scheme or path: reportEndpointOfHost() puts those around
// it.
#define VEXO_REPORT_HOST ""
#endif
#ifndef VEXO_REPORT_INGEST_KEY
#define VEXO_REPORT_INGEST_KEY ""
#endif

namespace vexo::app::diagnostics {

ReportBuild currentReportBuild() {
  const imports::AppVersionInfo& info = imports::appVersionInfo();
  ReportBuild build;
  build.version = info.versionText.toStdString();
  // A missing label becomes an empty string, so "build" is a string in the record either way.
  build.build = info.buildLabel.value_or(QString()).toStdString();
  build.channel = VEXO_RELEASE_CHANNEL;
  build.osVersion = QSysInfo::productVersion().toStdString();
  build.isTestBuild = VEXO_PRERELEASE != 0;
  return build;
}

// QueueItem is an ordered_json, which writes keys in the order they were first assigned. Moving a
// line here changes the text of the record.
QueueItem reportAppInfo(const ReportBuild& build) {
  QueueItem app = QueueItem::object();
  app["version"] = build.version;
  app["build"] = build.build;
  app["channel"] = build.channel;
  app["platform"] = "windows";
  app["osVersion"] = build.osVersion;
  // Assigning nullptr writes a JSON null, so the key stays in the record.
  app["deviceModel"] = nullptr;
  app["isTestBuild"] = build.isTestBuild;
  return app;
}

const char* systemProxyModeName(bridge::SystemProxyMode mode) {
  switch (mode) {
    case bridge::SystemProxyMode::doNotChange:
      return "doNotChange";
    case bridge::SystemProxyMode::set:
      return "set";
    case bridge::SystemProxyMode::clear:
      return "clear";
  }
  // Reached only by a value outside the enumerators. With no default label above, a compiler can
  // warn when a new mode has no case.
  return "doNotChange";
}

namespace report_records_detail {

const char* logLevelName(bridge::LogLevel level) {
  switch (level) {
    case bridge::LogLevel::error:
      return "error";
    case bridge::LogLevel::warn:
      return "warn";
    case bridge::LogLevel::info:
      return "info";
    case bridge::LogLevel::debug:
      return "debug";
    case bridge::LogLevel::trace:
      return "trace";
  }
  return "info";
}

}  // namespace report_records_detail

QueueItem reportConfigInfo(const bridge::AppState& state) {
  QueueItem config = QueueItem::object();
  config["backend"] = "clash";
  config["tunEnabled"] = state.tun_enabled;
  config["systemProxyMode"] = systemProxyModeName(state.system_proxy_mode);
  config["killSwitchEnabled"] = state.kill_switch_enabled;
  config["logLevel"] = report_records_detail::logLevelName(state.log_level);
  return config;
}

QueueItem dayRecordAppInfo(const QueueItem& app, const DayRecordLocale& locale) {
  // Works on a copy, so the caller's record stays as it was and the new keys follow those already
  // in it.
  QueueItem info = app;
  info["language"] = shell::canonicalLanguageCode(QString::fromStdString(locale.uiLanguage)).toStdString();
  info["languageChosen"] = locale.languageChosen;
  if (locale.systemLanguage && !locale.systemLanguage->empty()) {
    // Canonicalised before the test, so an old code is judged by its current form: "iw" becomes
    // "he". A code outside the UI languages is sent as "other" and not by its own name.
    const QString code = shell::canonicalLanguageCode(QString::fromStdString(*locale.systemLanguage));
    info["systemLanguage"] = shell::isUiLanguage(code) ? code.toStdString() : std::string("other");
  }
  // A region that is no two-letter code, such as "419", leaves the key out.
  if (locale.systemRegion)
    if (const std::optional<std::string> country = tunnels::normalizedCountryCode(*locale.systemRegion))
      info["country"] = *country;
  return info;
}

std::string reportEndpointOfHost(const std::string& host) {
  if (host.empty()) return {};
  return "https://" + host + tunnels::kReportEndpointPath;
}

tunnels::ReportSenderSettings buildReportSenderSettings() {
  // A test run (or an installer's trial) points the program at an endpoint
  // of its own without another build: set and not empty, the environment's
  // host and key replace the built ones, and SSL_CERT_FILE names the roots
  // as it does for OpenSSL's own store.
  const auto fromEnvironment = [](const char* name, const std::string& built) {
    // An unset variable reads as a null QString, for which isEmpty() is true as well, so unset and
    // empty both keep the built value.
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? built : value.toStdString();
  };
  tunnels::ReportSenderSettings settings;
  settings.endpoint = reportEndpointOfHost(fromEnvironment("VEXO_REPORT_HOST", VEXO_REPORT_HOST));
  settings.ingestKey = fromEnvironment("VEXO_REPORT_INGEST_KEY", VEXO_REPORT_INGEST_KEY);
  // The default roots of the fresh settings are the fallback, so this has to read trustedRoots
  // before replacing it.
  settings.trustedRoots = fromEnvironment("SSL_CERT_FILE", settings.trustedRoots.string());
  return settings;
}

}  // namespace vexo::app::diagnostics
