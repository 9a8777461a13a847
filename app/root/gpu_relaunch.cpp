/*
 * Prepares the app for a restart after the graphics device was lost, and undoes that if the new
 * process does not start. A call on the display channel first notes what is connected, writes it
 * to the marker file and then switches the connections off. A second call deletes the marker and
 * restores what was noted in pending_. Each step runs through runStep, which limits the wait and
 * turns a failure into a log line, so the caller gets its answer.
 */
#include "app/root/gpu_relaunch.hpp"

#include <utility>

namespace vexo::app::shell {

using bridge::Future;

// The default timers are built from clock_, so the class must declare clock_ before timers_.
GpuRelaunchCoordinator::GpuRelaunchCoordinator(GpuRelaunchHooks hooks, std::shared_ptr<common::Clock> clock,
                                               tunnels::TimerFactory timers, LogSink log,
                                               std::chrono::milliseconds stepLimit)
    : hooks_(std::move(hooks)),
      clock_(clock ? std::move(clock) : common::systemClock()),
      timers_(timers ? std::move(timers) : tunnels::clockTimers(clock_)),
      log_(log ? std::move(log) : defaultLogSink()),
      stepLimit_(stepLimit) {}

// Suspended steps hold a copy of the flag and stop when they see it false. Removing the handler
// keeps later calls from reaching a destroyed object.
GpuRelaunchCoordinator::~GpuRelaunchCoordinator() {
  *alive_ = false;
  if (channel_) channel_->set_method_call_handler({});
}

void GpuRelaunchCoordinator::install(uikit::BinaryMessenger& messenger) {
  if (channel_) return;
  channel_ = std::make_unique<uikit::MethodChannel>(messenger, kDisplayChannel);
  channel_->set_method_call_handler(
      [this](const uikit::MethodCall& call, uikit::MethodResult result) { handle(call, std::move(result)); });
}

void GpuRelaunchCoordinator::handle(const uikit::MethodCall& call, uikit::MethodResult result) {
  if (call.method != "prepareRelaunch" && call.method != "relaunchFailed") {
    result.not_implemented();
    return;
  }
  Future<void> run = call.method == "prepareRelaunch" ? prepareRelaunch() : relaunchFailed();
  // The steps never fail; the answer comes whatever they did.
  run.then([result](const Future<void>&) { result.success(); });
}

// Name and step are taken by value because the coroutine can outlive the caller's arguments.
Future<void> GpuRelaunchCoordinator::runStep(std::string name, std::function<Future<void>()> step) {
  const std::shared_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  bool inTime = true;
  try {
    Future<void> operation = step ? step() : settledFuture();
    auto waiting = tunnels::settledWithin(timers_, std::move(operation), stepLimit_);
    inTime = co_await waiting;
  } catch (...) {
    failure = std::current_exception();
  }
  // After the wait the object may be gone, so the flag is checked before log_ is touched.
  if (!*alive) co_return;
  if (!failure && !inTime) failure = std::make_exception_ptr(TimeoutException());
  if (failure) log_("gpu relaunch: " + name + " failed (" + errorTypeName(failure) + "); going on");
}

// The state is read before anything is switched off, and the marker is written before the
// disconnect, so a hanging disconnect cannot lose it.
Future<void> GpuRelaunchCoordinator::prepareRelaunch() {
  const std::shared_ptr<bool> alive = alive_;
  GpuRelaunchMarker marker;
  try {
    if (hooks_.activeZaviraId) marker.zaviraId = hooks_.activeZaviraId();
  } catch (...) {
    marker.zaviraId.reset();
  }
  // An empty id counts as no tunnel, so the disconnect is skipped.
  if (marker.zaviraId && marker.zaviraId->empty()) marker.zaviraId.reset();
  try {
    if (hooks_.corporateOnIds) marker.corporateIds = hooks_.corporateOnIds();
  } catch (...) {
    marker.corporateIds.clear();
  }
  std::erase_if(marker.corporateIds, [](const std::string& id) { return id.empty(); });
  marker.at = clock_->now();
  pending_ = marker;
  log_(std::string("gpu relaunch: the graphics device was lost; restarting the app (tunnel ") +
       (marker.zaviraId ? "up" : "off") + ", " + std::to_string(marker.corporateIds.size()) + " corporate on)");

  auto file = hooks_.markerFile;
  auto writing = runStep("the marker", [file, marker] {
    if (!file) throw std::runtime_error("no marker file");
    return writeGpuRelaunchMarker(file(), marker);
  });
  co_await writing;
  if (!*alive) co_return;
  if (marker.zaviraId) {
    auto stopping = runStep("the disconnect", hooks_.disconnectZavira);
    co_await stopping;
    if (!*alive) co_return;
  }
  if (!marker.corporateIds.empty()) {
    auto switching = runStep("the corporate switch-off", hooks_.switchAllCorporateOff);
    co_await switching;
  }
}

Future<void> GpuRelaunchCoordinator::relaunchFailed() {
  std::optional<GpuRelaunchMarker> marker = std::move(pending_);
  // Moving from an optional leaves it engaged, so it is reset explicitly. A second failure call
  // then restores nothing.
  pending_.reset();
  log_("gpu relaunch: the new process did not start; staying");
  try {
    if (hooks_.markerFile) deleteStateFileAndTmp(hooks_.markerFile());
  } catch (...) {
    // No state folder: there is no marker to delete either.
  }
  if (!marker) co_return;
  auto restore = hooks_.restore;
  const GpuRelaunchMarker back = *marker;
  auto restoring = runStep("the way back", [restore, back]() -> Future<void> {
    if (!restore) return settledFuture();
    return restore(back);
  });
  co_await restoring;
}

}  // namespace vexo::app::shell
