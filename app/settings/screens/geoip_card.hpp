#pragma once
// The General page's GeoIP database card over `shell::CountryDatabaseDownloader`:
// loaded or not, source, size and age, the Update / Cancel button, the
// running download's bar and text, the mirror and the last failure, and
// the data's attribution. It only reads the downloader and calls its
// update and cancel; it rebuilds whenever the downloader notifies.
#include <chrono>
#include <cstdint>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/common/clock.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}
namespace vexo::app::shell {
class CountryDatabaseDownloader;
}

namespace vexo::app::settings {

// Every space a no-break space (U+00A0): a size or an age never breaks.
QString nonBreaking(QString text);

// How long ago `then` was, by whole minutes, hours and days: "just now",
// "{a} min ago", "{a} h ago", "yesterday" (exactly one whole day), "{a} days
// ago". A time ahead of `now` is "just now".
QString relativeAgeText(const texts::AppLocalizations& t, common::Clock::TimePoint then, common::Clock::TimePoint now);

// The progress text's percentage: received × 100 / total, within 0..100,
// rounded; total must be at least 1.
int downloadPercent(std::int64_t received, std::int64_t total);

// Keys: "geoip-card", "geoip-update" (the button, Update or Cancel),
// "geoip-subtitle", "geoip-progress", "geoip-progress-text",
// "geoip-mirror", "geoip-error", "geoip-attribution".
class GeoIpDatabaseCard final : public QWidget {
  Q_OBJECT

 public:
  // `downloader` none: the not-loaded state and a disabled button. The
  // clock tells the age (the system clock by default).
  explicit GeoIpDatabaseCard(shell::CountryDatabaseDownloader* downloader, QWidget* parent = nullptr,
                             std::shared_ptr<common::Clock> clock = common::systemClock());

  // Builds again from the downloader (after it notified).
  void rebuild();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QPointer<shell::CountryDatabaseDownloader> downloader_;
  std::shared_ptr<common::Clock> clock_;
  QWidget* content_ = nullptr;
};

}  // namespace vexo::app::settings
