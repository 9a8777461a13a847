/*
 * Merges the lines of several log streams into one list, each with a time stamp. start()
 * subscribes to the sources; their lines go to append(), which stamps, trims and signals, while
 * their failures go to the log sink.
 */
#include "app/shell/logs_model.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

namespace vexo::app::shell {

std::string logTimestamp(common::Clock::TimePoint at) {
  const auto since = at.time_since_epoch();
  // Floor, not truncation, keeps the milliseconds within 0 to 999 before the epoch too: -0.25 s
  // gives second -1 and 750 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  char text[40];
  // tm_year counts from 1900 and tm_mon from 0, so 100 and 0 print as 2000-01.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
  return text;
}

// The source holds a reference to api, so api must still exist when start() calls it.
LogsModel::LogsModel(const bridge::CoreApi& api, std::shared_ptr<common::Clock> clock, LogSink log)
    : LogsModel({[&api] { return api.initLoggingClient(bridge::LogLevel::info); }}, std::move(clock),
                std::move(log)) {}

LogsModel::LogsModel(std::vector<Source> sources, std::shared_ptr<common::Clock> clock, LogSink log)
    : sources_(std::move(sources)), clock_(std::move(clock)), log_(std::move(log)) {
  if (!clock_) clock_ = common::systemClock();
  if (!log_) log_ = defaultLogSink();
}

void LogsModel::start() {
  if (started_) return;
  // Set before subscribing, so a second call adds no duplicate subscriptions, even after a source
  // failed.
  started_ = true;
  for (const Source& source : sources_) {
    // Caught for each source, so one that throws does not keep the later ones from being
    // subscribed.
    try {
      auto stream = source();
      subscriptions_.push_back(stream.listen([this](const std::string& line) { append(line); },
                                             [this](std::exception_ptr error) {
                                               if (error) log_("LogsModel: a log source failed: " + errorText(error));
                                             }));
    } catch (...) {
      log_("LogsModel: a log source failed: " + errorText(std::current_exception()));
    }
  }
}

void LogsModel::append(const std::string& line) {
  lines_.push_back(logTimestamp(clock_->now()) + " " + line);
  // The oldest lines go first; as one line is added per call, one is dropped once the limit is
  // reached.
  if (lines_.size() > kLineLimit)
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<long>(lines_.size() - kLineLimit));
  emit changed();
}

}  // namespace vexo::app::shell
