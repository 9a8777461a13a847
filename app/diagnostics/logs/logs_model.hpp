#pragma once
// LogsModel: the UI's one buffer of the core's log lines, newest 1000 kept.
//
// Each source is a function that opens a stream of texts (the core's log
// stream, `startLogging`). start() listens to every source once; each
// arriving text is kept as "<local arrival time with milliseconds> <text>"
// and changed() is emitted. A failing source is written to the UI's debug
// output and skipped; the others go on. The UI's own log lines (`uiLog`)
// join them once followUiLog() ran, as "[INFO ui] <line>", so that a problem
// report carries what the screens and models did beside the core's lines.
//
//   auto tail = logs.lastLines(500);   // oldest first, at most 500
//   QString all = logs.text();         // what an export writes

#include <QObject>
#include <QString>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/common/clock.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::diagnostics {

class LogsModel : public QObject {
  Q_OBJECT

 public:
  using Source = std::function<bridge::Stream<std::string>()>;
  // The buffer's size; the log viewer shows it too.
  static constexpr std::size_t kCapacity = 1000;
  // A delivered text longer than this many UTF-8 bytes is cut (on a
  // character boundary) before it is stored: every reader of the buffer runs
  // regular expressions over whole lines on the UI thread.
  static constexpr std::size_t kMaxTextBytes = 16 * 1024;

  // The one source: the core's log stream at the level info.
  explicit LogsModel(const bridge::CoreApi& api, std::shared_ptr<common::Clock> clock = common::systemClock(),
                     shell::LogSink log = shell::defaultLogSink());
  LogsModel(std::vector<Source> sources, std::shared_ptr<common::Clock> clock, shell::LogSink log);
  ~LogsModel() override;

  // The source factory: opens the core's log stream through the bridge
  // (`init_logging_client`) at the level info.
  static bridge::Stream<std::string> startLogging(const bridge::CoreApi& api);

  // Listens to the sources; a second start does nothing.
  void start();
  bool started() const { return started_; }
  std::size_t subscriptionCount() const { return subscriptions_.size(); }

  // From now on, until the model goes, every UI log line is stored too,
  // from any thread (one not the model's own hands it over through the
  // model's event loop); a second call does nothing.
  void followUiLog();

  // The data handler of every source: stamps and stores one text, drops
  // the oldest beyond the capacity, notifies.
  void appendLine(std::string_view text);
  // One UI log line as the buffer keeps it: "[INFO ui] " and the line.
  void appendUiLine(const QString& line);
  // Whether a line of the sources (not of the UI) arrived.
  bool sourceLineArrived() const { return sourceLines_ > 0; }
  // The error handler of every source: one debug line, the buffer kept.
  void sourceFailed(std::exception_ptr error);

  // Oldest first.
  const std::vector<std::string>& lines() const { return lines_; }
  // The newest `count` lines (all when fewer), oldest first.
  std::vector<std::string> lastLines(std::size_t count) const;
  // The lines joined with "\n", no trailing line feed.
  QString text() const;
  // Empties the buffer and notifies.
  void clear();

 signals:
  void changed();

 private:
  std::vector<Source> sources_;
  std::shared_ptr<common::Clock> clock_;
  shell::LogSink log_;
  std::vector<std::string> lines_;
  std::vector<bridge::Subscription> subscriptions_;
  bool started_ = false;
  std::optional<int> uiLogSink_;
  // While a line is being stored: a UI line written meanwhile (by a
  // listener of changed()) waits for the next loop turn.
  bool appending_ = false;
  std::size_t sourceLines_ = 0;
};

// "2026-01-05 09:03:07.042" in local time.
std::string logTimestamp(common::Clock::TimePoint at);

// The longest prefix of `text` of at most `maxBytes` bytes that ends on a
// UTF-8 character boundary.
std::string_view cutUtf8(std::string_view text, std::size_t maxBytes);

}  // namespace vexo::app::diagnostics
