/*
 * Shows received and sent byte counts for one profile and keeps them fresh through a chain of
 * one-shot timers. `restart()` is the single entry for a new view: it drops the pending timer,
 * then either empties the card or takes a sample, which arms the next. `timer_` holds an id only
 * while a shot is pending, which is what `sampling()` reports. The API object is kept by reference
 * and must outlive the card.
 */
#include "app/shell/corporate_live_traffic_card.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPointer>

#include <utility>

namespace vexo::app::shell {

CorporateLiveTrafficCard::CorporateLiveTrafficCard(const bridge::CoreApi& api, std::string profileId,
                                                   bool isConnected, std::shared_ptr<common::Clock> clock,
                                                   QWidget* parent)
    : QWidget(parent), api_(api), clock_(std::move(clock)), profileId_(std::move(profileId)),
      connected_(isConnected) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  received_ = new QLabel(this);
  sent_ = new QLabel(this);
  received_->setObjectName(QStringLiteral("corp-live-rx"));
  sent_->setObjectName(QStringLiteral("corp-live-tx"));
  for (QLabel* l : {received_, sent_}) l->setTextFormat(Qt::PlainText);
  row->addWidget(received_);
  row->addWidget(sent_);
  restart();
}

CorporateLiveTrafficCard::~CorporateLiveTrafficCard() { cancelTimer(); }

void CorporateLiveTrafficCard::setView(std::string profileId, bool isConnected) {
  // An unchanged view keeps the running timer, so repeated calls neither add samples nor shift the
  // rhythm.
  if (profileId == profileId_ && isConnected == connected_) return;
  profileId_ = std::move(profileId);
  connected_ = isConnected;
  restart();
}

void CorporateLiveTrafficCard::restart() {
  setObjectName(QStringLiteral("corp-live-") + QString::fromStdString(profileId_));
  // Must come before `takeSample()`, which overwrites `timer_`: a shot still pending would lose
  // its id and run on as a second chain.
  cancelTimer();
  if (!connected_) {
    sample_.reset();
    sampleTime_.reset();
    showSample();
    return;
  }
  takeSample();
}

void CorporateLiveTrafficCard::takeSample() {
  sample_ = api_.corpStats(profileId_);
  sampleTime_ = clock_->now();
  showSample();
  // Each tick takes its sample and arms the next one.
  QPointer<CorporateLiveTrafficCard> self(this);
  timer_ = clock_->schedule(kSampleEvery, [self] {
    if (!self) return;
    // This shot has fired, so its id is dropped before the next one is stored.
    self->timer_.reset();
    self->takeSample();
  });
}

void CorporateLiveTrafficCard::cancelTimer() {
  if (!timer_) return;
  clock_->cancel(*timer_);
  timer_.reset();
}

void CorporateLiveTrafficCard::showSample() {
  if (!sample_) {
    received_->clear();
    sent_->clear();
    return;
  }
  const QLocale locale;
  received_->setText(QStringLiteral("↓ ") + locale.formattedDataSize(static_cast<qint64>(sample_->rx_bytes)));
  sent_->setText(QStringLiteral("↑ ") + locale.formattedDataSize(static_cast<qint64>(sample_->tx_bytes)));
}

}  // namespace vexo::app::shell
