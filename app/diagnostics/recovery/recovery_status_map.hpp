#pragma once
// What the server recovery found out about each server, for the home,
// tunnel and group screens: a server without a record is idle. The same
// object carries the retry action the screens' "Update subscription" calls
// with the server's id; start-up fills it with the recovery's retry.
//
//   states->setStatus(id, ServerRecoveryState::notAnswering);  // notifies once
//   states->retryServerRecovery(id);                          // nothing when unset
#include <QObject>

#include <functional>
#include <map>
#include <string>

#include "app/common/enums.hpp"

namespace vexo::app::diagnostics {

using common::ServerRecoveryState;

class RecoveryStatusMap final : public QObject {
  Q_OBJECT
 public:
  using RetryAction = std::function<void(const std::string& serverId)>;

  explicit RecoveryStatusMap(QObject* parent = nullptr) : QObject(parent) {}

  ServerRecoveryState statusOf(const std::string& serverId) const;
  // Idle drops the record; notifies only when the state changed.
  void setStatus(const std::string& serverId, ServerRecoveryState state);

  bool hasRetryAction() const { return static_cast<bool>(retry_); }
  void setRetryAction(RetryAction retry) { retry_ = std::move(retry); }
  // The retry action for the server; nothing before start-up set it.
  void retryServerRecovery(const std::string& serverId) const;

 signals:
  void changed();

 private:
  std::map<std::string, ServerRecoveryState> states_;
  RetryAction retry_;
};

}  // namespace vexo::app::diagnostics
