/*
 * Decides which saved entry a tunnel id should connect to, and starts the synchronisation of
 * automatic entries with the matching on/off choice. resolveConnectTarget asks the core for the
 * last good server where one is needed and leaves the decision to resolveConnectTargetNow, so the
 * waiting and the immediate variant follow one rule. Both coroutines turn a failed call into a log
 * line instead of passing it on.
 */
#include "app/tunnels/auto/auto_selection.hpp"

#include <array>
#include <utility>

#include "app/shell/app_state_model.hpp"
#include "app/tunnels/auto/auto_entries.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"

namespace vexo::app::tunnels {

namespace auto_selection_detail {

constexpr std::array<std::string_view, 4> kSupportedPlatforms{"windows", "linux", "macos", "android"};

#if defined(_WIN32)
constexpr std::string_view kThisPlatform = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kThisPlatform = "macos";
#elif defined(__ANDROID__)
// Has to be tested before __linux__, because Android toolchains define that macro too.
constexpr std::string_view kThisPlatform = "android";
#elif defined(__linux__)
constexpr std::string_view kThisPlatform = "linux";
#else
// Absent from kSupportedPlatforms, so such a build counts as unsupported.
constexpr std::string_view kThisPlatform = "other";
#endif

// With automatic choice off an automatic id must become a concrete server.
bool needsConcreteServer(const ZaviraEntries& entries, const std::optional<std::string>& zaviraId, bool autoSelectOn) {
  return !autoSelectOn && zaviraId && subscriptionOfAutoId(entries, *zaviraId).has_value();
}

}  // namespace auto_selection_detail

bool isSupportedPlatform(std::string_view platformName) {
  for (const std::string_view name : auto_selection_detail::kSupportedPlatforms) {
    // An exact, case-sensitive match: "Linux" is not "linux".
    if (name == platformName) return true;
  }
  return false;
}

bool isSupportedPlatform() { return isSupportedPlatform(auto_selection_detail::kThisPlatform); }

std::optional<ZaviraEntry> resolveConnectTargetNow(const ZaviraEntries& entries,
                                                   const std::optional<std::string>& zaviraId, bool autoSelectOn,
                                                   const CurrentMemberLookup& currentMemberLookup,
                                                   const std::optional<std::string>& cachedLastGood) {
  if (!zaviraId) return std::nullopt;
  if (!auto_selection_detail::needsConcreteServer(entries, zaviraId, autoSelectOn))
    return resolveEntry(entries, zaviraId);
  // Calling an empty std::function throws, so a missing lookup is treated as no current member.
  const auto current = currentMemberLookup ? currentMemberLookup(*zaviraId) : std::nullopt;
  return pickConcreteServer(entries, *zaviraId, current, cachedLastGood);
}

// The entries, id and lookup are taken by value because the coroutine uses them after waiting,
// when the caller's own may be gone; `core` is a reference and must outlive the call.
bridge::Future<std::optional<ZaviraEntry>> resolveConnectTarget(const bridge::CoreApi& core, ZaviraEntries entries,
                                                                std::optional<std::string> zaviraId, bool autoSelectOn,
                                                                CurrentMemberLookup currentMemberLookup,
                                                                shell::LogSink log) {
  // Without a need for a concrete server the core is not asked, so this path has no wait and no
  // call that could be logged as failed.
  if (!auto_selection_detail::needsConcreteServer(entries, zaviraId, autoSelectOn))
    co_return resolveConnectTargetNow(entries, zaviraId, autoSelectOn, currentMemberLookup, std::nullopt);
  std::optional<std::string> lastGood;
  std::exception_ptr failure;
  try {
    auto asking = core.autoLastGood(*zaviraId);
    const std::optional<std::string> name = co_await asking;
    // A name without the group prefix names no server of ours.
    if (name) lastGood = proxyGroupSuffix(*name);
  } catch (...) {
    // lastGood stays empty here, so the choice goes on with the current member or the group's
    // fallbacks.
    failure = std::current_exception();
  }
  if (failure && log)
    log("«Авто» fallback: the last good server of " + *zaviraId + " could not be read: " + shell::errorText(failure));
  // The current member is looked up only now, after the wait, so it reflects the state at this
  // moment and still goes before the core's answer.
  co_return resolveConnectTargetNow(entries, zaviraId, autoSelectOn, currentMemberLookup, lastGood);
}

// `autoEntries` is used across the wait and must outlive it; `appState` is read once, before the
// wait, so a later change of the setting does not affect this run.
bridge::Future<void> syncAutoEntriesAtStart(AutoEntries& autoEntries, const shell::AppStateModel& appState,
                                            std::optional<std::string> activeZaviraId, bool throttled,
                                            shell::LogSink log) {
  const bool autoSelectOn = isSupportedPlatform() && appState.experimentAutoSelect;
  std::exception_ptr failure;
  try {
    // Only the chosen branch is evaluated, so activeZaviraId is moved once. The call sits inside
    // the try so that a throw before the wait is caught as well.
    auto syncing = throttled ? autoEntries.syncAllThrottled(std::move(activeZaviraId), autoSelectOn)
                             : autoEntries.syncAll(std::move(activeZaviraId), autoSelectOn);
    co_await syncing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && log) log("«Авто» entries: sync failed: " + shell::errorText(failure));
}

}  // namespace vexo::app::tunnels
