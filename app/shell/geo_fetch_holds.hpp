#pragma once
// The geo-data fetch scheduler's saved holds ("geo_fetch_holds.json"), read
// once when the scheduler is made. The read gets 2 seconds: a slow disk
// must not hold start-up, so after that the scheduler goes on without them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QJsonValue>
#include <QString>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::shell {

inline constexpr std::chrono::milliseconds kGeoHoldsReadLimit{2000};

// The holds file in the application support folder.
std::filesystem::path geoFetchHoldsFile(const std::filesystem::path& appSupport);

// The text of the file does not decode as JSON.
class GeoHoldsFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GeoHoldsRead {
  // The file's text (none: no file); the default reads it with recovery.
  std::function<bridge::Future<std::optional<QString>>()> read;
  // The scheduler's loader of the decoded value; may throw.
  std::function<void(const QJsonValue&)> load;
  std::shared_ptr<common::Clock> clock = common::systemClock();
  LogSink log = defaultLogSink();
};

// Completes when the holds were handed to the loader or given up: after the
// time limit, a failed read or a text that does not parse (each with its
// own line). No file: nothing is logged. Never fails.
bridge::Future<void> readGeoFetchHoldsAtStart(const std::filesystem::path& file, GeoHoldsRead with);

}  // namespace vexo::app::shell
