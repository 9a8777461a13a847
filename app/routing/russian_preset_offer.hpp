#pragma once
// RussianPresetOfferModel: the one-time offer of the starter preset
// "Russian Default All" to a user in Russia who has no active preset yet.
// It lives as long as the process; the screen that can show its dialog
// attaches itself as the host. The region answer, the dialog and the
// notices come in as function values, so the order of the steps is tested
// without widgets.
//
// What is stored lies in "russian_preset_offer.json" (preset_offer_file):
// the offer is marked shown after "Not now" and after an install; a dialog
// that got no answer, an unknown region or a failed install leave it to a
// later run. While the region check says "not in Russia", its address
// check runs at most once per 30 days.

#include <QObject>
#include <QPointer>
#include <QString>

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/future.hpp"
#include "app/common/clock.hpp"
#include "app/routing/region_detector.hpp"
#include "app/routing/subscription_routing_offer.hpp"
#include "app/shell/model_support.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::shell {
class AppStateModel;
class PresetsListModel;
class Router;
class ScaffoldMessengerKey;
}  // namespace vexo::app::shell

namespace vexo::app::routing {

// How long a "not in Russia" answer spares the address check.
inline constexpr std::chrono::hours kNotInRussiaSpares{24 * 30};

// Whether the address check may run, given when the region check last
// said "not in Russia": unless that lies within the past 30 days (a time
// in the future does not count).
bool offerMayCheckAddress(std::optional<std::chrono::system_clock::time_point> notInRussiaAt,
                          std::chrono::system_clock::time_point now);

// The offer dialog's texts, keyed "russian-offer" (buttons
// "russian-offer-not-now" and "russian-offer-install"); Escape answers
// "not now".
RoutingOfferQuestion russianOfferQuestion(const texts::AppLocalizations& l);

class RussianPresetOfferModel : public QObject {
  Q_OBJECT

 public:
  struct Host {
    // The host can show a dialog now (the navigator is ready, no splash).
    std::function<bool()> canShowDialog;
    // The offer dialog: true install, false not now, none when the host
    // went away before an answer.
    std::function<bridge::Future<std::optional<bool>>()> ask;
    // A 4-second notice in the host's message area.
    std::function<void(const QString&)> showNotice;
    // The catalogue the notices are written in.
    std::function<const texts::AppLocalizations&()> texts;
  };
  struct Deps {
    std::filesystem::path offerFile;
    shell::AppStateModel* appState = nullptr;  // must outlive the controller
    shell::PresetsListModel* presets = nullptr;
    // RegionDetector.detect with the address check allowed or not.
    std::function<bridge::Future<RegionAnswer>(bool allowAddressCheck)> region;
    // A tunnel is connecting or connected.
    std::function<bool()> tunnelActive;
    // Another prompt waits (the subscription routing offers).
    std::function<bool()> otherPromptWaiting;
    std::shared_ptr<common::Clock> clock = common::systemClock();
    shell::LogSink log = shell::defaultLogSink();
  };

  explicit RussianPresetOfferModel(Deps deps, QObject* parent = nullptr);
  ~RussianPresetOfferModel() override;

  // The host that shows the dialogs; answers the token its detach names.
  std::uint64_t attachHost(Host host);
  // Forgets the host only while it is still the one of `token`: a host that
  // was replaced since leaves the newer one alone.
  void detachHost(std::uint64_t token);
  bool hostAttached() const;

  // Once (a second start does nothing): follows the app state, where
  // routing switched from off to on requests a check, and runs the
  // first-run pick that later checks wait for.
  void start();
  // Stops following the app state; nothing is asked for afterwards.
  void dispose();

  // The first-run pick the runs wait for (none: nothing to wait for).
  void setFirstRunPick(bridge::Future<void> pick);

  // The check under way, else a new one. Never fails.
  bridge::Future<void> requestCheck();
  // A check stopped because the host could not show the offer yet.
  bool pendingRequest() const;
  // Runs that check now when one is pending.
  void retryPending();

  // Loads the presets, makes sure the starter preset is stored, makes it
  // active; answers its id.
  bridge::Future<std::string> installOfferedPreset();

  // The first-run pick of a fresh installation: with no stored preset, the
  // region decides whether the starter preset is installed ("yes") or the
  // answer "not in Russia" is kept ("no"); then the pick is marked done in
  // the offer file. Runs once per program run (a second call answers the
  // first run, and the offer's runs wait for it) and once per installation,
  // except that an app state not read yet or a failure leaves it to the
  // next program run. Never fails: failures are logged.
  bridge::Future<void> runFirstRunPick();
  // On a still empty list with no active preset: installs the starter
  // preset, makes it active and marks the offer shown, unless a preset of
  // the user's own or an active one turned up meanwhile. Never fails.
  bridge::Future<void> installStarter();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The host over the app's router: the dialog is a modal entry (a click
// outside answers nothing, Escape is "not now"); the notices are 4-second
// snack bars through `messenger`. `canShow` tells whether a dialog may
// come now (the router's place, the foreground).
RussianPresetOfferModel::Host routerRussianOfferHost(shell::Router& router, shell::ScaffoldMessengerKey* messenger,
                                                     std::function<bool()> canShow,
                                                     std::function<const texts::AppLocalizations&()> texts);

}  // namespace vexo::app::routing
