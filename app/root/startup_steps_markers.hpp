#pragma once
// Start-up steps of the restart notes: the update folder (39), the update
// resume (40), the relaunch marker (41), the automatic connection (42) and
// the handler of "vexo/display" (55).
//
// The tunnel models come from the start-up's provider scope
// (ActiveZaviraController, ZaviraListModel, AutoGroupModel,
// CorporateController); a step whose model is not there yet leaves that part
// out, the way a callback whose target does not exist does nothing.

#include <string>

#include "app/bridge/future.hpp"
#include "app/diagnostics/startup/hand_over.hpp"
#include "app/root/gpu_relaunch.hpp"
#include "app/root/startup_sequence.hpp"

namespace vexo::app::shell::startup_markers {

// The build id the updater writes as "from_build" and a manifest names:
// the version record's build label (the project's version without one).
std::string runningBuildId();

bridge::Future<void> findUpdateFolderStep(StartupContext& c);
bridge::Future<void> updateResumeStep(StartupContext& c);
bridge::Future<void> gpuRelaunchMarkerStep(StartupContext& c);
bridge::Future<void> autoConnectStep(StartupContext& c);
bridge::Future<void> gpuRelaunchCoordinatorStep(StartupContext& c);

// The coordinator's operations over the context's models (each looks its
// model up when called).
GpuRelaunchHooks gpuRelaunchHooks(StartupContext& c);

// The way a relaunch and an update bring a tunnel and the corporate
// connections back (what they carry over: startup_callbacks.hpp).
diagnostics::BringBackServices bringBackServices(StartupContext& c);

}  // namespace vexo::app::shell::startup_markers
