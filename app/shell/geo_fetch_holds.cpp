/*
 * Races the reading of a JSON file against a timer and completes one future, whichever ends first.
 * The timer and the read's continuation share the promise, and each checks settled() before it
 * acts, so the loader is not called once the limit has passed. Failures to read, parse or load
 * become log lines instead of failed futures.
 */
#include "app/shell/geo_fetch_holds.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include "app/common/state_files.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"

namespace vexo::app::shell {

namespace geo_holds_detail {

// The catch covers the loader as well as the parsing, so a throw from either ends here and the
// caller still gets to complete its promise.
void decodeAndLoad(const QString& text, const GeoHoldsRead& with) {
  try {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) throw GeoHoldsFormatError(error.errorString().toStdString());
    const QJsonValue value = document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
    if (with.load) with.load(value);
  } catch (...) {
    with.log("geo-fetch: the saved holds do not parse (" + errorTypeName(std::current_exception()) +
             "); going on without them");
  }
}

}  // namespace geo_holds_detail

std::filesystem::path geoFetchHoldsFile(const std::filesystem::path& appSupport) {
  return appSupport / "geo_fetch_holds.json";
}

bridge::Future<void> readGeoFetchHoldsAtStart(const std::filesystem::path& file, GeoHoldsRead with) {
  if (!with.clock) with.clock = common::systemClock();
  if (!with.log) with.log = defaultLogSink();
  if (!with.read) with.read = [file] { return common::readTextWithRecovery(file); };
  bridge::Promise<void> done;
  auto clock = with.clock;
  const auto timer = clock->schedule(kGeoHoldsReadLimit, [done, log = with.log]() mutable {
    if (done.settled()) return;
    log("geo-fetch: gave up reading the saved holds after 2000 ms; going on without them");
    done.set_value();
  });
  // A throw from read() itself is turned into a failed future. Let through, it would skip the
  // continuation below, which cancels the timer and logs the error.
  const auto reading = [&with] {
    try {
      return with.read();
    } catch (...) {
      return bridge::Future<std::optional<QString>>::failure(std::current_exception());
    }
  }();
  reading.then([done, with, clock, timer](const bridge::Future<std::optional<QString>>& f) mutable {
    // A read that ends after the limit is dropped: the scheduler went on.
    if (done.settled()) return;
    clock->cancel(timer);
    if (f.failed()) {
      with.log("geo-fetch: could not read the saved holds: " + diagnostics::errorLogText(f.error()).toStdString());
    } else if (const auto& text = f.get()) {
      geo_holds_detail::decodeAndLoad(*text, with);
    }
    done.set_value();
  });
  return done.future();
}

}  // namespace vexo::app::shell
