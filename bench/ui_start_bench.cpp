// The UI's start-up from the module's entry to its first frame: the step
// table, the preferences read from a fresh folder, the root app with its
// router and layers, and the frame after which the background services
// start. The core's calls answer at once, so this measures the UI's side.
// The fresh folder holds the terms' acceptance, as after a first run: the
// terms gate would otherwise wait for a press that never comes. The folder
// is this run's own: two runs at once (a shared machine) sharing one would
// delete each other's acceptance and state mid-start.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <QApplication>
#include <QWidget>

#include "app/root/startup_sequence.hpp"
#include "app/shell/terms_acceptance.hpp"

namespace {

using namespace vexo::app;

bridge::Future<void> benchReady() {
  bridge::Promise<void> p;
  p.set_value();
  return p.future();
}

shell::StartupServices benchServices() {
  shell::StartupServices s;
  s.startBridge = [] { return benchReady(); };
  s.initState = [](bool) { return benchReady(); };
  s.checkAdmin = [] {
    bridge::Promise<bool> p;
    p.set_value(true);
    return p.future();
  };
  s.initKillSwitchRecovery = [] { return benchReady(); };
  return s;
}

QApplication& benchApp() {
  static int argc = 1;
  static char name[] = "ui_start_bench";
  static char* argv[] = {name, nullptr};
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Never destroyed: at exit it would go after Qt's own globals (its input
  // devices) and crash the process once the figures are printed.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

void BM_EntryToFirstFrame(benchmark::State& state) {
  benchApp();
  std::string made = (std::filesystem::temp_directory_path() / "vexo_ui_start_bench.XXXXXX").string();
  if (::mkdtemp(made.data()) == nullptr) {
    state.SkipWithError("no scratch folder for the run");
    return;
  }
  const std::filesystem::path folder = made;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::ofstream(shell::termsFile(folder)) << R"({"version": ")" << shell::kTermsVersion << R"("})";
    QWidget root;
    root.resize(1280, 720);
    root.show();
    QApplication::processEvents();
    auto context = std::make_unique<shell::StartupContext>();
    context->root_view = &root;
    context->services = benchServices();
    context->app_support = folder;
    state.ResumeTiming();
    auto done = shell::startShell(*context);
    // A gate that waits for a press (terms, administrator) would hold the
    // start for ever: give up on the run instead of hanging.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!context->background_started && std::chrono::steady_clock::now() < giveUp)
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!context->background_started) {
      state.SkipWithError("start-up stopped before the background services (a gate is waiting?)");
      break;
    }
    benchmark::DoNotOptimize(done.ready());
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_EntryToFirstFrame)->Unit(benchmark::kMillisecond);

}  // namespace
