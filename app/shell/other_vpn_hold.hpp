#pragma once
// The start-up's guard against another VPN: the probe that names the
// interfaces of another VPN owning the default route, and the record of the
// connections the start-up left off because of one, which a notice offers
// later and then clears.
//
// Only the macOS build reads the route table for another VPN; on this
// system both probes answer an empty list at once without running a
// command, so nothing is ever held back and the record stays empty. The
// route-table reading itself (`otherVpnProbe`, `parseVpnDefaultRoutes`)
// is here for that build and its tests.

#include <QObject>

#include <optional>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/future.hpp"

namespace vexo::app::shell {

// What the route-table command gave: its exit code and standard output.
struct RouteTableRun {
  int exitCode = 0;
  std::string output;
};
// The command could not be started (missing, not allowed, or not run on
// this system); the probe reads it as no other VPN.
struct RouteTableStartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
using RouteTableRunner = std::function<bridge::Future<RouteTableRun>()>;

// "/usr/sbin/netstat -rn -f inet" on macOS; here it runs nothing and
// fails with RouteTableStartError.
bridge::Future<RouteTableRun> runRouteTableCommand();
// The interface names (utun*, ipsec*, ppp*) that carry a default route
// ("default", "0/1", "128.0/1") in a netstat route table, each once, in
// table order. Lines with fewer than four fields are skipped.
std::vector<std::string> parseVpnDefaultRoutes(std::string_view output);
// Reads the route table through `run` (empty: runRouteTableCommand). A
// command that cannot start or ends with a non-zero code gives the empty
// list; any other failure is passed on.
bridge::Future<std::vector<std::string>> otherVpnProbe(RouteTableRunner run = {});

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

// The notice model the start-up's automatic connections feed when another
// VPN is on: the same record under the name those connections use.
using OtherVpnAtStartNotice = OtherVpnStartHold;

}  // namespace vexo::app::shell
