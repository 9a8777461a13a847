/*
 * Checks both helpers against tables of input and expected English text. The ages sit on both
 * sides of each limit, and the failures cover each core error with a label of its own plus some
 * that fall back to the general one.
 */
#include "app/testing/test_catalogue.hpp"
#include "app/tunnels/screens/card_texts.hpp"

#include <gtest/gtest.h>

#include <QLocale>

#include "app/bridge/types_settings.hpp"
#include "app/texts/app_localizations.hpp"

namespace vexo::app::tunnels::screens {
namespace {

using namespace std::chrono;

std::shared_ptr<const texts::AppLocalizations> cardTextsEnglish() { return ::vexo::app::testing::testCatalogue(); }

TEST(CardTextsTest, RelativeTimeByAge) {
  const auto l = cardTextsEnglish();
  // Noon UTC keeps the case of 7 days on December 11 in local time from UTC-12 up to just under
  // UTC+12, since the date is taken in local time.
  const EntryTime now = EntryTime{sys_days{2026y / 12 / 18}.time_since_epoch()} + hours(12);
  struct Case {
    EntryTime::duration age;
    QString text;
  };
  // The pairs 59 s and 60 s, 59 min 59 s and 60 min, 23 h 59 min and 24 h, and 7 days less a
  // second and 7 days catch a limit that is off by one. The negative age is a time still to come.
  const Case cases[] = {
      {-seconds(30), QStringLiteral("just now")},
      {seconds(0), QStringLiteral("just now")},
      {seconds(59), QStringLiteral("just now")},
      {seconds(60), QStringLiteral("1m ago")},
      {minutes(59) + seconds(59), QStringLiteral("59m ago")},
      {minutes(60), QStringLiteral("1h ago")},
      {hours(23) + minutes(59), QStringLiteral("23h ago")},
      {hours(24), QStringLiteral("1d ago")},
      {days(7) - seconds(1), QStringLiteral("6d ago")},
      {days(7), QStringLiteral("Dec 11, 2026")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    // The fixed locale keeps the month name the same on each machine.
    EXPECT_EQ(relativeTimeText(*l, now - c.age, now, QLocale(QStringLiteral("en_US"))), c.text);
  }
}

TEST(CardTextsTest, FailureLabelByCoreError) {
  const auto l = cardTextsEnglish();
  using E = bridge::WgError;
  // Wraps an alternative of the core error the way a failed call carries it, as an exception_ptr.
  const auto wg = [](auto value) { return std::make_exception_ptr(bridge::WgErrorException(bridge::WgError{value})); };
  struct Case {
    std::exception_ptr error;
    QString text;
  };
  // The last four cases have no label of their own: two other core errors, an exception that is no
  // core error, and no exception at all.
  const Case cases[] = {
      {wg(E::KillSwitchInternal{"x"}), QStringLiteral("kill switch error")},
      {wg(E::KillSwitchUnsupported{"x"}), QStringLiteral("kill switch error")},
      {wg(E::KillSwitchRequiresTun{"x"}), QStringLiteral("kill switch error")},
      {wg(E::KillSwitchUnavailable{"x"}), QStringLiteral("kill switch error")},
      {wg(E::InterfaceSetup{"x"}), QStringLiteral("TUN error")},
      {wg(E::TunCreate{"x"}), QStringLiteral("TUN error")},
      {wg(E::WintunMissing{}), QStringLiteral("TUN error")},
      {wg(E::HandshakeTimeout{5}), QStringLiteral("handshake timeout")},
      {wg(E::NetworkProfileUnavailable{"x"}), QStringLiteral("connection error")},
      {wg(E::AlreadyDisconnected{}), QStringLiteral("connection error")},
      {std::make_exception_ptr(std::runtime_error("plain")), QStringLiteral("connection error")},
      {nullptr, QStringLiteral("connection error")},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The index names the failing case, as several cases share one label.
    SCOPED_TRACE(i);
    EXPECT_EQ(failureLabel(*l, cases[i].error), cases[i].text);
  }
}

}  // namespace
}  // namespace vexo::app::tunnels::screens
