/*
 * Draws the GeoIP database card from the state of a `CountryDatabaseDownloader` and lets the user
 * start or cancel an update. The card keeps no copy of that state: each `changed` signal makes
 * `rebuild()` delete the content and build it anew from the model's current values. The button
 * only calls the model, whose next signal brings the result back into view. The helpers at the top
 * turn ages, shares and error kinds into text.
 */
#include "app/settings/screens/geoip_card.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/settings/settings_tiles.hpp"
#include "app/shell/country_database_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/activity_logs_texts.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/settings_texts.hpp"
#include "app/texts/shell_texts.hpp"
#include "app/tunnels/screens/traffic_cards.hpp"

namespace vexo::app::settings {

namespace geoip_card_detail {

// The form with alpha is used because the plain colour name would drop a text colour's
// transparency.
QString geoCss(const QColor& c) { return c.name(QColor::HexArgb); }

// Plain text format matters here, as mirror names and error details come from outside: a label
// left to detect the format could take angle brackets in them for markup.
QLabel* geoLine(const QString& key, const QString& text, const QColor& colour, QWidget* parent, int pixelSize = 12) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(key);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QFont font = label->font();
  font.setPixelSize(pixelSize);
  label->setFont(font);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(geoCss(colour)));
  return label;
}

QString fromStd(const std::string& text) { return QString::fromStdString(text); }

// A cancelled or stalled download has a fixed sentence and drops `detail`. For `other` the detail
// itself is the whole line, so the caller has to redact it before passing it in.
QString errorLine(const texts::AppLocalizations& t, shell::CountryDatabaseError kind, const QString& detail) {
  switch (kind) {
    case shell::CountryDatabaseError::updateCancelled:
      return texts::updateCancelled(t);
    case shell::CountryDatabaseError::downloadStalled:
      return texts::downloadStalledNo(t);
    case shell::CountryDatabaseError::networkError:
      return texts::networkErrorCheck(t, detail);
    case shell::CountryDatabaseError::cachedInvalid:
      return texts::cachedMmdbInvalid(t, detail);
    case shell::CountryDatabaseError::other:
      break;
  }
  return detail;
}

}  // namespace geoip_card_detail

namespace gcd = geoip_card_detail;

QString nonBreaking(QString text) { return text.replace(QLatin1Char(' '), QChar(0x00A0)); }

// Counts elapsed time, not calendar days, and cuts each unit down: 59 s is "just now", 90 min is 1
// h, 47 h is 47 / 24 = 1 day and so "yesterday". A `then` after `now` gives negative minutes and
// also ends at "just now".
QString relativeAgeText(const texts::AppLocalizations& t, common::Clock::TimePoint then, common::Clock::TimePoint now) {
  using namespace std::chrono;
  const auto age = now - then;
  const auto minutes = duration_cast<std::chrono::minutes>(age).count();
  if (minutes < 1) return texts::justNow(t);
  const auto hours = duration_cast<std::chrono::hours>(age).count();
  if (hours < 1) return texts::minutesAgo(t, minutes);
  const auto days = hours / 24;
  if (days < 1) return texts::hoursAgo(t, hours);
  if (days == 1) return texts::yesterday(t);
  return texts::daysAgo(t, days);
}

int downloadPercent(std::int64_t received, std::int64_t total) {
  // The product is formed in floating point, so large byte counts can't overflow. A total of 0
  // counts as 1, which avoids dividing by zero; 2 of 3 bytes gives 66.67, rounded to 67.
  const double share = static_cast<double>(received) * 100.0 / static_cast<double>(std::max<std::int64_t>(1, total));
  return static_cast<int>(std::lround(std::clamp(share, 0.0, 100.0)));
}

GeoIpDatabaseCard::GeoIpDatabaseCard(shell::CountryDatabaseDownloader* downloader, QWidget* parent,
                                     std::shared_ptr<common::Clock> clock)
    : QWidget(parent), downloader_(downloader), clock_(std::move(clock)) {
  setObjectName(QStringLiteral("geoip-card-host"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  if (downloader_) connect(downloader_.data(), &shell::CountryDatabaseDownloader::changed, this, [this] { rebuild(); });
  // `rebuild()` looks up theme and texts through this widget, so a card made without a parent
  // waits until it is first shown.
  if (parent != nullptr) rebuild();
}

void GeoIpDatabaseCard::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show builds; hiding and showing the card again keeps its content.
  if (content_ == nullptr) rebuild();
}

void GeoIpDatabaseCard::rebuild() {
  // Every child goes with the content, so no pointer to the button, bar or labels may be kept
  // across a rebuild. Until it is set again near the end, `content_` must not be read.
  delete content_;
  const shell::AppTheme& theme = shell::themeOf(this);
  const auto& t = shell::localizedTexts(this);
  const shell::CountryDatabaseDownloader* d = downloader_.data();
  // `loaded` and `busy` include the null check, so code under either of them may use `d` freely;
  // elsewhere it is checked first.
  const bool loaded = d != nullptr && d->loaded();
  const bool busy = d != nullptr && d->busy();

  QStringList subtitle{texts::databaseFindingCountry(t)};
  if (loaded) {
    const QString size = nonBreaking(tunnels::screens::byteSizeText(d->sizeBytes()));
    QString line = d->source() == shell::CountryDatabaseSource::bundled ? texts::bundledWithTheApp(t, size)
                                                                        : texts::updatedAlt(t, size);
    if (d->updatedAt())
      line += QStringLiteral(" \u00B7 ") + nonBreaking(relativeAgeText(t, *d->updatedAt(), clock_->now()));
    subtitle << line;
  } else {
    subtitle << texts::notLoadedYet(t);
  }

  auto* button = new QPushButton(busy ? QStringLiteral("\u2715  ") + texts::cancelAlt(t)
                                      : QStringLiteral("\u2601  ") + texts::updateAlt(t));
  button->setObjectName(QStringLiteral("geoip-update"));
  button->setProperty("vexoKind", QStringLiteral("text"));
  button->setEnabled(d != nullptr);
  // The handler holds a guarded pointer, which turns null if the downloader is destroyed before
  // the card.
  QPointer<shell::CountryDatabaseDownloader> model = downloader_;
  connect(button, &QPushButton::clicked, button, [model] {
    if (!model) return;
    // The state is read at the moment of the click, not taken from the label, so the action fits
    // what the downloader is doing now.
    if (model->busy()) {
      model->cancel();
      return;
    }
    auto running = model->update();
    (void)running;
  });
  // The tile itself does nothing on tap: the button is its action.
  auto* tile = new SettingsTile({.icon = loaded ? QString::fromUtf8("\u25CD") : QString::fromUtf8("\u2298"),
                                 .title = texts::geoIPDatabase(t),
                                 .subtitle = subtitle.join(QLatin1Char('\n')),
                                 .trailing = button,
                                 .onTap = {}});
  // Qt passes a disabled state on to child widgets, so a disabled tile would switch off the button
  // inside it as well.
  tile->setEnabled(true);
  tile->setCursor(Qt::ArrowCursor);
  tile->subtitleLabel()->setObjectName(QStringLiteral("geoip-subtitle"));

  auto* lines = new QWidget;
  auto* column = new QVBoxLayout(lines);
  column->setContentsMargins(16, 0, 16, 12);
  column->setSpacing(6);
  if (busy) {
    auto* bar = new QProgressBar(lines);
    bar->setObjectName(QStringLiteral("geoip-progress"));
    bar->setTextVisible(false);
    bar->setFixedHeight(4);
    const std::int64_t total = d->totalBytes();
    QString text;
    if (total >= 1) {
      bar->setRange(0, 1000);
      // The scale of 1000 moves in finer steps than whole percents: 50 of 200 gives 0.25 and so
      // 250. The clamp keeps the bar full when more arrives than was announced.
      bar->setValue(static_cast<int>(
          std::clamp(static_cast<double>(d->receivedBytes()) / static_cast<double>(total), 0.0, 1.0) * 1000));
      // Negative counts are raised to 0 before the cast, since as unsigned numbers they would
      // become huge.
      text = texts::downloadingAlt(
          t, tunnels::screens::byteSizeText(static_cast<std::uint64_t>(std::max<std::int64_t>(0, d->receivedBytes()))),
          tunnels::screens::byteSizeText(static_cast<std::uint64_t>(total)),
          QString::number(downloadPercent(d->receivedBytes(), total)));
    } else {
      // An empty range makes Qt show a moving bar without a value, used while the total length is
      // unknown.
      bar->setRange(0, 0);
      text = texts::downloading(
          t, tunnels::screens::byteSizeText(static_cast<std::uint64_t>(std::max<std::int64_t>(0, d->receivedBytes()))));
    }
    column->addWidget(bar);
    column->addWidget(gcd::geoLine(QStringLiteral("geoip-progress-text"), text, theme.colors.textSecondary, lines));
    if (d->currentMirror())
      column->addWidget(gcd::geoLine(QStringLiteral("geoip-mirror"),
                                     texts::mirror(t, gcd::fromStd(*d->currentMirror())), theme.colors.textTertiary,
                                     lines));
  } else if (d != nullptr && d->source() == shell::CountryDatabaseSource::cached && d->currentMirror()) {
    // After a download the mirror is named only for a cached database; the bundled one did not
    // come from a mirror.
    column->addWidget(gcd::geoLine(QStringLiteral("geoip-mirror"),
                                   texts::lastUpdateVia(t, gcd::fromStd(*d->currentMirror())),
                                   theme.colors.textTertiary, lines));
  }
  if (d != nullptr && d->errorKind()) {
    // Stands apart from the branches above, so an error can appear beside a database that is still
    // loaded. Addresses are removed before the sentence is put together.
    column->addWidget(
        gcd::geoLine(QStringLiteral("geoip-error"),
                     gcd::errorLine(t, *d->errorKind(), diagnostics::redactUrls(gcd::fromStd(d->errorDetail()))),
                     theme.colors.signalColors.danger, lines));
  }
  // Added in every state, even without a downloader.
  column->addWidget(
      gcd::geoLine(QStringLiteral("geoip-attribution"), texts::geoIPDataData(t), theme.colors.textTertiary, lines, 11));
  content_ = settingsCard({tile, lines}, this);
  // One card: the lines sit under the tile without a divider.
  if (auto* divider = content_->findChild<QWidget*>(QStringLiteral("settings-card-divider"))) divider->hide();
  content_->setObjectName(QStringLiteral("geoip-card"));
  layout()->addWidget(content_);
}

}  // namespace vexo::app::settings
