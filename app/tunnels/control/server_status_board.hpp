#pragma once
// What the plain server recovery found out about each tunnel, for the
// screens: a tunnel without a record is idle. Start-up sets the
// refresh-subscription callback that the notices' "Update subscription"
// calls with the tunnel's id.
//
//   board->setStatus(id, ServerRecoveryState::notAnswering);  // notifies once
#include <QObject>

#include <functional>
#include <map>
#include <string>

#include "app/common/enums.hpp"

namespace vexo::app::tunnels {

using common::ServerRecoveryState;

class ServerStatusBoard final : public QObject {
  Q_OBJECT
 public:
  using RefreshSubscription = std::function<void(const std::string& tunnelId)>;

  explicit ServerStatusBoard(QObject* parent = nullptr) : QObject(parent) {}

  ServerRecoveryState status(const std::string& tunnelId) const;
  // Idle drops the record; notifies only when the status changed.
  void setStatus(const std::string& tunnelId, ServerRecoveryState status);

  const RefreshSubscription& refreshSubscription() const { return refresh_; }
  void setRefreshSubscription(RefreshSubscription refresh) { refresh_ = std::move(refresh); }

 signals:
  void changed();

 private:
  std::map<std::string, ServerRecoveryState> statuses_;
  RefreshSubscription refresh_;
};

}  // namespace vexo::app::tunnels
