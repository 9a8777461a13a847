#pragma once
// Start-up of the subscriptions and the automatic entries: steps 18
// (SubscriptionsFile), 19 (AutoEntries), 20 (AutoGroupModel and the member
// delay tester), 26 (the group's and the app state's hooks), 29
// (SubscriptionsModel, loaded without waiting) and 30 (the refresh
// scheduler, started after the first frame). Each is provided to the screens.

#include <exception>
#include <string>

#include "app/bridge/future.hpp"

namespace vexo::app::shell {

struct StartupContext;

namespace startup_subscriptions {
// The line start-up logs when the first load of the subscriptions fails.
std::string loadFailureLine(const std::exception_ptr& error);

bridge::Future<void> subscriptionsFileStep(StartupContext& c);
bridge::Future<void> autoEntriesStep(StartupContext& c);
bridge::Future<void> autoGroupStep(StartupContext& c);
// Step 26: the automatic group's marks writer (the entries' sync of the
// subscription, which writes the marks into the YAML); the controller's
// automatic-group events, running groups and member hint to the group
// model; the app state's switch-off (leave the automatic entry) and
// switch (sync every subscription's automatic entries) of automatic choice.
bridge::Future<void> autoGroupHooksStep(StartupContext& c);
bridge::Future<void> subscriptionsModelStep(StartupContext& c);
bridge::Future<void> refreshSchedulerStep(StartupContext& c);
// The after-step of a pass that a resume starts: the automatic entries'
// sync, skipped when the last one is recent.
bridge::Future<void> throttledAutoSync(StartupContext& c);
}  // namespace startup_subscriptions

}  // namespace vexo::app::shell
