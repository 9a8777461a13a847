/*
 * Counts a core crash once, by comparing a hash of the panic log with the marker kept in the
 * preferences. The reader supplies the log text or nothing; the check then walks through a chain
 * of early exits (statistics off, no text, known marker) before it stores the new marker and
 * counts.
 */
#include "app/diagnostics/statistics/crash_check.hpp"

#include <algorithm>
#include <exception>

#include "platform/files.hpp"

namespace vexo::app::diagnostics {

namespace crash_check_detail {

bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace crash_check_detail

using crash_check_detail::isBlank;

// The reader keeps a reference to the api, which must outlive it. The file is read during the call
// itself, so the returned future is already settled.
PanicLogReader corePanicLogReader(const bridge::CoreApi& api) {
  return [&api]() -> bridge::Future<std::optional<std::string>> {
    bridge::Promise<std::optional<std::string>> done;
    std::optional<std::string> text;
    try {
      const std::optional<std::string> path = api.panicLogPath();
      if (path && !path->empty()) {
        auto read = platform::read_regular_text(*path, kPanicLogMaxBytes);
        if (read) text = std::move(*read);
      }
    } catch (...) {
      // A bridge that cannot answer counts no crash.
    }
    done.set_value(std::move(text));
    return done.future();
  };
}

bridge::Future<void> checkCrashMarkerAtStart(std::shared_ptr<const StatisticsRecorder> recorder,
                                             PanicLogReader readPanicLog) {
  // Both parameters are taken by value, so the coroutine frame keeps them alive across the
  // suspensions below.
  if (!recorder || !readPanicLog) co_return;
  std::shared_ptr<TelemetryPrefs> prefs = recorder->parts().prefs;
  auto asking = prefs->isEnabled();
  const bool enabled = co_await asking;
  if (!enabled) co_return;
  std::optional<std::string> text;
  try {
    auto reading = readPanicLog();
    text = co_await reading;
  } catch (...) {
    text.reset();
  }
  if (!text || isBlank(*text)) co_return;
  const std::string marker = crashMarkerHash(*text);
  auto stored = prefs->crashMarker();
  const std::optional<std::string> known = co_await stored;
  // With no stored marker the optional is empty and equals no hash, so a first crash goes on to be
  // counted.
  if (known == marker) co_return;
  // Marked first: a crash whose mark could not be stored would count again
  // at every start.
  auto marking = prefs->setCrashMarker(marker);
  co_await marking;
  auto counting = recorder->recordCrash();
  co_await counting;
}

}  // namespace vexo::app::diagnostics
