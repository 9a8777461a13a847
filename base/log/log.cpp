/*
 * Keeps one process-wide registry of sinks and level directives and passes each event that the
 * directives let through to every sink. emit() first compares the level with an atomic bound, then
 * takes the lock shared, finds the directive for the target and calls the sinks on the caller's
 * thread with the lock still held. Changing the filter or the sinks takes the same lock
 * exclusively, so a sink must not do either from inside its call. Several threads can be in emit()
 * at once, so a sink has to guard its own state, as CaptureSink does.
 */
#include "base/log/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace vexo::log {
namespace {

struct Directive {
  std::string prefix;  // empty: every target
  Level level;
};

// The mutex guards sinks and directives. most_verbose has to equal the highest level among the
// directives: if it were lower, events that a directive allows would be dropped.
struct Registry {
  std::shared_mutex mutex;
  std::vector<std::pair<SinkId, Sink>> sinks;
  std::vector<Directive> directives{{"", Level::Info}};
  // Quick reject before matching directives, read without the lock.
  std::atomic<Level> most_verbose{Level::Info};
  std::atomic<SinkId> next_id{1};
};

Registry& registry() {
  // Built on first use, so logging also works from the initialisers of other static objects.
  static Registry r;
  return r;
}

bool prefix_matches(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  // The prefix "a::b" matches "a::b" and "a::b::c" but not "a::bc".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

Level level_for(const std::vector<Directive>& ds, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : ds) {
    // With >= the later of two equal prefixes wins: "info,debug" gives debug.
    if (prefix_matches(d.prefix, target) && (!best || d.prefix.size() >= best->prefix.size())) best = &d;
  }
  return best ? best->level : Level::Error;
}

// The casts matter: std::isspace is undefined for a negative char.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

bool parse_level(std::string_view text, Level& out) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static constexpr std::pair<std::string_view, Level> names[] = {{"error", Level::Error},  {"warn", Level::Warn},
                                                                 {"warning", Level::Warn}, {"info", Level::Info},
                                                                 {"debug", Level::Debug},  {"trace", Level::Trace}};
  for (auto [name, level] : names) {
    if (lower == name) {
      out = level;
      return true;
    }
  }
  return false;
}

std::string format_event(const Event& event) {
  std::string line;
  line.append(level_name(event.level)).append(" ").append(event.target).append(": ").append(event.message);
  for (const auto& f : event.fields) line.append(" ").append(f.key).append("=").append(f.value);
  return line;
}

SinkId add_sink(Sink sink) {
  auto& r = registry();
  SinkId id = r.next_id++;
  std::unique_lock lock(r.mutex);
  r.sinks.emplace_back(id, std::move(sink));
  return id;
}

// The exclusive lock waits for running emit() calls, so once this returns the sink is no longer in
// use. An unknown id removes nothing.
void remove_sink(SinkId id) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  std::erase_if(r.sinks, [id](const auto& s) { return s.first == id; });
}

// Everything is parsed into a local list first, so an early error return leaves the registry
// untouched. An empty result means success.
std::string set_filter(std::string_view spec) {
  std::vector<Directive> parsed;
  std::string_view rest = spec;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view part = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (part.empty()) continue;
    Directive d{"", Level::Info};
    auto eq = part.find('=');
    std::string_view level_text = part;
    if (eq != std::string_view::npos) {
      d.prefix = std::string(trim(part.substr(0, eq)));
      level_text = trim(part.substr(eq + 1));
      // "=debug" is refused rather than taken as a level for every target.
      if (d.prefix.empty()) return "empty target in directive \"" + std::string(part) + "\"";
    }
    if (!parse_level(level_text, d.level)) return "unknown level in directive \"" + std::string(part) + "\"";
    parsed.push_back(std::move(d));
  }
  if (parsed.empty()) return "empty filter";
  // Without a bare level the other targets get Error: "a=debug" acts as "error,a=debug".
  if (std::none_of(parsed.begin(), parsed.end(), [](const Directive& d) { return d.prefix.empty(); })) {
    parsed.insert(parsed.begin(), Directive{"", Level::Error});
  }
  Level most = Level::Error;
  // Levels grow with verbosity, so the maximum is the bound: "warn,a=debug" gives Debug.
  for (const auto& d : parsed) most = std::max(most, d.level);
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.directives = std::move(parsed);
  r.most_verbose.store(most, std::memory_order_relaxed);
  return {};
}

void set_max_level(Level level) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.directives = {{"", level}};
  r.most_verbose.store(level, std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) {
  auto& r = registry();
  if (level > r.most_verbose.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(r.mutex);
  return level <= level_for(r.directives, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto& r = registry();
  if (level > r.most_verbose.load(std::memory_order_relaxed)) return;
  std::shared_lock lock(r.mutex);
  // Decided again under the lock, because the filter may have changed since the caller asked
  // enabled(). With no sinks the event's strings are not built.
  if (level > level_for(r.directives, target) || r.sinks.empty()) return;
  Event event{level, std::string(target), std::string(message), std::vector<Field>(fields),
              std::chrono::system_clock::now()};
  for (const auto& [id, sink] : r.sinks) sink(event);
}

bool stderr_colours(bool is_terminal, const char* no_color) {
  // Any non-empty value turns colour off, even "0".
  return is_terminal && (no_color == nullptr || *no_color == '\0');
}

std::string format_terminal_event(const Event& event, bool colour) {
  std::string line = format_event(event);
  if (!colour) return line;
  // The usual terminal colours per level: red, yellow, green, blue, magenta.
  std::string_view code = "35";
  switch (event.level) {
    case Level::Error:
      code = "31";
      break;
    case Level::Warn:
      code = "33";
      break;
    case Level::Info:
      code = "32";
      break;
    case Level::Debug:
      code = "34";
      break;
    default:
      break;
  }
  // Relies on format_event() starting the line with the level name: for "WARN" the first 4
  // characters are coloured and the rest follows the reset.
  const std::size_t level_end = level_name(event.level).size();
  return std::string("\x1b[")
      .append(code)
      .append("m")
      .append(line, 0, level_end)
      .append("\x1b[0m")
      .append(line, level_end);
}

void install_stderr_sink() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto logger = std::make_shared<spdlog::logger>("vexo", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %v");
    // The registry has already filtered, so the logger lets everything through; each line goes out
    // at info and the pattern leaves out that level.
    logger->set_level(spdlog::level::trace);
    const bool colour = stderr_colours(::isatty(STDERR_FILENO) == 1, std::getenv("NO_COLOR"));
    // The "{}" format keeps braces in a message from being read as placeholders.
    add_sink(
        [logger, colour](const Event& e) { logger->log(spdlog::level::info, "{}", format_terminal_event(e, colour)); });
  });
}

struct CaptureSink::State {
  mutable std::mutex mutex;
  std::vector<Event> events;
};

CaptureSink::CaptureSink() : state_(new State) {
  // Captures the state pointer, which is set before registration because another thread's event
  // may arrive at once.
  id_ = add_sink([s = state_](const Event& e) {
    std::lock_guard lock(s->mutex);
    s->events.push_back(e);
  });
}

CaptureSink::~CaptureSink() {
  // Must come before the delete, or a running emit() could write to freed state.
  remove_sink(id_);
  delete state_;
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

bool CaptureSink::contains(std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  // Compares the whole message, not a part of it, and ignores target and fields.
  return std::any_of(state_->events.begin(), state_->events.end(),
                     [&](const Event& e) { return e.message == message; });
}

void CaptureSink::clear() {
  std::lock_guard lock(state_->mutex);
  state_->events.clear();
}

}  // namespace vexo::log
