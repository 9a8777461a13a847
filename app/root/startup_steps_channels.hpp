#pragma once
// Start-up of the desktop channels and the link-scheme switch: step 24
// (LinkSchemeModel) and, once the root application exists, the tray status
// item and the deep-link hand-over.

#include "app/bridge/future.hpp"

namespace vexo::app::shell {

struct StartupContext;

namespace startup_channels {
// Step 24: the model over "link_scheme.json", provided to the screens; its
// load (which applies the stored choice) is started, not awaited.
bridge::Future<void> linkSchemeStep(StartupContext& c);
}  // namespace startup_channels

// When the root application starts: links wait for its first real route,
// and the tray follows the models. Without a messenger only the routing of
// links queued in the process starts.
void startDesktopChannels(StartupContext& c);

}  // namespace vexo::app::shell
