// Start-up (init_app, init_state), the panic hook and report, and the small
// functions greet, panic_log_path, check_admin and relaunch_as_admin_now.

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/api/redaction.hpp"
#include "core/api/settings_lock.hpp"
#include "core/api/start_support.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/bridge/call_executor.hpp"
#include "core/clash_adapter/neighbours.hpp"
#include "base/encoding/utf8.hpp"
#include "core/lan_proxy/firewall.hpp"
#include "base/log/log.hpp"
#include "core/loopback_exempt/loopback_exempt.hpp"
#include "core/records/state_files.hpp"
#include "core/tun/routing_adapters.hpp"
#include "core/wrapper/core_helpers.hpp"
#include "core/wrapper/run_settings.hpp"
#include "platform/privileges.hpp"
#include "platform/process.hpp"

namespace vexo::core::api {
namespace {

constexpr log::Logger kLog("vexo_wg_core::api");

// The environment switches of backtraces, set only when unset: a panic's
// report always carries one, error values never capture one.
constexpr const char* kPanicBacktraceVar = "VEXO_BACKTRACE";
constexpr const char* kErrorBacktraceVar = "VEXO_LIB_BACKTRACE";

void set_backtrace_defaults() {
  ::setenv(kPanicBacktraceVar, "1", 0);
  ::setenv(kErrorBacktraceVar, "0", 0);
}

// Set once when the library is loaded, on the thread that loads it. From
// the bridge's worker thread (init_app) the first setenv grew the
// environment while the UI thread read it in getenv, and the program
// crashed at start-up now and then; once set, init_app's setenv changes
// nothing.
[[gnu::constructor]] void set_backtrace_defaults_at_load() { set_backtrace_defaults(); }

constexpr std::size_t kMaxBacktraceFrames = 64;

std::atomic<ProcessExit> g_process_exit{nullptr};

std::string current_thread_name() {
  std::array<char, 64> name{};
  if (::pthread_getname_np(::pthread_self(), name.data(), name.size()) != 0) return {};
  return name.data();
}

// "path(symbol+0x1f) [0x...]" with the symbol demangled where it can be.
std::string readable_frame(std::string_view frame) {
  const auto open = frame.find('(');
  const auto plus = frame.find('+', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) return std::string(frame);
  const std::string mangled(frame.substr(open + 1, plus - open - 1));
  int status = -1;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                   std::free);
  if (status != 0 || !demangled) return std::string(frame);
  return fmt::format("{}({}{}", frame.substr(0, open), demangled.get(), frame.substr(plus));
}

// The calling thread's stack, one frame a line.
std::string current_backtrace() {
  std::array<void*, kMaxBacktraceFrames> frames{};
  const int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames.data(), n), std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    const std::string frame = symbols ? readable_frame(symbols.get()[i]) : fmt::format("{}", frames[i]);
    out += fmt::format("  {:>3}: {}", i, frame);
  }
  return out;
}

// An exception's text may quote a configuration or a request: it passes
// the same redaction as a log line before it is written anywhere.
std::string redacted(std::string text) {
  auto masked = redact_log_line(text);
  return masked ? *std::move(masked) : std::move(text);
}

std::optional<std::string> core_panic_hook(const std::optional<std::string>& payload) {
  std::optional<std::string> clean;
  if (payload) clean = redacted(encoding::utf8_lossy(*payload));
  const std::string report = panic_report(current_thread_name(), clean, current_backtrace());
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);
  log::emit(log::Level::Error, "panic", report);
  // The file keeps the latest report; a failure here must not hide the panic.
  if (auto file = wrapper::panic_log_file()) {
    std::error_code ec;
    std::filesystem::create_directories(file->parent_path(), ec);
    (void)records::write_file_atomically(*file, report);
  }
  // The UI may log or show the reply's text: it gets the masked one too.
  return clean;
}

}  // namespace

std::string panic_report(std::string_view thread, const std::optional<std::string>& payload,
                         std::string_view backtrace) {
  return fmt::format("ZORV PANIC\n  thread: {}\n  at: unknown\n  payload: {}\n  backtrace:\n{}",
                     thread.empty() ? std::string_view("<unnamed>") : thread,
                     payload ? std::string_view(*payload) : std::string_view("<non-string panic payload>"), backtrace);
}

void install_core_panic_hook() { bridge::set_panic_hook(&core_panic_hook); }

void set_process_exit(ProcessExit exit) { g_process_exit.store(exit); }

void startup_proxy_recovery() {
  auto saved = update_settings_if([](records::AppState& state) {
    if (!state.system_proxy_snapshot) return false;
    kLog.info("startup_proxy_recovery: restoring orphan snapshot from prior session");
    records::SystemProxySnapshot snapshot = *state.system_proxy_snapshot;
    // Our own proxy, captured by a run that did not restore: it is gone.
    if (snapshot.proxy_enable != 0 && snapshot.proxy_server == fmt::format("127.0.0.1:{}", state.mixed_port)) {
      snapshot.proxy_enable = 0;
    }
    auto restored = clash_adapter::neighbours()->system_proxy_restore(snapshot);
    if (!restored) kLog.warn("startup_proxy_recovery: restore failed", {{"error", restored.error()}});
    state.system_proxy_snapshot.reset();
    return true;
  });
  if (!saved) kLog.warn("startup_proxy_recovery: clear failed", {{"error", saved.error()}});
}

}  // namespace vexo::core::api

namespace vexo::bridge::api {

namespace coreapi = core::api;

void Impl<id::init_app>::call() {
  // The start-up logs before the UI's stream exists: keep it for the stream.
  coreapi::keep_early_log_lines();
  coreapi::install_core_panic_hook();
  coreapi::set_backtrace_defaults();
  core::tun::destroy_routing_adapters();
  std::thread([] {
    // The LAN proxy's firewall rule an earlier run left (generation 0 matches
    // only before this process installs one).
    auto claimed = core::lan_proxy::remove_lan_firewall_rule(0);
    if (!claimed) coreapi::kLog.warn("lan proxy: startup rule cleanup failed", {{"error", claimed.error()}});
  }).detach();
}

void Impl<id::init_state>::call(bool development) {
  if (development) {
    // A later call leaves the first base in place.
    if (auto base = core::records::default_state_base()) {
      core::records::set_state_base(*base / "vexo-wg-client-dev");
    } else {
      coreapi::kLog.warn("init_state: no profile folder for the development state");
    }
  }
  coreapi::startup_proxy_recovery();
  // Exemptions an earlier run added and did not take back.
  core::loopback_exempt::remove_loopback_exemptions();
}

std::optional<std::string> Impl<id::panic_log_path>::call() {
  auto file = core::wrapper::panic_log_file();
  if (!file) return std::nullopt;
  std::string text = file->string();
  if (!encoding::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string Impl<id::greet>::call(std::string name) { return fmt::format("Hello from Zorv, {}!", name); }

bool Impl<id::check_admin>::call() { return platform::privileges()->is_administrator(); }

ApiResult<void, WgError> Impl<id::relaunch_as_admin_now>::call() {
  auto program = platform::program_path_or_error();
  if (!program) {
    return std::unexpected(
        WgError::TunCreate(fmt::format("current_exe: {}", platform::os_error_text(program.error().code))));
  }
  const std::shared_ptr<platform::Privileges> privileges = platform::privileges();
  const int result = privileges->start_elevated(*program, {"--relaunch"});
  if (result <= 32) return std::unexpected(WgError::KillSwitchUnavailable(privileges->start_failure_text(result)));
  // The elevated instance takes over. The process ends at once: the other
  // threads are still running, so no static destructor may run under them.
  if (coreapi::ProcessExit exit = coreapi::g_process_exit.load()) {
    exit(0);
  } else {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return {};
}

}  // namespace vexo::bridge::api
