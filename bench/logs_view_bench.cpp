// The log viewer over a full buffer (1000 core lines of every level, with
// and without module targets, some long enough to wrap): one live rebuild
// after a new line — the parse of every line, the counts, the filter, the
// rows' layout and a paint — beside the 16.7 ms of one frame at 60 Hz, in
// the wide (1280x720) and the narrow (360x600) window, and the parse and
// filter alone. Offscreen. It prints the medians and fails nothing.

#include <QApplication>
#include <QElapsedTimer>
#include <QLocale>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/diagnostics/logs/log_rows.hpp"
#include "app/diagnostics/logs/log_view.hpp"
#include "app/diagnostics/logs/logs_model.hpp"
#include "app/diagnostics/logs/logs_screen.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/app_localizations.hpp"

namespace {

using namespace vexo::app;
using namespace vexo::app::diagnostics;

constexpr int kRounds = 40;
constexpr double kFrameBudgetMs = 16.7;

double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double millisSince(const QElapsedTimer& timer) { return static_cast<double>(timer.nsecsElapsed()) / 1e6; }

// The core's line forms in turn: the bracket form with a target, a leading
// level word, a coloured level, a level further in, and no level at all.
std::string coreLine(int i) {
  static const char* levels[] = {"INFO", "DEBUG", "WARN", "ERROR", "TRACE"};
  const std::string level = levels[i % 5];
  const std::string n = std::to_string(i);
  switch (i % 6) {
    case 0:
      return "[" + level + " vexo::tunnel::session] stats tick " + n + ": up 18.2 KiB/s, down 1.4 MiB/s";
    case 1:
      return level + " dns::resolver: answer for query " + n + " came from the encrypted resolver in 23 ms";
    case 2:
      return "\x1b[33m" + level + "\x1b[0m engine::probe> delay test " + n + " of the selected group finished";
    case 3:
      return "2026-03-09T14:02:11.123Z router matched rule " + n + " for a flow, " + level + " only in the message";
    case 4:
      return "[" + level + " netstack] " + std::string(260, 'x') + " a long packet dump " + n +
             " that wraps onto more lines in a narrow window";
    default:
      return "plain line " + n + " without any level word at all";
  }
}

struct ViewerHost {
  ViewerHost(LogsModel& model, QSize size) {
    shell::provideLocalizedTexts(&window, texts::catalogueForLocale(QLocale("en")));
    shell::installTheme(&window, shell::darkAppTheme());
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    screen = new LogsScreen(model, &window, {}, &window);
    column->addWidget(screen);
    window.resize(size);
    window.show();
    QApplication::processEvents();
  }
  // One new line, as the core delivers it, then the rebuild it causes and
  // the frame that shows it.
  double tick(LogsModel& model, int i, bool paint = true) {
    QElapsedTimer timer;
    timer.start();
    model.appendLine(coreLine(i));
    screen->rebuild();
    if (paint) screen->list()->viewport()->repaint();
    return millisSince(timer);
  }
  QWidget window;
  LogsScreen* screen = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  LogsModel model(std::vector<LogsModel::Source>{}, common::systemClock(), [](const std::string&) {});
  int next = 0;
  for (; next < static_cast<int>(LogsModel::kCapacity); ++next) model.appendLine(coreLine(next));

  std::vector<double> parse;
  for (int r = 0; r < kRounds; ++r) {
    QElapsedTimer timer;
    timer.start();
    const LogView view = buildLogView(model.lines(), LogViewFilter{});
    parse.push_back(millisSince(timer));
    if (view.parsed.size() != LogsModel::kCapacity) return 1;
  }

  std::printf("log viewer, %zu lines in the buffer, medians of %d rounds, ms (frame budget %.1f ms):\n",
              model.lines().size(), kRounds, kFrameBudgetMs);
  std::printf("  parse, count and filter        %8.3f\n", medianOf(parse));
  for (const QSize size : {QSize(1280, 720), QSize(360, 600)}) {
    ViewerHost host(model, size);
    for (int warm = 0; warm < 3; ++warm) host.tick(model, next++);
    std::vector<double> ticks;
    for (int r = 0; r < kRounds; ++r) ticks.push_back(host.tick(model, next++));
    std::vector<double> unpainted;
    for (int r = 0; r < kRounds; ++r) unpainted.push_back(host.tick(model, next++, false));
    std::printf("  live rebuild, no paint %4dx%-4d%8.3f\n", size.width(), size.height(), medianOf(unpainted));
    const double median = medianOf(ticks);
    std::printf("  live rebuild + paint %4dx%-4d  %8.3f  (%s the frame budget, %.0f%%)\n", size.width(), size.height(),
                median, median <= kFrameBudgetMs ? "within" : "over", 100.0 * median / kFrameBudgetMs);
  }
  return 0;
}
