// The logging set-up (init_logging_client, init_logging_both,
// init_logging_stderr), set_log_level and the UI's log stream.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/api/redaction.hpp"
#include "core/api/settings_lock.hpp"
#include "core/api/start_support.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/bridge/wire.hpp"
#include "core/clash_adapter/run_parts.hpp"
#include "base/log/log.hpp"
#include "core/wrapper/core_helpers.hpp"

namespace vexo::core::api {
namespace {

using records::LogLevel;

constexpr log::Logger kLog("vexo_wg_core::api");

// The module targets the filter holds back.
constexpr std::string_view kRouterTarget = "vexo_wg_core::router";
constexpr std::string_view kControllerPipeTarget = "vexo_engine::api::pipe";
constexpr std::string_view kCountryDatabaseTarget = "vexo_wg_core::mmdb";
constexpr std::string_view kDnsClientTarget = "vexo_wg_core::dns::client";
constexpr std::string_view kTunStackTarget = "qelmor_netstack";

std::string_view level_word(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "error";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Info:
      return "info";
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Trace:
      return "trace";
  }
  return "info";
}

// Whether the UI stream's line is being written on this thread: a line the
// stream itself causes (a refused post warns) is not sent again.
thread_local bool t_in_ui_stream = false;

// The UI's end of the log: one text item per event. Once the UI closed the
// stream, lines are dropped.
class UiLogStream {
 public:
  explicit UiLogStream(bridge::ItemSinkPtr sink) : sink_(std::move(sink)) {}

  void write(const log::Event& event) {
    if (t_in_ui_stream || closed_.load(std::memory_order_relaxed)) return;
    t_in_ui_stream = true;
    try {
      bridge::WireWriter item;
      item.write_text(ui_log_line(event));
      if (!sink_->add(item.bytes())) closed_.store(true, std::memory_order_relaxed);
    } catch (...) {
      // A line that cannot be made is lost; the event's other outputs keep it.
    }
    t_in_ui_stream = false;
  }

 private:
  bridge::ItemSinkPtr sink_;
  std::atomic<bool> closed_{false};
};

// The events of the start-up before the logging set-up; once a stream is
// attached, every later event goes to it from here, behind the kept ones.
class EarlyLines {
 public:
  void write(const log::Event& event) {
    // A line the stream itself causes is neither kept nor sent again.
    if (t_in_ui_stream) return;
    // Attached: straight on, as the stream's own sink would.
    if (attached_.load(std::memory_order_acquire)) return stream_->write(event);
    std::lock_guard lock(mutex_);
    if (stream_) return stream_->write(event);
    if (kept_.size() == kEarlyLogLines) kept_.pop_front();
    kept_.push_back(event);
  }

  // The kept events that the filter now in force lets through go to
  // `stream`, then every later one.
  void attach(std::shared_ptr<UiLogStream> stream) {
    std::lock_guard lock(mutex_);
    for (const log::Event& event : kept_)
      if (log::enabled(event.level, event.target)) stream->write(event);
    kept_.clear();
    stream_ = std::move(stream);
    attached_.store(true, std::memory_order_release);
  }

 private:
  std::mutex mutex_;
  std::deque<log::Event> kept_;
  std::shared_ptr<UiLogStream> stream_;  // set once, under the lock
  std::atomic<bool> attached_{false};
};

struct LoggingState {
  std::mutex mutex;
  bool set_up = false;
  // While the start-up's lines are kept: the keeper and its sink.
  std::shared_ptr<EarlyLines> early;
  log::SinkId early_sink = 0;
  std::vector<log::SinkId> sinks;
  // Held here as well, so that a stream never ends (and posts its close)
  // inside the log registry's lock when its sink is removed.
  std::vector<std::shared_ptr<UiLogStream>> streams;
};

LoggingState& logging() {
  static auto* state = new LoggingState;  // used by every thread until the process ends
  return *state;
}

std::expected<void, records::WgError> set_up_logging(std::string_view name, const bridge::ItemSinkPtr& ui,
                                                     bool to_stderr, LogLevel level) {
  auto& state = logging();
  std::lock_guard lock(state.mutex);
  if (state.set_up) return std::unexpected(records::WgError::LoggingAlreadyInitialized());
  if (std::string error = log::set_filter(log_filter_for(level)); !error.empty()) {
    return std::unexpected(records::WgError::ZaviraInit(fmt::format("{}: {}", name, error)));
  }
  // The engine adapter's watch for dead inbound listeners sees every event
  // that passes the filter.
  clash_adapter::install_engine_error_hook();
  if (ui) {
    auto stream = std::make_shared<UiLogStream>(ui);
    state.streams.push_back(stream);
    if (state.early) {
      // The keeper's sink stays: it hands on what it kept, then the rest.
      state.early->attach(stream);
      state.sinks.push_back(state.early_sink);
    } else {
      state.sinks.push_back(log::add_sink([stream](const log::Event& event) { stream->write(event); }));
    }
  } else if (state.early) {
    log::remove_sink(state.early_sink);
  }
  state.early.reset();
  state.early_sink = 0;
  if (to_stderr) log::install_stderr_sink();
  state.set_up = true;
  return {};
}

}  // namespace

std::string log_filter_for(LogLevel level) {
  std::string spec(level_word(level));
  switch (level) {
    case LogLevel::Error:
    case LogLevel::Warn:
    case LogLevel::Info: {
      // A cap, never a raise: at error these stay at error.
      const std::string_view cap = level == LogLevel::Error ? "error" : "warn";
      for (auto target : {kRouterTarget, kControllerPipeTarget}) spec += fmt::format(",{}={}", target, cap);
      break;
    }
    case LogLevel::Debug:
      for (auto target : {kCountryDatabaseTarget, kDnsClientTarget, kTunStackTarget}) {
        spec += fmt::format(",{}=info", target);
      }
      break;
    case LogLevel::Trace:
      break;
  }
  return spec;
}

std::string ui_log_line(const log::Event& event) {
  return wrapper::engine_log_line(event, [](std::string_view line) {
    auto redacted = redact_log_line(line);
    return redacted ? *std::move(redacted) : std::string(line);
  });
}

void keep_early_log_lines() {
  auto& state = logging();
  std::lock_guard lock(state.mutex);
  if (state.set_up || state.early) return;
  state.early = std::make_shared<EarlyLines>();
  state.early_sink = log::add_sink([early = state.early](const log::Event& event) { early->write(event); });
}

void reset_logging_for_tests() {
  std::vector<std::shared_ptr<UiLogStream>> ending;
  {
    auto& state = logging();
    std::lock_guard lock(state.mutex);
    for (auto id : state.sinks) log::remove_sink(id);
    state.sinks.clear();
    if (state.early) log::remove_sink(state.early_sink);
    state.early.reset();
    state.early_sink = 0;
    ending.swap(state.streams);
    state.set_up = false;
    log::set_filter("info");
  }
  // The streams end here, each posting its close.
}

}  // namespace vexo::core::api

namespace vexo::bridge::api {

namespace coreapi = core::api;

ApiResult<void, WgError> Impl<id::init_logging_client>::call(ItemSinkPtr sink, LogLevel level) {
  return coreapi::set_up_logging("init_logging_client", sink, false, level);
}

ApiResult<void, WgError> Impl<id::init_logging_both>::call(ItemSinkPtr sink, LogLevel level) {
  return coreapi::set_up_logging("init_logging_both", sink, true, level);
}

ApiResult<void, WgError> Impl<id::init_logging_stderr>::call(LogLevel level) {
  return coreapi::set_up_logging("init_logging_stderr", nullptr, true, level);
}

ApiResult<void, WgError> Impl<id::set_log_level>::call(LogLevel level) {
  {
    auto& state = coreapi::logging();
    std::lock_guard lock(state.mutex);
    if (!state.set_up) return std::unexpected(WgError::ZaviraInit("logging not initialized"));
    if (std::string error = log::set_filter(coreapi::log_filter_for(level)); !error.empty()) {
      return std::unexpected(WgError::ZaviraInit("reload filter: " + error));
    }
  }
  auto saved = coreapi::update_settings_if([level](AppState& state) {
    if (state.log_level == level) return false;
    state.log_level = level;
    return true;
  });
  // The new level is in force either way; a level that was not kept is
  // only worth a warning (the next start falls back to the stored one).
  if (!saved) coreapi::kLog.warn("set_log_level: persist to app_state failed", {{"error", saved.error()}});
  return {};
}

}  // namespace vexo::bridge::api
