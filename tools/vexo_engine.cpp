// vexo_engine: runs the proxy engine from a YAML configuration file, for
// development, until the desktop program and its control API exist.
//
//   vexo_engine [-d WORKDIR] [-l LEVEL] CONFIG.yaml
//       runs until SIGINT or SIGTERM (clean shutdown, exit 0); SIGHUP reloads
//       CONFIG.yaml into the running engine and logs the outcome
//   vexo_engine --check CONFIG.yaml
//       loads and converts only: prints the load error and exits 1, or exits 0
//
// WORKDIR defaults to the folder of CONFIG.yaml; LEVEL is a log filter
// ("info", "debug", "warn,vexo_wg_core::inbound=debug"), default info.

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/log/log.hpp"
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
  std::error_code ec;
  fs::path config_path = fs::absolute(options.config, ec);
  if (ec) config_path = options.config;
  fs::path workdir = options.workdir ? fs::path(*options.workdir) : config_path.parent_path();
  if (!fs::is_directory(workdir, ec)) {
    kLog.error("the working directory is not a folder", {{"workdir", workdir.string()}});
    return 1;
  }

  // The signals are taken by this thread alone (sigwait below): blocked here,
  // before any engine thread exists, every thread inherits the mask, so none
  // of them is interrupted and none of their own handlers runs.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  if (int err = pthread_sigmask(SIG_BLOCK, &signals, nullptr); err != 0) {
    kLog.error(fmt::format("cannot block the signals: {}", std::strerror(err)));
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
  kLog.info("engine running", {{"config", config_path.string()}, {"workdir", workdir.string()}});

  for (;;) {
    int sig = 0;
    if (int err = sigwait(&signals, &sig); err != 0) {
      if (err == EINTR) continue;
      kLog.error(fmt::format("waiting for signals failed: {}", std::strerror(err)));
      engine->shutdown();
      return 1;
    }
    if (sig == SIGHUP) {
      kLog.info("SIGHUP received, reloading the configuration", {{"config", config_path.string()}});
      auto reloaded = engine->reload(config::ConfigFile{config_path});
      if (reloaded) {
        kLog.info("configuration reloaded");
      } else {
        kLog.error(fmt::format("configuration reload failed, the engine keeps its configuration: {}",
                               reloaded.error()));
      }
      continue;
    }
    kLog.info(fmt::format("{} received, shutting down the engine", sig == SIGINT ? "SIGINT" : "SIGTERM"));
    engine->shutdown();
    kLog.info("engine stopped");
    return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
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
  return options.check ? check(options) : run(options);
}
