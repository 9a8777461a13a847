/*
 * Decides when to offer the starter routing preset, asks the user through a replaceable host, and
 * installs and activates the preset on a yes. Two coroutine flows share one State: a first-run
 * pick that may install without asking, and the dialog offer, which waits for that pick before it
 * looks at the app state. Conditions are tested again after waits, because the host or the active
 * preset can change meanwhile. Marks in the offer file keep finished work from repeating, and
 * failures of the guarded flows are logged instead of reaching their callers.
 */
#include "app/routing/russian_preset_offer.hpp"

#include <QJsonObject>
#include <QTimer>

#include <any>
#include <exception>
#include <utility>

#include "app/common/display_texts.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/routing/routing_offer_dialog.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/preset_offer_file.hpp"
#include "app/shell/presets_list_model.hpp"
#include "app/shell/router.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/routing_presets_texts.hpp"
#include "app/texts/subscriptions_texts.hpp"

namespace vexo::app::routing {

// Held by shared_ptr and passed by value into the coroutines, so a run that is still waiting can
// outlive the model.
struct RussianPresetOfferModel::State {
  Deps deps;
  std::optional<Host> host;
  // Number of the latest attachHost() call; a detach with an older number is ignored.
  std::uint64_t hostToken = 0;
  bool started = false;
  // The last routingEnabled value seen, kept to tell a switch-on from other state changes.
  bool routingWasOn = false;
  QMetaObject::Connection appStateListener;
  std::optional<bridge::Future<void>> firstRunPick;
  // The offer run still in progress, which later requests join.
  std::optional<bridge::Future<void>> pending;
  // Number of the latest run, so that the callback of an older one cannot clear pending.
  std::uint64_t runs = 0;
  // Set when the offer was wanted but could not be shown; retryPending() acts on it.
  bool runAgain = false;
};

namespace russian_offer_detail {

using OfferState = RussianPresetOfferModel::State;

constexpr std::chrono::milliseconds kOfferNoticeFor{4000};
constexpr const char* kOfferTag = "Russian preset offer: ";

// Rethrows to get at the message, and removes URLs from it before it can reach the log.
std::string offerErrorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return diagnostics::redactUrls(QString::fromUtf8(e.what())).toStdString();
  } catch (...) {
    return "unknown error";
  }
}

// Steps 2 of the run: a host, the core's state read, no active preset.
bool offerWanted(const OfferState& s) {
  // An unset activePresetId counts as "no preset" only once the state has been read; before that
  // it says nothing.
  return s.host.has_value() && s.deps.appState != nullptr && s.deps.appState->stateRead &&
         !s.deps.appState->activePresetId.has_value();
}

// Step 3: the host can show it now and nothing else asks; else the host is
// asked to run the offer again at its next check.
bool offerShowableNow(OfferState& s) {
  // An unset canShowDialog means the dialog cannot be shown, while an unset otherPromptWaiting
  // means nothing else is asking.
  const bool now = s.host && s.host->canShowDialog && s.host->canShowDialog() &&
                   !(s.deps.otherPromptWaiting && s.deps.otherPromptWaiting());
  if (!now) s.runAgain = true;
  return now;
}

// The host is looked up at the moment of showing, since callers get here after waits during which
// it may have been detached. Without one the notice is dropped.
void offerNotice(OfferState& s, const std::function<QString(const texts::AppLocalizations&)>& text) {
  if (!s.host || !s.host->showNotice || !s.host->texts) return;
  s.host->showNotice(text(s.host->texts()));
}

// Loads the stored presets before ensuring the default one, and activates it last, once its id is
// known. Errors pass to the caller.
bridge::Future<std::string> installOffered(std::shared_ptr<OfferState> s) {
  auto loading = s->deps.presets->load();
  co_await loading;
  auto ensuring = s->deps.presets->ensureDefaultPreset();
  const std::string id = co_await ensuring;
  auto activating = s->deps.appState->setActivePreset(id);
  co_await activating;
  co_return id;
}

bridge::Future<void> saveOffer(const OfferState& s, std::function<QJsonObject(QJsonObject)> change) {
  return shell::savePresetOffer(s.deps.offerFile, std::move(change), s.deps.clock);
}

// Leaving early without a mark keeps the offer open for a later check. It is closed only by an
// explicit no or a completed install.
bridge::Future<void> offerSteps(std::shared_ptr<OfferState> s) {
  // This run takes over any earlier request; offerShowableNow() sets the flag again if the dialog
  // still cannot be shown.
  s->runAgain = false;
  // The pick may activate a preset itself, so it has to settle before offerWanted() looks for one.
  if (s->firstRunPick) {
    std::exception_ptr pickFailure;
    try {
      auto picking = *s->firstRunPick;
      co_await picking;
    } catch (...) {
      pickFailure = std::current_exception();
    }
    // The pick logs its own failures; the offer goes on.
    (void)pickFailure;
  }
  // Tested before the file read and the region question, so an offer that is not wanted costs
  // neither.
  if (!offerWanted(*s) || !offerShowableNow(*s)) co_return;

  auto reading = shell::readPresetOffer(s->deps.offerFile);
  const QJsonObject offer = co_await reading;
  const shell::PresetOfferView view = shell::presetOfferView(offer);
  if (view.shown) co_return;

  // A recent "not in Russia" record withholds leave for the address check, but the region is still
  // asked.
  const bool allowAddressCheck = offerMayCheckAddress(view.notInRussiaAt, s->deps.clock->now());
  auto asking = s->deps.region(allowAddressCheck);
  const RegionAnswer answer = co_await asking;
  // Only the time is recorded here, not the shown mark, so the offer can return if a later check
  // answers yes.
  if (answer == RegionAnswer::no) {
    const auto now = s->deps.clock->now();
    auto recording = saveOffer(*s, [now](QJsonObject o) { return shell::recordNotInRussia(std::move(o), now); });
    co_await recording;
    co_return;
  }
  // An undecided region leaves no record, and the next check asks again.
  if (answer != RegionAnswer::yes) co_return;

  // The host may have changed while the region was asked.
  if (!offerWanted(*s) || !offerShowableNow(*s)) co_return;
  auto showing = s->host->ask();
  const std::optional<bool> install = co_await showing;
  // No value means the dialog closed without an answer, which is not a no: nothing is marked.
  if (!install) co_return;

  if (*install) {
    std::exception_ptr failure;
    std::string id;
    try {
      auto installing = installOffered(s);
      id = co_await installing;
    } catch (...) {
      failure = std::current_exception();
    }
    // Returns before the mark below, so a failed install can be offered again.
    if (failure) {
      s->deps.log(std::string(kOfferTag) + "the install failed: " + offerErrorText(failure));
      offerNotice(*s, [failure](const texts::AppLocalizations& l) {
        return texts::installFailed(l, common::userErrorText(l, failure));
      });
      co_return;
    }
    // An unset tunnelActive counts as no tunnel, and then no notice follows the install.
    if (s->deps.tunnelActive && s->deps.tunnelActive()) {
      const QString name = QString::fromStdString(id);
      offerNotice(*s, [name](const texts::AppLocalizations& l) { return texts::activeAppliesNext(l, name); });
    }
  }
  // Reached after a no as well as after a successful install.
  auto marking = saveOffer(*s, [](QJsonObject o) { return shell::markPresetOfferShown(std::move(o)); });
  co_await marking;
}

// The starter install of the first-run pick. It gives way to a preset the
// user added or activated meanwhile: the starter is then only stored.
bridge::Future<void> starterInstallSteps(std::shared_ptr<OfferState> s) {
  auto loading = s->deps.presets->load();
  co_await loading;
  // The list has to be loaded first, or a user with stored presets could look like one without
  // any.
  if (!s->deps.presets->presets().empty() || s->deps.appState->activePresetId) co_return;
  auto ensuring = s->deps.presets->ensureDefaultPreset();
  const std::string id = co_await ensuring;
  // Looked up again because a preset may have been activated while the default one was being
  // stored.
  if (s->deps.appState->activePresetId) co_return;
  // With only the starter in the list the loop falls through; one further preset ends the steps
  // before activation.
  for (const auto& preset : s->deps.presets->presets())
    if (preset.id != id) co_return;
  auto activating = s->deps.appState->setActivePreset(id);
  co_await activating;
  // The starter is active now, so the dialog offer is closed as well.
  auto marking = saveOffer(*s, [](QJsonObject o) { return shell::markPresetOfferShown(std::move(o)); });
  co_await marking;
}

using OfferSteps = bridge::Future<void> (*)(std::shared_ptr<OfferState>);

// Runs the steps; a failure ends them and is logged after the text.
bridge::Future<void> loggedSteps(std::shared_ptr<OfferState> s, OfferSteps steps, std::string failureText) {
  std::exception_ptr failure;
  try {
    // Passes a copy of the pointer, since s is still needed for the log once the steps have
    // failed.
    auto running = steps(s);
    co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) s->deps.log(std::string(kOfferTag) + failureText + offerErrorText(failure));
}

bridge::Future<void> guardedStarterInstall(std::shared_ptr<OfferState> s) {
  return loggedSteps(std::move(s), &starterInstallSteps, "the first-run install failed: ");
}

// Runs its work once per offer file, guarded by the firstRunPickDone mark. An unread app state
// postpones the pick without that mark, so a later start can try again.
bridge::Future<void> firstRunPickSteps(std::shared_ptr<OfferState> s) {
  auto reading = shell::readPresetOffer(s->deps.offerFile);
  const QJsonObject offer = co_await reading;
  if (shell::presetOfferView(offer).firstRunPickDone) co_return;
  if (!s->deps.appState->stateRead) {
    s->deps.log(std::string(kOfferTag) + "the first-run pick postponed: the app state was not read");
    co_return;
  }
  auto loading = s->deps.presets->load();
  co_await loading;
  // Someone who already has presets is not asked for a region, but the pick is still marked done
  // below.
  if (s->deps.presets->presets().empty()) {
    auto asking = s->deps.region(true);
    const RegionAnswer answer = co_await asking;
    if (answer == RegionAnswer::no) {
      const auto now = s->deps.clock->now();
      auto recording = saveOffer(*s, [now](QJsonObject o) { return shell::recordNotInRussia(std::move(o), now); });
      co_await recording;
    } else if (answer == RegionAnswer::yes) {
      // The guarded form logs an install failure and returns normally, so the pick is marked done
      // even then.
      auto installing = guardedStarterInstall(s);
      co_await installing;
    }
  }
  // Also reached when the region stays undecided. An exception from the load or the region
  // question skips it and leaves the pick open.
  auto marking = saveOffer(*s, [](QJsonObject o) { return shell::markFirstRunPickDone(std::move(o)); });
  co_await marking;
}

// Without the app state, the presets or a region source there is nothing to pick, and a finished
// future lets waiting offer runs go on.
bridge::Future<void> guardedFirstRunPick(std::shared_ptr<OfferState> s) {
  if (!s->deps.appState || !s->deps.presets || !s->deps.region) return shell::settledFuture();
  return loggedSteps(std::move(s), &firstRunPickSteps, "the first-run pick: ");
}

bridge::Future<void> guardedOfferRun(std::shared_ptr<OfferState> s) {
  return loggedSteps(std::move(s), &offerSteps, "");
}

}  // namespace russian_offer_detail

namespace rod = russian_offer_detail;

// An age of exactly kNotInRussiaSpares allows the check again. So does a negative age, which
// arises when the clock was set back after the record; otherwise a record in the future could
// block the check for long.
bool offerMayCheckAddress(std::optional<std::chrono::system_clock::time_point> notInRussiaAt,
                          std::chrono::system_clock::time_point now) {
  if (!notInRussiaAt) return true;
  const auto age = now - *notInRussiaAt;
  return !(age >= std::chrono::system_clock::duration::zero() && age < kNotInRussiaSpares);
}

RoutingOfferQuestion russianOfferQuestion(const texts::AppLocalizations& l) {
  RoutingOfferQuestion q;
  q.title = texts::installRussianDefaultAll(l, QString::fromLatin1(shell::kStarterPresetName));
  q.text = texts::russianServicesGo(l);
  q.note = texts::changePresetLater(l);
  q.notNow = texts::notNow(l);
  q.apply = texts::install(l);
  q.key = QStringLiteral("russian-offer");
  q.applyKeySuffix = QStringLiteral("install");
  // Escape therefore counts as a real no and closes the offer for good, unlike a dialog that ends
  // without an answer.
  q.escapeAnswersNo = true;
  return q;
}

// Fills in the clock and the log, which the steps call without testing them. Other callbacks may
// stay unset and are tested at their use.
RussianPresetOfferModel::RussianPresetOfferModel(Deps deps, QObject* parent)
    : QObject(parent), state_(std::make_shared<State>()) {
  state_->deps = std::move(deps);
  if (!state_->deps.clock) state_->deps.clock = common::systemClock();
  if (!state_->deps.log) state_->deps.log = shell::defaultLogSink();
}

RussianPresetOfferModel::~RussianPresetOfferModel() {
  // A run still waiting finds no host: it shows nothing more.
  state_->host.reset();
}

std::uint64_t RussianPresetOfferModel::attachHost(Host host) {
  state_->host = std::move(host);
  return ++state_->hostToken;
}

// If host 1 is replaced by host 2 and only then detaches, token 1 no longer matches and host 2
// stays.
void RussianPresetOfferModel::detachHost(std::uint64_t token) {
  if (token == state_->hostToken) state_->host.reset();
}

bool RussianPresetOfferModel::hostAttached() const { return state_->host.has_value(); }
bool RussianPresetOfferModel::pendingRequest() const { return state_->runAgain; }

void RussianPresetOfferModel::retryPending() {
  if (!state_->runAgain) return;
  // Cleared before the new check, which may set it again before requestCheck() returns.
  state_->runAgain = false;
  (void)requestCheck();
}

void RussianPresetOfferModel::start() {
  if (state_->started) return;
  state_->started = true;
  if (shell::AppStateModel* appState = state_->deps.appState) {
    // Taken before connecting, so routing that is already on at start does not count as switched
    // on.
    state_->routingWasOn = appState->routingEnabled;
    state_->appStateListener = connect(appState, &shell::AppStateModel::changed, this, [this, appState] {
      const bool on = appState->routingEnabled;
      const bool switchedOn = on && !state_->routingWasOn;
      state_->routingWasOn = on;
      if (switchedOn) (void)requestCheck();
    });
  }
  (void)runFirstRunPick();
}

// The exchange leaves an empty connection behind, so a second call has nothing to disconnect.
void RussianPresetOfferModel::dispose() { disconnect(std::exchange(state_->appStateListener, {})); }

// Takes effect as the pick only if set before start(), which otherwise begins one of its own.
void RussianPresetOfferModel::setFirstRunPick(bridge::Future<void> pick) { state_->firstRunPick = std::move(pick); }

// Overlapping requests share one run, so two dialogs cannot come from two quick triggers.
bridge::Future<void> RussianPresetOfferModel::requestCheck() {
  if (state_->pending && !state_->pending->ready()) return *state_->pending;
  const std::uint64_t number = ++state_->runs;
  bridge::Future<void> running = rod::guardedOfferRun(state_);
  // A run that finished at once is not stored, as there is nothing left to join.
  if (running.ready()) return running;
  state_->pending = running;
  // Weak, because State holds the pending future and a strong pointer in its callback would keep
  // both alive.
  std::weak_ptr<State> weak = state_;
  running.then([weak, number](const bridge::Future<void>&) {
    if (auto s = weak.lock(); s && s->runs == number) s->pending.reset();
  });
  return running;
}

// Not guarded: a failure reaches the caller through the future.
bridge::Future<std::string> RussianPresetOfferModel::installOfferedPreset() { return rod::installOffered(state_); }

// Later calls get the same future, so the pick starts at most once per model.
bridge::Future<void> RussianPresetOfferModel::runFirstRunPick() {
  if (!state_->firstRunPick) state_->firstRunPick = rod::guardedFirstRunPick(state_);
  return *state_->firstRunPick;
}

bridge::Future<void> RussianPresetOfferModel::installStarter() { return rod::guardedStarterInstall(state_); }

// The host keeps plain pointers to the router and the messenger, so both must outlive it.
RussianPresetOfferModel::Host routerRussianOfferHost(shell::Router& router, shell::ScaffoldMessengerKey* messenger,
                                                     std::function<bool()> canShow,
                                                     std::function<const texts::AppLocalizations&()> texts) {
  RussianPresetOfferModel::Host host;
  shell::Router* r = &router;
  host.canShowDialog = std::move(canShow);
  host.texts = texts;
  host.ask = [r, texts]() -> bridge::Future<std::optional<bool>> {
    bridge::Promise<std::optional<bool>> answered;
    // The chosen button pops the dialog with a bool, which arrives in the callback below as the
    // route's result.
    QWidget* content = makeRoutingOfferDialog(russianOfferQuestion(texts()), [r](bool yes) { r->pop(std::any(yes)); });
    // A click outside must not pass for an answer; Escape is "not now".
    r->showDialog(content, shell::Router::DialogOptions{.barrierDismissible = false})
        .then([answered](const bridge::Future<std::any>& shown) mutable {
          // The pointer form of any_cast gives null for an empty or differently typed result
          // instead of throwing. That and a failed route both become "no answer".
          const bool* yes = shown.failed() ? nullptr : std::any_cast<bool>(&shown.get());
          answered.set_value(yes ? std::optional<bool>(*yes) : std::nullopt);
        });
    // Focus is set on the next turn of the event loop, and the guard covers content destroyed by
    // then.
    QPointer<QWidget> guarded(content);
    QTimer::singleShot(0, content, [guarded] {
      if (guarded) guarded->setFocus(Qt::OtherFocusReason);
    });
    return answered.future();
  };
  host.showNotice = [messenger](const QString& text) {
    if (messenger == nullptr || messenger->currentState() == nullptr) return;
    shell::SnackBar bar;
    bar.text = text;
    bar.duration = rod::kOfferNoticeFor;
    messenger->currentState()->showSnackBar(std::move(bar));
  };
  return host;
}

}  // namespace vexo::app::routing
