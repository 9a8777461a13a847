// The tunnel list page over 500 saved tunnels, 300 of them in 20
// subscriptions: its first build, and its rebuild after a statistics tick
// of the running tunnel, beside a plain QListWidget of the same 500 titles
// built (and refilled) in the same run. Offscreen; the core is the fake
// one, so this measures the UI's side. It prints the medians and the
// ratios (target: the page within 3x of the list widget) and fails nothing.

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/provider_scope.hpp"
#include "app/shell/zavira_list_pane.hpp"
#include "app/tunnels/control/action_test_support.hpp"
#include "app/tunnels/control/controller_test_support.hpp"
#include "app/tunnels/screens/zavira_list_page.hpp"
#include "app/tunnels/screens/zavira_row.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vexo::app;
using namespace vexo::app::tunnels;
using control_testing::ControllerRig;
namespace app_testing = vexo::app::testing;

constexpr int kEntries = 500;
constexpr int kSubscriptions = 20;
constexpr int kPerSubscription = 15;  // 300 subscription entries, 200 standalone
constexpr int kRounds = 15;

template <class T>
std::shared_ptr<T> benchBorrowed(T& model) {
  return std::shared_ptr<T>(&model, [](T*) {});
}

double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double millisSince(const QElapsedTimer& timer) { return static_cast<double>(timer.nsecsElapsed()) / 1e6; }

// The rig's "a" and "b", then standalone tunnels and the subscriptions'
// servers up to 500 entries.
void fillEntries(ControllerRig& rig) {
  int made = 2;
  for (int sub = 0; sub < kSubscriptions; ++sub) {
    for (int i = 0; i < kPerSubscription; ++i, ++made) {
      WireGuardZaviraEntry e = std::get<WireGuardZaviraEntry>(
          store_testing::wireGuard("s" + std::to_string(sub) + "-" + std::to_string(i)));
      e.displayName = "server " + std::to_string(i) + " of subscription " + std::to_string(sub);
      e.subscriptionId = "sub-" + std::to_string(sub);
      e.subscriptionItemKey = "item-" + std::to_string(i);
      e.previewEndpoint = "198.51.100." + std::to_string(i + 1) + ":51820";
      store_testing::settle_models(rig.list.save(e, "[Interface] " + e.id));
    }
  }
  for (; made < kEntries; ++made) {
    WireGuardZaviraEntry e = std::get<WireGuardZaviraEntry>(store_testing::wireGuard("t" + std::to_string(made)));
    e.displayName = "tunnel " + std::to_string(made);
    e.previewEndpoint = "203.0.113." + std::to_string(made % 250 + 1) + ":51820";
    store_testing::settle_models(rig.list.save(e, "[Interface] " + e.id));
  }
}

std::vector<QString> titlesOf(const ZaviraListModel& list) {
  std::vector<QString> titles;
  for (const auto& entry : list.entries()) titles.push_back(QString::fromStdString(entryDisplayName(entry)));
  return titles;
}

// The page under the host's catalogue and router with the rig's models, as
// the list tick test hosts it.
struct PageHost {
  explicit PageHost(ControllerRig& rig) : ui(rig.clock) {
    scope.provide(benchBorrowed(rig.list));
    scope.provide(benchBorrowed(rig.store));
    scope.provide(benchBorrowed(rig.controller));
    scope.provide(benchBorrowed(rig.appState));
    shell::attachScope(&ui.widget, &scope);
    ui.widget.resize(480, 800);
    column = new QVBoxLayout(&ui.widget);
    column->setContentsMargins(0, 0, 0, 0);
    ui.widget.show();
    app_testing::runPending();
    clock = rig.clock;
  }
  // From construction to the first filled pane on screen.
  double build() {
    delete page;
    app_testing::runPending();
    QElapsedTimer timer;
    timer.start();
    screens::ZaviraListPage::Options options;
    options.buildRow = [this](const ZaviraEntry& entry, bool selected, std::function<void()> open, QWidget* parent) {
      auto* row = new screens::ZaviraRow(entry, {.selected = selected, .onTap = std::move(open)}, parent);
      row->setClock(clock);
      return row;
    };
    page = new screens::ZaviraListPage(std::move(options), &ui.widget);
    column->addWidget(page);
    page->show();
    page->rebuild();
    QApplication::processEvents();
    page->repaint();
    return millisSince(timer);
  }

  action_testing::ActionHost ui;
  shell::ProviderScope scope;
  QVBoxLayout* column = nullptr;
  screens::ZaviraListPage* page = nullptr;
  std::shared_ptr<common::Clock> clock;
};

struct ListWidgetHost {
  ListWidgetHost() {
    window.resize(480, 800);
    window.show();
    app_testing::runPending();
  }
  double build(const std::vector<QString>& titles) {
    delete list;
    app_testing::runPending();
    QElapsedTimer timer;
    timer.start();
    list = new QListWidget(&window);
    list->resize(480, 800);
    fill(titles);
    list->show();
    QApplication::processEvents();
    list->repaint();
    return millisSince(timer);
  }
  // The refill a plain list makes on any change.
  double refill(const std::vector<QString>& titles) {
    QElapsedTimer timer;
    timer.start();
    list->clear();
    fill(titles);
    QApplication::processEvents();
    list->repaint();
    return millisSince(timer);
  }
  void fill(const std::vector<QString>& titles) {
    for (const auto& title : titles) list->addItem(title);
  }
  QWidget window;
  QListWidget* list = nullptr;
};

bridge::ZaviraStats benchStats(std::uint64_t bytes) {
  bridge::ZaviraStats stats;
  stats.rx_bytes = bytes;
  stats.tx_bytes = bytes / 2;
  stats.last_active_secs = 1;
  return stats;
}

}  // namespace

int main() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  app_testing::ensureQtApp();
  QTemporaryDir dir;
  ControllerRig rig{fs::path(dir.path().toStdString())};
  fillEntries(rig);
  rig.connectSaved("a");
  const auto titles = titlesOf(rig.list);
  std::printf("entries: %zu (%d subscriptions of %d, the rest standalone), one connected\n", titles.size(),
              kSubscriptions, kPerSubscription);

  PageHost pageHost(rig);
  ListWidgetHost listHost;
  std::vector<double> pageBuilds, listBuilds, pageTicks, listRefills;
  int fillsBefore = 0, fillsAfter = 0;
  std::uint64_t tick = 0;
  for (int round = 0; round < kRounds; ++round) {
    pageBuilds.push_back(pageHost.build());
    listBuilds.push_back(listHost.build(titles));
    app_testing::runPending();

    // A tick as the controller takes it from the core; the page's rebuild
    // runs on the next loop turn, timed from the change to the frame.
    fillsBefore = pageHost.page->paneFills();
    const auto& now = std::get<PhaseConnected>(rig.controller.phase());
    QElapsedTimer timer;
    timer.start();
    rig.controller.setPhase(now.withStats(benchStats(++tick * 1000)));
    QApplication::processEvents();
    pageHost.page->rebuild();
    pageHost.page->repaint();
    pageTicks.push_back(millisSince(timer));
    fillsAfter = pageHost.page->paneFills();
    listRefills.push_back(listHost.refill(titles));
  }

  const double pageBuild = medianOf(pageBuilds), listBuild = medianOf(listBuilds);
  const double pageTick = medianOf(pageTicks), listRefill = medianOf(listRefills);
  std::printf("medians of %d rounds, ms:\n", kRounds);
  std::printf("  build    page %8.3f  QListWidget %8.3f  ratio %5.2fx\n", pageBuild, listBuild, pageBuild / listBuild);
  std::printf("  tick     page %8.3f  QListWidget %8.3f  ratio %5.2fx (list widget: refilled)\n", pageTick, listRefill,
              pageTick / listRefill);
  std::printf("  pane fills across the last tick: %d -> %d\n", fillsBefore, fillsAfter);
  std::printf("target: the page within 3x of the list widget: build %s, tick %s\n",
              pageBuild <= 3 * listBuild ? "met" : "missed", pageTick <= 3 * listRefill ? "met" : "missed");
  return 0;
}
