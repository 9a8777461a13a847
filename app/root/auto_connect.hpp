#pragma once
// The automatic connection at start: the tunnel of a fresh relaunch marker
// decides first (also when it names none: the tunnel was off), then the
// tunnel of an update resume, then the last active tunnel when the user
// asked to connect on launch. The connect is started, not awaited, and
// gives way to a connection that started meanwhile. Only the last active
// tunnel gives way to another VPN: it is then left to the user's Connect
// and the other-VPN notice says why.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/restart_records.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::shell {

// The verdict is not none and the record names a tunnel.
bool updateResumeNamesZavira(const UpdateResumeResult& resume);
// The update-resume tunnel, else the last active one when connect on
// launch is on, else none.
std::optional<std::string> pickStartupZaviraId(bool autoConnectOnLaunch,
                                               const std::optional<std::string>& lastActiveZaviraId,
                                               const UpdateResumeResult& resume);

struct AutoConnectInputs {
  std::optional<GpuRelaunchMarker> marker;  // only a fresh one
  UpdateResumeResult resume;
  bool autoConnectOnLaunch = false;
  std::optional<std::string> lastActiveZaviraId;
};

// The start-up tunnel id of the inputs.
std::optional<std::string> startupZaviraId(const AutoConnectInputs& inputs);

struct AutoConnectServices {
  // The entry to connect for the id (the automatic group's rule), or none.
  std::function<bridge::Future<std::optional<tunnels::ZaviraEntry>>(const std::string& id)> resolve;
  std::function<bool()> controllerIdle;
  // The interfaces of other VPNs known at start (the start-up's probe).
  std::function<bridge::Future<std::vector<std::string>>()> otherVpnAtStart;
  // Another VPN is on: the notice keeps its names and the tunnel left off.
  std::function<void(std::vector<std::string> names, const std::string& zaviraId)> leftForOtherVpn;
  // The controller's connect with the origin flag true.
  std::function<bridge::Future<void>(tunnels::ZaviraEntry)> connect;
  LogSink log = defaultLogSink();
};

struct AutoConnectOutcome {
  std::optional<std::string> zaviraId;
  std::optional<tunnels::ZaviraEntry> entry;
  // The started connect run; none when nothing is connected.
  std::optional<bridge::Future<void>> run;
};

// Picks and resolves the tunnel and starts the run; never fails.
bridge::Future<AutoConnectOutcome> autoConnectAtStart(AutoConnectInputs inputs, AutoConnectServices services);

}  // namespace vexo::app::shell
