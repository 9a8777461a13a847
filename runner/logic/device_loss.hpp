#pragma once
// Graphics-device loss: wait for a hardware adapter to come back, let the UI
// prepare ("prepareRelaunch" on "vexo/display"), then start a fresh instance
// and close. A count carried on the command line limits quick relaunch
// chains. The state machine decides; the main window carries the actions out
// (timers, channel calls, process start) and feeds back what happened.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vexo::runner::logic {

inline constexpr std::uint64_t kDeviceCheckPeriodMs = 5000;
inline constexpr std::uint64_t kHardwareWaitMs = 180000;
inline constexpr std::uint64_t kPrepareAnswerWaitMs = 30000;
inline constexpr std::uint64_t kRelaunchCountResetMs = 600000;
inline constexpr std::int32_t kMaxQuickRelaunches = 3;
inline constexpr std::uint32_t kDeviceCheckTimerId = 0x4E01;
inline constexpr std::uint32_t kAnswerTimerId = 0x4E02;
inline constexpr std::uint32_t kSoftwareAdapterVendorId = 0x1414;

// The arguments of the relaunched process, in order: "--relaunch",
// "--gpu-relaunch=" with count + 1, and "--hidden" when the window is hidden.
std::vector<std::string> RelaunchArguments(std::int32_t relaunchCount, bool windowVisible);
// The same as one text, separated by blanks.
std::string RelaunchArgumentText(std::int32_t relaunchCount, bool windowVisible);
// The command line of the new process: the program path in double quotes, a
// blank and the argument text.
std::string LaunchCommandLine(const std::string& programPath, const std::string& argumentText);

struct DeviceLossAction {
  enum class Kind {
    StartCheckTimer,  // (re)start timer 0x4E01, 5000 ms
    StopCheckTimer,
    StartAnswerTimer,  // timer 0x4E02, 30000 ms
    StopAnswerTimer,
    InvokePrepareRelaunch,  // "prepareRelaunch"; any answer -> OnPrepareRelaunchAnswered
    PostRelaunchGo,         // post the relaunch-go message to the window
    Launch,                 // start the program with `arguments`, then OnLaunchResult
    DestroyWindow,
    InvokeRelaunchFailed,  // "relaunchFailed", no answer awaited
  };
  Kind kind;
  std::vector<std::string> arguments;  // only for Launch
  friend bool operator==(const DeviceLossAction&, const DeviceLossAction&) = default;
};
using DeviceLossActions = std::vector<DeviceLossAction>;

class DeviceLossMonitor {
 public:
  // Milliseconds of a monotonic tick count.
  using Clock = std::function<std::uint64_t()>;

  // `relaunchCount` from "--gpu-relaunch="; `startedOnHardware`: the engine's
  // adapter at start was not the software adapter. The creation time is
  // read from the clock here.
  DeviceLossMonitor(std::int32_t relaunchCount, bool startedOnHardware, Clock clock);

  // The device-removed notice; only the first one counts.
  DeviceLossActions OnDeviceRemoved();
  // A display adapter arrived or was removed.
  DeviceLossActions OnDisplayAdapterChange();
  // The device check timer fired. `hasHardwareAdapter` is asked only when
  // the answer matters.
  DeviceLossActions OnCheckTimer(const std::function<bool()>& hasHardwareAdapter);
  // The answer timer fired.
  DeviceLossActions OnAnswerTimer();
  // The UI answered "prepareRelaunch" (success, error or not implemented).
  DeviceLossActions OnPrepareRelaunchAnswered();
  // The relaunch-go message; relaunches once, whichever of the answer and
  // the timer came first.
  DeviceLossActions OnRelaunchGo(bool windowVisible);
  // Outcome of the Launch action.
  DeviceLossActions OnLaunchResult(bool started);

  std::int32_t relaunchCount() const { return relaunchCount_; }
  bool deviceLost() const { return deviceLost_; }
  bool relaunchPending() const { return relaunchPending_; }
  bool checkTimerRunning() const { return checkTimerRunning_; }
  bool answerTimerRunning() const { return answerTimerRunning_; }

 private:
  std::uint64_t Since(std::uint64_t then) const;

  Clock clock_;
  std::int32_t relaunchCount_;
  bool startedOnHardware_;
  bool deviceLost_ = false;
  std::uint64_t deviceLostAt_ = 0;
  bool relaunchPending_ = false;
  std::uint64_t createdAt_;
  bool checkTimerRunning_ = false;
  bool answerTimerRunning_ = false;
};

}  // namespace vexo::runner::logic
