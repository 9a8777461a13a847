/*
 * Checks who signed a downloaded installer, takes the connections down, starts the installer
 * elevated and ends the program, or brings the connections back when the start does not happen.
 * The public methods copy the options into a shared pointer and hand it to free coroutines, so a
 * running step does not depend on the object staying alive. Callbacks that are waited for are
 * bounded by limits measured on the options' clock, and their errors are logged and turned into a
 * plain result. The constructor fills in missing callbacks, so the coroutines can call the log,
 * reader, start and exit without testing them.
 */
#include "app/settings/update/update_installer.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "app/diagnostics/startup/hand_over.hpp"
#include "platform/installer_signature.hpp"

#ifndef VEXO_UPDATE_SIGNER
// The guard lets the file compile when the build passes no value. A value is a comma-separated
// list, split in builtInSignerThumbprints.
#define VEXO_UPDATE_SIGNER ""
#endif

namespace vexo::app::settings {

using bridge::Future;

namespace {

constexpr const char* kTag = "[WindowsUpdateInstaller] ";

// The signer script's body; "$f" holds the installer's path. Windows checks
// the signature first; the file's own first signature must then name the
// same certificate, so a file whose embedded signer differs from what
// Windows reports prints nothing.
constexpr const char* kSignerScriptBody = R"PS(Add-Type -AssemblyName System.Security
function Read-Exactly($s, [long]$at, [int]$n) {
  $b = New-Object byte[] $n
  [void]$s.Seek($at, [IO.SeekOrigin]::Begin)
  $got = 0
  while ($got -lt $n) {
    $r = $s.Read($b, $got, $n - $got)
    if ($r -le 0) { throw 'short read' }
    $got += $r
  }
  return ,$b
}
function Get-Thumbprint($c) {
  $sha = [Security.Cryptography.SHA256]::Create()
  try { return (($sha.ComputeHash($c.RawData) | ForEach-Object { $_.ToString('x2') }) -join '') } finally { $sha.Dispose() }
}
$sig = Get-AuthenticodeSignature -LiteralPath $f
if (($sig.Status -ne 'Valid' -and $sig.Status -ne 'UnknownError') -or $null -eq $sig.SignerCertificate) { exit 0 }
$s = [IO.File]::OpenRead($f)
try {
  $pe = [BitConverter]::ToUInt32((Read-Exactly $s 60 4), 0)
  $opt = Read-Exactly $s ([long]$pe + 24) 160
  $dirs = 96
  if ([BitConverter]::ToUInt16($opt, 0) -eq 0x20B) { $dirs = 112 }
  $off = [long][BitConverter]::ToUInt32($opt, $dirs + 32)
  $size = [long][BitConverter]::ToUInt32($opt, $dirs + 36)
  if ($off -le 0 -or $size -le 8 -or $size -gt 1048576 -or ($off + $size) -gt $s.Length) { exit 0 }
  $w = Read-Exactly $s $off ([int]$size)
  if ([BitConverter]::ToUInt16($w, 6) -ne 2) { exit 0 }
  $n = $w.Length - 8
  if ($w[8] -ne 48) { exit 0 }
  $l = [int]$w[9]
  if ($l -lt 128) { $end = 2 + $l } else {
    $k = $l - 128
    if ($k -lt 1 -or $k -gt 4 -or (2 + $k) -gt $n) { exit 0 }
    $len = [long]0
    for ($i = 0; $i -lt $k; $i++) { $len = $len * 256 + $w[10 + $i] }
    $end = 2 + $k + $len
  }
  if ($end -gt $n) { exit 0 }
  $der = New-Object byte[] $end
  [Array]::Copy($w, 8, $der, 0, $end)
  $cms = New-Object Security.Cryptography.Pkcs.SignedCms
  $cms.Decode($der)
  $cms.CheckSignature($true)
  $c = $cms.SignerInfos[0].Certificate
  if ($null -ne $c) {
    $t = Get-Thumbprint $c
    if ($t -eq (Get-Thumbprint $sig.SignerCertificate)) { Write-Output $t }
  }
} finally { $s.Dispose() }
)PS";

// Removes whitespace at both ends, including the line end that a script's output carries and the
// spaces around entries in a comma-separated list.
std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

std::string lowered(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }

// A SHA-256 digest is 32 bytes, hence 64 hex digits. The lambda takes unsigned char because
// isxdigit is undefined for negative values, which a plain char can have.
bool isThumbprint(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Whole seconds, cut and not rounded: 1500 ms reads as "1".
std::string secondsText(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// Settles once `value` settled, keeping its value in `into`; a Future<void>
// that `settledWithin` can bound.
template <class T>
Future<void> keptIn(Future<T> value, std::shared_ptr<std::optional<T>> into) {
  *into = co_await value;
}

using Options = std::shared_ptr<const WindowsUpdateInstallerOptions>;

// Answers true only when a thumbprint arrived in time and equals an expected one; an error, a
// timeout and an unsigned file all answer false. The parameters are taken by value because the
// coroutine still needs them after it has been suspended.
Future<bool> checkSigner(Options options, std::filesystem::path installer) {
  const auto timers = tunnels::clockTimers(options->clock);
  // The outer optional is empty until the reader settles; the inner one is empty when the reader
  // answered that there is no signer. It is shared because a reader that passes the limit may
  // still write its answer after this coroutine has ended.
  auto answer = std::make_shared<std::optional<std::optional<std::string>>>();
  bool inTime = false;
  std::exception_ptr failure;
  try {
    auto reading = options->signerReader(installer);
    auto bounded = tunnels::settledWithin(timers, keptIn(std::move(reading), answer), options->signerLimit);
    inTime = co_await bounded;
  } catch (...) {
    failure = std::current_exception();
  }
  // Tested before the time limit: an error also leaves inTime false and would otherwise be logged
  // as a timeout.
  if (failure) {
    options->log(std::string(kTag) + "the signer check: " + shell::errorTypeName(failure));
    co_return false;
  }
  if (!inTime) {
    options->log(std::string(kTag) + "the signer check did not answer within " + secondsText(options->signerLimit) +
                 " s");
    co_return false;
  }
  if (!answer->has_value() || !answer->value()) co_return false;
  const std::string thumbprint = lowered(trimmed(*answer->value()));
  if (thumbprint.empty()) co_return false;
  // An unset or empty list matches nothing, so the answer is then false. Both sides are trimmed
  // and lowered, so " AB12 " in the list would equal "ab12" from the reader.
  for (const std::string& expected : options->expectedThumbprints.value_or(std::vector<std::string>{}))
    if (lowered(trimmed(expected)) == thumbprint) co_return true;
  co_return false;
}

// Bounds a step that must not stop the sequence: an error or a timeout is logged and the caller
// goes on. A late callback is not cancelled here and may still finish during later steps. An unset
// callback counts as done.
Future<void> timedStepWith(Options options, std::string step, std::function<Future<void>()> callback) {
  if (!callback) co_return;
  bool inTime = true;
  std::exception_ptr failure;
  try {
    // callback() is called inside the try, so an exception thrown before it returns a future is
    // handled like a failed future.
    auto running = tunnels::settledWithin(tunnels::clockTimers(options->clock), callback(), options->stepLimit);
    inTime = co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    options->log(std::string(kTag) + step + ": " + shell::errorTypeName(failure));
  } else if (!inTime) {
    options->log(std::string(kTag) + step + " took longer than " + secondsText(options->stepLimit) + " s; going on");
  }
}

void runDetachedWith(const Options& options, const std::string& step, const std::function<Future<void>()>& callback) {
  if (!callback) return;
  const shell::LogSink log = options->log;
  // Copies the log sink and the step name, because the future may fail long after this function
  // and its reference parameters are gone.
  const auto failed = [log, step](const std::exception_ptr& error) {
    log(std::string(kTag) + step + ": " + shell::errorTypeName(error));
  };
  // Errors can come two ways, thrown by the call itself or carried by the returned future, and
  // both end in the same log line.
  try {
    callback().then([failed](const Future<void>& done) {
      if (done.failed()) failed(done.error());
    });
  } catch (...) {
    failed(std::current_exception());
  }
}

// Gives nullopt when the installer was started and notStarted otherwise. The connections go down
// first and the signer is checked last, directly before the start, so that the file is judged as
// it is at that moment and not as it was when downloaded.
Future<std::optional<InstallFailure>> runWith(Options options, std::filesystem::path installer,
                                              std::vector<std::string> corporateIds,
                                              std::optional<std::string> zaviraId) {
  std::vector<std::string> kept;
  // Empty ids are dropped, so {"a", "", "b"} becomes {"a", "b"}. The same list decides whether the
  // corporate switch-off runs and what is brought back later; if nothing is left, both are
  // skipped.
  for (std::string& id : corporateIds)
    if (!id.empty()) kept.push_back(std::move(id));
  if (!kept.empty() && options->corporateSwitchOff) {
    auto switching = timedStepWith(options, "the corporate switch-off", options->corporateSwitchOff);
    co_await switching;
  }
  // Runs whether or not an id to reconnect was given, and a failure or a timeout here does not
  // prevent the start.
  auto disconnecting = timedStepWith(options, "the disconnect", options->disconnect);
  co_await disconnecting;

  auto checking = checkSigner(options, installer);
  if (!co_await checking) {
    options->log(std::string(kTag) + "the signer check failed just before the start; nothing was started");
  } else {
    // An elevation prompt nobody answers must not hold the tunnel down for
    // good: past the limit the start counts as not made.
    auto answer = std::make_shared<std::optional<bool>>();
    bool inTime = false;
    std::exception_ptr failure;
    try {
      auto starting = options->startElevated(installer, installerArguments(options->updateFolder));
      auto bounded = tunnels::settledWithin(tunnels::clockTimers(options->clock), keptIn(std::move(starting), answer),
                                            options->elevatedLimit);
      inTime = co_await bounded;
    } catch (...) {
      failure = std::current_exception();
    }
    // Needs an answer in time that is also true. A start that reports success after the limit is
    // not counted, and the connections are brought back.
    bool started = inTime && answer->value_or(false);
    if (failure) {
      started = false;
      options->log(std::string(kTag) + "the start: " + shell::errorTypeName(failure));
    } else if (!inTime) {
      options->log(std::string(kTag) + "the start did not answer within " + secondsText(options->elevatedLimit) + " s");
    }
    if (started) {
      // The installer replaces this program's files: the program ends.
      options->exit();
      // Nothing is reconnected on this path, because the program is ending.
      co_return std::nullopt;
    }
  }

  // Reached both after a refused signer and after a start that was not made. Reconnecting is
  // detached, so the caller gets its failure without waiting for a tunnel to come up, and the
  // corporate part below does not wait for this one.
  if (zaviraId && !zaviraId->empty() && options->reconnect) {
    runDetachedWith(options, "the reconnect",
                    [reconnect = options->reconnect, id = *zaviraId] { return reconnect(id); });
  }
  if (!kept.empty() && options->corporateBringBack) {
    runDetachedWith(options, "the corporate bring-back",
                    [bringBack = options->corporateBringBack, kept] { return bringBack(kept); });
  }
  co_return InstallFailure::notStarted;
}

}  // namespace

std::vector<std::string> installerArguments(const std::filesystem::path& updateFolder) {
  std::string folder = diagnostics::toWindowsPath(updateFolder.string());
  while (!folder.empty() && folder.back() == '\\') folder.pop_back();
  return {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/VEXOUPDATE", "/LOG=\"" + folder + "\\install.log\""};
}

// The body reads $f, so the assignment has to come first and end with its own line break. The path
// goes through powerShellQuote because it may hold characters that mean something to PowerShell.
std::string signerScript(const std::filesystem::path& installer) {
  return "$f=" + diagnostics::powerShellQuote(diagnostics::toWindowsPath(installer.string())) + "\n" +
         kSignerScriptBody;
}

// The path argument is ignored because the script already contains it.
SignerScriptRunner powerShellSignerRunner(diagnostics::PowerShellRun run) {
  return [run](const std::filesystem::path&, const std::string& script, std::chrono::milliseconds limit) {
    return diagnostics::runPowerShell(script, limit, run);
  };
}

// Ignores the script and the limit and gives a result of the same shape. The time bound therefore
// has to come from the caller, as readSignerThumbprint does.
SignerScriptRunner platformSignerRunner() {
  return [](const std::filesystem::path& installer, const std::string&,
            std::chrono::milliseconds) -> Future<std::optional<diagnostics::PowerShellResult>> {
    // The script's work, done here; it prints the thumbprint or nothing and
    // ends with 0.
    const auto work = [installer] {
      // A file without a signer becomes empty output with exit code 0, which readSignerThumbprint
      // then turns into nullopt.
      return diagnostics::PowerShellResult{0, platform::installer_signer_thumbprint(installer).value_or("")};
    };
    bridge::Promise<std::optional<diagnostics::PowerShellResult>> answer;
    // Taken before the promise is moved into the worker; afterwards the local promise can no
    // longer give one.
    auto future = answer.future();
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application there is no loop to post the answer to, so the file is read right
    // here and the caller blocks until that is done.
    if (!app) {
      answer.set_value(work());
      return future;
    }
    // The file is read off the UI loop; the answer is settled on it. The
    // worker keeps no copy of the promise once it posted the answer.
    QThreadPool::globalInstance()->start([work, answer = std::move(answer), app]() mutable {
      diagnostics::PowerShellResult result = work();
      QMetaObject::invokeMethod(
          app, [answer = std::move(answer), result = std::move(result)]() mutable { answer.set_value(result); },
          Qt::QueuedConnection);
    });
    return future;
  };
}

// An error, a timeout, a missing result, a non-zero exit code and blank output all become nullopt,
// so the caller cannot tell them apart. The installer is a reference and is used only before the
// first co_await; any use after that would need a copy.
Future<std::optional<std::string>> readSignerThumbprint(const std::filesystem::path& installer,
                                                        SignerScriptRunner runner, std::chrono::milliseconds limit,
                                                        tunnels::TimerFactory timers) {
  if (!runner) runner = platformSignerRunner();
  if (!timers) timers = tunnels::clockTimers(common::systemClock());
  auto result = std::make_shared<std::optional<std::optional<diagnostics::PowerShellResult>>>();
  bool inTime = false;
  try {
    auto running = runner(installer, signerScript(installer), limit);
    // The limit is applied here as well as handed to the runner, since a runner is free to ignore
    // it.
    auto bounded = tunnels::settledWithin(timers, keptIn(std::move(running), result), limit);
    inTime = co_await bounded;
  } catch (...) {
    inTime = false;
  }
  if (!inTime || !result->has_value() || !result->value()) co_return std::nullopt;
  const diagnostics::PowerShellResult& run = *result->value();
  if (run.exitCode != 0) co_return std::nullopt;
  std::string output = trimmed(run.output);
  if (output.empty()) co_return std::nullopt;
  co_return output;
}

std::vector<std::string> builtInSignerThumbprints() {
  QString configured = qEnvironmentVariable("VEXO_UPDATE_SIGNER");
  if (configured.isEmpty()) configured = QString::fromUtf8(VEXO_UPDATE_SIGNER);
  std::vector<std::string> out;
  for (const QString& part : configured.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    std::string entry = lowered(trimmed(part.toStdString()));
    // Entries that are not 64 hex digits are dropped without a message. If none remain,
    // checkSigner answers false and runWith starts nothing.
    if (isThumbprint(entry)) out.push_back(std::move(entry));
  }
  return out;
}

std::function<void()> exitCallback() {
  // Only asks the event loop to end with code 0 and returns at once, so runWith still reaches its
  // co_return after calling it.
  return [] { QCoreApplication::exit(0); };
}

// The log and the clock are filled in first because the defaults below are built from them. Those
// defaults capture copies and not this object, so they stay usable in the option copies that
// running coroutines hold.
WindowsUpdateInstaller::WindowsUpdateInstaller(WindowsUpdateInstallerOptions options) : options_(std::move(options)) {
  if (!options_.log) options_.log = shell::defaultLogSink();
  if (!options_.clock) options_.clock = common::systemClock();
  if (!options_.signerReader) {
    const auto timers = tunnels::clockTimers(options_.clock);
    const auto limit = options_.signerLimit;
    options_.signerReader = [timers, limit](const std::filesystem::path& installer) {
      return readSignerThumbprint(installer, {}, limit, timers);
    };
  }
  if (!options_.startElevated) {
    const shell::LogSink log = options_.log;
    options_.startElevated = [log](std::filesystem::path program, std::vector<std::string> arguments) {
      // This ten-minute value goes to the starter itself; runWith puts its own elevatedLimit
      // around the whole call.
      return diagnostics::startElevated(std::move(program), std::move(arguments),
                                        diagnostics::platformElevatedStarter(log), std::chrono::seconds(600));
    };
  }
  if (!options_.exit) options_.exit = exitCallback();
  // Only an unset list is replaced. A list that was given but is empty stays empty and matches no
  // signer.
  if (!options_.expectedThumbprints) options_.expectedThumbprints = builtInSignerThumbprints();
}

Future<bool> WindowsUpdateInstaller::checkInstallerSigner(const std::filesystem::path& installer) const {
  return checkSigner(std::make_shared<const WindowsUpdateInstallerOptions>(options_), installer);
}

Future<std::optional<InstallFailure>> WindowsUpdateInstaller::run(std::filesystem::path installer,
                                                                  std::vector<std::string> corporateIds,
                                                                  std::optional<std::string> zaviraId) const {
  return runWith(std::make_shared<const WindowsUpdateInstallerOptions>(options_), std::move(installer),
                 std::move(corporateIds), std::move(zaviraId));
}

Future<void> WindowsUpdateInstaller::timedStep(std::string step, std::function<Future<void>()> callback) const {
  return timedStepWith(std::make_shared<const WindowsUpdateInstallerOptions>(options_), std::move(step),
                       std::move(callback));
}

// The shared options may be released as soon as this returns; runDetachedWith keeps its own copies
// of the log and the step name for a late failure.
void WindowsUpdateInstaller::runDetached(std::string step, std::function<Future<void>()> callback) const {
  runDetachedWith(std::make_shared<const WindowsUpdateInstallerOptions>(options_), step, callback);
}

}  // namespace vexo::app::settings
