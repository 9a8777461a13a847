#pragma once
// The live part of a corporate connection's page (object name
// "corp-live-<id>"): the header card, the note that the regular VPN works
// alongside while the main tunnel is connected, and the live tiles while
// the connection is connected. While connected it reads the session's
// counters at once and then every second on the clock and refreshes in
// place (the duration, the channel, the tiles); while not connected it
// keeps no counters and runs no timer. A new id or connected flag starts
// it over.
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/types_corporate.hpp"
#include "app/common/clock.hpp"
#include "app/corporate/corporate_connection.hpp"
#include "app/corporate/screens/corporate_header_card.hpp"

class QLabel;

namespace vexo::app::shell {
class LiveViewMarker;
}

namespace vexo::app::tunnels::screens {
class StatTileGrid;
}

namespace vexo::app::corporate::screens {

struct CorporateLiveInputs {
  CorporateConnection connection;
  bridge::CorpState state;
  bool tunEnabled = true;
  bool switchedOn = false;
  bool mainConnected = false;
  bool compact = false;
};

class CorporateLivePart final : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kReadEvery{1000};
  // corp_stats of a connection: none without a session.
  using StatsReader = std::function<std::optional<bridge::CorpStats>(const std::string& id)>;

  CorporateLivePart(CorporateLiveInputs inputs, StatsReader readStats, CorporateHeaderActions actions,
                    std::shared_ptr<common::Clock> clock = common::systemClock(), QWidget* parent = nullptr);
  ~CorporateLivePart() override;

  void setInputs(CorporateLiveInputs inputs);
  const CorporateLiveInputs& inputs() const { return inputs_; }

  const std::optional<bridge::CorpStats>& stats() const { return stats_; }
  common::Clock::TimePoint readTime() const { return readTime_; }
  bool ticking() const { return timer_.has_value(); }
  CorporateHeaderCard* header() const { return header_; }
  tunnels::screens::StatTileGrid* tiles() const { return tiles_; }
  shell::LiveViewMarker* liveMarker() const { return liveMarker_; }

 private:
  bool connected() const;
  void restart();
  void read();
  void cancelTimer();
  void refresh();

  CorporateLiveInputs inputs_;
  StatsReader readStats_;
  std::shared_ptr<common::Clock> clock_;
  std::optional<bridge::CorpStats> stats_;
  common::Clock::TimePoint readTime_;
  std::optional<common::Clock::TimerId> timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  CorporateHeaderCard* header_ = nullptr;
  QLabel* regularNote_ = nullptr;
  tunnels::screens::StatTileGrid* tiles_ = nullptr;
  shell::LiveViewMarker* liveMarker_ = nullptr;
};

}  // namespace vexo::app::corporate::screens
