/*
 * Collects texts from the log sources and the UI log in one bounded buffer, where each becomes a
 * cut and time-stamped line. Both kinds of input end in `appendLine`, which stores, drops the
 * oldest and then notifies. Lines written on another thread, or while a line is being stored, come
 * in through the event loop.
 */
#include "app/diagnostics/logs/logs_model.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include <QMetaObject>
#include <QThread>

#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/shell/ui_log.hpp"

namespace vexo::app::diagnostics {

std::string logTimestamp(common::Clock::TimePoint at) {
  const auto since = at.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  // Because the seconds are floored, the rest is 0 to 999 even before 1970: -1 ms gives second -1
  // and 999 ms.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
  return text;
}

std::string_view cutUtf8(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // A cut before a continuation byte would split a character: cut before
  // that character's lead byte instead.
  std::size_t end = maxBytes;
  // The text is longer than `maxBytes`, so `text[end]` exists. With a limit of 5 and a two-byte
  // character at bytes 4 and 5, `end` goes back to 4.
  for (int back = 0; back < 4 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) --end;
  return text.substr(0, end);
}

// `api` is captured by reference and used when `start()` opens the source, so it must still exist
// then.
LogsModel::LogsModel(const bridge::CoreApi& api, std::shared_ptr<common::Clock> clock, shell::LogSink log)
    : LogsModel({[&api] { return startLogging(api); }}, std::move(clock), std::move(log)) {}

LogsModel::LogsModel(std::vector<Source> sources, std::shared_ptr<common::Clock> clock, shell::LogSink log)
    : sources_(std::move(sources)), clock_(std::move(clock)), log_(std::move(log)) {
  if (!clock_) clock_ = common::systemClock();
  if (!log_) log_ = shell::defaultLogSink();
}

bridge::Stream<std::string> LogsModel::startLogging(const bridge::CoreApi& api) {
  return api.initLoggingClient(bridge::LogLevel::info);
}

void LogsModel::start() {
  if (started_) return;
  started_ = true;
  for (const Source& source : sources_) {
    // Caught per source, so one that throws on opening does not keep the next from being heard.
    try {
      auto stream = source();
      subscriptions_.push_back(stream.listen(
          [this](const std::string& text) {
            // Counted before the line is stored, so a listener of `changed()` already finds
            // `sourceLineArrived()` true.
            ++sourceLines_;
            appendLine(text);
          },
          [this](std::exception_ptr error) {
            if (error) sourceFailed(std::move(error));
          }));
    } catch (...) {
      sourceFailed(std::current_exception());
    }
  }
}

LogsModel::~LogsModel() {
  if (uiLogSink_) shell::removeUiLogSink(*uiLogSink_);
}

void LogsModel::followUiLog() {
  if (uiLogSink_) return;
  uiLogSink_ = shell::addUiLogSink([this](const QString& line) {
    // A line written by a listener of `changed()` is queued like one from another thread; storing
    // it at once would nest one append in another.
    if (QThread::currentThread() == thread() && !appending_) return appendUiLine(line);
    QMetaObject::invokeMethod(
        this, [this, line] { appendUiLine(line); }, Qt::QueuedConnection);
  });
}

void LogsModel::appendUiLine(const QString& line) { appendLine((QStringLiteral("[INFO ui] ") + line).toStdString()); }

void LogsModel::appendLine(std::string_view text) {
  appending_ = true;
  const std::string_view kept = cutUtf8(text, kMaxTextBytes);
  std::string line = logTimestamp(clock_->now());
  line.reserve(line.size() + 1 + kept.size());
  line += ' ';
  line += kept;
  lines_.push_back(std::move(line));
  if (lines_.size() > kCapacity)
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<long>(lines_.size() - kCapacity));
  emit changed();
  appending_ = false;
}

void LogsModel::sourceFailed(std::exception_ptr error) {
  log_("LogsModel: a log source failed: " + errorLogText(error).toStdString());
}

std::vector<std::string> LogsModel::lastLines(std::size_t count) const {
  // With 1000 lines and a count of 300 the copy starts at index 700; a count above the size starts
  // at 0.
  const std::size_t from = lines_.size() > count ? lines_.size() - count : 0;
  return {lines_.begin() + static_cast<long>(from), lines_.end()};
}

QString LogsModel::text() const {
  std::string joined;
  std::size_t size = 0;
  for (const auto& line : lines_) size += line.size() + 1;
  joined.reserve(size);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines_[i];
  }
  return QString::fromStdString(joined);
}

void LogsModel::clear() {
  lines_.clear();
  emit changed();
}

}  // namespace vexo::app::diagnostics
