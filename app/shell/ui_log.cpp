/*
 * Writes each line to standard error and then hands it to the registered sinks. The sinks and the
 * test-log override live in function-local statics, so the whole process shares them. Test-only
 * lines take the same path once the switch allows them.
 */
#include "app/shell/ui_log.hpp"

#include <cstdio>
#include <exception>
#include <map>

#include <QByteArray>
#include <QtGlobal>

#include "app/bridge/types_settings.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"

namespace vexo::app::shell {

namespace ui_log_detail {
// Ids count up from 1 and are not reused, so removing a stale id cannot hit a newer sink. The
// map's order makes sinks run in the order they were added.
struct Sinks {
  int next = 1;
  std::map<int, std::function<void(const QString&)>> by_id;
};
Sinks& sinks() {
  static Sinks s;
  return s;
}
std::optional<bool>& testLogOverride() {
  static std::optional<bool> shows;
  return shows;
}
}  // namespace ui_log_detail

std::function<void(const std::string&)> uiLogSink() {
  return [](const std::string& line) { uiLog(QString::fromStdString(line)); };
}

void uiLog(const QString& line) {
  const QByteArray utf8 = line.toUtf8();
  std::fprintf(stderr, "[ui] %s\n", utf8.constData());
  std::fflush(stderr);
  // A sink may remove itself while it runs: iterate over a copy.
  const auto current = ui_log_detail::sinks().by_id;
  for (const auto& [id, sink] : current) sink(line);
}

int addUiLogSink(std::function<void(const QString&)> sink) {
  auto& s = ui_log_detail::sinks();
  const int id = s.next++;
  s.by_id.emplace(id, std::move(sink));
  return id;
}

void removeUiLogSink(int id) { ui_log_detail::sinks().by_id.erase(id); }

bool uiTestLog() {
  // The environment is read on the first call only, while the override is consulted each time; an
  // override of false beats a set variable.
  static const bool fromEnvironment = qgetenv("VEXO_UI_TEST_LOG") == "1";
  return ui_log_detail::testLogOverride().value_or(fromEnvironment);
}

void overrideUiTestLog(std::optional<bool> on) { ui_log_detail::testLogOverride() = on; }

void uiTestLogLine(const QString& line) {
  if (uiTestLog()) uiLog(line);
}

// The pointer must not be null, as rethrowing requires. All three handlers only fill the text, so
// the replacement of addresses covers each of them.
QString uiErrorLogText(const std::exception_ptr& error) {
  QString text;
  try {
    std::rethrow_exception(error);
  } catch (const bridge::WgError& e) {
    text = QString::fromStdString(bridge::display_text(e));
  } catch (const std::exception& e) {
    text = QString::fromUtf8(e.what());
  } catch (...) {
    text = QStringLiteral("unknown error");
  }
  return diagnostics::redactUrls(text);
}

}  // namespace vexo::app::shell
