#include "runner/logic/device_loss.hpp"

#include <fmt/format.h>

#include <utility>

namespace vexo::runner::logic {
namespace {

using Kind = DeviceLossAction::Kind;
DeviceLossAction Act(Kind k) { return DeviceLossAction{k, {}}; }

}  // namespace

std::vector<std::string> RelaunchArguments(std::int32_t relaunchCount, bool windowVisible) {
  // Widened so that the largest count cannot overflow.
  const std::int64_t next = std::int64_t{relaunchCount} + 1;
  std::vector<std::string> args{"--relaunch", fmt::format("--gpu-relaunch={}", next)};
  if (!windowVisible) args.emplace_back("--hidden");
  return args;
}

std::string RelaunchArgumentText(std::int32_t relaunchCount, bool windowVisible) {
  std::string text;
  for (const auto& a : RelaunchArguments(relaunchCount, windowVisible)) {
    if (!text.empty()) text.push_back(' ');
    text += a;
  }
  return text;
}

std::string LaunchCommandLine(const std::string& programPath, const std::string& argumentText) {
  return fmt::format("\"{}\" {}", programPath, argumentText);
}

DeviceLossMonitor::DeviceLossMonitor(std::int32_t relaunchCount, bool startedOnHardware, Clock clock)
    : clock_(std::move(clock)), relaunchCount_(relaunchCount), startedOnHardware_(startedOnHardware) {
  createdAt_ = clock_();
}

std::uint64_t DeviceLossMonitor::Since(std::uint64_t then) const {
  const std::uint64_t now = clock_();
  return now >= then ? now - then : 0;
}

DeviceLossActions DeviceLossMonitor::OnDeviceRemoved() {
  if (deviceLost_) return {};
  deviceLost_ = true;
  deviceLostAt_ = clock_();
  checkTimerRunning_ = true;
  return {Act(Kind::StartCheckTimer)};
}

DeviceLossActions DeviceLossMonitor::OnDisplayAdapterChange() {
  if (!deviceLost_ || relaunchPending_) return {};
  checkTimerRunning_ = true;
  return {Act(Kind::StartCheckTimer)};
}

DeviceLossActions DeviceLossMonitor::OnCheckTimer(const std::function<bool()>& hasHardwareAdapter) {
  DeviceLossActions out{Act(Kind::StopCheckTimer)};
  checkTimerRunning_ = false;
  if (relaunchPending_) return out;
  if (startedOnHardware_ && Since(deviceLostAt_) < kHardwareWaitMs && !hasHardwareAdapter()) {
    checkTimerRunning_ = true;
    out.push_back(Act(Kind::StartCheckTimer));
    return out;
  }
  if (Since(createdAt_) >= kRelaunchCountResetMs) {
    relaunchCount_ = 0;
  } else if (relaunchCount_ >= kMaxQuickRelaunches) {
    return out;  // give up until an adapter change restarts the check
  }
  relaunchPending_ = true;
  answerTimerRunning_ = true;
  out.push_back(Act(Kind::StartAnswerTimer));
  out.push_back(Act(Kind::InvokePrepareRelaunch));
  return out;
}

DeviceLossActions DeviceLossMonitor::OnAnswerTimer() { return {Act(Kind::PostRelaunchGo)}; }

DeviceLossActions DeviceLossMonitor::OnPrepareRelaunchAnswered() { return {Act(Kind::PostRelaunchGo)}; }

DeviceLossActions DeviceLossMonitor::OnRelaunchGo(bool windowVisible) {
  if (!relaunchPending_ || !answerTimerRunning_) return {};
  answerTimerRunning_ = false;
  return {Act(Kind::StopAnswerTimer), DeviceLossAction{Kind::Launch, RelaunchArguments(relaunchCount_, windowVisible)}};
}

DeviceLossActions DeviceLossMonitor::OnLaunchResult(bool started) {
  if (started) return {Act(Kind::DestroyWindow)};
  return {Act(Kind::InvokeRelaunchFailed)};
}

}  // namespace vexo::runner::logic
