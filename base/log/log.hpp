#pragma once
// Structured log events with per-module targets ("vexo_wg_core::<module>").
// Events go to every registered sink; the UI stream connects one later.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vexo::log {

enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);
// Case-insensitive; also accepts "warning". Returns false when unknown.
bool parse_level(std::string_view text, Level& out);

struct Field {
  Field(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Field(std::string_view k, std::int64_t v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, std::uint64_t v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, unsigned v) : key(k), value(std::to_string(v)) {}
  std::string key;
  std::string value;
};

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::chrono::system_clock::time_point time;
};

// One line: "<LEVEL> <target>: <message> key=value ..." (no time stamp).
std::string format_event(const Event& event);

using Sink = std::function<void(const Event&)>;
using SinkId = std::uint64_t;
SinkId add_sink(Sink sink);
void remove_sink(SinkId id);

// Filter in the usual directive form: "info" or "warn,vexo_wg_core::routes=debug".
// A directive names a target prefix (matched at "::" boundaries) and a level;
// the longest matching prefix wins. Returns an error text for a bad directive
// and keeps the filter in force unchanged.
std::string set_filter(std::string_view spec);
void set_max_level(Level level);
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// Writes events to standard error (through spdlog). Idempotent. The level
// is coloured when standard error is a terminal and "NO_COLOR" is unset or
// empty.
void install_stderr_sink();
// Whether the standard-error sink colours its lines, from what it writes to
// and the "NO_COLOR" value (null when unset).
bool stderr_colours(bool is_terminal, const char* no_color);
// An event as the standard-error sink writes it: format_event's line with
// the level in its terminal colour when `colour` is set.
std::string format_terminal_event(const Event& event, bool colour);

// An argument of a formatted line that is worked out only when the line is
// written: `kLog.debug("opened {}", log::lazy([&] { return describe(s); }))`.
template <typename F>
struct Lazy {
  F make;
};
template <typename F>
Lazy<F> lazy(F make) {
  return Lazy<F>{std::move(make)};
}

// A logger bound to one target, for a module to keep as a constant.
//
// Besides a finished message, each level takes a format string with its
// arguments (`kLog.debug("sent {} bytes to {}", n, peer)`): the line is
// formatted only when the level is on for the target, so a debug line on a
// busy path costs one check while debug is off. Arguments are still
// evaluated at the call; a costly one goes in lazy().
class Logger {
 public:
  constexpr explicit Logger(std::string_view target) : target_(target) {}
  std::string_view target() const { return target_; }
  bool enabled(Level level) const { return vexo::log::enabled(level, target_); }

  void error(std::string_view m, std::initializer_list<Field> f = {}) const { emit(Level::Error, target_, m, f); }
  void warn(std::string_view m, std::initializer_list<Field> f = {}) const { emit(Level::Warn, target_, m, f); }
  void info(std::string_view m, std::initializer_list<Field> f = {}) const { emit(Level::Info, target_, m, f); }
  void debug(std::string_view m, std::initializer_list<Field> f = {}) const { emit(Level::Debug, target_, m, f); }
  void trace(std::string_view m, std::initializer_list<Field> f = {}) const { emit(Level::Trace, target_, m, f); }

  template <typename... Args>
  requires(sizeof...(Args) > 0) void error(fmt::format_string<Args...> f, Args&&... args) const {
    formatted(Level::Error, f, fmt::make_format_args(args...));
  }
  template <typename... Args>
  requires(sizeof...(Args) > 0) void warn(fmt::format_string<Args...> f, Args&&... args) const {
    formatted(Level::Warn, f, fmt::make_format_args(args...));
  }
  template <typename... Args>
  requires(sizeof...(Args) > 0) void info(fmt::format_string<Args...> f, Args&&... args) const {
    formatted(Level::Info, f, fmt::make_format_args(args...));
  }
  template <typename... Args>
  requires(sizeof...(Args) > 0) void debug(fmt::format_string<Args...> f, Args&&... args) const {
    formatted(Level::Debug, f, fmt::make_format_args(args...));
  }
  template <typename... Args>
  requires(sizeof...(Args) > 0) void trace(fmt::format_string<Args...> f, Args&&... args) const {
    formatted(Level::Trace, f, fmt::make_format_args(args...));
  }

 private:
  void formatted(Level level, fmt::string_view f, fmt::format_args args) const {
    if (vexo::log::enabled(level, target_)) emit(level, target_, fmt::vformat(f, args));
  }

  std::string_view target_;
};

// Test helper: collects the events emitted while it lives.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;
  std::vector<Event> events() const;
  bool contains(std::string_view message) const;
  void clear();

 private:
  struct State;
  State* state_;
  SinkId id_;
};

}  // namespace vexo::log

template <typename F>
struct fmt::formatter<vexo::log::Lazy<F>> : fmt::formatter<std::string_view> {
  auto format(const vexo::log::Lazy<F>& lazy, fmt::format_context& ctx) const {
    const auto text = lazy.make();
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};
