/*
 * Turns a time into a short age and a connect failure into a short label, both in the catalogue's
 * words. The age goes through rising limits and ends in a date; the failure is rethrown to learn
 * its type and then sorted by the core error it carries.
 */
#include "app/tunnels/screens/card_texts.hpp"

#include <QDateTime>

#include <variant>

#include "app/bridge/types_settings.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/activity_logs_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"

namespace vexo::app::tunnels::screens {

QString relativeTimeText(const texts::AppLocalizations& l, EntryTime time, EntryTime now, const QLocale& locale) {
  using namespace std::chrono;
  // Signed, so a time in the future gives a negative age and falls under the first limit.
  const auto age = now - time;
  if (age < minutes(1)) return texts::justNow(l);
  // duration_cast drops the rest: 59 min 59 s gives 59, and one second more passes on to the
  // hours.
  if (age < hours(1)) return texts::minutesAgoShort(l, duration_cast<minutes>(age).count());
  if (age < hours(24)) return texts::hoursAgoShort(l, duration_cast<hours>(age).count());
  if (age < days(7)) return texts::daysAgoShort(l, duration_cast<days>(age).count());
  const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  // QDateTime works in local time here, so the date is the one on the user's calendar, not the UTC
  // one.
  const QDate date = QDateTime::fromMSecsSinceEpoch(ms).date();
  // The year, abbreviated month and day, with the locale's month names.
  return locale.toString(date, QStringLiteral("MMM d, yyyy"));
}

QString failureLabel(const texts::AppLocalizations& l, const std::exception_ptr& error) {
  // Rethrowing a null pointer is undefined behaviour, so it is answered before the try.
  if (!error) return texts::connectionError(l);
  try {
    std::rethrow_exception(error);
  } catch (const bridge::WgErrorException& failure) {
    using E = bridge::WgError;
    // The core error is a variant; alternatives not named below fall through to the general label
    // at the end, as do other exceptions.
    const auto& value = failure.error().value;
    if (std::holds_alternative<E::KillSwitchInternal>(value) ||
        std::holds_alternative<E::KillSwitchUnsupported>(value) ||
        std::holds_alternative<E::KillSwitchRequiresTun>(value) ||
        std::holds_alternative<E::KillSwitchUnavailable>(value)) {
      return texts::killSwitchError(l);
    }
    if (std::holds_alternative<E::InterfaceSetup>(value) || std::holds_alternative<E::TunCreate>(value) ||
        std::holds_alternative<E::WintunMissing>(value)) {
      return texts::tunError(l);
    }
    if (std::holds_alternative<E::HandshakeTimeout>(value)) return texts::handshakeTimeout(l);
  } catch (...) {
  }
  return texts::connectionError(l);
}

}  // namespace vexo::app::tunnels::screens
