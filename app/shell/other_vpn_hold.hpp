#pragma once
// The start-up's guard against another VPN: the probe that names the
// interfaces of another VPN owning the default route, and the record of the
// connections the start-up left off because of one, which a notice offers
// later and then clears.
//
// On this system no other VPN is detected: both probes answer an empty
// list at once, so nothing is ever held back and the record stays empty.

#include <QObject>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"

namespace vexo::app::shell {

// The interfaces of other VPNs that own the default route.
bridge::Future<std::vector<std::string>> otherVpnInterfaces();
// The probe of the automatic connection at start; takes the TUN setting.
bridge::Future<std::vector<std::string>> otherVpnAtStart(bool tunEnabled);

class OtherVpnStartHold : public QObject {
  Q_OBJECT

 public:
  explicit OtherVpnStartHold(QObject* parent = nullptr) : QObject(parent) {}

  const std::optional<std::string>& heldZaviraId() const { return heldZaviraId_; }
  const std::set<std::string>& heldCorporateIds() const { return heldCorporateIds_; }
  const std::vector<std::string>& otherVpnNames() const { return otherVpnNames_; }
  bool empty() const { return !heldZaviraId_ && heldCorporateIds_.empty(); }

  // Remembers what was left off. A held tunnel is never cleared here; the
  // names are those of the hold that changed the record, and only such a
  // hold notifies.
  void hold(std::vector<std::string> otherVpnNames, const std::set<std::string>& corporateIds = {},
            std::optional<std::string> zaviraId = std::nullopt);
  // Empties the record (the notice that showed it); notifies when it held
  // something.
  void clear();

 signals:
  void changed();

 private:
  std::optional<std::string> heldZaviraId_;
  std::set<std::string> heldCorporateIds_;
  std::vector<std::string> otherVpnNames_;
};

}  // namespace vexo::app::shell
