#pragma once
// Short texts the tunnel rows, the automatic-entry cards and the status
// card share: how long ago a time was, the short word of a connect failure,
// whether a failure mark still shows, and a tunnel's kind line.
#include <QLocale>
#include <QString>

#include <chrono>
#include <exception>
#include <optional>

#include "app/common/clock.hpp"
#include "app/tunnels/store/zavira_entry.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::tunnels::screens {

// "just now" under a minute (also for a time in the future), then whole
// minutes, hours and days ("5m ago", "23h ago", "6d ago"), from 7 days on
// the date in the locale's medium form.
QString relativeTimeText(const texts::AppLocalizations& l, EntryTime time, EntryTime now,
                         const QLocale& locale = QLocale());

// The short text of a connect failure by its core error: the kill switch's,
// the TUN device's, a handshake timeout, else "connection error" (also for
// a failure that carries no core error).
QString failureLabel(const texts::AppLocalizations& l, const std::exception_ptr& error);

// The mark while it is less than 300 s old at `now`; none otherwise.
std::optional<ConnectFailureMark> recentFailure(const std::optional<ConnectFailureMark>& mark,
                                                common::Clock::TimePoint now);

// A WireGuard entry's preview endpoint ("WireGuard" without one); a Clash
// entry "clash · " and at most its first three preview proxy names.
QString zaviraKindText(const ZaviraEntry& entry);

}  // namespace vexo::app::tunnels::screens
