/*
 * Carries out start-up's side jobs through the hooks it is given: a date test, the device country,
 * the corporate connections and the direct-DNS status. The watcher keeps its data in a shared
 * State, which the reading coroutine holds as well, so a read can outlast the QObject. refresh()
 * starts that coroutine or joins the one under way, debounce() delays a refresh, and dispose()
 * cuts the link back to the watcher.
 */
#include "app/tunnels/control/startup_side_tasks.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include <QString>

#include "app/shell/app_state_model.hpp"

namespace vexo::app::tunnels {

namespace startup_side_tasks_detail {

std::string trimmedUpper(const std::string& text) {
  std::string out = QString::fromStdString(text).trimmed().toStdString();
  // Only a to z are raised, byte by byte; the UTF-8 bytes of other letters pass through unchanged
  // for isCountryCode to refuse.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The size is in bytes: "é" takes two in UTF-8 and passes the length test, but neither byte lies
// in A to Z.
bool isCountryCode(const std::string& code) {
  return code.size() == 2 && std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace startup_side_tasks_detail

namespace sstd = startup_side_tasks_detail;

bool presetOfferDeclinedRecently(std::optional<common::Clock::TimePoint> declinedAt, common::Clock::TimePoint now) {
  if (!declinedAt) return false;
  const auto since = now - *declinedAt;
  // Zero counts and the full span does not: declined 2591999 s ago is recent, 2592000 s ago is
  // not.
  return since >= common::Clock::TimePoint::duration::zero() && since < kPresetOfferQuiet;
}

std::optional<std::string> readDeviceCountry(const std::function<std::optional<std::string>()>& systemRegionCode,
                                             const shell::LogSink& log) {
  // A missing reader, no region and a text that is no code all give nullopt silently; only an
  // exception leaves a log line.
  try {
    if (!systemRegionCode) return std::nullopt;
    const std::optional<std::string> region = systemRegionCode();
    if (!region) return std::nullopt;
    std::string code = sstd::trimmedUpper(*region);
    if (!sstd::isCountryCode(code)) return std::nullopt;
    return code;
  } catch (...) {
    if (log)
      log("deviceCountry: the device signals could not be read (" + shell::errorTypeName(std::current_exception()) +
          ")");
    return std::nullopt;
  }
}

bridge::Future<void> storeDeviceCountry(shell::AppStateModel& appState,
                                        std::function<std::optional<std::string>()> systemRegionCode,
                                        shell::LogSink log) {
  const std::optional<std::string> country = readDeviceCountry(systemRegionCode, log);
  std::exception_ptr failure;
  try {
    // Without a readable country the stored one stays; nothing here clears it.
    if (country && country != appState.reachProbe.country) {
      bridge::ReachProbe next = appState.reachProbe;
      next.country = country;
      auto storing = appState.setReachProbe(std::move(next));
      co_await storing;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && log) log("the device country could not be stored (" + shell::errorTypeName(failure) + ")");
}

bridge::Future<void> corporateAutoConnect(CorporateAutoConnectInputs inputs) {
  std::vector<std::string> restore = inputs.updateResumeIds.value_or(std::vector<std::string>{});
  restore.insert(restore.end(), inputs.graphicsRelaunchIds.begin(), inputs.graphicsRelaunchIds.end());
  // An id found in both records counts once.
  const std::set<std::string> restoreSet(restore.begin(), restore.end());

  std::vector<std::string> autoIds;
  if (inputs.corporateAvailable) {
    // Restored ids are kept out, so one that is also flagged is neither counted nor reported as
    // left off.
    for (const auto& profile : inputs.profiles)
      if (profile.autoConnect && !restoreSet.contains(profile.id)) autoIds.push_back(profile.id);
  }

  std::vector<std::string> otherVpns;
  // The system is asked only when the answer can hold something back. Otherwise the list stays
  // empty, which below means that no other VPN stands in the way.
  if (!autoIds.empty() && !inputs.resumeCarriesTunnel && inputs.otherActiveVpns) otherVpns = inputs.otherActiveVpns();

  if (!otherVpns.empty()) {
    if (inputs.log)
      inputs.log("corporate auto-connect: another VPN is on; " + std::to_string(autoIds.size()) + " left off");
    if (inputs.otherVpnNotice) inputs.otherVpnNotice(otherVpns, autoIds);
  }

  if (!inputs.autoConnect) co_return;
  // Gathered whether or not corporate is available, so in that case the filter still lets the
  // flagged ids through.
  std::set<std::string> flagged;
  for (const auto& profile : inputs.profiles)
    if (profile.autoConnect) flagged.insert(profile.id);
  const bool othersOff = otherVpns.empty();
  // The filter owns copies of its sets, so it stays valid however long autoConnect keeps it. With
  // r1 restored, a1 flagged and another VPN on, it accepts r1 and refuses a1.
  std::function<bool(const std::string&)> chosen = [restoreSet, flagged, othersOff](const std::string& id) {
    return restoreSet.contains(id) || (othersOff && flagged.contains(id));
  };
  auto connecting = inputs.autoConnect(std::move(chosen));
  co_await connecting;
}

// ---- DirectDnsStatusWatcher ----

struct DirectDnsStatusWatcher::State {
  Calls calls;
  shell::LogSink log;
  std::function<void()> notify;  // cleared when the model goes
  // The last status read with success; a failed read leaves it in place.
  std::optional<bridge::DirectDnsStatus> status;
  bool failed = false;
  bool runAgain = false;
  bool disposed = false;
  // Filled only while a run is suspended; an empty slot makes the next refresh() start a new run.
  std::optional<bridge::Future<void>> running;
};

namespace startup_side_tasks_detail {

// Holds the state by shared_ptr for as long as it runs, and does not touch the watcher except
// through notify. Each round hands over the DNS context first and then reads the status.
bridge::Future<void> directDnsRuns(std::shared_ptr<DirectDnsStatusWatcher::State> state) {
  do {
    // Cleared before the awaits, so a refresh() during either of them earns one more round, and
    // several of them still earn just one.
    state->runAgain = false;
    std::exception_ptr contextFailure;
    try {
      if (state->calls.reportDnsContext) {
        auto reporting = state->calls.reportDnsContext();
        co_await reporting;
      }
    } catch (...) {
      contextFailure = std::current_exception();
    }
    // A context that was not handed over is logged, but the status is read all the same.
    if (contextFailure && state->log)
      state->log("dns context: not handed to the core (" + shell::errorTypeName(contextFailure) + ")");

    std::optional<bridge::DirectDnsStatus> read;
    std::exception_ptr readFailure;
    try {
      auto reading = state->calls.readStatus();
      read = co_await reading;
    } catch (...) {
      readFailure = std::current_exception();
    }
    // The watcher may have gone during the await, so this comes before any change to the status or
    // call of notify.
    if (state->disposed) break;
    if (readFailure) {
      // failed still holds the outcome of the previous read, so a series of failures logs its
      // first one only.
      if (!state->failed && state->log)
        state->log("direct DNS status: not read (" + shell::errorTypeName(readFailure) + "); the last one stays");
      state->failed = true;
    } else {
      state->status = std::move(read);
      state->failed = false;
      // Sent after every successful read, even when the status is the same as before.
      if (state->notify) state->notify();
    }
  } while (state->runAgain && !state->disposed);
  // Emptied before the run's future settles, so a refresh() made once it has settled starts anew
  // instead of asking an ended run to repeat.
  state->running.reset();
}

}  // namespace startup_side_tasks_detail

DirectDnsStatusWatcher::DirectDnsStatusWatcher(Calls calls, shell::LogSink log, std::shared_ptr<common::Clock> clock,
                                               QObject* parent)
    : QObject(parent), state_(std::make_shared<State>()), clock_(std::move(clock)) {
  state_->calls = std::move(calls);
  state_->log = std::move(log);
  // Captures this, which is why dispose() has to clear it before the watcher goes.
  state_->notify = [this] { emit changed(); };
  if (state_->calls.listenConnectivity) stopConnectivity_ = state_->calls.listenConnectivity([this] { debounce(); });
  if (state_->calls.listenResume) stopResume_ = state_->calls.listenResume([this] { debounce(); });
  auto first = refresh();
  (void)first;
}

DirectDnsStatusWatcher::~DirectDnsStatusWatcher() { dispose(); }

void DirectDnsStatusWatcher::dispose() {
  // Set first, so a stop function that still triggers debounce() or refresh() starts nothing.
  state_->disposed = true;
  state_->notify = nullptr;
  // The exchange leaves the member empty, so the destructor's dispose() after an explicit one does
  // not call the stop function twice.
  if (auto stop = std::exchange(stopConnectivity_, nullptr)) stop();
  if (auto stop = std::exchange(stopResume_, nullptr)) stop();
  if (pending_) clock_->cancel(*std::exchange(pending_, std::nullopt));
}

const std::optional<bridge::DirectDnsStatus>& DirectDnsStatusWatcher::status() const { return state_->status; }
bool DirectDnsStatusWatcher::failed() const { return state_->failed; }

bridge::Future<void> DirectDnsStatusWatcher::refresh() {
  if (state_->disposed) return shell::settledFuture();
  if (state_->running) {
    state_->runAgain = true;
    // Joiners share the run's own future, which settles only after the extra round they asked for.
    return *state_->running;
  }
  auto run = sstd::directDnsRuns(state_);
  // A run that ended at once has already cleared its slot.
  if (!run.ready()) state_->running = run;
  return run;
}

void DirectDnsStatusWatcher::debounce() {
  if (state_->disposed) return;
  if (pending_) clock_->cancel(*pending_);
  pending_ = clock_->schedule(kAfterConnectivity, [this] {
    // The timer has fired, so its id is dropped before anything can try to cancel it.
    pending_.reset();
    auto running = refresh();
    (void)running;
  });
}

}  // namespace vexo::app::tunnels
