// The UI's start-up from the module's entry to its first frame: the step
// table, the preferences read from a fresh folder, the root app with its
// router and layers, and the frame after which the background services
// start. The core's calls answer at once, so this measures the UI's side.
// The fresh folder holds the terms' acceptance, as after a first run: the
// terms gate would otherwise wait for a press that never comes.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QWidget>

#include "app/shell/root/startup_sequence.hpp"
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
  static QApplication app(argc, argv);
  return app;
}

void BM_EntryToFirstFrame(benchmark::State& state) {
  benchApp();
  const auto folder = std::filesystem::temp_directory_path() / "vexo_ui_start_bench";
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
    while (!context->background_started) QApplication::processEvents(QEventLoop::AllEvents, 5);
    benchmark::DoNotOptimize(done.ready());
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_EntryToFirstFrame)->Unit(benchmark::kMillisecond);

}  // namespace
