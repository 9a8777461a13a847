#pragma once
// The app-wide connection notices: snack bars about the connections that
// show whatever screen is open and lead to where the user can act.
//
//   AutoGroupNoticeListener  the automatic group left a failing server
//                            (one notice at a time, the newest wins);
//   HeldConnectionsNotice    connections held back at start because another
//                            VPN was on;
//   CorporateNoticeListener  a wanted corporate connection's session ended:
//                            its action signs in again.
//
// Names from outside (server, tunnel and profile names, VPN interface
// names) pass sanitizeSingleLine before they reach a snack bar.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/common/clock.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/tunnels/auto/auto_group_events.hpp"

class QWidget;

namespace vexo::app::texts {
class AppLocalizations;
}
namespace vexo::app::tunnels {
class AutoGroupModel;
class ActiveZaviraController;
class ZaviraListModel;
}  // namespace vexo::app::tunnels
namespace vexo::app::corporate {
class CorporateController;
}

namespace vexo::app::shell {

class Router;

// A switch notice older than this shows nothing.
inline constexpr std::chrono::microseconds kSwitchNoticeMaxAge{10'000'000};
inline constexpr std::chrono::milliseconds kSwitchNoticeDuration{8000};
inline constexpr std::chrono::milliseconds kHeldNoticeDuration{20000};
inline constexpr std::chrono::milliseconds kSessionEndedNoticeDuration{10000};

// The text of a switch notice; none when nothing is to be shown (no server
// left, or the reason is `connect` or `marked`).
std::optional<QString> switchNoticeText(const texts::AppLocalizations& l, const tunnels::MemberSwitchEvent& event);

class AutoGroupNoticeListener final : public QObject {
  Q_OBJECT
 public:
  // `textContext` gives the catalogue; `openTunnel` goes to the entry.
  AutoGroupNoticeListener(ScaffoldMessengerKey& key, QWidget* textContext,
                          std::function<void(const std::string&)> openTunnel,
                          std::shared_ptr<common::Clock> clock = common::systemClock(), QObject* parent = nullptr);

  // Moves the subscription to `model` (nullptr: none).
  void setModel(tunnels::AutoGroupModel* model);
  void onSwitch(const tunnels::MemberSwitchEvent& event);

  int noticeCounter() const { return counter_; }
  std::optional<int> shownNotice() const { return shown_; }
  std::optional<int> retiredNotice() const { return retired_; }

 private:
  ScaffoldMessengerKey& key_;
  QPointer<QWidget> textContext_;
  std::function<void(const std::string&)> openTunnel_;
  std::shared_ptr<common::Clock> clock_;
  QPointer<tunnels::AutoGroupModel> model_;
  QMetaObject::Connection subscription_;
  int counter_ = 0;
  std::optional<int> shown_;
  std::optional<int> retired_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// What the start-up hold record holds: the connections not connected at
// start and the other VPNs that held them.
struct HeldAtStart {
  std::optional<std::string> heldZaviraId;
  std::vector<std::string> heldCorporateIds;  // in the record's key order
  QStringList otherVpnNames;
  bool empty() const { return !heldZaviraId && heldCorporateIds.empty(); }
};

// The start-up hold record as the notice sees it: what it holds, how to
// empty it, and the object whose changed() tells of a change.
struct HeldRecordAccess {
  QObject* notifier = nullptr;
  std::function<HeldAtStart()> read;
  std::function<void()> clear;
};

class HeldConnectionsNotice final : public QObject {
  Q_OBJECT
 public:
  // The notice shows only while `router` shows a real page with nothing
  // stacked above it; a record that arrives earlier waits for one.
  HeldConnectionsNotice(ScaffoldMessengerKey& key, Router& router, QWidget* textContext, QObject* parent = nullptr);
  ~HeldConnectionsNotice() override;

  // Moves the listeners; a new record that is not empty is looked at after
  // the current frame.
  void setModels(HeldRecordAccess hold, tunnels::ActiveZaviraController* controller, tunnels::ZaviraListModel* list,
                 corporate::CorporateController* corporate);

  bool showing() const { return bar_.has_value() && !bar_->isClosed(); }
  // The notice's action: clears the record and opens the first held one.
  void open();

 public slots:
  void onHoldChanged();

 private:
  void onControllerChanged();
  QStringList heldNames(const HeldAtStart& held) const;

  ScaffoldMessengerKey& key_;
  Router& router_;
  QPointer<QWidget> textContext_;
  HeldRecordAccess hold_;
  QPointer<QObject> holdNotifier_;
  QPointer<tunnels::ActiveZaviraController> controller_;
  QPointer<tunnels::ZaviraListModel> list_;
  QPointer<corporate::CorporateController> corporate_;
  QMetaObject::Connection holdConnection_;
  QMetaObject::Connection controllerConnection_;
  int routerListener_ = 0;
  bool waitingForPage_ = false;
  std::optional<SnackBarHandle> bar_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class CorporateNoticeListener final : public QObject {
  Q_OBJECT
 public:
  // The action signs in with dialogs on `router`.
  CorporateNoticeListener(ScaffoldMessengerKey& key, Router& router, QWidget* textContext, QObject* parent = nullptr);

  // Moves the subscription to `corporate` (nullptr: none).
  void setModel(corporate::CorporateController* corporate);
  // "<name>: the session has ended…" for 10 s while corporate connections
  // are offered and the record exists; "Sign in" runs resumeSignIn.
  void onSignInNeeded(const QString& id);

 private:
  ScaffoldMessengerKey& key_;
  Router& router_;
  QPointer<QWidget> textContext_;
  QPointer<corporate::CorporateController> corporate_;
  QMetaObject::Connection subscription_;
};

}  // namespace vexo::app::shell
