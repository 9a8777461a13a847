/*
 * Picks the zavira to connect at start, resolves its id to an entry and connects it in a separate
 * run. autoConnectAtStart chooses and resolves, then hands the run back in the outcome without
 * awaiting it, while autoConnectRun checks along the way whether to give way. A callback missing
 * from the services just skips its step, except log, which must be set.
 */
#include "app/root/auto_connect.hpp"

#include <memory>
#include <utility>

namespace vexo::app::shell {

using bridge::Future;

namespace auto_connect_detail {

// The run: gives way to a connect that started meanwhile (the user, the
// tray), and, when only the last active tunnel asked for it, waits for the
// other-VPN probe and gives way to another VPN.
Future<void> autoConnectRun(tunnels::ZaviraEntry entry, bool fromLastActive,
                            std::shared_ptr<const AutoConnectServices> services) {
  if (services->controllerIdle && !services->controllerIdle()) {
    services->log("auto-connect: the keyring answered late and a connection was started meanwhile; skipping");
    co_return;
  }
  if (fromLastActive && services->otherVpnAtStart) {
    std::vector<std::string> otherVpns;
    std::exception_ptr failure;
    try {
      auto probing = services->otherVpnAtStart();
      otherVpns = co_await probing;
    } catch (...) {
      failure = std::current_exception();
    }
    // A failed probe never blocks the connect; only another VPN or a
    // connect meanwhile does.
    if (failure) services->log("auto-connect: the other-VPN check failed (" + errorTypeName(failure) + ")");
    // After a failed probe the list is still empty, so the run goes on to connect.
    if (!otherVpns.empty()) {
      services->log("auto-connect: another VPN is on; left to Connect");
      if (services->leftForOtherVpn) services->leftForOtherVpn(std::move(otherVpns), tunnels::entryId(entry));
      co_return;
    }
    // Asked again because the probe suspended this run, and a connection may have started in the
    // meantime.
    if (services->controllerIdle && !services->controllerIdle()) co_return;
  }
  if (!services->connect) co_return;
  std::exception_ptr failure;
  try {
    auto connecting = services->connect(std::move(entry));
    co_await connecting;
  } catch (...) {
    failure = std::current_exception();
  }
  // The controller reports its own failures; this only keeps the run quiet.
  (void)failure;
}

}  // namespace auto_connect_detail

// An empty id counts as none. The picker and fromLastActive share this test, so they agree on
// whether the resume decided.
bool updateResumeNamesZavira(const UpdateResumeResult& resume) {
  return resume.verdict != UpdateResumeVerdict::none && resume.record && resume.record->zaviraId &&
         !resume.record->zaviraId->empty();
}

std::optional<std::string> pickStartupZaviraId(bool autoConnectOnLaunch,
                                               const std::optional<std::string>& lastActiveZaviraId,
                                               const UpdateResumeResult& resume) {
  // With last active "a" and a resume naming "b", the result is "b" even when auto-connect is off.
  // Without the resume it is "a" if the setting is on, otherwise nothing.
  if (updateResumeNamesZavira(resume)) return resume.record->zaviraId;
  if (autoConnectOnLaunch && lastActiveZaviraId && !lastActiveZaviraId->empty()) return lastActiveZaviraId;
  return std::nullopt;
}

std::optional<std::string> startupZaviraId(const AutoConnectInputs& inputs) {
  // A marker outranks both the resume and the setting.
  if (inputs.marker) return inputs.marker->zaviraId;
  return pickStartupZaviraId(inputs.autoConnectOnLaunch, inputs.lastActiveZaviraId, inputs.resume);
}

Future<AutoConnectOutcome> autoConnectAtStart(AutoConnectInputs inputs, AutoConnectServices services) {
  AutoConnectOutcome outcome;
  outcome.zaviraId = startupZaviraId(inputs);
  if (!outcome.zaviraId || !services.resolve) co_return outcome;
  std::optional<tunnels::ZaviraEntry> entry;
  std::exception_ptr failure;
  try {
    auto resolving = services.resolve(*outcome.zaviraId);
    entry = co_await resolving;
  } catch (...) {
    failure = std::current_exception();
  }
  // A lookup that throws and one that finds nothing end alike: the outcome keeps the id but is
  // given no entry or run.
  if (failure || !entry) {
    services.log("auto-connect: lastActiveZaviraId=\"" + *outcome.zaviraId + "\" not in list — skipping");
    co_return outcome;
  }
  outcome.entry = entry;
  // False for a marker or a resume, which makes the run skip the other-VPN probe.
  const bool fromLastActive = !inputs.marker && !updateResumeNamesZavira(inputs.resume);
  // Shared ownership keeps the callbacks alive for the run after this coroutine has returned.
  // services is moved from here on.
  auto shared = std::make_shared<const AutoConnectServices>(std::move(services));
  outcome.run = auto_connect_detail::autoConnectRun(*entry, fromLastActive, shared);
  co_return outcome;
}

}  // namespace vexo::app::shell
