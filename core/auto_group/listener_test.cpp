/*
 * Drives the listener with published events and checks its log lines, the stored last good member
 * and what it forwards. The tests publish first and run the io_context afterwards, so events wait
 * in the subscription until run_until lets the task take them. The stores go to a one-thread pool
 * and to the fixture's state directory. The last test leaves the listener aside and checks how a
 * restriction reaches a registered group.
 */
#include "core/auto_group/listener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/auto_group/auto_group_test_support.hpp"
#include "core/auto_group/state_files.hpp"
#include "base/log/log.hpp"
#include "engine/proxy/group/vexo_auto/group_registry.hpp"

namespace vexo::core::auto_group {
namespace {

namespace asio = boost::asio;
using Listener = testing::StateDirTest;

// Runs `io` until `done` holds (bounded, so a fault fails instead of hanging).
void run_until(asio::io_context& io, const std::function<bool()>& done) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    // A run that ends for lack of work leaves the io_context stopped, and without the restart
    // later runs would return at once. The short slices let `done` be checked between them while
    // the pool is still working.
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(done());
}

std::string field(const log::Event& e, std::string_view key) {
  for (const auto& f : e.fields) {
    if (f.key == key) return f.value;
  }
  // A missing field reads as empty text, so it shows up as a failed comparison.
  return {};
}

TEST_F(Listener, LogsKeepsTheLastGoodMemberAndForwards) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::vector<events::GroupEvent> forwarded;
  std::vector<RefreshReason> refreshes;
  log::CaptureSink logs;
  auto task = start_auto_group_listener(io.get_executor(),
                                        {[&](const events::GroupEvent& e) { forwarded.push_back(e); },
                                         [&](RefreshReason r) { refreshes.push_back(r); }, pool.get_executor()});
  using events::AutoSwitchReason;
  // The first switch has no earlier member, which the log shows as from=none, and its "server-"
  // key must not reach the last good file.
  events::publish_group_event("server-1", 1, events::SwitchedEvent{std::nullopt, "PROXY-s", AutoSwitchReason::Connect});
  events::publish_group_event("auto-1", 2, events::SwitchedEvent{"PROXY-x", "PROXY-a", AutoSwitchReason::Slow});
  events::publish_group_event("auto-1", 3, events::SwitchedEvent{"PROXY-a", "PROXY-b", AutoSwitchReason::Marked});
  events::publish_group_event("auto-1", 4, events::PausedEvent{"PROXY-a", 99, events::AutoPauseReason::Freeze});
  events::publish_group_event("auto-1", 5, events::ResumedEvent{"PROXY-a"});
  events::publish_group_event("auto-1", 6, events::NoLiveEvent{});
  // The refresh follows the forwarding without a suspension between them, so six forwarded events
  // also mean six refreshes and finished stores.
  run_until(io, [&] { return forwarded.size() == 6; });
  task.stop();
  io.restart();
  // The stop is only posted, so the io_context has to run once more for the task to end while the
  // vectors it writes to still exist.
  io.run_for(std::chrono::milliseconds(50));

  EXPECT_EQ(forwarded[3].kind,
            (events::GroupEventKind{events::PausedEvent{"PROXY-a", 99, events::AutoPauseReason::Freeze}}));
  EXPECT_EQ(refreshes, std::vector<RefreshReason>(6, RefreshReason::AutoEvent));
  // auto-1 switched to PROXY-a and then to PROXY-b, and the later switch replaces the earlier one.
  EXPECT_EQ(load_last_good("auto-1"), "PROXY-b");
  EXPECT_EQ(load_last_good("server-1"), std::nullopt);
  std::vector<std::string> lines;
  for (const auto& e : logs.events()) {
    // Other parts may log during the test as well; only the listener's own lines are compared.
    if (e.target == "vexo_wg_core::auto_group::listener") lines.push_back(e.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "vexo-auto key=server-1 event=switched from=none to=PROXY-s reason=connect",
                       "vexo-auto key=auto-1 event=switched from=PROXY-x to=PROXY-a reason=slow",
                       "vexo-auto key=auto-1 event=switched from=PROXY-a to=PROXY-b reason=marked",
                       "vexo-auto key=auto-1 event=paused member=PROXY-a until_ms=99 reason=freeze",
                       "vexo-auto key=auto-1 event=resumed member=PROXY-a",
                       "vexo-auto key=auto-1 event=no-live",
                   }));
}

TEST_F(Listener, FallingBehindIsLoggedOnceAndAFailedStoreDoesNotStopIt) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::size_t forwarded = 0;
  log::CaptureSink logs;
  auto task = start_auto_group_listener(io.get_executor(),
                                        {[&](const events::GroupEvent&) { ++forwarded; }, {}, pool.get_executor()});
  // Nothing runs the io_context during this loop, so the subscription overflows by exactly 5. The
  // listener then gets one loss record with the count 5, followed by the newest
  // kGroupEventCapacity events. The refresh link is empty here, which the listener has to accept.
  for (std::size_t i = 0; i < events::kGroupEventCapacity + 5; ++i) {
    events::publish_group_event("auto-2", i,
                                events::SwitchedEvent{std::nullopt, "PROXY-a", events::AutoSwitchReason::Connect});
  }
  run_until(io, [&] { return forwarded == events::kGroupEventCapacity; });
  // Then a store that cannot succeed: logged, and the event still goes on.
  std::filesystem::remove(dir_ / "auto_last_good.json");
  std::filesystem::create_directories(dir_ / "auto_last_good.json");
  events::publish_group_event("auto-2", 0,
                              events::SwitchedEvent{std::nullopt, "PROXY-b", events::AutoSwitchReason::Connect});
  run_until(io, [&] { return forwarded == events::kGroupEventCapacity + 1; });
  task.stop();
  std::vector<std::string> missed;
  std::size_t store_failures = 0;
  for (const auto& e : logs.events()) {
    if (e.message == "vexo-auto: the listener fell behind and missed events") missed.push_back(field(e, "missed"));
    if (e.message == "vexo-auto: could not keep the last good server") ++store_failures;
  }
  // One record for the whole gap, not one for each lost event.
  EXPECT_EQ(missed, std::vector<std::string>{"5"});
  EXPECT_EQ(store_failures, 1u);
}

// A running group receives the restriction under its members' proxy names.
class FakeGroup : public engine::proxy::group::vexo_auto::AutoGroupControl {
 public:
  void set_only_members(std::optional<std::vector<std::string>> only) override { last = std::move(only); }
  bool record_download_check(std::string_view, std::string_view) override { return false; }
  // Starts with a value that no call passes, so a call with none can be told from no call at all.
  std::optional<std::vector<std::string>> last{std::vector<std::string>{"unset"}};
};

TEST(AutoOnlyRunning, NamesGetThePrefixAndNoneLiftsTheRestriction) {
  auto group = std::make_shared<FakeGroup>();
  engine::proxy::group::vexo_auto::register_auto_group("auto-running", group);
  EXPECT_TRUE(set_auto_only("auto-running", std::vector<std::string>{"b", "a"}));
  // The names went in as b, a and arrive with the prefix and in sorted order.
  EXPECT_EQ(group->last, (std::vector<std::string>{"PROXY-a", "PROXY-b"}));
  EXPECT_TRUE(set_auto_only("auto-running", std::nullopt));
  EXPECT_EQ(group->last, std::nullopt);
}

}  // namespace
}  // namespace vexo::core::auto_group
