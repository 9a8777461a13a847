#pragma once
// Start-up steps of the updater: the downloader over "<state folder>/updates"
// (54) and the `UpdateController` with the installer and its callbacks, the
// resume store and the outcome step 40 read (56); the controller starts
// after the first frame.

#include <optional>

#include "app/bridge/future.hpp"
#include "app/root/startup_sequence.hpp"

namespace vexo::app::shell::startup_update {

bridge::Future<void> updateDownloaderStep(StartupContext& c);
bridge::Future<void> updateControllerStep(StartupContext& c);

}  // namespace vexo::app::shell::startup_update
