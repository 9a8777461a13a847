#pragma once
#include <QObject>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace vexo::app::tunnels {

// One sample per statistics tick: the bytes moved since the tick before.
class TrafficHistoryModel : public QObject {
  Q_OBJECT

 public:
  static constexpr std::size_t kMaxSamples = 60;
  struct Sample {
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
    bool operator==(const Sample&) const = default;
  };

  const std::deque<Sample>& samples() const { return samples_; }
  // Totals that went down (a restarted counter) give 0, never a wrap.
  void addTotals(std::uint64_t rxTotal, std::uint64_t txTotal);
  // Forgets the samples and the last totals.
  void clear();

 signals:
  void changed();

 private:
  std::deque<Sample> samples_;
  std::uint64_t lastRx_ = 0;
  std::uint64_t lastTx_ = 0;
};

}  // namespace vexo::app::tunnels
