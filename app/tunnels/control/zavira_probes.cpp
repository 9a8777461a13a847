/*
 * Decides whether a connected tunnel carries traffic and, if not, which trouble to report.
 * ProbeState holds the verdict and the timing rules and gets the current time passed in, while the
 * controller's coroutines ask the session and write the results into it. postConnectProbe gives
 * the first verdict after a connect; later scheduleProbe starts a probePass when takeDuePass says
 * one is due, and the pass ends in markHealthy, reportCutDownload or a named trouble. The
 * controller may be gone or on another tunnel after a wait, so the coroutines keep copies of
 * alive_ and the session and compare them before they touch members again.
 */
#include "app/tunnels/control/zavira_probes.hpp"

#include <QString>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include <exception>
#include <utility>

#include "app/bridge/errors.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/shell/ui_log.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_starter.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::tunnels {

// The names go into log lines and the "NoTraffic" diagnostic. The switch has no default, so a
// compiler that warns about unhandled enumerators points here when a kind is added.
const char* zaviraTroubleName(ZaviraTrouble kind) {
  switch (kind) {
    case ZaviraTrouble::noInternet:
      return "noInternet";
    case ZaviraTrouble::whitelist:
      return "whitelist";
    case ZaviraTrouble::throttled:
      return "throttled";
    case ZaviraTrouble::keyInUseElsewhere:
      return "keyInUseElsewhere";
    case ZaviraTrouble::peerDropsTraffic:
      return "peerDropsTraffic";
    case ZaviraTrouble::unknown:
      return "unknown";
  }
  return "unknown";
}

// Looks for the two WireGuard markers in the error text, and the first one wins if both occur. The
// result unknown means that the text names no cause; the callers may then ask for a network
// verdict.
ZaviraTrouble classifyProbeError(std::string_view errorText) {
  if (errorText.find("wg-key-in-use-elsewhere") != std::string_view::npos) return ZaviraTrouble::keyInUseElsewhere;
  if (errorText.find("wg-peer-drops-traffic") != std::string_view::npos) return ZaviraTrouble::peerDropsTraffic;
  return ZaviraTrouble::unknown;
}

// Cuts the text into runs of letters and digits, in lower case, and compares each run whole.
// "remote error: tls: bad record" matches on "tls", whereas "echo" does not match "ech".
bool serverHandshakeFailed(std::string_view errorText) {
  // Words of the TLS layers' failures, matched whole: "tls", "ssl" and their
  // versioned forms ("tlsv1 alert ..."), "ech", "reality", "certificate",
  // "x509", "alert". "handshake" alone is not one: a WireGuard handshake
  // that never came may be the network's fault.
  static constexpr std::string_view kWords[] = {"tls", "ssl", "ech", "reality", "certificate", "x509", "alert"};
  std::string word;
  const auto isMarker = [&] {
    for (std::string_view marker : kWords) {
      if (word == marker) return true;
    }
    // The length test asks for something after the prefix: "tlsv1" has five characters and counts,
    // a bare "tlsv" does not.
    return (word.starts_with("tlsv") || word.starts_with("sslv")) && word.size() > 4;
  };
  // Runs one step past the end with a space in place of a character, so the last word is checked
  // too. In "bad certificate" the match is found in that extra step.
  for (std::size_t i = 0; i <= errorText.size(); ++i) {
    const char ch = i < errorText.size() ? errorText[i] : ' ';
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      word += ch;
    } else if (ch >= 'A' && ch <= 'Z') {
      word += static_cast<char>(ch - 'A' + 'a');
    } else {
      if (!word.empty() && isMarker()) return true;
      word.clear();
    }
  }
  return false;
}

// Forgets what was measured about downloads and running time. The verdict, the trouble and the two
// recheck references stay, so this alone does not change what is reported.
void ProbeState::resetWatch() {
  downloadCut = false;
  cutWhilePaused = false;
  networkChanged = false;
  runningTime = Duration{0};
  lastStatsAt.reset();
  runningTimeAtCheck.reset();
  changeCheckAt.reset();
}

// An empty healthy means that no verdict exists yet, which holds back the periodic passes. The
// trouble is cleared directly and not through setTrouble, so a connect reports no offline time;
// the next noInternet sets a fresh offlineSince.
void ProbeState::resetForConnect() {
  resetWatch();
  healthy.reset();
  troubleCheckRef.reset();
  healthyCheckRef.reset();
  trouble.reset();
}

// Returns the whole seconds spent offline at the moment noInternet ends, and nothing otherwise.
// Entering it at 100 s, repeating it at 130 s and leaving at 160 s returns 60, because the repeat
// does not move the start.
std::optional<std::int64_t> ProbeState::setTrouble(std::optional<ZaviraTrouble> kind, TimePoint now) {
  const bool wasOffline = trouble == ZaviraTrouble::noInternet;
  const bool isOffline = kind == ZaviraTrouble::noInternet;
  trouble = kind;
  if (isOffline && !wasOffline) offlineSince = now;
  if (!wasOffline || isOffline) return std::nullopt;
  const auto since = offlineSince;
  offlineSince.reset();
  if (!since) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *since).count();
}

// Tells how many tries the pass due now should make, or nothing. A granted pass moves its
// reference to now, so asking is not free of effect: a second call right away gets nothing.
// Without a reference no pass is ever due, so code that sets healthy must see that the matching
// reference is set as well.
std::optional<int> ProbeState::takeDuePass(TimePoint now) {
  if (!healthy) return std::nullopt;  // the post-connect probe decides first
  if (!*healthy) {
    const bool throttled = trouble == ZaviraTrouble::throttled;
    const auto gap = throttled ? std::chrono::seconds(kThrottledRecheck) : std::chrono::seconds(kTroubleRecheck);
    // A reference in the future (a paused cut) also counts as too recent.
    if (!troubleCheckRef || now - *troubleCheckRef < gap) return std::nullopt;
    troubleCheckRef = now;
    // Throttling is rechecked after its own gap with three tries; the other troubles get a single
    // try.
    return throttled ? 3 : 1;
  }
  if (!healthyCheckRef || now - *healthyCheckRef < kHealthyRecheck) return std::nullopt;
  healthyCheckRef = now;
  return 3;
}

void ProbeState::noteCheckResult(bridge::DownloadCheckKind result, TimePoint now) {
  using K = bridge::DownloadCheckKind;
  // Stored for every result, unmeasured included, so an attempt without a result also restarts the
  // running time interval.
  runningTimeAtCheck = runningTime;
  // The time is kept only when a change was pending, as it limits how often network changes alone
  // can cause a check.
  if (networkChanged) changeCheckAt = now;
  networkChanged = false;
  cutWhilePaused = false;
  switch (result) {
    case K::cut:
    case K::cutSilent:
      downloadCut = true;
      break;
    case K::passed:
    case K::off:
      downloadCut = false;
      break;
    case K::cutPaused:
    case K::cutPausedSilent:
      // A paused cut leaves downloadCut as it was, so an earlier real cut is still remembered and
      // probePass can tell the two situations apart.
      cutWhilePaused = true;
      break;
    case K::unmeasured:
      break;
  }
}

// A check is due at each pass after a cut, when none was made yet, and after a network change
// unless the last check for a change is too recent. Otherwise it depends on the tunnel's running
// time, not on the time of day, so a suspended machine does not make one due by itself.
bool ProbeState::downloadCheckDue(TimePoint now) const {
  if (downloadCut || cutWhilePaused) return true;
  if (!runningTimeAtCheck) return true;
  if (networkChanged && (!changeCheckAt || now - *changeCheckAt >= kNetworkChangeCheckGap)) return true;
  return runningTime - *runningTimeAtCheck >= kDownloadCheckEvery;
}

// ---- The controller's probe operations ----

namespace zavira_probes_detail {

using namespace std::chrono_literals;
using bridge::DownloadCheckKind;

constexpr const char* kProbeTag = "[ActiveZaviraController] ";
// Limits the wait of probeProxyOnce; the periodic passes do not use it.
constexpr std::chrono::milliseconds kProxyOnceLimit = 10s;
// Added to the present time when a recheck reference is set. takeDuePass counts its usual gap from
// that reference, so the real pause is these 240 s plus the gap. The healthy value below works the
// same way.
constexpr std::chrono::seconds kPausedCutRecheck{240};
constexpr std::chrono::seconds kPausedHealthyRecheck{60};

// The error's whole text with web addresses masked.
std::string probeErrorText(const std::exception_ptr& error) { return shell::uiErrorLogText(error).toStdString(); }

bool isCutResult(DownloadCheckKind k) { return k == DownloadCheckKind::cut || k == DownloadCheckKind::cutSilent; }
bool isPausedCutResult(DownloadCheckKind k) {
  return k == DownloadCheckKind::cutPaused || k == DownloadCheckKind::cutPausedSilent;
}

// A kind a failed pass keeps when the verdict names none.
bool isTunnelTrouble(std::optional<ZaviraTrouble> kind) {
  // These kinds speak about the tunnel itself. noInternet, whitelist and throttled are left out,
  // so a failed pass does not carry them over without new evidence.
  return kind == ZaviraTrouble::keyInUseElsewhere || kind == ZaviraTrouble::peerDropsTraffic ||
         kind == ZaviraTrouble::unknown;
}

// The proxy delay in milliseconds, negative when the engine measured
// nothing. The wire carries it as u32, so the engine's -1 arrives as
// 0xFFFFFFFF: read as signed 32 bits (no real delay comes near 2^31 ms).
bridge::Future<std::int64_t> signedProxyDelay(std::shared_ptr<ZaviraSession> session, std::string proxy) {
  auto asking = session->testProxyDelay(proxy);
  const std::uint32_t ms = co_await asking;
  co_return static_cast<std::int64_t>(static_cast<std::int32_t>(ms));
}

// Runs `future` detached: its failure goes nowhere (each caller logs its own).
template <class T>
void detach(bridge::Future<T> future) {
  future.then([](const bridge::Future<T>&) {});
}

// The "PROXY" delay asked up to waits.size() times, waiting waits[i] before
// try i > 0; stopped when `stop` holds after a wait. A failed try keeps its
// error and goes on.
struct ProxyTries {
  // A negative value is an answer too and ends the tries. When this is empty after at least one
  // try and stopped is false, lastError is set.
  std::optional<std::int64_t> delay;
  std::exception_ptr lastError;
  bool stopped = false;
};
bridge::Future<ProxyTries> askProxyDelay(std::shared_ptr<ZaviraSession> session, TimerFactory timers,
                                         std::vector<std::chrono::milliseconds> waits, std::function<bool()> stop) {
  ProxyTries out;
  // waits[0] is never read: the first try starts at once. With {0s, 2s, 4s, 8s} there are up to
  // four tries and 14 s of waiting between them. The stop test runs after a wait but not after an
  // answer, so callers check again when this returns.
  for (std::size_t attempt = 0; attempt < waits.size() && !out.delay; ++attempt) {
    if (attempt > 0) {
      auto waiting = timers(waits[attempt]);
      co_await waiting;
      if (stop()) {
        out.stopped = true;
        co_return out;
      }
    }
    try {
      auto asking = signedProxyDelay(session, "PROXY");
      out.delay = co_await asking;
    } catch (...) {
      out.lastError = std::current_exception();
    }
  }
  co_return out;
}

}  // namespace zavira_probes_detail

void ActiveZaviraController::resetWatch() { probes_.resetWatch(); }

void ActiveZaviraController::addRunningTime(common::Clock::TimePoint now) {
  // The first call only records a time, as there is nothing yet to measure from. The reference
  // moves even when the clock went back, so counting goes on from the new time.
  const auto previous = probes_.lastStatsAt;
  probes_.lastStatsAt = now;
  if (!previous || now < *previous) return;
  // A long gap (a suspended machine) counts as one tick's worth at most.
  const auto gap = std::chrono::duration_cast<ProbeState::Duration>(now - *previous);
  // A gap of 5 s adds 5 s, a gap of ten minutes adds 120 s.
  probes_.runningTime += std::min<ProbeState::Duration>(gap, std::chrono::seconds(120));
}

void ActiveZaviraController::setTrouble(std::optional<ZaviraTrouble> kind) {
  const auto offlineSeconds = probes_.setTrouble(kind, clock_->now());
  // The hook hears of an offline period when it ends, with its length.
  if (offlineSeconds && offlineHook) offlineHook(*offlineSeconds);
}

void ActiveZaviraController::notifyTrouble(ZaviraTrouble kind) {
  // Being offline is not announced through this hook. The entry comes from the connected phase, so
  // in other phases nothing is sent either.
  if (kind == ZaviraTrouble::noInternet || !troubleHook) return;
  if (const auto* connected = std::get_if<PhaseConnected>(&phase_)) troubleHook(connected->entry, kind);
}

void ActiveZaviraController::markHealthy(const std::shared_ptr<ZaviraSession>& session) {
  // Works only as the way out of trouble: with no verdict yet, or already healthy, it returns. The
  // session test drops a late answer from a tunnel that has been replaced.
  if (probes_.healthy != false || !session || session != session_) return;
  probes_.healthy = true;
  setTrouble(std::nullopt);
  probes_.troubleCheckRef.reset();
  // Starts the healthy interval anew; without a reference takeDuePass would never grant another
  // pass.
  probes_.healthyCheckRef = clock_->now();
  emit changed();
}

// Handles a tunnel that answers the delay question but breaks off a download. The core is told
// that the check failed, and the trouble becomes throttled.
void ActiveZaviraController::reportCutDownload() {
  probes_.downloadCut = true;
  zavira_probes_detail::detach(noteReachCheck(false, std::nullopt));
  // Set before the early return, so a repeated cut also restarts the recheck gap even though
  // nothing new is shown.
  probes_.troubleCheckRef = clock_->now();
  const bool inTrouble = probes_.healthy == false;
  const auto previous = probes_.trouble;
  if (inTrouble && previous == ZaviraTrouble::throttled) return;
  if (!inTrouble) {
    log_(std::string(zavira_probes_detail::kProbeTag) +
         "the tunnel answers but carries nothing: a download through it was cut");
    probes_.healthyCheckRef.reset();
  }
  probes_.healthy = false;
  setTrouble(ZaviraTrouble::throttled);
  emit changed();
  // Announces the trouble when the tunnel was fine before, or when the earlier trouble was
  // noInternet, which notifyTrouble keeps quiet. A change from another kind, such as whitelist,
  // updates the state without a second notice.
  if (!inTrouble || previous == ZaviraTrouble::noInternet || !previous) notifyTrouble(ZaviraTrouble::throttled);
}

bridge::Future<void> ActiveZaviraController::noteReachCheck(bool passed, std::optional<bool> networkOk) {
  // Copied so that after the wait below only local values are used, and the controller may be gone
  // by then.
  const auto log = log_;
  std::optional<bridge::Future<void>> sending;
  std::exception_ptr failure;
  // The call can fail in two ways: by throwing at once, caught here, or through its future, caught
  // further down. A StateError thrown at once ends quietly; other failures are logged.
  try {
    if (noteReachCheckCall) {
      sending.emplace(noteReachCheckCall(passed, networkOk));
    } else {
      sending.emplace(starter_.api().noteReachCheck(passed, networkOk));
    }
  } catch (const bridge::StateError&) {
    co_return;  // the bridge is not started: nobody to tell
  } catch (...) {
    failure = std::current_exception();
  }
  if (sending) {
    try {
      co_await *sending;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    log(std::string(zavira_probes_detail::kProbeTag) +
        "the core did not take a check: " + diagnostics::errorLogText(failure).toStdString());
  }
}

bridge::Future<ZaviraVerdict> ActiveZaviraController::networkVerdict(std::shared_ptr<ZaviraSession> session) {
  const auto log = log_;
  std::exception_ptr failure;
  std::optional<bridge::ReachVerdictKind> verdict;
  try {
    auto asking = session->reachVerdict();
    verdict = co_await asking;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!verdict) {
    // Logs the type of the error and not its text, and the empty verdict returned next leaves the
    // choice of trouble to the caller.
    log(std::string(zavira_probes_detail::kProbeTag) + "network verdict failed: " + shell::errorTypeName(failure));
    co_return ZaviraVerdict{};
  }
  switch (*verdict) {
    case bridge::ReachVerdictKind::servers:
      // The network is fine and names no trouble, so the fault lies with the tunnel and the caller
      // picks the kind.
      co_return ZaviraVerdict{true, std::nullopt};
    case bridge::ReachVerdictKind::whitelist:
      co_return ZaviraVerdict{true, ZaviraTrouble::whitelist};
    case bridge::ReachVerdictKind::noInternet:
      co_return ZaviraVerdict{false, ZaviraTrouble::noInternet};
  }
  co_return ZaviraVerdict{};
}

// Gives the first verdict after a connect and records the outcome of the attempt. A reachable
// tunnel becomes healthy; a failed one gets a trouble, a diagnostic and a notice.
bridge::Future<void> ActiveZaviraController::postConnectProbe() {
  using namespace zavira_probes_detail;
  const auto alive = alive_;
  const auto session = session_;
  if (!session) {
    recordOutcome(true, std::nullopt, std::nullopt);
    co_return;
  }
  const std::uint64_t generation = generation_;
  // Stale: a newer connect, or another session (its attempt is closed as
  // abandoned first).
  const std::function<bool()> stale = [&]() -> bool {
    // Must come first: the tests after it read members, which do not exist any more once the
    // controller is gone.
    if (!*alive) return true;
    if (generation_ != generation) return true;
    if (session_ != session) {
      detach(abandonStatsSession());
      return true;
    }
    return false;
  };

  auto asking = askProxyDelay(session, timers_, {0s, 2s, 4s, 8s}, stale);
  const ProxyTries tries = co_await asking;
  // When the tries were stopped, stale has already run and dealt with the abandoned attempt, so it
  // is not called a second time.
  if (tries.stopped || !*alive) co_return;
  const auto& delay = tries.delay;
  const auto& lastError = tries.lastError;
  if (delay) {
    if (stale()) co_return;
    // The engine measured nothing, so the connect counts as a success without a delay. healthy
    // stays empty, and with that takeDuePass grants no pass.
    if (*delay < 0) {
      recordOutcome(true, std::nullopt, std::nullopt);
      co_return;
    }
    probes_.healthy = true;
    probes_.healthyCheckRef = clock_->now();
    emit changed();
    detach(noteReachCheck(true, std::nullopt));
    recordOutcome(true, *delay, std::nullopt);
    co_return;
  }

  if (stale()) co_return;
  const std::string errorText = probeErrorText(lastError);
  log_(std::string(kProbeTag) + "reachability probe failed: " + errorText);
  ZaviraTrouble kind = classifyProbeError(errorText);
  std::optional<bool> networkOk;
  // The network is asked only when the error names no cause. A failed TLS handshake points at the
  // server's side, so the verdict is skipped and networkOk stays empty.
  if (kind == ZaviraTrouble::unknown && !serverHandshakeFailed(errorText)) {
    auto asking = networkVerdict(session);
    const ZaviraVerdict verdict = co_await asking;
    // The verdict was another wait, so the attempt has to be checked again before anything is
    // written.
    if (stale()) co_return;
    networkOk = verdict.networkOk;
    kind = verdict.kind.value_or(ZaviraTrouble::unknown);
  }
  detach(noteReachCheck(false, networkOk));
  probes_.healthy = false;
  setTrouble(kind);
  probes_.troubleCheckRef = clock_->now();
  emit changed();
  recordDiagnostic("runtime", "NoTraffic", std::string("no traffic: ") + zaviraTroubleName(kind) + " " + errorText);
  notifyTrouble(kind);
  recordOutcome(false, std::nullopt, std::string("NoTraffic"));
}

void ActiveZaviraController::scheduleProbe() {
  // The running flag is tested before takeDuePass, since that call uses up the due pass even if
  // none were started.
  if (!session_ || probes_.probeRunning) return;
  const auto tries = probes_.takeDuePass(clock_->now());
  if (!tries) return;
  // Set before the pass starts, because a pass that ends at once would otherwise clear the flag
  // first and leave it set for good.
  probes_.probeRunning = true;
  auto pass = probePass(session_, *tries);
  // Clears the flag after success and failure alike; if it stayed set, no further pass would
  // start. The copy of alive_ is looked at before this is used.
  pass.then([alive = alive_, this](const bridge::Future<void>& done) {
    if (!*alive) return;
    probes_.probeRunning = false;
    if (done.failed())
      log_(std::string(zavira_probes_detail::kProbeTag) +
           "probe pass failed: " + zavira_probes_detail::probeErrorText(done.error()));
  });
}

// One periodic check: it asks the delay, adds a download check when one is due, and turns the
// result into a verdict. A healthy tunnel that passes keeps its state without a signal.
bridge::Future<void> ActiveZaviraController::probePass(std::shared_ptr<ZaviraSession> session, int tries) {
  using namespace zavira_probes_detail;
  const auto alive = alive_;
  const std::function<bool()> gone = [&] { return !*alive || session_ != session; };

  std::vector<std::chrono::milliseconds> waits{0s, 2s, 4s};
  // One try gives {0s}, three give {0s, 2s, 4s}. The lower bound matters: with no try there would
  // be neither a delay nor an error to read below.
  waits.resize(static_cast<std::size_t>(std::clamp(tries, 1, 3)));
  auto asking = askProxyDelay(session, timers_, std::move(waits), gone);
  const ProxyTries answers = co_await asking;
  if (answers.stopped || gone()) co_return;
  const auto& delay = answers.delay;
  const auto& lastError = answers.lastError;

  if (delay) {
    // Nothing was measured, so the verdict stays as it is, good or bad.
    if (*delay < 0) co_return;
    if (!probes_.downloadCheckDue(clock_->now())) {
      markHealthy(session);
      auto noting = noteReachCheck(true, std::nullopt);
      co_await noting;
      co_return;
    }
    auto checking = runDownloadCheck(session);
    const DownloadCheckKind result = co_await checking;
    if (gone()) co_return;
    // With the check switched off, the answer to the delay question is enough.
    if (result == DownloadCheckKind::passed || result == DownloadCheckKind::off) {
      markHealthy(session);
      auto noting = noteReachCheck(true, std::nullopt);
      co_await noting;
    } else if (isCutResult(result)) {
      reportCutDownload();
    } else if (isPausedCutResult(result)) {
      if (probes_.downloadCut) {
        // An earlier real cut is not disproved by a paused one, so the trouble stays and the next
        // pass is put off.
        probes_.troubleCheckRef = clock_->now() + kPausedCutRecheck;
      } else {
        markHealthy(session);
        auto noting = noteReachCheck(true, std::nullopt);
        co_await noting;
        if (gone()) co_return;
        // Has to follow markHealthy, which may set the same reference to the present time and
        // would undo the longer pause.
        probes_.healthyCheckRef = clock_->now() + kPausedHealthyRecheck;
      }
    } else if (probes_.downloadCut) {  // unmeasured
      // Without a measurement the known cut stands; the recheck gap starts from now, after the
      // check and not before it.
      probes_.troubleCheckRef = clock_->now();
    } else {
      markHealthy(session);
      auto noting = noteReachCheck(true, std::nullopt);
      co_await noting;
    }
    co_return;
  }

  const std::string errorText = probeErrorText(lastError);
  ZaviraTrouble kind = classifyProbeError(errorText);
  std::optional<bool> networkOk;
  if (kind == ZaviraTrouble::unknown && !serverHandshakeFailed(errorText)) {
    auto asking = networkVerdict(session);
    const ZaviraVerdict verdict = co_await asking;
    if (gone()) co_return;
    networkOk = verdict.networkOk;
    if (verdict.kind) {
      kind = *verdict.kind;
    } else if (probes_.healthy == false && isTunnelTrouble(probes_.trouble)) {
      // A verdict without a kind does not wipe out what was known: a tunnel already marked
      // peerDropsTraffic keeps that and does not fall back to unknown.
      kind = *probes_.trouble;
    }
  }
  detach(noteReachCheck(false, networkOk));
  const bool inTrouble = probes_.healthy == false;
  const auto previous = probes_.trouble;
  // The same trouble as before needs no new signal. The core has been told by then, since it gets
  // every failed pass that reaches this point.
  if (inTrouble && previous == kind) co_return;
  if (!inTrouble) {
    log_(std::string(kProbeTag) + "the tunnel stopped answering (" + zaviraTroubleName(kind) + ")");
    probes_.troubleCheckRef = clock_->now();
    probes_.healthyCheckRef.reset();
  }
  probes_.healthy = false;
  setTrouble(kind);
  emit changed();
  // Follows the same rule as in reportCutDownload: from one announced trouble to another there is
  // no second notice.
  if (!inTrouble || !previous || previous == ZaviraTrouble::noInternet) notifyTrouble(kind);
}

bridge::Future<bridge::DownloadCheckKind> ActiveZaviraController::runDownloadCheck(
    std::shared_ptr<ZaviraSession> session) {
  using namespace zavira_probes_detail;
  const auto alive = alive_;
  const auto log = log_;
  // Taken before the wait, so the result is credited to the tunnel that was checked even if the
  // phase changes meanwhile.
  const auto entry = phaseEntry(phase_);
  const std::string id = entry ? tunnels::entryId(*entry) : std::string();
  const bool automatic = entry && tunnels::isAutoEntry(*entry);

  DownloadCheckKind result = DownloadCheckKind::unmeasured;
  std::exception_ptr failure;
  try {
    auto checking = session->downloadCheck(id, automatic);
    result = co_await checking;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log(std::string(kProbeTag) + "download check: " + probeErrorText(failure));
  // The result of a replaced session goes back to the caller but is not recorded; the caller makes
  // the same comparison and drops it.
  if (!*alive || session_ != session) co_return result;

  probes_.noteCheckResult(result, clock_->now());
  // The hook gets real measurements only. Its second argument is true for paused cuts as well,
  // since it just asks whether the result differs from passed.
  if (result != DownloadCheckKind::unmeasured && result != DownloadCheckKind::off && downloadCheckHook) {
    const bool silent = result == DownloadCheckKind::cutSilent || result == DownloadCheckKind::cutPausedSilent;
    downloadCheckHook(id, result != DownloadCheckKind::passed, probes_.networkKind == "mobile", silent);
  }
  co_return result;
}

bridge::Future<std::optional<bridge::ReachVerdictKind>> ActiveZaviraController::reachVerdict() {
  const auto session = session_;
  if (!session) co_return std::nullopt;
  std::optional<bridge::ReachVerdictKind> verdict;
  try {
    auto asking = session->reachVerdict();
    verdict = co_await asking;
  } catch (...) {
    // A failed verdict counts as none.
  }
  co_return verdict;
}

bridge::Future<std::optional<bool>> ActiveZaviraController::directAnswers() {
  const auto session = session_;
  if (!session) co_return std::nullopt;
  auto probing = probeDirect(session);
  co_return co_await probing;
}

// Asks the delay without the tunnel's proxy, up to three times with waits of 2 s and 4 s. One
// measured delay gives true. If none comes, a single thrown error is enough for false, so -1,
// error, -1 gives false, while three times -1 gives no answer. A changed session gives no answer
// either.
bridge::Future<std::optional<bool>> ActiveZaviraController::probeDirect(std::shared_ptr<ZaviraSession> session) {
  const auto alive = alive_;
  bool anyFailed = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      auto waiting = timers_(attempt == 1 ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(4000));
      co_await waiting;
      if (!*alive || session_ != session) co_return std::nullopt;
    }
    std::optional<std::int64_t> delay;
    try {
      // Thrown into the handler below, so a null session counts as a failed try.
      if (!session) throw bridge::StateError("no running tunnel");
      auto asking = zavira_probes_detail::signedProxyDelay(session, "DIRECT");
      delay = co_await asking;
    } catch (...) {
      anyFailed = true;
    }
    if (delay && *delay >= 0) co_return true;
  }
  if (anyFailed) co_return false;
  co_return std::nullopt;
}

void ActiveZaviraController::noteNetworkChange(const std::string& kind) {
  probes_.networkKind = kind;
  // Starts nothing by itself; downloadCheckDue sees the flag when the next pass asks.
  probes_.networkChanged = true;
}

// Takes in an answer from outside the periodic passes. It clears a trouble unless a download was
// cut: a tunnel can answer and still carry nothing, so in that case the next recheck is just put
// off by its usual gap.
void ActiveZaviraController::noteProbeAnswered(const std::shared_ptr<ZaviraSession>& session) {
  if (probes_.healthy != false || !session || session != session_) return;
  if (!probes_.downloadCut) {
    markHealthy(session);
    return;
  }
  const bool throttled = probes_.trouble == ZaviraTrouble::throttled;
  probes_.troubleCheckRef = clock_->now() + (throttled ? std::chrono::seconds(ProbeState::kThrottledRecheck)
                                                       : std::chrono::seconds(ProbeState::kTroubleRecheck));
}

void ActiveZaviraController::noteFailedCheck(const std::shared_ptr<ZaviraSession>& session) {
  if (probes_.healthy == false || !session || session != session_) return;
  // No verdict exists yet, so this failure becomes the first one and is announced as unknown.
  if (!probes_.healthy) {
    probes_.healthy = false;
    setTrouble(ZaviraTrouble::unknown);
    probes_.troubleCheckRef = clock_->now();
    probes_.healthyCheckRef.reset();
    emit changed();
    notifyTrouble(ZaviraTrouble::unknown);
    return;
  }
  // One failed check does not condemn a tunnel that carried traffic: the
  // next automatic pass comes early and decides. takeDuePass runs a pass
  // once kHealthyRecheck has passed since the reference.
  const auto wait = probes_.cutWhilePaused ? std::chrono::seconds(ProbeState::kThrottledRecheck)
                                           : std::chrono::seconds(ProbeState::kTroubleRecheck);
  // Sets the reference back so that the pass falls due after the shorter wait: at now + wait
  // exactly kHealthyRecheck has gone by since the reference.
  probes_.healthyCheckRef = clock_->now() + wait - ProbeState::kHealthyRecheck;
}

bridge::Future<std::optional<bool>> ActiveZaviraController::probeProxyOnce() {
  const auto alive = alive_;
  const auto session = runningSession();
  if (!session) co_return false;
  // The answer or the limit, whichever comes first.
  bridge::Promise<std::optional<std::int64_t>> answer;
  try {
    zavira_probes_detail::signedProxyDelay(session, "PROXY")
        .then([answer](const bridge::Future<std::int64_t>& f) mutable {
          answer.set_value(f.failed() ? std::nullopt : std::optional<std::int64_t>(f.get()));
        });
  } catch (...) {
    // A call that throws at once never gets a continuation, so the promise is settled here;
    // otherwise the wait would last until the limit.
    answer.set_value(std::nullopt);
  }
  // The copies of the promise in the callbacks share one state. When the answer is already there,
  // no timer is started.
  if (!answer.settled()) {
    timers_(zavira_probes_detail::kProxyOnceLimit).then([answer](const bridge::Future<void>&) mutable {
      answer.set_value(std::nullopt);
    });
  }
  auto waiting = answer.future();
  const std::optional<std::int64_t> delay = co_await waiting;
  // alive is tested before noteProbeAnswered uses members. A missing, late or negative answer
  // gives false, so the result here is never empty.
  if (!*alive || !delay || *delay < 0) co_return false;
  noteProbeAnswered(session);
  co_return true;
}

}  // namespace vexo::app::tunnels
