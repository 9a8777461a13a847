#pragma once
// The live traffic card of a corporate connection's detail: while the
// connection is up it samples the core's byte counters at once and then
// every second on the clock; while it is down it shows no figures and keeps
// no timer. Object name "corp-live-<profile id>".

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "app/bridge/core_api.hpp"
#include "app/common/clock.hpp"

class QLabel;

namespace vexo::app::shell {

class CorporateLiveTrafficCard : public QWidget {
 public:
  static constexpr std::chrono::milliseconds kSampleEvery{1000};

  CorporateLiveTrafficCard(const bridge::CoreApi& api, std::string profileId, bool isConnected,
                           std::shared_ptr<common::Clock> clock = common::systemClock(),
                           QWidget* parent = nullptr);
  ~CorporateLiveTrafficCard() override;

  // The view's fields; another value restarts the sampling.
  void setView(std::string profileId, bool isConnected);

  const std::optional<bridge::CorpStats>& sample() const { return sample_; }
  std::optional<common::Clock::TimePoint> sampleTime() const { return sampleTime_; }
  bool sampling() const { return timer_.has_value(); }

 private:
  void restart();
  void takeSample();
  void cancelTimer();
  void showSample();

  const bridge::CoreApi& api_;
  std::shared_ptr<common::Clock> clock_;
  std::string profileId_;
  bool connected_ = false;
  std::optional<bridge::CorpStats> sample_;
  std::optional<common::Clock::TimePoint> sampleTime_;
  std::optional<common::Clock::TimerId> timer_;
  QLabel* received_ = nullptr;
  QLabel* sent_ = nullptr;
};

}  // namespace vexo::app::shell
