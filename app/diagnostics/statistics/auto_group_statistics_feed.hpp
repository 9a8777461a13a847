#pragma once
// The automatic-choice tracker's event half: each automatic-group event of
// the running tunnel becomes one recorder operation (switched, paused,
// resumed, no live member). One-server groups ("server-...") are not
// counted. Members are counted by their key: the name without "PROXY-".
// Events that arrive before the feed exists wait in an AutoGroupEventQueue.
//
//   controller.autoGroupEventHook = [queue](const auto& e) { queue->push(e); };
//   feed->attachQueue(*queue);  // later: hands over what waited
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "app/bridge/future.hpp"
#include "app/bridge/types_tunnel.hpp"
#include "app/diagnostics/statistics/statistics_recorder.hpp"

namespace vexo::app::diagnostics {

// The member key of an engine member name: "PROXY-" dropped from names
// longer than 6 characters.
std::string autoMemberKey(const std::string& memberName);

// The automatic-group events of the running tunnel until their consumer
// exists: at most 128 kept, the oldest dropped first. Once a consumer is
// attached, each event goes straight to it.
class AutoGroupEventQueue {
 public:
  using Consumer = std::function<void(const bridge::AutoGroupEvent&)>;
  static constexpr std::size_t kCapacity = 128;

  void push(const bridge::AutoGroupEvent& event);
  // Makes `consumer` the receiver and hands it the buffered events, oldest
  // first.
  void attach(Consumer consumer);
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::deque<bridge::AutoGroupEvent> buffer_;
  Consumer consumer_;
};

class AutoGroupStatisticsFeed : public std::enable_shared_from_this<AutoGroupStatisticsFeed> {
 public:
  explicit AutoGroupStatisticsFeed(std::shared_ptr<const StatisticsRecorder> recorder)
      : recorder_(std::move(recorder)) {}

  // The recorder's step (settled at once for an event not counted).
  bridge::Future<void> onEvent(const bridge::AutoGroupEvent& event) const;
  // Becomes the queue's consumer and takes the events buffered so far. The
  // queue keeps the feed only weakly.
  void attachQueue(AutoGroupEventQueue& queue) const;

 private:
  std::shared_ptr<const StatisticsRecorder> recorder_;
};

}  // namespace vexo::app::diagnostics
