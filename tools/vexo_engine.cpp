// vexo_engine: runs the proxy engine from a YAML configuration file, for
// development, until the desktop program and its control API exist.
//
//   vexo_engine [-d WORKDIR] [-l LEVEL] CONFIG.yaml
//       runs until SIGINT or SIGTERM (clean shutdown, exit 0; during start-up
//       too, a start that does not end within a few seconds left behind);
//       SIGHUP reloads CONFIG.yaml into the running engine and logs the outcome
//   vexo_engine --check CONFIG.yaml
//       loads and converts only: prints the load error and exits 1, or exits 0
//
// WORKDIR defaults to the folder of CONFIG.yaml; LEVEL is a log filter
// ("info", "debug", "warn,vexo_wg_core::inbound=debug"), default info.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/lib/load.hpp"
#include "engine/lib/engine.hpp"

namespace {

namespace fs = std::filesystem;
namespace config = vexo::engine::config;
namespace lib = vexo::engine::lib;
using vexo::engine::lib::EngineRuntime;

constexpr vexo::log::Logger kLog("vexo_engine");

constexpr const char* kUsage =
    "usage: vexo_engine [-d WORKDIR] [-l LEVEL] CONFIG.yaml\n"
    "       vexo_engine --check CONFIG.yaml\n"
    "\n"
    "Runs the engine from CONFIG.yaml until SIGINT or SIGTERM; SIGHUP reloads the file.\n"
    "  -d WORKDIR  the engine's working directory (default: the folder of CONFIG.yaml)\n"
    "  -l LEVEL    log filter, e.g. debug or warn,vexo_wg_core::inbound=debug (default: info)\n"
    "  --check     only load and convert CONFIG.yaml: print the load error and exit 1, or exit 0\n";

struct Options {
  bool check = false;
  std::string config;
  std::optional<std::string> workdir;
  std::string level = "info";
};

// Fills `out` from the arguments; an empty return is success, else the text
// for standard error. `help` is set for --help / -h.
std::string parse_args(int argc, char** argv, Options& out, bool& help) {
  help = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string& into) -> bool {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      help = true;
      return {};
    }
    if (arg == "--check") {
      out.check = true;
    } else if (arg == "-d") {
      std::string dir;
      if (!value(dir)) return "option -d needs a folder";
      out.workdir = dir;
    } else if (arg == "-l") {
      if (!value(out.level)) return "option -l needs a level";
    } else if (arg.size() > 1 && arg.front() == '-') {
      return fmt::format("unknown option {}", arg);
    } else if (out.config.empty()) {
      out.config = arg;
    } else {
      return "only one configuration file can be given";
    }
  }
  if (out.config.empty()) return "no configuration file given";
  if (out.check && out.workdir) return "--check takes no working directory";
  return {};
}

// SIGINT, SIGTERM and SIGHUP, blocked in every thread from main's first
// line on and taken with sigwait: no thread is ever interrupted and none of
// their own handlers runs.
sigset_t engine_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  return signals;
}

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP"; }

// Takes the signals while the configuration is read and the engine starts,
// which may block (a FIFO as the configuration file, a start that hangs):
// blocked signals would otherwise wait there unseen and only SIGKILL would
// end the process. A stop asked for then is handed to the main thread when
// the start returns; a start that does not return within the grace period
// ends the process with `stop_code`, nothing having been served yet.
class StartupSignals {
 public:
  StartupSignals(sigset_t signals, int stop_code) : signals_(signals), stop_code_(stop_code) {
    thread_ = std::thread([this] { watch(); });
  }
  ~StartupSignals() { finish(); }
  StartupSignals(const StartupSignals&) = delete;
  StartupSignals& operator=(const StartupSignals&) = delete;

  // The main thread takes the signals over; answers the stop signal taken
  // meanwhile, if any.
  std::optional<int> finish() {
    {
      std::lock_guard guard(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard guard(mutex_);
    return stop_;
  }

  // Whether a SIGHUP came during the start; call after finish().
  bool reload_pending() {
    std::lock_guard guard(mutex_);
    return reload_pending_;
  }

 private:
  static constexpr auto kGrace = std::chrono::seconds(3);

  void watch() {
    for (;;) {
      {
        std::lock_guard guard(mutex_);
        if (finished_) return;
      }
      // A tick, so that finish() never waits on a signal that never comes.
      timespec tick{0, 100'000'000};
      int sig = sigtimedwait(&signals_, nullptr, &tick);
      if (sig < 0) continue;
      if (sig == SIGHUP) {
        // The file may have changed after the start read it: reload once
        // the engine runs rather than lose the request.
        kLog.info("SIGHUP received during start-up; reloading once the engine runs");
        std::lock_guard guard(mutex_);
        reload_pending_ = true;
        continue;
      }
      kLog.info(fmt::format("{} received during start-up, stopping", signal_name(sig)));
      std::unique_lock guard(mutex_);
      stop_ = sig;
      if (!changed_.wait_for(guard, kGrace, [this] { return finished_; })) {
        kLog.warn("the start did not end, exiting without it");
        std::fflush(stderr);
        std::_Exit(stop_code_);
      }
      return;
    }
  }

  sigset_t signals_;
  int stop_code_;
  bool reload_pending_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  std::optional<int> stop_;
  std::thread thread_;
};

int check(const Options& options) {
  auto loaded = lib::load_config(config::ConfigFile{options.config});
  if (!loaded) {
    std::printf("%s\n", loaded.error().display().c_str());
    std::fflush(stdout);
    return 1;
  }
  return 0;
}

int run(const Options& options) {
  const sigset_t signals = engine_signals();
  StartupSignals startup(signals, 0);
  std::error_code ec;
  fs::path config_path = fs::absolute(options.config, ec);
  if (ec) config_path = options.config;
  fs::path workdir = options.workdir ? fs::path(*options.workdir) : config_path.parent_path();
  if (!fs::is_directory(workdir, ec)) {
    kLog.error("the working directory is not a folder", {{"workdir", workdir.string()}});
    return 1;
  }

  auto loaded = lib::load_config(config::ConfigFile{config_path});
  if (!loaded) {
    kLog.error(fmt::format("cannot load the configuration: {}", loaded.error().display()));
    return 1;
  }
  auto started = EngineRuntime::start(std::move(*loaded), workdir);
  if (!started) {
    kLog.error(fmt::format("engine start failed: {}", started.error().display()));
    return 1;
  }
  std::unique_ptr<EngineRuntime> engine = std::move(*started);
  if (auto stop = startup.finish()) {
    kLog.info(fmt::format("{} received, shutting down the engine", signal_name(*stop)));
    engine->shutdown();
    kLog.info("engine stopped");
    return 0;
  }
  kLog.info("engine running", {{"config", config_path.string()}, {"workdir", workdir.string()}});

  const auto reload = [&] {
    kLog.info("SIGHUP received, reloading the configuration", {{"config", config_path.string()}});
    auto reloaded = engine->reload(config::ConfigFile{config_path});
    if (reloaded) {
      kLog.info("configuration reloaded");
    } else {
      kLog.error(fmt::format("configuration reload failed, the engine keeps its configuration: {}", reloaded.error()));
    }
  };
  if (startup.reload_pending()) reload();

  for (;;) {
    int sig = 0;
    if (int err = sigwait(&signals, &sig); err != 0) {
      if (err == EINTR) continue;
      kLog.error(fmt::format("waiting for signals failed: {}", std::strerror(err)));
      engine->shutdown();
      return 1;
    }
    if (sig == SIGHUP) {
      reload();
      continue;
    }
    kLog.info(fmt::format("{} received, shutting down the engine", signal_name(sig)));
    engine->shutdown();
    kLog.info("engine stopped");
    return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  const sigset_t signals = engine_signals();
  if (int err = pthread_sigmask(SIG_BLOCK, &signals, nullptr); err != 0) {
    std::fprintf(stderr, "vexo_engine: cannot block the signals: %s\n", std::strerror(err));
    return 1;
  }
  Options options;
  bool help = false;
  if (argc <= 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (std::string error = parse_args(argc, argv, options, help); !error.empty()) {
    std::fprintf(stderr, "vexo_engine: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (std::string error = vexo::log::set_filter(options.level); !error.empty()) {
    std::fprintf(stderr, "vexo_engine: bad log level: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  vexo::log::install_stderr_sink();
  if (options.check) {
    // An interrupted check has not passed.
    StartupSignals startup(signals, 1);
    int code = check(options);
    return startup.finish() ? 1 : code;
  }
  return run(options);
}
