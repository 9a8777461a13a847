#pragma once
// What the desktop program asks of the operating system, behind small
// interfaces so the window and the start-up can run against fakes in tests.
// The implementations below call the platform layer (platform/process.hpp,
// platform/single_instance.hpp, platform/user_folders.hpp); only the Qt parts
// (timers, the hand-over listener) are the runner's own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/logic/link_handover.hpp"

namespace vexo::runner {

// The full path of the program's own file; empty when unknown.
class ProgramLocator {
 public:
  virtual ~ProgramLocator() = default;
  virtual std::filesystem::path ProgramPath() const = 0;
};

// Starts a detached process; true when it started.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual bool Launch(const std::filesystem::path& program, const std::vector<std::string>& arguments) = 0;
};

// Graphics-device notices. Linux has no device-removed signal, so the Linux
// implementation never reports one; tests drive a fake.
class DeviceEvents {
 public:
  virtual ~DeviceEvents() = default;
  // Installs the callbacks (called on the UI thread); false: no watcher.
  virtual bool Watch(std::function<void()> on_device_removed, std::function<void()> on_adapter_change) = 0;
  virtual bool StartedOnHardware() const = 0;
  virtual bool HasHardwareAdapter() const = 0;
};

// One-shot timers by id, restarted when started again.
class TimerService {
 public:
  virtual ~TimerService() = default;
  virtual void Start(std::uint32_t id, std::uint64_t ms, std::function<void()> fire) = 0;
  virtual void Stop(std::uint32_t id) = 0;
};

// Receives from later starts: a link (already validated) or a request to
// bring the window forward.
struct HandOverSink {
  std::function<void(const logic::ForwardedLink&)> on_link;
  std::function<void()> on_show;
};

// One running instance per user and program path.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
  // True when another instance already runs: the caller ends with code 0.
  // With showExisting that instance is asked to come forward and receives
  // the deep link (when it is not empty).
  virtual bool EnsureSingleInstance(bool showExisting, bool waitForPrevious, const std::string& deep_link) = 0;
  // After the window exists: start taking hand-overs from later starts.
  virtual void Listen(HandOverSink sink) = 0;
  // Once the program is quitting: no more hand-overs, so that a start
  // meanwhile waits for the lock and runs instead of showing a window that
  // is going away (the lock itself is held until the process ends).
  virtual void StopListening() = 0;
};

// Requests from outside to end the program (SIGTERM, SIGINT): each runs
// `on_request` on the UI thread, where the program closes as the tray's quit
// does, its connections going down first. A second such signal ends the
// process at once, for a close that does not finish.
class TerminationRequests {
 public:
  virtual ~TerminationRequests() = default;
  // False: the signals keep their default action.
  virtual bool Watch(std::function<void()> on_request) = 0;
};

// The implementations of the Linux build.
std::unique_ptr<ProgramLocator> MakeLinuxProgramLocator();
std::unique_ptr<ProcessLauncher> MakeLinuxProcessLauncher();
std::unique_ptr<DeviceEvents> MakeLinuxDeviceEvents();
std::unique_ptr<TimerService> MakeQtTimerService();
// Call once the Qt application exists.
std::unique_ptr<TerminationRequests> MakeLinuxTerminationRequests();
// The guard of `program_path` for this user; a guard that never finds
// another instance when the path is empty or its folder is unsafe.
std::unique_ptr<InstanceGuard> MakeLinuxInstanceGuard(const std::filesystem::path& program_path);

}  // namespace vexo::runner
