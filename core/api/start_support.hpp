#pragma once
// The parts of start-up, logging and the panic report that the API
// functions share and that tests reach directly.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/log.hpp"
#include "core/records/app_state.hpp"

namespace vexo::core::api {

// ---- Logging ----

// The filter for a level: the level for every module, the engine's rule
// router and controller pipe held at warn up to info, the country database
// reader, the DNS client and the TUN stack held at info at debug, nothing
// held at trace.
std::string log_filter_for(records::LogLevel level);

// One event as the UI's log stream carries it: "[LEVEL target] message
// name=value ...", then redacted.
std::string ui_log_line(const log::Event& event);

// From now until the logging set-up, the events that pass the filter in
// force are kept (the newest kEarlyLogLines); the set-up of the UI's stream
// sends those its own filter lets through first, in their order, so that
// what the start-up logged before the UI could listen reaches it too. A
// set-up without the UI's stream drops them. Does nothing once logging is
// set up or while lines are kept already.
inline constexpr std::size_t kEarlyLogLines = 1000;
void keep_early_log_lines();

// For tests only: the logging set-up undone (its outputs removed, the
// filter back at info) so that another set-up may follow. The product
// never calls it: logging is set up once per process.
void reset_logging_for_tests();

// ---- Panic report ----

// The report's text: "ZORV PANIC", then the thread ("<unnamed>" for an
// empty name), "at: unknown", the payload ("<non-string panic payload>"
// without one) and the backtrace lines, each line ended by a line feed but
// the last.
std::string panic_report(std::string_view thread, const std::optional<std::string>& payload,
                         std::string_view backtrace);

// Installs the core's panic hook in the bridge, replacing any earlier one.
void install_core_panic_hook();

// ---- Relaunch ----

// What ends the process after the elevated instance was started; tests
// replace it (nullptr: std::exit again).
using ProcessExit = void (*)(int code);
void set_process_exit(ProcessExit exit);

// ---- Start-up ----

// The settings part of init_state: restores the Windows proxy settings a run
// left changed and clears the stored snapshot.
void startup_proxy_recovery();

}  // namespace vexo::core::api
