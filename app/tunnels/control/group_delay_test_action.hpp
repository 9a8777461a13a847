#pragma once
// The automatic group page's delay test. While the page's entry is the
// connected tunnel, the running group "PROXY" is probed through the
// tunnel's proxies model; otherwise the members are tested by the
// MemberDelayTester (through a running tunnel when one runs, else a
// throw-away engine) and the measured delays recorded in the group model.
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/auto/member_delay_tester.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::tunnels {

class ActiveZaviraController;
class ZaviraSession;

// What the test reads of the app; start-up binds them (groupTestSourcesOf).
struct GroupTestSources {
  // The entry is the active tunnel and the controller is connected.
  std::function<bool(const ZaviraEntry& entry)> isConnectedEntry;
  // The connected tunnel's session, or null.
  std::function<std::shared_ptr<ZaviraSession>()> runningSession;
  // Probes the running tunnel's group of that name (never fails).
  std::function<bridge::Future<void>(std::shared_ptr<ZaviraSession> session, std::string group)> testRunningGroup;
  // A running tunnel to test through: the active tunnel's while connected,
  // else the corporate-only runtime's while it runs; none without either.
  std::function<std::optional<bridge::ZaviraHandle>()> tunnelHandle;
  AutoGroupModel* groups = nullptr;
  MemberDelayTester* tester = nullptr;  // null: no member test
};

// The sources of a connected controller; `corporateHandle` gives the
// corporate-only runtime's handle while it runs (may be empty).
GroupTestSources groupTestSourcesOf(ActiveZaviraController& controller, AutoGroupModel& groups,
                                    MemberDelayTester* tester,
                                    std::function<std::optional<bridge::ZaviraHandle>()> corporateHandle);

// The page's side: its busy mark, whether it is still shown, its notice.
struct GroupTestPage {
  std::function<void(bool busy)> setBusy;
  std::function<bool()> shown;
  std::function<void(const QString& text)> notice;  // the 4-second notice
  const texts::AppLocalizations* texts = nullptr;   // the page's catalogue
};

// A failure of the running group's probe propagates (after the busy mark
// is cleared); a failure of the member test is the notice
// `latencyTestFailed` with the error's text.
bridge::Future<void> testGroupMembers(ZaviraEntry entry, GroupTestSources sources, GroupTestPage page);

}  // namespace vexo::app::tunnels
