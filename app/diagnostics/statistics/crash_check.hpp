#pragma once
// The crash check at start-up: a core panic log not seen before counts one
// crash on today's record; the same log counts once, however often the app
// starts with it.
//
//   (void)checkCrashMarkerAtStart(recorder, corePanicLogReader(api));
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/diagnostics/statistics/statistics_recorder.hpp"

namespace vexo::app::diagnostics {

// The core's panic log: its whole text, or none when the core names no
// file, the file is missing or anything fails.
using PanicLogReader = std::function<bridge::Future<std::optional<std::string>>()>;
PanicLogReader corePanicLogReader(const bridge::CoreApi& api);
inline constexpr std::uint64_t kPanicLogMaxBytes = 8u * 1024u * 1024u;

// While statistics are on: a non-blank panic log whose crashMarkerHash is
// not the stored "crashMarker" is marked, then counted.
bridge::Future<void> checkCrashMarkerAtStart(std::shared_ptr<const StatisticsRecorder> recorder,
                                             PanicLogReader readPanicLog);

}  // namespace vexo::app::diagnostics
