/*
 * Carries out what the settings controls ask for: an action calls a setter on the app state model,
 * waits for it, and turns a failure into a snack bar, a log line or both, or lets it through to
 * the caller. Widgets and the model come as QPointers, because either can go while a coroutine is
 * suspended, and are looked at again after a wait. NetworkProfilePoll repeats one of these actions
 * on a clock. The functions at the end run the import dialog and decide whether a routing notice
 * shows.
 */
#include "app/shell/general_settings_actions.hpp"

#include <exception>
#include <utility>

#include <QClipboard>
#include <QGuiApplication>

#include "app/common/display_texts.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/import_texts.hpp"
#include "app/texts/network_settings_texts.hpp"
#include "app/texts/settings_texts.hpp"

namespace vexo::app::shell {

// The element is only the sign that the settings are still on screen; the bar itself goes to the
// app-wide messenger. False means the text was not shown.
bool showSettingsNotice(const QPointer<QWidget>& element, const QString& text) {
  if (!element) return false;
  ScaffoldMessenger* messenger = appScaffoldMessengerKey().currentState();
  if (!messenger) return false;
  SnackBar bar;
  bar.text = text;
  bar.duration = kSettingsNoticeDuration;
  messenger->showSnackBar(std::move(bar));
  return true;
}

namespace general_settings_detail {

// The user's text of a failure (web addresses masked), while the element
// is shown.
std::optional<QString> failureTextFor(const QPointer<QWidget>& element, const std::exception_ptr& error) {
  // A nullopt tells the caller that nobody is left to read the text. Callers use the element right
  // after this with no wait between, so this check holds for them too.
  if (!element) return std::nullopt;
  return common::userErrorText(localizedTexts(element.data()), error);
}

}  // namespace general_settings_detail

namespace gsd = general_settings_detail;

// A failed setter does not fail the returned future. It ends as a notice, or silently once the
// element is gone, since this action has no log.
bridge::Future<void> switchStartAtLogon(QPointer<QWidget> element, QPointer<AppStateModel> model, bool flag) {
  if (!model) co_return;
  std::exception_ptr failure;
  try {
    auto setting = model->setAutostart(flag);
    co_await setting;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (auto reason = gsd::failureTextFor(element, failure))
    showSettingsNotice(element, texts::autostartChangeFailed(localizedTexts(element.data()), *reason));
}

// Saves first, then applies the list live. A failed save skips the second step, and a failure of
// either one shows the same notice.
bridge::Future<void> applySystemProxyBypass(QPointer<QWidget> element, QPointer<AppStateModel> model, std::string text,
                                            bool local) {
  if (!model) co_return;
  std::exception_ptr failure;
  try {
    auto saving = model->setSystemProxyBypass(std::move(text), local);
    co_await saving;
    // The model can go during the save; the live step would be a call through a null pointer.
    if (!model) co_return;
    auto applying = model->applySystemProxyBypassLive();
    co_await applying;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (auto reason = gsd::failureTextFor(element, failure))
    showSettingsNotice(element, texts::couldntSaveBypassList(localizedTexts(element.data()), *reason));
}

bridge::Future<void> switchBypassLocal(QPointer<QWidget> element, QPointer<AppStateModel> model, bool local) {
  if (!model) return settledFuture();
  // `model` is copied and not moved: the next argument reads through it, and C++ doesn't fix the
  // order in which arguments are evaluated.
  return applySystemProxyBypass(std::move(element), model, model->systemProxyBypass, local);
}

bridge::Future<void> editBypassList(QPointer<QWidget> element, QPointer<AppStateModel> model, BypassListAsk ask) {
  if (!model || !ask) co_return;
  auto asking = ask(model->systemProxyBypass);
  std::optional<std::string> answer = co_await asking;
  // No answer changes nothing, while an empty string is an answer and gets saved. The local flag
  // is read only after the wait, so a switch made while the question was open is kept.
  if (!answer || !element || !model) co_return;
  auto applying = applySystemProxyBypass(element, model, std::move(*answer), model->systemProxyBypassLocal);
  co_await applying;
}

// Failures are not caught here: they reach the caller, and a failed save skips the refresh.
bridge::Future<void> switchDirectDnsMode(QPointer<AppStateModel> model, bool useNetworkDns,
                                         std::optional<DirectDnsWatch> watch) {
  if (!model) co_return;
  if (useNetworkDns) {
    auto saving = model->setDnsDirectMode(bridge::DirectMode::network, std::nullopt);
    co_await saving;
  } else {
    std::optional<std::vector<std::string>> seed;
    // Only an empty stored list is seeded, with the servers the watch saw last. If the user
    // already has a list, or there is no watch, the setter gets nullopt instead.
    if (model->dnsDirectServers.empty() && watch && watch->lastServers) seed = watch->lastServers();
    auto saving = model->setDnsDirectMode(bridge::DirectMode::custom, std::move(seed));
    co_await saving;
  }
  if (watch && watch->refresh) {
    auto refreshing = watch->refresh();
    co_await refreshing;
  }
}

bridge::Future<void> resetDnsToDefaults(QPointer<AppStateModel> model, std::optional<DirectDnsWatch> watch) {
  if (!model) co_return;
  auto restoring = model->restoreDefaultDns();
  co_await restoring;
  if (watch && watch->refresh) {
    auto refreshing = watch->refresh();
    co_await refreshing;
  }
}


// Catches what resetDnsToDefaults lets through, from the restore or from the refresh after it. The
// log gets the failure even when the element is gone; the notice needs the element.
bridge::Future<void> pressResetDnsToDefaults(QPointer<QWidget> element, QPointer<AppStateModel> model,
                                             std::optional<DirectDnsWatch> watch, LogSink log) {
  std::exception_ptr failure;
  try {
    auto resetting = resetDnsToDefaults(model, std::move(watch));
    co_await resetting;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (log) log("DnsSettingsSection: resetting DNS to defaults failed: " + errorText(failure));
  if (auto reason = gsd::failureTextFor(element, failure))
    showSettingsNotice(element, texts::couldntSave(localizedTexts(element.data()), *reason));
}

namespace general_settings_detail {

// Runs one setter; a failure goes to the log only (the control keeps the
// stored value, which the setter left as it was).
bridge::Future<void> runLoggedStep(std::function<bridge::Future<void>()> step, std::string what, LogSink log) {
  std::exception_ptr failure;
  // The call to step() is inside the try as well, so an exception thrown before there is a future
  // is logged like a failed future.
  try {
    auto running = step();
    co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  // errorLogText: the error trimmed and cut, web addresses masked.
  if (failure && log)
    log("KillSwitchSettings: " + what + " failed: " + diagnostics::errorLogText(failure).toStdString());
}

}  // namespace general_settings_detail

bridge::Future<void> switchKillSwitch(QPointer<AppStateModel> model, bool flag, LogSink log) {
  if (!model) return settledFuture();
  // The step holds only a QPointer and so checks the model once more; a model gone by then counts
  // as a finished step, not as a failure.
  return gsd::runLoggedStep([model, flag] { return model ? model->setKillSwitchEnabled(flag) : settledFuture(); },
                            flag ? "turning the kill switch on" : "turning the kill switch off", std::move(log));
}

bridge::Future<void> chooseAllowLanMode(QPointer<AppStateModel> model, bridge::AllowLanMode mode, LogSink log) {
  if (!model) return settledFuture();
  return gsd::runLoggedStep([model, mode] { return model ? model->setAllowLanMode(mode) : settledFuture(); },
                            "setting the LAN mode", std::move(log));
}

bridge::Future<void> pollNetworkProfile(QPointer<AppStateModel> model, LogSink log) {
  if (!model) return settledFuture();
  return gsd::runLoggedStep([model] { return model ? model->refreshNetworkProfile() : settledFuture(); },
                            "reading the network", std::move(log));
}

// With the kill switch off, or with a LAN mode other than auto_, there is no polling.
bool pollsNetworkProfile(bool killSwitchOn, bridge::AllowLanMode mode) {
  return killSwitchOn && mode == bridge::AllowLanMode::auto_;
}

// The closing update() starts polling at once if the settings already call for it; later changes
// need a call to update() from outside.
NetworkProfilePoll::NetworkProfilePoll(QPointer<AppStateModel> model, std::shared_ptr<common::Clock> clock, LogSink log)
    : model_(std::move(model)), clock_(std::move(clock)), log_(std::move(log)) {
  update();
}

// The scheduled lambdas hold a bare `this`. The flag makes a callback that still comes after this
// point leave the object alone, and the cancel drops the one that is waiting.
NetworkProfilePoll::~NetworkProfilePoll() {
  *alive_ = false;
  if (timer_) clock_->cancel(*timer_);
}

// Can be called after any change: it acts only when the wish and running() differ, so a poll under
// way keeps its rhythm.
void NetworkProfilePoll::update() {
  const bool wanted = model_ && pollsNetworkProfile(model_->killSwitchEnabled, model_->allowLanMode);
  if (wanted == running()) return;
  if (!wanted) {
    clock_->cancel(*timer_);
    timer_.reset();
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  // The first reading has no delay; the regular interval begins in tick().
  timer_ = clock_->schedule(std::chrono::milliseconds(0), [this, alive] {
    if (alive.lock() && *alive.lock()) tick();
  });
}

void NetworkProfilePoll::tick() {
  // This timer has fired, so its handle is dropped before any return. If the settings no longer
  // want polling, no new one is set and the chain ends here.
  timer_.reset();
  if (!model_ || !pollsNetworkProfile(model_->killSwitchEnabled, model_->allowLanMode)) return;
  // Not waited for, so the interval counts from the start of a reading. A failed reading is logged
  // by runLoggedStep and doesn't stop the next one.
  auto reading = pollNetworkProfile(model_, log_);
  (void)reading;
  std::weak_ptr<bool> alive = alive_;
  timer_ = clock_->schedule(kNetworkProfilePoll, [this, alive] {
    if (alive.lock() && *alive.lock()) tick();
  });
}

void copyWithNotice(const QPointer<QWidget>& element, const QString& text) {
  // The copy is made in any case; only the notice depends on the element and the messenger.
  QGuiApplication::clipboard()->setText(text);
  if (!element) return;
  ScaffoldMessenger* messenger = appScaffoldMessengerKey().currentState();
  if (!messenger) return;
  SnackBar bar;
  bar.text = texts::copiedToClipboard(localizedTexts(element.data()), text);
  bar.duration = kCopyNoticeDuration;
  messenger->showSnackBar(std::move(bar));
}

bridge::Future<void> turnTunOnAndConnect(QPointer<AppStateModel> model, std::function<bridge::Future<void>()> connect,
                                         LogSink log) {
  if (!model) co_return;
  std::exception_ptr failure;
  // Names the part under way, so the log tells a failed switch from a failed connection.
  // Connecting starts only after the switch has succeeded.
  std::string step = "turning TUN on";
  try {
    auto switching = model->setTunEnabled(true);
    co_await switching;
    if (connect) {
      step = "connecting";
      auto connecting = connect();
      co_await connecting;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && log) log("KillSwitchTunNotice: " + step + " failed: " + errorText(failure));
}

bridge::Future<bool> saveLanProxy(QPointer<QWidget> element, QPointer<AppStateModel> model, bridge::LanProxyMode mode,
                                  std::optional<std::string> user, std::optional<std::string> password, LogSink log) {
  if (!model) co_return false;
  // User and password count as a pair: with just one of them given, both are dropped and the
  // setter gets neither.
  if (!user || !password) {
    user.reset();
    password.reset();
  }
  std::exception_ptr failure;
  try {
    auto saving = model->setLanProxy(mode, std::move(user), std::move(password));
    co_await saving;
  } catch (...) {
    failure = std::current_exception();
  }
  // True needs a saved setting and an element that is still there. False can therefore also follow
  // a save that worked, when the element went meanwhile.
  if (!failure) co_return static_cast<bool>(element);
  // The error is the core's text about the call; the credentials are not
  // part of it, and this line names none.
  if (log) log("LanProxySection: saving failed: " + errorText(failure));
  if (auto reason = gsd::failureTextFor(element, failure))
    showSettingsNotice(element, texts::couldntSave(localizedTexts(element.data()), *reason));
  co_return false;
}

bridge::Future<void> storeReachList(QPointer<AppStateModel> model, ReachListSide side, std::vector<std::string> list,
                                    LogSink log) {
  if (!model) return settledFuture();
  // A copy of both lists, because the setter takes them together and the other side must go along
  // unchanged. `stored` points into this copy, so the model's own value is untouched until the
  // setter runs.
  bridge::ReachProbe probe = model->reachProbe;
  auto& stored = side == ReachListSide::global ? probe.global : probe.domestic;
  // The same entries in another order are a different list and get stored.
  if (stored == list) return settledFuture();
  stored = std::move(list);
  return gsd::runLoggedStep(
      [model, probe = std::move(probe)]() mutable { return model ? model->setReachProbe(probe) : settledFuture(); },
      "storing the reach-check list", std::move(log));
}

bridge::Future<bridge::HappImportResult> importHappText(std::string text, HappImporter importer) {
  const QString trimmed = QString::fromStdString(text).trimmed();
  // Text made of blanks alone is refused before the importer is called; the exception reaches the
  // caller when it awaits the future.
  if (trimmed.isEmpty()) throw HappInputEmpty();
  auto importing = importer(trimmed.toStdString());
  bridge::HappImportResult result = co_await importing;
  co_return result;
}

QString happImportedText(const texts::AppLocalizations& t, const bridge::HappImportResult& result) {
  const QString id = QString::fromStdString(result.preset_id);
  // Two notes, for example, give the text with the count 2; without notes it names only the
  // preset.
  if (result.notes.empty()) return texts::imported(t, id);
  return texts::happSpecificFieldsIgnored(t, id, static_cast<std::int64_t>(result.notes.size()));
}

bridge::Future<void> runHappImport(HappDialogControls controls, std::string text, HappImporter importer) {
  if (controls.setBusy) controls.setBusy(true);
  if (controls.setError) controls.setError(std::nullopt);
  std::exception_ptr failure;
  std::optional<bridge::HappImportResult> result;
  try {
    auto importing = importHappText(std::move(text), std::move(importer));
    result = co_await importing;
  } catch (...) {
    failure = std::current_exception();
  }
  // The dialog can be closed during the import. A finished import is not undone, but no control is
  // called and no notice appears.
  if (!controls.dialog) co_return;
  if (failure) {
    if (controls.setBusy) controls.setBusy(false);
    if (controls.setError) controls.setError(common::userErrorText(localizedTexts(controls.dialog.data()), failure));
    co_return;
  }
  // Built before close(), as the texts are looked up through the dialog, which may not survive
  // closing. The busy state is left on after a success, since the dialog is on its way out.
  const QString notice = happImportedText(localizedTexts(controls.dialog.data()), *result);
  if (controls.close) controls.close();
  ScaffoldMessenger* messenger = appScaffoldMessengerKey().currentState();
  if (!messenger) co_return;
  SnackBar bar;
  bar.text = notice;
  bar.duration = kSettingsNoticeDuration;
  messenger->showSnackBar(std::move(bar));
}

// The notice is held back only when the routing page is known to be the current one. With no way
// to ask, or a check that throws, it shows.
bool routingIssuesSnackShows(const std::function<bool()>& routingPageIsCurrent, const LogSink& log) {
  if (!routingPageIsCurrent) return true;
  try {
    return !routingPageIsCurrent();
  } catch (...) {
    if (log)
      log("[routing-issues] the route check failed (" + errorTypeName(std::current_exception()) +
          "); the snackbar shows");
    return true;
  }
}

}  // namespace vexo::app::shell
