#pragma once
// Small background tasks start-up runs once after the first frame (and the
// direct-DNS status model it creates): the device country kept in the
// reach-check settings, the corporate connections that come up by
// themselves, the direct-DNS status, and the 30-day test of the regional
// preset offer. Each takes what it acts on as plain arguments and hooks.
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/bridge/types_settings.hpp"
#include "app/common/clock.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::shell {
class AppStateModel;
}

namespace vexo::app::tunnels {

// ---- the regional preset offer ----

inline constexpr std::chrono::seconds kPresetOfferQuiet{2592000};  // 30 days

// Whether the offer was declined less than 30 days before `now`; false for
// none and for a time in the future.
bool presetOfferDeclinedRecently(std::optional<common::Clock::TimePoint> declinedAt, common::Clock::TimePoint now);

// ---- the device country ----

// The system region as a two-letter upper-case country code: trimmed and
// upper-cased, kept only when it is two letters A to Z. A reader that
// throws logs "deviceCountry: the device signals could not be read (<type>)"
// and gives none.
std::optional<std::string> readDeviceCountry(const std::function<std::optional<std::string>()>& systemRegionCode,
                                             const shell::LogSink& log);

// Stores a device country that differs from the reach-check settings' one
// through AppStateModel::setReachProbe (same target lists and download-check
// flag). Never fails: a failure logs "the device country could not be stored
// (<type>)".
bridge::Future<void> storeDeviceCountry(shell::AppStateModel& appState,
                                        std::function<std::optional<std::string>()> systemRegionCode,
                                        shell::LogSink log);

// ---- corporate connections at start-up ----

struct CorporateAutoConnectInputs {
  struct Profile {
    std::string id;
    bool autoConnect = false;
  };
  // The corporate ids the update-resume record brings back; none when its
  // state is none.
  std::optional<std::vector<std::string>> updateResumeIds;
  // Those of the graphics-relaunch record.
  std::vector<std::string> graphicsRelaunchIds;
  // The corporate profiles in the controller's order.
  std::vector<Profile> profiles;
  bool corporateAvailable = false;
  // The update-resume record carries a tunnel to resume.
  bool resumeCarriesTunnel = false;
  // The other VPNs active on the system (start-up's list).
  std::function<std::vector<std::string>()> otherActiveVpns;
  // Start-up's notice of the other VPNs: their names and the ids left off.
  std::function<void(const std::vector<std::string>& otherVpns, const std::vector<std::string>& leftOff)>
      otherVpnNotice;
  // CorporateController::autoConnect with the filter of the chosen ids.
  std::function<bridge::Future<void>(std::function<bool(const std::string& id)> chosen)> autoConnect;
  shell::LogSink log;
};

// Brings back the connections start-up must restore and switches on those
// flagged to come up by themselves, unless another VPN is on.
bridge::Future<void> corporateAutoConnect(CorporateAutoConnectInputs inputs);

// ---- the direct-DNS status ----

// The core's direct-DNS status for one visit of the network settings: read
// at creation, 500 ms after the last of a burst of connectivity changes or
// resumes, and on request. A read asked for while one is under way joins it
// and makes it run once more.
class DirectDnsStatusWatcher : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kAfterConnectivity{500};

  struct Calls {
    // Hands the DNS context to the core.
    std::function<bridge::Future<void>()> reportDnsContext;
    std::function<bridge::Future<bridge::DirectDnsStatus>()> readStatus;
    // Each calls `fn` on every change until the returned function is
    // called; none: no such changes are seen.
    std::function<std::function<void()>(std::function<void()> fn)> listenConnectivity{};
    std::function<std::function<void()>(std::function<void()> fn)> listenResume{};
  };

  DirectDnsStatusWatcher(Calls calls, shell::LogSink log, std::shared_ptr<common::Clock> clock = common::systemClock(),
                         QObject* parent = nullptr);
  ~DirectDnsStatusWatcher() override;

  const std::optional<bridge::DirectDnsStatus>& status() const;
  bool failed() const;

  bridge::Future<void> refresh();
  // A connectivity change or a resume: a refresh 500 ms later (a newer one
  // restarts the wait).
  void debounce();
  // Ends the listening and the wait; a read under way changes nothing.
  void dispose();

  struct State;

 signals:
  void changed();

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<common::Clock> clock_;
  std::optional<common::Clock::TimerId> pending_;
  std::function<void()> stopConnectivity_;
  std::function<void()> stopResume_;
};

// What the network settings route creates its watcher with (one per visit,
// owned by `parent`).
struct DirectDnsStatusFactory {
  std::function<DirectDnsStatusWatcher*(QObject* parent)> create;
};

}  // namespace vexo::app::tunnels
