#pragma once
// The root application: the window title, the router of the whole UI, and
// the app-wide layers around the routed page, each a pass-through slot that
// holds the next one until its notices and offers are built.

#include <memory>

#include <QString>
#include <QStringList>
#include <QWidget>

#include "app/root/connection_notices.hpp"
#include "app/shell/router.hpp"

namespace vexo::app::routing {
class ConnectionFailureNotice;
class RoutingIssuesNotice;
}  // namespace vexo::app::routing

namespace vexo::app::shell {

inline constexpr const char* kAppTitle = "Vexo Zavira";

// The layers around the routed page, innermost first.
QStringList pageLayerNames();
// The layers around the router app, innermost first.
QStringList appLayerNames();

class AppRoot : public QWidget {
  Q_OBJECT
 public:
  // Opens the route table's first location ("/splash" at an ordinary start).
  explicit AppRoot(QWidget* parent = nullptr);
  ~AppRoot() override;

  // The location shown now.
  QString location() const { return router_->currentLocation(); }
  Router& router() { return *router_; }
  // The app's snack-bar messenger over the router app, reached from the
  // layers outside it through appScaffoldMessengerKey().
  ScaffoldMessenger& messenger() { return *messenger_; }
  // The innermost slot: the routed page's parent.
  QWidget* pageSlot() const { return page_slot_; }

  // Binds the app-wide notices to the models of the provider tree above
  // this root (runs once the root sits in the tree; call again after the
  // tree gains or replaces a model).
  void bindModels();
  // The start-up hold record of the held-connections notice.
  void setHeldRecord(HeldRecordAccess hold);
  AutoGroupNoticeListener& autoGroupNotices() { return *auto_notices_; }
  HeldConnectionsNotice& heldConnectionsNotice() { return *held_notice_; }
  CorporateNoticeListener& corporateNotices() { return *corporate_notices_; }
  routing::ConnectionFailureNotice& connectionFailureNotice() { return *failure_notice_; }
  routing::RoutingIssuesNotice& routingIssuesNotice() { return *issues_notice_; }

 private:
  HeldRecordAccess held_record_;
  std::unique_ptr<AutoGroupNoticeListener> auto_notices_;
  std::unique_ptr<HeldConnectionsNotice> held_notice_;
  std::unique_ptr<CorporateNoticeListener> corporate_notices_;
  std::unique_ptr<routing::ConnectionFailureNotice> failure_notice_;
  std::unique_ptr<routing::RoutingIssuesNotice> issues_notice_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<ScaffoldMessenger> messenger_;  // goes before the router
  QWidget* page_slot_ = nullptr;
  QString logged_;
};

}  // namespace vexo::app::shell
