#include "app/diagnostics/startup/hand_over.hpp"

#include <exception>
#include <utility>

#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/shell/model_support.hpp"
#include "platform/privileges.hpp"

namespace vexo::app::diagnostics {

using bridge::Future;

namespace hand_over_detail {

// The privileges service's code for "the program or the tool was not found".
constexpr int kNotFound = 2;
// Above this the start went ahead.
constexpr int kStarted = 32;

}  // namespace hand_over_detail

Future<void> bringBackZavira(std::string zaviraId, BringBackServices services) {
  std::optional<tunnels::ZaviraEntry> entry;
  if (services.resolve) {
    std::exception_ptr failure;
    try {
      auto resolving = services.resolve(zaviraId);
      entry = co_await resolving;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      entry.reset();
      services.log("update: the tunnel to bring back could not be looked up: " +
                   errorLogText(failure).toStdString());
      co_return;
    }
  }
  if (!entry) {
    services.log("update: the tunnel to bring back is not in the list; skipping");
    co_return;
  }
  if (!services.connect) co_return;
  // Asked for, not awaited: the controller reports how the connect went.
  auto connecting = services.connect(std::move(*entry));
  connecting.then([](const Future<void>&) {});
}

Future<void> restoreAfterFailedRelaunch(shell::GpuRelaunchMarker marker, BringBackServices services) {
  if (marker.zaviraId && !marker.zaviraId->empty()) {
    auto bringing = bringBackZavira(*marker.zaviraId, services);
    co_await bringing;
  }
  if (services.switchOnCorporate && !marker.corporateIds.empty()) {
    auto switching = services.switchOnCorporate(marker.corporateIds);
    co_await switching;
  }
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

std::string elevatedStartScript(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::string script = "Start-Process -FilePath " + powerShellQuote(toWindowsPath(program.string()));
  if (!arguments.empty()) {
    std::string joined;
    for (const std::string& a : arguments) {
      if (!joined.empty()) joined += ' ';
      joined += a;
    }
    script += " -ArgumentList " + powerShellQuote(joined);
  }
  return script + " -Verb RunAs";
}

ElevatedStarter platformElevatedStarter(shell::LogSink log) {
  return [log](const ElevatedStart& start) -> Future<std::optional<int>> {
    const int code = platform::privileges()->start_elevated(start.program, start.arguments);
    if (code > hand_over_detail::kStarted) return shell::readyFuture<std::optional<int>>(0);
    if (code == hand_over_detail::kNotFound) {
      if (log) log("[powershell] not started (not found)");
      return shell::readyFuture<std::optional<int>>(std::nullopt);
    }
    return shell::readyFuture<std::optional<int>>(code == 0 ? 1 : code);
  };
}

Future<bool> startElevated(std::filesystem::path program, std::vector<std::string> arguments, ElevatedStarter starter,
                           std::chrono::seconds limit) {
  if (!starter) starter = platformElevatedStarter();
  ElevatedStart start{program, arguments, elevatedStartScript(program, arguments), limit};
  std::optional<int> code;
  try {
    auto running = starter(start);
    code = co_await running;
  } catch (...) {
    code.reset();
  }
  co_return code == 0;
}

}  // namespace vexo::app::diagnostics
