#pragma once
// What an automatic group did today, as the UI keeps it: the items of a
// group's day log (switches, pauses, resumes, no live member, subscription
// refreshes), each with its time. Times are points in time; their day is
// the local calendar day (dayOf).
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <QDate>

#include "app/bridge/types_tunnel.hpp"
#include "app/common/enums.hpp"

namespace vexo::app::tunnels {

using common::AutoPauseCause;
using bridge::AutoSwitchReason;

using AutoTime = std::chrono::system_clock::time_point;

// The core's times (milliseconds since the epoch) as points in time.
AutoTime autoTimeOfMs(std::uint64_t ms);
// The local calendar day of a time.
QDate dayOf(AutoTime time);

// `handshake` gives `handshake`, `freeze` gives `freeze`.
AutoPauseCause pauseCauseOf(bridge::AutoPauseReason reason);

struct MemberSwitchEvent {
  AutoTime at;
  std::optional<std::string> fromTitle;  // none without a member left
  std::string to;                        // member name switched to
  std::string toTitle;
  AutoSwitchReason reason = AutoSwitchReason::connect;
  std::optional<AutoPauseCause> fromCause;  // only for `paused` with a member left
  std::string key;
  bool operator==(const MemberSwitchEvent&) const = default;
};

// Also the pause record of a one-server group.
struct MemberPauseEvent {
  AutoTime at;
  std::string title;
  AutoTime until;
  AutoPauseCause cause = AutoPauseCause::handshake;
  bool operator==(const MemberPauseEvent&) const = default;
};

struct MemberResumeEvent {
  AutoTime at;
  std::string title;
  bool operator==(const MemberResumeEvent&) const = default;
};

struct NoLiveMemberEvent {
  AutoTime at;
  bool operator==(const NoLiveMemberEvent&) const = default;
};

struct SubscriptionRefreshEvent {
  AutoTime at;
  bool serversChanged = false;
  bool operator==(const SubscriptionRefreshEvent&) const = default;
};

using AutoGroupDayEvent =
    std::variant<MemberSwitchEvent, MemberPauseEvent, MemberResumeEvent, NoLiveMemberEvent, SubscriptionRefreshEvent>;

AutoTime dayEventTime(const AutoGroupDayEvent& item);

// A day log holds at most this many items.
inline constexpr std::size_t kDayLogLimit = 200;

}  // namespace vexo::app::tunnels
