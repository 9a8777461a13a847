#pragma once
// LogsModel: the core's log lines the log screen shows, newest 1000 kept.
//
// Each source is a function that opens a stream of lines (the core's log
// stream by default). start() listens to every source once; each arriving
// line is kept as "<local time with milliseconds> <line>" and changed() is
// emitted. A failing source is logged and skipped; the others go on.

#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/common/clock.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::shell {

class LogsModel : public QObject {
  Q_OBJECT

 public:
  using Source = std::function<bridge::Stream<std::string>()>;
  static constexpr std::size_t kLineLimit = 1000;

  // The one source: the core's log stream at the level info.
  explicit LogsModel(const bridge::CoreApi& api, std::shared_ptr<common::Clock> clock = common::systemClock(),
                     LogSink log = defaultLogSink());
  LogsModel(std::vector<Source> sources, std::shared_ptr<common::Clock> clock, LogSink log);

  // Listens to the sources; a second start does nothing.
  void start();
  bool started() const { return started_; }

  // Oldest first.
  const std::vector<std::string>& lines() const { return lines_; }
  std::size_t subscriptionCount() const { return subscriptions_.size(); }

 signals:
  void changed();

 private:
  void append(const std::string& line);

  std::vector<Source> sources_;
  std::shared_ptr<common::Clock> clock_;
  LogSink log_;
  std::vector<std::string> lines_;
  std::vector<bridge::Subscription> subscriptions_;
  bool started_ = false;
};

// "2026-01-05 09:03:07.042" in local time.
std::string logTimestamp(common::Clock::TimePoint at);

}  // namespace vexo::app::shell
