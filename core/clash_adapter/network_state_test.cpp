/*
 * Checks the network state machine with scripted steps and the real reporter with a fake
 * neighbour. The scripts are lists of Step values that play() runs against a fresh NetworkState,
 * comparing the returned action, the reports, the timer resets and the status after each step.
 * Time is passed in as offsets, so minutes of quiet cost no waiting. The last test goes through
 * process-wide state: the neighbours, the engine's epoch and the change signal.
 */
#include "core/clash_adapter/network_state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/auto_group/reprobe.hpp"
#include "core/clash_adapter/neighbours.hpp"
#include "base/log/log.hpp"
#include "engine/stream/network_change.hpp"

namespace vexo::core::clash_adapter {
namespace {

using namespace std::chrono_literals;
using Reports = std::vector<std::pair<std::uint64_t, bool>>;
using Kind = NetworkStatus::Kind;

// One call on the state machine and what it must do.
struct Step {
  // Chooses which of the fields below are input; reach() and route() fill the others with neutral
  // values.
  enum class Call : std::uint8_t { Reach, Route } call = Call::Reach;
  bool zavira = false;           // Reach
  std::optional<bool> internet;  // Reach
  std::uint64_t identity = 0;    // Route
  std::chrono::seconds at{0};
  ReachAction action = ReachAction::Nothing;
  Reports reports;
  Kind status = Kind::Unknown;
};

Step reach(std::chrono::seconds at, bool zavira, std::optional<bool> internet, ReachAction action, Reports reports,
           Kind status) {
  return {Step::Call::Reach, zavira, internet, 0, at, action, std::move(reports), status};
}
Step route(std::chrono::seconds at, std::uint64_t identity, Kind status) {
  // A route step expects exactly one report, its own identity without a restart, because play()
  // passes restart as false.
  return {Step::Call::Route, false, std::nullopt, identity, at, ReachAction::Nothing, {{identity, false}}, status};
}

void play(const std::vector<Step>& steps) {
  Reports made;
  int resets = 0;
  NetworkState state([&](std::uint64_t id, bool restart) { made.emplace_back(id, restart); }, [&] { ++resets; });
  const NetworkState::Clock::time_point start{};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // Emptied before each step, so a step's expected reports are its own and not a running total.
    made.clear();
    if (step.call == Step::Call::Route) {
      state.network_changed(step.identity, false);
    } else {
      const int before = resets;
      EXPECT_EQ(state.note_reach_check(step.zavira, step.internet, start + step.at), step.action) << "step " << i;
      // The reset count follows the tunnel's answer alone, whatever action the check ends in.
      EXPECT_EQ(resets - before, step.zavira ? 1 : 0) << "step " << i;
    }
    EXPECT_EQ(made, step.reports) << "step " << i;
    EXPECT_EQ(state.status().kind, step.status) << "step " << i;
  }
}

// In the second script the Back at 303 s comes 2 s after the Afresh at 301 s, since Back does not
// wait for the quiet time. At 900 s the quiet time is long over, but the route watch's loss at 304
// s still holds, so nothing is reported. At 904 s the tunnel answers and there is no Back, because
// the route at 903 s had already cleared the down.
TEST(NetworkState, ReachChecksTurnIntoDownBackAndAfresh) {
  using enum ReachAction;
  // Nothing before any network; down once; back with the route watch's
  // last identity.
  play({reach(0s, false, false, Nothing, {}, Kind::Unknown), route(1s, 42, Kind::Up),
        reach(2s, false, false, Down, {{0, true}}, Kind::Down), reach(3s, false, false, Nothing, {}, Kind::Down),
        reach(4s, false, std::nullopt, Nothing, {}, Kind::Down),
        reach(5s, true, std::nullopt, Back, {{42, true}}, Kind::Up),
        reach(6s, true, std::nullopt, Nothing, {}, Kind::Up)});
  // Servers to blame: afresh, but not again within 300 s of a back or
  // afresh report, and never while the network is down.
  play({route(0s, 42, Kind::Up), reach(1s, false, true, Afresh, {{0, true}, {42, true}}, Kind::Up),
        reach(300s, false, true, Nothing, {}, Kind::Up),
        reach(301s, false, true, Afresh, {{0, true}, {42, true}}, Kind::Up),
        reach(302s, false, false, Down, {{0, true}}, Kind::Down),
        reach(303s, false, true, Back, {{42, true}}, Kind::Up), route(304s, 0, Kind::Down),
        reach(900s, false, true, Nothing, {}, Kind::Down), route(901s, 43, Kind::Up),
        reach(902s, false, false, Down, {{0, true}}, Kind::Down),
        route(903s, 44, Kind::Up),  // the route watch clears the reach's down
        reach(904s, true, std::nullopt, Nothing, {}, Kind::Up)});
}

TEST(NetworkState, RestartTypeRouteChangesResetTheRecoveryTimersFirst) {
  std::vector<std::string> order;
  // Both callbacks write to one list, so their order across calls can be compared.
  NetworkState state([&](std::uint64_t, bool) { order.push_back("report"); }, [&] { order.push_back("reset"); });
  state.network_changed(5, false);
  // The restart contributes the reset and the second report; the call before it contributes the
  // first report alone.
  state.network_changed(6, true);
  EXPECT_EQ(order, (std::vector<std::string>{"report", "reset", "report"}));
}

// Stands in for the corporate connections: it records the commands it gets and can be told to have
// no connections or to refuse. A refused command is recorded as well.
class Corporate final : public Neighbours {
 public:
  bool corporate_connections_exist() override { return exists; }
  std::expected<void, std::string> notify_corporate(std::string_view command) override {
    commands.emplace_back(command);
    if (fail) return std::unexpected(std::string("pipe closed"));
    return {};
  }
  bool exists = false;
  bool fail = false;
  std::vector<std::string> commands;
};

TEST(NetworkChangeReport, ReachesTheEngineTheNotifierAndTheCorporateConnections) {
  auto corporate = std::make_shared<Corporate>();
  set_neighbours(corporate);
  log::set_max_level(log::Level::Trace);
  report_network_change(77, false);
  // Read after the first report, so the comparison further down measures the second report alone.
  const std::uint64_t epoch = engine::stream::network_epoch();
  EXPECT_NE(auto_group::network_change_signal().current(), 77u);  // not a restart
  EXPECT_TRUE(corporate->commands.empty());

  corporate->exists = true;
  corporate->fail = true;
  // Capturing starts here, so the log checks below cannot be met by the first report.
  log::CaptureSink logs;
  report_network_change(78, true);
  EXPECT_EQ(auto_group::network_change_signal().current(), 78u);
  EXPECT_GT(engine::stream::network_epoch(), epoch);  // pooled connections retire on it
  EXPECT_EQ(corporate->commands, std::vector<std::string>{"corp-net-change"});
  EXPECT_TRUE(logs.contains("network change reported to the core"));
  EXPECT_TRUE(logs.contains("corporate connections: network change not applied"));
  // The neighbours are shared by the whole process, so the fake must not stay behind for later
  // tests.
  set_neighbours(nullptr);
}

}  // namespace
}  // namespace vexo::core::clash_adapter
