/*
 * Compares the records as dumped text, so that key order and JSON types count as well as values,
 * and checks which source wins for the report endpoint, key and roots. The cases are tables run
 * through a loop. The last test changes the process environment that buildReportSenderSettings()
 * reads at each call, and puts it back at its end.
 */
#include "app/diagnostics/report/report_records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <QtGlobal>

#include "app/testing/qt_test_app.hpp"

namespace vexo::app::diagnostics {
namespace {

TEST(ReportRecords, AppAndConfigInfoInTheirKeyOrder) {
  EXPECT_EQ(
      reportAppInfo(ReportBuild{"1.4.0", "1.0.8.14", "beta", "10.0.22631", false}).dump(),
      R"({"version":"1.4.0","build":"1.0.8.14","channel":"beta","platform":"windows","osVersion":"10.0.22631","deviceModel":null,"isTestBuild":false})");
  bridge::AppState state;
  state.tun_enabled = true;
  state.kill_switch_enabled = true;
  state.log_level = bridge::LogLevel::trace;
  const struct {
    bridge::SystemProxyMode mode;
    const char* name;
  } modes[] = {{bridge::SystemProxyMode::doNotChange, "doNotChange"},
               {bridge::SystemProxyMode::set, "set"},
               {bridge::SystemProxyMode::clear, "clear"}};
  for (const auto& m : modes) {
    state.system_proxy_mode = m.mode;
    // Only the mode changes between rounds, so the text around it must stay the same to the byte.
    EXPECT_EQ(reportConfigInfo(state).dump(),
              std::string(R"({"backend":"clash","tunEnabled":true,"systemProxyMode":")") + m.name +
                  R"(","killSwitchEnabled":true,"logLevel":"trace"})");
  }
}

TEST(ReportRecords, TheDayRecordsAppNamesTheLanguagesAndAValidCountryOnly) {
  app::testing::ensureQtApp();
  const QueueItem app = reportAppInfo(ReportBuild{"1", "2", "c", "o", true});
  // `tail` is the record from "language" on. "iw" shows as "he" for the UI but as "other" for the
  // system. " d e" still has a space inside after trimming and gives no country, while "\tgb "
  // trims to "GB". An empty system language leaves its key out.
  const struct {
    DayRecordLocale locale;
    const char* tail;
  } cases[] = {
      {{"ru", true, "ru", "ru"}, R"("language":"ru","languageChosen":true,"systemLanguage":"ru","country":"RU"})"},
      {{"iw", false, "iw", " d e"}, R"("language":"he","languageChosen":false,"systemLanguage":"other"})"},
      {{"en", false, std::nullopt, "\tgb "}, R"("language":"en","languageChosen":false,"country":"GB"})"},
      {{"en", false, "", "419"}, R"("language":"en","languageChosen":false})"},
  };
  for (const auto& c : cases) {
    const std::string text = dayRecordAppInfo(app, c.locale).dump();
    // The closing brace of `app` is cut off and a comma added, so this demands that the original
    // keys come first and unchanged.
    EXPECT_EQ(text.substr(0, text.find("\"language\"")), app.dump().substr(0, app.dump().size() - 1) + ",");
    EXPECT_EQ(text.substr(text.find("\"language\"")), c.tail);
  }
}


TEST(ReportRecords, TheEnvironmentsEndpointKeyAndRootsReplaceTheBuiltOnesOnlyWhenNotEmpty) {
  const char* names[] = {"VEXO_REPORT_HOST", "VEXO_REPORT_INGEST_KEY", "SSL_CERT_FILE"};
  std::vector<std::optional<QByteArray>> saved;
  // The optional tells an unset variable from one set to an empty value, so the restore below can
  // unset what was not there.
  for (const char* name : names)
    saved.push_back(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
  const struct {
    const char* host;
    const char* key;
    const char* roots;
    std::string endpoint;
    std::string ingestKey;
    std::string trustedRoots;
  } cases[] = {
      {nullptr, nullptr, nullptr, "", "", tunnels::kDefaultTrustedRoots},
      {"", "", "", "", "", tunnels::kDefaultTrustedRoots},
      {"localhost:8443", "k", "/tmp/ca.pem", "https://localhost:8443/v1/report", "k", "/tmp/ca.pem"},
  };
  for (const auto& c : cases) {
    const char* values[] = {c.host, c.key, c.roots};
    // A null pointer in the table means unset, "" means set but empty; both have to give the built
    // values.
    for (std::size_t i = 0; i < std::size(names); ++i) values[i] ? qputenv(names[i], values[i]) : qunsetenv(names[i]);
    const tunnels::ReportSenderSettings settings = buildReportSenderSettings();
    // EXPECT and not ASSERT: a failed check must not leave the test before the environment is
    // restored.
    EXPECT_EQ(settings.endpoint, c.endpoint) << (c.host ? c.host : "unset");
    EXPECT_EQ(settings.ingestKey, c.ingestKey);
    EXPECT_EQ(settings.trustedRoots.string(), c.trustedRoots);
  }
  for (std::size_t i = 0; i < std::size(names); ++i) saved[i] ? qputenv(names[i], *saved[i]) : qunsetenv(names[i]);
}

}  // namespace
}  // namespace vexo::app::diagnostics
