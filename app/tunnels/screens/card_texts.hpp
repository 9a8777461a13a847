#pragma once
// Short texts the tunnel rows, the automatic-entry cards and the status
// card share: how long ago a time was and the short word of a connect
// failure. Whether a failure mark still shows is the list model's
// shownFailure; the rows' kind line is zaviraKindText of the row.
#include <QLocale>
#include <QString>

#include <chrono>
#include <exception>

#include "app/tunnels/store/zavira_entry.hpp"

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

}  // namespace vexo::app::tunnels::screens
