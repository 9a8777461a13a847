#pragma once
// TrafficHistoryModel: the bytes the running tunnel moved per statistics
// tick, the newest 60 ticks, for the live traffic figures of the tunnel pane.
#include <QObject>

#include <cstdint>
#include <deque>
#include <optional>

#include "app/common/traffic_sample.hpp"

namespace vexo::app::tunnels {

using common::TrafficSample;

class TrafficHistoryModel : public QObject {
  Q_OBJECT

 public:
  static constexpr std::size_t kMaxSamples = 60;
  // A delta above this is no real tick (a corrupt counter); it is cut here.
  static constexpr std::uint64_t kMaxDelta = std::uint64_t{1} << 62;

  // Oldest first.
  const std::deque<TrafficSample>& samples() const { return samples_; }
  const std::optional<std::uint64_t>& lastSent() const { return lastSent_; }
  const std::optional<std::uint64_t>& lastReceived() const { return lastReceived_; }

  // One tick's counters (totals since the engine started). The first tick
  // and a counter that went back (a new engine) give a delta of 0.
  void add(std::uint64_t received, std::uint64_t sent);
  // Forgets the samples and the last counters.
  void reset();

 signals:
  void changed();

 private:
  std::deque<TrafficSample> samples_;
  std::optional<std::uint64_t> lastSent_;
  std::optional<std::uint64_t> lastReceived_;
};

}  // namespace vexo::app::tunnels
