#include "runner/logic/device_loss.hpp"

#include <gtest/gtest.h>

namespace vexo::runner::logic {
namespace {

using Kind = DeviceLossAction::Kind;

std::vector<Kind> Kinds(const DeviceLossActions& a) {
  std::vector<Kind> k;
  for (const auto& x : a) k.push_back(x.kind);
  return k;
}

struct FakeClock {
  std::uint64_t now = 1'000'000;
  DeviceLossMonitor::Clock fn() {
    return [this] { return now; };
  }
};

const auto kNoHardware = [] { return false; };
const auto kHardware = [] { return true; };

TEST(RelaunchArguments, Forms) {
  EXPECT_EQ(RelaunchArgumentText(0, true), "--relaunch --gpu-relaunch=1");
  EXPECT_EQ(RelaunchArgumentText(2, false), "--relaunch --gpu-relaunch=3 --hidden");
  EXPECT_EQ(RelaunchArgumentText(-5, true), "--relaunch --gpu-relaunch=-4");
  EXPECT_EQ(RelaunchArgumentText(2147483647, true), "--relaunch --gpu-relaunch=2147483648");
  EXPECT_EQ(RelaunchArguments(0, false), (std::vector<std::string>{"--relaunch", "--gpu-relaunch=1", "--hidden"}));
  EXPECT_EQ(LaunchCommandLine("/opt/vexo/vexo_wg_client", "--relaunch --gpu-relaunch=1"),
            "\"/opt/vexo/vexo_wg_client\" --relaunch --gpu-relaunch=1");
}

TEST(DeviceLoss, SoftwareStartRelaunchesAtFirstCheck) {
  FakeClock clock;
  DeviceLossMonitor m(0, false, clock.fn());
  EXPECT_EQ(Kinds(m.OnDeviceRemoved()), std::vector<Kind>{Kind::StartCheckTimer});
  EXPECT_TRUE(m.OnDeviceRemoved().empty());  // a second notice changes nothing
  clock.now += 5000;
  bool asked = false;
  EXPECT_EQ(Kinds(m.OnCheckTimer([&] {
              asked = true;
              return false;
            })),
            (std::vector<Kind>{Kind::StopCheckTimer, Kind::StartAnswerTimer, Kind::InvokePrepareRelaunch}));
  EXPECT_FALSE(asked);  // a software start does not wait for hardware
  EXPECT_TRUE(m.relaunchPending());
  // The UI answers after 2 s: relaunch at once; the timer cannot launch again.
  clock.now += 2000;
  EXPECT_EQ(Kinds(m.OnPrepareRelaunchAnswered()), std::vector<Kind>{Kind::PostRelaunchGo});
  const auto go = m.OnRelaunchGo(true);
  ASSERT_EQ(Kinds(go), (std::vector<Kind>{Kind::StopAnswerTimer, Kind::Launch}));
  EXPECT_EQ(go[1].arguments, (std::vector<std::string>{"--relaunch", "--gpu-relaunch=1"}));
  EXPECT_EQ(Kinds(m.OnLaunchResult(true)), std::vector<Kind>{Kind::DestroyWindow});
  EXPECT_EQ(Kinds(m.OnAnswerTimer()), std::vector<Kind>{Kind::PostRelaunchGo});
  EXPECT_TRUE(m.OnRelaunchGo(true).empty());
  // Further checks and adapter changes do nothing once a relaunch is pending.
  EXPECT_TRUE(m.OnDisplayAdapterChange().empty());
  EXPECT_EQ(Kinds(m.OnCheckTimer(kHardware)), std::vector<Kind>{Kind::StopCheckTimer});
}

TEST(DeviceLoss, HardwareStartWaitsForHardwareAtMost180s) {
  FakeClock clock;
  DeviceLossMonitor m(0, true, clock.fn());
  m.OnDeviceRemoved();
  const std::vector<Kind> again{Kind::StopCheckTimer, Kind::StartCheckTimer};
  const std::vector<Kind> go{Kind::StopCheckTimer, Kind::StartAnswerTimer, Kind::InvokePrepareRelaunch};
  for (int i = 1; i * 5000 < 180000; ++i) {
    clock.now += 5000;
    ASSERT_EQ(Kinds(m.OnCheckTimer(kNoHardware)), again) << i;
  }
  clock.now += 5000;  // 180 s after the notice
  EXPECT_EQ(Kinds(m.OnCheckTimer(kNoHardware)), go);

  FakeClock c2;
  DeviceLossMonitor back(0, true, c2.fn());
  back.OnDeviceRemoved();
  c2.now += 5000;
  EXPECT_EQ(Kinds(back.OnCheckTimer(kNoHardware)), again);
  c2.now += 5000;
  EXPECT_EQ(Kinds(back.OnCheckTimer(kHardware)), go);  // hardware came back
}

TEST(DeviceLoss, AnswerTimeoutAndHiddenWindow) {
  FakeClock clock;
  DeviceLossMonitor m(1, false, clock.fn());
  m.OnDeviceRemoved();
  clock.now += 5000;
  m.OnCheckTimer(kHardware);
  clock.now += 30000;
  EXPECT_EQ(Kinds(m.OnAnswerTimer()), std::vector<Kind>{Kind::PostRelaunchGo});
  const auto go = m.OnRelaunchGo(false);
  ASSERT_EQ(go.size(), 2u);
  EXPECT_EQ(go[1].arguments, (std::vector<std::string>{"--relaunch", "--gpu-relaunch=2", "--hidden"}));
  // The late answer finds the timer gone.
  m.OnPrepareRelaunchAnswered();
  EXPECT_TRUE(m.OnRelaunchGo(false).empty());
}

TEST(DeviceLoss, FailedLaunchReportsOnceAndStops) {
  FakeClock clock;
  DeviceLossMonitor m(0, false, clock.fn());
  m.OnDeviceRemoved();
  m.OnCheckTimer(kHardware);
  m.OnPrepareRelaunchAnswered();
  ASSERT_EQ(m.OnRelaunchGo(true).size(), 2u);
  EXPECT_EQ(Kinds(m.OnLaunchResult(false)), std::vector<Kind>{Kind::InvokeRelaunchFailed});
  EXPECT_TRUE(m.relaunchPending());
  EXPECT_TRUE(m.OnRelaunchGo(true).empty());
  EXPECT_TRUE(m.OnDisplayAdapterChange().empty());
}

TEST(DeviceLoss, QuickChainsStopAtThreeUntilTenMinutes) {
  FakeClock clock;
  DeviceLossMonitor m(3, false, clock.fn());
  EXPECT_TRUE(m.OnDisplayAdapterChange().empty());  // nothing lost yet
  m.OnDeviceRemoved();
  clock.now += 5000;
  EXPECT_EQ(Kinds(m.OnCheckTimer(kHardware)), std::vector<Kind>{Kind::StopCheckTimer});  // given up
  EXPECT_FALSE(m.relaunchPending());
  EXPECT_FALSE(m.checkTimerRunning());
  clock.now += 60000;
  EXPECT_EQ(Kinds(m.OnDisplayAdapterChange()), std::vector<Kind>{Kind::StartCheckTimer});
  clock.now += 5000;
  EXPECT_EQ(Kinds(m.OnCheckTimer(kHardware)), std::vector<Kind>{Kind::StopCheckTimer});
  // 600 s after the window was made, the count starts over.
  clock.now = 1'000'000 + 600000;
  m.OnDisplayAdapterChange();
  EXPECT_EQ(Kinds(m.OnCheckTimer(kHardware)),
            (std::vector<Kind>{Kind::StopCheckTimer, Kind::StartAnswerTimer, Kind::InvokePrepareRelaunch}));
  EXPECT_EQ(m.relaunchCount(), 0);
  m.OnAnswerTimer();
  EXPECT_EQ(m.OnRelaunchGo(true)[1].arguments, (std::vector<std::string>{"--relaunch", "--gpu-relaunch=1"}));

  // Counts 0, 1 and 2 each relaunch at once, carrying 1, 2 and 3.
  for (std::int32_t count : {0, 1, 2}) {
    FakeClock c;
    DeviceLossMonitor chain(count, false, c.fn());
    chain.OnDeviceRemoved();
    c.now += 5000;
    ASSERT_EQ(chain.OnCheckTimer(kHardware).size(), 3u) << count;
    chain.OnPrepareRelaunchAnswered();
    EXPECT_EQ(chain.OnRelaunchGo(true)[1].arguments[1], "--gpu-relaunch=" + std::to_string(count + 1));
  }
}

}  // namespace
}  // namespace vexo::runner::logic
