#include "app/diagnostics/startup/power_shell.hpp"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <charconv>
#include <exception>
#include <memory>
#include <utility>

#include "platform/free_space.hpp"

namespace vexo::app::diagnostics {

std::string powerShellPath() {
  QString root = qEnvironmentVariable("SystemRoot");
  if (root.isEmpty()) root = qEnvironmentVariable("windir");
  if (root.isEmpty()) root = QStringLiteral("C:\\Windows");
  return root.toStdString() + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
}

std::vector<std::string> encodedPowerShellArguments(const std::string& script) {
  const QString text = QStringLiteral("$ErrorActionPreference='Stop'\n") + QString::fromStdString(script);
  QByteArray units;
  units.reserve(text.size() * 2);
  for (const QChar c : text) {
    const char16_t unit = c.unicode();
    units.append(static_cast<char>(unit & 0xFF));
    units.append(static_cast<char>(unit >> 8));
  }
  return {"-NoProfile", "-NonInteractive", "-EncodedCommand", units.toBase64().toStdString()};
}

std::string toWindowsPath(const std::string& path) {
  std::string out = path;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

std::string powerShellQuote(const std::string& text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // U+2018 to U+201B are E2 80 98 to E2 80 9B in UTF-8.
    const bool typographic = static_cast<unsigned char>(text[i]) == 0xE2 && i + 2 < text.size() &&
                             static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                             static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
                             static_cast<unsigned char>(text[i + 2]) <= 0x9B;
    if (typographic) {
      const std::string mark = text.substr(i, 3);
      out += mark + mark;
      i += 2;
    } else if (text[i] == '\'') {
      out += "''";
    } else {
      out += text[i];
    }
  }
  return out + "'";
}

ProcessStarter qtProcessStarter() {
  return [](const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    // Released from its own signals' handlers, so deleted later.
    std::shared_ptr<QProcess> process(new QProcess, [](QProcess* p) { p->deleteLater(); });
    QStringList list;
    for (const std::string& a : arguments) list << QString::fromStdString(a);
    process->setProgram(QString::fromStdString(program.string()));
    process->setArguments(list);
    // The error output is only drained.
    process->setStandardErrorFile(QProcess::nullDevice());
    bridge::Promise<PowerShellResult> ended;
    QObject::connect(process.get(), &QProcess::errorOccurred, process.get(),
                     [ended](QProcess::ProcessError error) mutable {
                       if (error == QProcess::FailedToStart && !ended.settled())
                         ended.set_error(std::make_exception_ptr(ProcessNotStarted()));
                     });
    QObject::connect(process.get(), &QProcess::finished, process.get(),
                     [ended, raw = process.get()](int code, QProcess::ExitStatus status) mutable {
                       if (ended.settled()) return;
                       PowerShellResult result;
                       result.exitCode = status == QProcess::NormalExit ? code : -1;
                       result.output = QString::fromUtf8(raw->readAllStandardOutput()).toStdString();
                       ended.set_value(std::move(result));
                     });
    process->start();
    // The process object lives until it ended; a stop ends it (its finish
    // then settles `ended`).
    StartedProcess started{ended.future(), [process] { process->kill(); }};
    started.ended.then([process](const bridge::Future<PowerShellResult>&) {});
    return started;
  };
}

bridge::Future<std::optional<PowerShellResult>> runPowerShell(std::string script, std::chrono::milliseconds limit,
                                                              PowerShellRun run) {
  const shell::LogSink log = run.log ? run.log : shell::defaultLogSink();
  const ProcessStarter starter = run.starter ? run.starter : qtProcessStarter();
  const tunnels::TimerFactory timers = run.timers ? run.timers : tunnels::clockTimers(common::systemClock());
  std::optional<StartedProcess> started;
  std::exception_ptr failure;
  try {
    started = starter(powerShellPath(), encodedPowerShellArguments(script));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log("[powershell] not started (" + shell::errorTypeName(failure) + ")");
    co_return std::nullopt;
  }
  // The exit or the limit, whichever comes first.
  bridge::Promise<std::optional<PowerShellResult>> first;
  started->ended.then([first, log](const bridge::Future<PowerShellResult>& ended) mutable {
    if (first.settled()) return;
    if (ended.failed()) {
      log("[powershell] not started (" + shell::errorTypeName(ended.error()) + ")");
      first.set_value(std::nullopt);
    } else {
      first.set_value(ended.get());
    }
  });
  if (!first.settled()) {
    timers(limit).then([first, stop = started->stop, log, limit](const bridge::Future<void>&) mutable {
      if (first.settled()) return;
      first.set_value(std::nullopt);
      if (stop) stop();
      log("[powershell] no answer within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s; stopped");
    });
  }
  auto answer = first.future();
  co_return co_await answer;
}

std::string freeSpaceScript(const std::filesystem::path& folder) {
  return "(New-Object IO.DriveInfo(" + powerShellQuote(toWindowsPath(folder.string())) + ")).AvailableFreeSpace";
}

std::optional<std::int64_t> freeSpaceOf(const std::optional<PowerShellResult>& result) {
  if (!result || result->exitCode != 0) return std::nullopt;
  const std::string digits = QString::fromStdString(result->output).trimmed().toStdString();
  std::int64_t bytes = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return bytes;
}

bridge::Future<std::optional<std::int64_t>> freeSpaceBytes(std::filesystem::path folder, PowerShellRun run,
                                                           std::chrono::milliseconds limit) {
#ifndef _WIN32
  if (!run.starter) co_return platform::free_space_bytes(folder);
#endif
  auto running = runPowerShell(freeSpaceScript(folder), limit, std::move(run));
  const std::optional<PowerShellResult> result = co_await running;
  co_return freeSpaceOf(result);
}

}  // namespace vexo::app::diagnostics
