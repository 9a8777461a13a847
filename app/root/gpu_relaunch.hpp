#pragma once
// The UI's side of "vexo/display": when the desktop program lost the
// graphics device it asks the UI to note what runs ("gpu_relaunch.json"),
// take the tunnel and the corporate connections down and answer; the new
// process brings them back from the note. When the new process does not
// start, the UI deletes the note and restores what it took down.
//
// Every step is limited (10 s) and cannot stop the others: the desktop
// program always gets its answer.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/restart_records.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "uikit/method_channel.hpp"

namespace vexo::app::shell {

inline constexpr const char* kDisplayChannel = "vexo/display";
inline constexpr std::chrono::seconds kGpuRelaunchStepLimit{10};

// A step that did not end within its limit.
class TimeoutException : public std::runtime_error {
 public:
  TimeoutException() : std::runtime_error("the step did not end in time") {}
};

// What the coordinator does; each may be empty (then it does nothing).
struct GpuRelaunchHooks {
  // The entry id of the tunnel while connecting or connected.
  std::function<std::optional<std::string>()> activeZaviraId;
  std::function<std::vector<std::string>()> corporateOnIds;
  // The disconnect that keeps the last active tunnel id.
  std::function<bridge::Future<void>()> disconnectZavira;
  std::function<bridge::Future<void>()> switchAllCorporateOff;
  std::function<bridge::Future<void>(const GpuRelaunchMarker&)> restore;
  // The marker's path; may fail (no state folder).
  std::function<std::filesystem::path()> markerFile;
};

class GpuRelaunchCoordinator {
 public:
  GpuRelaunchCoordinator(GpuRelaunchHooks hooks, std::shared_ptr<common::Clock> clock,
                         tunnels::TimerFactory timers = {}, LogSink log = defaultLogSink(),
                         std::chrono::milliseconds stepLimit = kGpuRelaunchStepLimit);
  // Removes the handler it installed.
  ~GpuRelaunchCoordinator();
  GpuRelaunchCoordinator(const GpuRelaunchCoordinator&) = delete;
  GpuRelaunchCoordinator& operator=(const GpuRelaunchCoordinator&) = delete;

  // Sets the handler of "vexo/display" on the module's messenger (once; a
  // second call does nothing). The messenger must outlive the coordinator.
  void install(uikit::BinaryMessenger& messenger);
  bool installed() const { return channel_ != nullptr; }

  // The handler: "prepareRelaunch" and "relaunchFailed" are answered with an
  // empty success once their steps ran; anything else as not implemented.
  void handle(const uikit::MethodCall& call, uikit::MethodResult result);

  bridge::Future<void> prepareRelaunch();
  bridge::Future<void> relaunchFailed();

  const std::optional<GpuRelaunchMarker>& pending() const { return pending_; }

 private:
  bridge::Future<void> runStep(std::string name, std::function<bridge::Future<void>()> step);

  GpuRelaunchHooks hooks_;
  std::shared_ptr<common::Clock> clock_;
  tunnels::TimerFactory timers_;
  LogSink log_;
  std::chrono::milliseconds stepLimit_;
  std::optional<GpuRelaunchMarker> pending_;
  std::unique_ptr<uikit::MethodChannel> channel_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexo::app::shell
