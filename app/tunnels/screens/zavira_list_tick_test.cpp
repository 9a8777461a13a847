// The running tunnel's statistics ticks change the controller every second;
// the list page rebuilds on them but shows nothing that a tick moves, so its
// pane keeps its rows and the tunnel rows (the shared row, as the program
// plugs it in) do not redraw. A change the list does show still refills it.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QVBoxLayout>

#include <filesystem>
#include <memory>
#include <type_traits>

#include "app/shell/provider_scope.hpp"
#include "app/shell/zavira_list_pane.hpp"
#include "app/tunnels/control/action_test_support.hpp"
#include "app/tunnels/control/controller_test_support.hpp"
#include "app/tunnels/screens/zavira_list_page.hpp"
#include "app/tunnels/screens/zavira_row.hpp"

namespace vexo::app::tunnels::screens {
namespace {

namespace fs = std::filesystem;
using action_testing::ActionHost;
using control_testing::ControllerRig;
using testing::runPending;
using testing::runUntil;

template <class T>
std::shared_ptr<T> listTickBorrowed(T& model) {
  return std::shared_ptr<T>(&model, [](T*) {});
}

bridge::ZaviraStats listTickStats(std::uint64_t bytes) {
  bridge::ZaviraStats stats;
  stats.rx_bytes = bytes;
  stats.tx_bytes = bytes / 2;
  stats.last_active_secs = 1;
  return stats;
}

// The list page under the host's catalogue and router, its models from the
// controller rig, each tunnel row a `ZaviraRow`.
class ZaviraListTickTest : public ::testing::Test {
 protected:
  ZaviraListTickTest() {
    scope.provide(listTickBorrowed(rig.list));
    scope.provide(listTickBorrowed(rig.store));
    scope.provide(listTickBorrowed(rig.controller));
    scope.provide(listTickBorrowed(rig.appState));
    shell::attachScope(&ui.widget, &scope);
    ui.widget.resize(480, 800);
    auto* column = new QVBoxLayout(&ui.widget);
    column->setContentsMargins(0, 0, 0, 0);
    ZaviraListPage::Options options;
    options.buildRow = [this](const ZaviraEntry& entry, bool selected, std::function<void()> open, QWidget* parent) {
      auto* row = new ZaviraRow(entry, {.selected = selected, .onTap = std::move(open)}, parent);
      row->setClock(rig.clock);
      return row;
    };
    page = new ZaviraListPage(std::move(options), &ui.widget);
    column->addWidget(page);
    ui.widget.show();
    runPending();
  }

  ZaviraRow* rowOf(const std::string& id) const {
    return qobject_cast<ZaviraRow*>(page->listPane()->builtRow(list_item_keys::zaviraKey(id)));
  }

  QTemporaryDir dir;
  ControllerRig rig{fs::path(dir.path().toStdString())};
  ActionHost ui{rig.clock};
  shell::ProviderScope scope;
  ZaviraListPage* page = nullptr;
};

TEST_F(ZaviraListTickTest, StatsTicksOfTheRunningTunnelLeaveThePaneAndItsRowsAlone) {
  rig.connectSaved("a");
  ASSERT_TRUE(runUntil([&] { return rowOf("a") != nullptr && rowOf("a")->facts().phase == RowPhase::connected; }));
  runPending();
  using namespace list_item_keys;
  const auto keys = page->itemKeys();
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), kConnectedLabel);
  const int fills = page->paneFills();
  ZaviraRow* connected = rowOf("a");
  ZaviraRow* other = rowOf("b");
  ASSERT_NE(other, nullptr);
  const int connectedRedraws = connected->redraws();
  const int otherRedraws = other->redraws();

  // Ticks as the controller takes them from the core: the connected phase
  // with the new counters, each a change of the controller.
  int changes = 0;
  QObject::connect(&rig.controller, &ActiveZaviraController::changed, &ui.widget, [&] { ++changes; });
  for (std::uint64_t tick = 1; tick <= 5; ++tick) {
    const auto& now = std::get<PhaseConnected>(rig.controller.phase());
    rig.controller.setPhase(now.withStats(listTickStats(tick * 1000)));
    runPending();
  }
  EXPECT_GE(changes, 5);
  ASSERT_TRUE(std::holds_alternative<PhaseConnected>(rig.controller.phase()));
  EXPECT_EQ(std::get<PhaseConnected>(rig.controller.phase()).stats->rx_bytes, 5000u);

  page->rebuild();
  EXPECT_EQ(page->paneFills(), fills);
  EXPECT_EQ(page->itemKeys(), keys);
  EXPECT_EQ(rowOf("a"), connected);
  EXPECT_EQ(rowOf("b"), other);
  EXPECT_EQ(connected->redraws(), connectedRedraws);
  EXPECT_EQ(other->redraws(), otherRedraws);

  // A change the list shows: the tunnel goes, and the pane is filled anew.
  auto disconnecting = rig.controller.disconnect();
  rig.core.streamItem(bridge::id::ZaviraHandle_events,
                      bridge::ZaviraEvent{bridge::ZaviraEvent::StateChanged{bridge::ZaviraState::disconnected}});
  // (The disconnecting phase may fill it once before the tunnel is gone.)
  EXPECT_TRUE(runUntil([&] { return page->paneFills() > fills && page->itemKeys().front() != kConnectedLabel; }));
}

}  // namespace
}  // namespace vexo::app::tunnels::screens
